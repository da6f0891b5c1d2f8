/*
 * Starts a program with its standard output on a pipe, hands that output out line by line and
 * collects the exit status. The constructor forks and leaves the parent with the read end;
 * read_line gathers bytes in m_pending until a line break turns up. wait reaps the child once and
 * keeps the result in m_status, which terminate checks first, so a reaped pid is never signalled.
 */
#include "tests/support/child_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment)
{
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start a child process");
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // dup2 leaves the copy without close-on-exec, so it outlives execvp while both original
        // pipe ends close.
        dup2(out[1], STDOUT_FILENO);
        for (const auto& assignment : extra_environment)
            putenv(const_cast<char*>(assignment.c_str()));
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp failed. _exit skips the exit handlers and buffered output that
        // fork copied from the parent.
        _exit(127);
    }
    // While the parent held the write end, read would never report the end of the output.
    close(out[1]);
    m_output = out[0];
}

ChildProcess::~ChildProcess()
{
    terminate();
    if (m_output >= 0)
        close(m_output);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Buffered lines come first, even with a timeout of zero: "80\nab" gives "80" and keeps
        // "ab".
        if (const auto end = m_pending.find('\n'); end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{m_output, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(m_output, buffer, sizeof buffer);
        if (got <= 0)
            return std::nullopt;
        m_pending.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (m_status)
        return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // A death by signal is reported as a shell does it: SIGTERM, 15, gives 143.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::terminate()
{
    if (m_pid <= 0 || m_status)
        return;
    kill(m_pid, SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
        kill(m_pid, SIGKILL);
        wait(std::chrono::seconds(3));
    }
}

int run_command(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
