// The file layer's primitives on Windows, and its existence test.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <winternl.h>

#include "file_steps.h"
#include "files.h"
#include "win32/system_function.h"
#include "win32/system_text.h"
#include "win32/wide.h"

using platform::win32::narrow;
using platform::win32::system_function;
using platform::win32::system_text;
using platform::win32::widen;

namespace platform::steps {
namespace {

using Cause = Status::Cause;

using Handle = File;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Status status_of(DWORD error)
{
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
Status last_error() { return status_of(GetLastError()); }

bool not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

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

// The file's number on its volume (the Unix inode under Wine), without the volume's serial
// number, which would cost Wine a round through its mount manager; 0 where it cannot be read.
std::uint64_t file_number(HANDLE handle)
{
    using Query = LONG WINAPI(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS);
    static auto* const query = system_function<Query>(L"ntdll.dll", "NtQueryInformationFile");
    IO_STATUS_BLOCK io{};
    FILE_INTERNAL_INFORMATION number{};
    if (!query || query(handle, &io, &number, sizeof number, FileInternalInformation) < 0)
        return 0;
    return static_cast<std::uint64_t>(number.IndexNumber.QuadPart);
}

// Reading a file's identity asks for the volume's serial number, which costs Wine a round
// through its mount manager, so it is read only for a target that is a link.
bool read_identity(HANDLE handle, Identity& identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    identity = {info.dwVolumeSerialNumber, combine(info.nFileIndexHigh, info.nFileIndexLow), {}, true};
    return true;
}

// A handle keeps the file it was opened on, so its identity cannot change under it: a version
// is its number, size, times and attributes.
bool read_version(HANDLE handle, Version& version)
{
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        return false;
    version = {0,
               file_number(handle),
               static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
               basic.LastWriteTime.QuadPart,
               basic.ChangeTime.QuadPart,
               basic.FileAttributes};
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

// Whether an entry that is no reparse point is still reached through a link. Wine workaround:
// Wine shows a Unix link as the file it reaches, so its name then differs from the one opened.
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

// Attributes a new file can be given that the old one had; read-only is refused before this.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                  FILE_ATTRIBUTE_TEMPORARY;

// The old file's DACL; empty when none could be read. Most descriptors fit the first buffer,
// which saves asking for the size.
std::vector<char> dacl_of(HANDLE file)
{
    std::vector<char> security(512);
    for (DWORD needed = 0; !GetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, security.data(),
                                                    static_cast<DWORD>(security.size()), &needed);) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= security.size())
            return {};
        security.resize(needed);
    }
    return security;
}

// Fills target from the reached file, open in entry.
// may_write: false where this user may not open the file for writing (its DACL, or under Wine
// its Unix mode), which then is write-protected as it is on Linux and for copy /y.
Status describe_reached(Target& target, HANDLE entry, DWORD attributes, bool may_write)
{
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) || GetFileType(entry) != FILE_TYPE_DISK) {
        target.kind = attributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::folder : Kind::other;
        return {};
    }
    target.kind = Kind::regular;
    target.file = file_number(entry);
    target.write_protected = (attributes & FILE_ATTRIBUTE_READONLY) || !may_write;
    if (target.through_link) {
        if (!read_identity(entry, target.identity))
            return last_error();
        target.reached = narrow(final_path(entry));
        if (target.reached.empty())
            return last_error();
    }
    target.kept.attributes = attributes & kept_attributes;
    target.kept.security = dacl_of(entry);
    return {};
}

