#include "tests/app/private_display.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

PrivateDisplay::PrivateDisplay()
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        ::close(pipe_fds[0]);
        const std::string fd = std::to_string(pipe_fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);

    // The server writes its display number once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{pipe_fds[0], POLLIN, 0};
        if (::poll(&waiting, 1, 200) <= 0)
            continue;
        char c = 0;
        const ssize_t n = ::read(pipe_fds[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        number += c;
    }
    ::close(pipe_fds[0]);
    if (number.empty()) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        throw std::runtime_error("Xvfb did not start");
    }
    m_name = ":" + number;
}

PrivateDisplay::~PrivateDisplay()
{
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

bool PrivateDisplay::screenshot(const std::string& png_path) const
{
    const std::string command = "import -window root \"" + png_path + "\" && echo saved";
    return run_with_display(m_name, command, 30).find("saved") != std::string::npos;
}

std::string run_with_display(const std::string& display, const std::string& command, int timeout_s)
{
    const std::string full = "DISPLAY=" + display + " timeout " + std::to_string(timeout_s) + " sh -c '" + command +
                             "' 2>/dev/null";
    std::FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string output;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
        output += buffer.data();
    ::pclose(pipe);
    return output;
}
