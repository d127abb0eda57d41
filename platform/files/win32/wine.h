// Where Wine, on which the Windows program is tested and which some users run it on, differs
// from Windows in a way the file layer must know: each function here works around one such
// difference, and nothing else in the Windows file layer tells Wine from Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace platform::win32::wine {

// True under Wine, told by Wine's own ntdll export; read once.
bool running();

// Wine shows a Unix link as the file it reaches, never as a reparse point: whether the entry
// opened at path (a link or not) is reached through one, its name differing from the path's
// own. Asks no more than one look at the folder.
bool reached_through_link(HANDLE entry, const std::wstring& path);

// Wine keeps no access list of its own for a file: the one it shows is an image of the Unix mode
// (full access for the system, then the owner's rights, then everybody's), without the group's
// bits or any execute bit. The owner's read and write bits (4, 2) where descriptor is such an
// image; nothing for any other list.
std::optional<std::uint32_t> owner_bits_of_image(const std::vector<char>& descriptor);

// Sharing modes bind only Wine's own processes, not the Unix programs beside them: a file is
// private while it is written only by its Unix mode. The security to create a file with so that
// it is made with mode 0600 at once.
SECURITY_ATTRIBUTES* owner_only();

// A new file made without security gets 0666 within the process's umask, as a copy does under
// Wine; the mode that gives, read from the Unix side, or nothing where it cannot be read.
std::optional<std::uint32_t> plain_file_mode();

// Whether Wine can map an access list to exactly this Unix mode: the group's bits must be the
// owner's or everybody's (600, 644, 664, 755, but not 640 or 750).
bool gives(std::uint32_t mode);

// Gives an open file, opened with WRITE_OWNER, a mode that gives() allows; false with
// GetLastError() where that failed.
bool give_mode(HANDLE file, std::uint32_t mode);

}  // namespace platform::win32::wine
