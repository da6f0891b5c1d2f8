#pragma once

#include "net/tftp_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The TFTP server serving one file on a loopback port the system chooses, its I/O loop on a thread.
class RunningTftpServer {
public:
    RunningTftpServer(const std::string& name, const std::string& content);
    ~RunningTftpServer();

    unsigned short port() const { return m_port; }
    const std::filesystem::path& served_path() const { return m_path; }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::filesystem::path m_path;
    boost::asio::io_context m_io_context;
    std::optional<tftp::server> m_server;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
    unsigned short m_port = 0;
};

// A UDP socket on loopback that speaks TFTP packet by packet, for cases a real client cannot produce.
// It sends to 127.0.0.1 from `address` (another loopback address plays another host).
class PacketClient {
public:
    explicit PacketClient(const std::string& address = "127.0.0.1");
    ~PacketClient();
    PacketClient(const PacketClient&) = delete;
    PacketClient& operator=(const PacketClient&) = delete;

    void send(const std::string& datagram, unsigned short port) const;
    struct Datagram {
        std::string bytes;
        unsigned short port = 0;
    };
    std::optional<Datagram> receive(std::chrono::milliseconds limit = std::chrono::seconds(2)) const;

private:
    int m_fd = -1;
};

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command (bounded by timeout(1) at `limit_seconds`); its exit status and its standard output
// and error together.
CommandResult capture(const std::string& command, int limit_seconds = 120);

std::string file_content(const std::filesystem::path& path);

namespace tftp_packets {
std::string read_request(const std::string& name, const std::string& mode,
                         const std::vector<std::pair<std::string, std::string>>& options = {});
std::string ack(std::uint16_t block);
std::uint16_t opcode(const std::string& datagram);
std::uint16_t number(const std::string& datagram); // block number or error code
std::string payload(const std::string& datagram);  // data bytes or error message (without its 0x00)
} // namespace tftp_packets

