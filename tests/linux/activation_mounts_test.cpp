// Switches on file systems other than the scratch folder's: FAT and pass-throughs by FUSE, xfs, btrfs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fault_folder.h"
#include "known_variant.h"

namespace {

using namespace fault;

// The child's part of a case below: one switch in the folder and to the variant it is given,
// run as the program runs it, its outcome as the exit status. An unknown variant is said, not
// thrown: nothing here would catch it.
const bool child_switch = [] {
    const char* folder = std::getenv("PELORIN_SWITCH_IN");
    if (!folder)
        return false;
    if (::chdir(folder) != 0)
        ::_exit(3);
    const char* name = std::getenv("PELORIN_SWITCH_TO");
    try {
        const Activation result = activate(known_variant(name ? name : ""));
        if (result.outcome != Outcome::done)
            std::fprintf(stderr, "%s\n", result.message.c_str());
        ::_exit(result.outcome == Outcome::done ? 0 : 1);
    } catch (const std::invalid_argument& unknown) {
        std::fprintf(stderr, "%s\n", unknown.what());
        ::_exit(3);
    }
}();

// How Data is mounted, and what that file system keeps.
struct FileSystem {
    const char* name;
    const char* tool;     // the program that must be there
    const char* command;  // mounts Data; run in the scratch folder
    bool modes_kept;      // false: the file system stores no permission bits (FAT shows 0700)
    bool fuse;
};

const FileSystem fat{"Fat", "fusefat", "truncate -s 256M fat.img && mkfs.fat fat.img && fusefat -o rw+ fat.img Data",
                     false, true};
const FileSystem bindfs{"Bindfs", "bindfs", "mkdir store && bindfs store Data", true, true};
const FileSystem bindfs_chmod_deny{"BindfsChmodDeny", "bindfs", "mkdir store && bindfs --chmod-deny store Data", true,
                                   true};
const FileSystem bindfs_chmod_ignore{"BindfsChmodIgnore", "bindfs", "mkdir store && bindfs --chmod-ignore store Data",
                                     true, true};
const FileSystem xfs{"Xfs", "mkfs.xfs", "truncate -s 320M xfs.img && mkfs.xfs -q xfs.img && mount -o loop xfs.img Data",
                     true, false};
const FileSystem btrfs{"Btrfs", "mkfs.btrfs",
                       "truncate -s 320M btrfs.img && mkfs.btrfs -q btrfs.img && mount -o loop btrfs.img Data", true,
                       false};

class Mounted : public FaultFolder {
protected:
    void SetUp() override
    {
        FaultFolder::SetUp();
        ::umask(022);
    }

