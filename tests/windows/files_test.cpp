// Windows' side of the replace: holders, links, attributes, leftovers and Windows' own words.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activation.h"
#include "files.h"
#include "known_variant.h"
#include "scratch_folder.h"
#include "win32/wine.h"

namespace {

namespace fs = std::filesystem;
using platform::ReplaceError;
using Outcome = Activation::Outcome;

const std::string old_bytes = "(old)\n", new_bytes = "(new)\r\n";

// Runs a program to its end, for at most ten seconds; false if it cannot be started. Its
// command line is passed as it is: Wine does not split a Unix program's at quotes.
bool run(const std::wstring& program, std::wstring command_line, DWORD* pid = nullptr, FILETIME* start = nullptr)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        return false;
    WaitForSingleObject(process.hProcess, 10000);
    if (pid)
        *pid = process.dwProcessId;
    FILETIME exited, kernel, user;
    if (start)
        GetProcessTimes(process.hProcess, start, &exited, &kernel, &user);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// Whether Data holds an entry of that name, a Unix link that reaches nothing included: Wine's
// search for it then fails with another error than "not found".
bool present(const std::wstring& path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() != ERROR_FILE_NOT_FOUND;
    FindClose(search);
    return true;
}

// Whether path shows up within two seconds: Wine gives no handle to wait on for a Unix program.
bool appears(const std::wstring& path)
{
    for (int i = 0; i < 100; ++i) {
        if (present(path))
            return true;
        Sleep(20);
    }
    return false;
}

// The Unix path of a Windows path under Wine, for a Unix tool run from a test; empty elsewhere.
std::wstring unix_path(const std::wstring& path)
{
    using Convert = char* (*)(const wchar_t*);
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unix = convert ? convert(fs::absolute(path).wstring().c_str()) : nullptr;
    if (!unix)
        return {};
    std::wstring result = fs::path(unix).wstring();
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

// A symbolic link as a Wine user meets it: made on the Unix side, since Wine's own
// CreateSymbolicLinkW makes none. On Windows, made with Windows' own call.
bool make_link(const std::wstring& target, const std::wstring& link)
{
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        present(link))
        return true;
    const std::wstring unix_link = unix_path(link);
    return !unix_link.empty() && run(L"Z:\\bin\\ln", L"/bin/ln -s " + target + L" " + unix_link) && appears(link);
}

// A FIFO made on the Unix side; Windows has none in a folder.
bool make_fifo(const std::wstring& path)
{
    const std::wstring unix_fifo = unix_path(path);
    return !unix_fifo.empty() && run(L"Z:\\usr\\bin\\mkfifo", L"/usr/bin/mkfifo " + unix_fifo) && appears(path);
}

// The Unix side's part of some cases, in python3: "hold" takes the lock a Linux switch holds on
// its temporary file until the file out is removed; "probe" writes into out whether somebody
// holds that lock; "mode" writes path's mode into out, after setting it to the octal mode that
// follows out, if any.
const char unix_helper[] = R"(import fcntl, os, struct, sys, time
mode, path, out = sys.argv[1:4]
if mode == "mode":
    if len(sys.argv) > 4:
        os.chmod(path, int(sys.argv[4], 8))
    open(out, "w").write("%o" % (os.stat(path).st_mode & 0o7777))
    sys.exit(0)
byte = struct.pack("hhqqi", fcntl.F_WRLCK if mode == "hold" else fcntl.F_RDLCK, 0, 1 << 62, 1, 0)
fd = os.open(path, os.O_RDWR if mode == "hold" else os.O_RDONLY)
try:
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, byte)
    held = False
except OSError:
    held = True
if mode == "probe":
    open(out, "w").write("held" if held else "free")
    sys.exit(0)
open(out, "w").write("locked")
for _ in range(2000):
    if not os.path.exists(out):
        break
    time.sleep(0.01)
)";

// Starts a Unix program without waiting for it; false if it cannot be started.
bool start(const std::wstring& program, std::wstring command_line)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// The Unix helper's command line for mode on path and out; empty where there is no Wine or no python3.
std::wstring unix_helper_command(const std::string& mode, const std::wstring& path, const std::wstring& out)
{
    std::ofstream("unix_helper.py") << unix_helper;
    const std::wstring script = unix_path(L"unix_helper.py"), file = unix_path(path);
    if (script.empty() || GetFileAttributesW(L"Z:\\usr\\bin\\python3") == INVALID_FILE_ATTRIBUTES)
        return {};
    return L"/usr/bin/python3 " + script + L" " + fs::path(mode).wstring() + L" " + file + L" " + out;
}

// The lock helper, started on the Unix side on path; "" where there is no Wine or no python3.
std::wstring start_lock_helper(const std::string& mode, const std::wstring& path)
{
    const std::wstring command = unix_helper_command(mode, path, unix_path(L"ready"));
    return !command.empty() && start(L"Z:\\usr\\bin\\python3", command) ? L"ready" : L"";
}

