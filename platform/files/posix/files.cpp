// The file layer's primitives on Linux, and its existence test.
#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <string>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>

#include "file_steps.h"
#include "files.h"
#include "shared_folder.h"
#include "status.h"
#include "walk.h"

namespace platform::steps {
namespace {

using Cause = Status::Cause;

using posix::cannot_store;
using posix::last_error;
using posix::status_of;

// The source ended early or went on past its size.
Status changed() { return {Cause::changed, 0}; }

Version version_from(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
            0};
}

// FUSE and network file systems: the times there are set by a server, or are the copy a client
// keeps for a while, so a write beneath them may leave them as they were.
bool times_unsound(int file)
{
    struct statfs system {};
    if (::fstatfs(file, &system) != 0)
        return true;
    constexpr long fuse = 0x65735546, nfs = 0x6969, smb = 0x517b, cifs = 0xff534d42, smb2 = 0xfe534d42,
                   ceph = 0x00c36400, v9fs = 0x01021997, afs = 0x5346414f, coda = 0x73757245;
    switch (static_cast<long>(system.f_type)) {
    case fuse:
    case nfs:
    case smb:
    case cifs:
    case smb2:
    case ceph:
    case v9fs:
    case afs:
    case coda:
        return true;
    default:
        return false;
    }
}

Kind kind_of(mode_t mode) { return S_ISREG(mode) ? Kind::regular : S_ISDIR(mode) ? Kind::folder : Kind::other; }

// Opens a file for reading without waiting for a lease holder.
File open_for_reading(int folder, const char* name, int flags)
{
    return File(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
}

// The path through /proc by which a call that takes only paths reaches the very file or folder
// a descriptor holds, and a name in it.
std::string path_through(const File& file, const std::string& name = {})
{
    std::string path = "/proc/self/fd/" + std::to_string(file.get());
    return name.empty() ? path : path + "/" + name;
}

bool write_protected(int folder, const std::string& name, const struct statx& st)
{
    if ((st.stx_mode & 0222) == 0)
        return true;
    constexpr auto locked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (st.stx_attributes_mask & st.stx_attributes & locked)
        return true;
    // The owner's write bit is the owner's whole say, ACL or not.
    if (st.stx_uid == ::geteuid() && (st.stx_mode & S_IWUSR))
        return false;
    return ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

// The byte a writer locks, far past any content, so that the lock stands in no reader's way;
// Windows' writers lock the same byte, which Wine turns into a lock Linux sees.
constexpr off_t lock_offset = off_t(1) << 62;

// Whether a lock of this kind on the writer's byte can be had on file: true when nobody holds one.
Status try_lock(int file, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = lock_offset;
    lock.l_len = 1;
    return ::fcntl(file, F_OFD_SETLK, &lock) == 0 ? success() : last_error();
}

// While a switch runs, SIGTERM, SIGHUP and SIGINT remove its named temporary file before they
// end the program as they would have. Installed at the first switch, for the signals whose
// action is the default then; signals the program ignores or handles are left alone. Nothing is
// installed or restored per switch. It is armed only with a name this process has just made,
// with the signals held back between the making and the arming.
namespace signal_guard {

volatile std::sig_atomic_t armed = 0;
int folder = -1;
char name[256] = {};
constexpr int signals[] = {SIGTERM, SIGHUP, SIGINT};
pid_t installed_in = 0;  // the process that installed it: a forked child installs it for itself

void on_signal(int number)
{
    if (armed)
        ::unlinkat(folder, name, 0);
    // Neither can fail for a signal that was caught; a handler could not report it anyway.
    (void)std::signal(number, SIG_DFL);
    (void)std::raise(number);  // delivered with its default action once this handler returns
}

void install();

// Blocks the guarded signals for its life, so that a name is made and armed as one step.
struct Held {
    sigset_t previous{};
    Held()
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int number : signals)
            sigaddset(&blocked, number);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    }
    Held(const Held&) = delete;
    ~Held() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
};

void arm(int folder_file, const std::string& made)
{
    if (installed_in != ::getpid())
        install();
    if (made.size() >= sizeof name)
        return;
    armed = 0;
    std::memcpy(name, made.c_str(), made.size() + 1);
    folder = folder_file;
    armed = 1;
}

void disarm() { armed = 0; }

void install()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int number : signals) {
        struct sigaction previous {};
        if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
            !(previous.sa_flags & SA_SIGINFO))
            ::sigaction(number, &action, nullptr);
    }
    installed_in = ::getpid();
}

}  // namespace signal_guard