    // Mounts Data, or says why not so that the case can skip.
    std::string mount_data(const FileSystem& system)
    {
        if (!run_command(std::string("command -v ") + system.tool).ok())
            return std::string(system.tool) + " is missing (scripts/setup installs it)";
        if (system.fuse && ::access("/dev/fuse", R_OK | W_OK) != 0)
            return "no /dev/fuse here";
        CommandResult mounted = mount_with(system.command, "Data");
        if (!mounted.ok())
            return std::string("cannot mount ") + system.name + " here (needs root): " + mounted.output;
        return {};
    }
};

// The main paths ---------------------------------------------------------------------------------

class OnFileSystem : public Mounted, public ::testing::WithParamInterface<FileSystem> {};
void PrintTo(const FileSystem& system, std::ostream* out) { *out << system.name; }

// A switch works wherever a plain copy does, creating and replacing, and a replaced main.scm
// keeps its mode even where a chmod is refused or ignored.
TEST_P(OnFileSystem, CreatesAndReplacesMainScm)
{
    const FileSystem& system = GetParam();
    if (std::string why = mount_data(system); !why.empty())
        GTEST_SKIP() << why;
    const std::string org = "(define active 'org)\n", vusk = bytes_of_size(3 << 20, 'v');
    write_file("Data/org.main.scm", org);
    write_file("Data/vusk.main.scm", vusk);
    ASSERT_TRUE(run_command("cp Data/org.main.scm Data/copy && rm Data/copy").ok()) << "cp fails here too";
    const std::set<std::string> data = {"main.scm", "org.main.scm", "vusk.main.scm"};

    Activation created = activate(variant("org"));

    EXPECT_EQ(created.outcome, Outcome::done) << created.message;
    EXPECT_EQ(file_bytes("Data/main.scm"), org);
    EXPECT_EQ(data_entries(), data);
    if (system.modes_kept) {
        EXPECT_EQ(mode_of("Data/main.scm"), 0644u) << "a new main.scm takes the variant's mode";
        ::chmod("Data/main.scm", 0640);  // refused or ignored by some: then it stays 0644
    }
    const mode_t mode_before = mode_of("Data/main.scm");

    Activation replaced = activate(variant("vusk"));

    EXPECT_EQ(replaced.outcome, Outcome::done) << replaced.message;
    EXPECT_TRUE(file_bytes("Data/main.scm") == vusk);
    EXPECT_EQ(data_entries(), data);
    if (system.modes_kept) {
        EXPECT_EQ(mode_of("Data/main.scm"), mode_before) << "a replaced main.scm keeps its mode";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OnFileSystem,
                         ::testing::Values(fat, bindfs, bindfs_chmod_deny, bindfs_chmod_ignore, xfs, btrfs),
                         [](const auto& test) { return std::string(test.param.name); });

// A switch in another PID namespace, as in a container ------------------------------------------

// Its process is one this switch cannot see, or sees under another number: its temporary file,
// named from the start where the file system has no unnamed files, is still never taken over.
TEST_F(Mounted, ALiveSwitchInAnotherPidNamespaceKeepsItsTemporaryFile)
{
    if (std::string why = mount_data(bindfs); !why.empty())
        GTEST_SKIP() << why;
    if (!run_command("unshare -p -f --mount-proc true").ok())
        GTEST_SKIP() << "cannot make a PID namespace here (needs root)";
    const std::string large = bytes_of_size(192 << 20, 'v'), org = "(define active 'org)\n";
    write_file("Data/main.scm", old_bytes);
    write_file("Data/vusk.main.scm", large);
    write_file("Data/org.main.scm", org);

    // Looked up here, where an unknown name fails the test, not in the forked copy of it.
    const std::string switched(known_variant("vusk").name);
    const std::string self = fs::read_symlink("/proc/self/exe");
    const pid_t unshare = ::fork();
    if (unshare == 0) {
        ::alarm(60);
        ::setenv("PELORIN_SWITCH_IN", folder().c_str(), 1);
        ::setenv("PELORIN_SWITCH_TO", switched.c_str(), 1);
        ::execl("/usr/bin/unshare", "unshare", "-p", "-f", "--mount-proc", self.c_str(), nullptr);
        ::_exit(4);
    }
    // The switch is unshare's child; stopped once its copy is under way, so that the other
    // switch meets its temporary file.
    std::string seen;
    pid_t writer = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
        std::ifstream children("/proc/" + std::to_string(unshare) + "/task/" + std::to_string(unshare) + "/children");
        children >> writer;
        for (const std::string& name : data_entries()) {
            std::error_code error;
            if (is_temporary_name(name) && fs::file_size("Data/" + name, error) > 0 && !error)
                seen = name;
        }
        if (seen.empty())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (writer > 0)
        ::kill(writer, SIGSTOP);
    ASSERT_FALSE(seen.empty()) << "no temporary file appeared in Data during the copy";

    Activation beside = activate(variant("org"));

    EXPECT_EQ(beside.outcome, Outcome::done) << beside.message;
    EXPECT_TRUE(fs::exists("Data/" + seen)) << "the live switch's temporary file was removed";
    ::kill(writer, SIGCONT);
    int status = 0;
    ::waitpid(unshare, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the switch in the other namespace failed";
    EXPECT_TRUE(file_bytes("Data/main.scm") == large) << "main.scm does not hold the later switch's variant";
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "org.main.scm", "vusk.main.scm"}));
}

// Ended by a signal in the middle of a copy, where there is no unnamed temporary file ------------

struct SignalCase {
    const char* name;
    FileSystem system;
    int signal_number;
    std::size_t variant_mib;
};
constexpr bool can_clean_up(int signal_number) { return signal_number != SIGKILL; }
void PrintTo(const SignalCase& row, std::ostream* out) { *out << row.name; }

class EndedBySignal : public Mounted, public ::testing::WithParamInterface<SignalCase> {};

