#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/select.h>
#include <sys/time.h>

struct telnet_t;
union telnet_event_t;

// A small blocking telnet client over one TCP connection. libtelnet does the protocol work and refuses
// every option, so the connection stays a plain NVT byte stream: callers write their own "\r\n" and get
// the server's bytes as they come. Every send and receive waits at most the timeout for the socket, and
// so does connecting (at least a second, even at timeout 0).
class simple_telnet_client {
public:
    class SocketConnectionError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The server used a telnet feature this client does not support.
    class NotImplemented : public std::logic_error {
    public:
        NotImplemented() : std::logic_error("Function not yet implemented") {}
    };

    // Throws SocketConnectionError when the connection cannot be made, "connect() failed: Connection timed
    // out" when the address did not answer within the timeout.
    simple_telnet_client(const std::string& host, const std::string& port, std::int64_t timeout_seconds,
                         unsigned receive_buffer_size);
    ~simple_telnet_client();
    simple_telnet_client(const simple_telnet_client&) = delete;
    simple_telnet_client& operator=(const simple_telnet_client&) = delete;

    // Sends the text as it is (0xFF bytes are doubled on the wire).
    void send(const std::string& text);
    // One receive: the text libtelnet decoded from it, telnet commands removed (possibly empty). When a
    // telnet command in it fails the receive, its text is kept and the next receive returns it at once.
    std::string receive();

private:
    static void event_handler(telnet_t* telnet, telnet_event_t* event, void* user_data);
    void handle_event(const telnet_event_t& event);
    void write_all(const char* bytes, std::size_t size);
    void wait_until_ready(fd_set* read_set, fd_set* write_set);
    void raise_recorded_failure();

    int m_socket = -1;
    std::string m_received_text;
    fd_set m_read_set;
    fd_set m_write_set;
    timeval m_timeout{};
    std::vector<char> m_receive_buffer;
    telnet_t* m_telnet = nullptr;
    // A failure seen inside libtelnet's callback; raised once libtelnet has returned, because an
    // exception must not unwind through its C frames.
    std::exception_ptr m_failure;
    // Text decoded from the chunk whose telnet command failed the last receive.
    std::string m_carried_text;
};