// A link that reaches nothing keeps its link: the file it names is made, empty, to be replaced,
// and only if nothing is there yet, so that a file that appears meanwhile is never taken for
// one of ours, removed again on failure.
Status make_link_target(Target& target, const std::wstring& link)
{
    constexpr DWORD access = FILE_READ_ATTRIBUTES | READ_CONTROL;
    Handle made(CreateFileW(link.c_str(), access, share_all, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!made.valid() && GetLastError() == ERROR_FILE_EXISTS) {
        // Wine workaround: Wine's CREATE_NEW never passes a Unix link, since the link's own name
        // exists, and its OPEN_ALWAYS then says the file existed. A file with bytes was there
        // already and is looked at again; an empty one is taken as made here, and nothing is
        // lost if it goes.
        made =
            Handle(CreateFileW(link.c_str(), access, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER size{};
        if (made.valid() && (!GetFileSizeEx(made.get(), &size) || size.QuadPart != 0))
            return {Cause::exists, ERROR_ALREADY_EXISTS};
    }
    target.through_link = true;
    target.kind = Kind::absent;  // nothing of the made file is to be kept
    // A link into a folder that is not there reaches nothing either, and nothing is made for it.
    if (!made.valid())
        return not_found(GetLastError()) ? success() : last_error();
    target.made = true;
    if (!read_identity(made.get(), target.identity))
        return last_error();
    target.reached = narrow(final_path(made.get()));
    return target.reached.empty() ? last_error() : success();
}

// Opens the target to look at it, asking for writing too, which costs no open of its own: where
// that is refused, it is opened without, and may_write says so. A holder that shares no writing
// tells nothing of this user's rights, and is left for the rename to wait out.
Handle open_to_look(const std::wstring& path, bool follow, bool& may_write)
{
    may_write = true;
    Handle entry = open_for_attributes(path, FILE_READ_ATTRIBUTES | READ_CONTROL | FILE_WRITE_DATA, follow);
    const DWORD error = entry.valid() ? ERROR_SUCCESS : GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
        return entry;
    entry = open_for_attributes(path, FILE_READ_ATTRIBUTES | READ_CONTROL, follow);
    if (!entry.valid() && GetLastError() == ERROR_ACCESS_DENIED)
        entry = open_for_attributes(path, FILE_READ_ATTRIBUTES, follow);
    may_write = error != ERROR_ACCESS_DENIED || !entry.valid();
    return entry;
}

Status examine_target(Target& target)
{
    const std::wstring path = reachable(widen(target.path));
    target.reached = target.path;
    bool may_write = true;
    Handle entry = open_to_look(path, false, may_write);
    if (!entry.valid()) {
        DWORD error = GetLastError();
        if (!not_found(error))
            return status_of(error);
        // Wine workaround: Wine cannot open a Unix link that reaches nothing, and its search for
        // that one name then fails with another error than "not found".
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE)
            FindClose(search);
        else if (not_found(GetLastError()))
            return {};  // absent
        return make_link_target(target, path);
    }

    // Wine workaround: Wine tells nothing about a pipe beyond its type.
    if (GetFileType(entry.get()) != FILE_TYPE_DISK) {
        target.kind = Kind::other;
        return {};
    }
    DWORD attributes = 0;
    if (!read_attributes(entry.get(), attributes))
        return last_error();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        target.through_link = true;
        Handle reached = open_to_look(path, true, may_write);
        if (!reached.valid()) {
            DWORD error = GetLastError();
            return not_found(error) ? make_link_target(target, path) : status_of(error);
        }
        entry = std::move(reached);
        if (!read_attributes(entry.get(), attributes))
            return last_error();
    } else {
        target.through_link = reached_through_link(entry.get(), path);
    }
    return describe_reached(target, entry.get(), attributes, may_write);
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

// Wine workaround: under Wine a file's DACL is an image of its Unix mode, and a DACL given to a
// file becomes its mode. Wine is told by its own ntdll export, once.
bool under_wine()
{
    static const bool wine = system_function<void()>(L"ntdll.dll", "wine_get_version") != nullptr;
    return wine;
}

// The rights Wine's image of a mode gives one class that may read and write as bits (4, 2) say.
constexpr DWORD image_rights(std::uint32_t bits)
{
    return (bits & 4 ? FILE_GENERIC_READ | FILE_GENERIC_EXECUTE : 0) |
           (bits & 2 ? FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD : 0);
}

// Wine workaround: the mode a DACL is Wine's image of, as far as the image tells: full access
// for the system, then the owner's rights, then everybody's. It shows neither the group's bits
// nor any execute bit, so the mode answered gives the group what everybody has, and nobody
// execute: a reading that gives nobody more than the image does. Nothing for any other DACL.
std::optional<std::uint32_t> mode_of_wine_image(const std::vector<char>& descriptor)
{
    BOOL present = FALSE, defaulted = FALSE;
    ACL* dacl = nullptr;
    auto* sd = const_cast<char*>(descriptor.data());
    if (descriptor.empty() || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl)
        return std::nullopt;
    auto decode = [](DWORD mask, DWORD fixed) -> std::optional<std::uint32_t> {
        for (std::uint32_t bits : {0u, 2u, 4u, 6u})
            if (mask == (image_rights(bits) | fixed))
                return bits;
        return std::nullopt;
    };
    std::uint32_t owner = 0, others = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return std::nullopt;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || ace->Header.AceFlags != 0)
            return std::nullopt;  // a denial only stands in an image where the owner has less than others
        PSID sid = &ace->SidStart;
        const bool system = IsWellKnownSid(sid, WinLocalSystemSid), world = IsWellKnownSid(sid, WinWorldSid);
        std::optional<std::uint32_t> bits;
        if (i == 0) {
            if (!system || ace->Mask != FILE_ALL_ACCESS)
                return std::nullopt;
            continue;
        }
        if (world && (bits = decode(ace->Mask, 0)))
            others = *bits;
        else if (!world && !system && i == 1 && (bits = decode(ace->Mask, WRITE_DAC | WRITE_OWNER)))
            owner = *bits;
        else
            return std::nullopt;
    }
    return owner << 6 | others << 3 | others;
}

