/*
 * Gives tests three kinds of local port: one served by a Python HTTP server, one that refuses
 * connections and one that leaves them hanging. The server runs as a ChildProcess and reports its
 * port on its first output line, which the constructor waits for. The other two are plain sockets,
 * with the kernel picking the port and getsockname reading it back.
 */
#include "tests/support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

LoopbackHttpServer::LoopbackHttpServer(const std::filesystem::path& root)
{
    const std::string script = std::string(VELMOR_SOURCE_DIR) + "/tests/support/http_server.py";
    m_process = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", script, "--root", root.string()});
    const auto line = m_process->read_line(std::chrono::seconds(10));
    // atoi gives 0 for text that is not a number, so a missing line and an unreadable one fail the
    // same check. m_process already exists by then, and its destructor ends the server when this
    // throws.
    m_port = line ? std::atoi(line->c_str()) : 0;
    if (m_port <= 0)
        throw std::runtime_error("the loopback HTTP server did not start");
}

std::string LoopbackHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// The lambda runs on the first call only, so later calls return the same port.
int refused_loopback_port()
{
    // A bound socket that never listens: connections to its port are refused, and no other program can
    // take the port while this process lives.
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

UnansweredLoopbackPort::UnansweredLoopbackPort()
{
    // sin_port stays 0, which asks bind for a free port; getsockname writes the real one into the
    // same address, which connect then uses.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Backlog 0 leaves room for exactly one connection that is never accepted.
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 0) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail("cannot set up the unanswered loopback port");
    m_port = ntohs(address.sin_port);
    m_queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This succeeds without an accept, since the kernel finishes the handshake itself.
    if (m_queued < 0 || connect(m_queued, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("cannot fill the queue of the unanswered loopback port");
}

UnansweredLoopbackPort::~UnansweredLoopbackPort()
{
    close_sockets();
}

void UnansweredLoopbackPort::close_sockets()
{
    for (int* fd : {&m_queued, &m_listener}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void UnansweredLoopbackPort::fail(const char* what)
{
    // The destructor does not run for an object whose constructor throws.
    close_sockets();
    throw std::runtime_error(what);
}
