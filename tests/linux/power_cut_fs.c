// An in-memory FUSE file system that logs every change and flush, so that a test can work out
// what a disk could hold after a power cut at any point of what was done on it.
//   power-cut-fs [--no-tmpfile] [--drop-file-flushes] [--drop-folder-flushes] SOURCE LOG MOUNTPOINT
// SOURCE's tree is copied in at the start; LOG gets one line per operation, P, Q and I being
// inode numbers (the top is 1), data and a link's text in hex:
//   mkdir P NAME I | create P NAME I | tmpfile P I | symlink P NAME I TEXT | link I P NAME
//   unlink P NAME | rmdir P NAME | rename P NAME Q NAME | write I OFFSET DATA | truncate I SIZE
//   attr I | fsync I | fsyncdir P | sync
// "sync" ends the copy of SOURCE, all of which is then on disk. Reads change nothing and are not
// logged; a line that starts with '#' is a note, no operation.
// --no-tmpfile: an unnamed file (O_TMPFILE) is refused, as libfuse itself refuses it.
// --drop-file-flushes, --drop-folder-flushes: an fsync of a file, or of a folder, answers
// success and flushes nothing, as a broken sequence would.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// Serves a whole file system from two growing arrays: nodes holds what each inode number stands
// for, and entries ties a name in a folder to a node. main copies SOURCE in through load, logs the
// line that ends the copy, mounts, and lets serve hand over one request after another on a single
// thread, so the shared arrays need no lock. A handler that changes something checks the request
// first, then changes the arrays, logs the change and replies last. Growing an array may move it,
// so a pointer into nodes is good only until the next new_node, and one into entries only until
// the next add_entry.
static FILE* log_file;
static int no_tmpfile = 0;
static int drop_file_flushes = 0;
static int drop_folder_flushes = 0;

// Nodes are never freed, so that an inode number names one file for the whole log.
struct node {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    struct timespec atime, mtime, ctime;
    char* data;  // a file's bytes, a link's text
    // size is what readers see; capacity is what data has room for. After a shrink capacity stays
    // above size, and data is null as long as nothing has been stored.
    size_t size, capacity;
};
static struct node* nodes;  // by inode number; 0 is unused
static size_t node_count;

// One name in one folder. Several entries may hold the same node, which is how hard links come
// about, and an unnamed file has no entry at all.
struct entry {
    fuse_ino_t folder;  // 0 once removed
    char* name;
    fuse_ino_t node;
};
static struct entry* entries;
static size_t entry_count;

// Makes room for one element more than count, so it has to be called before each append. There is
// no way on without the tables, so a failed allocation ends the program instead of reaching the
// caller.
static void* grown(void* array, size_t count, size_t size)
{
    void* bigger = realloc(array, (count + 1) * size);
    if (!bigger) {
        perror("power-cut-fs");
        exit(1);
    }
    return bigger;
}

static fuse_ino_t new_node(mode_t mode, uid_t uid, gid_t gid)
{
    // Slot 0 is skipped, because 0 marks a removed entry. The first node made therefore gets
    // number 1, which FUSE takes as the root of the mount.
    if (node_count == 0)
        node_count = 1;
    nodes = grown(nodes, node_count, sizeof *nodes);
    struct node* made = &nodes[node_count];
    memset(made, 0, sizeof *made);
    made->mode = mode;
    made->uid = uid;
    made->gid = gid;
    clock_gettime(CLOCK_REALTIME, &made->mtime);
    made->atime = made->ctime = made->mtime;
    return node_count++;
}

static int valid_node(fuse_ino_t ino) { return ino >= 1 && ino < node_count; }

// Searches from the front and returns a pointer into entries, or null when the folder has no such
// name. may_make and on_rename keep a name from standing twice in one folder, so the first match
// is the only one.
static struct entry* find(fuse_ino_t folder, const char* name)
{
    for (size_t i = 0; i < entry_count; ++i)
        if (entries[i].folder == folder && strcmp(entries[i].name, name) == 0)
            return &entries[i];
    return NULL;
}

