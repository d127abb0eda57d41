// The file test and the atomic whole-file replace on Windows.
#include "files.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <bcrypt.h>

#include "win32/wide.h"

namespace {

using platform::ReplaceError;
using platform::ReplaceResult;
using platform::win32::narrow;
using platform::win32::widen;

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle)
    {
        close();
        m_handle = handle;
    }
    void close()
    {
        if (valid())
            CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE));
    }

private:
    HANDLE m_handle;
};

// Windows' own words for error, without the line break it ends with.
std::string system_text(DWORD error)
{
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : L"Error " + std::to_wstring(error);
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'\t'))
        text.pop_back();
    return narrow(text);
}

ReplaceResult failure(ReplaceError error) { return {error, {}}; }
ReplaceResult system_failure(DWORD error) { return {ReplaceError::system, system_text(error)}; }

// Opens path for its attributes only, following links; any other program may hold it open.
Handle open_for_attributes(const std::wstring& path)
{
    return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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

// The path of the file a handle reaches once links are followed; empty if Windows cannot say.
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

// A name nobody can guess for the temporary file, so it cannot be raced or pre-placed.
std::wstring temporary_name(const std::wstring& target_name)
{
    std::uint64_t random = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof random,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        random = GetTickCount64() ^ (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32);
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring name = L"." + target_name + L".";
    for (int shift = 60; shift >= 0; shift -= 4)
        name += digits[(random >> shift) & 0xf];
    return name + L".tmp";
}

// Copies the source to its end. Returns 0, a Windows error, or -1 when it did not hold size bytes.
long copy_contents(HANDLE from, HANDLE to, std::uint64_t size)
{
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return static_cast<long>(GetLastError());
        if (read == 0)
            return copied == size ? 0 : -1;
        for (DWORD done = 0; done < read;) {
            DWORD written = 0;
            if (!WriteFile(to, buffer.data() + done, read - done, &written, nullptr))
                return static_cast<long>(GetLastError());
            done += written;
        }
        copied += read;
        if (copied > size)
            return -1;
    }
}

// Whether another program holds path open without letting it be replaced. Windows refuses
// the move then with "access denied", the same words as for a real lack of permission.
bool held_open(const std::wstring& path)
{
    Handle probe(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// A program holding the target open blocks the move for a moment; wait that out, for
// about two seconds, before giving up.
DWORD move_over(const std::wstring& from, const std::wstring& to)
{
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED && held_open(to))
            error = ERROR_SHARING_VIOLATION;
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) || attempt == 40)
            return error;
        Sleep(50);
    }
}

}  // namespace

bool FileExists(const std::string& path)
{
    const std::wstring wide = widen(path);
    Handle file = open_for_attributes(wide);
    if (!file.valid()) {
        // A file in use by the system cannot even be opened for its attributes; it exists.
        DWORD attributes = GetLastError() == ERROR_SHARING_VIOLATION ? GetFileAttributesW(wide.c_str())
                                                                      : INVALID_FILE_ATTRIBUTES;
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(file.get(), &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace platform {

void initialize_files() {}

Presence presence_of(const std::string& path)
{
    return {FileExists(path) ? Presence::State::present : Presence::State::absent, {}};
}

std::string data_path(std::string_view file_name)
{
    return "Data\\" + std::string(file_name);
}

ReplaceResult replace_file(const std::string& source, const std::string& target, std::span<const std::string>)
{
    Handle from(CreateFileW(widen(source).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!from.valid())
        return system_failure(GetLastError());
    BY_HANDLE_FILE_INFORMATION source_info{};
    if (GetFileType(from.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(from.get(), &source_info) ||
        (source_info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return failure(ReplaceError::source_not_regular);
    const std::uint64_t size = static_cast<std::uint64_t>(source_info.nFileSizeHigh) << 32 | source_info.nFileSizeLow;

    // A target that is a link keeps its link: the file it reaches is the one replaced.
    std::wstring destination = widen(target);
    Handle existing = open_for_attributes(destination);
    if (existing.valid()) {
        BY_HANDLE_FILE_INFORMATION target_info{};
        if (!GetFileInformationByHandle(existing.get(), &target_info))
            return system_failure(GetLastError());
        if (target_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            return system_failure(ERROR_ACCESS_DENIED);
        // Checked here, since an administrator's copy or move may write through the attribute.
        if (target_info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            return failure(ReplaceError::target_write_protected);
        if (std::wstring resolved = final_path(existing.get()); !resolved.empty())
            destination = resolved;
        existing.close();
    } else if (DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
        return system_failure(error);
    }

    const std::wstring folder = folder_of(destination);
    std::wstring temp_path;
    Handle temp;
    for (int attempt = 0; attempt < 100 && !temp.valid(); ++attempt) {
        temp_path = folder + L"\\" + temporary_name(name_of(destination));
        temp.reset(CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!temp.valid() && GetLastError() != ERROR_FILE_EXISTS)
            return system_failure(GetLastError());
    }
    if (!temp.valid())
        return system_failure(ERROR_FILE_EXISTS);

    auto discard = [&](long error) {
        temp.close();
        DeleteFileW(temp_path.c_str());
        return error < 0 ? failure(ReplaceError::source_changed) : system_failure(static_cast<DWORD>(error));
    };
    if (long error = copy_contents(from.get(), temp.get(), size))
        return discard(error);
    if (!FlushFileBuffers(temp.get()))
        return discard(static_cast<long>(GetLastError()));
    temp.close();
    from.close();
    if (DWORD error = move_over(temp_path, destination))
        return discard(static_cast<long>(error));
    return {};
}

}  // namespace platform
