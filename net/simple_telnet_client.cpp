#include "net/simple_telnet_client.hpp"

#include <libtelnet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Refuse every option: WONT for our side, DONT for the server's.
const telnet_telopt_t option_table[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DONT},
    {-1, 0, 0},
};

std::string system_error_text()
{
    return std::strerror(errno);
}

// The socket of a connection being made: closed when the constructor fails on the way, handed on when it
// succeeds.
class SocketOwner {
public:
    explicit SocketOwner(int fd) : m_fd(fd) {}
    ~SocketOwner()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Waits at most the timeout for a non-blocking connect to finish; its outcome as an errno value (0 when
// connected). A timeout of 0 makes send and receive polls, but no connection is made in no time, so the
// connection gets at least a second.
int wait_for_connection(int socket, std::int64_t timeout_seconds)
{
    const std::int64_t limit_ms = std::clamp<std::int64_t>(timeout_seconds, 1, INT_MAX / 1000) * 1000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{socket, POLLOUT, 0};
        const int result = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return errno;
        if (result == 0)
            return ETIMEDOUT;
        int failure = 0;
        socklen_t size = sizeof failure;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
            return errno;
        return failure;
    }
}

// A blocking connect to an address that drops SYNs would wait out the kernel's SYN retries, about two
// minutes, with no word to the user; the device search and the flash would stall that long. Connecting
// non-blocking bounds it by the timeout; the socket is blocking again afterwards, as the client expects.
int connect_within(int socket, const sockaddr* address, socklen_t length, std::int64_t timeout_seconds)
{
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    int failure = ::connect(socket, address, length) == 0 ? 0 : errno;
    if (failure == EINPROGRESS)
        failure = wait_for_connection(socket, timeout_seconds);
    if (::fcntl(socket, F_SETFL, flags) != 0 && failure == 0)
        failure = errno;
    return failure;
}

} // namespace

simple_telnet_client::simple_telnet_client(const std::string& host, const std::string& port,
                                           std::int64_t timeout_seconds, unsigned receive_buffer_size)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0)
        throw SocketConnectionError("getaddrinfo() failed: " + host + " " + gai_strerror(status));
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(found, &freeaddrinfo);

    SocketOwner socket(::socket(results->ai_family, results->ai_socktype, results->ai_protocol));
    if (socket.get() < 0)
        throw SocketConnectionError("socket() failed: " + system_error_text());
    if (const int failure = connect_within(socket.get(), results->ai_addr, results->ai_addrlen, timeout_seconds);
        failure != 0)
        throw SocketConnectionError("connect() failed: " + std::string(std::strerror(failure)));

    m_receive_buffer.assign(receive_buffer_size, 0);
    m_telnet = telnet_init(option_table, &simple_telnet_client::event_handler, 0, this);
    if (m_telnet == nullptr)
        throw SocketConnectionError("telnet_init() failed");

    m_socket = socket.release();
    FD_ZERO(&m_read_set);
    FD_SET(m_socket, &m_read_set);
    FD_ZERO(&m_write_set);
    FD_SET(m_socket, &m_write_set);
    m_timeout.tv_sec = static_cast<time_t>(timeout_seconds);
    m_timeout.tv_usec = 0;
}

simple_telnet_client::~simple_telnet_client()
{
    telnet_free(m_telnet);
    ::close(m_socket);
}

void simple_telnet_client::wait_until_ready(fd_set* read_set, fd_set* write_set)
{
    timeval timeout = m_timeout;
    const int ready = ::select(m_socket + 1, read_set, write_set, nullptr, &timeout);
    if (ready < 0)
        throw std::runtime_error("select() failed: " + system_error_text());
    if (ready == 0)
        throw std::runtime_error("timeout occurred");
}

void simple_telnet_client::send(const std::string& text)
{
    fd_set write_set = m_write_set;
    wait_until_ready(nullptr, &write_set);
    telnet_send(m_telnet, text.data(), text.size());
    raise_recorded_failure();
}

std::string simple_telnet_client::receive()
{
    if (!m_carried_text.empty())
        return std::exchange(m_carried_text, {});
    m_received_text.clear();
    fd_set read_set = m_read_set;
    wait_until_ready(&read_set, nullptr);
    while (true) {
        const ssize_t got = ::recv(m_socket, m_receive_buffer.data(), m_receive_buffer.size(), 0);
        if (got > 0) {
            telnet_recv(m_telnet, m_receive_buffer.data(), static_cast<std::size_t>(got));
            // The text around a command that fails is still the peer's text: keep it for the next receive.
            if (m_failure)
                m_carried_text = std::exchange(m_received_text, {});
            raise_recorded_failure();
            return m_received_text;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            throw std::runtime_error("connection has been closed.");
        throw std::runtime_error("recv() failed: " + system_error_text());
    }
}

void simple_telnet_client::raise_recorded_failure()
{
    if (m_failure) {
        std::exception_ptr failure = m_failure;
        m_failure = nullptr;
        std::rethrow_exception(failure);
    }
}

void simple_telnet_client::write_all(const char* bytes, std::size_t size)
{
    while (size > 0) {
        // A peer that has closed must give an error here, not a SIGPIPE that ends the whole program.
        const ssize_t sent = ::send(m_socket, bytes, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("send() failed: " + system_error_text());
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

void simple_telnet_client::event_handler(telnet_t*, telnet_event_t* event, void* user_data)
{
    auto* client = static_cast<simple_telnet_client*>(user_data);
    try {
        client->handle_event(*event);
    } catch (...) {
        // Keep the first failure; later events of the same call cannot undo it.
        if (!client->m_failure)
            client->m_failure = std::current_exception();
    }
}

void simple_telnet_client::handle_event(const telnet_event_t& event)
{
    switch (event.type) {
    case TELNET_EV_DATA:
        // libtelnet splits a chunk into several data events around every telnet command and every
        // doubled 0xFF; all of them belong to the text of this receive.
        m_received_text.append(event.data.buffer, event.data.size);
        break;
    case TELNET_EV_SEND:
        // Once a write has failed the connection is unusable; do not write the rest out of order.
        if (!m_failure)
            write_all(event.data.buffer, event.data.size);
        break;
    case TELNET_EV_DO:
    case TELNET_EV_DONT:
    case TELNET_EV_SUBNEGOTIATION:
    case TELNET_EV_TTYPE:
        throw NotImplemented();
    case TELNET_EV_ERROR:
        throw std::runtime_error(std::string("telnet error: ") + event.error.msg);
    default:
        break;
    }
}
