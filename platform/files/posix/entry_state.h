// What the Linux file layer keeps of a source and a target beyond what the shared replace reads.
// Included by file_steps.h, once File is defined.
#pragma once

#include <string>

namespace platform::steps {

// The folder a walk reached through the given names alone, no link followed, and those names: a
// later walk of the same switch through the same folder starts there, so that a switch opens
// each folder once.
struct Reached {
    File folder;  // a path descriptor
    std::string folder_path;
    std::string given;  // the path as given, up to its last name
};

struct SourceState {
    File probe;          // the source as a path descriptor, looked at without opening it for reading
    bool sparse = true;  // may hold holes: false when every byte has its block
    Reached reached;     // for the target's walk
};

struct TargetState {
    File opened;  // reached, open for reading where this user may: its ACL and attributes are read through it
};

struct PendingState {};  // a pending file here is all in PendingFile's own members

}  // namespace platform::steps
