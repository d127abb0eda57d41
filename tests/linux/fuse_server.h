// One of the tests' own FUSE file systems, serving a folder at a mount point for as long as this
// lives: started, waited for until the mount point shows another device, unmounted and ended.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class FuseServer {
public:
    // command: the server and its arguments, the mount point last among them.
    FuseServer(std::vector<std::string> command, const std::filesystem::path& at) : m_at(at)
    {
        std::filesystem::create_directories(at);
        m_server = ::fork();
        if (m_server == 0) {
            std::vector<char*> argv;
            for (std::string& arg : command)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const std::filesystem::path above = at.parent_path().empty() ? "." : at.parent_path();
        struct stat outside {};
        ::stat(above.c_str(), &outside);
        for (int wait = 0; wait < 500; ++wait) {
            struct stat inside {};
            if (::stat(at.c_str(), &inside) == 0 && inside.st_dev != outside.st_dev) {
                m_up = true;
                return;
            }
            if (::waitpid(m_server, nullptr, WNOHANG) == m_server) {
                m_server = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    FuseServer(const FuseServer&) = delete;
    FuseServer& operator=(const FuseServer&) = delete;
    ~FuseServer()
    {
        if (m_up)
            ::umount2(m_at.c_str(), MNT_DETACH);
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
        }
    }
    // False where mounting was refused here (no root, no fusermount3).
    bool up() const { return m_up; }

private:
    std::filesystem::path m_at;
    pid_t m_server = 0;
    bool m_up = false;
};
