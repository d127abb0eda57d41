// The primitives the one replace (replace.cpp) is written with; each platform folder gives
// them (posix/files.cpp, win32/files.cpp). Internal to the file layer: the primitives look and
// act, and decide nothing that replace.cpp decides (what is missing, what is refused, what loss
// is tolerated, which leftover goes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::steps {

// What a primitive answers: done, or why not, as a cause the replace decides on and the
// system's own code for its words.
struct [[nodiscard]] Status {
    enum class Cause {
        none,
        missing,         // no such file or folder
        denied,          // no permission, or the system refuses the operation for this user
        cannot_store,    // the file system has no place for what was asked (no ACLs, no modes)
        held,            // another program holds the file for a moment (sharing, a lease)
        held_or_denied,  // refused as for a holder, though none was seen: waited out as held, and where
                         // it lasts, a refusal of this user's (a sticky folder under Wine)
        exists,          // the name is taken
        untrusted,       // a link on the way that link_trusted does not let the walk follow
        changed,         // the source is not what it was when looked at: other bytes, another size
        other,
    };
    Cause cause = Cause::none;
    unsigned long code = 0;  // errno, or a Windows error code

    bool failed() const { return cause != Cause::none; }
    bool is(Cause c) const { return cause == c; }
};
inline Status success() { return {}; }

// The operating system's words for a failed status ("Permission denied", "Access is denied.").
std::string words(const Status& status);

#ifdef _WIN32
using Native = void*;  // a HANDLE
inline constexpr char separators[] = "\\/";
#else
using Native = int;  // a file descriptor
inline constexpr char separators[] = "/";
#endif
Native invalid_native();
void close_native(Native native);

// An open file or folder, closed when it goes.
class File {
public:
    File() : m_native(invalid_native()) {}
    explicit File(Native native) : m_native(native) {}
    File(File&& other) noexcept : m_native(std::exchange(other.m_native, invalid_native())) {}
    File& operator=(File&& other) noexcept
    {
        std::swap(m_native, other.m_native);
        return *this;
    }
    File(const File&) = delete;
    ~File() { close(); }
    Native get() const { return m_native; }
    bool valid() const { return m_native != invalid_native(); }
    void close()
    {
        if (valid())
            close_native(std::exchange(m_native, invalid_native()));
    }

private:
    Native m_native;
};

// What an entry is once links are followed.
enum class Kind { absent, regular, folder, other };

// What tells one version of a file from another: which file, its size and its times.
struct Version {
    std::uint64_t device = 0;  // 0 on Windows, where the volume's serial number costs Wine a round
    std::uint64_t file = 0;    // the file's number on its volume (inode, file index)
    std::uint64_t size = 0;
    std::int64_t modified = 0, changed = 0;  // in the system's own units
    std::uint32_t attributes = 0;            // Windows' file attributes; 0 elsewhere
    bool operator==(const Version&) const = default;
    bool same_file(const Version& other) const { return device == other.device && file == other.file; }
};

// Which entry or file a path reaches, to compare two paths: equal identities write the same file.
struct Identity {
    std::uint64_t volume = 0, file = 0;
    std::string name;  // where the identity is a folder's and a name in it
    bool known = false;
    bool operator==(const Identity& other) const
    {
        return known && other.known && volume == other.volume && file == other.file && name == other.name;
    }
};

// The one trust rule of every walk: a link is followed only when it belongs to the user who
// follows it or to root. Lives in replace.cpp with the other decisions.
bool link_trusted(std::uint32_t link_owner, std::uint32_t user);

}  // namespace platform::steps

// What only one platform keeps of a source or a target: SourceState, TargetState. The shared
// replace never reads them.
#ifdef _WIN32
#include "win32/entry_state.h"
#else
#include "posix/entry_state.h"
#endif

