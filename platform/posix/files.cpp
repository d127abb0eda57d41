// The file test and the atomic whole-file replace on Linux.
#include "files.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <linux/capability.h>
#include <linux/fs.h>
#include <string>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "shared_folder.h"

namespace {

using platform::ReplaceError;
using platform::ReplaceResult;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { close(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    void close()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

    int m_fd;
};

ReplaceResult failure(ReplaceError error) { return {error, {}}; }

ReplaceResult system_failure(int error) { return {ReplaceError::system, std::generic_category().message(error)}; }

bool failed(const ReplaceResult& result) { return result.error != ReplaceError::none; }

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

// Follows a chain of symbolic links to the entry that a write through path would reach, as many
// as the kernel follows. The last entry need not exist. Sets errno and returns false on a loop or
// an unreadable link. With untrusted, a link that the kernel would not follow in a sticky folder
// is not followed either: untrusted is set and path names that link.
bool resolve_links(std::string& path, bool* untrusted = nullptr)
{
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        if (hops == 40)
            break;
        if (untrusted) {
            struct stat folder {};
            if (::stat(folder_of(path).c_str(), &folder) != 0)
                return false;
            if (!posix::link_trusted(st.st_uid, folder.st_uid, ::geteuid())) {
                *untrusted = true;
                return true;
            }
        }
        // A link re-pointed between lstat and readlink may have grown: a full buffer is a cut one.
        std::string link(static_cast<std::size_t>(st.st_size) + 64, '\0');
        for (;;) {
            auto length = ::readlink(path.c_str(), link.data(), link.size());
            if (length < 0)
                return false;
            if (static_cast<std::size_t>(length) < link.size()) {
                link.resize(static_cast<std::size_t>(length));
                break;
            }
            link.resize(link.size() * 2);
        }
        path = link.starts_with('/') ? link : folder_of(path) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

bool is_link(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder entry: the folder's identity and the name in it. Two paths that resolve to the same
// entry write the same file.
struct Entry {
    dev_t folder_device = 0;
    ino_t folder_inode = 0;
    std::string name;
    bool known = false;

    bool operator==(const Entry& other) const
    {
        return known && other.known && folder_device == other.folder_device && folder_inode == other.folder_inode &&
               name == other.name;
    }
};

Entry entry_of(std::string path)
{
    Entry entry;
    if (!resolve_links(path))
        return entry;
    struct stat folder {};
    if (::stat(folder_of(path).c_str(), &folder) != 0)
        return entry;
    return {folder.st_dev, folder.st_ino, name_of(path), true};
}

// The start time of process pid in clock ticks since boot, or 0 when it is not running.
unsigned long long start_time_of(const char* pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (!file)
        return 0;
    char line[1024];
    std::size_t length = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[length] = '\0';
    // The command name may hold spaces and parentheses; the fields resume after its last ')'.
    const char* field = std::strrchr(line, ')');
    if (!field)
        return 0;
    for (int skip = 0; skip < 20 && field; ++skip)
        field = std::strchr(field + 1, ' ');
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

// "<pid>.<start time>" of this process; worked out anew in a child after a fork.
const std::string& own_process_tag()
{
    static pid_t tagged = 0;
    static std::string tag;
    if (const pid_t pid = ::getpid(); pid != tagged) {
        tag = std::to_string(pid) + "." + std::to_string(start_time_of(std::to_string(pid).c_str()));
        tagged = pid;
    }
    return tag;
}

std::uint64_t unguessable_number()
{
    std::uint64_t random = 0;
    for (int attempt = 0; attempt < 4; ++attempt)
        if (::getrandom(&random, sizeof random, GRND_NONBLOCK) == sizeof random)
            return random;
    // No kernel randomness: the name only has to be unpredictable enough to not be pre-placed,
    // since it is created exclusively.
    static std::uint64_t counter = 0;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<std::uint64_t>(now) * 0x9e3779b97f4a7c15ULL ^ (++counter << 32) ^
           reinterpret_cast<std::uintptr_t>(&counter);
}

// ".main.scm.<pid>.<start time>.<random>.tmp": unguessable, and telling which process writes it.
std::string temporary_name(const std::string& target_name)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t random = unguessable_number();
    std::string name = "." + target_name + "." + own_process_tag() + ".";
    for (int shift = 60; shift >= 0; shift -= 4)
        name += digits[(random >> shift) & 0xf];
    return name + ".tmp";
}

// Removes the temporary files of target_name in folder that a killed switch left behind: those
// whose process is no longer running with the start time in their name.
void remove_abandoned_temporaries(int folder, const std::string& target_name)
{
    // A copy of the descriptor, since closedir closes the one it reads and the caller keeps its own.
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return;
    }
    const std::string prefix = "." + target_name + ".";
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || !name.ends_with(".tmp"))
            continue;
        // <pid>.<start>.<16 hex>
        std::string_view tag = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        auto first = tag.find('.'), second = tag.rfind('.');
        if (first == std::string_view::npos || second == first || tag.size() - second - 1 != 16)
            continue;
        const std::string pid(tag.substr(0, first));
        const std::string start(tag.substr(first + 1, second - first - 1));
        if (pid.empty() || start.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            start.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (start_time_of(pid.c_str()) == std::strtoull(start.c_str(), nullptr, 10))
            continue;  // still being written
        ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(dir);
}

// While a switch runs, SIGTERM, SIGHUP and SIGINT remove its named temporary file before they
// end the program as they would have. Signals the program ignores or handles are left alone.
class TemporaryGuard {
public:
    explicit TemporaryGuard(int folder)
    {
        s_folder = folder;
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < signal_count; ++i) {
            struct sigaction previous {};
            if (::sigaction(signals[i], nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
                !(previous.sa_flags & SA_SIGINFO))
                m_installed[i] = ::sigaction(signals[i], &action, nullptr) == 0;
        }
    }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;
    ~TemporaryGuard()
    {
        disarm();
        for (int i = 0; i < signal_count; ++i)
            if (m_installed[i])
                std::signal(signals[i], SIG_DFL);
    }

    // From now on the file called name in the folder is removed if a signal ends the switch.
    void arm(const std::string& name)
    {
        if (name.empty() || name.size() >= sizeof s_name)
            return;
        std::memcpy(s_name, name.c_str(), name.size() + 1);
        s_armed = 1;
    }
    void disarm() { s_armed = 0; }

private:
    static void on_signal(int number)
    {
        if (s_armed)
            ::unlinkat(s_folder, s_name, 0);
        std::signal(number, SIG_DFL);
        std::raise(number);  // delivered with its default action once this handler returns
    }

    static constexpr int signal_count = 3;
    static constexpr int signals[signal_count] = {SIGTERM, SIGHUP, SIGINT};
    static inline volatile std::sig_atomic_t s_armed = 0;
    static inline int s_folder = -1;
    static inline char s_name[256] = {};
    bool m_installed[signal_count] = {};
};

// Done when the source ends at size, source_changed when it has grown. A read, because a kernel
// copy at the end fails against a file-size limit that the copy meets exactly.
ReplaceResult ends_at(int from, off_t size)
{
    char byte;
    auto n = ::pread(from, &byte, 1, size);
    return n == 0 ? ReplaceResult{} : n > 0 ? failure(ReplaceError::source_changed) : system_failure(errno);
}

bool kernel_copy_unavailable(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM ||
           error == EBADF;
}

// Copies bytes [begin, end) to the same place; the kernel's own copy while it is available.
ReplaceResult copy_range(int from, int to, off_t begin, off_t end, bool& kernel_copy)
{
    off_t in = begin, out = begin;
    while (kernel_copy && in < end) {
        auto n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - in), 0);
        if (n > 0)
            continue;
        if (n == 0)
            return failure(ReplaceError::source_changed);  // the source ended early
        if (errno == EINTR)
            continue;
        if (in != begin || !kernel_copy_unavailable(errno))
            return system_failure(errno);
        kernel_copy = false;
    }
    static char buffer[1 << 17];
    while (in < end) {
        auto n = ::pread(from, buffer, static_cast<std::size_t>(std::min<off_t>(end - in, sizeof buffer)), in);
        if (n == 0)
            return failure(ReplaceError::source_changed);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return system_failure(errno);
        }
        for (ssize_t done = 0; done < n;) {
            auto w = ::pwrite(to, buffer + done, static_cast<std::size_t>(n - done), in + done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return system_failure(errno);
            }
            done += w;
        }
        in += n;
    }
    return {};
}