std::string text_of(const fs::path& path)
{
    for (int i = 0; i < 500 && !fs::exists(path); ++i)
        Sleep(10);
    Sleep(20);  // written at once, but by another process
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Unix mode of file as the Unix side reads it, after setting it to set where one is given.
std::string unix_mode_of(const std::wstring& file, const std::wstring& set = L"")
{
    fs::remove("mode.txt");
    const std::wstring command = unix_helper_command("mode", file, unix_path(L"mode.txt"));
    start(L"Z:\\usr\\bin\\python3", set.empty() ? command : command + L" " + set);
    return text_of("mode.txt");
}

std::wstring temporary_file()
{
    for (const auto& entry : fs::directory_iterator("Data"))
        if (entry.path().extension() == ".tmp")
            return entry.path().wstring();
    return {};
}

// Another program holding main.scm open: waited out for a moment, then Windows' words.
struct Holder {
    std::string label;
    DWORD access, share;
};
const Holder holders[] = {
    {"an editor sharing it with nobody", GENERIC_READ | GENERIC_WRITE, 0},
    {"a reader sharing read, write and delete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
};

class WindowsReplace : public ScratchFolder {
protected:
    void SetUp() override
    {
        fresh_folder();
        fs::create_directory("Data");
    }
    // Lays out a variant and main.scm, and opens main.scm as holder does.
    static HANDLE lay_out_and_hold_main(const Holder& holder)
    {
        write_file("Data/variant.scm", new_bytes);
        write_file("Data/main.scm", old_bytes);
        return CreateFileW(L"Data\\main.scm", holder.access, holder.share, nullptr, OPEN_EXISTING, 0, nullptr);
    }
};

TEST_F(WindowsReplace, HeldThroughoutIsReportedAsInUseAndChangesNothing)
{
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.label);
        HANDLE held = lay_out_and_hold_main(holder);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
        CloseHandle(held);

        EXPECT_EQ(result.error, ReplaceError::target_in_use) << result.system_text;
        EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "variant.scm"}));
    }
}

TEST_F(WindowsReplace, ReleasedWhileTheMoveWaitsSucceeds)
{
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.label);
        HANDLE held = lay_out_and_hold_main(holder);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        std::atomic<bool> finished = false;
        // Lets go of main.scm a while after the copy has begun, when the move is waiting for it.
        std::thread releaser([&] {
            while (!finished && temporary_file().empty())
                Sleep(1);
            Sleep(300);
            CloseHandle(held);
        });
        platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
        finished = true;
        releaser.join();

        EXPECT_TRUE(result.replaced()) << result.system_text;
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "variant.scm"}));
    }
}

TEST_F(WindowsReplace, ReadOnlyAttributeAloneProtectsMainScm)
{
    write_file("Data/variant.scm", new_bytes);
    write_file("Data/main.scm", old_bytes);
    // Set with Windows' own call, so the case does not rest on how the library maps permissions.
    ASSERT_TRUE(SetFileAttributesW(L"Data\\main.scm", FILE_ATTRIBUTE_READONLY));
    platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
    SetFileAttributesW(L"Data\\main.scm", FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(result.error, ReplaceError::target_write_protected);
    EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "variant.scm"}));
}

