// Windows error codes as the file layer's Status, shared by the Windows primitives.
#pragma once

#include <windows.h>

#include "file_steps.h"

namespace platform::win32 {

inline steps::Status status_of(DWORD error)
{
    using Cause = steps::Status::Cause;
    switch (error) {
    case ERROR_SUCCESS:
        return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return {Cause::missing, error};
    case ERROR_ACCESS_DENIED:
        return {Cause::denied, error};
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return {Cause::held, error};  // another program holds the file in a way Windows refuses for a moment
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return {Cause::exists, error};
    default:
        return {Cause::other, error};
    }
}
inline steps::Status last_error() { return status_of(GetLastError()); }

}  // namespace platform::win32