// Wine workaround: whether give_wine_mode can give this mode. Wine maps a DACL's entry for the
// owner to the Unix user and group alike when the owner is the switching user, and to the user
// alone when it is not, and one for everybody to all three: so the group's bits must be the
// owner's or everybody's (600, 644, 755, 664, 775, ... but not 640 or 750).
bool wine_gives(std::uint32_t mode)
{
    const std::uint32_t owner = mode >> 6 & 7, group = mode >> 3 & 7, others = mode & 7;
    return (mode & ~0777u) == 0 && (group == others || group == owner);
}

// The switching user's SID, read once; null where it cannot be read.
PSID switching_user()
{
    static const std::vector<BYTE> user = [] {
        std::vector<BYTE> info(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
        HANDLE token = nullptr;
        DWORD size = 0;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return std::vector<BYTE>{};
        const BOOL read = GetTokenInformation(token, TokenUser, info.data(), static_cast<DWORD>(info.size()), &size);
        CloseHandle(token);
        auto* sid = static_cast<BYTE*>(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid);
        return read ? std::vector<BYTE>(sid, sid + GetLengthSid(sid)) : std::vector<BYTE>{};
    }();
    return user.empty() ? nullptr : const_cast<BYTE*>(user.data());
}

// Wine workaround: gives a file this mode, one that wine_gives allows, through the DACL Wine
// maps to exactly that mode: a denial of what everybody may beyond the owner, the owner's bits,
// everybody's bits. The owner it names is the system, which Wine takes for somebody else, where
// the group has everybody's bits, else the switching user. Wine keeps no such owner (it cannot
// chown), and shows the file's own one again as soon as the file is opened anew. Wine sets the
// mode by fchmod, through the handle, so nothing planted in the folder is changed.
Status give_wine_mode(HANDLE file, std::uint32_t mode)
{
    const std::uint32_t owner_bits = mode >> 6 & 7, group_bits = mode >> 3 & 7, others_bits = mode & 7;
    BYTE system[SECURITY_MAX_SID_SIZE], world[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system, world_size = sizeof world;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size) ||
        !CreateWellKnownSid(WinWorldSid, nullptr, world, &world_size))
        return last_error();
    PSID owner = group_bits == others_bits ? static_cast<PSID>(system) : switching_user();
    if (!owner)
        return last_error();
    // The rights Wine reads each bit from.
    auto rights = [](std::uint32_t bits) -> DWORD {
        return (bits & 4 ? FILE_READ_DATA : 0) | (bits & 2 ? FILE_WRITE_DATA | FILE_APPEND_DATA : 0) |
               (bits & 1 ? FILE_EXECUTE : 0);
    };
    const std::uint32_t beyond_owner = others_bits & ~owner_bits;
    alignas(DWORD) BYTE list[512];
    auto* dacl = reinterpret_cast<ACL*>(list);
    SECURITY_DESCRIPTOR sd;
    if (!InitializeAcl(dacl, sizeof list, ACL_REVISION) ||
        (beyond_owner && !AddAccessDeniedAce(dacl, ACL_REVISION, rights(beyond_owner), owner)) ||
        (owner_bits && !AddAccessAllowedAce(dacl, ACL_REVISION, rights(owner_bits), owner)) ||
        (others_bits && !AddAccessAllowedAce(dacl, ACL_REVISION, rights(others_bits), world)) ||
        !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, owner, FALSE) || !SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE) ||
        !SetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sd))
        return last_error();
    return {};
}

// Wine workaround: the Unix side of keeping a mode, a line of perl (part of every Debian system,
// perl-base) that follows no link: it looks at the old file without following one, and sets a
// mode through a descriptor of the temporary file opened without following one, once that
// descriptor is shown to be that file (its inode), so that nothing planted in the folder in the
// meantime is changed instead; set-id bits go, as on any write. Given FROM TO INODE it copies
// once, its status telling. Given a FOLDER it makes two FIFOs there, hands them to a child of
// its own and ends: the child answers requests on them until this process closes them, and
// removes them once the first request shows that they are open here, so that nobody else can
// open them. A request is "mode\0FROM\0\0\0" (the old file's mode) or "copy\0FROM\0TO\0INODE\0"
// (copied to the temporary file); the answer is the mode as four octal digits, or "----".
constexpr char mode_script[] =
    "use Fcntl;"
    "sub mode_of { my @old = lstat($_[0]) or return undef; -f _ or return undef; return $old[2] & 0777; }"
    "sub copy_mode { my ($from, $to, $inode) = @_; my $mode = mode_of($from); defined $mode or return undef;"
    " sysopen(my $file, $to, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or return undef;"
    " my @new = stat($file) or return undef; -f _ && $new[1] == $inode or return undef;"
    " return chmod($mode, $file) ? $mode : undef; }"
    "exit(defined copy_mode(@ARGV) ? 0 : 1) if @ARGV == 3;"
    "my ($folder) = @ARGV; require POSIX; my ($q, $r) = (\"$folder/requests\", \"$folder/answers\");"
    "POSIX::mkfifo($q, 0600) && POSIX::mkfifo($r, 0600) or exit 1;"
    "my ($in, $out); sysopen($in, $q, O_RDWR | O_NOFOLLOW) && sysopen($out, $r, O_RDWR | O_NOFOLLOW)"
    " && -p $in && -p $out or exit 1;"
    "defined(my $child = fork) or exit 1; exit 0 if $child;"
    "close STDIN; close STDOUT; close STDERR;"
    "sub leave { unlink($q, $r); rmdir($folder); }"
    "my $ready = ''; vec($ready, fileno $in, 1) = 1; select($ready, undef, undef, 10) > 0 or do { leave(); exit };"
    "$/ = \"\\0\"; my $first = 1;"
    "while (1) {"
    " my @request = map { scalar <$in> } 1 .. 4; last if grep { !defined } @request; chomp @request;"
    " if ($first) { $first = 0; sysopen(my $reader, $q, O_RDONLY | O_NOFOLLOW) or last; close $in; $in = $reader;"
    " leave(); }"
    " my ($kind, @file) = @request; my $mode = $kind eq 'mode' ? mode_of($file[0]) : copy_mode(@file);"
    " syswrite($out, defined $mode ? sprintf('%04o', $mode) : '----') == 4 or last; }"
    "leave() if $first;";