TEST_F(WindowsReplace, SourceGoneBeforeTheCopyIsMissing)
{
    // What a variant can have become between the existence test and the copy.
    const struct {
        std::string label;
        std::function<void()> make;
    } cases[] = {
        {"removed", [] {}},
        {"replaced by a folder", [] { fs::create_directory("Data/variant.scm"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file("Data/main.scm", old_bytes);
        c.make();
        platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
        EXPECT_EQ(result.error, ReplaceError::source_missing) << result.system_text;
        EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
        fs::remove("Data/variant.scm");
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm"}));
    }
}

// A variant another program holds, sharing no reading, is waited for as main.scm is, then named.
TEST_F(WindowsReplace, AVariantHeldWithoutSharingIsToldAsInUse)
{
    write_file("Data/vusk.main.scm", new_bytes);
    write_file("Data/main.scm", old_bytes);
    HANDLE held = CreateFileW(L"Data\\vusk.main.scm", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    Activation result = activate(known_variant("vusk"));

    CloseHandle(held);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(result.message, "vusk.main.scm couldn't be copied over main.scm: another program has vusk.main.scm open; "
                              "close it there, or press again");
    EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
}

TEST_F(WindowsReplace, ReplacedMainScmKeepsItsAttributes)
{
    constexpr DWORD shown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const struct {
        std::string label;
        std::optional<DWORD> before;  // nullopt: no main.scm yet
        DWORD after;
    } cases[] = {
        {"hidden", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
        {"system", FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_SYSTEM},
        {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"not content-indexed", FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
        // The temporary file's name starts with a dot, which Wine shows as hidden: not kept.
        {"plain", FILE_ATTRIBUTE_NORMAL, 0},
        {"new", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file("Data/variant.scm", new_bytes);
        fs::remove("Data/main.scm");
        if (c.before) {
            write_file("Data/main.scm", old_bytes);
            ASSERT_TRUE(SetFileAttributesW(L"Data\\main.scm", *c.before));
            if ((GetFileAttributesW(L"Data\\main.scm") & shown) != c.after) {
                std::printf("skipped \"%s\": this file system does not store the attribute\n", c.label.c_str());
                continue;
            }
        }
        platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
        EXPECT_EQ(result.error, ReplaceError::none) << result.system_text;
        EXPECT_EQ(GetFileAttributesW(L"Data\\main.scm") & shown, c.after);
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        SetFileAttributesW(L"Data\\main.scm", FILE_ATTRIBUTE_NORMAL);
    }
}

std::wstring dacl_text(const wchar_t* path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD needed = 0;
    GetFileSecurityW(path, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<char> buffer(needed);
    if (!needed || !GetFileSecurityW(path, DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed))
        return L"(none)";
    descriptor = buffer.data();
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return L"(unreadable)";
    std::wstring result = text;
    LocalFree(text);
    return result;
}

TEST_F(WindowsReplace, ReplacedMainScmKeepsItsAccessList)
{
    write_file("Data/variant.scm", new_bytes);
    write_file("Data/main.scm", old_bytes);
    // Full access for everyone, read for the users: no file gets this list by default.
    PSECURITY_DESCRIPTOR wanted = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)(A;;FR;;;BU)", SDDL_REVISION_1,
                                                                     &wanted, nullptr));
    BOOL set = SetFileSecurityW(L"Data\\main.scm", DACL_SECURITY_INFORMATION, wanted);
    LocalFree(wanted);
    ASSERT_TRUE(set);
    const std::wstring before = dacl_text(L"Data\\main.scm");
    if (platform::win32::wine::running() || before == dacl_text(L"Data\\variant.scm"))
        GTEST_SKIP() << "this file system keeps no access list of its own for a file (under Wine it is an image of "
                        "the Unix mode: see the UnderWine cases)";

    platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
    EXPECT_EQ(result.error, ReplaceError::none) << result.system_text;
    EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
    EXPECT_EQ(fs::path(dacl_text(L"Data\\main.scm")).string(), fs::path(before).string());
}

// Under Wine, main.scm is a Unix file whose mode other Unix programs go by. Wine's access list
// shows the owner's bits and everybody's, but not the group's, so that 604 looks as 644 does:
// a replaced main.scm keeps the owner's read and write alone, and nobody gains a right it
// lacked. Set-id and execute bits go too.
TEST_F(WindowsReplace, UnderWineAReplacedMainScmGivesNobodyMore)
{
    write_file("Data/variant.scm", new_bytes);
    if (unix_helper_command("mode", L"Data\\variant.scm", L"").empty())
        GTEST_SKIP() << "no Unix side here to run python3 on";
    for (const wchar_t* mode : {L"600", L"644", L"666", L"640", L"660", L"604", L"664", L"700", L"755", L"2755"}) {
        SCOPED_TRACE(fs::path(mode).string());
        write_file("Data/main.scm", old_bytes);
        ASSERT_EQ(unix_mode_of(L"Data\\main.scm", mode), fs::path(mode).string());
        platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
        EXPECT_EQ(result.error, ReplaceError::none) << result.system_text;
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        EXPECT_EQ(unix_mode_of(L"Data\\main.scm"), "600");
    }
}

// Under Wine a new main.scm gets what Wine's own copy of the variant gets there: 0666 within the
// umask, whatever the variant's mode.
TEST_F(WindowsReplace, UnderWineANewMainScmGetsWhatACopyGets)
{
    write_file("Data/variant.scm", new_bytes);
    if (unix_helper_command("mode", L"Data\\variant.scm", L"").empty())
        GTEST_SKIP() << "no Unix side here to run python3 on";
    for (const wchar_t* mode : {L"600", L"644", L"604", L"755"}) {
        SCOPED_TRACE(fs::path(mode).string());
        fs::remove("Data/main.scm");
        fs::remove("Data/copy.scm");
        ASSERT_EQ(unix_mode_of(L"Data\\variant.scm", mode), fs::path(mode).string());
        ASSERT_TRUE(CopyFileW(L"Data\\variant.scm", L"Data\\copy.scm", TRUE));
        platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
        EXPECT_EQ(result.error, ReplaceError::none) << result.system_text;
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        EXPECT_EQ(unix_mode_of(L"Data\\main.scm"), unix_mode_of(L"Data\\copy.scm"));
    }
}

// What Data holds before a click, entry by entry.
struct Entry {
    std::wstring name;
    enum Kind { file, link, fifo, folder, hard_link } kind = file;
    std::string bytes{};  // a file's bytes; a link's or hard link's target
};

struct LinkCase {
    std::string label;
    std::vector<Entry> data;
    std::string_view variant;
    Outcome outcome;
    std::string message;
    std::vector<std::pair<std::string, std::optional<std::string>>> after;  // file in Data, its bytes
};

const std::string org = "(org)\n", vusk = "(vusk)\n", target = "(target)\n";

class Links : public WindowsReplace {
protected:
    // False with a reason where this system cannot make what the case needs.
    static std::optional<std::string> lay_out(const std::vector<Entry>& data)
    {
        for (const Entry& e : data) {
            const std::wstring path = L"Data\\" + e.name;
            const std::wstring other = fs::path(e.bytes).wstring();
            switch (e.kind) {
            case Entry::file:
                write_file(path, e.bytes);
                break;
            case Entry::folder:
                fs::create_directory(path);
                break;
            case Entry::link:
                if (!make_link(other, path))
                    return "no symbolic links here: neither CreateSymbolicLinkW nor a Unix ln made one";
                break;
            case Entry::fifo:
                if (!make_fifo(path))
                    return "no FIFO here: Unix mkfifo could not be run";
                break;
            case Entry::hard_link:
                if (!CreateHardLinkW(path.c_str(), (L"Data\\" + other).c_str(), nullptr))
                    return "no hard links here";
                break;
            }
        }
        return std::nullopt;
    }

    // The scratch folder's clean-up never ends on a Unix link that Wine cannot follow, and
    // blocks on a FIFO, which it opens to change its permissions: unlink both first.
    static void remove_unix_entries(const std::vector<Entry>& data)
    {
        for (const Entry& e : data)
            if (const std::wstring path = unix_path(L"Data\\" + e.name);
                (e.kind == Entry::link || e.kind == Entry::fifo) && !path.empty()) {
                run(L"Z:\\bin\\rm", L"/bin/rm -f " + path);
                // rm runs on its own under Wine: the clean-up must not reach the FIFO before it.
                for (int i = 0; i < 500 && present(L"Data\\" + e.name); ++i)
                    Sleep(10);
            }
    }
};

TEST_F(Links, LinksAndOtherKindsOfMainScm)
{
    const std::string not_copied = "vusk.main.scm couldn't be copied over main.scm: ";
    // A table of cases, laid out by hand.
    // clang-format off
    const LinkCase cases[] = {
        {"a link keeps its link, and the file it reaches gets the bytes",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"target.scm", Entry::file, target},
          {L"main.scm", Entry::link, "target.scm"}},
         "vusk", Outcome::done, "", {{"target.scm", vusk}, {"main.scm", vusk}}},
        {"a dangling link is refused, and the file it names is not created",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"main.scm", Entry::link, "made.scm"}},
         "vusk", Outcome::failed, not_copied + "main.scm is a link to a missing file",
         {{"made.scm", std::nullopt}, {"vusk.main.scm", vusk}}},
        {"a link into a missing folder is told as on Linux",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"main.scm", Entry::link, "gone/main.scm"}},
         "vusk", Outcome::failed, not_copied + "main.scm is a link to a missing file", {{"vusk.main.scm", vusk}}},
        {"a link to another variant is refused and never writes it",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"org.main.scm", Entry::file, org},
          {L"main.scm", Entry::link, "org.main.scm"}},
         "vusk", Outcome::failed, not_copied + "main.scm is a link to org.main.scm",
         {{"org.main.scm", org}, {"vusk.main.scm", vusk}}},
        {"a dangling link to a missing variant is refused and does not create it",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"main.scm", Entry::link, "qeb.main.scm"}},
         // Under Wine no file is made through a Unix link, whose target Wine does not tell.
         "vusk", Outcome::failed,
         not_copied + (platform::win32::wine::running() ? "main.scm is a link to a missing file"
                                                         : "main.scm is a link to qeb.main.scm"),
         {{"qeb.main.scm", std::nullopt}, {"vusk.main.scm", vusk}}},
        {"a variant that is a link to main.scm is refused, and keeps what it shows",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"main.scm", Entry::file, org},
          {L"org.main.scm", Entry::link, "main.scm"}},
         "vusk", Outcome::failed, not_copied + "org.main.scm is a link to main.scm",
         {{"main.scm", org}, {"org.main.scm", org}}},
        {"a variant that reaches main.scm through two links is refused too",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"main.scm", Entry::file, org},
          {L"hop.scm", Entry::link, "main.scm"}, {L"org.main.scm", Entry::link, "hop.scm"}},
         "vusk", Outcome::failed, not_copied + "org.main.scm is a link to main.scm",
         {{"main.scm", org}, {"org.main.scm", org}}},
        {"a link to the pressed variant is already in place",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"main.scm", Entry::link, "vusk.main.scm"}},
         "vusk", Outcome::done, "", {{"vusk.main.scm", vusk}, {"main.scm", vusk}}},
        {"a hard link to a variant gets a file of its own",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"org.main.scm", Entry::file, org},
          {L"main.scm", Entry::hard_link, "org.main.scm"}},
         "vusk", Outcome::done, "", {{"org.main.scm", org}, {"main.scm", vusk}}},
        {"a FIFO main.scm is left alone",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"main.scm", Entry::fifo}},
         "vusk", Outcome::failed, not_copied + "main.scm is not a regular file", {{"vusk.main.scm", vusk}}},
        {"a link to a FIFO is left alone",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"pipe", Entry::fifo}, {L"main.scm", Entry::link, "pipe"}},
         "vusk", Outcome::failed, not_copied + "main.scm is not a regular file", {{"vusk.main.scm", vusk}}},
        {"a folder main.scm is left alone",
         {{L"vusk.main.scm", Entry::file, vusk}, {L"main.scm", Entry::folder}},
         "vusk", Outcome::failed, not_copied + "main.scm is not a regular file", {{"vusk.main.scm", vusk}}},
        {"a FIFO variant is never opened for reading",
         {{L"vusk.main.scm", Entry::fifo}, {L"main.scm", Entry::file, org}},
         "vusk", Outcome::failed, not_copied + "vusk.main.scm is not a regular file", {{"main.scm", org}}},
    };
    // clang-format on
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_folder();
        fs::create_directory("Data");
        if (auto reason = lay_out(c.data)) {
            std::printf("skipped \"%s\": %s\n", c.label.c_str(), reason->c_str());
            continue;
        }
        const std::set<std::string> entries = data_entries();
        Activation result = activate(known_variant(c.variant));
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.message, c.message);
        for (const auto& [name, bytes] : c.after)
            EXPECT_EQ(file_bytes("Data/" + name), bytes) << name;
        std::set<std::string> expected = entries;
        for (const auto& [name, bytes] : c.after)
            if (bytes)
                expected.insert(name);
        EXPECT_EQ(data_entries(), expected) << "a temporary file or a stray file is left";
        remove_unix_entries(c.data);
    }
}