static void add_entry(fuse_ino_t folder, const char* name, fuse_ino_t ino)
{
    entries = grown(entries, entry_count, sizeof *entries);
    entries[entry_count++] = (struct entry){folder, strdup(name), ino};
}

// The slot stays in place, emptied, and nothing after it shifts. Pointers to other entries thus
// remain good, which on_rename relies on when it removes the target and then still uses the
// source.
static void remove_entry(struct entry* gone)
{
    gone->folder = 0;
    free(gone->name);
    gone->name = NULL;
}

// The log is split at spaces: a name with one, or with any control character, is refused.
static int loggable(const char* name)
{
    for (const char* c = name; *c; ++c)
        if ((unsigned char)*c <= ' ' || *c == 0x7f)
            return 0;
    return 1;
}

static void log_hex(const char* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        fprintf(log_file, "%02x", (unsigned char)bytes[i]);
}

// Written out before the reply, so that whatever a caller has been answered is in the log.
static void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void log_line(const char* format, ...)
{
    // The text may be the tail of a line that fprintf and log_hex have begun. The line end and the
    // flush come from here, so such a line has to be finished by a call to this function before
    // the reply is sent.
    va_list args;
    va_start(args, format);
    vfprintf(log_file, format, args);
    va_end(args);
    fputc('\n', log_file);
    fflush(log_file);
}

static void touch(struct node* changed)
{
    clock_gettime(CLOCK_REALTIME, &changed->mtime);
    changed->ctime = changed->mtime;
}

static void stat_of(fuse_ino_t ino, struct stat* st)
{
    const struct node* n = &nodes[ino];
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = n->mode;
    // A folder starts at 2, for its name and its own ".", and gains one for each subfolder, whose
    // ".." leads back to it: two subfolders and a file give 4. Anything else counts its live
    // entries, so an unnamed or wholly unlinked file gets 0.
    st->st_nlink = S_ISDIR(n->mode) ? 2 : 0;
    for (size_t i = 0; i < entry_count; ++i)
        if (entries[i].folder && entries[i].node == ino && !S_ISDIR(n->mode))
            ++st->st_nlink;
        else if (entries[i].folder == ino && S_ISDIR(nodes[entries[i].node].mode))
            ++st->st_nlink;
    st->st_uid = n->uid;
    st->st_gid = n->gid;
    st->st_size = (off_t)n->size;
    st->st_blksize = 4096;
    // Rounded up to units of 512 bytes: a size of 513 gives (513 + 511) / 512 = 2 blocks, and a
    // size of 0 gives none.
    st->st_blocks = (blkcnt_t)((n->size + 511) / 512);
    st->st_atim = n->atime;
    st->st_mtim = n->mtime;
    st->st_ctim = n->ctime;
}

static void reply_entry(fuse_req_t req, fuse_ino_t ino)
{
    struct fuse_entry_param e;
    // The zeroed timeouts tell the kernel not to keep the name or the attributes, so it asks again
    // here. The generation can stay at 1 because an inode number is not used twice.
    memset(&e, 0, sizeof e);
    e.ino = ino;
    e.generation = 1;
    stat_of(ino, &e.attr);
    fuse_reply_entry(req, &e);
}

// Sets the size and returns 0, or a negative errno with the node left as it was; callers turn the
// sign for fuse_reply_err. Shrinking keeps the buffer, so a resize to 0 cannot fail. Times and log
// are the caller's business, which lets load use this without losing the times from SOURCE.
static int resize(struct node* n, size_t size)
{
    if (size > n->capacity) {
        char* bigger = realloc(n->data, size);
        if (!bigger)
            return -ENOSPC;
        n->data = bigger;
        n->capacity = size;
    }
    // Bytes beyond the old size may be left over from before a shrink and must read as zero. A
    // file of 10 bytes cut to 4 and grown to 8 stays within its capacity of 10, and bytes 4 to 7
    // are cleared here.
    if (size > n->size)
        memset(n->data + n->size, 0, size - n->size);
    n->size = size;
    return 0;
}

// Each write reaches this file system as it is made, not when the kernel's cache sends it on, so
// that the log keeps the program's own order.
static void on_init(void* userdata, struct fuse_conn_info* conn)
{
    (void)userdata;
    conn->want &= ~(unsigned)FUSE_CAP_WRITEBACK_CACHE;
}