namespace platform::steps {

// The source, looked at without being read (a FIFO is never opened for reading), then opened.
struct Source {
    std::string path;
    std::string refused_link;  // Cause::untrusted: the link on the way that was not followed
    Kind kind = Kind::absent;
    std::uint32_t mode = 0;      // permission bits, which a new target takes
    bool times_unsound = false;  // its times are a server's or a cached copy (FUSE, network): no version
    Version looked;              // as first looked at
    File file;                   // open for reading
    Version opened;              // of file when opened
    std::int64_t started = 0;    // the clock just before opened was read, in the units of Version's times
    SourceState state;
};
// What a look at an entry answers: the entry as far as it was seen, and whether that is all.
template <class Entry>
struct [[nodiscard]] Looked {
    Status status;
    Entry entry;
};
Status look(Source& source);         // from its path: kind and looked, and perhaps file
Status open_source(Source& source);  // fills file and opened; waits out a holder once
Status version_of(const File& file, Version& version);
Identity identity_of(const std::string& path);
bool is_link(const std::string& path);  // the entry itself is a symbolic link (a reparse point)
bool is_link(const Source& source);     // the same for the source's path, through its open file where it can

// How far apart two of this file's times may be and still read the same, in Version's units:
// the file system's step (whole seconds, FAT's two) and the clock's tick it stamps files with.
std::int64_t timestamp_step(const Version& version);
// Success when the first size bytes of a and b are equal; Cause::changed when they differ.
Status same_contents(const File& a, const File& b, std::uint64_t size);

// Whether a write by this process keeps a file's set-user-ID and set-group-ID bits
// (Linux: CAP_FSETID); true where files have none.
bool may_keep_set_id();

// What a replaced target keeps of its POSIX ids and mode; 0 where files have none (Windows).
struct Kept {
    std::uint32_t mode = 0;  // permission bits, with the set-id bits
    std::uint32_t owner = 0, group = 0;
};

// The folder a walk reached, where the pending file and the commit live.
struct Folder {
    std::string path;
    File file;                      // open where the platform works relative to it
    bool takes_no_removal = false;  // append-only or immutable: a name made in it stays for good
    bool listable = true;           // Linux: false where file is a path descriptor, which cannot be synced
};

// The target, looked at without writing anything.
struct Target {
    std::string path;           // as given
    std::string reached;        // the file a write reaches: path itself, or where its links lead
    Folder folder;              // reached's folder, as the walk reached it
    std::string name;           // reached's name in folder
    Kind kind = Kind::absent;   // of reached
    bool through_link = false;  // path is a link, or is reached through one
    bool made = false;  // Windows: reached was made here, empty, for a link that reached nothing; it goes with state
    bool write_protected = false;
    bool mount_point = false;  // Linux: reached is mounted there from elsewhere
    Identity identity;         // of reached, known when through_link
    std::uint64_t file = 0;    // reached's number on its volume, as in Version; 0 where unknown
    Kept kept;                 // of reached, when it is a regular file
    std::string refused_link;  // Cause::untrusted: the link on the way that was not followed
    TargetState state;
};
// Whether path, another file the switch keeps, surely reaches another file than the target,
// links followed: told without a look of its own (under Wine, four rounds to its server). False
// where it may be the target's.
bool surely_another_file(const Target& target, const std::string& path);

// From its path; held while a lease holder lets go. Where its folder is the one the source's
// walk reached through the same names, from there, which that walk then no longer holds: a
// switch opens each folder once.
Status look(Target& target, Source& beside);

// The look at path, as a value.
template <class Entry>
Looked<Entry> look_at(const std::string& path)
{
    Looked<Entry> looked;
    looked.entry.path = path;
    looked.status = look(looked.entry);
    return looked;
}

Status flush_folder(const Folder& folder);

// A file under a slot name is a leftover of an ended switch, and removed, only when it is a
// regular file reached without following a link, nobody holds or locks it, and nothing has
// written it for leftover_age: that covers the writers whose locks do not reach this far (another
// network client, a view through another FUSE mount, Wine beside Linux).
inline constexpr std::chrono::seconds leftover_age{60};
Status remove_if_unheld(const Folder& folder, const std::string& name);

// The names a pending file may take in its folder, and the one sweep of the leftovers under
// them. Defined in replace.cpp, which decides what goes; a platform's pending file asks it.
class Slots {
public:
    Slots(const Folder& folder, const std::string& target_name) : m_folder(folder), m_target_name(target_name) {}
    // Gives attempt each slot name in turn until one takes (into taken), freeing on the way a
    // leftover that stands in the name, and looks at every later slot too, so that no leftover
    // outlives the next switch by more than its age. It never lists the folder. Where every
    // slot is live, the last attempt's answer.
    Status take(const std::function<Status(const std::string&)>& attempt, std::string& taken) const;

private:
    const Folder& m_folder;
    const std::string& m_target_name;
};

// What carry() gives the pending file from the old target. others_rights stands in for
// access_list where the owner could not be carried: an access list under which the old owner
// and group keep their rights and the pending file's own group, where it differs, gets none of
// them; cannot_store where no access list can say that.
enum class Carried { owner, group, mode, flags, access_list, others_rights, attributes };

// The new content on its way to the target's name, in the shape of renameio's PendingFile: made
// in the target's folder private to this user (Linux: mode 0600), filled, given what it keeps
// only once whole, flushed, committed over the target. Until committed it is discarded when it
// goes, whatever way the switch ends. While it has a name, a signal that ends the program
// removes it, where signals can: guarded from the moment the name is this process's, never
// before. Each platform defines its members.
class PendingFile {
public:
    PendingFile(const Folder& folder, const Slots& slots) : m_folder(folder), m_slots(slots) {}
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // Unnamed where the file system offers that, else under a slot, and locked as a writer's.
    // mode: what it is to have once whole, for a file system that takes a mode only at creation;
    // replaced: the target it replaces, if it exists.
    Status create(std::uint32_t mode, const Target* replaced);
    // Copies exactly the source's size when opened, from the start of source.file;
    // Cause::changed when the source ended early or goes on past that size.
    Status copy(const Source& source);
    Status carry(Carried what, const Target& target);
    // A new target takes what a copy by cp gives the file it creates: the source's permission
    // bits within the folder's default access list where it has one, else within the umask.
    Status give_new_file_mode(std::uint32_t source_mode);
    Status flush();
    // Renames it over the target's name, naming it first where it has no name; refused where its
    // name no longer names this very file.
    Status commit(Target& target);

    const File& file() const { return m_file; }

private:
    const Folder& m_folder;
    const Slots& m_slots;
    File m_file;
    std::string m_name;  // empty while unnamed
    PendingState m_state;
};
// What a pending file on this platform can be given of an old target, in this order; the rest
// its file has as a copy's would (Windows: its creator as owner, and no mode).
std::span<const Carried> carried_here();

// For PendingFile::carry(Carried::attributes), which asks per extended attribute; both live in
// replace.cpp.
bool attribute_carried(const std::string& name);
bool attribute_loss_tolerated(const std::string& name, const Status& status);

}  // namespace platform::steps