// A switch meets the temporary names in order and frees every one an ended switch left: only a
// regular file nobody holds open or locks, reached through no link, and unwritten for a minute.
// Names of any other form are never taken.
TEST_F(WindowsReplace, LeftoversOfEndedSwitchesAreRemovedAndThoseOfRunningOnesKept)
{
    enum Kind { left, young, held_open, folder, link };
    const struct {
        std::string name;
        Kind kind;
        bool removed;
    } cases[] = {
        {".main.scm.0.tmp", held_open, false},  // a switch still writing it
        {".main.scm.1.tmp", folder, false},
        {".main.scm.2.tmp", left, true},    // the first free slot: taken over, then renamed away
        {".main.scm.3.tmp", young, false},  // a writer whose lock does not reach here may be at work
        {".main.scm.4.tmp", link, false},   // planted by another user: what it leads to stays
        {".main.scm.5.tmp", left, true},    // past the slot taken: swept all the same
        {".main.scm.02.tmp", left, false},
        {".main.scm.1.5.my-backup-copy-1.tmp", left, false},
        {".main.scm.18446744073709551617.tmp", left, false},
        {".main.scm.4242.93112.0123456789abcdef.tmp", left, false},
        {".other.scm.0.tmp", left, false},
        {"notes.tmp", left, false},
    };
    write_file("Data/variant.scm", new_bytes);
    write_file("Data/main.scm", old_bytes);
    write_file("precious.txt", "precious");
    fs::last_write_time("precious.txt", fs::file_time_type::clock::now() - std::chrono::minutes(2));
    std::set<std::string> expected = {"main.scm", "variant.scm"};
    std::vector<HANDLE> held;
    for (const auto& c : cases) {
        const std::string path = "Data/" + c.name;
        if (c.kind == folder)
            fs::create_directory(path);
        else if (c.kind == link)
            ASSERT_TRUE(make_link(L"../precious.txt", fs::path(path).wstring()));
        else
            write_file(path, "left");
        if (c.kind == left || c.kind == held_open)
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(2));
        if (c.kind == held_open)
            held.push_back(CreateFileW(fs::path(path).wstring().c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
        if (!c.removed)
            expected.insert(c.name);
    }
    platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
    for (HANDLE handle : held)
        CloseHandle(handle);
    EXPECT_EQ(result.error, ReplaceError::none) << result.system_text;
    EXPECT_EQ(data_entries(), expected);
    EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
    EXPECT_EQ(file_bytes("precious.txt"), "precious") << "the sweep followed a planted link";
    // Under Wine a clean-up through the link would remove what it leads to: the link goes first.
    if (const std::wstring link = unix_path(L"Data\\.main.scm.4.tmp"); !link.empty()) {
        run(L"Z:\\bin\\rm", L"/bin/rm -f " + link);
        for (int i = 0; i < 500 && present(L"Data\\.main.scm.4.tmp"); ++i)
            Sleep(10);  // rm runs on its own under Wine
    }
}

TEST_F(WindowsReplace, ATemporaryFileALinuxSwitchBesideThisOneLocksIsKept)
{
    write_file("Data/variant.scm", new_bytes);
    write_file("Data/main.scm", old_bytes);
    write_file("Data/.main.scm.0.tmp", "partial copy");
    const std::wstring ready = start_lock_helper("hold", L"Data\\.main.scm.0.tmp");
    if (ready.empty())
        GTEST_SKIP() << "no Unix side here to run python3 on";
    ASSERT_EQ(text_of(ready), "locked");

    platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");

    fs::remove(ready);
    EXPECT_EQ(result.error, ReplaceError::none) << result.system_text;
    EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
    EXPECT_EQ(file_bytes("Data/.main.scm.0.tmp"), "partial copy") << "a live switch's file was taken over";
}

// The child's part of the next case: switches a large variant in the folder it is given.
const bool child_switch = [] {
    if (const char* folder = std::getenv("PELORIN_SWITCH_IN")) {
        fs::current_path(folder);
        (void)platform::replace_file("Data\\variant.scm", "Data\\main.scm");  // the test kills it mid-copy
        ExitProcess(0);
    }
    return false;
}();

// The child's part of a case below: one press of the variant PELORIN_PRESS, as the program
// makes it, in the folder PELORIN_PRESS_IN; what it would show is written to "said" there, and
// so is an unknown variant's name, which nothing here would catch if thrown.
const bool child_press = [] {
    if (const char* folder = std::getenv("PELORIN_PRESS_IN")) {
        fs::current_path(folder);
        const char* name = std::getenv("PELORIN_PRESS");
        std::string said;
        try {
            const Activation result = activate(known_variant(name ? name : ""));
            said = result.outcome == Outcome::done ? "done" : result.message;
        } catch (const std::invalid_argument& unknown) {
            said = unknown.what();
        }
        std::ofstream("said.part") << said;
        fs::rename("said.part", "said");
        ExitProcess(0);
    }
    return false;
}();

// The child's part of the next case: a program that opens the file it is given for a moment,
// again and again, sharing everything, as a scanner or an indexer does; until "stop" appears.
const bool child_reopener = [] {
    if (const char* path = std::getenv("PELORIN_REOPEN")) {
        const std::wstring file = fs::path(path).wstring();
        while (GetFileAttributesW(L"stop") == INVALID_FILE_ATTRIBUTES) {
            HANDLE opened =
                CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
            if (opened != INVALID_HANDLE_VALUE)
                CloseHandle(opened);
        }
        ExitProcess(0);
    }
    return false;
}();

// Under Wine, as on Linux, another user's main.scm in a sticky Data (mode 1777) is told as
// theirs, not as held by a program that nobody runs: here this program runs as nobody, in a
// prefix of its own, on a main.scm of root's that anybody may write.
TEST_F(WindowsReplace, UnderWineAnotherUsersMainScmInAStickyDataIsTheirs)
{
    if (GetFileAttributesW(L"Z:\\usr\\bin\\setpriv") == INVALID_FILE_ATTRIBUTES || unix_path(L".").empty())
        GTEST_SKIP() << "no Unix side with setpriv here";
    // A folder of this case's own that nobody may reach and write, outside the prefix (whose folders are this
    // user's alone).
    const std::wstring shared =
        L"Z:\\tmp\\pelorin-sticky-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    // Removed by the Unix rm, which follows no link: the prefix made in it holds one to the root
    // of the file system, which a removal under Wine would take for a folder and descend into.
    struct Removed {
        std::wstring path;
        ~Removed()
        {
            const std::wstring unix = unix_path(path);
            if (unix.starts_with(L"/tmp/pelorin-sticky-"))
                run(L"Z:\\bin\\rm", L"/bin/rm -rf --one-file-system " + unix);
        }
    } removed{shared};
    ASSERT_TRUE(fs::create_directories(shared + L"\\Data"));
    ASSERT_TRUE(fs::create_directories(shared + L"\\home"));
    write_file(shared + L"\\Data\\main.scm", old_bytes);
    write_file(shared + L"\\Data\\vusk.main.scm", new_bytes);
    const std::wstring unix_shared = unix_path(shared);
    ASSERT_TRUE(run(L"Z:\\bin\\sh", L"/bin/sh -c \"chmod 777 " + unix_shared + L" && chmod 1777 " + unix_shared +
                                        L"/Data && chmod 666 " + unix_shared + L"/Data/main.scm && chmod 644 " +
                                        unix_shared + L"/Data/vusk.main.scm && chown nobody " + unix_shared +
                                        L"/home\""));
    run(L"Z:\\bin\\sh", L"/bin/sh -c \"[ $(id -u) = 0 ] && touch " + unix_shared + L"/as-root\"");
    if (!appears(shared + L"\\as-root"))
        GTEST_SKIP() << "needs root to run a press as nobody";
    wchar_t self[MAX_PATH];
    ASSERT_TRUE(GetModuleFileNameW(nullptr, self, MAX_PATH));
    // Run from a copy in the shared folder: the build folder may be closed to other users.
    const std::wstring press = shared + L"\\press.exe";
    ASSERT_TRUE(CopyFileW(self, press.c_str(), TRUE));
    // Its prefix is made whole first (a press started while Wine still sets the prefix up may find
    // no kernel32), and its Wine server is ended with it, so that nothing of nobody's runs on.
    ASSERT_TRUE(start(L"Z:\\usr\\bin\\setpriv",
                      L"/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/env -i "
                      L"PATH=/usr/bin:/bin HOME=" +
                          unix_shared + L"/home WINEPREFIX=" + unix_shared +
                          L"/home/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= PELORIN_PRESS_IN=" +
                          unix_shared + L" PELORIN_PRESS=vusk /bin/sh -c \"cd " + unix_shared +
                          L" && wineboot -i >/dev/null 2>&1; wineserver -w; wine " + unix_path(press) +
                          L"; wineserver -k; touch " + unix_shared + L"/ended\""));
    for (int i = 0; i < 2400 && !fs::exists(shared + L"\\said"); ++i)
        Sleep(100);
    for (int i = 0; i < 300 && !fs::exists(shared + L"\\ended"); ++i)
        Sleep(100);
    const std::optional<std::string> said = file_bytes(shared + L"\\said");
    ASSERT_TRUE(said) << "the press as nobody never ended";
    EXPECT_EQ(*said, "vusk.main.scm couldn't be copied over main.scm: main.scm belongs to another user");
    EXPECT_EQ(file_bytes(shared + L"\\Data\\main.scm"), old_bytes);
    std::set<std::string> data;
    for (const auto& entry : fs::directory_iterator(shared + L"\\Data"))
        data.insert(entry.path().filename().string());
    EXPECT_EQ(data, (std::set<std::string>{"main.scm", "vusk.main.scm"}));
}

TEST_F(WindowsReplace, AProgramThatOpensMainScmForAMomentIsWaitedOut)
{
    write_file("Data/variant.scm", new_bytes);
    write_file("Data/main.scm", old_bytes);
    wchar_t self[MAX_PATH];
    ASSERT_TRUE(GetModuleFileNameW(nullptr, self, MAX_PATH));
    SetEnvironmentVariableW(L"PELORIN_REOPEN", L"Data\\main.scm");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    std::wstring command_line = L"files_test";
    BOOL started = CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &startup, &child);
    SetEnvironmentVariableW(L"PELORIN_REOPEN", nullptr);
    ASSERT_TRUE(started);
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < 300; ++i) {
        platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
        if (!result.replaced() && failed++ == 0)
            first_failure = result.system_text;
    }
    write_file("stop", "");
    WaitForSingleObject(child.hProcess, 10000);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(failed, 0) << "of 300 switches; the first said: " << first_failure;
    EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "variant.scm"}));
}

