// The walk of a path, component by component, on Windows.
#include "win32/walk.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <vector>

#include <winioctl.h>
#include <winternl.h>
#include <sddl.h>
#include <aclapi.h>

#include "win32/paths.h"
#include "win32/security.h"
#include "win32/status.h"
#include "windows/system_function.h"
#include "windows/wide.h"

namespace platform::win32 {
namespace {

using steps::Status;
using Cause = Status::Cause;

constexpr int link_limit = 40;  // as on Linux
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD as_folder_on_the_way = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;

// The names in text, in order: empty ones and "." are no step.
std::deque<std::wstring> components(const std::wstring& text)
{
    std::deque<std::wstring> names;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find_first_of(L"\\/", start), text.size());
        if (end > start && text.compare(start, end - start, L".") != 0)
            names.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The path up to its last name, as given: empty for a name alone.
std::wstring folder_part(const std::wstring& path)
{
    const std::size_t last = path.find_last_of(L"\\/");
    return last == std::wstring::npos ? std::wstring() : path.substr(0, last);
}

// Where an absolute path starts, as a folder Windows opens ("C:\", "\\server\share\",
// "\\?\Volume{...}\"), and how long that part of the path is.
std::size_t root_length(const std::wstring& path)
{
    auto after_names = [&](std::size_t from, int names) {
        for (std::size_t at = from; names > 0; --names) {
            at = path.find_first_of(L"\\/", at);
            if (at == std::wstring::npos)
                return path.size();
            from = ++at;
        }
        return from;
    };
    if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
        const std::wstring first = path.substr(4, path.find_first_of(L"\\/", 4) - 4);
        const bool three = _wcsicmp(first.c_str(), L"UNC") == 0 || _wcsicmp(first.c_str(), L"GLOBALROOT") == 0;
        return after_names(4, three ? 3 : 1);
    }
    if (path.starts_with(L"\\\\"))
        return after_names(2, 2);
    return path.size() >= 3 && path[1] == L':' ? 3 : 1;
}

// A link's owner in the terms of the one trust rule (link_trusted): root's part is played by
// the system's own accounts (the system, the Administrators group that owns what an elevated
// program makes, TrustedInstaller), the user's by the switching user.
constexpr std::uint32_t system_owner = 0, switching_owner = 1, other_owner = 2;

std::uint32_t owner_of(HANDLE link)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return other_owner;  // an owner that cannot be read vouches for nothing
    PSID user = switching_user();
    PSID installer = nullptr;
    const bool system_account =
        IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
        (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer) &&
         EqualSid(owner, installer));
    const std::uint32_t answer = system_account                  ? system_owner
                                 : user && EqualSid(owner, user) ? switching_owner
                                                                 : other_owner;
    if (installer)
        LocalFree(installer);
    LocalFree(descriptor);
    return answer;
}

// What a link (a reparse point that stands for another name) reads. Its own layout, as the
// system's headers keep it only for drivers.
struct LinkData {
    ULONG tag;
    USHORT data_length, reserved;
    USHORT substitute_offset, substitute_length, print_offset, print_length;
    ULONG flags;  // symbolic links only; a junction's names start here
};
constexpr ULONG relative_link = 1;  // SYMLINK_FLAG_RELATIVE

// Where an open link points: a path as Win32 opens it, and whether it is relative to the link's
// folder. False for a link of a kind this walk does not know how to follow.
bool read_link(HANDLE link, std::wstring& text, bool& relative)
{
    std::vector<char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                         &got, nullptr) ||
        got < sizeof(LinkData) - sizeof(ULONG))
        return false;
    LinkData data{};
    std::memcpy(&data, buffer.data(), std::min<std::size_t>(got, sizeof data));
    std::size_t names_at = offsetof(LinkData, flags);
    if (data.tag == IO_REPARSE_TAG_SYMLINK)
        names_at += sizeof(ULONG);
    else if (data.tag != IO_REPARSE_TAG_MOUNT_POINT)
        return false;
    relative = data.tag == IO_REPARSE_TAG_SYMLINK && (data.flags & relative_link);
    const std::size_t start = names_at + data.substitute_offset;
    if (start + data.substitute_length > got || data.substitute_length == 0)
        return false;
    text.assign(data.substitute_length / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), buffer.data() + start, text.size() * sizeof(wchar_t));
    // The system's own names: "\??\C:\x" is "\\?\C:\x" to Win32, "\Device\..." under GLOBALROOT.
    if (!relative && text.starts_with(L"\\??\\"))
        text = L"\\\\?\\" + text.substr(4);
    else if (!relative && text.starts_with(L"\\"))
        text = L"\\\\?\\GLOBALROOT" + text;
    return true;
}

