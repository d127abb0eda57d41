// File operations the program relies on: the existence test and the whole-file replace.
// Knows no toolkit and no variant; the backends are posix/ and win32/.
#pragma once

#include <string>
#include <string_view>

// True when path names an existing entry that, after links are followed, is not a directory.
// A missing entry, a directory, a dangling link or a missing folder on the way all give false.
bool FileExists(const std::string& path);

namespace platform {

// "Data", the native separator and file_name: a path relative to the current folder.
std::string data_path(std::string_view file_name);

enum class ReplaceError {
    none,
    source_not_regular,      // a FIFO, a device, a socket: never opened for copying
    source_changed,          // the source's size changed while it was being copied
    target_write_protected,  // no write permission, read-only attribute or immutable flag
    system,                  // anything else; system_text holds the operating system's words
};

struct ReplaceResult {
    ReplaceError error = ReplaceError::none;
    std::string system_text;

    bool ok() const { return error == ReplaceError::none; }
};

// Replaces target with a whole copy of source. Atomic: target keeps its old bytes until
// the new ones are complete and on disk, then holds all of source's; a failure removes
// every temporary file. A target that is a link keeps its link: the file it points to is
// replaced. A replaced target keeps its permissions; a new one takes the source's.
ReplaceResult replace_file(const std::string& source, const std::string& target);

}  // namespace platform