using Spawn = LONG WINAPI(char* const*, int);

// Wine workaround: Wine's own way to start a Unix process and, if asked, wait for it.
Spawn* unix_spawn()
{
    static auto* const spawn = system_function<Spawn>(L"ntdll.dll", "__wine_unix_spawnvp");
    return spawn;
}

// Wine workaround: runs mode_script with these arguments and waits for it; true where it ended well.
bool run_mode_script(std::vector<std::string> arguments)
{
    char perl[] = "/usr/bin/perl", e[] = "-e", end[] = "--";
    std::vector<char*> argv = {perl, e, const_cast<char*>(mode_script), end};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return unix_spawn()(argv.data(), 1) == 0;
}

// The Unix path of a Windows one; empty where Wine cannot say.
std::string unix_path_of(const std::wstring& path)
{
    using UnixName = char* CDECL(const wchar_t*);
    static auto* const unix_name = system_function<UnixName>(L"kernel32.dll", "wine_get_unix_file_name");
    char* unix = unix_name ? unix_name(path.c_str()) : nullptr;
    std::string kept = unix ? unix : "";
    if (unix)
        HeapFree(GetProcessHeap(), 0, unix);
    return kept;
}

// Wine workaround: the perl line of mode_script kept running for this process, so that a switch
// asks it through a FIFO instead of starting perl (milliseconds). Started by the first switch
// that needs it; it ends when this process does, since then nobody writes its FIFO. A switch
// asks for the old file's mode as soon as it has looked at it, and takes the answer when it
// gives the mode, so that the question costs it little time. The switch calls it from one
// thread at a time.
class ModeCopier {
public:
    // Asks for the mode of the Unix file of the Windows path file, without waiting.
    void ask_mode(const std::wstring& file)
    {
        m_asked = file;
        m_asked_unix = unix_path_of(file);
        if (m_asked_unix.empty() || !send({"mode", m_asked_unix, "", ""}))
            m_asked.clear();
    }

    // The answer to ask_mode for file, with that file's Unix path; none where it was not asked
    // for (or not answered), and then no Unix path.
    std::optional<std::uint32_t> asked_mode(const std::wstring& file, std::string& unix_path)
    {
        if (m_asked.empty() || m_asked != file)
            return std::nullopt;
        m_asked.clear();
        std::optional<std::uint32_t> mode;
        if (!receive(mode))
            return std::nullopt;
        unix_path = m_asked_unix;
        return mode;
    }

    // Copies the mode as mode_script says: true where copied, false where refused, none where
    // there is no such process (it could not be started, or it has gone): then the caller starts
    // perl for this one copy.
    std::optional<bool> copy(const std::string& from, const std::string& to, const std::string& inode)
    {
        std::optional<std::uint32_t> mode;
        if (!send({"copy", from, to, inode}) || !receive(mode))
            return std::nullopt;
        return mode.has_value();
    }

private:
    // Sends a request, once any answer that nobody took is read.
    bool send(std::initializer_list<std::string> fields)
    {
        if (!m_tried) {
            m_tried = true;
            start();
        }
        std::optional<std::uint32_t> unused;
        if (m_unanswered && !receive(unused))
            return false;
        std::string request;
        for (const std::string& field : fields)
            request += field + '\0';
        DWORD written = 0;
        if (!m_requests.valid() ||
            !WriteFile(m_requests.get(), request.data(), static_cast<DWORD>(request.size()), &written, nullptr) ||
            written != request.size())
            return gone();
        m_unanswered = true;
        return true;
    }

