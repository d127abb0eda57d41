// Switches that race another program: a variant rewritten or grown while it is copied, a link re-pointed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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

const std::string changed_message =
    "vusk.main.scm couldn't be copied over main.scm: vusk.main.scm changed while it was being copied";

// A variant rewritten in place, same size, by another program during the copy ------------------

// Rewrites path in place with first, second, first ... in 1 MiB writes until stopped or the
// deadline has passed. passes counts the whole versions written.
void rewrite_in_place(const std::string& path, const std::string& first, const std::string& second,
                      const std::atomic<bool>& stop, std::atomic<int>& passes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    constexpr std::size_t chunk = 1 << 20;
    for (int pass = 0; !stop && std::chrono::steady_clock::now() < deadline; ++pass) {
        const std::string& version = pass % 2 ? first : second;
        for (std::size_t at = 0; at < version.size() && !stop; at += chunk)
            if (::pwrite(fd, version.data() + at, std::min(chunk, version.size() - at), static_cast<off_t>(at)) < 0)
                break;
        ++passes;
    }
    ::close(fd);
}

// Either one whole version is installed or the switch says the variant changed; never a mixture.
TEST_F(FaultFolder, VariantRewrittenInPlaceIsNeverInstalledAsAMixture)
{
    constexpr std::size_t size = 32 << 20;
    const std::string first = bytes_of_size(size, 'A');
    const std::string second = bytes_of_size(size, 'B');
    int installed = 0, refused = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_all("Data/main.scm", old_bytes, old_mode);
        write_all("Data/vusk.main.scm", first);
        std::atomic<bool> stop = false;
        std::atomic<int> passes = 0;
        std::thread writer(rewrite_in_place, "Data/vusk.main.scm", std::cref(first), std::cref(second), std::cref(stop),
                           std::ref(passes));
        while (passes == 0)
            std::this_thread::yield();

        Activation result = activate(variant("vusk"));

        stop = true;
        writer.join();
        const auto main_after = file_bytes("Data/main.scm");
        if (result.outcome == Outcome::done) {
            ++installed;
            EXPECT_TRUE(main_after == first || main_after == second) << "main.scm holds a mixture of two versions";
            EXPECT_EQ(mode_of("Data/main.scm"), old_mode);
        } else {
            ++refused;
            EXPECT_EQ(result.outcome, Outcome::failed);
            EXPECT_EQ(result.message, changed_message);
            EXPECT_TRUE(main_after == old_bytes) << "a refused switch changed main.scm";
        }
        EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
    }
    std::cout << "installed a whole version " << installed << " times, refused as changed " << refused << " times\n";
}

// A variant that grows without end during the copy -------------------------------------------

struct GrowingCase {
    const char* name;
    bool elsewhere;  // on a tmpfs of its own: the kernel's copy cannot reach it, read and write do
};
void PrintTo(const GrowingCase& row, std::ostream* out) { *out << row.name; }

class Growing : public FaultFolder, public ::testing::WithParamInterface<GrowingCase> {};

