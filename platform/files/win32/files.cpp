// The file layer's primitives on Windows, and its existence test.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include "file_steps.h"
#include "files.h"
#include "win32/paths.h"
#include "win32/security.h"
#include "win32/status.h"
#include "windows/system_function.h"
#include "windows/system_text.h"
#include "windows/wide.h"
#include "win32/walk.h"
#include "win32/wine.h"

using platform::win32::narrow;
using platform::win32::system_function;
using platform::win32::system_text;
using platform::win32::widen;
namespace wine = platform::win32::wine;
namespace win32 = platform::win32;
using platform::win32::folder_of;
using platform::win32::full_path;
using platform::win32::name_of;
using platform::win32::same_path;
using platform::win32::volume_path;

namespace platform::steps {
namespace {

using Cause = Status::Cause;

using Handle = File;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using win32::last_error;
using win32::status_of;

bool not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Opens path for its attributes only, links followed unless told; any program may hold it open.
Handle open_for_attributes(const std::wstring& path, DWORD access = FILE_READ_ATTRIBUTES, bool follow = true)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return Handle(CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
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
    if (target.through_link && !read_identity(entry, target.identity))
        return last_error();
    target.state.attributes = attributes & kept_attributes;
    target.state.security = dacl_of(entry);
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    target.state.measured = GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic) &&
                            GetFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof standard);
    target.state.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    target.state.modified = basic.LastWriteTime.QuadPart;
    return {};
}

// A link that reaches nothing keeps its link: the file it names is made, empty, to be replaced,
// and only if nothing is there yet, so that a file that appears meanwhile is never taken for
// one of ours, removed again on failure.
Status make_link_target(Target& target)
{
    // Never a plain create, which would take a file that appears meanwhile for one of ours: that
    // one is looked at again, as an existing one.
    Handle made(win32::open_in(target.folder.file.get(), widen(target.name), FILE_READ_ATTRIBUTES | READ_CONTROL,
                               share_all, FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL));
    target.through_link = true;
    target.kind = Kind::absent;  // nothing of the made file is to be kept
    if (!made.valid()) {
        const DWORD error = GetLastError();
        // Wine workaround: Wine's create never passes a Unix link, whose own name exists, and
        // Wine tells no link's target: the link is told as one to a missing file.
        if (error == ERROR_FILE_EXISTS && wine::running())
            return {};
        return status_of(error);
    }
    target.made = true;
    if (!read_identity(made.get(), target.identity))
        return last_error();
    // Made empty by this switch a moment ago, it goes when the target does; if it cannot, an
    // empty file is all that is left.
    target.state.made = File(ReOpenFile(made.get(), DELETE, share_all, FILE_FLAG_DELETE_ON_CLOSE));
    return {};
}

