/*
 * Fetches a file over TFTP on a UDP socket, one block at a time, and collects it in memory. The
 * outer loop starts a session with a fresh socket; a session returns the result, throws an error
 * for the caller, or gives itself up through a private exception that makes the loop ask again.
 * Within a session the state to watch is the last packet sent, which is repeated on silence, and
 * the block number expected next. The faults that tests ask for change what is sent or accepted at
 * fixed points of that loop.
 */
#include "sim/dante/tftp_client.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum Opcode : std::uint16_t { RRQ = 1, DATA = 3, ACK = 4, ERROR = 5, OACK = 6 };

// High byte first, as TFTP numbers go over the wire: 1468 is 0x05bc and becomes 05 bc.
void put16(std::string& packet, std::uint16_t value)
{
    packet += static_cast<char>(value >> 8);
    packet += static_cast<char>(value & 0xff);
}

std::uint16_t get16(const char* bytes)
{
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]));
}

std::string acknowledgement(std::uint16_t block)
{
    std::string packet;
    put16(packet, ACK);
    put16(packet, block);
    return packet;
}

std::string error_packet(std::uint16_t code, const std::string& message)
{
    std::string packet;
    put16(packet, ERROR);
    put16(packet, code);
    packet += message;
    // Appended as a char, since += with a string literal holding just a zero byte would add
    // nothing.
    packet += '\0';
    return packet;
}