static void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    const struct entry* found = find(parent, name);
    if (!found) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    reply_entry(req, found->node);
}

static void on_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    (void)ino, (void)nlookup;
    // Nodes outlive the kernel's interest in them, so the lookup count is not tracked. The call is
    // still needed, since it releases the request without sending an answer.
    fuse_reply_none(req);
}

static void on_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    (void)fi;
    if (!valid_node(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    stat_of(ino, &st);
    fuse_reply_attr(req, &st, 0);
}

static void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi)
{
    (void)fi;
    struct node* n = &nodes[ino];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The size goes first because it is the one part that can fail, and a refusal then leaves
    // mode, owner and times untouched. A request that carries a size and a time gives two log
    // lines, truncate and then attr.
    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (!S_ISREG(n->mode)) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        int error = resize(n, (size_t)attr->st_size);
        if (error) {
            fuse_reply_err(req, -error);
            return;
        }
        touch(n);
        log_line("truncate %lu %zu", (unsigned long)ino, n->size);
    }
    if (to_set & ~FUSE_SET_ATTR_SIZE) {
        if (to_set & FUSE_SET_ATTR_MODE)
            n->mode = (n->mode & S_IFMT) | (attr->st_mode & 07777);
        if (to_set & FUSE_SET_ATTR_UID)
            n->uid = attr->st_uid;
        if (to_set & FUSE_SET_ATTR_GID)
            n->gid = attr->st_gid;
        if (to_set & FUSE_SET_ATTR_ATIME)
            n->atime = to_set & FUSE_SET_ATTR_ATIME_NOW ? now : attr->st_atim;
        if (to_set & FUSE_SET_ATTR_MTIME)
            n->mtime = to_set & FUSE_SET_ATTR_MTIME_NOW ? now : attr->st_mtim;
        // Set after the explicit times, so even a request that puts mtime in the past leaves a
        // current ctime. The log line says only that attributes changed, not which or to what.
        n->ctime = now;
        log_line("attr %lu", (unsigned long)ino);
    }
    struct stat st;
    stat_of(ino, &st);
    fuse_reply_attr(req, &st, 0);
}

static void on_readlink(fuse_req_t req, fuse_ino_t ino)
{
    const struct node* n = &nodes[ino];
    // A link's text copied in by load has no terminator, as readlinkat writes none. The copy is
    // bounded by size and gets the terminator that fuse_reply_readlink needs.
    char* text = strndup(n->data ? n->data : "", n->size);
    fuse_reply_readlink(req, text);
    free(text);
}

// Checks a new name in parent; 0 when it may be made.
static int may_make(fuse_ino_t parent, const char* name)
{
    if (!valid_node(parent) || !S_ISDIR(nodes[parent].mode))
        return ENOTDIR;
    if (!loggable(name))
        return EINVAL;
    return find(parent, name) ? EEXIST : 0;
}

static void on_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    int refused = may_make(parent, name);
    if (refused) {
        fuse_reply_err(req, refused);
        return;
    }
    const struct fuse_ctx* caller = fuse_req_ctx(req);
    fuse_ino_t ino = new_node(S_IFDIR | (mode & 07777), caller->uid, caller->gid);
    add_entry(parent, name, ino);
    // The parent is looked up in nodes afresh here, since new_node may have moved the array; a
    // pointer taken before that call could be stale.
    touch(&nodes[parent]);
    log_line("mkdir %lu %s %lu", (unsigned long)parent, name, (unsigned long)ino);
    reply_entry(req, ino);
}

static void on_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name)
{
    int refused = may_make(parent, name);
    if (refused) {
        fuse_reply_err(req, refused);
        return;
    }
    const struct fuse_ctx* caller = fuse_req_ctx(req);
    fuse_ino_t ino = new_node(S_IFLNK | 0777, caller->uid, caller->gid);
    nodes[ino].data = strdup(link);
    // The length leaves out the terminator that strdup added, so size is what lstat should report
    // for a link.
    nodes[ino].size = nodes[ino].capacity = strlen(link);
    add_entry(parent, name, ino);
    touch(&nodes[parent]);
    fprintf(log_file, "symlink %lu %s %lu ", (unsigned long)parent, name, (unsigned long)ino);
    log_hex(link, strlen(link));
    log_line("%s", "");
    reply_entry(req, ino);
}

