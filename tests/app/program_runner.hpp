#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// One run of a program of ours, with extra environment variables. A run still going when the object ends
// is killed (by its own process id) and reaped, so no test leaves a process behind.
class ProgramRun {
public:
    // `prefix`, when given, is a command that runs the program (for instance in a network namespace).
    ProgramRun(const std::string& path, const std::map<std::string, std::string>& environment,
               const std::vector<std::string>& prefix = {});
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return m_pid; }
    // The wait status once the program has ended, or nothing if it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};
