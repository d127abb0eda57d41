// What the Windows file layer keeps of a source and a target beyond what the shared replace reads.
// Included by file_steps.h, once File is defined.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::steps {

struct SourceState {
    File probe;  // the source open for its attributes, where it could not be opened for reading at once
};

struct TargetState {
    std::uint32_t attributes = 0;  // the attributes a new file can be given
    std::vector<char> security;    // the DACL, empty when none could be read
    File made;                     // the made file (Target::made), removed when this closes
};

}  // namespace platform::steps