static int folder_empty(fuse_ino_t folder)
{
    for (size_t i = 0; i < entry_count; ++i)
        if (entries[i].folder == folder)
            return 0;
    return 1;
}

// Serves both unlink and rmdir, with folder telling which kind of thing the caller expects. Only
// the name goes: the node keeps its bytes, so a program that still has the file open can go on
// reading and writing it, and those writes are logged under the same inode number.
static void remove_name(fuse_req_t req, fuse_ino_t parent, const char* name, int folder)
{
    struct entry* gone = find(parent, name);
    if (!gone) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const int is_folder = S_ISDIR(nodes[gone->node].mode);
    if (is_folder != folder) {
        // rmdir on a file answers ENOTDIR, and unlink on a folder answers EISDIR.
        fuse_reply_err(req, folder ? ENOTDIR : EISDIR);
        return;
    }
    if (folder && !folder_empty(gone->node)) {
        fuse_reply_err(req, ENOTEMPTY);
        return;
    }
    nodes[gone->node].ctime = nodes[parent].mtime;
    remove_entry(gone);
    touch(&nodes[parent]);
    log_line("%s %lu %s", folder ? "rmdir" : "unlink", (unsigned long)parent, name);
    fuse_reply_err(req, 0);
}

static void on_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_name(req, parent, name, 0); }

static void on_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_name(req, parent, name, 1); }

static void on_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
                      unsigned int flags)
{
    struct entry* from = find(parent, name);
    // Flags ask for variants such as RENAME_NOREPLACE or RENAME_EXCHANGE. They are refused, not
    // ignored, because a plain rename would replace a target that the caller wanted kept.
    if (flags) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (!from) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (!loggable(newname) || !valid_node(newparent) || !S_ISDIR(nodes[newparent].mode)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    struct entry* to = find(newparent, newname);
    if (to == from || (to && to->node == from->node)) {
        fuse_reply_err(req, 0);  // the same file: nothing happens, as POSIX has it
        return;
    }
    if (to) {
        const int from_folder = S_ISDIR(nodes[from->node].mode), to_folder = S_ISDIR(nodes[to->node].mode);
        // A target can be replaced only by its own kind, and a folder only when it is empty. The
        // answers are ENOTEMPTY for a folder onto a full folder, EISDIR for a file onto a folder,
        // and ENOTDIR for a folder onto a file.
        if (from_folder != to_folder || (to_folder && !folder_empty(to->node))) {
            fuse_reply_err(req, to_folder ? (from_folder ? ENOTEMPTY : EISDIR) : ENOTDIR);
            return;
        }
        // The replaced name gets no unlink line of its own. Whoever replays the log has to take
        // the rename line as removing the old target and putting the new name in place in one
        // step.
        remove_entry(to);
    }
    // The number is copied out first, because add_entry may move the array that from points into.
    // The node itself is unchanged, so the file keeps its inode number under the new name.
    fuse_ino_t moved = from->node;
    remove_entry(from);
    add_entry(newparent, newname, moved);
    touch(&nodes[parent]);
    touch(&nodes[newparent]);
    log_line("rename %lu %s %lu %s", (unsigned long)parent, name, (unsigned long)newparent, newname);
    fuse_reply_err(req, 0);
}

static void on_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname)
{
    int refused = may_make(newparent, newname);
    // A second name for a folder could make the tree a loop, so only other nodes may be linked.
    // This is also how an unnamed file gets its first name, and its link count then goes from 0 to
    // 1.
    if (!refused && S_ISDIR(nodes[ino].mode))
        refused = EPERM;
    if (refused) {
        fuse_reply_err(req, refused);
        return;
    }
    add_entry(newparent, newname, ino);
    nodes[ino].ctime = nodes[newparent].mtime;
    touch(&nodes[newparent]);
    log_line("link %lu %lu %s", (unsigned long)ino, (unsigned long)newparent, newname);
    reply_entry(req, ino);
}

