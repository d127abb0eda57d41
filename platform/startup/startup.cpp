// The start-up's shared part: the command line's meaning, its texts, and what it leads to.
#include "startup.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace platform {

namespace {

// Turns a command line into a Started value. start_from_command_line takes the arguments from the
// platform's startup functions, parse_arguments makes one request of them, and that request either
// ends the start with a text and a status or leads into the folder and to the look for Data. The
// parsing and text functions take the conventions as a parameter where they need them and touch no
// file system. In this helper only text is lowered, so prefix must be in lower case already.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which the caller must test before it
// combines two digits.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string file_name(std::string_view path)
{
    // Either separator ends the folder part, whatever the conventions. A path that ends in one
    // gives an empty name, which is why folder_name cuts trailing separators first.
    auto folder_end = path.find_last_of("/\\");
    return std::string(folder_end == std::string_view::npos ? path : path.substr(folder_end + 1));
}

// A folder's own name: its last name, trailing separators aside; the root as it is written.
std::string folder_name(std::string_view path)
{
    const std::size_t end = path.find_last_not_of("/\\");
    if (end == std::string_view::npos)
        return std::string(path);
    path = path.substr(0, end + 1);
    // "C:\" has just lost its backslash above, and "C:" alone would mean the drive's current
    // folder.
    if (path.size() == 2 && path[1] == ':')  // a drive's root
        return std::string(path) + "\\";
    return file_name(path);
}

}  // namespace

UriPath path_of_file_uri(std::string_view uri, Conventions conventions)
{
    // With neither path nor problem set, the caller takes the argument as a plain path.
    if (!starts_with_ignoring_case(uri, "file:"))
        return {};
    std::string_view rest = uri.substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::string_view host = rest.substr(0, rest.find('/'));
        rest.remove_prefix(host.size());
        // The size is compared too, since the prefix alone would also let through a longer host
        // that starts with localhost.
        if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost")))
            return {.problem = "it is on another computer (" + std::string(host) + ")"};
    }
    if (!rest.starts_with("/"))
        return {.problem = "it is not a file URI of a whole path"};
    // A '#' would start a fragment, which no folder has; a name holding one is written %23.
    if (rest.find('#') != std::string_view::npos)
        return {.problem = "a file URI names no fragment (#)"};
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // Both digits must lie inside the text: for "%4" at the end both values are -1 and the
        // escape counts as broken.
        int high = i + 2 < rest.size() ? hex_digit(rest[i + 1]) : -1;
        int low = i + 2 < rest.size() ? hex_digit(rest[i + 2]) : -1;
        if (high < 0 || low < 0)
            return {.problem = "it holds a broken %-escape"};
        // %C3 gives 12 * 16 + 3 = 195, one byte. A character of several UTF-8 bytes comes from
        // several escapes, put together simply by appending.
        char decoded = static_cast<char>(high * 16 + low);
        // No file name holds either, nor on Windows a backslash, its separator: an escaped one
        // cannot name a folder on the way.
        if (decoded == '\0' || decoded == '/' || (decoded == '\\' && conventions == Conventions::windows))
            return {.problem = "it holds an escaped " + std::string(decoded == '\0' ? "NUL" : std::string(1, decoded))};
        path += decoded;
        // Passes the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    if (conventions == Conventions::windows) {
        // file:///C:/Users names C:\Users, and file:///C: the drive's root, not its current
        // folder; without a drive it is a path on the current one.
        if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':')
            path.erase(0, 1);
        // Must come before the slashes are turned, so that the one added here becomes a backslash
        // as well.
        if (path.size() == 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
            path += '/';
        for (char& c : path)
            if (c == '/')
                c = '\\';
        // file:////server/share names a share on another computer, as file://server/share does.
        if (path.starts_with("\\\\")) {
            // Where no backslash follows the host, npos less 2 is still longer than the path, and
            // substr takes all the rest.
            const std::string host = path.substr(2, path.find('\\', 2) - 2);
            return {.problem = "it is on another computer (" + host + ")"};
        }
    }
    return {.path = std::move(path)};
}

