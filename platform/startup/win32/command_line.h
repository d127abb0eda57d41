// Pelorin.exe's command line: the wide one Windows keeps, since argv is in the ANSI code page.
#pragma once

#include <string>
#include <vector>

namespace platform::win32 {

// The arguments of command_line after the program's name, in UTF-8, split as CommandLineToArgvW
// splits them, but for one thing: Explorer passes a dropped drive as "D:\", whose backslash
// then escapes the closing quote and is lost. An argument that ends in a quote gets its
// backslash back in its place; no Windows file name holds a quote.
std::vector<std::string> split_command_line(const wchar_t* command_line);

}  // namespace platform::win32