static void on_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    if (S_ISDIR(nodes[ino].mode)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // An empty file is left alone, so opening it with O_TRUNC adds no line for a change that did
    // not happen.
    if ((fi->flags & O_TRUNC) && nodes[ino].size) {
        resize(&nodes[ino], 0);
        touch(&nodes[ino]);
        log_line("truncate %lu 0", (unsigned long)ino);
    }
    fuse_reply_open(req, fi);
}

// Answers with the entry and the open file in one reply, as a create both looks up and opens. It
// fills the entry the same way as reply_entry, zero timeouts included.
static void reply_created(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = ino;
    e.generation = 1;
    stat_of(ino, &e.attr);
    fuse_reply_create(req, &e, fi);
}

static void on_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi)
{
    const struct entry* there = find(parent, name);
    // Without O_EXCL, a create of a regular file that is already there is just an open, and logs
    // at most a truncate. With O_EXCL, or when the name belongs to a folder or a link, control
    // falls through to may_make, which answers EEXIST.
    if (there && !(fi->flags & O_EXCL) && S_ISREG(nodes[there->node].mode)) {
        if ((fi->flags & O_TRUNC) && nodes[there->node].size) {
            resize(&nodes[there->node], 0);
            touch(&nodes[there->node]);
            log_line("truncate %lu 0", (unsigned long)there->node);
        }
        reply_created(req, there->node, fi);
        return;
    }
    int refused = may_make(parent, name);
    if (refused) {
        fuse_reply_err(req, refused);
        return;
    }
    const struct fuse_ctx* caller = fuse_req_ctx(req);
    fuse_ino_t ino = new_node(S_IFREG | (mode & 07777), caller->uid, caller->gid);
    add_entry(parent, name, ino);
    touch(&nodes[parent]);
    log_line("create %lu %s %lu", (unsigned long)parent, name, (unsigned long)ino);
    reply_created(req, ino, fi);
}

static void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    const struct node* n = &nodes[ino];
    // Both values are held to the bytes there are. In a file of 10 bytes, a read of 4 at offset 8
    // gives from 8 and length 2; at offset 12 it gives from 10 and length 0, which the reader sees
    // as the end of the file.
    const size_t from = (size_t)offset < n->size ? (size_t)offset : n->size;
    const size_t length = n->size - from < size ? n->size - from : size;
    fuse_reply_buf(req, n->data ? n->data + from : NULL, length);
}

static void on_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi)
{
    (void)fi;
    struct node* n = &nodes[ino];
    const size_t end = (size_t)offset + size;
    // A write past the end first grows the file, and resize clears the gap. With a size of 3, two
    // bytes written at offset 5 give an end of 7; bytes 3 to 6 are zeroed, then 5 and 6 are
    // overwritten. The log line holds only the written bytes, so a replay has to fill such a gap
    // with zeros itself.
    if (end > n->size) {
        int error = resize(n, end);
        if (error) {
            fuse_reply_err(req, -error);
            return;
        }
    }
    if (size)
        memcpy(n->data + offset, buf, size);
    touch(n);
    fprintf(log_file, "write %lu %lld ", (unsigned long)ino, (long long)offset);
    log_hex(buf, size);
    log_line("%s", "");
    fuse_reply_write(req, size);
}

static void on_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    (void)ino, (void)fi;
    // The kernel sends this at each close of a descriptor. A close promises nothing about the
    // disk, so it succeeds without a log line and must not be taken for an fsync.
    fuse_reply_err(req, 0);
}

static void on_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    (void)ino, (void)fi;
    fuse_reply_err(req, 0);
}

// fdatasync and fsync alike: what the model asks of either is the file's bytes and size.
static void on_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi)
{
    (void)datasync, (void)fi;
    if (drop_file_flushes)
        log_line("# fsync %lu dropped", (unsigned long)ino);
    else
        log_line("fsync %lu", (unsigned long)ino);
    fuse_reply_err(req, 0);
}

static void on_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    if (!S_ISDIR(nodes[ino].mode)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    fuse_reply_open(req, fi);
}

