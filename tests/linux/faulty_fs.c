// A FUSE pass-through of one folder that fails on request, for faults no real disk gives on cue.
//   faulty-fs [--fail-fsyncdir] [--vanish-after-lookup NAME] [--frozen-times] SOURCE MOUNTPOINT [FUSE options]
// --fail-fsyncdir: flushing a folder fails with EIO (as a failing disk or network share does).
// --vanish-after-lookup NAME: the file NAME at the top is removed right after it is first looked
// up, as if another program deleted it between a check and its use.
// --frozen-times: each file shows the times it had when first looked at, as a network client
// that keeps its copy of them (sshfs) shows them while the server's file is written.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static int source_fd = -1;
static int fail_fsyncdir = 0;
static const char* vanishing_name = NULL;
static int vanished = 0;
static int frozen_times = 0;

// The times each file showed first, by inode; a few files are all a test looks at.
struct seen_times {
    ino_t inode;
    struct timespec modified, changed;
};
static struct seen_times first_seen[64];
static int seen_count = 0;

static void freeze_times(struct stat* st)
{
    for (int i = 0; i < seen_count; ++i)
        if (first_seen[i].inode == st->st_ino) {
            st->st_mtim = first_seen[i].modified;
            st->st_ctim = first_seen[i].changed;
            return;
        }
    if (seen_count < 64)
        first_seen[seen_count++] = (struct seen_times){st->st_ino, st->st_mtim, st->st_ctim};
}

// Paths arrive as "/a/b"; inside the source folder they are "a/b", the top is ".".
static const char* relative(const char* path) { return path[1] ? path + 1 : "."; }

// Must wrap the system call directly, while errno is still its own: a read of 512 bytes stays 512,
// a failure with ENOENT becomes -ENOENT.
static int result(int value) { return value < 0 ? -errno : value; }

static void* on_init(struct fuse_conn_info* connection, struct fuse_config* config)
{
    (void)connection;
    // No caching, so that every check of the program reaches this file system.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // Pass on the source's inode numbers from st_ino; otherwise libfuse makes up its own.
    config->use_ino = 1;
    return NULL;
}

static int on_getattr(const char* path, struct stat* st, struct fuse_file_info* file)
{
    int done = file ? fstat((int)file->fh, st) : fstatat(source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW);
    if (done == 0 && vanishing_name && !vanished && strcmp(path + 1, vanishing_name) == 0) {
        vanished = 1;
        unlinkat(source_fd, vanishing_name, 0);
    }
    if (done == 0 && frozen_times && S_ISREG(st->st_mode))
        freeze_times(st);
    return result(done);
}

