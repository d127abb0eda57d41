// The start-up reads the arguments of whoever starts the program, a desktop's file: URI among
// them. Input: a first byte (bit 0: Windows' habits), then the arguments, separated by NULs, as
// no argument holds one.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "startup.h"

namespace {

using platform::Conventions;
using Action = platform::StartRequest::Action;

// Feeds arbitrary bytes to path_of_file_uri and parse_arguments and aborts as soon as a result
// breaks a rule, which the fuzzer reports as a crash. The first byte chooses the conventions and
// the case of the escape digits. The rest is used three ways: whole as a URI, as a path to be
// escaped and read back, and split at NULs into arguments.
void check(bool holds)
{
    if (!holds)
        std::abort();
}

// Letter case doesn't matter, so "FILE:" counts too. The size is tested first to keep the indexing
// inside the text, and the casts are needed because tolower is undefined for negative values other
// than EOF.
bool is_file_uri(std::string_view text)
{
    return text.size() >= 5 && std::tolower(static_cast<unsigned char>(text[0])) == 'f' &&
           std::tolower(static_cast<unsigned char>(text[1])) == 'i' &&
           std::tolower(static_cast<unsigned char>(text[2])) == 'l' &&
           std::tolower(static_cast<unsigned char>(text[3])) == 'e' && text[4] == ':';
}

// Any file: URI gives a path or says why not; a path decoded from a text without NUL holds none.
void check_uri(std::string_view uri, Conventions conventions)
{
    const platform::UriPath decoded = platform::path_of_file_uri(uri, conventions);
    if (!is_file_uri(uri)) {
        check(!decoded.path && decoded.problem.empty());
        return;
    }
    check(decoded.path.has_value() == decoded.problem.empty());
    if (!decoded.path)
        return;
    if (uri.find('\0') == std::string_view::npos)
        check(decoded.path->find('\0') == std::string::npos);
    if (conventions == Conventions::posix) {
        check(decoded.path->starts_with('/'));
        return;
    }
    const std::string& path = *decoded.path;
    check(path.find('/') == std::string::npos);
    // Every separator comes from a separator of the URI's path, none from an escape; no share on another
    // computer; no bare drive, which would name that drive's current folder.
    std::string_view raw = uri.substr(5);
    if (raw.starts_with("//"))
        raw.remove_prefix(std::min(raw.size(), raw.find('/', 2)));
    check(std::count(path.begin(), path.end(), '\\') <=
          std::count(raw.begin(), raw.end(), '/') + std::count(raw.begin(), raw.end(), '\\'));
    check(!path.starts_with("\\\\"));
    check(!(path.size() == 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':'));
}

// A path written as a file:///... URI, every byte but the unreserved ones and '/' escaped, reads back.
void check_round_trip(std::string_view text, Conventions conventions, bool lower_case)
{
    std::string path = "/";
    for (char c : text)
        if (c != '\0')
            path += c;
    const char* digits = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string uri = "file://";
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += digits[byte >> 4];
            uri += digits[byte & 15];
        }
    }
    const platform::UriPath decoded = platform::path_of_file_uri(uri, conventions);
    if (conventions == Conventions::posix) {
        check(decoded.path.has_value() && *decoded.path == path);
        return;
    }
    // Refused on Windows: a backslash, its separator, escaped; a share on another computer.
    if (path.find('\\') != std::string::npos || path.starts_with("//")) {
        check(!decoded.path);
        return;
    }
    check(decoded.path.has_value());
    std::string windows = path;
    for (char& c : windows)
        if (c == '/')
            c = '\\';
    // "/C:/p" becomes "C:\p", and "/C:" "C:\".
    if (windows.size() == 3 && std::isalpha(static_cast<unsigned char>(windows[1])) && windows[2] == ':')
        windows += '\\';
    check(*decoded.path == windows ||
          (decoded.path->size() >= 2 && (*decoded.path)[1] == ':' && "\\" + *decoded.path == windows));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const Conventions conventions = data[0] & 1 ? Conventions::windows : Conventions::posix;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> arguments;
    // With <= a NUL at the end still yields a last, empty argument: "a" and a NUL give "a" and "".
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t end = std::min(rest.find('\0', start), rest.size());
        arguments.emplace_back(rest.substr(start, end - start));
        start = end + 1;
    }
    // The loop turns an empty rest into one empty argument; clearing it tests a start with no
    // arguments at all.
    if (rest.empty())
        arguments.clear();

    check_uri(rest, conventions);
    for (const std::string& argument : arguments)
        check_uri(argument, conventions);
    check_round_trip(rest, conventions, data[0] & 2);

    const platform::StartRequest request = platform::parse_arguments(arguments, conventions);
    // Each action fixes which of folder and problem are filled: a usage error has only a problem,
    // a bad folder has both, and a run may or may not name a folder.
    switch (request.action) {
    case Action::run:
        check(request.problem.empty());
        // The arguments were split at NULs, so one here could come only from decoding.
        check(request.folder.find('\0') == std::string::npos);
        break;
    case Action::help:
    case Action::version:
        check(request.folder.empty() && request.problem.empty());
        break;
    case Action::usage_error:
        check(request.folder.empty() && !request.problem.empty());
        break;
    case Action::bad_folder:
        check(!request.folder.empty() && !request.problem.empty());
        break;
    }
    return 0;
}