// The switch removes its temporary file and then ends by that signal, as if it had none. After
// SIGKILL nothing could: the next switch takes over what was left once nothing has written it for a
// minute, since nobody locks it any more.
TEST_P(EndedBySignal, LeavesNoTemporaryFileBehindTheNextSwitch)
{
    const SignalCase& row = GetParam();
    if (std::string why = mount_data(row.system); !why.empty())
        GTEST_SKIP() << why;
    std::string large = bytes_of_size(row.variant_mib << 20, 'v');
    write_file("Data/main.scm", old_bytes);
    write_file("Data/vusk.main.scm", large);
    const std::set<std::string> data = {"main.scm", "vusk.main.scm"};

    pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        // A program started in the background inherits SIGINT ignored, and then keeps ignoring it.
        std::signal(row.signal_number, SIG_DFL);
        ::_exit(activate(variant("vusk")).outcome == Outcome::done ? 0 : 1);
    }
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : data_entries())
            if (is_temporary_name(name))
                seen = name;
        if (seen.empty())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, row.signal_number);
    int status = 0;
    ::waitpid(child, &status, 0);

    ASSERT_FALSE(seen.empty()) << "no temporary file appeared in Data during the copy";
    // A name the next switch meets before any other, so that it takes the file over.
    EXPECT_EQ(seen, ".main.scm.0.tmp");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal_number)
        << "the switch did not end by the signal: status " << status;
    const auto main_after = file_bytes("Data/main.scm");
    EXPECT_TRUE(main_after == old_bytes || main_after == large) << "main.scm holds neither version whole";
    if (can_clean_up(row.signal_number)) {
        EXPECT_EQ(data_entries(), data);
    } else if (fs::exists("Data/" + seen)) {  // on FAT it may have gone: made again with its mode
        Activation early = activate(variant("vusk"));
        EXPECT_EQ(early.outcome, Outcome::done) << early.message;
        EXPECT_TRUE(fs::exists("Data/" + seen)) << "a file written moments ago was taken for a leftover";
        ASSERT_TRUE(written_long_ago("Data/" + seen)) << std::strerror(errno);
    }

    Activation next = activate(variant("vusk"));

    EXPECT_EQ(next.outcome, Outcome::done) << next.message;
    EXPECT_EQ(data_entries(), data);
}

// A switch ended by a signal at any moment removes only a temporary file it made itself: never
// the live one of another switch, which it meets under the first slot's name.
TEST_F(Mounted, ASignalNeverRemovesAnotherSwitchsLiveFile)
{
    if (std::string why = mount_data(bindfs); !why.empty())
        GTEST_SKIP() << why;
    write_file("Data/main.scm", old_bytes);
    write_file("Data/vusk.main.scm", bytes_of_size(1 << 20, 'v'));
    write_file("Data/.main.scm.0.tmp", "another switch's copy, under way");
    // Held as a live switch holds it, so that no sweep may take it: only a wrong guard could.
    const int live = ::open("Data/.main.scm.0.tmp", O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(1) << 62;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(live, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t child = ::fork();
        if (child == 0) {
            ::alarm(20);
            ::_exit(activate(variant("vusk")).outcome == Outcome::done ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(fs::exists("Data/.main.scm.0.tmp")) << "a signal removed the live file of another switch";
        const auto main_after = file_bytes("Data/main.scm");
        EXPECT_TRUE(main_after == old_bytes || main_after == bytes_of_size(1 << 20, 'v'));
    }
    ::close(live);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndedBySignal,
                         ::testing::Values(SignalCase{"BindfsSigterm", bindfs, SIGTERM, 128},
                                           SignalCase{"BindfsSigint", bindfs, SIGINT, 128},
                                           SignalCase{"BindfsSighup", bindfs, SIGHUP, 128},
                                           SignalCase{"BindfsSigkill", bindfs, SIGKILL, 128},
                                           SignalCase{"FatSigterm", fat, SIGTERM, 48},
                                           SignalCase{"FatSigkill", fat, SIGKILL, 48}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

namespace {

// A main.scm mounted there from elsewhere cannot be renamed over: the switch says so before it
// writes anything, and neither file changes.
TEST_F(Mounted, AMainScmBoundFromElsewhereIsNamedAsAMountPoint)
{
    write_file("Data/main.scm", old_bytes);
    ::chmod("Data/main.scm", old_mode);
    write_file("elsewhere.scm", "(elsewhere)\n");
    write_file("Data/vusk.main.scm", "(vusk)\n");
    CommandResult bound = mount_with("mount --bind elsewhere.scm Data/main.scm", "Data/main.scm");
    if (!bound.ok())
        GTEST_SKIP() << "cannot bind-mount here (needs root): " << bound.output;

    expect_failed(activate(variant("vusk")),
                  "vusk.main.scm couldn't be copied over main.scm: main.scm is a mount point, which a switch can't "
                  "replace");

    EXPECT_EQ(file_bytes("Data/main.scm"), "(elsewhere)\n");
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
    ASSERT_EQ(::umount("Data/main.scm"), 0);
    EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
}

}  // namespace
