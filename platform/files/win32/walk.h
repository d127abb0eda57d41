// One walk of a path on Windows, component by component: each component is opened relative to
// the folder before it as itself, a link (a symbolic link, a junction) opened as the link, and a
// link is followed only under the one trust rule (steps::link_trusted), then walked the same way
// from where it points, at most 40 of them. Every later step of a switch works inside the folder
// the walk gave (open_in), never through the path again.
#pragma once

#include <functional>
#include <string>

#include <windows.h>

#include "file_steps.h"

namespace platform::win32 {

struct Walked {
    steps::File folder;         // the folder that holds the entry
    std::wstring folder_path;   // that folder as a path, for words and for Wine's look at names
    std::wstring name;          // the entry's name in folder
    steps::File entry;          // the entry itself, as open_last opened it; invalid where it failed
    DWORD entry_error = 0;      // why open_last failed: ERROR_FILE_NOT_FOUND for a missing entry
    bool through_link = false;  // a link was followed on the way
    std::string refused_link;   // Cause::untrusted: the name of the link that was not followed
    std::wstring path() const { return folder_path + L"\\" + name; }
};

using steps::Reached;
// What a later walk can start from (steps::Reached); nothing where the walk followed a link.
Reached reached_by(Walked& walked, const std::string& path);

// Opens name inside folder, a link at name as the link itself. disposition and options are
// NtCreateFile's (FILE_OPEN, FILE_CREATE; FILE_DELETE_ON_CLOSE, ...), the rest CreateFileW's;
// the last error says why it failed, in CreateFileW's terms.
HANDLE open_in(HANDLE folder, const std::wstring& name, DWORD access, DWORD share, DWORD disposition, DWORD options = 0,
               DWORD attributes = 0, void* security = nullptr);

// Renames file to name inside folder, replacing what is there. posix: Windows 10's rename that
// takes a target a reader holds, as on Linux (FILE_RENAME_POSIX_SEMANTICS), which older systems
// refuse with ERROR_INVALID_PARAMETER. The last error says why it failed.
bool rename_in(HANDLE file, HANDLE folder, const std::wstring& name, bool posix);

// Opens the last entry of a walk inside its folder, as open_in does, with the access its user needs.
using OpenLast = std::function<HANDLE(HANDLE folder, const std::wstring& name)>;

// Walks path to its last entry, links followed where trusted, and opens that with open_last. A
// missing folder on the way is Cause::missing; the last entry's own failure is left to the caller.
// The folder that holds the entry is opened with folder_access too, where that is allowed. A
// path in the folder from reached starts there, and takes it.
steps::Status walk(const std::string& path, const OpenLast& open_last, Walked& walked, DWORD folder_access = 0,
                   Reached* from = nullptr);

}  // namespace platform::win32
