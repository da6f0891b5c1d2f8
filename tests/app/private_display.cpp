/*
 * Runs an X server as a child process and drives command-line tools against it. The constructor
 * forks, learns the display number through a pipe and keeps it as ":N"; the destructor ends and
 * reaps that child. The free functions need only a display name, so they also work on a server
 * started elsewhere. A screenshot passes through take_screenshot to run_with_display, whose shell
 * command does the capture.
 */
#include "tests/app/private_display.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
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
        // The write end stays open across exec under the same number, so descriptor 4 is passed on
        // as the text "4".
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
        // The 200 ms limit brings control back to the deadline check while the server is silent.
        if (::poll(&waiting, 1, 200) <= 0)
            continue;
        char c = 0;
        const ssize_t n = ::read(pipe_fds[0], &c, 1);
        // End of file comes when the child exits without writing, as after a failed exec. A
        // newline completes the number: "1", "2", newline gives "12".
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
    // 50 looks, 100 ms apart, leave about 5 s for an orderly exit before SIGKILL.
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
    return take_screenshot(m_name, png_path);
}

bool take_screenshot(const std::string& display, const std::string& png_path)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(png_path).parent_path(), error);
    // Without this, a picture of an earlier run would make a failed capture look successful.
    std::filesystem::remove(png_path, error);
    run_with_display(display, "import -window root \"" + png_path + "\"", 30);
    const auto size = std::filesystem::file_size(png_path, error);
    return !error && size > 0;
}

std::string run_with_display(const std::string& display, const std::string& command, int timeout_s)
{
    const std::string full =
        "DISPLAY=" + display + " timeout " + std::to_string(timeout_s) + " " + command + " 2>/dev/null";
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

std::string screenshot_path(const std::string& name)
{
    return std::string(VELMOR_BINARY_DIR) + "/artefacts/screenshots/" + name + ".png";
}