static void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)fi;
    char* buffer = malloc(size);
    if (!buffer) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    size_t used = 0;
    // Offsets count the entries: "." and ".." first, then the names in the order they were made.
    off_t next = 0;
    struct stat st;
    memset(&st, 0, sizeof st);
    for (size_t i = 0; i < entry_count + 2; ++i) {
        const char* name = i == 0 ? "." : i == 1 ? ".." : entries[i - 2].name;
        if (i >= 2 && entries[i - 2].folder != ino)
            continue;
        // Only this folder's entries are counted, so next is the position of the current one. An
        // offset of 2 passes over "." and ".." and starts at the first name; an offset at or
        // beyond the last entry leaves used at 0, which ends the listing.
        if (++next <= offset)
            continue;
        st.st_ino = i >= 2 ? entries[i - 2].node : ino;
        st.st_mode = i >= 2 ? nodes[entries[i - 2].node].mode : S_IFDIR;
        size_t wanted = fuse_add_direntry(req, buffer + used, size - used, name, &st, next);
        // When an entry does not fit, fuse_add_direntry writes nothing and returns the room it
        // would need. The entry is left for the next call, which comes back with the offset of the
        // last one that did fit.
        if (wanted > size - used)
            break;
        used += wanted;
    }
    fuse_reply_buf(req, buffer, used);
    free(buffer);
}

static void on_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi)
{
    (void)ino, (void)fi;
    fuse_reply_err(req, 0);
}

static void on_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi)
{
    (void)datasync, (void)fi;
    if (drop_folder_flushes)
        log_line("# fsyncdir %lu dropped", (unsigned long)ino);
    else
        log_line("fsyncdir %lu", (unsigned long)ino);
    fuse_reply_err(req, 0);
}

