#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// A program started by a test (a server, a peer, the product binary). Its standard output can be read
// line by line; it is terminated (SIGTERM, then SIGKILL) and reaped when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Next line of standard output without its line break; nothing when the program closed its output or
    // the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Waits for the program to end by itself; its exit status, or nothing when the time ran out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate();

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_pending;
    std::optional<int> m_status;
};

// Runs a command through /bin/sh and returns its exit status (standard output and error go to the test log).
int run_command(const std::string& command);
