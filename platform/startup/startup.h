// How the program is started: its command line read, the folder it names entered, and a notice
// for a folder without Data. Knows no toolkit and no window: it answers what is to be said, and
// TApplication::Initialize says it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Which system's habits a command line follows.
enum class Conventions { posix, windows };

// What a command line asks for.
struct StartRequest {
    enum class Action {
        run,          // work in folder (empty: the current one)
        help,         // print the help and end
        version,      // print the version and end
        usage_error,  // problem says what is wrong; print it with the usage line and end
        bad_folder,   // folder cannot be a local folder; problem says why
    };
    Action action = Action::run;
    std::string folder{};   // run, bad_folder: the folder, a file: URI decoded to its path
    std::string problem{};  // usage_error, bad_folder
};

// The arguments after the program's name: none, one folder (a path or a file: URI), --help
// (-h; "/?" on Windows) or --version. "--" ends the options, so a folder may start with "-".
StartRequest parse_arguments(std::span<const std::string> arguments, Conventions conventions);

// The local path a file: URI names, percent-decoded (file:///p, file://localhost/p, file:/p);
// on Windows "/C:/p" becomes "C:\p". Nothing if uri is no file: URI at all; problem is set
// when it is one but names no local path.
struct UriPath {
    std::optional<std::string> path{};
    std::string problem{};
};
UriPath path_of_file_uri(std::string_view uri, Conventions conventions);

// The texts of the command line, for a program called program (its file name).
std::string usage_line(std::string_view program);
std::string help_text(std::string_view program, Conventions conventions);
std::string version_text(std::string_view program);

// Text written for a terminal's fixed columns, laid out for a message box, which draws a
// proportional face and wraps long lines itself: each paragraph one line, and an indented
// line's first run of spaces a tab, so that its columns stay aligned.
std::string laid_out_for_a_box(std::string_view text);

// A path broken into lines of at most length characters, at its separators where it has them,
// else within a name; every character kept, none split inside its UTF-8 bytes.
std::string broken_at_separators(std::string_view path, std::size_t length);

// What a user who started the program in folder, which holds no Data folder, is told once: the
// folder in lines no longer than the notice's own, so that a box of it fits any screen.
inline constexpr std::size_t notice_line_length = 64;
std::string no_data_notice(std::string_view folder, Conventions conventions);

// The program's title: the executable's file name without its folder, cut at its first dot,
// every character after the first in lower case.
std::string application_title(std::string_view executable_path);

// Reads the command line and acts on it: a folder given becomes the current one. Help, version
// and a mistake end the program with text (status 0 or 2); a folder that cannot be entered
// fails its start (status 2). Else it runs, with the notice to show once the toolkit runs, if
// any, and the name of the folder given (its last name), empty where none was.
struct Started {
    enum class Then {
        run,
        end,   // text written out, on standard error where error, and the program ends with status
        fail,  // the start fails for the reason text, with status
    };
    Then then = Then::run;
    std::string text{};
    bool error = false;
    int status = 0;
    std::optional<std::string> notice{};
    std::string folder_name{};
};
Started start_from_command_line(int argc, char* argv[]);

// What each platform provides to the start-up (posix/startup.cpp, win32/startup.cpp).
namespace startup {
extern const Conventions conventions;
// Where the running program's executable is; "pelorin" where the system cannot say.
std::string executable_path();
// The arguments after the program's name, in UTF-8 on Windows, where argv is not used.
std::vector<std::string> arguments(int argc, char* argv[]);
// Makes folder the current folder; on failure, the system's words for why.
std::optional<std::string> enter_folder(const std::string& folder);
// The current folder, for a message; empty if the system cannot say.
std::string current_folder();
// True when path names a folder, links followed.
bool is_folder(const std::string& path);
}  // namespace startup

}  // namespace platform