static int on_readlink(const char* path, char* buffer, size_t size)
{
    // readlinkat writes no terminator, so one byte is kept back for it. FUSE expects 0 here, not
    // the length.
    ssize_t length = readlinkat(source_fd, relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

static int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* file,
                      enum fuse_readdir_flags flags)
{
    (void)offset, (void)file, (void)flags;
    int fd = openat(source_fd, relative(path), O_RDONLY | O_DIRECTORY);
    DIR* dir = fd < 0 ? NULL : fdopendir(fd);
    if (!dir)
        return -errno;
    // Offset 0 in each fill call tells libfuse that the whole listing comes in one pass, so the
    // incoming offset is not needed. closedir also closes fd, which fdopendir took over.
    for (struct dirent* entry; (entry = readdir(dir));)
        fill(buffer, entry->d_name, NULL, 0, 0);
    closedir(dir);
    return 0;
}

static int on_open(const char* path, struct fuse_file_info* file)
{
    int fd = openat(source_fd, relative(path), file->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int on_create(const char* path, mode_t mode, struct fuse_file_info* file)
{
    // The mode is applied as it arrives, because main clears this process's own umask.
    int fd = openat(source_fd, relative(path), file->flags, mode);
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int on_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    (void)path;
    return result((int)pread((int)file->fh, buffer, size, offset));
}

static int on_write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    (void)path;
    return result((int)pwrite((int)file->fh, buffer, size, offset));
}

static int on_release(const char* path, struct fuse_file_info* file)
{
    (void)path;
    close((int)file->fh);
    return 0;
}

static int on_fsync(const char* path, int data_only, struct fuse_file_info* file)
{
    (void)path;
    return result(data_only ? fdatasync((int)file->fh) : fsync((int)file->fh));
}

static int on_fsyncdir(const char* path, int data_only, struct fuse_file_info* file)
{
    (void)path, (void)data_only, (void)file;
    // Only the answer changes with the option; on_fsync still flushes files, so a caller can meet
    // the error after its file data went through.
    return fail_fsyncdir ? -EIO : 0;
}

static int on_unlink(const char* path) { return result(unlinkat(source_fd, relative(path), 0)); }

static int on_rename(const char* from, const char* to, unsigned int flags)
{
    // Flags such as RENAME_NOREPLACE ask for what renameat cannot do, so they are refused. A plain
    // rename replaces an existing target in one step.
    return flags ? -EINVAL : result(renameat(source_fd, relative(from), source_fd, relative(to)));
}

static int on_chmod(const char* path, mode_t mode, struct fuse_file_info* file)
{
    // file is NULL when the request names only a path; the same split recurs in the handlers
    // below.
    return result(file ? fchmod((int)file->fh, mode) : fchmodat(source_fd, relative(path), mode, 0));
}

static int on_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* file)
{
    return result(file ? fchown((int)file->fh, uid, gid)
                       : fchownat(source_fd, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int on_truncate(const char* path, off_t size, struct fuse_file_info* file)
{
    if (file)
        return result(ftruncate((int)file->fh, size));
    int fd = openat(source_fd, relative(path), O_WRONLY);
    if (fd < 0)
        return -errno;
    int done = ftruncate(fd, size);
    // Kept because close may overwrite errno.
    int error = errno;
    close(fd);
    return done < 0 ? -error : 0;
}

static int on_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* file)
{
    return result(file ? futimens((int)file->fh, times)
                       : utimensat(source_fd, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

static const struct fuse_operations operations = {
    .init = on_init,
    .getattr = on_getattr,
    .readlink = on_readlink,
    .readdir = on_readdir,
    .open = on_open,
    .create = on_create,
    .read = on_read,
    .write = on_write,
    .release = on_release,
    .fsync = on_fsync,
    .fsyncdir = on_fsyncdir,
    .unlink = on_unlink,
    .rename = on_rename,
    .chmod = on_chmod,
    .chown = on_chown,
    .truncate = on_truncate,
    .utimens = on_utimens,
};

int main(int argc, char* argv[])
{
    char* fuse_argv[64];
    int fuse_argc = 0;
    fuse_argv[fuse_argc++] = argv[0];
    const char* source = NULL;
    for (int i = 1; i < argc && fuse_argc < 60; ++i) {
        if (strcmp(argv[i], "--fail-fsyncdir") == 0)
            fail_fsyncdir = 1;
        else if (strcmp(argv[i], "--frozen-times") == 0)
            frozen_times = 1;
        else if (strcmp(argv[i], "--vanish-after-lookup") == 0 && i + 1 < argc)
            vanishing_name = argv[++i];
        else if (!source && argv[i][0] != '-')
            source = argv[i];
        else
            fuse_argv[fuse_argc++] = argv[i];
    }
    if (!source) {
        fprintf(stderr,
                "usage: faulty-fs [--fail-fsyncdir] [--vanish-after-lookup NAME] [--frozen-times] SOURCE MOUNTPOINT\n");
        return 2;
    }
    source_fd = open(source, O_RDONLY | O_DIRECTORY);
    if (source_fd < 0) {
        perror(source);
        return 1;
    }
    fuse_argv[fuse_argc++] = "-f";  // in the foreground: the test owns the process
    fuse_argv[fuse_argc++] = "-s";  // one thread: the faults are simple to reason about
    fuse_argv[fuse_argc] = NULL;
    umask(0);
    return fuse_main(fuse_argc, fuse_argv, &operations, NULL);
}