// Copies exactly the size bytes the source had when it was opened, never more; holes in a
// sparse source stay holes.
ReplaceResult copy_contents(int from, int to, off_t size)
{
    bool kernel_copy = true;
    off_t offset = 0;
    while (offset < size) {
        off_t data = ::lseek(from, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;  // nothing but a hole up to the end
        off_t hole = data < 0 ? size : ::lseek(from, data, SEEK_HOLE);
        if (data < 0 || hole < 0) {
            data = offset;  // the file system cannot say: copy the rest as data
            hole = size;
        }
        data = std::min(data, size);
        hole = std::min(hole, size);
        if (data >= hole)
            break;
        if (auto copied = copy_range(from, to, data, hole, kernel_copy); failed(copied))
            return copied;
        offset = hole;
    }
    if (offset < size && ::ftruncate(to, size) != 0)
        return system_failure(errno);
    return ends_at(from, size);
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

// Opens path for reading without following a last link. A lease holder is given about two
// seconds to let go, as a normal open would wait for it, but bounded.
Fd open_waiting_out_leases(const std::string& path, int flags)
{
    for (int attempt = 0;; ++attempt) {
        Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
        if (file.valid() || errno != EWOULDBLOCK || attempt == 200)
            return file;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Opens for reading the very file that probe (an O_PATH descriptor) names.
Fd open_for_reading(int probe, const std::string& path)
{
    Fd file = open_waiting_out_leases("/proc/self/fd/" + std::to_string(probe), 0);
    if (!file.valid() && errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0)
        return open_waiting_out_leases(path, 0);  // no /proc: the caller compares identities
    return file;
}

// A second descriptor for reading the file that fd names. A workaround: fusefat reads
// zeros back through the descriptor that wrote the bytes, and the right ones through another.
Fd open_again_for_reading(int fd)
{
    return Fd(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
}

bool same_version(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Creates the temporary file already carrying mode, so that nothing depends on a later chmod
// (some file systems accept a chmod and ignore it). An unnamed file where the file system
// offers one, else a fresh named one; temp_name is left empty for an unnamed file.
// The guard holds each name before the name exists, so that no signal falls between the two.
Fd create_temporary(int folder, const std::string& target_name, mode_t mode, std::string& temp_name,
                    TemporaryGuard& guard)
{
    struct UmaskCleared {
        mode_t previous = ::umask(0);
        ~UmaskCleared() { ::umask(previous); }
    } exact_mode;
    Fd unnamed(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (unnamed.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return unnamed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name = temporary_name(target_name);
        guard.arm(temp_name);
        Fd named(::openat(folder, temp_name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode));
        if (named.valid())
            return named;
        guard.disarm();  // the name is not ours
        if (errno != EEXIST)
            return named;
    }
    temp_name.clear();
    return Fd();
}

// Gives an unnamed temporary file a fresh name in folder, so that it can be renamed.
ReplaceResult link_unnamed(int fd, int folder, const std::string& target_name, std::string& temp_name,
                           TemporaryGuard& guard)
{
    const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name = temporary_name(target_name);
        guard.arm(temp_name);
        if (::linkat(fd, "", folder, temp_name.c_str(), AT_EMPTY_PATH) == 0)
            return {};
        if (errno == ENOENT || errno == EPERM)
            if (::linkat(AT_FDCWD, by_proc.c_str(), folder, temp_name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return {};
        guard.disarm();  // the name is not ours
        if (errno != EEXIST) {
            int error = errno;
            temp_name.clear();
            return system_failure(error);
        }
    }
    temp_name.clear();
    return system_failure(EEXIST);
}

// True for a refusal that only says the file system cannot store the thing asked for.
bool cannot_store(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

// The error context through which libattr reports each attribute it could not copy.
struct AttributeErrors : error_context {
    int first_error = 0;
    std::string current_name;

    AttributeErrors() : error_context{on_error, nullptr, nullptr} {}

    static int check(const char* name, error_context* context)
    {
        if (!posix::carried_attribute(name))
            return 0;
        static_cast<AttributeErrors*>(context)->current_name = name;
        return attr_copy_check_permissions(name, context);
    }

    static void on_error(error_context* context, const char*, ...)
    {
        auto* self = static_cast<AttributeErrors*>(context);
        int error = errno;
        // Only root may set attributes outside the user namespace; a copy into the file would keep
        // them, but losing one of those is no reason to refuse the switch.
        bool privileged = !self->current_name.starts_with("user.") && (error == EPERM || error == EACCES);
        if (!cannot_store(error) && !privileged && self->first_error == 0)
            self->first_error = error;
    }
};

// Gives temp the inode flags of old that a write into old would have kept.
ReplaceResult keep_flags(int temp, int old)
{
    int old_flags = 0, flags = 0;
    if (::ioctl(old, FS_IOC_GETFLAGS, &old_flags) != 0 || ::ioctl(temp, FS_IOC_GETFLAGS, &flags) != 0)
        return {};  // a file system without inode flags
    const int wanted = posix::flags_for_replacement(old_flags, flags);
    if (wanted != flags && ::ioctl(temp, FS_IOC_SETFLAGS, &wanted) != 0 && errno != EOPNOTSUPP && errno != ENOTTY &&
        errno != EINVAL)
        return system_failure(errno);
    return {};
}

// What this process could do with the file at path: 4 read, 2 write, 1 execute.
int own_rights(const std::string& path)
{
    int rights = 0;
    for (auto [how, bit] : {std::pair{R_OK, 4}, std::pair{W_OK, 2}, std::pair{X_OK, 1}})
        if (::faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0)
            rights |= bit;
    return rights;
}

// Gives temp, which could take neither old's owner nor its group, an ACL under which everybody
// may do with it what they could with old: target_owned_by_other where none can say it.
ReplaceResult keep_rights_of_others(int temp, acl_t old_acl, const std::string& old_path, const struct statx& old)
{
    struct stat now {};
    if (::fstat(temp, &now) != 0)
        return system_failure(errno);
    acl_t from_mode = old_acl ? nullptr : acl_from_mode(old.stx_mode);
    const auto rights = posix::rights_for_new_owner(posix::rights_of(old_acl ? old_acl : from_mode), old.stx_uid,
                                                    old.stx_gid, now.st_uid, now.st_gid, own_rights(old_path));
    if (from_mode)
        acl_free(from_mode);
    if (!rights)
        return failure(ReplaceError::target_owned_by_other);
    acl_t acl = posix::acl_of(*rights);
    if (!acl)
        return system_failure(errno);
    const bool set = acl_set_fd(temp, acl) == 0;
    const int error = errno;
    acl_free(acl);
    if (!set)
        return cannot_store(error) ? failure(ReplaceError::target_owned_by_other) : system_failure(error);
    return {};
}

// Gives temp what a copy into the old target would have kept: owner and group where allowed
// (else the group alone), mode less what a write drops, inode flags, access ACL and extended
// attributes. Where neither can be kept, nobody gains or loses access by it.
ReplaceResult keep_metadata(int temp, const std::string& old_path, const struct statx& old)
{
    bool group_kept = ::fchown(temp, old.stx_uid, old.stx_gid) == 0;
    if (!group_kept)
        group_kept = ::fchown(temp, static_cast<uid_t>(-1), old.stx_gid) == 0;
    // Only a refusal hands the group's rights to another group; a file system that stores no
    // owners (FAT) has nothing to keep.
    const bool others_rights_at_stake = !group_kept && errno == EPERM;
    // A change of owner clears the set-id bits; this puts back what a write into old keeps. The
    // temporary file is ours, so a refusal means the file system stores no modes (FAT, some FUSE
    // mounts), as for cp.
    const mode_t mode = posix::mode_after_write(old.stx_mode & 07777, posix::has_capability(CAP_FSETID));
    if (::fchmod(temp, mode) != 0 && !cannot_store(errno) && errno != EPERM)
        return system_failure(errno);

    // Opened only to read its attributes; a main.scm this user may not read has no user attributes
    // this user could copy, and its ACL is read by path.
    Fd source = open_waiting_out_leases(old_path, O_NOFOLLOW);
    if (!source.valid() && errno != EACCES && errno != EPERM)
        return system_failure(errno);
    if (source.valid())
        if (auto kept = keep_flags(temp, source.get()); failed(kept))
            return kept;
    acl_t acl = source.valid() ? acl_get_fd(source.get()) : acl_get_file(old_path.c_str(), ACL_TYPE_ACCESS);
    ReplaceResult result;
    if (others_rights_at_stake) {
        result = keep_rights_of_others(temp, acl, old_path, old);
    } else if (acl) {
        // An extended ACL is copied; a plain one is written only to drop entries that the
        // temporary file inherited from the folder's default ACL.
        if (acl_equiv_mode(acl, nullptr) != 0 || acl_extended_fd(temp) == 1)
            if (acl_set_fd(temp, acl) != 0 && !cannot_store(errno))
                result = system_failure(errno);
    }
    if (acl)
        acl_free(acl);
    if (failed(result))
        return result;
    if (source.valid()) {
        AttributeErrors errors;
        if (attr_copy_fd(old_path.c_str(), source.get(), "", temp, AttributeErrors::check, &errors) != 0 &&
            errors.first_error != 0)
            return system_failure(errors.first_error);
    }
    return {};
}

}  // namespace

bool FileExists(const std::string& path)
{
    return platform::presence_of(path).state == platform::Presence::State::present;
}

namespace platform {

void initialize_files() { std::signal(SIGXFSZ, SIG_IGN); }

Presence presence_of(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return {S_ISDIR(st.st_mode) ? Presence::State::absent : Presence::State::present, {}, {}};
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG)
        return {Presence::State::absent, {}, {}};
    const int error = errno;
    std::string folder = error == EACCES ? posix::unsearchable_folder(path) : std::string();
    return {Presence::State::unreadable, std::generic_category().message(error),
            folder.empty() ? folder_of(path) : folder};
}

std::string data_path(std::string_view file_name) { return "Data/" + std::string(file_name); }

ReplaceResult replace_file(const std::string& source, const std::string& target, std::span<const std::string> keep)
{
    // Looked at without opening it for reading, which would release a FIFO's writer or
    // wait on a device.
    Fd probe(::open(source.c_str(), O_PATH | O_CLOEXEC));
    if (!probe.valid())
        return errno == ENOENT ? failure(ReplaceError::source_missing) : system_failure(errno);
    struct stat source_stat {};
    if (::fstat(probe.get(), &source_stat) != 0)
        return system_failure(errno);
    if (!S_ISREG(source_stat.st_mode))
        return failure(ReplaceError::source_not_regular);

    std::string destination = target;
    bool untrusted = false;
    if (!resolve_links(destination, &untrusted))
        return system_failure(errno);
    if (untrusted)
        return failure(ReplaceError::target_link_untrusted);
    struct statx target_stat {};
    bool target_exists =
        ::statx(AT_FDCWD, destination.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &target_stat) == 0;
    if (!target_exists && errno != ENOENT)
        return system_failure(errno);
    if (target_exists && S_ISDIR(target_stat.stx_mode))
        return system_failure(EISDIR);
    if (target_exists && !S_ISREG(target_stat.stx_mode))
        return failure(ReplaceError::target_not_regular);

    if (destination != target) {
        // Through a link, the rename would land on whatever entry the link reaches.
        const Entry reached = entry_of(destination);
        if (reached == entry_of(source))
            return {};  // the link already leads to the source: nothing to do, nothing to lose
        for (std::size_t i = 0; i < keep.size(); ++i)
            if (reached == entry_of(keep[i]))
                return {ReplaceError::target_reaches_kept, {}, i};
        if (!target_exists)
            return failure(ReplaceError::target_link_missing);
    }
    // The rename would change what a kept file that links to the target shows.
    std::optional<Entry> written;
    for (std::size_t i = 0; i < keep.size(); ++i) {
        if (!is_link(keep[i]))
            continue;
        if (!written)
            written = entry_of(destination);
        if (*written == entry_of(keep[i]))
            return {ReplaceError::kept_reaches_target, {}, i};
    }
    if (target_exists && write_protected(destination, target_stat))
        return failure(ReplaceError::target_write_protected);

    Fd from = open_for_reading(probe.get(), source);
    if (!from.valid())
        return errno == ENOENT ? failure(ReplaceError::source_missing) : system_failure(errno);
    // Before the source is looked at: any write after that look is stamped later than this.
    timespec copy_start{};
    ::clock_gettime(CLOCK_REALTIME, &copy_start);
    struct stat opened {};
    if (::fstat(from.get(), &opened) != 0)
        return system_failure(errno);
    if (opened.st_dev != source_stat.st_dev || opened.st_ino != source_stat.st_ino)
        return failure(ReplaceError::source_changed);

    const std::string target_name = name_of(destination);
    // A folder this user may write but not list is worked in through a path descriptor.
    const std::string folder_path = folder_of(destination);
    Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool listable = folder.valid();
    if (!listable && errno == EACCES)
        folder = Fd(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return system_failure(errno);
    // An append-only folder takes a temporary file but never lets it go again.
    struct statx folder_stat {};
    constexpr auto locked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (::statx(folder.get(), "", AT_EMPTY_PATH, 0, &folder_stat) == 0 &&
        (folder_stat.stx_attributes_mask & folder_stat.stx_attributes & locked))
        return failure(ReplaceError::target_write_protected);
    if (listable)
        remove_abandoned_temporaries(folder.get(), target_name);

    const mode_t mode = (target_exists ? target_stat.stx_mode : opened.st_mode) & 0777;
    TemporaryGuard guard(folder.get());
    std::string temp_name;
    Fd temp = create_temporary(folder.get(), target_name, mode, temp_name, guard);
    if (!temp.valid())
        return system_failure(errno);

    auto discard = [&](ReplaceResult result) {
        if (!temp_name.empty())
            ::unlinkat(folder.get(), temp_name.c_str(), 0);
        return result;
    };

    if (auto copied = copy_contents(from.get(), temp.get(), opened.st_size); failed(copied))
        return discard(copied);
    struct stat after {};
    if (::fstat(from.get(), &after) != 0)
        return discard(system_failure(errno));
    if (!same_version(opened, after))
        return discard(failure(ReplaceError::source_changed));
    // Written within one timestamp step of the copy's start, a change during the copy may not
    // show in the times: the bytes tell.
    if (!posix::changed_before(opened, copy_start, posix::timestamp_step(opened))) {
        int error = 0;
        const Fd again = open_again_for_reading(temp.get());
        if (!posix::same_bytes(from.get(), again.valid() ? again.get() : temp.get(), opened.st_size, error))
            return discard(error ? system_failure(error) : failure(ReplaceError::source_changed));
    }

    // A new file keeps the mode it was created with, within the folder's default ACL.
    if (target_exists)
        if (auto kept = keep_metadata(temp.get(), destination, target_stat); failed(kept))
            return discard(kept);
    if (::fsync(temp.get()) != 0)
        return discard(system_failure(errno));
    if (temp_name.empty()) {
        if (auto linked = link_unnamed(temp.get(), folder.get(), target_name, temp_name, guard); failed(linked))
            return linked;
    }
    if (::renameat(folder.get(), temp_name.c_str(), folder.get(), target_name.c_str()) != 0)
        return discard(system_failure(errno));
    guard.disarm();
    temp_name.clear();
    // The rename itself must reach the disk too; some file systems cannot sync a folder, and a
    // folder this user may not list cannot be opened to sync it.
    Fd readable = listable ? Fd() : Fd(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listable && !readable.valid())
        return {ReplaceError::not_durable, std::generic_category().message(errno)};
    if (::fsync(listable ? folder.get() : readable.get()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
        return {ReplaceError::not_durable, std::generic_category().message(errno)};
    return {};
}

}  // namespace platform
