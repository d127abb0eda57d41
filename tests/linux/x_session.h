// A private X display for one test program, held from scripts/with-display for the session's life.
#pragma once

#include <fcntl.h>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef PELORIN_WITH_DISPLAY
#error "PELORIN_WITH_DISPLAY must name scripts/with-display"
#endif

// Starts the launcher without a command: it prints the display's name once the window manager
// (empty: none) manages windows, and keeps the display until its input closes. So the display
// follows the launcher's rules exactly, and it ends even when this program dies.
class XSession {
public:
    explicit XSession(int dpi, const std::string& window_manager = "openbox")
    {
        std::vector<std::string> command{PELORIN_WITH_DISPLAY, "--dpi", std::to_string(dpi)};
        if (window_manager.empty())
            command.push_back("--no-wm");
        else
            command.insert(command.end(), {"--wm", window_manager});

        int to_launcher[2], from_launcher[2];
        if (::pipe2(to_launcher, O_CLOEXEC) != 0 || ::pipe2(from_launcher, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_launcher = ::fork();
        if (m_launcher == 0) {
            ::dup2(to_launcher[0], 0);
            ::dup2(from_launcher[1], 1);
            std::vector<char*> argv;
            for (const std::string& arg : command)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_launcher[0]);
        ::close(from_launcher[1]);
        m_input = to_launcher[1];

        std::string name;
        char c;
        while (::read(from_launcher[0], &c, 1) == 1 && c != '\n')
            name += c;
        ::close(from_launcher[0]);
        if (name.empty()) {
            end();
            throw std::runtime_error("with-display did not start a display");
        }
        m_display = name;
        ::setenv("DISPLAY", m_display.c_str(), 1);
    }

    ~XSession() { end(); }

    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& display() const { return m_display; }

private:
    void end()
    {
        if (m_input >= 0)
            ::close(m_input);
        if (m_launcher > 0)
            ::waitpid(m_launcher, nullptr, 0);
        m_input = m_launcher = -1;
    }

    pid_t m_launcher = -1;
    int m_input = -1;
    std::string m_display;
};
