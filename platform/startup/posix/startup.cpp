// The start-up's POSIX part: the executable's path, argv as it comes, chdir, and the folder test.
#include "startup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::startup {

const Conventions conventions = Conventions::posix;

std::string executable_path()
{
    char path[4096];
    auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "pelorin";
    std::string_view link(path, static_cast<std::size_t>(length));
    // The kernel marks an executable replaced while it runs, as a package upgrade does.
    constexpr std::string_view deleted = " (deleted)";
    if (link.ends_with(deleted))
        link.remove_suffix(deleted.size());
    return std::string(link);
}

std::vector<std::string> arguments(int argc, char* argv[])
{
    if (argc < 1)
        return {};
    return {argv + 1, argv + argc};
}

std::optional<std::string> enter_folder(const std::string& folder)
{
    if (::chdir(folder.c_str()) != 0)
        return std::strerror(errno);
    return std::nullopt;
}

std::string current_folder()
{
    char* folder = ::getcwd(nullptr, 0);
    std::string name = folder ? folder : "";
    std::free(folder);
    return name;
}

bool is_folder(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace platform::startup
