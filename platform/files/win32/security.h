// Who this process runs as, for the Windows file layer.
#pragma once

#include <vector>

#include <windows.h>

namespace platform::win32 {

// The switching user's SID, read once; null where it cannot be read.
inline PSID switching_user()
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

}  // namespace platform::win32
