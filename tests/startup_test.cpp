// The command line's meaning and file: URIs, under both systems' habits. Needs no display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "startup.h"

namespace {

using platform::Conventions;
using Action = platform::StartRequest::Action;

// Runs tables of inputs through platform::parse_arguments and platform::path_of_file_uri and
// compares what comes back. Each row carries its own Conventions value, so the POSIX and the
// Windows reading are both checked whichever system the test runs on. The checks in the loops are
// EXPECTs, which let the remaining rows run after a mismatch, and each prints the row's input to
// tell which one failed. This function turns an Action into words, so a mismatch shows "help"
// against "run" instead of two numbers.
std::string name_of(Action action)
{
    // There is no default label, so a compiler that checks switches over enumerations can point
    // out an enumerator added later. A value outside the list ends at "?".
    switch (action) {
    case Action::run:
        return "run";
    case Action::help:
        return "help";
    case Action::version:
        return "version";
    case Action::usage_error:
        return "usage error";
    case Action::bad_folder:
        return "bad folder";
    }
    return "?";
}

TEST(Arguments, AskForAFolderHelpVersionOrTheUsage)
{
    // The arguments come without the program's name: the first row, with none at all, expects run
    // with an empty folder.
    struct Row {
        std::vector<std::string> arguments;
        Conventions conventions;
        Action action;
        // Compared on every row, so help, version and usage error must leave it empty. The bad
        // folder row expects the URI back exactly as it was given.
        std::string folder;   // run, bad folder
        // Empty means that nothing may be said at all.
        std::string problem;  // usage error, bad folder: part of what is said
    };
    const auto posix = Conventions::posix, windows = Conventions::windows;
    // clang-format off
    const Row rows[] = {
        {{}, posix, Action::run, "", ""},
        {{"work/My Scripts"}, posix, Action::run, "work/My Scripts", ""},
        {{"/srv/Skripte für Ölmühle"}, posix, Action::run, "/srv/Skripte für Ölmühle", ""},
        {{"file:///srv/Skripte%20f%C3%BCr%20%C3%96lm%C3%BChle"}, posix, Action::run, "/srv/Skripte für Ölmühle", ""},
        {{"-"}, posix, Action::run, "-", ""},                        // a folder called "-"
        {{"--", "--help"}, posix, Action::run, "--help", ""},        // after "--", a folder
        {{"--help"}, posix, Action::help, "", ""},
        {{"-h"}, posix, Action::help, "", ""},
        {{"folder", "--help"}, posix, Action::help, "", ""},
        {{"--version"}, posix, Action::version, "", ""},
        {{"/?"}, posix, Action::run, "/?", ""},                      // a path on Linux
        {{"/?"}, windows, Action::help, "", ""},
        {{"--verbose"}, posix, Action::usage_error, "", "unknown option --verbose"},
        {{"-v", "folder"}, windows, Action::usage_error, "", "unknown option -v"},
        {{"one", "two"}, posix, Action::usage_error, "", "not 2"},
        {{"--", "one", "two"}, posix, Action::usage_error, "", "not 2"},
        {{"file://fileserver/share"}, posix, Action::bad_folder, "file://fileserver/share", "another computer"},
        {{"file:///C:/Users/Anna/My%20Scripts"}, windows, Action::run, "C:\\Users\\Anna\\My Scripts", ""},
        {{"C:\\Users\\Anna\\My Scripts"}, windows, Action::run, "C:\\Users\\Anna\\My Scripts", ""},
    };
    // clang-format on
    for (const Row& row : rows) {
        // Brackets keep the arguments apart: "one" and "two" print as " [one] [two]", while a
        // single "one two" prints as " [one two]".
        std::string given;
        for (const auto& argument : row.arguments)
            given += " [" + argument + "]";
        auto request = platform::parse_arguments(row.arguments, row.conventions);
        EXPECT_EQ(name_of(request.action), name_of(row.action)) << given;
        EXPECT_EQ(request.folder, row.folder) << given;
        // An empty string is found in any text, so this check passes on every row that expects no
        // problem. The next one catches a message nobody expected, such as one that comes with a
        // run.
        EXPECT_NE(request.problem.find(row.problem), std::string::npos) << given << ": " << request.problem;
        EXPECT_EQ(request.problem.empty(), row.problem.empty()) << given << ": " << request.problem;
    }
}

TEST(FileUri, DecodesToALocalPathOrSaysWhyNot)
{
    struct Row {
        std::string uri;
        Conventions conventions;
        const char* path;     // nullptr: none
        std::string problem;  // part of what is said; empty: nothing wrong
    };
    const auto posix = Conventions::posix, windows = Conventions::windows;
    // clang-format off
    const Row rows[] = {
        {"file:///home/anna/Scripts", posix, "/home/anna/Scripts", ""},
        {"file://localhost/home/anna", posix, "/home/anna", ""},
        {"FILE://LocalHost/home/anna", posix, "/home/anna", ""},          // scheme and host in any case
        {"file:/home/anna", posix, "/home/anna", ""},                     // as KDE writes it
        {"file:///a%20b/%25/%e2%82%ac", posix, "/a b/%/\xe2\x82\xac", ""},  // either case of hex
        {"file:///a+b", posix, "/a+b", ""},                               // no form encoding: + stays
        {"file:///", posix, "/", ""},
        {"file:///C:/My%20Scripts/", windows, "C:\\My Scripts\\", ""},
        {"file:///My%20Scripts", windows, "\\My Scripts", ""},           // on the current drive
        {"file:///C:", windows, "C:\\", ""},                             // the drive's root, not its current folder
        {"file:///C:/a%5C..%5Cb", windows, nullptr, "escaped \\"},        // a separator on Windows
        {"file:///a%5Cb", posix, "/a\\b", ""},                           // a name's character on Linux
        {"file:////fileserver/share/x", windows, nullptr, "another computer (fileserver)"},
        {"file://fileserver/share/x", windows, nullptr, "another computer (fileserver)"},
        {"/home/anna", posix, nullptr, ""},                               // no URI: used as it is
        {"files/x", posix, nullptr, ""},
        {"https://example.org/x", posix, nullptr, ""},
        {"file://fileserver/share", posix, nullptr, "another computer (fileserver)"},
        {"file://localhost.example/x", posix, nullptr, "another computer"},
        {"file:relative/x", posix, nullptr, "whole path"},
        {"file://localhost", posix, nullptr, "whole path"},
        {"file:///a%2", posix, nullptr, "broken %-escape"},
        {"file:///a%g0", posix, nullptr, "broken %-escape"},
        {"file:///a%2Fb", posix, nullptr, "escaped /"},                   // not a separator
        {"file:///a%00b", posix, nullptr, "escaped NUL"},
        {"file:///a#b", posix, nullptr, "fragment"},
    };
    // clang-format on
    for (const Row& row : rows) {
        auto decoded = platform::path_of_file_uri(row.uri, row.conventions);
        EXPECT_EQ(decoded.path.has_value(), row.path != nullptr) << row.uri;
        if (decoded.path && row.path) {
            EXPECT_EQ(*decoded.path, row.path) << row.uri;
        }
        if (row.problem.empty())
            EXPECT_EQ(decoded.problem, "") << row.uri;
        else
            EXPECT_NE(decoded.problem.find(row.problem), std::string::npos) << row.uri << ": " << decoded.problem;
    }
}

// A long folder in the notice comes in lines a box can hold on any screen, broken where a
// reader expects it, and nothing of it lost.
TEST(NoDataNotice, BreaksALongFolderIntoLinesAtItsSeparators)
{
    std::string deep = "/srv";
    while (deep.size() < 260)
        deep += "/Skripte f\xc3\xbcr \xc3\x96lm\xc3\xbchle";  // two-byte letters among them
    const struct {
        std::string label, folder;
        std::vector<std::string> lines;  // empty: only the length and the whole are checked
    } rows[] = {
        {"a short folder stays one line", "/home/anna/Scripts", {"/home/anna/Scripts"}},
        {"a long one breaks after a separator",
         std::string("/") + std::string(40, 'a') + "/" + std::string(40, 'b'),
         {std::string("/") + std::string(40, 'a') + "/", std::string(40, 'b')}},
        {"Windows' separator too",
         std::string("C:\\") + std::string(40, 'a') + "\\" + std::string(40, 'b'),
         {std::string("C:\\") + std::string(40, 'a') + "\\", std::string(40, 'b')}},
        {"a name longer than a line breaks within",
         std::string("/") + std::string(100, 'n'),
         {std::string("/") + std::string(63, 'n'), std::string(37, 'n')}},
        {"a 260-character path of non-ASCII names", deep, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string broken = platform::broken_at_separators(row.folder, platform::notice_line_length);
        std::vector<std::string> lines;
        for (std::size_t start = 0; start <= broken.size();) {
            const std::size_t end = std::min(broken.find('\n', start), broken.size());
            lines.push_back(broken.substr(start, end - start));
            start = end + 1;
        }
        std::string whole;
        for (const std::string& line : lines) {
            const auto characters = std::count_if(
                line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
            EXPECT_LE(characters, static_cast<std::ptrdiff_t>(platform::notice_line_length)) << line;
            EXPECT_FALSE(!line.empty() && (static_cast<unsigned char>(line[0]) & 0xC0) == 0x80)
                << "a letter split in two: " << line;
            whole += line;
        }
        EXPECT_EQ(whole, row.folder);
        if (!row.lines.empty()) {
            EXPECT_EQ(lines, row.lines);
        }
    }
    const std::string notice = platform::no_data_notice(deep, platform::Conventions::posix);
    EXPECT_NE(notice.find(platform::broken_at_separators(deep, platform::notice_line_length)), std::string::npos);
}

// Under Windows the help comes in a box, whose face is proportional and which wraps at its own
// width: the paragraph is one line for it to wrap, and the options keep their columns by a tab.
TEST(HelpInABox, ParagraphsAreOneLineAndColumnsATab)
{
    const std::string text = platform::help_text("Pelorin.exe", platform::Conventions::windows);
    EXPECT_EQ(platform::laid_out_for_a_box(text),
              "usage: Pelorin.exe [FOLDER]\n"
              "Switches Data\\main.scm in FOLDER (default: the current folder) between the variants beside it, "
              "one button each. FOLDER may also be a file:// URI, or a shortcut to a folder.\n"
              "\n"
              "/?, -h, --help\tshow this help and exit\n"
              "--version\tshow the version and exit\n");
}

}  // namespace