bool is_link(HANDLE entry)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
}

bool is_folder(HANDLE entry)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The system error an ntdll status stands for.
ULONG error_of(LONG status)
{
    using ToError = ULONG NTAPI(LONG);
    static auto* const to_error = system_function<ToError>(L"ntdll.dll", "RtlNtStatusToDosError");
    return to_error ? to_error(status) : ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

HANDLE open_in(HANDLE folder, const std::wstring& name, DWORD access, DWORD share, DWORD disposition, DWORD options,
               DWORD attributes, void* security)
{
    using Create = LONG NTAPI(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG, ULONG,
                              ULONG, ULONG, void*, ULONG);
    static auto* const create = system_function<Create>(L"ntdll.dll", "NtCreateFile");
    if (!create) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(name.size() * sizeof(wchar_t)), const_cast<wchar_t*>(name.c_str())};
    OBJECT_ATTRIBUTES object{};
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, folder, security);
    IO_STATUS_BLOCK io{};
    HANDLE opened = INVALID_HANDLE_VALUE;
    const LONG status = create(&opened, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                               options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) {
        const ULONG error = error_of(status);
        // CreateFileW's word for a name that is taken.
        SetLastError(error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error);
        return INVALID_HANDLE_VALUE;
    }
    return opened;
}

// Through ntdll, where SetFileInformationByHandle passes it on unchanged on Windows: Wine's turns
// the name into a full path first, which a rename inside a folder handle cannot take.
bool rename_in(HANDLE file, HANDLE folder, const std::wstring& name, bool posix)
{
    using SetInformation = LONG NTAPI(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, ULONG);
    static auto* const set = system_function<SetInformation>(L"ntdll.dll", "NtSetInformationFile");
    if (!set) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    constexpr ULONG rename_information = 10, rename_information_ex = 65;
    constexpr ULONG replace_if_exists = 0x1, posix_semantics = 0x2;
    // FILE_RENAME_INFORMATION: a BOOLEAN, or the flags of its extended form, in the same place.
    struct Header {
        ULONG flags;
        HANDLE folder;
        ULONG name_length;
    };
    std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t));
    const Header header{posix ? replace_if_exists | posix_semantics : TRUE, folder,
                        static_cast<ULONG>(name.size() * sizeof(wchar_t))};
    std::memcpy(buffer.data(), &header, sizeof header);
    std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), name.c_str(), name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    const LONG status = set(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                            posix ? rename_information_ex : rename_information);
    if (status < 0) {
        SetLastError(error_of(status));
        return false;
    }
    return true;
}

Reached reached_by(Walked& walked, const std::string& path)
{
    Reached reached;
    const std::wstring given = folder_part(widen(path));
    if (walked.through_link || given.empty() || !walked.folder.valid())
        return reached;
    reached.folder = std::move(walked.folder);
    reached.folder_path = walked.folder_path;
    reached.given = given;
    return reached;
}

