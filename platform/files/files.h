// File operations the program relies on: the existence test and the whole-file replace.
// Knows no toolkit and no variant; the backends are posix/ and win32/.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// True when path names an existing entry that, after links are followed, is not a directory.
// A missing entry, a directory, a dangling link or a missing folder on the way all give false.
bool FileExists(const std::string& path);

namespace platform {

// "Data", the native separator and file_name: a path relative to the current folder.
std::string data_path(std::string_view file_name);

// What FileExists cannot tell apart: absent, or hidden behind a folder this user may not search.
struct [[nodiscard]] Presence {
    enum class State { present, absent, unreadable } state;
    std::string system_text;  // unreadable: the operating system's words ("Permission denied")
    std::string folder;       // unreadable: the folder that cannot be searched, as a path
};
Presence presence_of(const std::string& path);

enum class ReplaceError {
    none,
    source_missing,          // the source vanished after the existence test
    source_not_regular,      // a FIFO, a device, a socket: never opened for copying
    source_changed,          // the source was written, truncated or replaced while it was copied
    target_not_regular,      // the file a replace would write, links followed, is a device, FIFO or socket
    target_mount_point,      // that file is a mount point (a bind mount): no rename can replace it
    target_reaches_kept,     // target is a link to one of the files that must be kept; see kept_index
    target_write_protected,  // no write permission, read-only attribute or immutable flag
    folder_write_protected,  // target's folder takes no replacement (append-only, immutable); see name
    folder_not_writable,     // this user may make no file in target's folder; see name, system_text
    target_link_missing,     // target is a link to nothing: no file is created through it
    link_untrusted,          // a link on the way to source or target belongs neither to this user nor
                             // to root; see name
    target_owned_by_other,   // the rights of target's owner and group cannot be kept for them, or
                             // its folder lets only its owner replace it (sticky)
    kept_reaches_target,     // one of the kept files is a link to target; see kept_index
    target_in_use,           // another program held the target open throughout the wait for it
    source_in_use,           // another program held the source, sharing no reading, throughout the wait
    not_durable,             // target was replaced, but flushing its folder failed: system_text says why
    system,                  // anything else; system_text holds the operating system's words
};

struct [[nodiscard]] ReplaceResult {
    ReplaceError error = ReplaceError::none;
    std::string system_text;
    std::size_t kept_index = 0;  // target_reaches_kept, kept_reaches_target: the index into keep
    std::string name;            // link_untrusted: the link not followed; folder_*: the folder, as shown

    // True when target now holds source's bytes (not_durable included: the replace happened).
    bool replaced() const { return error == ReplaceError::none || error == ReplaceError::not_durable; }
};

// Replaces target with a whole copy of source. Atomic: target keeps its old bytes until
// the new ones are complete and on disk, then holds all of source's; a failure removes
// every temporary file. A target that is a link keeps its link: the file it points to is
// replaced. A replaced target keeps what a copy into it would keep: its permissions, owner
// and group where allowed, ACL, extended attributes (Windows: attributes, security).
// A new one takes the source's permissions as cp gives them: within the umask, or within the
// folder's default ACL. The temporary file is private to this user until it is whole. Every
// path is walked a component at a time, and a link on the way is followed only when it
// belongs to this user or to root.
// The files in keep are never written: a target that is a link to one of them is refused
// (target_reaches_kept), except when it links to source itself, which is then already in
// place and nothing is written.
ReplaceResult replace_file(const std::string& source, const std::string& target,
                           std::span<const std::string> keep = {});

}  // namespace platform
