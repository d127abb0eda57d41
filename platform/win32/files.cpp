// The file test and the atomic whole-file replace on Windows.
#include "files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <ntsecapi.h>

#include "win32/wide.h"

namespace {

using platform::ReplaceError;
using platform::ReplaceResult;
using platform::win32::narrow;
using platform::win32::widen;

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept
    {
        reset(std::exchange(other.m_handle, INVALID_HANDLE_VALUE));
        return *this;
    }
    ~Handle() { close(); }
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    void reset(HANDLE handle)
    {
        close();
        m_handle = handle;
    }
    void close()
    {
        if (valid())
            CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows' own words for error, without the line break it ends with.
std::string system_text(DWORD error)
{
    wchar_t* buffer = nullptr;
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : L"Error " + std::to_wstring(error);
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'\t'))
        text.pop_back();
    return narrow(text);
}

// Every step below answers with a ReplaceResult: none to go on, anything else to stop with.
ReplaceResult failure(ReplaceError error) { return {error, {}}; }
ReplaceResult system_failure(DWORD error) { return {ReplaceError::system, system_text(error)}; }
bool failed(const ReplaceResult& result) { return result.error != ReplaceError::none; }

bool not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Another program holds the file in a way that makes Windows refuse for a moment.
bool held_error(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Runs attempt until it succeeds or fails for another reason than a holder, for about two
// seconds. attempt returns 0 or a Windows error.
template <typename Attempt>
DWORD waiting_out_holders(Attempt attempt)
{
    for (int round = 0;; ++round) {
        DWORD error = attempt();
        if (!held_error(error) || round == 40)
            return error;
        Sleep(50);
    }
}

// Opens path for its attributes only, links followed unless told; any program may hold it open.
Handle open_for_attributes(const std::wstring& path, DWORD access = FILE_READ_ATTRIBUTES, bool follow = true)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return Handle(CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
}

std::wstring folder_of(const std::wstring& path)
{
    auto separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? L"." : path.substr(0, separator);
}

std::wstring name_of(const std::wstring& path)
{
    auto separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

std::wstring full_path(const std::wstring& path)
{
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return path;
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

// A path Windows reaches even past MAX_PATH where long paths are not switched on: the "\\?\"
// form of its full path once that, with room more characters, would be too long.
std::wstring reachable(const std::wstring& path, std::size_t room = 0)
{
    if (path.starts_with(L"\\\\?\\"))
        return path;
    const std::wstring full = full_path(path);
    if (full.size() + room < MAX_PATH)
        return path;
    return full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
}

// The path of the file a handle reaches, links followed, with its drive; empty if Windows cannot say.
// It asks the system for every drive letter, so it is kept for the rare target that is a link.
std::wstring final_path(HANDLE handle)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return {};
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        buffer.resize(length + 1);
    }
}

// The path of the file a handle reaches inside its volume, without the drive: one cheap query.
std::wstring volume_path(HANDLE handle)
{
    std::vector<char> buffer(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t));
    for (;;) {
        auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
        if (GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(buffer.size())))
            return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (GetLastError() != ERROR_MORE_DATA || buffer.size() > 1 << 17)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

bool same_path(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The form SetFileInformationByHandle takes for a rename: an NT path ("\??\C:\...").
std::wstring nt_path(const std::wstring& full)
{
    if (full.starts_with(L"\\\\?\\"))
        return L"\\??\\" + full.substr(4);
    if (full.starts_with(L"\\\\"))
        return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

std::uint64_t combine(DWORD high, DWORD low) { return static_cast<std::uint64_t>(high) << 32 | low; }

// Which file a handle reaches. Reading it asks for the volume's serial number, which costs
// Wine a round through its mount manager, so it is read only for a target that is a link.
struct Identity {
    DWORD volume = 0;
    std::uint64_t index = 0;
    bool operator==(const Identity&) const = default;
};

bool read_identity(HANDLE handle, Identity& identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    identity = {info.dwVolumeSerialNumber, combine(info.nFileIndexHigh, info.nFileIndexLow)};
    return true;
}

// What tells one version of an open file from another: its size and times. The handle
// keeps the file it was opened on, so its identity cannot change under it.
struct Version {
    std::uint64_t size = 0;
    LONGLONG last_write = 0, change = 0;
    DWORD attributes = 0;
    bool operator==(const Version&) const = default;
};

bool read_version(HANDLE handle, Version& version)
{
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        return false;
    version = {static_cast<std::uint64_t>(standard.EndOfFile.QuadPart), basic.LastWriteTime.QuadPart,
               basic.ChangeTime.QuadPart, basic.FileAttributes};
    return true;
}

// The attributes of an open file, with FILE_ATTRIBUTE_REPARSE_POINT for a link opened as one.
bool read_attributes(HANDLE handle, DWORD& attributes)
{
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
        return false;
    attributes = info.FileAttributes;
    return true;
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// This process's start as the system counts it, which tells it from a later one with its id.
std::uint64_t start_time_of(HANDLE process)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return combine(created.dwHighDateTime, created.dwLowDateTime);
}

// Whether the process that named a temporary file may still be writing it. A process this
// user may not look at counts as running.
bool still_running(DWORD pid, std::uint64_t start)
{
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid())
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE)
        return false;
    return start_time_of(process.get()) == start;
}

// Reads a number in base 10 or 16 from text at position, moving past it; false if none is there.
bool read_number(const std::wstring& text, std::size_t& position, std::uint64_t& value, int base)
{
    std::size_t begin = position;
    value = 0;
    for (; position < text.size(); ++position) {
        wchar_t c = text[position];
        int digit = c >= L'0' && c <= L'9' ? c - L'0' : base == 16 && c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
        if (digit < 0)
            break;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return position > begin && position - begin <= 20;
}

// A temporary file's name: "." target ".<pid>.<start>.<16 hex digits>.tmp".
std::wstring temporary_name(const std::wstring& target_name)
{
    static const std::wstring owner = [] {
        return widen(decimal(GetCurrentProcessId()) + "." + decimal(start_time_of(GetCurrentProcess())));
    }();
    // Unguessable, so that nobody can place a file under that name first; not secret.
    std::uint64_t random = 0;
    if (!RtlGenRandom(&random, sizeof random)) {
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        random = static_cast<std::uint64_t>(counter.QuadPart) * 0x9e3779b97f4a7c15u;
    }
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring name = L"." + target_name + L"." + owner + L".";
    for (int shift = 60; shift >= 0; shift -= 4)
        name += digits[(random >> shift) & 0xf];
    return name + L".tmp";
}

// Removes the temporary files of switches to target_name in folder that ended without
// cleaning up (a killed process, a power loss), and never one a running process still writes.
void remove_stale_temporaries(const std::wstring& folder, const std::wstring& target_name)
{
    const std::wstring prefix = L"." + target_name + L".";
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW((folder + L"\\" + prefix + L"*.tmp").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        std::size_t position = prefix.size();
        std::uint64_t pid = 0, start = 0, random = 0;
        if (!same_path(name.substr(0, prefix.size()), prefix) || !read_number(name, position, pid, 10) ||
            name[position++] != L'.' || !read_number(name, position, start, 10) || name[position++] != L'.')
            continue;
        std::size_t random_begin = position;
        if (!read_number(name, position, random, 16) || position - random_begin != 16 ||
            name.substr(position) != L".tmp")
            continue;
        if (pid > MAXDWORD || still_running(static_cast<DWORD>(pid), start))
            continue;
        DeleteFileW((folder + L"\\" + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The source, checked for its type before any read and then opened for reading.
struct Source {
    Handle file;
    Version before;
};

ReplaceResult open_source(const std::wstring& path, Source& source)
{
    // Opened for its attributes first: a pipe is never opened for reading, which could block.
    Handle probe = open_for_attributes(path);
    if (!probe.valid())
        return not_found(GetLastError()) ? failure(ReplaceError::source_missing) : system_failure(GetLastError());
    if (GetFileType(probe.get()) != FILE_TYPE_DISK || !read_version(probe.get(), source.before))
        return failure(ReplaceError::source_not_regular);
    if (source.before.attributes & FILE_ATTRIBUTE_DIRECTORY)
        return failure(ReplaceError::source_missing);  // a folder of that name counts as missing
    if (source.before.attributes & FILE_ATTRIBUTE_DEVICE)
        return failure(ReplaceError::source_not_regular);
    DWORD error = waiting_out_holders([&] {
        source.file.reset(ReOpenFile(probe.get(), GENERIC_READ, share_all, FILE_FLAG_SEQUENTIAL_SCAN));
        return source.file.valid() ? 0 : GetLastError();
    });
    return error ? system_failure(error) : ReplaceResult{};
}

// What the replace will write, found by looking at the target without writing anything.
struct Destination {
    std::wstring path;           // the file to replace or create: the target, or the file its link reaches
    DWORD attributes = 0;        // the old file's, to give the new one
    std::vector<char> security;  // the old file's DACL, empty when none could be read
    bool created = false;        // a dangling link's target, made here; removed again on failure
    bool in_place = false;       // the target links to the source itself: nothing to do
};

// Attributes a new file can be given that the old one had; read-only is refused before this.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                  FILE_ATTRIBUTE_TEMPORARY;

// Whether an entry that is no reparse point is still reached through a link. Wine shows a
// Unix link as the file it reaches, so its name then differs from the one opened.
bool reached_through_link(HANDLE entry, const std::wstring& path)
{
    const std::wstring reached = volume_path(entry);
    if (reached.empty())
        return false;
    std::wstring full = full_path(path);
    if (full.size() > 2 && full[1] == L':' && same_path(reached, full.substr(2)))
        return false;
    // A folder on the way may be a link, or spelt differently: compare with the folder's own name.
    Handle folder = open_for_attributes(folder_of(full));
    return folder.valid() && !same_path(reached, volume_path(folder.get()) + L"\\" + name_of(full));
}

// A link's target: which of the kept files it is, if any. keep's files that are absent reach nothing.
ReplaceResult check_link(HANDLE reached, HANDLE source, std::span<const std::string> keep, Destination& destination)
{
    Identity target{}, source_identity{};
    if (!read_identity(reached, target) || !read_identity(source, source_identity))
        return system_failure(GetLastError());
    if (target == source_identity) {
        destination.in_place = true;
        return {};
    }
    for (std::size_t i = 0; i < keep.size(); ++i) {
        Handle kept = open_for_attributes(reachable(widen(keep[i])));
        Identity identity{};
        if (kept.valid() && read_identity(kept.get(), identity) && identity == target)
            return {ReplaceError::target_reaches_kept, {}, i};
    }
    destination.path = final_path(reached);
    return destination.path.empty() ? system_failure(GetLastError()) : ReplaceResult{};
}

// A link that reaches nothing keeps its link: the file it names is created, empty, to be replaced.
ReplaceResult create_link_target(const std::wstring& link, HANDLE source, std::span<const std::string> keep,
                                 Destination& destination)
{
    Handle made(CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES | DELETE, share_all, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!made.valid())
        return system_failure(GetLastError());
    ReplaceResult result = check_link(made.get(), source, keep, destination);
    if (failed(result) || destination.in_place) {
        FILE_DISPOSITION_INFO remove{TRUE};
        SetFileInformationByHandle(made.get(), FileDispositionInfo, &remove, sizeof remove);
        destination.in_place = false;
        return failed(result) ? result : system_failure(ERROR_FILE_NOT_FOUND);
    }
    destination.created = true;
    return result;
}

ReplaceResult examine_target(const std::wstring& target, HANDLE source, std::span<const std::string> keep,
                             Destination& destination)
{
    destination.path = target;
    Handle entry = open_for_attributes(target, FILE_READ_ATTRIBUTES | READ_CONTROL, false);
    if (!entry.valid() && GetLastError() == ERROR_ACCESS_DENIED)
        entry = open_for_attributes(target, FILE_READ_ATTRIBUTES, false);
    if (!entry.valid()) {
        DWORD error = GetLastError();
        if (!not_found(error))
            return system_failure(error);
        // Wine cannot open a Unix link that reaches nothing, and its search for that one name
        // then fails with another error than "not found".
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileExW(target.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE)
            FindClose(search);
        else if (not_found(GetLastError()))
            return {};
        return create_link_target(target, source, keep, destination);
    }

    // Wine tells nothing about a pipe beyond its type.
    if (GetFileType(entry.get()) != FILE_TYPE_DISK)
        return failure(ReplaceError::target_not_regular);
    DWORD attributes = 0;
    if (!read_attributes(entry.get(), attributes))
        return system_failure(GetLastError());
    bool link = false;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        link = true;
        Handle reached = open_for_attributes(target, FILE_READ_ATTRIBUTES | READ_CONTROL);
        if (!reached.valid() && GetLastError() == ERROR_ACCESS_DENIED)
            reached = open_for_attributes(target);
        if (!reached.valid()) {
            DWORD error = GetLastError();
            return not_found(error) ? create_link_target(target, source, keep, destination) : system_failure(error);
        }
        entry = std::move(reached);
        if (!read_attributes(entry.get(), attributes))
            return system_failure(GetLastError());
    } else {
        link = reached_through_link(entry.get(), target);
    }

    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) || GetFileType(entry.get()) != FILE_TYPE_DISK)
        return failure(ReplaceError::target_not_regular);
    // Checked here, since an administrator's move may write through the attribute.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return failure(ReplaceError::target_write_protected);
    if (link) {
        if (ReplaceResult result = check_link(entry.get(), source, keep, destination); failed(result))
            return result;
        if (destination.in_place)
            return {};
    }

    destination.attributes = attributes & kept_attributes;
    // Most descriptors fit the first buffer, which saves asking for the size.
    destination.security.resize(512);
    for (DWORD needed = 0; !GetKernelObjectSecurity(entry.get(), DACL_SECURITY_INFORMATION, destination.security.data(),
                                                    static_cast<DWORD>(destination.security.size()), &needed);) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= destination.security.size()) {
            destination.security.clear();
            break;
        }
        destination.security.resize(needed);
    }
    return {};
}

bool same_dacl(const std::vector<char>& a, const std::vector<char>& b)
{
    auto dacl_of = [](const std::vector<char>& descriptor, SECURITY_DESCRIPTOR_CONTROL& control) -> ACL* {
        BOOL present = FALSE, defaulted = FALSE;
        ACL* dacl = nullptr;
        DWORD revision = 0;
        auto* sd = const_cast<char*>(descriptor.data());
        GetSecurityDescriptorControl(sd, &control, &revision);
        control &= SE_DACL_PROTECTED;
        return GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present ? dacl : nullptr;
    };
    SECURITY_DESCRIPTOR_CONTROL control_a = 0, control_b = 0;
    ACL* dacl_a = dacl_of(a, control_a);
    ACL* dacl_b = dacl_of(b, control_b);
    if (control_a != control_b || !dacl_a != !dacl_b)
        return false;
    return !dacl_a || (dacl_a->AclSize == dacl_b->AclSize && std::memcmp(dacl_a, dacl_b, dacl_a->AclSize) == 0);
}

// Gives the new file the old one's DACL where the user may. Only a DACL that differs is set:
// Wine derives a file's Unix mode from a DACL it is given, and would widen an unchanged one.
void keep_security(HANDLE temp, const std::vector<char>& old)
{
    if (old.empty())
        return;
    std::vector<char> fresh(old.size() + 1024);
    DWORD needed = 0;
    if (GetKernelObjectSecurity(temp, DACL_SECURITY_INFORMATION, fresh.data(), static_cast<DWORD>(fresh.size()),
                                &needed)) {
        if (same_dacl(old, fresh))
            return;
    }
    SetKernelObjectSecurity(temp, DACL_SECURITY_INFORMATION, const_cast<char*>(old.data()));
}

bool set_delete_on_close(HANDLE file, bool remove)
{
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove)};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Copies the source's size bytes, reading at most one byte more so that growth is seen
// without copying it.
ReplaceResult copy_contents(HANDLE from, HANDLE to, std::uint64_t size)
{
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, 1 << 20)));
    std::uint64_t copied = 0;
    for (;;) {
        DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), size + 1 - copied));
        DWORD read = 0;
        if (!ReadFile(from, buffer.data(), wanted, &read, nullptr))
            return system_failure(GetLastError());
        if (read == 0)
            return copied == size ? ReplaceResult{} : failure(ReplaceError::source_changed);
        copied += read;
        if (copied > size)
            return failure(ReplaceError::source_changed);
        for (DWORD done = 0; done < read;) {
            DWORD written = 0;
            if (!WriteFile(to, buffer.data() + done, read - done, &written, nullptr))
                return system_failure(GetLastError());
            done += written;
        }
    }
}