// A switch of a variant of mebibytes MiB, started in a child process (this program, told by
// PELORIN_SWITCH_IN), once the child's copy has begun: its temporary file has bytes. Bytes arrive
// only once the file is marked to go with its writer, so a kill from then on falls in the copy,
// not in the instant between the file's creation and its mark. temporary stays empty when the
// child never began within 20 s.
struct ChildSwitch {
    PROCESS_INFORMATION child{};
    std::wstring temporary;

    explicit ChildSwitch(int mebibytes)
    {
        std::ofstream("Data/main.scm", std::ios::binary) << old_bytes;
        {
            std::ofstream variant("Data/variant.scm", std::ios::binary);
            const std::string block(1 << 20, 'v');
            for (int i = 0; i < mebibytes; ++i)
                variant << block;
        }
        wchar_t self[MAX_PATH];
        if (!GetModuleFileNameW(nullptr, self, MAX_PATH))
            return;
        SetEnvironmentVariableW(L"PELORIN_SWITCH_IN", fs::current_path().wstring().c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring command_line = L"files_test";
        BOOL started = CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &child);
        SetEnvironmentVariableW(L"PELORIN_SWITCH_IN", nullptr);
        for (int i = 0; started && i < 20000 && temporary.empty(); ++i) {
            const std::wstring found = temporary_file();
            std::error_code error;
            if (!found.empty() && fs::file_size(found, error) > 0 && !error)
                temporary = found;
            else
                Sleep(1);
        }
    }
    ChildSwitch(const ChildSwitch&) = delete;
    ChildSwitch& operator=(const ChildSwitch&) = delete;
    ~ChildSwitch() { wait(); }

