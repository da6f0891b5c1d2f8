#include "net/tftp_server.hpp"

#include "config/log.hpp"

#include <boost/asio/post.hpp>

#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

namespace tftp {

namespace {

using boost::asio::ip::udp;

constexpr std::uint16_t error_not_defined = 0;
constexpr std::uint16_t error_file_not_found = 1;
constexpr std::uint16_t error_illegal_operation = 4;
constexpr std::uint16_t error_unknown_transfer_id = 5;

// Block sizes and timeouts a client may ask for (RFC 2348, RFC 2349).
constexpr std::int64_t smallest_block_size = 8;
constexpr std::int64_t largest_block_size = 65464;
constexpr std::int64_t shortest_timeout = 1;
constexpr std::int64_t longest_timeout = 255;

// The value's leading decimal number; nothing when it does not start with a digit or is absurdly long.
std::optional<std::int64_t> leading_number(const std::string& value)
{
    std::int64_t number = 0;
    std::size_t digits = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            break;
        if (number > (std::numeric_limits<std::int64_t>::max() - 9) / 10)
            return std::numeric_limits<std::int64_t>::max();
        number = number * 10 + (c - '0');
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    return number;
}

udp::socket bound_socket(boost::asio::io_context& io_context, unsigned short port)
{
    udp::socket socket(io_context);
    boost::system::error_code error;
    socket.open(udp::v4(), error);
    if (!error)
        socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), port), error);
    if (error)
        throw std::runtime_error("TFTP server cannot use UDP port " + std::to_string(port) + ": " + error.message());
    return socket;
}

} // namespace

server::server(boost::asio::io_context& io_context, unsigned short port, std::filesystem::path served_image)
    : m_socket(bound_socket(io_context, port)), m_served_image(std::move(served_image)), m_timer(io_context)
{
}

void server::start()
{
    m_state = state::idle;
    receive();
}