    // Reads the answer to the last request: its mode, or none where refused.
    bool receive(std::optional<std::uint32_t>& mode)
    {
        char answer[4] = {};
        DWORD read = 0;
        if (!m_unanswered || !ReadFile(m_answers.get(), answer, sizeof answer, &read, nullptr) || read != sizeof answer)
            return gone();
        m_unanswered = false;
        mode.reset();
        if (std::all_of(answer, answer + 4, [](char c) { return c >= '0' && c <= '7'; }))
            mode = static_cast<std::uint32_t>(std::stoul(std::string(answer, 4), nullptr, 8));
        return true;
    }

    bool gone()
    {
        m_requests.close();  // from now on perl is started for each copy
        m_answers.close();
        m_unanswered = false;
        return false;
    }

    // Its FIFOs lie in a folder of this user's own temporary folder, made here and so new; the
    // process removes them once it has the first request.
    void start()
    {
        std::wstring temp(MAX_PATH + 1, L'\0');
        temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
        const std::wstring folder = temp + L"pelorin-modes-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                    std::to_wstring(GetTickCount64());
        if (temp.empty() || !CreateDirectoryW(folder.c_str(), nullptr))
            return;
        const std::string unix_folder = unix_path_of(folder);
        if (!unix_folder.empty() && run_mode_script({unix_folder})) {
            m_requests = File(
                CreateFileW((folder + L"\\requests").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            m_answers =
                File(CreateFileW((folder + L"\\answers").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            if (m_requests.valid() && m_answers.valid() && GetFileType(m_requests.get()) == FILE_TYPE_PIPE &&
                GetFileType(m_answers.get()) == FILE_TYPE_PIPE)
                return;
            m_requests.close();  // the process removes its FIFOs when no request comes
            m_answers.close();
            return;
        }
        RemoveDirectoryW(folder.c_str());
    }

    File m_requests, m_answers;
    bool m_tried = false, m_unanswered = false;
    std::wstring m_asked;      // the file whose mode was asked for and not yet taken
    std::string m_asked_unix;  // its Unix path
};

ModeCopier& mode_copier()
{
    static ModeCopier copier;
    return copier;
}

// Wine workaround: gives temp the Unix mode of the file target reaches (from: its Unix path, if
// known), by mode_script; false where that cannot be had.
bool copy_unix_mode(HANDLE temp, const Target& target, std::string from)
{
    if (!unix_spawn())
        return false;
    const std::uint64_t number = file_number(temp);  // the Unix inode
    if (!number)
        return false;
    const std::wstring folder = widen(target.folder) + L"\\", temp_name = name_of(volume_path(temp));
    // Wine finds the old file's Unix name, whatever its letter case. The temporary file was made
    // by this name, which Wine keeps as it is where it has only these characters.
    if (from.empty())
        from = unix_path_of(folder + widen(target.name));
    std::string to;
    const bool plain = !temp_name.empty() && std::all_of(temp_name.begin(), temp_name.end(), [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
               c == L'_' || c == L'-';
    });
    if (const std::size_t slash = from.rfind('/'); plain && slash != std::string::npos)
        to = from.substr(0, slash + 1) + narrow(temp_name);
    else
        to = unix_path_of(folder + temp_name);
    std::string inode = std::to_string(number);
    if (from.empty() || to.empty())
        return false;
    if (std::optional<bool> copied = mode_copier().copy(from, to, inode))
        return *copied;
    return run_mode_script({from, to, inode});
}

// Wine workaround: the Windows path whose mode a switch asks for.
std::wstring wine_mode_question(const Target& target) { return widen(target.folder) + L"\\" + widen(target.name); }

// Gives the new file the old one's DACL. Only a DACL that differs is set (a Wine workaround:
// Wine derives a file's Unix mode from a DACL it is given, and would widen an unchanged one).
// Under Wine, a DACL that is only the image of the old file's mode stands for that mode: one
// that Wine can give by a DACL is given so, any other copy_unix_mode copies whole. Where neither
// works, the DACL gives the owner's bits alone: the image shows no group's bits, and any DACL
// that gives everybody some gives them to the group too.
Status keep_security(HANDLE temp, const Target& target)
{
    const std::vector<char>& old = target.kept.security;
    if (old.empty())
        return {};
    if (under_wine())
        if (std::optional<std::uint32_t> image = mode_of_wine_image(old)) {
            // The mode asked for when the old file was looked at, where Wine can give it by a DACL.
            std::string from;
            const std::optional<std::uint32_t> mode = mode_copier().asked_mode(wine_mode_question(target), from);
            if (mode && wine_gives(*mode) && !give_wine_mode(temp, *mode).failed())
                return {};
            return copy_unix_mode(temp, target, from) ? success() : give_wine_mode(temp, *image & 0700);
        }
    std::vector<char> fresh(old.size() + 1024);
    DWORD needed = 0;
    if (GetKernelObjectSecurity(temp, DACL_SECURITY_INFORMATION, fresh.data(), static_cast<DWORD>(fresh.size()),
                                &needed) &&
        same_dacl(old, fresh))
        return {};
    return SetKernelObjectSecurity(temp, DACL_SECURITY_INFORMATION, const_cast<char*>(old.data())) ? success()
                                                                                                   : last_error();
}

bool set_delete_on_close(HANDLE file, bool remove)
{
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove)};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Whether another program holds path open, so that Windows refuses to replace it with
// "access denied", the same words as for a real lack of permission. Only a file that nobody
// else has open can be opened without sharing.
bool held_open(const std::wstring& path)
{
    Handle probe(CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// The byte a writer locks, far past any content, so that the lock stands in no reader's way.
// Under Wine the lock is a Unix one, which a Linux switch beside this one sees, and the other way.
Status lock_byte(HANDLE file)
{
    OVERLAPPED at{};
    at.OffsetHigh = 1u << 30;  // byte 2^62
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ? success()
                                                                                               : last_error();
}

std::wstring path_in(const Folder& folder, const std::string& name) { return widen(folder.path) + L"\\" + widen(name); }

// The forms of FileRenameInfo's buffer: FileRenameInfoEx takes flags where FileRenameInfo
// takes a BOOLEAN, in the same place.
constexpr FILE_INFO_BY_HANDLE_CLASS file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1, rename_posix_semantics = 0x2;

}  // namespace

std::string words(const Status& status) { return system_text(static_cast<DWORD>(status.code)); }

Native invalid_native() { return INVALID_HANDLE_VALUE; }
void close_native(Native native)
{
    if (native)
        CloseHandle(native);
}

Status look_at_source(Source& source)
{
    const std::wstring path = reachable(widen(source.path));
    // Opened for reading at once where that works, which saves a second open. No open for
    // reading waits here: Windows keeps no pipe in a folder, and Wine opens a Unix FIFO without
    // waiting for a writer. Where it does not work (a folder, a holder that shares no reading),
    // the source is looked at through its attributes, and open_source opens it for reading.
    source.file = File(
        CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source.file.valid()) {
        source.probe = open_for_attributes(path);
        if (!source.probe.valid())
            return last_error();
    }
    HANDLE looked_at = source.file.valid() ? source.file.get() : source.probe.get();
    if (GetFileType(looked_at) != FILE_TYPE_DISK || !read_version(looked_at, source.looked)) {
        source.kind = Kind::other;
        source.file.close();
        return {};
    }
    const DWORD attributes = source.looked.attributes;
    source.kind = attributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::folder
                  : attributes & FILE_ATTRIBUTE_DEVICE  ? Kind::other
                                                        : Kind::regular;
    return {};
}

Status open_source(Source& source)
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    source.started = static_cast<std::int64_t>(ULARGE_INTEGER{{now.dwLowDateTime, now.dwHighDateTime}}.QuadPart);
    if (!source.file.valid())
        source.file = File(ReOpenFile(source.probe.get(), GENERIC_READ, share_all, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!source.file.valid())
        return last_error();
    return version_of(source.file, source.opened);
}

Status version_of(const File& file, Version& version)
{
    return read_version(file.get(), version) ? success() : last_error();
}

Identity identity_of(const std::string& path)
{
    Handle file = open_for_attributes(reachable(widen(path)));
    Identity identity;
    if (file.valid())
        read_identity(file.get(), identity);
    return identity;
}

bool is_link(const std::string& path)
{
    const std::wstring wide = reachable(widen(path));
    // Wine workaround: under Wine a link is no reparse point, only a file whose name differs from
    // the path's, whether it is opened as a link or not: opened once, its attributes unread.
    if (under_wine()) {
        Handle reached = open_for_attributes(wide);
        return reached.valid() && reached_through_link(reached.get(), wide);
    }
    Handle entry = open_for_attributes(wide, FILE_READ_ATTRIBUTES, false);
    DWORD attributes = 0;
    if (!entry.valid() || !read_attributes(entry.get(), attributes))
        return false;
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || reached_through_link(entry.get(), wide);
}

bool is_link(const Source& source)
{
    // Wine workaround, as in is_link(path), and through the file already open.
    if (!under_wine() || !source.file.valid())
        return is_link(source.path);
    return reached_through_link(source.file.get(), reachable(widen(source.path)));
}

std::int64_t timestamp_step(const Version& version)
{
    DWORD tick = 156250, unused = 0;  // in 100 ns units
    BOOL adjusting = FALSE;
    GetSystemTimeAdjustment(&unused, &tick, &adjusting);
    // Times with no part of a second come from a file system that keeps none (FAT's two seconds).
    constexpr std::int64_t second = 10000000;
    const bool whole_seconds = version.modified % second == 0 && version.changed % second == 0;
    return (whole_seconds ? 2 * second : 0) + tick;
}

Status same_contents(const File& a, const File& b, std::uint64_t size)
{
    auto read_at = [](HANDLE file, char* buffer, DWORD want, std::uint64_t at, DWORD& got) {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        return ReadFile(file, buffer, want, &got, &where) || GetLastError() == ERROR_HANDLE_EOF;
    };
    std::vector<char> from_a(1 << 16), from_b(1 << 16);
    for (std::uint64_t at = 0; at < size;) {
        const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(size - at, from_a.size()));
        DWORD got_a = 0, got_b = 0;
        if (!read_at(a.get(), from_a.data(), want, at, got_a) || !read_at(b.get(), from_b.data(), want, at, got_b))
            return last_error();
        if (got_a == 0 || got_a != got_b || !std::equal(from_a.begin(), from_a.begin() + got_a, from_b.begin()))
            return {Cause::other, 0};
        at += got_a;
    }
    return {};
}

bool may_keep_set_id() { return true; }  // Windows files have no set-id bits

Status look_at_target(Target& target)
{
    Status looked = examine_target(target);
    // A file that appeared where the link reached nothing is looked at again, as an existing one.
    if (looked.is(Cause::exists)) {
        Target fresh;
        fresh.path = target.path;
        target = std::move(fresh);
        looked = examine_target(target);
    }
    if (looked.failed())
        return looked;
    const std::wstring reached = widen(target.reached);
    const std::wstring name = name_of(reached);
    target.name = narrow(name);
    // The temporary file's name is longer than the target's by a few characters.
    target.folder = narrow(reachable(folder_of(reached), name.size() + 32));
    // Wine workaround: the old file's Unix mode is asked for now and taken when it is given.
    if (under_wine() && target.kind == Kind::regular && mode_of_wine_image(target.kept.security) && unix_spawn())
        mode_copier().ask_mode(wine_mode_question(target));
    return {};
}

void remove_made(const Target& target)
{
    // Made empty by this switch a moment ago; if it cannot go, an empty file is all that is left.
    DeleteFileW(reachable(widen(target.reached)).c_str());
}

Status open_folder(const Target& target, Folder& folder)
{
    folder.path = target.folder;  // Windows works with the folder's path
    return {};
}

Status flush_folder(const Folder& folder)
{
    Handle handle = open_for_attributes(widen(folder.path), FILE_ADD_FILE);
    if (!handle.valid())
        return last_error();
    if (FlushFileBuffers(handle.get()))
        return {};
    // A file system that has no such flush has nothing more to write.
    DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? success() : status_of(error);
}

Status create_unnamed(const Folder&, File&) { return {Cause::cannot_store, ERROR_NOT_SUPPORTED}; }

Status create_named(const Folder& folder, const std::string& name, std::uint32_t, const Kept* kept, File& file)
{
    const DWORD attributes = kept && kept->attributes ? kept->attributes : FILE_ATTRIBUTE_NORMAL;
    // Open for reading too, so that its bytes can be compared with the source's.
    // Wine workaround: the mode is given with an owner (see give_wine_mode).
    const DWORD owner = under_wine() ? WRITE_OWNER : 0;
    file = File(CreateFileW(path_in(folder, name).c_str(),
                            GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | owner, 0, nullptr,
                            CREATE_NEW, attributes | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid())
        return last_error();
    // Until the move, the system removes the file if this process dies. Where that cannot be
    // asked for, a file left by a killed switch is taken over by the next.
    (void)set_delete_on_close(file.get(), true);
    return {};
}

Status give_name(const Folder&, const File&, const std::string&) { return {Cause::other, ERROR_NOT_SUPPORTED}; }

Status lock_as_writer(const File& file) { return lock_byte(file.get()); }

Status remove_if_unheld(const Folder& folder, const std::string& name)
{
    // Without sharing: a switch still writing it holds it open, and then Windows refuses.
    Handle left(CreateFileW(path_in(folder, name).c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!left.valid())
        return last_error();
    DWORD attributes = 0;
    if (!read_attributes(left.get(), attributes) || GetFileType(left.get()) != FILE_TYPE_DISK ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)))
        return {Cause::other, ERROR_FILE_EXISTS};
    // Wine workaround: a Linux switch's open file does not refuse sharing under Wine; its lock does.
    if (Status locked = lock_byte(left.get()); locked.failed())
        return locked;
    FILE_BASIC_INFO basic{};
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    constexpr std::int64_t ticks_per_second = 10'000'000;
    if (!GetFileInformationByHandleEx(left.get(), FileBasicInfo, &basic, sizeof basic))
        return last_error();
    if (static_cast<std::int64_t>(combine(now.dwHighDateTime, now.dwLowDateTime)) - basic.LastWriteTime.QuadPart <
        leftover_age.count() * ticks_per_second)
        return {Cause::held, ERROR_SHARING_VIOLATION};  // a writer whose lock does not reach here may be at work
    // Asked last, since it costs a look at the folder: a Unix link planted under the name, which
    // Wine opens as the file it leads to, anywhere.
    if (reached_through_link(left.get(), path_in(folder, name)))
        return {Cause::other, ERROR_FILE_EXISTS};
    return set_delete_on_close(left.get(), true) ? success() : last_error();
}

void discard(const Folder& folder, File& file, const std::string& name)
{
    // A file marked to go is removed by the system at its close; one that cannot be marked is
    // removed by name. If neither works, the next switch takes the name over.
    if (set_delete_on_close(file.get(), true)) {
        file.close();
        return;
    }
    file.close();
    DeleteFileW(path_in(folder, name).c_str());
}

Status rename_over(const Folder& folder, const File& file, const std::string&, const std::string& to)
{
    // A file that is to be deleted cannot be moved.
    if (!set_delete_on_close(file.get(), false))
        return last_error();
    const std::wstring destination = path_in(folder, to);
    const std::wstring name = nt_path(full_path(destination));
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    // Windows 10 and later: with POSIX semantics the rename succeeds while a reader that allows
    // deleting holds the target, as on Linux. Refused by older systems and by Wine, which
    // answers ERROR_INVALID_PARAMETER: then the plain rename, from then on.
    static bool posix_rename = true;
    if (posix_rename) {
        const DWORD flags = rename_replace_if_exists | rename_posix_semantics;
        std::memcpy(buffer.data(), &flags, sizeof flags);
        if (SetFileInformationByHandle(file.get(), file_rename_info_ex, rename, static_cast<DWORD>(buffer.size())))
            return {};
        const DWORD error = GetLastError();
        if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED)
            return status_of(error);
        posix_rename = false;
    }
    std::memset(buffer.data(), 0, sizeof(DWORD));
    rename->ReplaceIfExists = TRUE;
    if (SetFileInformationByHandle(file.get(), FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
        return {};
    const DWORD error = GetLastError();
    // A program that opens the target for a moment, as a scanner or an indexer does, makes Windows
    // refuse the rename with "access denied", the words of a real lack of permission: waited out
    // as any holder is, and called a sharing violation while the target is still held.
    if (error == ERROR_ACCESS_DENIED)
        return {Cause::held, held_open(destination) ? static_cast<DWORD>(ERROR_SHARING_VIOLATION) : error};
    return status_of(error);
}

Status flush(const File& file) { return FlushFileBuffers(file.get()) ? success() : last_error(); }

Status give_new_file_mode(const Folder&, const File&, std::uint32_t)
{
    return {};  // made with the security the folder passes on, which is what a copy gets there
}

// Reads at most one byte more than size, so that growth is seen without copying it.
Status copy_contents(const Source& source, const File& temp)
{
    const File& from = source.file;
    const std::uint64_t size = source.opened.size;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, 1 << 20)));
    std::uint64_t copied = 0;
    for (;;) {
        DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), size + 1 - copied));
        DWORD read = 0;
        if (!ReadFile(from.get(), buffer.data(), wanted, &read, nullptr))
            return last_error();
        if (read == 0)
            return copied == size ? success() : Status{Cause::other, 0};
        copied += read;
        if (copied > size)
            return {Cause::other, 0};
        for (DWORD done = 0; done < read;) {
            DWORD written = 0;
            if (!WriteFile(temp.get(), buffer.data() + done, read - done, &written, nullptr))
                return last_error();
            done += written;
        }
    }
}

