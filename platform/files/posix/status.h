// errno as the file layer's Status, shared by the Linux primitives.
#pragma once

#include <cerrno>

#include "file_steps.h"

namespace platform::posix {

// True for a refusal that only says the file system cannot store the thing asked for.
inline bool cannot_store(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

inline steps::Status status_of(int error)
{
    using Cause = steps::Status::Cause;
    const auto code = static_cast<unsigned long>(error);
    switch (error) {
    case 0:
        return {};
    case ENOENT:
        return {Cause::missing, code};
    case EACCES:
    case EPERM:
        return {Cause::denied, code};
    case EEXIST:
        return {Cause::exists, code};
    case EWOULDBLOCK:
        return {Cause::held, code};  // a lease holder, given time to let go
    default:
        return {cannot_store(error) ? Cause::cannot_store : Cause::other, code};
    }
}
inline steps::Status last_error() { return status_of(errno); }

}  // namespace platform::posix