void server::close()
{
    disarm_timer();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void server::receive()
{
    m_socket.async_receive_from(boost::asio::buffer(m_receive_buffer), m_sender,
                                [this](const boost::system::error_code& error, std::size_t size) { on_receive(error, size); });
}

void server::on_receive(const boost::system::error_code& error, std::size_t size)
{
    if (error) {
        // The socket is closed or broken: stop listening.
        disarm_timer();
        return;
    }

    std::optional<detail::request> parsed;
    // An empty datagram is treated like any other unparseable one; it must not silence the server.
    if (size > 0) {
        try {
            parsed = detail::parse_request(m_receive_buffer.data(), size);
        } catch (const detail::parse_error&) {
        }
    }

    const bool in_transfer = m_state != state::idle;
    if (in_transfer && m_sender != m_peer) {
        const bool read_request = parsed && boost::get<detail::read_request>(&*parsed);
        if (read_request && m_sender.address() != m_peer.address()) {
            // Another host (a stray client, a scanner) must not end the module's download: it is refused
            // and the transfer goes on untouched (RFC 1350 section 4).
            std::cout << "ERROR: Read request from another host during a transfer refused " << detail::request_text(*parsed)
                      << std::endl;
            VELMOR_LOG_WARN("TFTP: read request from {}:{} refused, transfer to {}:{} running", m_sender.address().to_string(),
                            m_sender.port(), m_peer.address().to_string(), m_peer.port());
            send_to(detail::error_response{error_not_defined, "Server busy, another transfer is running"}, m_sender);
            receive();
            return;
        }
        if (read_request) {
            // A client that gave up its session (its OACK got lost, or it refused the options) asks again
            // from a new port: the transfer starts over for it.
            std::cout << "INFO: Read request from another endpoint restarts the transfer" << std::endl;
            VELMOR_LOG_INFO("TFTP: read request from {}:{} replaces the transfer to {}:{}", m_sender.address().to_string(),
                            m_sender.port(), m_peer.address().to_string(), m_peer.port());
            end_transfer();
        } else {
            // Never answer an error with an error (RFC 1350); anything else is RFC 1350's unknown transfer ID.
            if (!parsed || !boost::get<detail::error_response>(&*parsed))
                send_to(detail::error_response{error_unknown_transfer_id, "Unknown transfer ID"}, m_sender);
            receive();
            return;
        }
    }
    const bool continues_transfer = m_state != state::idle;
    if (!continues_transfer)
        m_peer = m_sender;

    if (!parsed) {
        if (continues_transfer)
            std::cout << "ERROR: strange request which cannot be parsed of size " << size << ", waiting again for ack."
                      << std::endl;
        receive();
        return;
    }

    if (continues_transfer) {
        handle_transfer_datagram(*parsed, size);
    } else {
        m_request.assign(m_receive_buffer.data(), size);
        handle_request(*parsed);
    }
    receive();
}

void server::handle_request(const detail::request& parsed)
{
    if (const auto* read = boost::get<detail::read_request>(&parsed)) {
        serve(*read);
    } else if (boost::get<detail::write_request>(&parsed)) {
        std::cout << "NOT IMPLEMENTED: Write request " << detail::request_text(parsed) << std::endl;
        send_error(error_illegal_operation, "write_request not implemented");
    } else if (boost::get<detail::acknowledgment>(&parsed)) {
        std::cout << "INFO: SPURIOUS Acknowledgment " << detail::request_text(parsed) << std::endl;
        send_error(error_illegal_operation, "acknowledgment while no transfer running");
    } else {
        // An error packet outside a transfer ends nothing and gets no answer.
        std::cout << "INFO: SPURIOUS Error " << detail::request_text(parsed) << std::endl;
    }
}

void server::handle_transfer_datagram(const detail::request& parsed, std::size_t size)
{
    if (const auto* ack = boost::get<detail::acknowledgment>(&parsed)) {
        handle_acknowledgment(*ack);
        return;
    }
    if (const auto* refused = boost::get<detail::error_response>(&parsed)) {
        // The client ends the transfer, e.g. with error 8 when it refuses our options (RFC 2347).
        std::cout << "ERROR: The client ended the transfer " << detail::request_text(parsed) << std::endl;
        VELMOR_LOG_WARN("TFTP: the client ended the transfer with error {}: {}", refused->code, refused->message);
        end_transfer();
        return;
    }
    const bool repeated = boost::get<detail::read_request>(&parsed) && std::string_view(m_receive_buffer.data(), size) == m_request;
    if (repeated && m_acknowledged) {
        // A copy of the request that started this transfer, delayed on the way; the client has acknowledged
        // our answer since, so it is not asking again.
        std::cout << "INFO: Late copy of the read request ignored " << detail::request_text(parsed) << std::endl;
        return;
    }
    if (repeated)
        std::cout << "INFO: The client repeats its read request, answering again" << std::endl;
    else
        std::cout << (m_state == state::await_oack_ack ? "ERROR: The request of the client sent after our option_ack isn't an ack : "
                                                        : "ERROR: The request isn't an ack : ")
                  << detail::request_text(parsed) << std::endl;
    end_transfer();
    m_request.assign(m_receive_buffer.data(), size);
    handle_request(parsed);
}

void server::handle_acknowledgment(const detail::acknowledgment& ack)
{
    // Only the acknowledgement of the outstanding datagram moves on: block 0 for the OACK, else the block
    // just sent. A repeated or older acknowledgement is ignored; answering it with data would double every
    // later block (RFC 1123 4.2.3.1). A lost datagram is resent by the timer alone.
    const std::uint16_t expected = m_state == state::await_oack_ack ? 0 : m_block.block;
    if (ack.block != expected)
        return;
    m_acknowledged = true;
    if (m_state == state::await_ack && m_last_block) {
        VELMOR_LOG_INFO("TFTP: transfer to {}:{} complete", m_peer.address().to_string(), m_peer.port());
        end_transfer();
    } else {
        send_block(m_state == state::await_oack_ack ? 1 : static_cast<std::uint16_t>(m_block.block + 1));
    }
}

void server::serve(const detail::read_request& request)
{
    std::cout << "INFO: Read request " << detail::request_text(request) << std::endl;
    VELMOR_LOG_INFO("TFTP: read request {} from {}:{}", detail::request_text(request), m_peer.address().to_string(), m_peer.port());
    if (request.mode != detail::mode::octet) {
        std::cout << "ERROR: transfer mode not supported : " << static_cast<int>(request.mode) << std::endl;
        send_error(error_not_defined, "Only octect mode is supported by this Server");
        return;
    }

    // The name as the program's working directory would resolve it, for the refusal's text only. A working
    // directory that has been removed must not stop the server: the name then stands as it was asked for.
    std::error_code no_directory;
    const std::filesystem::path composed = std::filesystem::current_path(no_directory) / request.filename;
    const bool named = request.filename == m_served_image.string() || request.filename == m_served_image.filename().string();
    std::error_code missing;
    if (!named || !std::filesystem::is_regular_file(m_served_image, missing)) {
        std::cout << "ERROR: File not found " << request.filename << " cannot be found as " << composed << std::endl;
        send_error(error_file_not_found, composed.generic_string() + " cannot be found");
        return;
    }

    auto file = std::make_shared<std::ifstream>(m_served_image, std::ios::binary);
    if (!*file) {
        std::cout << "ERROR: File not found " << request.filename << " cannot be found as " << composed << std::endl;
        send_error(error_file_not_found, composed.generic_string() + " cannot be found");
        return;
    }
    m_file = std::move(file);
    m_block_size = 512;

    if (request.options.empty()) {
        send_block(1);
        return;
    }

    detail::option_ack acknowledged;
    for (const auto& [name, value] : request.options) {
        if (name == "blksize") {
            // Outside RFC 2348's range: too small is refused (the default stays), too large is lowered to the
            // largest size, which the acknowledgement then names.
            const auto size = leading_number(value);
            if (!size || *size < smallest_block_size)
                continue;
            m_block_size = std::min(*size, largest_block_size);
            acknowledged.options.emplace_back(name, *size > largest_block_size ? std::to_string(m_block_size) : value);
        } else if (name == "tsize") {
            acknowledged.options.emplace_back(name, std::to_string(std::filesystem::file_size(m_served_image, missing)));
        } else if (name == "timeout") {
            const auto seconds = leading_number(value);
            if (!seconds || *seconds < shortest_timeout || *seconds > longest_timeout)
                continue;
            m_timeout = *seconds;
            acknowledged.options.emplace_back(name, value);
        }
    }
    m_state = state::await_oack_ack;
    send_outstanding(acknowledged);
}

void server::send_block(std::uint16_t block)
{
    m_block.block = block;
    m_block.data.resize(static_cast<std::size_t>(m_block_size));
    std::streamsize got = 0;
    if (m_file) {
        m_file->read(m_block.data.data(), static_cast<std::streamsize>(m_block_size));
        got = m_file->gcount();
        if (m_file->bad()) {
            std::cout << "ERROR: Reading the served file failed at block " << block << std::endl;
            send_error(error_not_defined, "Error reading the file");
            return;
        }
    }
    m_block.data.resize(static_cast<std::size_t>(got));
    // A short read reached the end of the file: this block is the last. A file that fills whole blocks
    // therefore ends with an empty one.
    m_last_block = !m_file || !*m_file;
    if (m_last_block)
        m_file.reset();
    m_state = state::await_ack;
    send_outstanding(m_block);
}

void server::send_outstanding(const detail::response& reply)
{
    send_to(reply, m_peer);
    m_outstanding = m_datagram;
    m_retransmissions = 0;
    arm_timer();
}

void server::arm_timer()
{
    // m_timeout, doubled for each resend already made, up to the longest wait.
    const std::chrono::seconds timeout(m_timeout);
    std::chrono::seconds wait = timeout;
    for (int resend = 0; resend < m_retransmissions && wait < longest_resend_wait; ++resend)
        wait *= 2;
    m_resend_deadline = std::chrono::steady_clock::now() + std::max(timeout, std::min(wait, std::chrono::seconds(longest_resend_wait)));
    // Every block moves the deadline, but the timer itself is only set again when it would fire too late:
    // a wait that ends early just waits on to the new deadline. Cancelling and setting a timer per block
    // costs the lock-step transfer more than the datagrams themselves.
    if (!m_timer_waiting || m_timer.expiry() > m_resend_deadline)
        wait_for_resend_deadline();
}

void server::wait_for_resend_deadline()
{
    // A wait still pending ends as cancelled under the old generation and is then ignored.
    const std::uint64_t generation = ++m_timer_generation;
    m_timer.expires_at(m_resend_deadline);
    m_timer_waiting = true;
    m_timer.async_wait([this, generation](const boost::system::error_code& error) { on_timer(error, generation); });
}

void server::disarm_timer()
{
    ++m_timer_generation;
    m_timer_waiting = false;
    m_timer.cancel();
}

void server::on_timer(const boost::system::error_code& error, std::uint64_t generation)
{
    if (generation != m_timer_generation)
        return;
    m_timer_waiting = false;
    if (error || m_state == state::idle)
        return;
    if (std::chrono::steady_clock::now() < m_resend_deadline) {
        // Acknowledgements came meanwhile and moved the deadline on.
        wait_for_resend_deadline();
        return;
    }
    if (m_retransmissions < max_retransmissions) {
        // The datagram or its acknowledgement got lost: send it again (RFC 1350 section 2).
        ++m_retransmissions;
        VELMOR_LOG_DEBUG("TFTP: no acknowledgement, resending {} (resend {})",
                         m_state == state::await_oack_ack ? std::string("the option acknowledgement")
                                                          : "block " + std::to_string(m_block.block),
                         m_retransmissions);
        boost::system::error_code ignored;
        m_socket.send_to(boost::asio::buffer(m_outstanding), m_peer, 0, ignored);
        arm_timer();
        return;
    }
    if (m_state == state::await_oack_ack)
        std::cout << "ERROR: Waiting for the acknowledgment of our option_ack timed out." << std::endl;
    else
        std::cout << "ERROR: Wating for block acknowledgment for block " << m_block.block << " timed out." << std::endl;
    VELMOR_LOG_WARN("TFTP: client {}:{} silent after {} resends, transfer given up", m_peer.address().to_string(),
                    m_peer.port(), max_retransmissions);
    end_transfer();
}

void server::end_transfer()
{
    disarm_timer();
    m_file.reset();
    m_state = state::idle;
    m_acknowledged = false;
    m_outstanding.clear();
}

void server::send_error(std::uint16_t code, const std::string& message)
{
    send_to(detail::error_response{code, message}, m_peer);
    end_transfer();
}

void server::send_to(const detail::response& reply, const udp::endpoint& destination)
{
    detail::generate_response(reply, m_datagram);
    // A lost or refused datagram is made good by the client's retransmission.
    boost::system::error_code ignored;
    m_socket.send_to(boost::asio::buffer(m_datagram), destination, 0, ignored);
}

} // namespace tftp
