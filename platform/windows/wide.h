// Conversions between the layer's UTF-8 strings and the UTF-16 the W functions take.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

namespace platform::win32 {

// Both directions ask Windows for the converted length first, then fill a string of exactly that
// size.
inline std::wstring widen(std::string_view text)
{
    // Windows treats a length of 0 as an error, so empty text returns before the call.
    if (text.empty())
        return {};
    // The explicit length means no terminator is needed or counted: the two bytes of "é" give
    // length 1.
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

inline std::string narrow(std::wstring_view text)
{
    if (text.empty())
        return {};
    // For CP_UTF8 the last two arguments must be null, or the call fails.
    int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length, nullptr, nullptr);
    return utf8;
}

}  // namespace platform::win32
