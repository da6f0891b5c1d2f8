// libFuzzer target: what a telnet peer may send. A loopback server writes the input in chunks (the first byte
// chooses the chunk size) and closes; the client must decode every chunk, answer option negotiation, and end
// with its own exceptions, never a crash, a hang or a leak.
#include "net/simple_telnet_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

class Listener {
public:
    Listener()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_socket, 4) != 0 || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_port = std::to_string(ntohs(address.sin_port));
    }
    const std::string& port() const { return m_port; }
    int accept() const { return ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_socket = -1;
    std::string m_port;
};

class Connection {
public:
    explicit Connection(int socket) : m_socket(socket) {}
    ~Connection()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int get() const { return m_socket; }

private:
    int m_socket;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Listener listener;
    if (size == 0)
        return 0;
    const std::size_t chunk = std::max<std::size_t>(1, data[0]);
    ++data, --size;
    try {
        simple_telnet_client client("127.0.0.1", listener.port(), 1, 64);
        const Connection peer(listener.accept());
        if (peer.get() < 0)
            std::abort();
        client.send("id\r\n\xff");
        for (std::size_t offset = 0; offset < size; offset += chunk) {
            const std::size_t length = std::min(chunk, size - offset);
            if (::send(peer.get(), data + offset, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
                break;
            client.receive();
        }
        ::shutdown(peer.get(), SHUT_WR);
        // Whatever is left, then the closed connection; a bounded number of receives, each bounded in time.
        for (std::size_t round = 0; round <= size + 2; ++round)
            client.receive();
    } catch (const std::exception&) {
    }
    return 0;
}
