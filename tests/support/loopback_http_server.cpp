#include "tests/support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

LoopbackHttpServer::LoopbackHttpServer(const std::filesystem::path& root)
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    const std::string script = std::string(VELMOR_SOURCE_DIR) + "/tests/support/http_server.py";
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/usr/bin/python3", "python3", script.c_str(), "--root", root.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    char line[32] = {};
    std::size_t length = 0;
    while (length + 1 < sizeof line) {
        const ssize_t got = read(out[0], line + length, 1);
        if (got <= 0 || line[length] == '\n')
            break;
        length += static_cast<std::size_t>(got);
    }
    close(out[0]);
    m_port = std::atoi(line);
    if (m_port <= 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        throw std::runtime_error("the loopback HTTP server did not start");
    }
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string LoopbackHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

int refused_loopback_port()
{
    // Bind a port without listening on it: connections to it are refused while it stays bound here,
    // and no other test can take it meanwhile.
    static const int port = [] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        return static_cast<int>(ntohs(address.sin_port));
    }();
    return port;
}