// The error context through which libattr reports each attribute it could not copy.
struct AttributeErrors : error_context {
    Status first;
    std::string current_name;

    AttributeErrors() : error_context{on_error, nullptr, nullptr} {}

    static int check(const char* name, error_context* context)
    {
        static_cast<AttributeErrors*>(context)->current_name = name;
        return attr_copy_check_permissions(name, context) && attribute_carried(name);
    }

    // NOLINTNEXTLINE(cert-dcl50-cpp): libattr's callback is C-variadic by its declaration
    static void on_error(error_context* context, const char*, ...)
    {
        auto* self = static_cast<AttributeErrors*>(context);
        const Status status = last_error();
        if (!attribute_loss_tolerated(self->current_name, status) && !self->first.failed())
            self->first = status;
    }
};

}  // namespace

std::string words(const Status& status) { return std::generic_category().message(static_cast<int>(status.code)); }

Native invalid_native() { return -1; }
void close_native(Native native) { ::close(native); }

Status look(Source& source)
{
    posix::Walked walked;
    if (Status reached = posix::walk(source.path, posix::Follow::trusted_links, walked); reached.failed()) {
        source.refused_link = walked.refused_link;
        return reached;
    }
    if (!walked.found)
        return status_of(ENOENT);
    // O_PATH: looked at without opening it for reading, which would release a FIFO's writer or
    // wait on a device.
    source.state.probe = File(::openat(walked.folder.get(), walked.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!source.state.probe.valid())
        return last_error();
    source.state.reached = posix::reached_by(walked, source.path);
    struct stat st {};
    if (::fstat(source.state.probe.get(), &st) != 0)
        return last_error();
    source.kind = kind_of(st.st_mode);  // a link put in its place since the walk is no regular file
    source.mode = st.st_mode & 07777;
    source.state.sparse = static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
    source.looked = version_from(st);
    source.times_unsound = times_unsound(source.state.probe.get());
    return {};
}

Status open_source(Source& source)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    source.started = now.tv_sec * 1000000000LL + now.tv_nsec;
    // The very file the probe names, through /proc; without /proc by its path, and the caller
    // compares identities.
    source.file = open_for_reading(AT_FDCWD, path_through(source.state.probe).c_str(), 0);
    if (!source.file.valid() && errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0)
        source.file = open_for_reading(AT_FDCWD, source.path.c_str(), 0);
    if (!source.file.valid())
        return last_error();
    return version_of(source.file, source.opened);
}

Status version_of(const File& file, Version& version)
{
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return last_error();
    version = version_from(st);
    return {};
}

namespace {

Identity identity_in(const File& folder, const std::string& name)
{
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0)
        return {};
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), name, true};
}

}  // namespace

// A folder entry: the folder's identity and the name in it, links followed. Two paths that
// resolve to the same entry write the same file, whether it exists or not. Any link is
// followed: the answer is only compared, and nothing is opened through it.
Identity identity_of(const std::string& path)
{
    posix::Walked walked;
    if (posix::walk(path, posix::Follow::any_link, walked).failed())
        return {};
    return identity_in(walked.folder, walked.name);
}

