// What the Linux fault tests share: a scratch Data folder, mounts, own nodes, and a switch in a child.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <linux/fs.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "activation.h"
#include "files.h"
#include "scratch_folder.h"

namespace fault {

namespace fs = std::filesystem;
using Outcome = Activation::Outcome;

inline const std::string old_bytes = "(define active 'old)\n";
inline constexpr mode_t old_mode = 0640;

// The mode of the file path reaches, links followed; 0 when there is none.
inline mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Bytes that differ with seed and with their position, so a shifted or mixed copy cannot match.
inline std::string bytes_of_size(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(static_cast<unsigned char>(seed) + i * 7 + i / 4096);
    return bytes;
}

// How an activation run in a child process ended.
struct ChildActivation {
    bool reported = false;  // the child sent its result before it ended
    bool timed_out = false;
    int status = 0;  // from waitpid
    Activation activation{Outcome::failed, {}};
};

// Runs prepare and then one activation in a child process set up as the program is at start-up;
// the child reports the result through a pipe. The child is killed after timeout, so a fault
// that hangs fails the test instead of hanging it.
inline ChildActivation activate_in_child(const Variant& variant, const std::function<bool()>& prepare,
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

// A cap on the size of any file the calling process writes.
inline bool limit_file_size(rlim_t bytes)
{
    rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Becomes user uid with primary group gid and only the given supplementary groups.
inline bool become(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {})
{
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// A command's exit status and what it printed on both streams.
struct CommandResult {
    int status = -1;
    std::string output;
    bool ok() const { return status == 0; }
};

inline CommandResult run_command(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[512];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Makes a file look as if nothing had touched it for two minutes. Both times are given, since
// some FUSE file systems (bindfs) drop a change that leaves one of them as it was.
inline bool written_long_ago(const std::string& path)
{
    timespec ago{};
    ::clock_gettime(CLOCK_REALTIME, &ago);
    ago.tv_sec -= 120;
    const timespec times[2] = {ago, ago};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Where the file layer names a temporary file: ".main.scm." ... ".tmp".
inline bool is_temporary_name(const std::string& name)
{
    return name.starts_with(".main.scm.") && name.ends_with(".tmp");
}

// A character device node of our own with the numbers of a system device, so that a test that
// goes wrong damages nothing of the system's. Needs root.
inline bool make_device_node(const std::string& path, unsigned major, unsigned minor, mode_t mode = 0666)
{
    if (::mknod(path.c_str(), S_IFCHR | mode, makedev(major, minor)) != 0)
        return false;
    return ::chmod(path.c_str(), mode) == 0;
}

// A fresh folder with an empty Data per test, made the current folder for the test's length.
// Whatever a test mounts or flags through it is undone before the folder is removed.
class FaultFolder : public ScratchFolder {
protected:
    void SetUp() override
    {
        fresh_folder();
        fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);  // nobody reaches Data
        fs::create_directory("Data");
    }

    void TearDown() override
    {
        for (const std::string& path : m_flagged)
            set_flags(path, 0);
        for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it)
            ::umount2((folder() / *it).c_str(), MNT_DETACH);
        m_mounts.clear();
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

    // Puts a tmpfs of the given size on path (relative to the folder) for the test's length.
    bool mount_tmpfs(const std::string& path, const char* size)
    {
        std::string options = std::string("size=") + size + ",mode=0755";
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return false;
        m_mounts.push_back(path);
        return true;
    }
    bool mount_small_disk(const char* size) { return mount_tmpfs("Data", size); }

    // Runs a command that mounts something on path (relative to the folder); unmounted in TearDown.
    CommandResult mount_with(const std::string& command, const std::string& path)
    {
        CommandResult result = run_command(command);
        if (result.ok())
            m_mounts.push_back(path);
        return result;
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
    std::vector<std::string> m_mounts;
};

}  // namespace fault