// The first option met decides at once, while folders are only counted at the end: "a b --help"
// gives the help, not the complaint about two folders.
StartRequest parse_arguments(std::span<const std::string> arguments, Conventions conventions)
{
    using Action = StartRequest::Action;
    // These views point into arguments, which outlives them; the one folder is copied before it is
    // returned.
    std::vector<std::string_view> folders;
    bool options_ended = false;
    for (const std::string& argument : arguments) {
        // After "--" every argument is a folder, even "--help" or a second "--".
        if (!options_ended) {
            if (argument == "--") {
                options_ended = true;
                continue;
            }
            if (argument == "--help" || argument == "-h" || (conventions == Conventions::windows && argument == "/?"))
                return {.action = Action::help};
            if (argument == "--version")
                return {.action = Action::version};
            // A lone "-" is a folder of that name, as in most programs.
            if (argument.size() > 1 && argument[0] == '-')
                return {.action = Action::usage_error, .problem = "unknown option " + argument};
        }
        folders.push_back(argument);
    }
    if (folders.empty())
        return {};
    if (folders.size() > 1)
        return {.action = Action::usage_error, .problem = "one folder at most, not " + std::to_string(folders.size())};
    std::string folder(folders.front());
    // This holds after "--" too: a folder whose name really starts with "file:" has to be given as
    // "./file:...".
    UriPath uri = path_of_file_uri(folder, conventions);
    if (!uri.problem.empty())
        return {.action = Action::bad_folder, .folder = std::move(folder), .problem = std::move(uri.problem)};
    return {.folder = uri.path ? std::move(*uri.path) : std::move(folder)};
}

std::string usage_line(std::string_view program) { return "usage: " + std::string(program) + " [FOLDER]"; }

std::string help_text(std::string_view program, Conventions conventions)
{
    const bool windows = conventions == Conventions::windows;
    // laid_out_for_a_box depends on this layout: the paragraph's lines that go on are at least 60
    // characters long, and an option stands two or more spaces from its description. Keep both
    // when changing the wording.
    return usage_line(program) + "\n" + "Switches Data" + (windows ? "\\" : "/") +
           "main.scm in FOLDER (default: the current folder)\n"
           "between the variants beside it, one button each. FOLDER may also be a\n"
           "file:// URI" +
           (windows ? ", or a shortcut to a folder" : "") +
           ".\n"
           "\n" +
           (windows ? "  /?, -h, --help  show this help and exit\n"
                      "      --version   show the version and exit\n"
                    : "  -h, --help     show this help and exit\n"
                      "      --version  show the version and exit\n");
}

std::string version_text(std::string_view program)
{
    // Cuts at the first dot but keeps the case, unlike application_title. Without a dot, find
    // gives npos and substr keeps the whole name.
    return file_name(program).substr(0, file_name(program).find('.')) + " " PELORIN_VERSION_TEXT "\n" +
           "Copyright (c) " PELORIN_COPYRIGHT_TEXT "\n"
           "MIT licence: this is free software; there is NO WARRANTY.\n";
}

std::string laid_out_for_a_box(std::string_view text)
{
    // A line this long was broken for the terminal's width, and the next one goes on with it.
    constexpr std::size_t broken_for_a_terminal = 60;
    std::string out;
    bool goes_on = false;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        // For a last line without a newline this goes one past the size, which ends the loop; the
        // output still gets a newline there.
        start = end + 1;
        if (line.starts_with(' ')) {
            line.remove_prefix(line.find_first_not_of(' '));
            // "-h, --help     show this" becomes "-h, --help", a tab and "show this". The single
            // space inside the option is no gap.
            const std::size_t gap = line.find("  ");
            if (gap != std::string_view::npos) {
                out.append(line.substr(0, gap)).append("\t");
                line.remove_prefix(line.find_first_not_of(' ', gap));
            }
        } else if (goes_on && !line.empty()) {
            // Replaces the newline written after the previous line, joining the two. An empty line
            // is not joined, so it still parts paragraphs.
            out.back() = ' ';
        }
        out.append(line).append("\n");
        // Measures what is left of the line: without its indent, and for an option's row only the
        // description.
        goes_on = line.size() >= broken_for_a_terminal;
    }
    return out;
}