    bool started() const { return child.hProcess != nullptr; }
    void kill() const { TerminateProcess(child.hProcess, 9); }
    void wait()
    {
        if (!child.hProcess)
            return;
        WaitForSingleObject(child.hProcess, INFINITE);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        child = {};
    }
};

TEST_F(WindowsReplace, KilledDuringTheCopyLeavesNoTemporaryFile)
{
    ChildSwitch child(256);
    ASSERT_TRUE(child.started());
    const std::wstring seen = child.temporary;
    child.kill();
    // The name the next switch meets first, should the system leave the file.
    EXPECT_EQ(fs::path(seen).filename().string(), ".main.scm.0.tmp");
    child.wait();
    ASSERT_FALSE(seen.empty()) << "the child never began its copy";
    for (int i = 0; i < 500 && !temporary_file().empty(); ++i)
        Sleep(20);  // the system closes a killed process's files a moment after it ends
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "variant.scm"}));
    EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
}

// The other way round: a Linux switch beside this one sees the lock of this one's writer.
TEST_F(WindowsReplace, ALinuxSwitchBesideThisOneSeesTheWritersLock)
{
    ChildSwitch child(512);
    ASSERT_TRUE(child.started());
    const std::wstring seen = child.temporary;
    const std::wstring ready = seen.empty() ? L"" : start_lock_helper("probe", seen);
    const std::string probed = ready.empty() ? "" : text_of(ready);
    const bool still_copying = fs::exists(seen);
    child.wait();
    ASSERT_FALSE(seen.empty()) << "the child never began its copy";
    if (ready.empty())
        GTEST_SKIP() << "no Unix side here to run python3 on";
    ASSERT_TRUE(still_copying) << "the copy ended before the probe: no finding";
    EXPECT_EQ(probed, "held");
    EXPECT_EQ(fs::file_size("Data/main.scm"), fs::file_size("Data/variant.scm"));
}

