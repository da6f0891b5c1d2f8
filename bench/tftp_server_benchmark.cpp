// Transfer time of our TFTP server against Debian's tftpd-hpa (/usr/sbin/in.tftpd), both serving the same
// 64 MiB file over loopback to the same client (curl), at block sizes 512 and 1468. Prints the ratio
// ours ÷ tftpd-hpa per block size (goal: at most 1.0). Run on demand; needs tftpd-hpa and curl.
#include "bench/bench_result.hpp"
#include "net/tftp_server.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
// Divides evenly into 64-bit words, which is how main fills the file. At 512 bytes a block the
// transfer takes 131072 full blocks and an empty closing one, more than a 16-bit TFTP block number
// can count, so the numbers wrap; at 1468 it takes 45715 blocks and they do not.
constexpr std::size_t file_size = 64u << 20;
constexpr int rounds = 3;

// Binds a throwaway socket with port 0, so the kernel picks an unused loopback port, then reads
// that choice back with getsockname. The socket is closed before returning so that tftpd-hpa can
// bind the port itself.
unsigned short free_udp_port()
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Seconds the client needs to fetch the file; negative when the transfer failed or came out wrong.
double fetch_seconds(unsigned short port, unsigned block_size, const fs::path& out)
{
    // A file left by the previous round would have the right size and could hide a failed
    // transfer.
    fs::remove(out);
    const std::string command = "timeout 300 curl -s --tftp-blksize " + std::to_string(block_size) + " -o " + out.string() +
                                " tftp://127.0.0.1:" + std::to_string(port) + "/image.bin";
    const auto started = std::chrono::steady_clock::now();
    // The time includes starting the shell and curl, the same cost for both servers. A transfer
    // cut off by timeout gives a nonzero status and so counts as failed.
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::error_code missing;
    // For a missing file this overload returns the largest uintmax_t instead of throwing, which
    // differs from file_size and so lands in the failure branch too. Only the size is compared,
    // not the content.
    if (status != 0 || fs::file_size(out, missing) != file_size)
        return -1;
    return seconds;
}

// Runs in.tftpd as a child process for the lifetime of the object.
class TftpdHpa {
public:
    TftpdHpa(const fs::path& dir, unsigned short port)
    {
        m_pid = fork();
        if (m_pid == 0) {
            const std::string address = "127.0.0.1:" + std::to_string(port);
            // -L: stay in the foreground (no daemon is left behind); -s: serve from the directory.
            execl("/usr/sbin/in.tftpd", "in.tftpd", "-L", "-4", "-a", address.c_str(), "-u", "root", "-s", dir.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit ends the child without running the exit
            // handlers or flushing the stdio buffers it inherited from the benchmark.
            _exit(127);
        }
        // The child gives no sign when it is ready, so this pause gives it time to bind its port
        // before the first request.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~TftpdHpa()
    {
        kill(m_pid, SIGTERM);
        // Reaps the child, so it is gone before main deletes the directory it serves.
        waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
};

// Serves the image from a background thread in this process. The io_context is declared first
// because the work guard and the server are built on it, and it is therefore destroyed after them.
class OurServer {
public:
    OurServer(const fs::path& image)
        : m_work(boost::asio::make_work_guard(m_io_context)), m_server(m_io_context, 0, image)
    {
        m_server.start();
        // Started last, once the server has been set going; the work guard keeps run() from
        // returning while no request is pending.
        m_thread = std::thread([this] { m_io_context.run(); });
    }
    ~OurServer()
    {
        // stop() makes run() return despite the work guard; the join must follow before the
        // members the thread uses are destroyed.
        m_io_context.stop();
        m_thread.join();
    }
    unsigned short port() const { return m_server.local_port(); }

private:
    boost::asio::io_context m_io_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    tftp::server m_server;
    std::thread m_thread;
};

} // namespace

int main()
{
    if (access("/usr/sbin/in.tftpd", X_OK) != 0) {
        std::cerr << "tftpd-hpa is not installed (scripts/install-deps)\n";
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("velmor-tftp-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path image = dir / "image.bin";
    {
        // The fixed seed gives the same file content on every run.
        std::mt19937_64 generator(1);
        std::vector<std::uint64_t> words(file_size / sizeof(std::uint64_t));
        for (auto& word : words)
            word = generator();
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), file_size);
    }
    const fs::path out = dir / "received.bin";
    // Our server names its composed path after the working directory; the file is asked for by name.
    fs::current_path(dir);

    int status = 0;
    {
        // Both servers live in this inner scope, so they are shut down before the directory is
        // removed below, also after a failed transfer.
        OurServer ours(image);
        const unsigned short reference_port = free_udp_port();
        TftpdHpa reference(dir, reference_port);
        std::cout.setf(std::ios::fixed);
        std::cout.precision(3);
        // 1468 bytes of data plus 4 of TFTP, 8 of UDP and 20 of IPv4 header fill a 1500-byte
        // Ethernet packet exactly.
        for (const unsigned block_size : {512u, 1468u}) {
            double best_ours = 1e9, best_reference = 1e9;
            for (int round = 0; round < rounds; ++round) {
                const double our_time = fetch_seconds(ours.port(), block_size, out);
                const double reference_time = fetch_seconds(reference_port, block_size, out);
                if (our_time < 0 || reference_time < 0) {
                    std::cerr << "transfer failed at block size " << block_size << " (ours " << our_time << ", tftpd-hpa "
                              << reference_time << ")\n";
                    status = 1;
                    break;
                }
                // The fastest round is kept, since other load on the machine can only lengthen a
                // transfer.
                best_ours = std::min(best_ours, our_time);
                best_reference = std::min(best_reference, reference_time);
            }
            // The break above leaves only the rounds; this one leaves the block sizes, so no ratio
            // is printed from incomplete figures.
            if (status != 0)
                break;
            std::cout << "blksize " << block_size << ": ours " << best_ours << " s, tftpd-hpa " << best_reference
                      << " s, ratio " << best_ours / best_reference << " (best of " << rounds << ")" << std::endl;
            print_bench_result("TFTP server, blksize " + std::to_string(block_size) + " vs tftpd-hpa", best_ours,
                               best_reference, "s", 1.0);
        }
    }
    // Steps out of the directory before it is deleted, so the process is not left with a working
    // directory that no longer exists.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    return status;
}