// A child that makes path grow faster than a copy can read, about 10 MiB a millisecond: a page
// of data 1 MiB past the end, again and again, up to 8 GiB. Sparse, so it costs little.
pid_t grow_without_end(const std::string& path)
{
    pid_t writer = ::fork();
    if (writer != 0)
        return writer;
    ::alarm(10);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string page = bytes_of_size(4096, 'g');
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        ::_exit(1);
    for (off_t end = st.st_size; end < (off_t{8} << 30); end += (1 << 20) + 4096) {
        if (::pwrite(fd, page.data(), page.size(), end + (1 << 20)) < 0)
            ::_exit(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::_exit(0);
}

// Whether the file at path begins with every byte of the file at prefix.
bool starts_with_file(const std::string& path, const std::string& prefix)
{
    std::ifstream whole(path, std::ios::binary), start(prefix, std::ios::binary);
    std::vector<char> a(1 << 20), b(1 << 20);
    while (start.read(b.data(), static_cast<std::streamsize>(b.size())) || start.gcount() > 0) {
        const auto n = start.gcount();
        if (!whole.read(a.data(), n) || !std::equal(a.begin(), a.begin() + n, b.begin()))
            return false;
    }
    return true;
}

// The copy stops at the size the variant had; a file-size cap 1 GiB above it (room for the
// growth before the switch looks) turns a copy that follows the growth into "File too large".
TEST_P(Growing, StopsAtTheSizeItHadAndSaysItChanged)
{
    const GrowingCase& row = GetParam();
    std::string grown = "Data/vusk.main.scm";
    if (row.elsewhere) {
        fs::create_directory("elsewhere");
        if (!mount_tmpfs("elsewhere", "64m"))
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
        grown = "elsewhere/vusk.scm";
        fs::create_symlink("../elsewhere/vusk.scm", "Data/vusk.main.scm");
    }
    write_all("Data/main.scm", old_bytes, old_mode);
    write_all(grown, bytes_of_size(4 << 20, 'v'));
    const pid_t writer = grow_without_end(grown);
    while (fs::file_size(grown) == 4u << 20)
        std::this_thread::yield();

    ChildActivation child = activate_in_child(variant("vusk"), [&] {
        return limit_file_size(static_cast<rlim_t>(fs::file_size(grown)) + (rlim_t{1} << 30));
    });

    const bool still_growing = ::waitpid(writer, nullptr, WNOHANG) == 0;
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ASSERT_FALSE(child.timed_out) << "the copy followed the growth";
    ASSERT_TRUE(child.reported) << "the child ended without a result, status " << child.status;
    ASSERT_TRUE(still_growing) << "the variant stopped growing before the switch was over: nothing was raced";
    EXPECT_NE(child.activation.message, "vusk.main.scm couldn't be copied over main.scm: File too large")
        << "the copy went on past the size the variant had";
    if (child.activation.outcome == Outcome::done) {
        // On a loaded machine the writer may sit out a whole copy: then the switch rightly installs
        // the variant as it stood, which is a beginning of what it grew into.
        const auto size = fs::file_size("Data/main.scm");
        EXPECT_GE(size, 4u << 20);
        EXPECT_TRUE(starts_with_file(grown, "Data/main.scm")) << "main.scm holds a version the variant never had";
        return;
    }
    expect_failed(child.activation, changed_message);
    expect_untouched({"main.scm", "vusk.main.scm"});
}

INSTANTIATE_TEST_SUITE_P(Cases, Growing,
                         ::testing::Values(GrowingCase{"SameFileSystem", false}, GrowingCase{"OtherFileSystem", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// main.scm's link re-pointed while the switch reads it ------------------------------------------

// A link read while it is re-pointed to a longer text can come back cut short; the switch must
// then never write to the name the cut text spells.
TEST_F(FaultFolder, ALinkRepointedWhileReadNeverNamesAThirdFile)
{
    const std::string short_target = "s.scm";
    const std::string long_target = "s.scm-" + std::string(150, 'x');
    fs::create_directory("a");
    fs::create_directory("links");
    // Both exist: a link to nothing is refused, and a cut text names neither.
    write_all("a/" + short_target, old_bytes);
    write_all("a/" + long_target, old_bytes);
    write_all("Data/vusk.main.scm", "(define active 'vusk)\n");
    fs::create_symlink("../a/" + short_target, "Data/main.scm");
    std::atomic<bool> stop = false;
    std::thread repoint([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; !stop && std::chrono::steady_clock::now() < deadline; ++i) {
            std::error_code error;
            fs::create_symlink("../a/" + (i % 2 ? short_target : long_target), "links/next", error);
            fs::rename("links/next", "Data/main.scm", error);
        }
    });

    int failures = 0;
    for (int i = 0; i < 300; ++i)
        failures += activate(variant("vusk")).outcome != Outcome::done;

    stop = true;
    repoint.join();
    EXPECT_EQ(failures, 0);
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator("a"))
        written.insert(entry.path().filename().string());
    for (const std::string& name : written)
        EXPECT_TRUE(name == short_target || name == long_target) << "the switch wrote a/" << name;
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "vusk.main.scm"}));
}

}  // namespace