bool is_link(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_link(const Source& source) { return is_link(source.path); }

bool surely_another_file(const Target& target, const std::string& path)
{
    struct stat st {};
    return target.file && ::stat(path.c_str(), &st) == 0 && st.st_ino != target.file;
}

std::int64_t timestamp_step(const Version& version)
{
    timespec tick{0, 10'000'000};
    ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
    // Times with no part of a second come from a file system that keeps none (ext4 with small
    // inodes, FAT with its two seconds).
    constexpr std::int64_t second = 1000000000;
    const bool whole_seconds = version.modified % second == 0 && version.changed % second == 0;
    return (whole_seconds ? 2 * second : 0) + tick.tv_sec * second + tick.tv_nsec;
}

Status same_contents(const File& a, const File& b, std::uint64_t size)
{
    // Each read through a descriptor of its own: FUSE keeps the pages a descriptor read until the
    // file is opened again, and fusefat reads zeros back through the descriptor that wrote them.
    const File a_again = open_for_reading(AT_FDCWD, path_through(a).c_str(), 0);
    const File b_again = open_for_reading(AT_FDCWD, path_through(b).c_str(), 0);
    int error = 0;
    if (posix::same_bytes(a_again.valid() ? a_again.get() : a.get(), b_again.valid() ? b_again.get() : b.get(),
                          static_cast<off_t>(size), error))
        return {};
    return error ? status_of(error) : changed();
}

bool may_keep_set_id() { return posix::has_capability(CAP_FSETID); }

namespace {

// The very folder the walk reached, opened for reading so that it can be synced; one this user
// may write but not list is worked in through the walk's own path descriptor.
Status open_walked_folder(posix::Walked& walked, Folder& folder)
{
    folder.path = walked.folder_path;
    folder.file = open_for_reading(walked.folder.get(), ".", O_DIRECTORY);
    if (!folder.file.valid() && errno == EACCES) {
        folder.file = std::move(walked.folder);
        folder.listable = false;
    }
    if (!folder.file.valid())
        return last_error();
    struct statx st {};
    constexpr auto locked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    folder.takes_no_removal = ::statx(folder.file.get(), "", AT_EMPTY_PATH, 0, &st) == 0 &&
                              (st.stx_attributes_mask & st.stx_attributes & locked);
    return {};
}

}  // namespace

Status look(Target& target, Source& beside)
{
    posix::Walked walked;
    const Status reached = posix::walk(target.path, posix::Follow::trusted_links, walked, &beside.state.reached);
    target.through_link = walked.through_link;
    if (reached.is(Cause::untrusted))
        target.refused_link = walked.refused_link;
    // A link into a folder that is not there reaches nothing, as a link to a missing file does.
    if (reached.is(Cause::missing) && walked.through_link) {
        target.kind = Kind::absent;
        return {};
    }
    if (reached.failed())
        return reached;
    target.name = walked.name;
    target.reached = walked.folder_path + "/" + walked.name;
    if (Status opened = open_walked_folder(walked, target.folder); opened.failed())
        return opened;
    const struct statx& st = walked.entry;
    target.kind = walked.found ? kind_of(st.stx_mode) : Kind::absent;
    if (target.kind == Kind::regular) {
        const int folder = target.folder.file.get();
        target.file = st.stx_ino;
        target.write_protected = write_protected(folder, target.name, st);
        target.mount_point = st.stx_attributes_mask & st.stx_attributes & STATX_ATTR_MOUNT_ROOT;
        target.kept.mode = st.stx_mode & 07777;
        target.kept.owner = st.stx_uid;
        target.kept.group = st.stx_gid;
        // Opened only to read its ACL and attributes; a lease holder is given time to let go. A
        // target this user may not read is read through its folder where it can be.
        target.state.opened = open_for_reading(folder, target.name.c_str(), O_NOFOLLOW);
        if (!target.state.opened.valid() && errno != EACCES && errno != EPERM)
            return last_error();
    }
    if (target.through_link)
        target.identity = identity_in(target.folder.file, target.name);
    return {};
}

Status flush_folder(const Folder& folder)
{
    // A path descriptor cannot be synced: the folder is opened for reading, which a folder this
    // user may not list refuses.
    File readable;
    if (!folder.listable) {
        readable = File(::openat(folder.file.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!readable.valid())
            return last_error();
    }
    // Some file systems cannot sync a folder, and have nothing more to write.
    if (::fsync(readable.valid() ? readable.get() : folder.file.get()) != 0 && errno != EINVAL && errno != EROFS &&
        errno != ENOTSUP)
        return last_error();
    return {};
}

// Owner-only while it is written; what it keeps comes once it is whole.
constexpr mode_t private_mode = 0600;

namespace {

// Whether a mode given after creation takes: asked of the empty, private file by a chmod that
// only takes its owner's write bit away.
bool takes_later_modes(const File& file)
{
    struct stat st {};
    const bool taken = ::fchmod(file.get(), 0400) == 0 && ::fstat(file.get(), &st) == 0 && (st.st_mode & 0777) == 0400;
    (void)::fchmod(file.get(), private_mode);  // where it did not take, nothing changed
    return taken;
}

// umask is cleared while a file is made, so that it has exactly the mode asked for.
struct UmaskCleared {
    mode_t previous = ::umask(0);
    UmaskCleared() = default;
    UmaskCleared(const UmaskCleared&) = delete;
    ~UmaskCleared() { ::umask(previous); }
};

int create_exclusive(const Folder& folder, const std::string& name, mode_t mode)
{
    return ::openat(folder.file.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

Status remove_if_unheld(const Folder& folder, const std::string& name)
{
    // Opened without following a link or waking a FIFO's writer, for reading where this user
    // may, else for writing: either is enough to ask for the writer's lock.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    File left(::openat(folder.file.get(), name.c_str(), O_RDONLY | flags));
    short lock_type = F_RDLCK;
    if (!left.valid() && errno == EACCES) {
        left = File(::openat(folder.file.get(), name.c_str(), O_WRONLY | flags));
        lock_type = F_WRLCK;
    }
    if (!left.valid())
        return last_error();
    struct stat opened {
    }, named{};
    if (::fstat(left.get(), &opened) != 0)
        return last_error();
    if (!S_ISREG(opened.st_mode))
        return {Cause::other, static_cast<unsigned long>(EEXIST)};
    if (Status locked = try_lock(left.get(), lock_type); locked.failed())
        return locked;  // its writer is still at work
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - opened.st_mtim.tv_sec < leftover_age.count())
        return {Cause::held, static_cast<unsigned long>(EBUSY)};  // a writer this lock does not see may be at work
    // Still the file that was opened under that name.
    if (::fstatat(folder.file.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return last_error();
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return {Cause::other, static_cast<unsigned long>(EEXIST)};
    return ::unlinkat(folder.file.get(), name.c_str(), 0) == 0 ? success() : last_error();
}

// A pending file is made in the folder the walk reached, never through a path again.
namespace {

Status create_named(const Folder& folder, const std::string& name, std::uint32_t mode, bool replacing, File& file)
{
    signal_guard::Held held;
    file = File(create_exclusive(folder, name, private_mode));
    if (!file.valid())
        return last_error();
    signal_guard::arm(folder.file.get(), name);
    // A file system that refuses or ignores a chmod (bindfs --chmod-deny, --chmod-ignore) keeps
    // the mode a file is made with: there it is made with its own mode from the start, as cp does.
    if (takes_later_modes(file))
        return {};
    file.close();
    ::unlinkat(folder.file.get(), name.c_str(), 0);
    std::optional<UmaskCleared> exact;
    if (replacing)
        exact.emplace();
    file = File(create_exclusive(folder, name, static_cast<mode_t>(mode & 0777)));
    if (!file.valid()) {
        signal_guard::disarm();
        return last_error();
    }
    return {};
}

Status give_name(const Folder& folder, const File& file, const std::string& name)
{
    signal_guard::Held held;
    bool linked = ::linkat(file.get(), "", folder.file.get(), name.c_str(), AT_EMPTY_PATH) == 0;
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH on older kernels; /proc's link does not.
    if (!linked && (errno == ENOENT || errno == EPERM))
        linked =
            ::linkat(AT_FDCWD, path_through(file).c_str(), folder.file.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked)
        return last_error();
    signal_guard::arm(folder.file.get(), name);
    return {};
}

}  // namespace

Status PendingFile::create(std::uint32_t mode, const Target* replaced)
{
    // Before the first write: a file-size limit then fails a write ("File too large") instead
    // of ending the process with SIGXFSZ. Made here, not at start-up, so that a start that
    // switches nothing runs none of the file layer.
    static const bool size_limit_fails_writes = std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
    (void)size_limit_fails_writes;
    // Open for reading too, so that its bytes can be compared with the source's.
    m_file = File(::openat(m_folder.file.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, private_mode));
    // The kernel's answers where the file system has no unnamed files.
    if (!m_file.valid() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return last_error();
    if (!m_file.valid())
        if (Status made = m_slots.take(
                [&](const std::string& name) {
                    return create_named(m_folder, name, mode, replaced != nullptr, m_file);
                },
                m_name);
            made.failed())
            return made;
    // A sweep by another switch removes only what nobody locks. A file system without locks
    // cannot protect the file from one, and the switch goes on as before.
    (void)try_lock(m_file.get(), F_WRLCK);
    return {};
}

PendingFile::~PendingFile()
{
    if (!m_file.valid())
        return;
    // A name that cannot be removed stays for the next switch to take over; nothing better is left to do.
    if (!m_name.empty())
        ::unlinkat(m_folder.file.get(), m_name.c_str(), 0);
    signal_guard::disarm();
}

Status PendingFile::commit(Target& target)
{
    const std::string& target_name = target.name;
    // Not open when renamed over: FUSE keeps an open file that goes as a .fuse_hidden one.
    target.state.opened.close();
    if (m_name.empty())
        if (Status named =
                m_slots.take([&](const std::string& name) { return give_name(m_folder, m_file, name); }, m_name);
            named.failed())
            return named;
    // A sweep whose lock did not reach this file may have freed the name for another switch.
    struct stat named {
    }, own{};
    if (::fstatat(m_folder.file.get(), m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(m_file.get(), &own) != 0)
        return last_error();
    if (named.st_dev != own.st_dev || named.st_ino != own.st_ino)
        return status_of(ENOENT);
    if (::renameat(m_folder.file.get(), m_name.c_str(), m_folder.file.get(), target_name.c_str()) != 0)
        return last_error();
    signal_guard::disarm();
    m_name.clear();
    m_file.close();
    return {};
}

Status PendingFile::flush() { return ::fsync(m_file.get()) == 0 ? success() : last_error(); }

namespace {

// This process's umask, read without setting it, which another thread could see.
mode_t current_umask()
{
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        constexpr char label[] = "Umask:";
        char line[256];
        std::optional<mode_t> mask;
        while (!mask && std::fgets(line, sizeof line, status))
            if (std::strncmp(line, label, sizeof label - 1) == 0)
                mask = static_cast<mode_t>(std::strtoul(line + sizeof label - 1, nullptr, 8));
        (void)std::fclose(status);  // read only: nothing is lost
        if (mask)
            return *mask;
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

}  // namespace

Status PendingFile::give_new_file_mode(std::uint32_t source_mode)
{
    const Folder& folder = m_folder;
    const File& temp = m_file;
    const auto mode = static_cast<mode_t>(source_mode & 0777);
    // As the kernel makes a file in a folder with a default ACL: that ACL, its owner, group class
    // and others entries limited by the mode asked for, and no umask.
    acl_t inherited = acl_get_file(path_through(folder.file).c_str(), ACL_TYPE_DEFAULT);
    if (inherited && acl_entries(inherited) > 0) {
        acl_t masked = posix::acl_created_with(inherited, mode);
        const Status set = masked && acl_set_fd(temp.get(), masked) == 0 ? success() : last_error();
        if (masked)
            acl_free(masked);
        acl_free(inherited);
        return set;
    }
    if (inherited)
        acl_free(inherited);
    return ::fchmod(temp.get(), mode & ~current_umask()) == 0 ? success() : last_error();
}

namespace {

// Done when the source ends at size, changed when it has grown. A read, because a kernel copy
// at the end fails against a file-size limit that the copy meets exactly.
Status ends_at(int from, off_t size)
{
    char byte;
    auto n = ::pread(from, &byte, 1, size);
    return n == 0 ? success() : n > 0 ? changed() : last_error();
}

bool kernel_copy_unavailable(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM ||
           error == EBADF;
}

// Copies bytes [begin, end) to the same place; the kernel's own copy while it is available.
Status copy_range(int from, int to, off_t begin, off_t end, bool& kernel_copy)
{
    off_t in = begin, out = begin;
    while (kernel_copy && in < end) {
        auto n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - in), 0);
        if (n > 0)
            continue;
        if (n == 0)
            return changed();  // the source ended early
        if (errno == EINTR)
            continue;
        if (in != begin || !kernel_copy_unavailable(errno))
            return last_error();
        kernel_copy = false;
    }
    static char buffer[1 << 17];
    while (in < end) {
        auto n = ::pread(from, buffer, static_cast<std::size_t>(std::min<off_t>(end - in, sizeof buffer)), in);
        if (n == 0)
            return changed();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        for (ssize_t done = 0; done < n;) {
            auto w = ::pwrite(to, buffer + done, static_cast<std::size_t>(n - done), in + done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return last_error();
            }
            done += w;
        }
        in += n;
    }
    return {};
}

}  // namespace

// Holes in a sparse source stay holes.
Status PendingFile::copy(const Source& source)
{
    const int from = source.file.get(), to = m_file.get();
    const auto size = static_cast<off_t>(source.opened.size);
    bool kernel_copy = true;
    off_t offset = 0;
    if (!source.state.sparse) {
        if (Status copied = copy_range(from, to, 0, size, kernel_copy); copied.failed())
            return copied;
        offset = size;
    }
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
        if (Status copied = copy_range(from, to, data, hole, kernel_copy); copied.failed())
            return copied;
        offset = hole;
    }
    if (offset < size && ::ftruncate(to, size) != 0)
        return last_error();
    return ends_at(from, size);
}

namespace {

// What this process may do with the target: 4 read, 2 write, 1 execute.
int own_rights(const Target& target)
{
    int rights = 0;
    for (auto [how, bit] : {std::pair{R_OK, 4}, std::pair{W_OK, 2}, std::pair{X_OK, 1}})
        if (::faccessat(target.folder.file.get(), target.name.c_str(), how, AT_EACCESS) == 0)
            rights |= bit;
    return rights;
}

// The target's access ACL, read through its open file, else through the folder the walk reached.
acl_t access_acl_of(const Target& target)
{
    if (target.state.opened.valid())
        return acl_get_fd(target.state.opened.get());
    return acl_get_file(path_through(target.folder.file, target.name).c_str(), ACL_TYPE_ACCESS);
}

Status carry_others_rights(const File& temp, const Target& target)
{
    struct stat now {};
    if (::fstat(temp.get(), &now) != 0)
        return last_error();
    acl_t old_acl = access_acl_of(target);
    if (!old_acl)
        old_acl = acl_from_mode(target.kept.mode);
    if (!old_acl)
        return last_error();
    const auto rights = posix::rights_for_new_owner(posix::rights_of(old_acl), target.kept.owner, target.kept.group,
                                                    now.st_uid, now.st_gid, own_rights(target));
    acl_free(old_acl);
    if (!rights)
        return {Cause::cannot_store, static_cast<unsigned long>(ENOTSUP)};  // no access list can say it
    acl_t acl = posix::acl_of(*rights);
    if (!acl)
        return last_error();
    const Status set = acl_set_fd(temp.get(), acl) == 0 ? success() : last_error();
    acl_free(acl);
    return set;
}

// The old file's inode flags that a write into it would keep.
Status carry_flags(const File& temp, const Target& target)
{
    const File& old = target.state.opened;
    if (!old.valid())
        return {};  // the flags of a target this user may not open cannot be read
    int old_flags = 0, flags = 0;
    if (::ioctl(old.get(), FS_IOC_GETFLAGS, &old_flags) != 0 || ::ioctl(temp.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return success();  // a file system without inode flags
    const int wanted = posix::flags_for_replacement(old_flags, flags);
    if (wanted == flags || ::ioctl(temp.get(), FS_IOC_SETFLAGS, &wanted) == 0)
        return success();
    // Flags another file system of the same name may not know.
    return errno == ENOTTY || errno == EINVAL ? Status{Cause::cannot_store, static_cast<unsigned long>(errno)}
                                              : last_error();
}

Status carry_access_list(const File& temp, const Target& target)
{
    const File& old = target.state.opened;
    // An old file with no ACL of its own has the plain one of its mode, which the mode carried
    // already gave: then only an ACL that the temporary file inherited from the folder's
    // default ACL is to go. Asked of the attributes themselves, so that libacl does not build
    // the plain ACL from a second look at the old file.
    constexpr char access_acl[] = "system.posix_acl_access";
    if (old.valid() && ::fgetxattr(old.get(), access_acl, nullptr, 0) < 0 && errno == ENODATA) {
        if (::fgetxattr(temp.get(), access_acl, nullptr, 0) < 0)
            return errno == ENODATA || cannot_store(errno) ? success() : last_error();
        acl_t plain = acl_from_mode(target.kept.mode);
        const Status set = plain && acl_set_fd(temp.get(), plain) == 0 ? success() : last_error();
        if (plain)
            acl_free(plain);
        return set;
    }
    acl_t acl = access_acl_of(target);
    if (!acl)
        return cannot_store(errno) ? success() : last_error();
    // An extended ACL is copied; a plain one is written only to drop entries that the
    // temporary file inherited from the folder's default ACL.
    Status set;
    if (acl_equiv_mode(acl, nullptr) != 0 || acl_extended_fd(temp.get()) == 1)
        if (acl_set_fd(temp.get(), acl) != 0)
            set = last_error();
    acl_free(acl);
    return set;
}

Status carry_attributes(const File& temp, const Target& target)
{
    // A target this user may not read has no user attributes this user could copy.
    const File& old = target.state.opened;
    if (!old.valid())
        return {};
    // Most files have none: one question settles that, where libattr would ask twice.
    if (::flistxattr(old.get(), nullptr, 0) == 0)
        return {};
    AttributeErrors errors;
    if (attr_copy_fd(target.reached.c_str(), old.get(), "", temp.get(), AttributeErrors::check, &errors) != 0)
        return errors.first;
    return {};
}

}  // namespace

Status PendingFile::carry(Carried what, const Target& target)
{
    const File& temp = m_file;
    const Kept& kept = target.kept;
    switch (what) {
    case Carried::owner:
        return ::fchown(temp.get(), kept.owner, kept.group) == 0 ? success() : last_error();
    case Carried::group:
        return ::fchown(temp.get(), static_cast<uid_t>(-1), kept.group) == 0 ? success() : last_error();
    case Carried::mode:
        // A change of owner clears the set-id bits; this puts back those a write keeps.
        return ::fchmod(temp.get(), kept.mode & 07777) == 0 ? success() : last_error();
    case Carried::flags:
        return carry_flags(temp, target);
    case Carried::others_rights:
        return carry_others_rights(temp, target);
    case Carried::access_list:
        return carry_access_list(temp, target);
    case Carried::attributes:
        return carry_attributes(temp, target);
    }
    return {};
}

std::span<const Carried> carried_here()
{
    static constexpr Carried all[] = {Carried::owner, Carried::group,       Carried::mode,
                                      Carried::flags, Carried::access_list, Carried::attributes};
    return all;
}

}  // namespace platform::steps

namespace platform {

Presence presence_of(const std::string& path)
{
    posix::Walked walked;
    const steps::Status reached = posix::walk(path, posix::Follow::any_link, walked);
    if (!reached.failed())
        return {walked.found && !S_ISDIR(walked.entry.stx_mode) ? Presence::State::present : Presence::State::absent,
                {},
                {}};
    const int error = static_cast<int>(reached.code);
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG)
        return {Presence::State::absent, {}, {}};
    const std::string folder = error == EACCES ? walked.unsearchable : walked.folder_path;
    return {Presence::State::unreadable, std::generic_category().message(error), folder};
}

std::string data_path(std::string_view file_name) { return "Data/" + std::string(file_name); }

}  // namespace platform
