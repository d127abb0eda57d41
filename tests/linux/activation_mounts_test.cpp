// Switches on file systems other than the scratch folder's: FAT and pass-throughs by FUSE, xfs, btrfs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fault_folder.h"

namespace {

using namespace fault;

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
                         [](const auto& info) { return std::string(info.param.name); });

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
// SIGKILL nothing could: the next switch takes over what was left, since nobody locks it any more.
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
        platform::initialize_files();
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
    }

    Activation next = activate(variant("vusk"));

    EXPECT_EQ(next.outcome, Outcome::done) << next.message;
    EXPECT_EQ(data_entries(), data);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndedBySignal,
                         ::testing::Values(SignalCase{"BindfsSigterm", bindfs, SIGTERM, 128},
                                           SignalCase{"BindfsSigint", bindfs, SIGINT, 128},
                                           SignalCase{"BindfsSighup", bindfs, SIGHUP, 128},
                                           SignalCase{"BindfsSigkill", bindfs, SIGKILL, 128},
                                           SignalCase{"FatSigterm", fat, SIGTERM, 48},
                                           SignalCase{"FatSigkill", fat, SIGKILL, 48}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
