// Windows' own words for an error code, in UTF-8.
#pragma once

#include <string>

#include <windows.h>

#include "wide.h"

namespace platform::win32 {

// FormatMessage's text for error, without the line break and spaces it ends with.
inline std::string system_text(DWORD error)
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

}  // namespace platform::win32
