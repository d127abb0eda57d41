// Faults of a switch provoked for real on Linux: full disk, size cap, locks, rights, odd files, leases, kills.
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
#include <iostream>
#include <iterator>
#include <linux/fs.h>
#include <optional>
#include <pwd.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fault_folder.h"
#include "known_variant.h"

namespace {

using namespace fault;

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
                         [](const auto& test) { return std::string(test.param.name); });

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

    ChildActivation child = activate_in_child(variant("vusk"), [&] { return limit_file_size(row.limit); });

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
                         [](const auto& test) { return std::string(test.param.name); });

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
                         [](const auto& test) { return std::string(test.param.name); });

// A user without the rights -----------------------------------------------------------------

struct DeniedCase {
    const char* name;
    mode_t data_mode;
    std::optional<mode_t> main_mode;  // none: no main.scm
    mode_t variant_mode;
    const char* message;  // nullptr: the activation is allowed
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

    ChildActivation child = activate_in_child(variant("qeb"), [&] { return become(uid, gid); });

    ASSERT_TRUE(child.reported) << "the child could not become nobody, status " << child.status;
    if (!row.message) {
        EXPECT_EQ(child.activation.outcome, Outcome::done) << child.activation.message;
        EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
        EXPECT_EQ(mode_of("Data/main.scm"), *row.main_mode);
        EXPECT_EQ(data_entries(), before);
        return;
    }
    expect_failed(child.activation, row.message);
    if (row.main_mode) {
        EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
        EXPECT_EQ(mode_of("Data/main.scm"), *row.main_mode);
    }
    EXPECT_EQ(data_entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Denied,
    ::testing::Values(
        DeniedCase{"Allowed", 0777, 0666, 0644, nullptr},
        // main.scm itself is writable, but a switch makes a file beside it.
        DeniedCase{"FolderNotWritable", 0755, 0666, 0644,
                   "qeb.main.scm couldn't be copied over main.scm: Data can't be written: Permission denied"},
        DeniedCase{"FolderNotWritableNoMainScm", 0755, std::nullopt, 0644,
                   "qeb.main.scm couldn't be copied over main.scm: Data can't be written: Permission denied"},
        DeniedCase{"MainScmNotWritableByTheUser", 0777, 0644, 0644,
                   "qeb.main.scm couldn't be copied over main.scm: main.scm is write-protected"},
        DeniedCase{"VariantNotReadable", 0777, 0666, 0600,
                   "qeb.main.scm couldn't be copied over main.scm: Permission denied"},
        // The variant is there, but this user cannot look: not "doesn't exist".
        DeniedCase{"FolderNotSearchable", 0700, 0666, 0644, "Data can't be read: Permission denied"},
        DeniedCase{"FolderNotSearchableNoMainScm", 0700, std::nullopt, 0644, "Data can't be read: Permission denied"}),
    [](const auto& test) { return std::string(test.param.name); });

// Entries that are not regular files, as the variant or as main.scm ---------------------------

// Makes the entry at path and returns the node it is or leads to, or nullopt where it cannot be made.
using MakeEntry = std::optional<std::string> (*)(const std::string& path);

std::optional<std::string> make_fifo(const std::string& path)
{
    if (::mkfifo(path.c_str(), 0644) != 0)
        return std::nullopt;
    return path;
}

std::optional<std::string> make_socket(const std::string& path)
{
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(listener);
    return bound ? std::optional(path) : std::nullopt;
}

// Our own nodes with the numbers of the null and zero devices: a copy from the zero one never
// ends, and a replaced one would be a device file turned into a regular file.
std::optional<std::string> make_null_device(const std::string& path)
{
    return make_device_node(path, 1, 3) ? std::optional(path) : std::nullopt;
}

std::optional<std::string> make_zero_device(const std::string& path)
{
    return make_device_node(path, 1, 5) ? std::optional(path) : std::nullopt;
}

// A link from Data to a node made outside it by make.
template <MakeEntry make>
std::optional<std::string> make_link_to(const std::string& path)
{
    fs::create_directory("own");
    auto node = make("own/node");
    if (node)
        fs::create_symlink("../own/node", path);
    return node;
}

struct NotRegularCase {
    const char* name;
    const char* entry;    // the name in Data that is not a regular file
    const char* pressed;  // the variant whose button is pressed
    MakeEntry make;
};
void PrintTo(const NotRegularCase& row, std::ostream* out) { *out << row.name; }

// A node's type, permissions and device numbers, read without following a link.
struct NodeState {
    mode_t mode = 0;
    dev_t device = 0;
    bool operator==(const NodeState&) const = default;
};
NodeState node_state(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return {st.st_mode, st.st_rdev};
}

class NotRegular : public FaultFolder, public ::testing::WithParamInterface<NotRegularCase> {};

// In a child with a file-size cap and a deadline: a fault would hang or write without end.
TEST_P(NotRegular, IsRefusedAndNothingIsTouched)
{
    const NotRegularCase& row = GetParam();
    const Variant& chosen = known_variant(row.pressed);
    const std::string caption(chosen.caption);
    const std::string entry = row.entry;
    const std::string variant_bytes = "(define active 'new)\n";
    if (entry == "main.scm")
        write_all("Data/" + caption, variant_bytes);
    else
        write_all("Data/main.scm", old_bytes, old_mode);
    auto node = row.make("Data/" + entry);
    if (!node)
        GTEST_SKIP() << "cannot make " << entry << " here (" << std::strerror(errno) << "); a device node needs root";
    const NodeState node_before = node_state(*node);
    const auto data_before = data_entries();

    ChildActivation child = activate_in_child(
        chosen, [] { return limit_file_size(1 << 20); }, std::chrono::seconds(5));

    ASSERT_FALSE(child.timed_out) << "the activation hung";
    ASSERT_TRUE(child.reported) << "the child ended without a result, status " << child.status;
    expect_failed(child.activation, caption + " couldn't be copied over main.scm: " + entry + " is not a regular file");
    EXPECT_EQ(data_entries(), data_before);
    EXPECT_TRUE(node_state(*node) == node_before) << *node << " is no longer the node it was";
    if (entry == "main.scm") {
        EXPECT_EQ(file_bytes("Data/" + caption), variant_bytes);
    } else {
        EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
        EXPECT_EQ(mode_of("Data/main.scm"), old_mode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotRegular,
    ::testing::Values(NotRegularCase{"VariantFifo", "qeb.main.scm", "qeb", make_fifo},
                      NotRegularCase{"VariantSocket", "qeb.main.scm", "qeb", make_socket},
                      NotRegularCase{"VariantDevice", "org.main.scm", "org", make_zero_device},
                      NotRegularCase{"VariantLinkToDevice", "org.main.scm", "org", make_link_to<make_zero_device>},
                      NotRegularCase{"VariantLinkToFifo", "vusk.main.scm", "vusk", make_link_to<make_fifo>},
                      NotRegularCase{"MainScmDevice", "main.scm", "vusk", make_null_device},
                      NotRegularCase{"MainScmFifo", "main.scm", "vusk", make_fifo},
                      NotRegularCase{"MainScmSocket", "main.scm", "org", make_socket},
                      NotRegularCase{"MainScmLinkToDevice", "main.scm", "vusk", make_link_to<make_null_device>},
                      NotRegularCase{"MainScmLinkToZeroDevice", "main.scm", "qeb", make_link_to<make_zero_device>},
                      NotRegularCase{"MainScmLinkToFifo", "main.scm", "org", make_link_to<make_fifo>}),
    [](const auto& test) { return std::string(test.param.name); });

// A FIFO variant must be refused by its type alone: opening it for reading would release a
// writer waiting to open it, which then writes into nothing or blocks on a full pipe.
TEST_F(FaultFolder, FifoVariantIsNeverOpened)
{
    write_all("Data/main.scm", old_bytes, old_mode);
    ASSERT_TRUE(make_fifo("Data/qeb.main.scm"));
    int opened[2];
    ASSERT_EQ(::pipe2(opened, O_CLOEXEC), 0);
    pid_t writer = ::fork();
    if (writer == 0) {
        ::close(opened[0]);
        ::alarm(20);
        int fd = ::open("Data/qeb.main.scm", O_WRONLY | O_CLOEXEC);  // blocks until a reader opens it
        (void)!::write(opened[1], "o", 1);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    ::close(opened[1]);
    // Wait until the writer sleeps in its open, so that a reader's open would wake it.
    const std::string state_file = "/proc/" + std::to_string(writer) + "/wchan";
    for (int i = 0; i < 2000; ++i) {
        std::ifstream wchan(state_file);
        std::string where;
        wchan >> where;
        if (where == "wait_for_partner" || where.find("fifo") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ChildActivation child = activate_in_child(
        variant("qeb"), [] { return true; }, std::chrono::seconds(5));

    pollfd released{opened[0], POLLIN, 0};
    const bool writer_released = ::poll(&released, 1, 300) > 0;
    // Release the writer ourselves, as a reader would, and reap it.
    int reader = ::open("Data/qeb.main.scm", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int status = 0;
    ::waitpid(writer, &status, 0);
    if (reader >= 0)
        ::close(reader);
    ::close(opened[0]);
    ASSERT_TRUE(child.reported) << "the child ended without a result, status " << child.status;
    expect_failed(child.activation,
                  "qeb.main.scm couldn't be copied over main.scm: qeb.main.scm is not a regular file");
    EXPECT_FALSE(writer_released) << "the switch opened the FIFO, and its blocked writer went on";
    expect_untouched({"main.scm", "qeb.main.scm"});
}

// Temporary files that a killed switch left behind ------------------------------------------

// An open file description holding the lock a writer holds on its temporary file.
int hold_writer_lock(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(1) << 62;
    lock.l_len = 1;
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A switch meets the temporary names in order, and frees every one that a switch left when it
// ended: only a regular file that nobody holds the writer's lock on and nothing has written for a
// minute. Names of any other form are a user's files and never taken for one.
TEST_F(FaultFolder, TemporaryFilesOfEndedSwitchesAreRemovedByTheNext)
{
    enum Kind { left_file, young_file, locked_file, folder_entry, link_entry, fifo_entry };
    struct Row {
        std::string name;
        Kind kind;
        bool removed;
    };
    // A table of cases, laid out by hand.
    // clang-format off
    const Row rows[] = {
        {".main.scm.0.tmp", locked_file, false},   // a switch still writing it, in this or any other process
        {".main.scm.1.tmp", folder_entry, false},
        {".main.scm.2.tmp", link_entry, false},    // never followed
        {".main.scm.3.tmp", fifo_entry, false},
        {".main.scm.4.tmp", left_file, true},      // the first free slot: taken over, then renamed away
        {".main.scm.5.tmp", young_file, false},    // a writer whose lock does not reach here may be at work
        {".main.scm.6.tmp", left_file, true},      // past the slot taken: swept all the same
        {".main.scm.04.tmp", left_file, false},
        {".main.scm.12.tmp", left_file, false},
        {".main.scm.1.5.my-backup-copy-1.tmp", left_file, false},
        {".main.scm.18446744073709551617.tmp", left_file, false},  // past 64 bits
        {".main.scm.4242.93112.0123456789abcdef.tmp", left_file, false},
        {".other.scm.0.tmp", left_file, false},
        {"notes.tmp", left_file, false},
    };
    // clang-format on
    write_all("Data/main.scm", old_bytes, old_mode);
    write_all("Data/vusk.main.scm", "(define active 'vusk)\n");
    write_all("outside.scm", "outside");
    std::set<std::string> kept = {"main.scm", "vusk.main.scm"};
    std::vector<int> locks;
    for (const Row& row : rows) {
        const std::string path = "Data/" + row.name;
        switch (row.kind) {
        case left_file:
        case young_file:
        case locked_file:
            write_all(path, "partial copy");
            if (row.kind != young_file) {
                ASSERT_TRUE(written_long_ago(path)) << std::strerror(errno);
            }
            if (row.kind == locked_file) {
                locks.push_back(hold_writer_lock(path));
                ASSERT_GE(locks.back(), 0) << "cannot take an open-file-description lock here";
            }
            break;
        case folder_entry:
            fs::create_directory(path);
            break;
        case link_entry:
            fs::create_symlink("../outside.scm", path);
            break;
        case fifo_entry:
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            break;
        }
        if (!row.removed)
            kept.insert(row.name);
    }

    Activation result = activate(variant("vusk"));

    for (int fd : locks)
        ::close(fd);
    EXPECT_EQ(result.outcome, Outcome::done) << result.message;
    EXPECT_EQ(file_bytes("Data/main.scm"), "(define active 'vusk)\n");
    EXPECT_EQ(data_entries(), kept);
    EXPECT_EQ(file_bytes("Data/.main.scm.0.tmp"), "partial copy");
    EXPECT_EQ(file_bytes("outside.scm"), "outside");
}

// Files under a write lease -------------------------------------------------------------------

// A child that takes a write lease on path and, when the lease is broken, either gives it up
// (release) or keeps it to the end. It writes one byte to ready once the lease is held.
pid_t hold_write_lease(const std::string& path, bool release, int ready)
{
    pid_t holder = ::fork();
    if (holder != 0)
        return holder;
    ::alarm(20);
    sigset_t broken;
    sigemptyset(&broken);
    sigaddset(&broken, SIGIO);
    ::sigprocmask(SIG_BLOCK, &broken, nullptr);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        ::_exit(2);
    (void)!::write(ready, "l", 1);
    int signal_number = 0;
    ::sigwait(&broken, &signal_number);
    if (release)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    else
        ::pause();
    ::_exit(0);
}

// The switch waits a while for a lease holder, on the variant and on main.scm, whose
// attributes it reads.
TEST_F(FaultFolder, FilesUnderAWriteLease)
{
    struct Row {
        const char* label;
        const char* leased;
        bool released;
    };
    const Row rows[] = {{"the variant's holder gives the lease up when asked", "Data/vusk.main.scm", true},
                        {"the variant's holder keeps it", "Data/vusk.main.scm", false},
                        {"main.scm's holder gives the lease up when asked", "Data/main.scm", true},
                        {"main.scm's holder keeps it", "Data/main.scm", false}};
    const std::string new_bytes = bytes_of_size(64 << 10, 'l');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        write_all("Data/main.scm", old_bytes, old_mode);
        ::setxattr("Data/main.scm", "user.note", "x", 1, 0);
        write_all("Data/vusk.main.scm", new_bytes);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_t holder = hold_write_lease(row.leased, row.released, ready[1]);
        ::close(ready[1]);
        char byte = 0;
        const bool leased = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!leased) {
            ::waitpid(holder, nullptr, 0);
            GTEST_SKIP() << "cannot take a write lease here; needs the file's owner or CAP_LEASE";
        }

        ChildActivation child = activate_in_child(
            variant("vusk"), [] { return true; }, std::chrono::seconds(20));

        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        ASSERT_TRUE(child.reported) << "the child ended without a result, status " << child.status;
        EXPECT_EQ(file_bytes("Data/vusk.main.scm"), new_bytes);
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
        if (row.released) {
            EXPECT_EQ(child.activation.outcome, Outcome::done) << child.activation.message;
            EXPECT_TRUE(file_bytes("Data/main.scm") == new_bytes);
            EXPECT_EQ(mode_of("Data/main.scm"), old_mode);
            char note = 0;
            EXPECT_EQ(::getxattr("Data/main.scm", "user.note", &note, 1), 1) << "main.scm lost its attribute";
        } else {
            EXPECT_EQ(child.activation.outcome, Outcome::failed);
            EXPECT_TRUE(child.activation.message.starts_with("vusk.main.scm couldn't be copied over main.scm: "))
                << child.activation.message;
            if (std::string(row.leased) == "Data/main.scm") {
                EXPECT_EQ(child.activation.message, "vusk.main.scm couldn't be copied over main.scm: another program "
                                                    "has main.scm open; close it there, or press again");
            }
            EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
        }
        fs::remove("Data/main.scm");
    }
}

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
    ChildActivation whole = activate_in_child(
        variant("vusk"), [] { return true; }, std::chrono::seconds(60));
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
        bool killed = activate_and_kill(known_variant(next), wait);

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