static void on_statfs(fuse_req_t req, fuse_ino_t ino)
{
    (void)ino;
    struct statvfs st;
    memset(&st, 0, sizeof st);
    st.f_bsize = st.f_frsize = 4096;
    // Fixed figures: 1 << 20 blocks of 4096 bytes make 4 GiB, all reported free however much has
    // been written, so a program that checks for space first finds it.
    st.f_blocks = st.f_bfree = st.f_bavail = 1 << 20;
    st.f_files = st.f_ffree = 1 << 20;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

// libfuse answers ENOSYS for an operation that has no handler here, such as mknod or fallocate, so
// it cannot change a file behind the log's back. A handler added for anything that changes the
// tree needs its own log line, written before the reply.
static const struct fuse_lowlevel_ops operations = {
    .init = on_init,
    .lookup = on_lookup,
    .forget = on_forget,
    .getattr = on_getattr,
    .setattr = on_setattr,
    .readlink = on_readlink,
    .mkdir = on_mkdir,
    .unlink = on_unlink,
    .rmdir = on_rmdir,
    .symlink = on_symlink,
    .rename = on_rename,
    .link = on_link,
    .open = on_open,
    .read = on_read,
    .write = on_write,
    .flush = on_flush,
    .release = on_release,
    .fsync = on_fsync,
    .opendir = on_opendir,
    .readdir = on_readdir,
    .releasedir = on_releasedir,
    .fsyncdir = on_fsyncdir,
    .statfs = on_statfs,
    .create = on_create,
};

// libfuse 3.14 has no operation for an unnamed file, so its request is answered here, as the
// kernel's protocol has it: the reply to a create, for a file that no name leads to.
static void make_unnamed(struct fuse_session* session, const struct fuse_in_header* in,
                         const struct fuse_create_in* arg)
{
    // The reply carries the request's unique number, by which the kernel finds the waiting caller.
    // The length starts as that of the header alone, which is the whole reply when there is an
    // error.
    struct fuse_out_header out = {sizeof out, 0, in->unique};
    struct fuse_entry_out entry;
    struct fuse_open_out opened;
    memset(&entry, 0, sizeof entry);
    memset(&opened, 0, sizeof opened);
    struct iovec parts[3] = {{&out, sizeof out}, {&entry, sizeof entry}, {&opened, sizeof opened}};
    int parts_sent = 1;
    if (!valid_node(in->nodeid) || !S_ISDIR(nodes[in->nodeid].mode)) {
        out.error = -ENOTDIR;
    } else {
        // The node gets no entry, so no lookup can reach it; the folder's number serves only the
        // check above and the log. The owner comes from the raw header, as there is no fuse_req_t
        // to ask for its context.
        fuse_ino_t ino = new_node(S_IFREG | (arg->mode & 07777), in->uid, in->gid);
        log_line("tmpfile %lu %lu", (unsigned long)in->nodeid, (unsigned long)ino);
        struct stat st;
        stat_of(ino, &st);
        entry.nodeid = ino;
        entry.generation = 1;
        entry.attr.ino = ino;
        entry.attr.mode = st.st_mode;
        entry.attr.nlink = 0;
        entry.attr.uid = st.st_uid;
        entry.attr.gid = st.st_gid;
        entry.attr.blksize = 4096;
        // new_node gives all three times the same value, so the one from mtime serves for each.
        entry.attr.atime = entry.attr.mtime = entry.attr.ctime = (uint64_t)st.st_mtim.tv_sec;
        entry.attr.atimensec = entry.attr.mtimensec = entry.attr.ctimensec = (uint32_t)st.st_mtim.tv_nsec;
        parts_sent = 3;
        // The kernel refuses a reply whose stated length differs from the bytes it receives, so
        // len has to grow together with parts_sent.
        out.len = sizeof out + sizeof entry + sizeof opened;
    }
    // One writev, since the FUSE device takes each write as one complete reply; sending the three
    // parts in separate calls would not work.
    if (writev(fuse_session_fd(session), parts, parts_sent) < 0)
        perror("power-cut-fs: reply");
}

// libfuse's own loop, but for the one request it does not know.
static int serve(struct fuse_session* session)
{
    struct fuse_buf buffer;
    memset(&buffer, 0, sizeof buffer);
    int received = 0;
    while (!fuse_session_exited(session)) {
        received = fuse_session_receive_buf(session, &buffer);
        // A signal may have interrupted the wait. Going back to the loop's condition lets the
        // session end if the signal handler has asked for it, and otherwise waits again.
        if (received == -EINTR)
            continue;
        if (received <= 0)
            break;
        const struct fuse_in_header* in = buffer.mem;
        // The order of the tests matters: when the request sits in a pipe, mem does not hold it,
        // and the length has to be known before the opcode and the arguments after the header are
        // read. With --no-tmpfile the request goes to libfuse like the rest.
        if (!no_tmpfile && !(buffer.flags & FUSE_BUF_IS_FD) &&
            (size_t)received >= sizeof *in + sizeof(struct fuse_create_in) && in->opcode == FUSE_TMPFILE)
            make_unnamed(session, in, (const struct fuse_create_in*)(in + 1));
        else
            fuse_session_process_buf(session, &buffer);
    }
    // libfuse allocates this buffer on the first receive and uses it again for later ones, so it
    // is freed once, after the loop.
    free(buffer.mem);
    fuse_session_reset(session);
    return received < 0 ? 1 : 0;
}

// Copies the tree under folder_fd into the folder node, logging it as it goes.
static int load(int folder_fd, fuse_ino_t folder)
{
    // closedir closes the descriptor it was given. The duplicate is spent on that, while folder_fd
    // stays open for the calls below and remains the caller's to close.
    DIR* dir = fdopendir(dup(folder_fd));
    if (!dir)
        return -1;
    int failed = 0;
    for (struct dirent* item; !failed && (item = readdir(dir));) {
        const char* name = item->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        struct stat st;
        // One name that the log cannot hold fails the whole copy; skipping it would leave the tree
        // different from SOURCE without a word. Links are not followed, so they are copied as
        // links.
        if (!loggable(name) || fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed = 1;
            break;
        }
        fuse_ino_t ino = new_node(st.st_mode, st.st_uid, st.st_gid);
        struct node* n = &nodes[ino];  // until a folder's load makes more nodes
        n->atime = st.st_atim;
        n->mtime = st.st_mtim;
        n->ctime = st.st_ctim;
        // Unlike on_mkdir and on_create, nothing here touches the parent, so folders keep the
        // times they have in SOURCE.
        add_entry(folder, name, ino);
        if (S_ISDIR(st.st_mode)) {
            log_line("mkdir %lu %s %lu", (unsigned long)folder, name, (unsigned long)ino);
            int inner = openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The folder's own line is logged before its contents, so every parent number in the
            // log has been introduced by the time it is used. From this call on n may be stale,
            // and this branch does not use it again.
            failed = inner < 0 || load(inner, ino) != 0;
            if (inner >= 0)
                close(inner);
        } else if (S_ISREG(st.st_mode)) {
            log_line("create %lu %s %lu", (unsigned long)folder, name, (unsigned long)ino);
            int file = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            // The checks run from left to right: resize must have made the buffer before pread
            // fills it, and a short read counts as a failure. An empty file passes, as reading 0
            // bytes returns 0.
            failed =
                file < 0 || resize(n, (size_t)st.st_size) != 0 || pread(file, n->data, n->size, 0) != (ssize_t)n->size;
            if (file >= 0)
                close(file);
            // An empty file is complete with its create line, so it gets no write line.
            if (!failed && n->size) {
                fprintf(log_file, "write %lu 0 ", (unsigned long)ino);
                log_hex(n->data, n->size);
                log_line("%s", "");
            }
        } else if (S_ISLNK(st.st_mode)) {
            // The extra byte keeps the buffer from having no room at all, which readlinkat
            // refuses. The size is then set to the length really read.
            failed = resize(n, (size_t)st.st_size + 1) != 0;
            ssize_t length = failed ? -1 : readlinkat(folder_fd, name, n->data, n->size);
            failed = length < 0;
            n->size = failed ? 0 : (size_t)length;
            if (!failed) {
                fprintf(log_file, "symlink %lu %s %lu ", (unsigned long)folder, name, (unsigned long)ino);
                log_hex(n->data, n->size);
                log_line("%s", "");
            }
        } else {
            failed = 1;  // devices and pipes have no place in a test's tree here
        }
    }
    closedir(dir);
    return failed ? -1 : 0;
}

int main(int argc, char* argv[])
{
    const char* paths[3];
    int path_count = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-tmpfile") == 0)
            no_tmpfile = 1;
        else if (strcmp(argv[i], "--drop-file-flushes") == 0)
            drop_file_flushes = 1;
        else if (strcmp(argv[i], "--drop-folder-flushes") == 0)
            drop_folder_flushes = 1;
        else if (argv[i][0] != '-' && path_count < 3)
            paths[path_count++] = argv[i];
        else
            path_count = 4;
    }
    if (path_count != 3) {
        fprintf(stderr, "usage: power-cut-fs [--no-tmpfile] [--drop-file-flushes] [--drop-folder-flushes] "
                        "SOURCE LOG MOUNTPOINT\n");
        return 2;
    }
    log_file = fopen(paths[1], "we");
    int source = open(paths[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat top;
    if (!log_file || source < 0 || fstat(source, &top) != 0) {
        perror("power-cut-fs");
        return 1;
    }
    // This has to be the first node made, so that the root gets number 1. load gives its children
    // higher numbers.
    fuse_ino_t root = new_node(top.st_mode, top.st_uid, top.st_gid);
    if (load(source, root) != 0) {
        fprintf(stderr, "power-cut-fs: cannot copy in %s\n", paths[0]);
        return 1;
    }
    close(source);
    log_line("sync");

    // libfuse is given the program's name alone, since the options were dealt with above and it
    // would reject them as unknown.
    char* fuse_argv[] = {argv[0], NULL};
    struct fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
    struct fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, NULL);
    fuse_opt_free_args(&args); /* parsed into the session, which keeps no pointer to them */
    if (!session)
        return 1;
    // Stays 1 unless serve is reached, so a failure to set the handlers or to mount is reported by
    // the exit status.
    int status = 1;
    // With these handlers SIGINT, SIGTERM and SIGHUP end the session instead of killing the
    // process, so the code below still unmounts. Each step is undone only if it succeeded, in the
    // reverse order.
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, paths[2]) == 0) {
            status = serve(session);
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    fclose(log_file);
    return status;
}
