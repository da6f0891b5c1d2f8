#pragma once

#include "net/tftp_packets.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace tftp {

// A read-only TFTP server for exactly one file (RFC 1350, options blksize/tsize/timeout of RFC 2347-2349).
// All transfers use the one socket bound to the configured port, one transfer at a time in lock-step.
// It runs inside the owner's I/O context; every notable event is one line on standard output.
//
// Lost datagrams are made good by the sender's timer: when the acknowledgement of the outstanding DATA
// or OACK does not come within the timeout, that datagram is sent again, at most `max_retransmissions`
// times. A repeated acknowledgement is never answered with data (the Sorcerer's Apprentice bug of
// RFC 1123 4.2.3.1). A read request from another port of the client's address restarts the transfer for
// it (the client gave up its session); one from another host is refused with error 0 and the transfer goes
// on. Other datagrams from foreign endpoints are refused with error 5, and an error packet from the client
// ends the transfer.
class server {
public:
    // Binds 0.0.0.0:port; a port that cannot be opened or bound raises std::runtime_error at once.
    server(boost::asio::io_context& io_context, unsigned short port, std::filesystem::path served_image);
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Begins waiting for requests.
    void start();
    // Closes the socket and cancels the timer. Their handlers then complete as aborted: the owner lets
    // them run (poll the I/O context) before it destroys the server.
    void close();
    // The bound port (the configured one, or the one the system chose for port 0).
    unsigned short local_port() const { return m_socket.local_endpoint().port(); }

    // Resends of one outstanding datagram before the transfer is given up. The first comes after the
    // negotiated time-out and each further wait doubles (the back-off RFC 1123 4.2.3.2 asks for) up to
    // `longest_resend_wait` (or the time-out, when that is longer), so that a client which repeats its
    // acknowledgement only on a longer timer of its own, restarted by every datagram it receives (atftp
    // waits 5 s whatever the option says), gets a quiet gap to do it in. The transfer is given up once the
    // last wait has passed after the last resend: at a 1 s time-out 47 s after the first send, long enough
    // that a run of losses at 10 % loss practically never ends a transfer.
    static constexpr int max_retransmissions = 7;
    static constexpr std::chrono::seconds longest_resend_wait{8};

private:
    enum class state { idle, await_oack_ack, await_ack };

    void receive();
    void on_receive(const boost::system::error_code& error, std::size_t size);
    void on_timer(const boost::system::error_code& error, std::uint64_t generation);
    void handle_request(const detail::request& parsed);
    void handle_transfer_datagram(const detail::request& parsed, std::size_t size);
    void handle_acknowledgment(const detail::acknowledgment& ack);
    void serve(const detail::read_request& request);
    void send_block(std::uint16_t block);
    void send_outstanding(const detail::response& reply);
    void arm_timer();
    void wait_for_resend_deadline();
    void disarm_timer();
    void end_transfer();
    void send_error(std::uint16_t code, const std::string& message);
    void send_to(const detail::response& reply, const boost::asio::ip::udp::endpoint& destination);

    boost::asio::ip::udp::socket m_socket;
    // Sender of the datagram just received, and the endpoint of the transfer (the replies' destination).
    boost::asio::ip::udp::endpoint m_sender;
    boost::asio::ip::udp::endpoint m_peer;
    std::array<char, 4096> m_receive_buffer{};
    std::int64_t m_block_size = 512;
    std::int64_t m_timeout = 5;
    std::shared_ptr<std::ifstream> m_file;
    std::filesystem::path m_served_image;
    boost::asio::steady_timer m_timer;
    std::uint64_t m_timer_generation = 0; // a wait's completion counts only under the generation it began in
    bool m_timer_waiting = false;
    std::chrono::steady_clock::time_point m_resend_deadline; // when the outstanding datagram is sent again

    state m_state = state::idle;
    // The outstanding data block; its datagram (or the OACK's) is what the timer sends again.
    detail::data_response m_block;
    bool m_last_block = false;
    std::string m_outstanding;
    int m_retransmissions = 0;
    // The request that started the transfer, and whether the client has acknowledged anything since: the
    // same request from the same endpoint is then a late copy, not a restart.
    std::string m_request;
    bool m_acknowledged = false;
    std::string m_datagram;
};

} // namespace tftp