// Under Wine a Unix program is bound by no sharing mode, only by the Unix mode: the temporary
// file is owner-only while the switch writes it, whatever main.scm's mode and the umask.
TEST_F(WindowsReplace, UnderWineTheTemporaryFileIsOwnerOnlyWhileWritten)
{
    write_file("Data/main.scm", old_bytes);
    if (unix_helper_command("mode", L"Data\\main.scm", L"").empty())
        GTEST_SKIP() << "no Unix side here to run python3 on";
    ASSERT_EQ(unix_mode_of(L"Data\\main.scm", L"666"), "666");
    ChildSwitch child(256);
    ASSERT_TRUE(child.started());
    const std::wstring seen = child.temporary;
    const std::string mode = seen.empty() ? "" : unix_mode_of(seen);
    const bool still_copying = fs::exists(seen);
    child.wait();
    ASSERT_FALSE(seen.empty()) << "the child never began its copy";
    ASSERT_TRUE(still_copying) << "the copy ended before its mode was read: no finding";
    EXPECT_EQ(mode, "600");
}

TEST_F(WindowsReplace, VariantWrittenDuringTheCopyIsRefused)
{
    const std::size_t size = 16 << 20;
    const struct {
        std::string label;
        bool append;
    } writers[] = {{"rewritten in place", false}, {"growing", true}};
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.label);
        write_file("Data/main.scm", old_bytes);
        write_file("Data/variant.scm", std::string(size, 'a'));
        HANDLE file = CreateFileW(L"Data\\variant.scm", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        std::atomic<bool> finished = false;
        // Writes until the switch returns, for at most ten seconds.
        std::thread writer_thread([&] {
            const std::string block(1 << 16, 'b');
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (std::size_t at = 0; !finished && std::chrono::steady_clock::now() < end;) {
                LARGE_INTEGER position{};
                position.QuadPart = static_cast<LONGLONG>(writer.append ? size + at : at % size);
                SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
                DWORD written = 0;
                WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
                at += block.size();
            }
        });
        Sleep(20);
        platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
        finished = true;
        writer_thread.join();
        CloseHandle(file);
        EXPECT_EQ(result.error, ReplaceError::source_changed) << result.system_text;
        EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "variant.scm"}));
    }
}