// Each round takes one line off the front of path until the rest fits. length must be at least 1,
// or a round would take nothing and the loop would not end.
std::string broken_at_separators(std::string_view path, std::size_t length)
{
    std::string lines;
    while (true) {
        // Where the line would end, counted in characters: a continuation byte counts none.
        std::size_t end = 0, characters = 0;
        // Goes on past the last counted character while continuation bytes follow, so that end
        // falls between two characters.
        while (end < path.size() && (characters < length || (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80)) {
            if ((static_cast<unsigned char>(path[end]) & 0xC0) != 0x80)
                ++characters;
            ++end;
        }
        if (end == path.size())
            return lines + std::string(path);
        // With length 8, "/srv/maps/old" is first measured to "/srv/map" and cut after its last
        // separator, giving "/srv/" and then "maps/old", which fits. A separator at the very start
        // is passed over, as it would stand alone on a line.
        const std::size_t separator = path.substr(0, end).find_last_of("/\\");
        if (separator != std::string_view::npos && separator > 0)
            end = separator + 1;
        lines += std::string(path.substr(0, end)) + "\n";
        path.remove_prefix(end);
    }
}

std::string no_data_notice(std::string_view folder, Conventions conventions)
{
    const bool windows = conventions == Conventions::windows;
    // An empty folder means that the system could not name the current one.
    std::string where = folder.empty() ? "the current folder" : broken_at_separators(folder, notice_line_length);
    return "There is no Data folder in " + where + ".\n" + "Pelorin switches Data" + (windows ? "\\" : "/") +
           "main.scm in the folder it is started in:\n" +
           (windows ? "drop the folder that holds Data onto Pelorin.exe, or start it there."
                    : "open the folder that holds Data with Pelorin, or start it there.");
}

std::string application_title(std::string_view executable_path)
{
    std::string title = file_name(executable_path);
    // Without a dot find gives npos, and erase would throw on a position past the end; min makes
    // it erase nothing.
    title.erase(std::min(title.find('.'), title.size()));
    // Starts at 1 to leave the first character as it is: "PELORIN.EXE" gives "Pelorin", "pelorin"
    // stays.
    for (std::size_t i = 1; i < title.size(); ++i)
        title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
    return title;
}

Started start_from_command_line(int argc, char* argv[])
{
    using Action = StartRequest::Action;
    auto ending = [](Started::Then then, std::string text, int status, bool error = false) {
        Started started;
        started.then = then;
        started.text = std::move(text);
        started.status = status;
        started.error = error;
        return started;
    };
    const std::string executable = startup::executable_path();
    const std::string program = file_name(executable);
    const StartRequest request = parse_arguments(startup::arguments(argc, argv), startup::conventions);
    switch (request.action) {
    case Action::help:
        return ending(Started::Then::end, help_text(program, startup::conventions), 0);
    case Action::version:
        return ending(Started::Then::end, version_text(program), 0);
    case Action::usage_error:
        // The one ending marked as an error, so its text goes to standard error; help and version
        // are answers that were asked for.
        return ending(Started::Then::end,
                      application_title(executable) + ": " + request.problem + "\n" + usage_line(program) + "\n", 2,
                      true);
    case Action::bad_folder:
        return ending(Started::Then::fail, "cannot open the folder " + request.folder + ": " + request.problem, 2);
    case Action::run:
        break;
    }
    Started started;
    if (!request.folder.empty()) {
        if (auto why = startup::enter_folder(request.folder))
            return ending(Started::Then::fail, "cannot open the folder " + request.folder + ": " + *why, 2);
        // Asked after the folder is entered, so that "." or a shortcut gives the name of the
        // folder reached. The request's own text serves only where the system cannot say.
        started.folder_name =
            folder_name(startup::current_folder().empty() ? request.folder : startup::current_folder());
    }
    // "Data" is relative to the current folder, so this must follow enter_folder. A missing one
    // only adds the notice; then stays run.
    if (!startup::is_folder("Data"))
        started.notice = no_data_notice(startup::current_folder(), startup::conventions);
    return started;
}

}  // namespace platform
