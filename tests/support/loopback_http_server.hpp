#pragma once

#include "tests/support/child_process.hpp"

#include <filesystem>
#include <memory>
#include <string>

// Runs tests/support/http_server.py (Debian's python3) on 127.0.0.1 with a free port, serving `root`.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(const std::filesystem::path& root);

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path` (which starts with "/").
    std::string url(const std::string& path) const;

private:
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on (connections are refused).
int refused_loopback_port();

// A TCP port on 127.0.0.1 where connections are never completed: a listener whose queue is already full
// with a connection it never accepts, so the kernel drops further connection requests (as a host behind
// a firewall that drops packets would). Both sockets close with the object.
class UnansweredLoopbackPort {
public:
    UnansweredLoopbackPort();
    ~UnansweredLoopbackPort();
    UnansweredLoopbackPort(const UnansweredLoopbackPort&) = delete;
    UnansweredLoopbackPort& operator=(const UnansweredLoopbackPort&) = delete;

    int port() const { return m_port; }

private:
    void close_sockets();
    [[noreturn]] void fail(const char* what);

    int m_listener = -1;
    int m_queued = -1;
    int m_port = 0;
};