class Socket {
public:
    // The socket is not bound, so the system picks a port at the first send; a new Socket
    // therefore means a new client port.
    Socket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        if (m_fd < 0)
            throw TftpClientError(std::string("tftp: socket: ") + std::strerror(errno));
    }
    ~Socket() { ::close(m_fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

    void send(const std::string& packet, const sockaddr_in& to) const
    {
        ::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int m_fd;
};

} // namespace

namespace {

struct AbandonedSession {};

std::string read_request(const TftpDownload& request)
{
    std::string packet;
    put16(packet, RRQ);
    packet += request.filename;
    packet += '\0';
    packet += "octet";
    packet += '\0';
    if (request.block_size != 0) {
        // A tsize of 0 in a read request asks the server to fill in the file's size.
        std::vector<std::pair<std::string, std::string>> options{{"blksize", std::to_string(request.block_size)}, {"tsize", "0"}};
        if (request.server_timeout != 0)
            options.emplace_back("timeout", std::to_string(request.server_timeout));
        for (const auto& [name, value] : options) {
            packet += name;
            packet += '\0';
            packet += value;
            packet += '\0';
        }
    }
    return packet;
}

// One session from one port; throws AbandonedSession when the client gives it up to ask again.
TftpResult download_once(const TftpDownload& request, const sockaddr_in& server, unsigned attempt,
                         const std::function<void(std::uint64_t)>& progress)
{
    Socket socket;
    std::string last_sent = read_request(request);
    socket.send(last_sent, server);

    TftpResult result;
    const bool asks_options = request.block_size != 0;
    bool peer_known = false;
    sockaddr_in peer{};
    std::uint16_t expected = 1;
    bool first_block_seen = false;
    unsigned acks_sent = 0, blocks_received = 0;
    int silent_rounds = 0;
    // Larger than any UDP payload over IPv4, so a datagram is not cut short and an oversized block
    // is seen as such.
    std::vector<char> buffer(65536 + 4);

    while (true) {
        pollfd ready{socket.fd(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(request.retry_timeout.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            // With 6 retries of 500 ms, six silent rounds repeat the packet and the seventh
            // throws, about 3.5 seconds after the last answer.
            if (++silent_rounds > request.retries)
                throw TftpClientError("tftp: timeout waiting for block " + std::to_string(expected));
            // The server lost our packet or we lost its: ask again by repeating our last packet.
            socket.send(last_sent, peer_known ? peer : server);
            continue;
        }
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t got = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 4)
            continue;
        // Compares the address alone, because a TFTP server answers from a new port; the first
        // answer then fixes the port for the session.
        if (from.sin_addr.s_addr != server.sin_addr.s_addr)
            continue;
        if (!peer_known) {
            peer = from;
            peer_known = true;
        } else if (from.sin_port != peer.sin_port) {
            socket.send(error_packet(5, "Unknown transfer ID"), from);
            continue;
        }
        silent_rounds = 0;

        const std::uint16_t opcode = get16(buffer.data());
        if (opcode == ERROR) {
            const std::size_t text_length = strnlen(buffer.data() + 4, static_cast<std::size_t>(got) - 4);
            throw TftpClientError("tftp: server error " + std::to_string(get16(buffer.data() + 2)) + ": " +
                                  std::string(buffer.data() + 4, text_length));
        }
        if (opcode == OACK) {
            if (!asks_options || first_block_seen)
                continue;
            if (attempt == 1 && request.lose_first_oack) {
                // Never seen: the client's retry time passes and it starts over from a new port.
                std::this_thread::sleep_for(request.retry_timeout);
                throw AbandonedSession{};
            }
            if (attempt == 1 && request.refuse_first_oack) {
                socket.send(error_packet(8, "Option negotiation refused"), peer);
                throw AbandonedSession{};
            }
            // Options come as name\0value\0 pairs; the server may only lower the block size.
            std::size_t at = 2;
            // Starts behind the opcode: for blksize 1024 the name sits at 2, the value at 2 + 7 +
            // 1 = 10 and the next name at 10 + 4 + 1 = 15. Unknown names are skipped.
            while (at < static_cast<std::size_t>(got)) {
                const std::string name(buffer.data() + at, strnlen(buffer.data() + at, static_cast<std::size_t>(got) - at));
                at += name.size() + 1;
                if (at >= static_cast<std::size_t>(got))
                    break;
                const std::string value(buffer.data() + at, strnlen(buffer.data() + at, static_cast<std::size_t>(got) - at));
                at += value.size() + 1;
                if (name == "blksize") {
                    const unsigned size = static_cast<unsigned>(std::stoul(value));
                    if (size < 8 || size > request.block_size) {
                        socket.send(error_packet(8, "Bad block size"), peer);
                        throw TftpClientError("tftp: server chose block size " + value);
                    }
                    result.block_size = size;
                } else if (name == "tsize") {
                    result.announced_size = std::stoll(value);
                }
            }
            last_sent = acknowledgement(0);
            socket.send(last_sent, peer);
            continue;
        }
        if (opcode != DATA)
            continue;

        ++result.data_datagrams;
        const std::uint16_t block = get16(buffer.data() + 2);
        // After the number has wrapped to 0 the block before it is 65535, hence the cast below.
        // Other unexpected blocks are dropped without an answer.
        if (block != expected) {
            // The server repeated a block we have already acknowledged: our acknowledgement got lost.
            if (block == static_cast<std::uint16_t>(expected - 1))
                socket.send(acknowledgement(block), peer);
            continue;
        }
        // Dropping the block leaves the expected number as it is, so a retransmission brings it
        // again. With 3, the third arrival is lost and its repeat, the fourth, gets through.
        if (request.lose_block_every != 0 && ++blocks_received % request.lose_block_every == 0)
            continue;
        first_block_seen = true;
        ++result.blocks;
        const std::size_t size = static_cast<std::size_t>(got) - 4;
        if (size > result.block_size) {
            socket.send(error_packet(4, "Block larger than agreed"), peer);
            throw TftpClientError("tftp: block " + std::to_string(block) + " larger than the block size");
        }
        result.data.append(buffer.data() + 4, size);
        // Runs before the block is acknowledged, so a callback that blocks holds the server back,
        // and one that throws ends the session.
        progress(result.data.size());
        if (request.pace.count() > 0)
            std::this_thread::sleep_for(request.pace);

        if (request.stale_ack_every != 0 && block > 1 && block % request.stale_ack_every == 0)
            socket.send(acknowledgement(static_cast<std::uint16_t>(block - 1)), peer);
        // Stored even when the send is skipped below, so that a timeout sends it after all.
        last_sent = acknowledgement(block);
        // A block shorter than the agreed size ends the file, an empty one included: 2936 bytes at
        // 1468 take two full blocks and an empty third.
        const bool last = size < result.block_size;
        // The final acknowledgement is never dropped, since the function returns next and could
        // not repeat it.
        const bool dropped = !last && request.drop_ack_every != 0 && ++acks_sent % request.drop_ack_every == 0;
        if (!dropped)
            socket.send(last_sent, peer);
        if (last)
            return result;
        // Wraps from 65535 to 0, which lets a file have more blocks than 16 bits can number.
        expected = static_cast<std::uint16_t>(expected + 1);
    }
}

} // namespace

TftpResult tftp_download(const TftpDownload& request, const std::function<void(std::uint64_t)>& progress)
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(request.port);
    if (inet_pton(AF_INET, request.host.c_str(), &server.sin_addr) != 1)
        throw TftpClientError("tftp: bad server address '" + request.host + "'");
    // Only the first attempt can be abandoned, and only before a block has been accepted, so there
    // are at most two and the progress count never falls back.
    for (unsigned attempt = 1;; ++attempt) {
        try {
            TftpResult result = download_once(request, server, attempt, progress);
            result.attempts = attempt;
            return result;
        } catch (const AbandonedSession&) {
        }
    }
}