TEST_F(WindowsReplace, SwitchInAFolderDeeperThanMaxPath)
{
    const std::wstring top = fs::current_path().wstring();
    std::vector<std::wstring> made;  // the deep folders, outermost first
    // The scratch folder's clean-up cannot reach this deep: the folders are removed here.
    struct Remove {
        const std::wstring& top;
        std::vector<std::wstring>& made;
        ~Remove()
        {
            SetCurrentDirectoryW(top.c_str());
            if (made.empty())
                return;
            for (const wchar_t* name : {L"\\Data\\main.scm", L"\\Data\\vusk.main.scm"})
                DeleteFileW((L"\\\\?\\" + made.back() + name).c_str());
            RemoveDirectoryW((L"\\\\?\\" + made.back() + L"\\Data").c_str());
            for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
                RemoveDirectoryW((L"\\\\?\\" + *folder).c_str());
        }
    } remove{top, made};
    std::wstring deep = top;
    while (deep.size() < MAX_PATH + 40) {
        deep += L"\\a-folder-name-of-thirty-chars";
        ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr));
        made.push_back(deep);
    }
    ASSERT_TRUE(SetCurrentDirectoryW((L"\\\\?\\" + deep).c_str()));
    ASSERT_TRUE(CreateDirectoryW(L"Data", nullptr));
    write_file("Data/vusk.main.scm", new_bytes);
    write_file("Data/main.scm", old_bytes);
    Activation result = activate(variant("vusk"));
    EXPECT_EQ(result.outcome, Outcome::done) << result.message;
    EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
    // Listed with Windows' own call: the C library's listing does not reach this deep.
    std::set<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"Data\\*", &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do
        names.insert(fs::path(found.cFileName).string());
    while (FindNextFileW(search, &found));
    FindClose(search);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "main.scm", "vusk.main.scm"}));
}

TEST(FileExistsOnWindows, BackslashesAndLetterCase)
{
    const fs::path folder = fs::temp_directory_path() / ("pelorin-exists-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder / "Data" / "folder.scm");
    std::ofstream(folder / "Data" / "file.scm") << "x";
    const struct {
        std::string path;
        bool exists;
    } cases[] = {
        {"Data\\file.scm", true},     {"data\\FILE.SCM", true},  // Windows' names ignore letter case
        {"Data/file.scm", true},      {"Data\\folder.scm", false},
        {"Data\\missing.scm", false}, {"Missing\\file.scm", false},
    };
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    for (const auto& c : cases)
        EXPECT_EQ(FileExists(c.path), c.exists) << c.path;
    fs::current_path(previous);
    fs::remove_all(folder);
}

}  // namespace
