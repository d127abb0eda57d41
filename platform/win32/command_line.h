// Pelorin.exe's command line: the wide one Windows keeps, since argv is in the ANSI code page.
#pragma once

#include <string>
#include <vector>

namespace platform::win32 {

// The arguments of command_line after the program's name, in UTF-8, split as CommandLineToArgvW
// splits them. Quotes left at the end of one are dropped: Explorer passes a dropped drive as
// "D:\", whose backslash escapes the closing quote; no Windows file name holds a quote.
std::vector<std::string> split_command_line(const wchar_t* command_line);

}  // namespace platform::win32