Status walk(const std::string& path, const OpenLast& open_last, Walked& walked, DWORD folder_access, Reached* from)
{
    walked = Walked{};
    std::wstring given = widen(path);
    std::deque<std::wstring> ahead = components(given);
    const bool plain_relative = given.find(L':') == std::wstring::npos && !given.starts_with(L"\\") &&
                                !given.starts_with(L"/") && std::find(ahead.begin(), ahead.end(), L"..") == ahead.end();
    steps::File here;     // the folder reached, open
    HANDLE at = nullptr;  // the same, or null while it is still the current folder
    std::wstring trail;   // the folders entered, as a path
    // Starts the walk over at an absolute path's root, with its names ahead of what was left.
    auto restart_at = [&](std::wstring absolute) -> Status {
        absolute = full_path(absolute);  // resolves "..", as Windows does, by the names alone
        const std::size_t root = root_length(absolute);
        trail = absolute.substr(0, root);
        while (trail.size() > 1 && (trail.back() == L'\\' || trail.back() == L'/'))
            trail.pop_back();
        here = steps::File(CreateFileW((trail + L"\\").c_str(), as_folder_on_the_way, share_all, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!here.valid())
            return status_of(GetLastError());
        at = here.get();
        std::deque<std::wstring> more = components(absolute.substr(root));
        ahead.insert(ahead.begin(), more.begin(), more.end());
        return {};
    };
    if (from && from->folder.valid() && !ahead.empty() && folder_part(given) == from->given) {
        here = std::move(from->folder);
        at = here.get();
        trail = std::move(from->folder_path);
        ahead.erase(ahead.begin(), ahead.end() - 1);
    } else if (plain_relative) {
        // Windows reaches a relative path's first name through the current folder's path, and so
        // does this walk; the current folder is opened only for an entry right in it.
        trail = L".";
        if (ahead.size() == 1) {
            auto open_current = [&](DWORD access) {
                return steps::File(
                    CreateFileW(L".", access, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            };
            here = open_current(as_folder_on_the_way | folder_access);
            if (!here.valid())
                here = open_current(as_folder_on_the_way);
            if (!here.valid())
                return status_of(GetLastError());
            at = here.get();
        }
    } else {
        ahead.clear();
        if (Status started = restart_at(given); started.failed())
            return started;
    }
    if (ahead.empty())
        return status_of(ERROR_FILE_NOT_FOUND);
    for (int links = 0; !ahead.empty();) {
        const std::wstring name = std::move(ahead.front());
        ahead.pop_front();
        const bool last = ahead.empty();
        // The folder the entry is in, unless the entry turns out to be a link, takes folder_access.
        auto open_folder = [&](DWORD access) {
            return at ? open_in(at, name, access, share_all, FILE_OPEN)
                      : CreateFileW(name.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        };
        HANDLE opened = INVALID_HANDLE_VALUE;
        if (last)
            opened = open_last(at, name);
        else if (ahead.size() == 1 && folder_access)
            opened = open_folder(as_folder_on_the_way | folder_access);
        if (!last && opened == INVALID_HANDLE_VALUE)
            opened = open_folder(as_folder_on_the_way);
        steps::File entry(opened);
        if (!entry.valid()) {
            const DWORD error = GetLastError();
            if (!last)
                return status_of(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
            walked.folder_path = std::move(trail);
            walked.name = name;
            walked.entry_error = error;
            walked.folder = std::move(here);
            return {};
        }
        if (is_link(entry.get())) {
            if (!steps::link_trusted(owner_of(entry.get()), switching_owner)) {
                walked.refused_link = narrow(name);
                return {Cause::untrusted, ERROR_ACCESS_DENIED};
            }
            if (++links > link_limit)
                return status_of(ERROR_CANT_RESOLVE_FILENAME);
            std::wstring text;
            bool relative = false;
            if (!read_link(entry.get(), text, relative))
                return status_of(ERROR_CANT_RESOLVE_FILENAME);
            walked.through_link = true;
            if (relative)
                text = trail.append(L"\\").append(text);
            if (Status started = restart_at(text); started.failed())
                return started;
            if (ahead.empty())
                return status_of(ERROR_FILE_NOT_FOUND);  // a link to a drive's root names no file
            continue;
        }
        if (last) {
            walked.folder_path = std::move(trail);
            walked.name = name;
            walked.entry = std::move(entry);
            walked.folder = std::move(here);
            return {};
        }
        if (!is_folder(entry.get()))
            return status_of(ERROR_PATH_NOT_FOUND);
        here = std::move(entry);
        at = here.get();
        trail += L"\\" + name;
    }
    return {};
}

}  // namespace platform::win32
