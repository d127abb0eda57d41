// Activation on a file system that fails on cue: a folder flush that fails after the rename,
// and a variant that disappears between the existence test and the copy.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "activation.h"
#include "fuse_server.h"
#include "scratch_folder.h"

namespace fs = std::filesystem;
using Outcome = Activation::Outcome;

namespace {

const std::string old_bytes = "(define active 'old)\n";
const std::string org_bytes = "(define active 'org)\n";

struct FaultCase {
    const char* name;
    std::vector<std::string> faults;  // options of the faulty file system
    Outcome outcome;
    const char* message;
    const std::string* main_after;
};
void PrintTo(const FaultCase& row, std::ostream* out) { *out << row.name; }

// Data is a mount of the faulty file system over a folder beside it, for as long as the test runs.
class FaultyFs : public ScratchFolder, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override
    {
        fresh_folder();
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/fuse here: FUSE cases need it";
        fs::create_directories("backing/Data");
        fs::create_directory("mounted");
        write_file("backing/Data/main.scm", old_bytes);
        write_file("backing/Data/org.main.scm", org_bytes);
    }

    void TearDown() override
    {
        fs::current_path(folder());
        m_mount.reset();
    }

    // Mounts the backing folder with the given faults; false when mounting is refused here.
    bool mount(const std::vector<std::string>& faults)
    {
        std::vector<std::string> command = {FAULTY_FS};
        command.insert(command.end(), faults.begin(), faults.end());
        command.insert(command.end(), {"backing", "mounted"});
        return m_mount.emplace(command, "mounted").up();
    }

private:
    std::optional<FuseServer> m_mount;
};

TEST_P(FaultyFs, TellsWhatHappened)
{
    const FaultCase& row = GetParam();
    if (!mount(row.faults))
        GTEST_SKIP() << "cannot mount a FUSE file system here (needs root or fusermount3)";
    fs::current_path("mounted");

    Activation result = activate(variant("org"));

    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(result.message, row.message);
    fs::current_path(folder());
    EXPECT_EQ(file_bytes("backing/Data/main.scm"), *row.main_after);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator("backing/Data"))
        left.insert(entry.path().filename().string());
    left.erase("org.main.scm");
    EXPECT_EQ(left, std::set<std::string>{"main.scm"}) << "no temporary file may be left";
}

// A table of cases, laid out by hand.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultyFs,
    ::testing::Values(
        FaultCase{"PlainPassThrough", {}, Outcome::done, "", &org_bytes},
        FaultCase{"FolderFlushFails",
                  {"--fail-fsyncdir"},
                  Outcome::done_not_durable,
                  "main.scm now holds org.main.scm, but it may not be on disk yet: Input/output error",
                  &org_bytes},
        FaultCase{"VariantVanishesAfterTheTest",
                  {"--vanish-after-lookup", "Data/org.main.scm"},
                  Outcome::missing,
                  "org.main.scm doesn't exist",
                  &old_bytes}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

}  // namespace
