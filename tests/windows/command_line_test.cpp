// Pelorin.exe's command line as Explorer and consoles write it, and shortcuts dropped onto it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include <objbase.h>
#include <shlguid.h>
#include <shobjidl.h>

#include "win32/command_line.h"
#include "scratch_folder.h"
#include "startup.h"
#include "windows/wide.h"

namespace {

// Checks how a raw command line is split into UTF-8 arguments, and how enter_folder treats
// shortcuts and odd folder names. The splitting is a table of literal lines that touches no files.
// The other cases share a fixture that gives each one a scratch folder and COM, build what they
// need there, and pass a full narrowed path to enter_folder. It answers with a reason, or with
// nothing on success, and the process's current folder then shows what was really entered.
TEST(CommandLine, SplitsAsWindowsDoesAndKeepsADroppedDrive)
{
    struct Row {
        const wchar_t* line;
        // What follows the program's name, in UTF-8; the name alone, even with blanks after it,
        // gives an empty list.
        std::vector<std::string> arguments;
    };
    // clang-format off
    const Row rows[] = {
        {L"Pelorin.exe", {}},
        {L"\"C:\\Program Files\\Pelorin\\Pelorin.exe\"   ", {}},
        {L"Pelorin.exe C:\\Scripts", {"C:\\Scripts"}},
        {L"\"C:\\Program Files\\Pelorin\\Pelorin.exe\" \"C:\\Users\\Anna\\My Scripts\"",
         {"C:\\Users\\Anna\\My Scripts"}},
        {L"Pelorin.exe \"C:\\Users\\J\u00fcrgen\\\u00d6lm\u00fchle \u65e5\u672c\"",
         {"C:\\Users\\J\xc3\xbcrgen\\\xc3\x96lm\xc3\xbchle \xe6\x97\xa5\xe6\x9c\xac"}},
        {L"Pelorin.exe \"D:\\\"", {"D:\\"}},                          // a dropped drive
        {L"Pelorin.exe \"C:\\My Scripts\\\"", {"C:\\My Scripts\\"}},  // a folder typed with its backslash
        {L"Pelorin.exe C:\\My Scripts", {"C:\\My", "Scripts"}},       // unquoted: two arguments
        {L"Pelorin.exe \"C:\\a\" \"C:\\b\"", {"C:\\a", "C:\\b"}},
        {L"Pelorin.exe --help", {"--help"}},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(platform::win32::split_command_line(row.line), row.arguments) << platform::win32::narrow(row.line);
}

// COM is opened and closed around each case, since make_shortcut creates a shell object on the
// test's thread.
class Shortcut : public ScratchFolder {
protected:
    void SetUp() override
    {
        fresh_folder();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    }
    void TearDown() override
    {
        CoUninitialize();
        // Leave the folder a case entered before the scratch folder goes.
        SetCurrentDirectoryW(folder().wstring().c_str());
    }

    // A shortcut file at path leading to target, as Explorer's "Create shortcut" makes one.
    static void make_shortcut(const std::filesystem::path& path, const std::filesystem::path& target)
    {
        IShellLinkW* link = nullptr;
        ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                               reinterpret_cast<void**>(&link))));
        IPersistFile* file = nullptr;
        ASSERT_TRUE(SUCCEEDED(link->SetPath(target.wstring().c_str())));
        // The same object saves itself through a second interface, which holds a reference of its
        // own, so both pointers are released below.
        ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
        // Unlike the checks above, a failure here does not return, so the two releases still run.
        EXPECT_TRUE(SUCCEEDED(file->Save(path.wstring().c_str(), TRUE)));
        file->Release();
        link->Release();
    }

    static std::filesystem::path current() { return platform::win32::widen(platform::startup::current_folder()); }
};

// Every character of the folder's name is kept, those the ANSI code page cannot write too.
TEST_F(Shortcut, ToAFolderEntersTheFolder)
{
    for (const wchar_t* name :
         {L"Skripte f\u00fcr \u00d6lm\u00fchle", L"My Scripts Zo\u00eb \u03a3\u03bf\u03c6\u03af\u03b1 \u65e5\u672c"}) {
        const auto target = folder() / name;
        SCOPED_TRACE(target.string());
        std::filesystem::create_directories(target / "Data");
        make_shortcut(folder() / L"Skripte.lnk", target);
        auto why = platform::startup::enter_folder(platform::win32::narrow((folder() / L"Skripte.lnk").wstring()));
        EXPECT_FALSE(why) << *why;
        // Compares the folders themselves, not their spelling, so a short name or another letter
        // case does not matter.
        EXPECT_TRUE(std::filesystem::equivalent(current(), target)) << current();
        // The next name starts from the scratch folder again, not from inside the folder just
        // entered.
        SetCurrentDirectoryW(folder().wstring().c_str());
    }
}

TEST_F(Shortcut, ToAFileSaysWhereItLeads)
{
    write_file(folder() / "notes.txt", "notes\n");
    make_shortcut(folder() / "notes.lnk", folder() / "notes.txt");
    auto why = platform::startup::enter_folder(platform::win32::narrow((folder() / "notes.lnk").wstring()));
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("it leads to "), std::string::npos) << *why;
    EXPECT_NE(why->find("notes.txt: "), std::string::npos) << *why;
    EXPECT_TRUE(std::filesystem::equivalent(current(), folder())) << current();
}

// "proj." beside "proj": Windows would open proj for it, and a switch would write there.
TEST_F(Shortcut, AFolderNameWindowsWouldChangeIsRefused)
{
    // With sub there too, each name below would reach an existing folder once its dots or spaces
    // are dropped, so a refusal cannot come from a missing folder.
    std::filesystem::create_directories(folder() / "proj" / "sub");
    const char* refused[] = {"proj.", "proj ", "proj..", "proj.\\sub", "proj /sub"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        auto why = platform::startup::enter_folder(platform::win32::narrow((folder() / name).wstring()));
        ASSERT_TRUE(why) << "entered " << current();
        // The whole text is compared, as a refusal for another reason would also set why.
        EXPECT_EQ(*why,
                  "a name in it ends in a dot or a space, which Windows drops, so another folder would be opened");
        EXPECT_TRUE(std::filesystem::equivalent(current(), folder())) << current();
    }
    // The names . and .. end in a dot too but must pass: proj\.\sub\.. goes into sub and back out,
    // which leaves proj.
    auto why =
        platform::startup::enter_folder(platform::win32::narrow((folder() / "proj" / "." / "sub" / "..").wstring()));
    EXPECT_FALSE(why) << *why;
    EXPECT_TRUE(std::filesystem::equivalent(current(), folder() / "proj")) << current();
}

TEST_F(Shortcut, AFolderNamedLikeOneIsAFolder)
{
    // A real folder with a shortcut's extension: the name alone must not make it be read as a link
    // file.
    std::filesystem::create_directories(folder() / "odd.lnk");
    EXPECT_FALSE(platform::startup::enter_folder(platform::win32::narrow((folder() / "odd.lnk").wstring())));
    EXPECT_TRUE(std::filesystem::equivalent(current(), folder() / "odd.lnk")) << current();
}

}  // namespace
