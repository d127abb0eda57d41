// The file test and the atomic whole-file replace on Linux.
#include "files.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

using platform::ReplaceError;
using platform::ReplaceResult;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

ReplaceResult failure(ReplaceError error) { return {error, {}}; }

ReplaceResult system_failure(int error)
{
    return {ReplaceError::system, std::generic_category().message(error)};
}

std::string folder_of(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of symbolic links to the entry that a write through path would reach.
// The last entry need not exist. Sets errno and returns false on a loop or an unreadable link.
bool resolve_links(std::string& path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
        auto length = ::readlink(path.c_str(), link.data(), link.size());
        if (length < 0)
            return false;
        link.resize(static_cast<std::size_t>(length));
        path = link.starts_with('/') ? link : folder_of(path) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// A name nobody can guess for the temporary file, so it cannot be raced or pre-placed.
std::string temporary_name(const std::string& target_name)
{
    std::uint64_t random = 0;
    while (::getrandom(&random, sizeof random, 0) != sizeof random) {
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "." + target_name + ".";
    for (int shift = 60; shift >= 0; shift -= 4)
        name += digits[(random >> shift) & 0xf];
    return name + ".tmp";
}

// 0 when the source ends at size, -1 when it has grown, else an errno value. Read, because a
// kernel copy at the end fails against a file-size limit that the copy meets exactly.
int ends_at(int from, off_t size)
{
    char byte;
    auto n = ::pread(from, &byte, 1, size);
    return n == 0 ? 0 : n > 0 ? -1 : errno;
}

// Copies exactly size bytes; the kernel's own copy where the file systems allow it.
// Returns 0, an errno value, or -1 when the source did not hold size bytes.
int copy_contents(int from, int to, off_t size)
{
    off_t copied = 0;
    bool kernel_copy = true;
    while (kernel_copy) {
        if (copied == size)
            return ends_at(from, size);
        auto n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(1) << 30, 0);
        if (n > 0) {
            copied += n;
            continue;
        }
        if (n == 0)
            return copied == size ? 0 : -1;
        if (errno == EINTR)
            continue;
        if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                            errno == EOPNOTSUPP || errno == EPERM || errno == EBADF))
            kernel_copy = false;
        else
            return errno;
    }
    static char buffer[1 << 17];
    for (;;) {
        auto n = ::read(from, buffer, sizeof buffer);
        if (n == 0)
            return copied == size ? 0 : -1;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            auto w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += w;
        }
        copied += n;
    }
}

bool write_protected(const std::string& path, const struct statx& st)
{
    if ((st.stx_mode & 0222) == 0)
        return true;
    constexpr auto locked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (st.stx_attributes_mask & st.stx_attributes & locked)
        return true;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

// An unnamed file in folder where the file system offers one, else a fresh named one.
// temp_name is left empty for an unnamed file.
Fd create_temporary(int folder, const std::string& target_name, std::string& temp_name)
{
    Fd unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return unnamed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name = temporary_name(target_name);
        Fd named(::openat(folder, temp_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (named.valid() || errno != EEXIST)
            return named;
    }
    return Fd();
}

// Gives an unnamed temporary file a fresh name in folder, so that it can be renamed.
int link_unnamed(int fd, int folder, const std::string& target_name, std::string& temp_name)
{
    const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name = temporary_name(target_name);
        if (::linkat(fd, "", folder, temp_name.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno == ENOENT || errno == EPERM)
            if (::linkat(AT_FDCWD, by_proc.c_str(), folder, temp_name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

}  // namespace

bool FileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace platform {

void initialize_files() { std::signal(SIGXFSZ, SIG_IGN); }

Presence presence_of(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return {S_ISDIR(st.st_mode) ? Presence::State::absent : Presence::State::present, {}};
    if (errno == EACCES)
        return {Presence::State::unreadable, std::generic_category().message(errno)};
    return {Presence::State::absent, {}};
}

std::string data_path(std::string_view file_name)
{
    return "Data/" + std::string(file_name);
}

ReplaceResult replace_file(const std::string& source, const std::string& target, std::span<const std::string>)
{
    // A file-size limit must fail the write, not kill the program.
    static const bool size_limit_fails_writes = std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
    (void)size_limit_fails_writes;

    // Non-blocking, so that a FIFO cannot stall the window before it is rejected.
    Fd from(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!from.valid()) {
        // A socket, or a device without its driver, cannot even be opened.
        int error = errno;
        struct stat entry {};
        if ((error == ENXIO || error == ENODEV) && ::stat(source.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode))
            return failure(ReplaceError::source_not_regular);
        return system_failure(error);
    }
    struct stat source_stat {};
    if (::fstat(from.get(), &source_stat) != 0)
        return system_failure(errno);
    if (!S_ISREG(source_stat.st_mode))
        return failure(ReplaceError::source_not_regular);

    std::string destination = target;
    if (!resolve_links(destination))
        return system_failure(errno);
    struct statx target_stat {};
    bool target_exists = ::statx(AT_FDCWD, destination.c_str(), AT_SYMLINK_NOFOLLOW,
                                 STATX_BASIC_STATS, &target_stat) == 0;
    if (!target_exists && errno != ENOENT)
        return system_failure(errno);
    if (target_exists && S_ISDIR(target_stat.stx_mode))
        return system_failure(EISDIR);
    if (target_exists && write_protected(destination, target_stat))
        return failure(ReplaceError::target_write_protected);

    const std::string target_name = name_of(destination);
    Fd folder(::open(folder_of(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return system_failure(errno);
    std::string temp_name;
    Fd temp = create_temporary(folder.get(), target_name, temp_name);
    if (!temp.valid())
        return system_failure(errno);

    auto discard = [&](int error) {
        if (!temp_name.empty())
            ::unlinkat(folder.get(), temp_name.c_str(), 0);
        return error < 0 ? failure(ReplaceError::source_changed) : system_failure(error);
    };

    if (int error = copy_contents(from.get(), temp.get(), source_stat.st_size))
        return discard(error);
    if (target_exists) {
        // Best effort, as a copy into the existing file would keep its owner.
        (void)::fchown(temp.get(), target_stat.stx_uid, target_stat.stx_gid);
    }
    mode_t mode = target_exists ? target_stat.stx_mode & 07777 : source_stat.st_mode & 0777;
    if (::fchmod(temp.get(), mode) != 0)
        return discard(errno);
    if (::fsync(temp.get()) != 0)
        return discard(errno);
    if (temp_name.empty())
        if (int error = link_unnamed(temp.get(), folder.get(), target_name, temp_name))
            return discard(error);
    if (::renameat(folder.get(), temp_name.c_str(), folder.get(), target_name.c_str()) != 0)
        return discard(errno);
    // The rename itself must reach the disk too; some file systems cannot sync a folder.
    if (::fsync(folder.get()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
        return system_failure(errno);
    return {};
}

}  // namespace platform
