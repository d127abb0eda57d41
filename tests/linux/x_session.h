// A private X display for one test program: Xvfb at a chosen dpi, with a small window
// manager so that windows get frames and the keyboard focus as on a desktop.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class XSession {
public:
    explicit XSession(int dpi, bool window_manager = true)
    {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            throw std::runtime_error("pipe");
        m_server = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1024x768x24", "-dpi",
                          std::to_string(dpi), "-nolisten", "tcp", "-noreset"},
                         pipe_fds[1]);
        ::close(pipe_fds[1]);
        std::string number;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipe_fds[0]);
        if (number.empty())
            throw std::runtime_error("Xvfb did not start");
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display.c_str(), 1);
        if (window_manager) {
            m_window_manager = spawn({"openbox", "--sm-disable"}, -1);
            // openbox lists what it supports on the root window once it manages windows.
            for (int i = 0; i < 250 && std::system("xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW");
                 ++i)
                ::usleep(20000);
        }
    }

    ~XSession()
    {
        for (pid_t pid : {m_window_manager, m_server})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
    }

    const std::string& display() const { return m_display; }

private:
    static pid_t spawn(const std::vector<std::string>& command, int keep_fd)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != keep_fd)
                    ::close(fd);
            std::vector<char*> argv;
            for (const std::string& arg : command)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    pid_t m_server = -1, m_window_manager = -1;
    std::string m_display;
};
