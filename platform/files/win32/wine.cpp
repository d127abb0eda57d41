// The file layer's workarounds for Wine, each for one way Wine differs from Windows.
#include "win32/wine.h"

#include <cstdlib>
#include <string>

#include "win32/paths.h"
#include "win32/security.h"
#include "windows/system_function.h"

namespace platform::win32::wine {
namespace {

// The rights Wine's image of a mode gives one class that may read and write as bits (4, 2) say.
constexpr DWORD image_rights(std::uint32_t bits)
{
    return (bits & 4 ? FILE_GENERIC_READ | FILE_GENERIC_EXECUTE : 0) |
           (bits & 2 ? FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD : 0);
}

// The rights Wine reads each bit of a given access list from.
constexpr DWORD mode_rights(std::uint32_t bits)
{
    return (bits & 4 ? FILE_READ_DATA : 0) | (bits & 2 ? FILE_WRITE_DATA | FILE_APPEND_DATA : 0) |
           (bits & 1 ? FILE_EXECUTE : 0);
}

// A security descriptor that Wine maps to mode: a denial of what everybody may beyond the
// owner, the owner's bits, everybody's bits. Wine maps an entry for the descriptor's owner to
// the Unix user and group alike when that owner is the switching user, and to the user alone
// when it is not, and one for everybody to all three; so the owner named is the system where
// the group has everybody's bits, else the switching user. Wine keeps no such owner (it cannot
// chown), and shows the file's own one again as soon as the file is opened anew.
struct ModeDescriptor {
    BYTE system[SECURITY_MAX_SID_SIZE]{}, world[SECURITY_MAX_SID_SIZE]{};
    alignas(DWORD) BYTE list[512]{};
    SECURITY_DESCRIPTOR sd{};

    bool make(std::uint32_t mode)
    {
        const std::uint32_t owner_bits = mode >> 6 & 7, group_bits = mode >> 3 & 7, others_bits = mode & 7;
        DWORD system_size = sizeof system, world_size = sizeof world;
        if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size) ||
            !CreateWellKnownSid(WinWorldSid, nullptr, world, &world_size))
            return false;
        PSID owner = group_bits == others_bits ? static_cast<PSID>(system) : switching_user();
        if (!owner)
            return false;
        const std::uint32_t beyond_owner = others_bits & ~owner_bits;
        auto* dacl = reinterpret_cast<ACL*>(list);
        return InitializeAcl(dacl, sizeof list, ACL_REVISION) &&
               (!beyond_owner || AddAccessDeniedAce(dacl, ACL_REVISION, mode_rights(beyond_owner), owner)) &&
               (!owner_bits || AddAccessAllowedAce(dacl, ACL_REVISION, mode_rights(owner_bits), owner)) &&
               (!others_bits || AddAccessAllowedAce(dacl, ACL_REVISION, mode_rights(others_bits), world)) &&
               InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
               SetSecurityDescriptorOwner(&sd, owner, FALSE) && SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
    }
};

}  // namespace

bool gives(std::uint32_t mode)
{
    const std::uint32_t owner = mode >> 6 & 7, group = mode >> 3 & 7, others = mode & 7;
    return (mode & ~0777u) == 0 && (group == others || group == owner);
}

bool running()
{
    static const bool wine = system_function<void()>(L"ntdll.dll", "wine_get_version") != nullptr;
    return wine;
}

bool reached_through_link(HANDLE entry, const std::wstring& path)
{
    const std::wstring reached = volume_path(entry);
    if (reached.empty())
        return false;
    std::wstring full = full_path(path);
    if (full.size() > 2 && full[1] == L':' && same_path(reached, full.substr(2)))
        return false;
    // A folder on the way may be a link, or spelt differently: compare with the folder's own name.
    HANDLE folder = CreateFileW(folder_of(full).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring folder_path = volume_path(folder);
    CloseHandle(folder);
    return !same_path(reached, folder_path + L"\\" + name_of(full));
}

std::optional<std::uint32_t> owner_bits_of_image(const std::vector<char>& descriptor)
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
    std::uint32_t owner = 0;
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
        } else if (!world && !system && i == 1 && (bits = decode(ace->Mask, WRITE_DAC | WRITE_OWNER))) {
            owner = *bits;
        } else if (!world || !decode(ace->Mask, 0)) {
            return std::nullopt;
        }
    }
    return owner;
}

SECURITY_ATTRIBUTES* owner_only()
{
    static ModeDescriptor descriptor;
    static SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.make(0600) ? &descriptor.sd : nullptr, FALSE};
    return attributes.lpSecurityDescriptor ? &attributes : nullptr;
}

std::optional<std::uint32_t> plain_file_mode()
{
    // The kernel's account of this very process, which Wine runs as a Unix one.
    HANDLE status =
        CreateFileW(L"\\\\?\\unix\\proc\\self\\status", GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (status == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::string text(4096, '\0');
    DWORD read = 0;
    const BOOL done = ReadFile(status, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(status);
    text.resize(done ? read : 0);
    const std::size_t line = text.find("\nUmask:\t");
    if (line == std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long umask = std::strtoul(text.c_str() + line + 8, &end, 8);
    if (end == text.c_str() + line + 8 || *end != '\n' || umask > 0777)
        return std::nullopt;
    return 0666u & ~static_cast<std::uint32_t>(umask);
}

bool give_mode(HANDLE file, std::uint32_t mode)
{
    ModeDescriptor descriptor;
    if (!descriptor.make(mode))
        return false;
    // Wine sets the mode by fchmod, through the handle, so nothing planted in the folder is changed.
    return SetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &descriptor.sd);
}

}  // namespace platform::win32::wine
