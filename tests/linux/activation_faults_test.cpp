// Faults of an activation provoked for real with Linux's own means: a full disk, a file-size
// limit, immutable files, a user without rights, sources that are not files, a kill mid-copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <iterator>
#include <linux/fs.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "activation.h"
#include "files.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;
using Outcome = Activation::Outcome;

namespace {

const std::string old_bytes = "(define active 'old)\n";
constexpr mode_t old_mode = 0640;

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string bytes_of_size(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7 + i / 4096);
    return bytes;
}

// How an activation run in a child process ended.
struct ChildActivation {
    bool reported = false;  // the child sent its result before it ended
    bool timed_out = false;
    int status = 0;         // from waitpid
    Activation activation{Outcome::failed, {}};
};

// Runs prepare and then one activation in a child process, which reports the result through a
// pipe. The child is killed after timeout, so a fault that hangs fails the test instead of it.
ChildActivation activate_in_child(const Variant& variant, const std::function<bool()>& prepare,
                                  std::chrono::seconds timeout = std::chrono::seconds(10))
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::alarm(static_cast<unsigned>(timeout.count()) + 1);
        if (!prepare())
            ::_exit(3);
        Activation result = activate(variant);
        std::string message = std::string(1, static_cast<char>(result.outcome)) + result.message;
        (void)!::write(report[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(report[1]);
    ChildActivation ended;
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait_for{report[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait_for, 1, static_cast<int>(left.count())) == 0) {
            ended.timed_out = true;
            ::kill(child, SIGKILL);
            break;
        }
        char buffer[512];
        auto n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    ::waitpid(child, &ended.status, 0);
    if (!received.empty()) {
        ended.reported = true;
        ended.activation = {static_cast<Outcome>(received[0]), received.substr(1)};
    }
    return ended;
}

// A cap on the size of any file the child writes.
bool limit_file_size(rlim_t bytes)
{
    rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A fresh folder with an empty Data per test, made the current folder for the test's length.
class FaultFolder : public ScratchFolder {
protected:
    void SetUp() override
    {
        fresh_folder();
        fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);  // nobody reaches Data
        fs::create_directory("Data");
    }

    // What the scratch folder cannot undo by itself, before it is removed.
    void TearDown() override
    {
        for (const std::string& path : m_flagged)
            set_flags(path, 0);
        if (m_mounted)
            ::umount2((folder() / "Data").c_str(), MNT_DETACH);
    }

    // A file with these bytes and this mode.
    static void write_all(const std::string& path, const std::string& bytes, mode_t mode = 0644)
    {
        write_file(path, bytes);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
    }

    // Sets a file's attribute flags (immutable, append-only); the fixture clears them again.
    bool set_flags(const std::string& relative, int flags)
    {
        const std::string path = folder() / relative;
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int current = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
        if (done) {
            current = (current & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
        }
        int error = errno;
        ::close(fd);
        errno = error;
        if (done && flags)
            m_flagged.push_back(relative);
        return done;
    }

    // Puts a tmpfs of the given size on Data, for as long as the test runs.
    bool mount_small_disk(const char* size)
    {
        std::string options = std::string("size=") + size + ",mode=0755";
        m_mounted = ::mount("tmpfs", "Data", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        return m_mounted;
    }

    static void expect_failed(const Activation& result, const std::string& message)
    {
        EXPECT_EQ(result.outcome, Outcome::failed);
        EXPECT_EQ(result.message, message);
    }

    // main.scm holds its old bytes and mode, and Data holds nothing but the given names.
    static void expect_untouched(const std::set<std::string>& data)
    {
        EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
        EXPECT_EQ(mode_of("Data/main.scm"), old_mode);
        EXPECT_EQ(data_entries(), data);
    }

private:
    std::vector<std::string> m_flagged;
    bool m_mounted = false;
};

// A full disk -------------------------------------------------------------------------------

struct DiskFullCase {
    const char* name;
    bool variant_elsewhere;  // on another file system, which the kernel's own copy cannot reach
    bool main_scm_exists;
};
void PrintTo(const DiskFullCase& row, std::ostream* out) { *out << row.name; }

class DiskFull : public FaultFolder, public ::testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFull, FailsWithTheSystemsWordsAndKeepsMainScm)
{
    const DiskFullCase& row = GetParam();
    if (!mount_small_disk("64k"))
        GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (" << std::strerror(errno) << "); needs root";
    if (row.main_scm_exists)
        write_all("Data/main.scm", old_bytes, old_mode);
    if (row.variant_elsewhere) {
        write_all("big.scm", bytes_of_size(1 << 20, 'b'));
        fs::create_symlink("../big.scm", "Data/qeb.main.scm");
    } else {
        write_all("Data/qeb.main.scm", bytes_of_size(40 << 10, 'q'));
    }
    struct statvfs before {};
    ASSERT_EQ(::statvfs("Data", &before), 0);

    Activation result = activate(variant("qeb"));

    expect_failed(result, "qeb.main.scm couldn't be copied over main.scm: No space left on device");
    if (row.main_scm_exists)
        expect_untouched({"main.scm", "qeb.main.scm"});
    else
        EXPECT_EQ(data_entries(), std::set<std::string>{"qeb.main.scm"});
    struct statvfs after {};
    ASSERT_EQ(::statvfs("Data", &after), 0);
    EXPECT_EQ(after.f_bfree, before.f_bfree) << "the space of the partial copy was not given back";
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskFull,
                         ::testing::Values(DiskFullCase{"KernelCopy", false, true},
                                           DiskFullCase{"KernelCopyNoMainScm", false, false},
                                           DiskFullCase{"ReadWriteCopy", true, true},
                                           DiskFullCase{"ReadWriteCopyNoMainScm", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file-size limit -------------------------------------------------------------------------

struct SizeLimitCase {
    const char* name;
    std::size_t variant_size;
    rlim_t limit;
    bool fits;
};
void PrintTo(const SizeLimitCase& row, std::ostream* out) { *out << row.name; }

class SizeLimit : public FaultFolder, public ::testing::WithParamInterface<SizeLimitCase> {};

TEST_P(SizeLimit, FailsOnlyWhenTheVariantIsLargerThanTheLimit)
{
    const SizeLimitCase& row = GetParam();
    write_all("Data/main.scm", old_bytes, old_mode);
    const std::string new_bytes = bytes_of_size(row.variant_size, 'v');
    write_all("Data/vusk.main.scm", new_bytes);

    // As the program does at start-up, so that the limit fails the write instead of killing.
    ChildActivation child = activate_in_child(variant("vusk"), [&] {
        platform::initialize_files();
        return limit_file_size(row.limit);
    });

    ASSERT_TRUE(child.reported) << "the child ended without a result, status " << child.status;
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    if (row.fits) {
        EXPECT_EQ(child.activation.outcome, Outcome::done) << child.activation.message;
        EXPECT_TRUE(file_bytes("Data/main.scm") == new_bytes);
        EXPECT_EQ(mode_of("Data/main.scm"), old_mode);
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
    } else {
        expect_failed(child.activation, "vusk.main.scm couldn't be copied over main.scm: File too large");
        expect_untouched({"main.scm", "vusk.main.scm"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeLimit,
                         ::testing::Values(SizeLimitCase{"FarOver", 1 << 20, 64 << 10, false},
                                           SizeLimitCase{"OneByteOver", (64 << 10) + 1, 64 << 10, false},
                                           SizeLimitCase{"ExactlyAtTheLimit", 64 << 10, 64 << 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Attribute flags that forbid writing --------------------------------------------------------

struct LockedCase {
    const char* name;
    int flags;
    bool through_link;  // main.scm is a link to the locked file
};
void PrintTo(const LockedCase& row, std::ostream* out) { *out << row.name; }

class Locked : public FaultFolder, public ::testing::WithParamInterface<LockedCase> {};

TEST_P(Locked, IsNeverReplacedEvenByRoot)
{
    const LockedCase& row = GetParam();
    const std::string locked = row.through_link ? "Data/active.scm" : "Data/main.scm";
    write_all(locked, old_bytes, old_mode);
    if (row.through_link)
        fs::create_symlink("active.scm", "Data/main.scm");
    write_all("Data/qeb.main.scm", "(define active 'qeb)\n");
    if (!set_flags(locked, row.flags))
        GTEST_SKIP() << "cannot set attribute flags here (" << std::strerror(errno) << ")";

    Activation result = activate(variant("qeb"));

    expect_failed(result, "qeb.main.scm couldn't be copied over main.scm: main.scm is write-protected");
    if (row.through_link) {
        EXPECT_TRUE(fs::is_symlink("Data/main.scm"));
        expect_untouched({"main.scm", "active.scm", "qeb.main.scm"});
    } else {
        expect_untouched({"main.scm", "qeb.main.scm"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Locked,
                         ::testing::Values(LockedCase{"Immutable", FS_IMMUTABLE_FL, false},
                                           LockedCase{"AppendOnly", FS_APPEND_FL, false},
                                           LockedCase{"ImmutableBehindLink", FS_IMMUTABLE_FL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A user without the rights -----------------------------------------------------------------

struct DeniedCase {
    const char* name;
    mode_t data_mode;
    std::optional<mode_t> main_mode;  // none: no main.scm
    mode_t variant_mode;
    const char* reason;  // nullptr: the activation is allowed
};
void PrintTo(const DeniedCase& row, std::ostream* out) { *out << row.name; }

class Denied : public FaultFolder, public ::testing::WithParamInterface<DeniedCase> {};

// Every file belongs to root; the activation runs as nobody.
TEST_P(Denied, AsAnotherUser)
{
    const DeniedCase& row = GetParam();
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and a user nobody to run an activation without rights";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    if (row.main_mode)
        write_all("Data/main.scm", old_bytes, *row.main_mode);
    const std::string new_bytes = "(define active 'qeb)\n";
    write_all("Data/qeb.main.scm", new_bytes, row.variant_mode);
    ASSERT_EQ(::chmod("Data", row.data_mode), 0);
    const auto before = data_entries();

    ChildActivation child = activate_in_child(variant("qeb"), [&] {
        return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
    });

    ASSERT_TRUE(child.reported) << "the child could not become nobody, status " << child.status;
    if (!row.reason) {
        EXPECT_EQ(child.activation.outcome, Outcome::done) << child.activation.message;
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        EXPECT_EQ(mode_of("Data/main.scm"), *row.main_mode);
        EXPECT_EQ(data_entries(), before);
        return;
    }
    expect_failed(child.activation, std::string("qeb.main.scm couldn't be copied over main.scm: ") + row.reason);
    if (row.main_mode) {
        EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
        EXPECT_EQ(mode_of("Data/main.scm"), *row.main_mode);
    }
    EXPECT_EQ(data_entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Denied,
    ::testing::Values(DeniedCase{"Allowed", 0777, 0666, 0644, nullptr},
                      DeniedCase{"FolderNotWritable", 0755, 0666, 0644, "Permission denied"},
                      DeniedCase{"FolderNotWritableNoMainScm", 0755, std::nullopt, 0644, "Permission denied"},
                      DeniedCase{"MainScmNotWritableByTheUser", 0777, 0644, 0644, "main.scm is write-protected"},
                      DeniedCase{"VariantNotReadable", 0777, 0666, 0600, "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sources that are not regular files --------------------------------------------------------

struct NotRegularCase {
    const char* name;
    const char* variant;
    void (*make)(const std::string& path);
};
void PrintTo(const NotRegularCase& row, std::ostream* out) { *out << row.name; }

void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }

void make_link_to_zero(const std::string& path) { fs::create_symlink("/dev/zero", path); }

void make_link_to_fifo(const std::string& path)
{
    make_fifo("pipe");
    fs::create_symlink("../pipe", path);
}

void make_socket(const std::string& path)
{
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(listener);
}

class NotRegular : public FaultFolder, public ::testing::WithParamInterface<NotRegularCase> {};

// In a child with a file-size cap and a deadline: a fault would hang or write without end.
TEST_P(NotRegular, IsRefusedWithoutHangingOrFillingTheDisk)
{
    const NotRegularCase& row = GetParam();
    const Variant& chosen = *find_variant(row.variant);
    const std::string caption(chosen.caption);
    write_all("Data/main.scm", old_bytes, old_mode);
    row.make("Data/" + caption);

    ChildActivation child =
        activate_in_child(chosen, [] { return limit_file_size(1 << 20); }, std::chrono::seconds(5));

    ASSERT_FALSE(child.timed_out) << "the activation hung";
    ASSERT_TRUE(child.reported) << "the child ended without a result, status " << child.status;
    expect_failed(child.activation, caption + " couldn't be copied over main.scm: " + caption + " is not a regular file");
    expect_untouched({"main.scm", caption});
}

INSTANTIATE_TEST_SUITE_P(Cases, NotRegular,
                         ::testing::Values(NotRegularCase{"Fifo", "qeb", make_fifo},
                                           NotRegularCase{"LinkToDevZero", "org", make_link_to_zero},
                                           NotRegularCase{"LinkToFifo", "vusk", make_link_to_fifo},
                                           NotRegularCase{"Socket", "qeb", make_socket}),
                         [](const auto& info) { return std::string(info.param.name); });

// Killed in the middle of a large copy -------------------------------------------------------

class Killed : public FaultFolder {
protected:
    static constexpr std::size_t mib = 1 << 20;
    static constexpr std::size_t variant_mib = 300;

    // Distinct bytes in every MiB of every variant, so a torn or shifted copy cannot match.
    static void write_large(const std::string& path, char seed)
    {
        std::string block = bytes_of_size(mib, seed);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < variant_mib; ++i) {
            std::memcpy(block.data(), &i, sizeof i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    static bool same_bytes(const std::string& a, const std::string& b)
    {
        if (fs::file_size(a) != fs::file_size(b))
            return false;
        std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
        std::vector<char> block_a(mib), block_b(mib);
        while (in_a && in_b) {
            in_a.read(block_a.data(), mib);
            in_b.read(block_b.data(), mib);
            if (in_a.gcount() != in_b.gcount() ||
                !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin()))
                return false;
        }
        return in_a.eof() && in_b.eof();
    }

    // Starts an activation in a child and kills it after delay; true if the kill came first.
    static bool activate_and_kill(const Variant& chosen, std::chrono::microseconds delay)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return false;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::alarm(60);
            (void)!::write(ready[1], "r", 1);
            ::_exit(activate(chosen).outcome == Outcome::done ? 0 : 1);
        }
        ::close(ready[1]);
        char signal_byte;
        (void)!::read(ready[0], &signal_byte, 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    static bool unnamed_temporaries_supported()
    {
        int fd = ::open("Data", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }
};

// main.scm is always one whole file, the old or the new; never a mixture, never cut short.
TEST_F(Killed, MidCopyLeavesMainScmOldOrNew)
{
    write_large("Data/org.main.scm", 'o');
    write_large("Data/vusk.main.scm", 'v');
    write_large("Data/main.scm", 'o');
    ASSERT_EQ(::chmod("Data/main.scm", 0600), 0);
    const std::set<std::string> data = {"main.scm", "org.main.scm", "vusk.main.scm"};
    // Where the file system has no unnamed files, a kill may leave the named temporary file
    // behind: then nothing can remove it, and only that one kind of stray entry is accepted.
    // With unnamed files, a name exists only for the microseconds between link and rename.
    const bool unnamed = unnamed_temporaries_supported();
    if (!unnamed)
        std::cout << "note: no O_TMPFILE here, so a killed copy may leave a .main.scm.*.tmp file\n";

    // One uninterrupted run gives the span the kills are spread over.
    auto start = std::chrono::steady_clock::now();
    ChildActivation whole = activate_in_child(variant("vusk"), [] { return true; }, std::chrono::seconds(60));
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(whole.reported);
    ASSERT_EQ(whole.activation.outcome, Outcome::done) << whole.activation.message;
    ASSERT_TRUE(same_bytes("Data/main.scm", "Data/vusk.main.scm"));

    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> delay(0, span.count());
    std::cout << "seed " << seed << ", one whole activation takes " << span.count() / 1000 << " ms\n";
    std::string current = "vusk";
    int killed_before_rename = 0, killed_after = 0;
    for (int round = 0; round < 6; ++round) {
        const std::string next = current == "vusk" ? "org" : "vusk";
        const std::chrono::microseconds wait(delay(random));
        SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(wait.count()) + " us");
        bool killed = activate_and_kill(*find_variant(next), wait);

        auto left = data_entries();
        for (auto it = left.begin(); it != left.end();)
            it = !unnamed && it->starts_with(".main.scm.") && it->ends_with(".tmp") ? left.erase(it) : std::next(it);
        EXPECT_EQ(left, data);
        EXPECT_EQ(mode_of("Data/main.scm"), 0600u);
        if (same_bytes("Data/main.scm", "Data/" + next + ".main.scm")) {
            current = next;
            killed_after += killed;
        } else {
            ASSERT_TRUE(same_bytes("Data/main.scm", "Data/" + current + ".main.scm"))
                << "main.scm holds neither the old nor the new bytes";
            EXPECT_TRUE(killed) << "the activation ended without replacing main.scm";
            ++killed_before_rename;
        }
    }
    std::cout << "killed before the rename " << killed_before_rename << " times, after it " << killed_after << "\n";
    EXPECT_GT(killed_before_rename, 0) << "no kill came in the middle of a copy";
}

}  // namespace