// Opens the target in its folder to look at it, asking for writing too, which costs no open of
// its own: where that is refused, it is opened without, and may_write says so. A holder that
// shares no writing tells nothing of this user's rights, and is left for the rename to wait out.
HANDLE open_to_look(HANDLE folder, const std::wstring& name, bool& may_write)
{
    auto open = [&](DWORD access) { return win32::open_in(folder, name, access, share_all, FILE_OPEN); };
    may_write = true;
    HANDLE entry = open(FILE_READ_ATTRIBUTES | READ_CONTROL | FILE_WRITE_DATA);
    const DWORD error = entry != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
        return entry;
    entry = open(FILE_READ_ATTRIBUTES | READ_CONTROL);
    if (entry == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        entry = open(FILE_READ_ATTRIBUTES);
    may_write = error != ERROR_ACCESS_DENIED || entry == INVALID_HANDLE_VALUE;
    if (entry == INVALID_HANDLE_VALUE)
        SetLastError(error);
    return entry;
}

Status examine_target(Target& target, Reached* from)
{
    bool may_write = true;
    win32::Walked walked;
    auto look = [&](HANDLE folder, const std::wstring& name) { return open_to_look(folder, name, may_write); };
    // Its folder is opened for adding files too, which the flush after the rename needs.
    Status status = win32::walk(target.path, look, walked, FILE_ADD_FILE, from);
    // Wine workaround: Wine opens a Unix link as the file it reaches, which is then walked to
    // from its own path, so that every later step works in the folder that holds it.
    if (!status.failed() && walked.entry.valid() && wine::running() &&
        wine::reached_through_link(walked.entry.get(), reachable(walked.path()))) {
        const std::wstring reached = final_path(walked.entry.get());
        if (reached.empty())
            return last_error();
        status = win32::walk(narrow(reached), look, walked, FILE_ADD_FILE);
        walked.through_link = true;
    }
    target.through_link = walked.through_link;
    target.refused_link = walked.refused_link;
    // A link into a folder that is not there reaches nothing, and nothing is made for it.
    if (status.is(Cause::missing) && walked.through_link)
        return {};
    if (status.failed())
        return status;
    const std::wstring path = walked.path();
    target.reached = narrow(path);
    target.name = narrow(walked.name);
    target.folder.path = narrow(walked.folder_path);
    target.folder.file = std::move(walked.folder);
    if (!walked.entry.valid()) {
        if (!not_found(walked.entry_error))
            return status_of(walked.entry_error);
        if (walked.through_link)
            return make_link_target(target);
        // Wine workaround: Wine cannot open a Unix link that reaches nothing, and its search for
        // that one name then fails with another error than "not found".
        if (wine::running()) {
            WIN32_FIND_DATAW found{};
            const std::wstring whole = reachable(path);
            HANDLE search = FindFirstFileExW(whole.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
            if (search != INVALID_HANDLE_VALUE)
                FindClose(search);
            if (search != INVALID_HANDLE_VALUE || !not_found(GetLastError()))
                return make_link_target(target);
        }
        return {};  // absent
    }
    const Handle& entry = walked.entry;

    // Wine workaround: Wine tells nothing about a pipe beyond its type.
    if (GetFileType(entry.get()) != FILE_TYPE_DISK) {
        target.kind = Kind::other;
        return {};
    }
    DWORD attributes = 0;
    if (!read_attributes(entry.get(), attributes))
        return last_error();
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

// Gives the new file the old one's DACL. Only a DACL that differs is set (a Wine workaround:
// Wine derives a file's Unix mode from a DACL it is given, and would widen an unchanged one).
// Under Wine, a DACL that is only the image of the old file's mode cannot tell the group's bits
// from everybody's, so the new file gives the owner's bits alone, which gives nobody more; it was
// made with 0600, which is that for every owner who may write.
Status keep_security(HANDLE temp, const Target& target)
{
    const std::vector<char>& old = target.state.security;
    if (old.empty())
        return {};
    if (wine::running())
        if (std::optional<std::uint32_t> owner = wine::owner_bits_of_image(old))
            return *owner == 6 || wine::give_mode(temp, *owner << 6) ? success() : last_error();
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
bool held_open(const Folder& folder, const std::string& name)
{
    Handle probe(win32::open_in(folder.file.get(), widen(name), DELETE, 0, FILE_OPEN));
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

}  // namespace

std::string words(const Status& status) { return system_text(static_cast<DWORD>(status.code)); }

Native invalid_native() { return INVALID_HANDLE_VALUE; }
void close_native(Native native)
{
    if (native)
        CloseHandle(native);
}

Status look(Source& source)
{
    // Opened for reading at once where that works, which saves a second open. No open for
    // reading waits here: Windows keeps no pipe in a folder, and Wine opens a Unix FIFO without
    // waiting for a writer. Where it does not work (a holder that shares no reading), the source
    // is looked at through its attributes, and open_source opens it for reading.
    bool readable = true;
    win32::Walked walked;
    // Its folder is opened for adding files, as the target's walk would: the target beside it
    // starts there (look(Target&, Source&)).
    const Status status = win32::walk(
        source.path,
        [&](HANDLE folder, const std::wstring& name) {
            HANDLE file = win32::open_in(folder, name, GENERIC_READ, share_all, FILE_OPEN, FILE_SEQUENTIAL_ONLY);
            readable = file != INVALID_HANDLE_VALUE;
            return readable ? file : win32::open_in(folder, name, FILE_READ_ATTRIBUTES, share_all, FILE_OPEN);
        },
        walked, FILE_ADD_FILE);
    source.refused_link = walked.refused_link;
    if (status.failed())
        return status;
    source.state.reached = win32::reached_by(walked, source.path);
    if (!walked.entry.valid())
        return status_of(walked.entry_error);
    (readable ? source.file : source.state.probe) = std::move(walked.entry);
    HANDLE looked_at = readable ? source.file.get() : source.state.probe.get();
    if (GetFileType(looked_at) != FILE_TYPE_DISK || !read_version(looked_at, source.looked)) {
        source.kind = Kind::other;
        source.file.close();
        return {};
    }
    const DWORD attributes = source.looked.attributes;
    source.kind = attributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::folder
                  : attributes & FILE_ATTRIBUTE_DEVICE  ? Kind::other
                                                        : Kind::regular;
    // A reparse point that is no link (a cloud placeholder, a deduplicated file) is read through
    // its file system's filter: opened again, as the same file, without asking for the point itself.
    if (source.kind == Kind::regular && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        source.state.probe = std::move(source.file);
        source.file = File(ReOpenFile(source.state.probe.get(), GENERIC_READ, share_all, FILE_FLAG_SEQUENTIAL_SCAN));
    }
    return {};
}

Status open_source(Source& source)
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    source.started = static_cast<std::int64_t>(ULARGE_INTEGER{{now.dwLowDateTime, now.dwHighDateTime}}.QuadPart);
    if (!source.file.valid())
        source.file = File(ReOpenFile(source.state.probe.get(), GENERIC_READ, share_all, FILE_FLAG_SEQUENTIAL_SCAN));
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
    if (wine::running()) {
        Handle reached = open_for_attributes(wide);
        return reached.valid() && wine::reached_through_link(reached.get(), wide);
    }
    Handle entry = open_for_attributes(wide, FILE_READ_ATTRIBUTES, false);
    DWORD attributes = 0;
    if (!entry.valid() || !read_attributes(entry.get(), attributes))
        return false;
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || wine::reached_through_link(entry.get(), wide);
}

bool is_link(const Source& source)
{
    // Wine workaround, as in is_link(path), and through the file already open.
    if (!wine::running() || !source.file.valid())
        return is_link(source.path);
    return wine::reached_through_link(source.file.get(), reachable(widen(source.path)));
}

bool surely_another_file(const Target& target, const std::string& path)
{
    // By its attributes, which cost Wine no round to its server, where opening the file makes
    // four: a file of another size or time of writing is another file. On Windows a link answers
    // for itself, and is looked at as before; under Wine for the file it reaches.
    WIN32_FILE_ATTRIBUTE_DATA entry{};
    if (!target.state.measured ||
        !GetFileAttributesExW(reachable(widen(path)).c_str(), GetFileExInfoStandard, &entry) ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    return combine(entry.nFileSizeHigh, entry.nFileSizeLow) != target.state.size ||
           static_cast<std::int64_t>(combine(entry.ftLastWriteTime.dwHighDateTime,
                                             entry.ftLastWriteTime.dwLowDateTime)) != target.state.modified;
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
            return {Cause::changed, 0};
        at += got_a;
    }
    return {};
}

bool may_keep_set_id() { return true; }  // Windows files have no set-id bits

Status look(Target& target, Source& beside)
{
    Status looked = examine_target(target, &beside.state.reached);
    // A file that appeared where the link reached nothing is looked at again, as an existing one.
    if (looked.is(Cause::exists)) {
        Target fresh;
        fresh.path = target.path;
        target = std::move(fresh);
        looked = examine_target(target, nullptr);
    }
    return looked;
}

Status flush_folder(const Folder& folder)
{
    if (FlushFileBuffers(folder.file.get()))
        return {};
    // Where the walk could not open it for writing, which its flush needs: opened again, as itself.
    Handle handle(win32::open_in(folder.file.get(), L"", FILE_ADD_FILE, share_all, FILE_OPEN, FILE_DIRECTORY_FILE));
    if (!handle.valid())
        return last_error();
    if (FlushFileBuffers(handle.get()))
        return {};
    // A file system that has no such flush has nothing more to write.
    DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? success() : status_of(error);
}

Status remove_if_unheld(const Folder& folder, const std::string& name)
{
    // Without sharing: a switch still writing it holds it open, and then Windows refuses.
    Handle left(win32::open_in(folder.file.get(), widen(name), GENERIC_READ | DELETE, 0, FILE_OPEN));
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
    if (wine::reached_through_link(left.get(), path_in(folder, name)))
        return {Cause::other, ERROR_FILE_EXISTS};
    return set_delete_on_close(left.get(), true) ? success() : last_error();
}

namespace {

Status create_named(const Folder& folder, const std::string& name, const Target* replaced, File& file)
{
    const DWORD attributes =
        replaced && replaced->state.attributes ? replaced->state.attributes : FILE_ATTRIBUTE_NORMAL;
    // Open for reading too, so that its bytes can be compared with the source's. Shared with
    // nobody, it is private until it is renamed: no other program can open it meanwhile. Under
    // Wine, whose sharing binds no Unix program, it is made owner-only instead, and its mode is
    // given with an owner (wine::give_mode).
    const bool under_wine = wine::running();
    file = File(win32::open_in(folder.file.get(), widen(name),
                               GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC |
                                   (under_wine ? WRITE_OWNER : 0),
                               0, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, attributes,
                               under_wine ? wine::owner_only()->lpSecurityDescriptor : nullptr));
    return file.valid() ? success() : last_error();
}

}  // namespace

PendingFile::~PendingFile()
{
    if (!m_file.valid())
        return;
    // A file marked to go is removed by the system at its close; one that cannot be marked is
    // removed by name. If neither works, the next switch takes the name over.
    if (set_delete_on_close(m_file.get(), true)) {
        m_file.close();
        return;
    }
    m_file.close();
    File(win32::open_in(m_folder.file.get(), widen(m_name), DELETE, share_all, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE));
}

Status PendingFile::create(std::uint32_t, const Target* replaced)
{
    // Windows has no unnamed files: a slot's name from the start.
    return m_slots.take([&](const std::string& name) { return create_named(m_folder, name, replaced, m_file); },
                        m_name);
}

Status PendingFile::commit(Target& target)
{
    const std::string& to = target.name;
    const Folder& folder = m_folder;
    const File& file = m_file;
    // Renamed: it is the target now, and nothing is left to discard.
    auto committed = [&] {
        m_name.clear();
        m_file.close();
        return success();
    };
    // A file that is to be deleted cannot be moved.
    if (m_state.guarded && !set_delete_on_close(file.get(), false))
        return last_error();
    // Named inside the folder the walk reached, never through its path again. Windows 10 and
    // later: with POSIX semantics the rename succeeds while a reader that allows deleting holds
    // the target, as on Linux. Refused by older systems and by Wine: then the plain rename, from
    // then on.
    static bool posix_rename = true;
    const std::wstring name = widen(to);
    if (posix_rename) {
        if (win32::rename_in(file.get(), folder.file.get(), name, true))
            return committed();
        const DWORD error = GetLastError();
        if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED)
            return status_of(error);
        posix_rename = false;
    }
    if (win32::rename_in(file.get(), folder.file.get(), name, false))
        return committed();
    // A program that opens the target for a moment, as a scanner or an indexer does, makes Windows
    // refuse the rename with "access denied", the words of a real lack of permission: while the
    // target is held, that is a sharing violation. Refused with nobody to be seen holding it, it
    // may be a holder that has just let go, or this user's own refusal, as a sticky folder gives
    // it for another user's file: waited out as a holder is, and told as a refusal if it lasts.
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED)
        return status_of(error);
    return held_open(folder, to) ? Status{Cause::held, ERROR_SHARING_VIOLATION}
                                 : Status{Cause::held_or_denied, ERROR_ACCESS_DENIED};
}

Status PendingFile::flush() { return FlushFileBuffers(m_file.get()) ? success() : last_error(); }

Status PendingFile::give_new_file_mode(std::uint32_t)
{
    const File& temp = m_file;
    // Made with the security the folder passes on, which is what a copy gets there; under Wine
    // made owner-only, and given now what a copy gets there, where Wine can give that mode.
    if (!wine::running())
        return {};
    const std::optional<std::uint32_t> mode = wine::plain_file_mode();
    // A mode Wine cannot give (640 under umask 027) leaves the owner's bits alone, which gives nobody more.
    if (mode && wine::gives(*mode) && !wine::give_mode(temp.get(), *mode))
        return last_error();
    return {};
}

// Reads at most one byte more than size, so that growth is seen without copying it.
Status PendingFile::copy(const Source& source)
{
    const File& temp = m_file;
    const File& from = source.file;
    const std::uint64_t size = source.opened.size;
    // Only a copy that takes its time is guarded, as each guard costs Wine a round to its server,
    // a tenth of a small switch. Marked, the file goes with this process if it dies; locked, no
    // sweep takes it, not one that sharing does not bind (a Linux switch beside Wine) nor one a
    // minute later. A small copy lasts milliseconds: its sharing and its age keep sweeps away,
    // and a kill in them leaves a file of a mebibyte at most, for the next switch to sweep.
    constexpr std::uint64_t guarded_from = 1 << 20;
    if (size > guarded_from) {
        // Where the system cannot be asked to, a file left by a killed switch is the next one's to
        // sweep; a file system without locks cannot keep a sweep from it, and the switch goes on.
        m_state.guarded = set_delete_on_close(temp.get(), true);
        (void)lock_byte(temp.get());
    }
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, 1 << 20)));
    std::uint64_t copied = 0;
    for (;;) {
        DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), size + 1 - copied));
        DWORD read = 0;
        if (!ReadFile(from.get(), buffer.data(), wanted, &read, nullptr))
            return last_error();
        if (read == 0)
            return copied == size ? success() : Status{Cause::changed, 0};
        copied += read;
        if (copied > size)
            return {Cause::changed, 0};
        for (DWORD done = 0; done < read;) {
            DWORD written = 0;
            if (!WriteFile(temp.get(), buffer.data() + done, read - done, &written, nullptr))
                return last_error();
            done += written;
        }
    }
}

Status PendingFile::carry(Carried what, const Target& target)
{
    // Attributes and flags are given at creation, and a Windows file has its creator as owner,
    // as after a copy, and no mode: only the access list is asked for (carried_here).
    if (what == Carried::access_list)
        return keep_security(m_file.get(), target);
    return {Cause::other, ERROR_NOT_SUPPORTED};
}

std::span<const Carried> carried_here()
{
    static constexpr Carried access_list_only[] = {Carried::access_list};
    return access_list_only;
}

}  // namespace platform::steps

namespace platform {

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
