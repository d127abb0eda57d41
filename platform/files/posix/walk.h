// One walk of a path on Linux, component by component from the current folder: each component is
// opened relative to the folder before it without following links, and a link is followed only
// under the one trust rule (steps::link_trusted), at most 40 of them, as the kernel allows. Every
// later step of a switch works through the folder the walk gave, never through the path again.
#pragma once

#include <string>
#include <sys/stat.h>

#include "file_steps.h"

namespace platform::posix {

struct Walked {
    steps::File folder;         // the folder that holds the entry, opened as a path descriptor
    std::string folder_path;    // that folder as a path from where the walk started ("." for it)
    std::string name;           // the entry's name in folder
    bool found = false;         // the entry exists; entry says what it is
    struct statx entry {};      // the entry itself, never a link
    bool through_link = false;  // a link was followed on the way
    std::string refused_link;   // Cause::untrusted: the name of the link that was not followed
    std::string unsearchable;   // EACCES: the folder that could not be searched, as a path
};

enum class Follow { trusted_links, any_link };

// Walks path to its last entry, links followed. A missing last entry is found false with folder
// open; a missing folder on the way is Cause::missing, with through_link set as far as known. A
// path in the folder from reached starts there, and takes it.
steps::Status walk(const std::string& path, Follow follow, Walked& walked, steps::Reached* from = nullptr);

// What a later walk can start from (steps::Reached); nothing where the walk followed a link.
steps::Reached reached_by(Walked& walked, const std::string& path);

}  // namespace platform::posix
