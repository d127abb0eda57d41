// The start-up's Win32 part: the executable's path, the wide command line, the current folder, shortcuts to folders.
#include "startup.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include "command_line.h"
#include "windows/system_function.h"
#include "windows/system_text.h"
#include "windows/wide.h"

namespace platform::win32 {

namespace {

// shell32 and ole32 are looked up only when needed (system_function): a start with no arguments
// and no shortcut then maps neither, which would cost every start time and memory.

// The shell's link class. Its id is written here: libuuid's object holding it would bring in
// some 80 KiB of unrelated ids. The interfaces' ids come from __uuidof.
constexpr CLSID shell_link_class = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Whether anything follows the program's name, which is quoted or ends at a blank.
bool has_arguments(std::wstring_view line)
{
    std::size_t at = 0;
    if (line.starts_with(L'"')) {
        at = line.find(L'"', 1);
        at = at == std::wstring_view::npos ? line.size() : at + 1;
    } else {
        at = line.find_first_of(L" \t");
        at = at == std::wstring_view::npos ? line.size() : at;
    }
    return line.find_first_not_of(L" \t", at) != std::wstring_view::npos;
}

bool is_shortcut(const std::wstring& path)
{
    if (path.size() < 4 || CompareStringOrdinal(path.c_str() + path.size() - 4, 4, L".lnk", 4, TRUE) != CSTR_EQUAL)
        return false;
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The path a loaded shortcut leads to, every character kept: from its item list where it has one
// (GetPath gives a name in the ANSI code page under Wine, losing what that cannot write), else
// from its path. Nothing where it names no path.
std::optional<std::wstring> link_target(IShellLinkW& link)
{
    using FromList = BOOL WINAPI(PCIDLIST_ABSOLUTE, PWSTR, DWORD, int);
    constexpr int plain_path = 0;  // GPFIDL_DEFAULT
    auto from_list = system_function<FromList>(L"shell32.dll", "SHGetPathFromIDListEx");
    auto free_list = system_function<decltype(CoTaskMemFree)>(L"ole32.dll", "CoTaskMemFree");
    std::wstring path(32768, L'\0');
    PIDLIST_ABSOLUTE list = nullptr;
    if (from_list && free_list && link.GetIDList(&list) == S_OK && list) {
        const BOOL read = from_list(list, path.data(), static_cast<DWORD>(path.size()), plain_path);
        free_list(list);
        if (read && path[0]) {
            path.resize(path.find(L'\0'));
            return path;
        }
    }
    if (link.GetPath(path.data(), static_cast<int>(path.size()), nullptr, 0) != S_OK || !path[0])
        return std::nullopt;
    path.resize(path.find(L'\0'));
    return path;
}

// The path a shortcut file leads to, as the shell reads it; nothing if it leads to no path
// (a printer, the control panel) or cannot be read.
std::optional<std::wstring> shortcut_target(const std::wstring& shortcut)
{
    auto initialize = system_function<decltype(CoInitializeEx)>(L"ole32.dll", "CoInitializeEx");
    auto create = system_function<decltype(CoCreateInstance)>(L"ole32.dll", "CoCreateInstance");
    auto uninitialize = system_function<decltype(CoUninitialize)>(L"ole32.dll", "CoUninitialize");
    if (!initialize || !create || !uninitialize)
        return std::nullopt;
    HRESULT com = initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::optional<std::wstring> target;
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(create(shell_link_class, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IShellLinkW),
                         reinterpret_cast<void**>(&link)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(link->QueryInterface(__uuidof(IPersistFile), reinterpret_cast<void**>(&file)))) {
            if (SUCCEEDED(file->Load(shortcut.c_str(), STGM_READ)))
                target = link_target(*link);
            file->Release();
        }
        link->Release();
    }
    if (SUCCEEDED(com))
        uninitialize();
    return target;
}

}  // namespace

std::vector<std::string> split_command_line(const wchar_t* command_line)
{
    if (!has_arguments(command_line))
        return {};
    auto split = system_function<decltype(CommandLineToArgvW)>(L"shell32.dll", "CommandLineToArgvW");
    int count = 0;
    wchar_t** arguments = split ? split(command_line, &count) : nullptr;
    if (!arguments)
        return {};  // out of memory at start: no folder is better than a wrong one
    std::vector<std::string> split_arguments;
    for (int i = 1; i < count; ++i) {
        std::wstring argument = arguments[i];
        if (argument.ends_with(L'"'))
            argument.back() = L'\\';
        split_arguments.push_back(narrow(argument));
    }
    LocalFree(arguments);
    return split_arguments;
}

}  // namespace platform::win32

namespace platform::startup {

const Conventions conventions = Conventions::windows;

std::string executable_path()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return "pelorin";
        if (length < path.size())
            return platform::win32::narrow({path.data(), length});
        path.resize(path.size() * 2);
    }
}

std::vector<std::string> arguments(int, char*[]) { return win32::split_command_line(GetCommandLineW()); }

namespace {

// Windows drops the dots and spaces that end a name, so that "proj." opens "proj": a folder of
// that name (made on another system, or under Wine) would go unseen and its neighbour switched.
bool has_name_windows_changes(const std::wstring& path)
{
    if (path.starts_with(L"\\\\?\\"))
        return false;  // taken literally
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t end = std::min(path.find_first_of(L"\\/", start), path.size());
        const std::wstring_view name(path.data() + start, end - start);
        if (name != L"." && name != L".." && !name.empty() && (name.back() == L'.' || name.back() == L' '))
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Explorer passes a shortcut dropped onto Pelorin.exe as the path of the .lnk file itself;
// the folder it leads to is the one meant.
std::optional<std::string> enter_folder(const std::string& folder)
{
    std::wstring path = win32::widen(folder);
    if (has_name_windows_changes(path))
        return "a name in it ends in a dot or a space, which Windows drops, so another folder would be opened";
    std::string leads_to;
    if (win32::is_shortcut(path)) {
        std::optional<std::wstring> target = win32::shortcut_target(path);
        if (!target)
            return "the shortcut leads to no folder";
        path = *target;
        leads_to = "it leads to " + win32::narrow(path) + ": ";
    }
    if (!SetCurrentDirectoryW(path.c_str()))
        return leads_to + win32::system_text(GetLastError());
    return std::nullopt;
}

std::string current_folder()
{
    DWORD length = GetCurrentDirectoryW(0, nullptr);
    std::wstring folder(length, L'\0');
    length = length ? GetCurrentDirectoryW(length, folder.data()) : 0;
    folder.resize(length < folder.size() ? length : 0);
    return win32::narrow(folder);
}

bool is_folder(const std::string& path)
{
    DWORD attributes = GetFileAttributesW(win32::widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace platform::startup
