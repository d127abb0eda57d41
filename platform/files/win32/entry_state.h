// What the Windows file layer keeps of a source, a target and a pending file beyond what the shared replace reads.
// Included by file_steps.h, once File is defined.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::steps {

// The folder a walk reached through the given names alone, no link followed, and those names: a
// later walk of the same switch through the same folder starts there, so that a switch opens
// each folder once.
struct Reached {
    File folder;
    std::wstring folder_path;
    std::wstring given;  // the path as given, up to its last name
};

struct SourceState {
    File probe;       // the source open for its attributes, where it could not be opened for reading at once
    Reached reached;  // for the target's walk
};

struct TargetState {
    std::uint32_t attributes = 0;  // the attributes a new file can be given
    std::vector<char> security;    // the DACL, empty when none could be read
    File made;                     // the made file (Target::made), removed when this closes
    bool measured = false;         // size and modified were read
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // its last write, in Version's units
};

struct PendingState {
    bool guarded = false;  // marked to go with its writer, and locked
};

}  // namespace platform::steps
