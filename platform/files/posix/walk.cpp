// The walk of a path, component by component, on Linux.
#include "walk.h"

#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "status.h"

namespace platform::posix {
namespace {

using steps::Status;

constexpr int link_limit = 40;  // as many as the kernel follows in one path

// The names in text, in order: empty ones and "." are no step.
std::deque<std::string> components(const std::string& text)
{
    std::deque<std::string> names;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (end > start && text.compare(start, end - start, ".") != 0)
            names.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The path up to its last name, as given: empty for a name alone.
std::string folder_part(const std::string& path)
{
    const std::size_t last = path.rfind('/');
    return last == std::string::npos ? std::string() : path.substr(0, last);
}

steps::File open_step(int at, const char* name)
{
    return steps::File(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A link's text, read through the folder that holds it; one re-pointed since it was looked at
// may have grown, and a full buffer is a cut text.
Status read_link(int folder, const std::string& name, std::size_t looked_size, std::string& text)
{
    text.assign(looked_size + 64, '\0');
    for (;;) {
        const auto length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
        if (length < 0)
            return last_error();
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return {};
        }
        text.resize(text.size() * 2);
    }
}

// The folders walked so far as a path from where the walk started. It holds only real folders,
// which makes ".." take one off.
class Trail {
public:
    explicit Trail(bool absolute) : m_absolute(absolute) {}
    void restart_at_root()
    {
        m_names.clear();
        m_absolute = true;
    }
    void enter(const std::string& name)
    {
        const bool goes_up = name == "..";
        if (goes_up && !m_names.empty() && m_names.back() != "..")
            m_names.pop_back();
        else if (!goes_up || !m_absolute)
            m_names.push_back(name);  // above the start of a relative path, ".." stays
    }
    std::string path() const
    {
        std::string text = m_absolute ? "/" : "";
        for (std::size_t i = 0; i < m_names.size(); ++i)
            text += (i ? "/" : "") + m_names[i];
        return text.empty() ? std::string(".") : text;
    }

private:
    std::vector<std::string> m_names;
    bool m_absolute;
};

}  // namespace

steps::Reached reached_by(Walked& walked, const std::string& path)
{
    steps::Reached reached;
    std::string given = folder_part(path);
    if (walked.through_link || given.empty() || !walked.folder.valid())
        return reached;
    reached.folder = std::move(walked.folder);
    reached.folder_path = walked.folder_path;
    reached.given = std::move(given);
    return reached;
}

Status walk(const std::string& path, Follow follow, Walked& walked, steps::Reached* from)
{
    walked = Walked{};
    std::deque<std::string> ahead = components(path);
    if (ahead.empty())
        return status_of(ENOENT);
    Trail trail(path.starts_with('/'));
    steps::File here;
    if (from && from->folder.valid() && folder_part(path) == from->given) {
        here = std::move(from->folder);
        trail = Trail(from->folder_path.starts_with('/'));
        for (const std::string& name : components(from->folder_path))
            trail.enter(name);
        ahead.erase(ahead.begin(), ahead.end() - 1);
    } else {
        here = open_step(AT_FDCWD, path.starts_with('/') ? "/" : ".");
    }
    if (!here.valid())
        return last_error();
    const uid_t user = ::geteuid();
    for (int links = 0; !ahead.empty();) {
        const std::string name = std::move(ahead.front());
        ahead.pop_front();
        const bool last = ahead.empty();
        struct statx entry {};
        if (::statx(here.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &entry) != 0) {
            const int error = errno;
            walked.folder_path = trail.path();
            walked.name = name;
            if (error == ENOENT && last) {
                walked.folder = std::move(here);
                return {};
            }
            if (error == EACCES)
                walked.unsearchable = trail.path();
            return status_of(error);
        }
        if (S_ISLNK(entry.stx_mode)) {
            if (follow == Follow::trusted_links && !steps::link_trusted(entry.stx_uid, user)) {
                walked.refused_link = name;
                return {steps::Status::Cause::untrusted, 0};
            }
            if (++links > link_limit)
                return status_of(ELOOP);
            std::string text;
            if (Status read = read_link(here.get(), name, entry.stx_size, text); read.failed())
                return read;
            walked.through_link = true;
            if (text.starts_with('/')) {
                here = open_step(AT_FDCWD, "/");
                if (!here.valid())
                    return last_error();
                trail.restart_at_root();
            }
            std::deque<std::string> more = components(text);
            ahead.insert(ahead.begin(), more.begin(), more.end());
            if (ahead.empty())  // a link to "/" or "." names the folder it leads to
                ahead.emplace_back(".");
            continue;
        }
        if (last) {
            walked.folder = std::move(here);
            walked.folder_path = trail.path();
            walked.name = name;
            walked.found = true;
            walked.entry = entry;
            return {};
        }
        if (!S_ISDIR(entry.stx_mode))
            return status_of(ENOTDIR);
        steps::File next = open_step(here.get(), name.c_str());
        if (!next.valid())
            return last_error();  // replaced by a link or a file since it was looked at
        here = std::move(next);
        trail.enter(name);
    }
    return {};
}

}  // namespace platform::posix
