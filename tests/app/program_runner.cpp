/*
 * Starts a program in a forked child and collects its wait status by polling. Once wait_for_exit
 * has stored the status, the child is reaped, and the destructor leaves the process id alone.
 */
#include "tests/app/program_runner.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

ProgramRun::ProgramRun(const std::string& path, const std::map<std::string, std::string>& environment,
                       const std::vector<std::string>& prefix)
{
    std::vector<std::string> arguments = prefix;
    arguments.push_back(path);
    std::vector<char*> argv;
    // The pointers refer into the strings of `arguments`, so that vector must be complete before
    // this loop and unchanged until exec.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

ProgramRun::~ProgramRun()
{
    // A reaped id may already belong to another process, so it must not be signalled.
    if (m_status)
        return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

std::optional<int> ProgramRun::wait_for_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        // Looked at before the deadline, so even a zero timeout notices a program that has ended.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return m_status;
}
