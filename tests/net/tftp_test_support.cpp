/*
 * Runs a TFTP server on a background thread and gives tests two ways to reach it: raw UDP
 * datagrams, or client programs started through a shell. The packet helpers build requests and
 * acknowledgements as byte strings for PacketClient to send, and take apart what it receives.
 * Failed reads come back as empty values, so the calling test decides what they mean.
 */
#include "tests/net/tftp_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

RunningTftpServer::RunningTftpServer(const std::string& name, const std::string& content)
    : m_path(m_dir.write(name, content)), m_work(boost::asio::make_work_guard(m_io_context))
{
    // Port 0 lets the system choose; the real port is read before the thread starts, so nothing
    // else is using the server yet.
    m_server.emplace(m_io_context, 0, m_path);
    m_server->start();
    m_port = m_server->local_port();
    m_thread = std::thread([this] { m_io_context.run(); });
}

RunningTftpServer::~RunningTftpServer()
{
    // The work guard keeps run() from returning when idle, so without this stop the join would
    // wait forever.
    m_io_context.stop();
    m_thread.join();
}

PacketClient::PacketClient(const std::string& address)
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    // The local port stays 0, so each client gets its own free port.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("cannot open a UDP socket on " + address);
}

PacketClient::~PacketClient()
{
    ::close(m_fd);
}

void PacketClient::send(const std::string& datagram, unsigned short port) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<PacketClient::Datagram> PacketClient::receive(std::chrono::milliseconds limit) const
{
    pollfd ready{m_fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
        return std::nullopt;
    // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut off. An empty
    // datagram gives an empty Datagram, not nullopt.
    char buffer[70000];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0)
        return std::nullopt;
    return Datagram{std::string(buffer, static_cast<std::size_t>(got)), ntohs(from.sin_port)};
}

CommandResult capture(const std::string& command, int limit_seconds)
{
    CommandResult result;
    FILE* pipe = popen(("timeout " + std::to_string(limit_seconds) + " " + command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    // A shell ended by a signal gives -1, as does a failed popen.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string file_content(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

namespace tftp_packets {

namespace {
void put16(std::string& out, std::uint16_t value)
{
    // High byte first, as TFTP requires: 1468 becomes 0x05 0xBC.
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}
} // namespace

std::string read_request(const std::string& name, const std::string& mode,
                         const std::vector<std::pair<std::string, std::string>>& options)
{
    std::string out;
    put16(out, 1);
    out += name + '\0' + mode + '\0';
    for (const auto& [option, value] : options)
        out += option + '\0' + value + '\0';
    return out;
}

std::string ack(std::uint16_t block)
{
    std::string out;
    put16(out, 4);
    put16(out, block);
    return out;
}

std::uint16_t opcode(const std::string& datagram)
{
    // Without the unsigned casts, a signed char 0xFF would extend to -1 and turn bytes 00 FF into
    // 65535 instead of 255.
    return datagram.size() < 2 ? 0 : static_cast<std::uint16_t>((static_cast<unsigned char>(datagram[0]) << 8) | static_cast<unsigned char>(datagram[1]));
}

std::uint16_t number(const std::string& datagram)
{
    return datagram.size() < 4 ? 0 : static_cast<std::uint16_t>((static_cast<unsigned char>(datagram[2]) << 8) | static_cast<unsigned char>(datagram[3]));
}

std::string payload(const std::string& datagram)
{
    if (datagram.size() < 4)
        return "";
    std::string rest = datagram.substr(4);
    // Only error packets lose a final zero; in a data block it is file content and counts towards
    // the length.
    if (opcode(datagram) == 5 && !rest.empty() && rest.back() == '\0')
        rest.pop_back();
    return rest;
}

} // namespace tftp_packets