// Whether another program holds path open, so that Windows refuses to replace it with
// "access denied", the same words as for a real lack of permission. Only a file that nobody
// else has open can be opened without sharing.
bool held_open(const std::wstring& path)
{
    Handle probe(CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Moves the open temporary file over destination, waiting out a program that holds it.
DWORD move_over(HANDLE temp, const std::wstring& destination)
{
    const std::wstring name = nt_path(full_path(destination));
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    return waiting_out_holders([&]() -> DWORD {
        if (SetFileInformationByHandle(temp, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
            return 0;
        DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED && held_open(destination) ? ERROR_SHARING_VIOLATION : error;
    });
}

// Flushes the folder's entries, so that the move itself is on disk. A file system that has
// no such flush has nothing more to write.
DWORD flush_folder(const std::wstring& folder)
{
    Handle handle = open_for_attributes(folder, FILE_ADD_FILE);
    if (!handle.valid())
        return GetLastError();
    if (FlushFileBuffers(handle.get()))
        return 0;
    DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? 0 : error;
}

}  // namespace

namespace platform {

void initialize_files() {}

Presence presence_of(const std::string& path)
{
    const std::wstring wide = reachable(widen(path));
    Handle file = open_for_attributes(wide);
    if (!file.valid()) {
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            return {Presence::State::unreadable, system_text(error), path.substr(0, path.find_last_of("\\/"))};
        // A file in use by the system cannot even be opened for its attributes; it exists.
        DWORD attributes =
            error == ERROR_SHARING_VIOLATION ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
        bool present = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
        return {present ? Presence::State::present : Presence::State::absent, {}, {}};
    }
    // Wine tells nothing about a pipe beyond its type; it is present, and no folder.
    BY_HANDLE_FILE_INFORMATION info{};
    bool folder = GetFileInformationByHandle(file.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    return {folder ? Presence::State::absent : Presence::State::present, {}, {}};
}

std::string data_path(std::string_view file_name) { return "Data\\" + std::string(file_name); }

ReplaceResult replace_file(const std::string& source_path, const std::string& target, std::span<const std::string> keep)
{
    Source source;
    if (ReplaceResult result = open_source(reachable(widen(source_path)), source); failed(result))
        return result;

    Destination destination;
    if (ReplaceResult result = examine_target(reachable(widen(target)), source.file.get(), keep, destination);
        failed(result))
        return result;
    if (destination.in_place)
        return {};

    const std::wstring name = name_of(destination.path);
    // The temporary file's name is longer than the target's by about 60 characters.
    const std::wstring folder = reachable(folder_of(destination.path), name.size() + 64);
    remove_stale_temporaries(folder, name);

    std::wstring temp_path;
    Handle temp;
    const DWORD attributes = destination.attributes ? destination.attributes : FILE_ATTRIBUTE_NORMAL;
    for (int attempt = 0; attempt < 100 && !temp.valid(); ++attempt) {
        temp_path = folder + L"\\" + temporary_name(name);
        temp.reset(CreateFileW(temp_path.c_str(), GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC, 0, nullptr,
                               CREATE_NEW, attributes | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!temp.valid() && GetLastError() != ERROR_FILE_EXISTS) {
            DWORD error = GetLastError();
            if (destination.created)
                DeleteFileW(destination.path.c_str());
            return system_failure(error);
        }
    }

    // Until the move, the system removes the temporary file if this process dies; a file that
    // is to be deleted cannot be moved, so this is undone just before.
    const bool removed_by_system = temp.valid() && set_delete_on_close(temp.get(), true);
    auto discard = [&](ReplaceResult result) {
        if (temp.valid()) {
            bool removing = removed_by_system && set_delete_on_close(temp.get(), true);
            temp.close();
            if (!removing)
                DeleteFileW(temp_path.c_str());
        }
        if (destination.created)
            DeleteFileW(destination.path.c_str());
        return result;
    };
    if (!temp.valid())
        return discard(system_failure(ERROR_FILE_EXISTS));

    keep_security(temp.get(), destination.security);
    if (ReplaceResult result = copy_contents(source.file.get(), temp.get(), source.before.size); failed(result))
        return discard(result);
    if (!FlushFileBuffers(temp.get()))
        return discard(system_failure(GetLastError()));
    Version after{};
    if (!read_version(source.file.get(), after) || after != source.before)
        return discard(failure(ReplaceError::source_changed));
    source.file.close();

    if (removed_by_system && !set_delete_on_close(temp.get(), false))
        return discard(system_failure(GetLastError()));
    if (DWORD error = move_over(temp.get(), destination.path))
        return discard(system_failure(error));
    temp.close();
    if (DWORD error = flush_folder(folder))
        return {ReplaceError::not_durable, system_text(error)};
    return {};
}

}  // namespace platform

bool FileExists(const std::string& path)
{
    return platform::presence_of(path).state == platform::Presence::State::present;
}