Status carry(Carried what, const File& temp, const Target& target)
{
    switch (what) {
    case Carried::owner:
    case Carried::group:  // a Windows file has its creator as owner, as after copy
    case Carried::mode:   // a Windows file has no mode
        return {};
    case Carried::access_list:
        return keep_security(temp.get(), target);
    case Carried::attributes:  // given at creation
    case Carried::flags:       // Windows' attributes, given at creation
        return {};
    case Carried::others_rights:
        // Never asked for, since the owner is always carried; the access list is kept as it is.
        return keep_security(temp.get(), target);
    }
    return {};
}

}  // namespace platform::steps

namespace platform {

void initialize_files() {}

Presence presence_of(const std::string& path)
{
    using steps::open_for_attributes;
    const std::wstring wide = steps::reachable(widen(path));
    // An entry that is no link tells what it is without being opened, which costs Wine rounds
    // to its server; a link is opened, to look at what it reaches.
    WIN32_FILE_ATTRIBUTE_DATA entry{};
    if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &entry) &&
        !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return {entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? Presence::State::absent : Presence::State::present,
                {},
                {}};
    steps::File file = open_for_attributes(wide);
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
    // Wine workaround: Wine tells nothing about a pipe beyond its type; it is present, and no folder.
    // (Only the attributes are read: the volume's serial number would cost Wine its mount manager.)
    DWORD attributes = 0;
    bool folder = steps::read_attributes(file.get(), attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    return {folder ? Presence::State::absent : Presence::State::present, {}, {}};
}

std::string data_path(std::string_view file_name) { return "Data\\" + std::string(file_name); }

}  // namespace platform
