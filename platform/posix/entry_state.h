// What the Linux file layer keeps of a source and a target beyond what the shared replace reads.
// Included by file_steps.h, once File is defined.
#pragma once

namespace platform::steps {

struct SourceState {
    File probe;          // the source as a path descriptor, looked at without opening it for reading
    bool sparse = true;  // may hold holes: false when every byte has its block
};

struct TargetState {
    File opened;  // reached, open for reading where this user may: its ACL and attributes are read through it
};

}  // namespace platform::steps
