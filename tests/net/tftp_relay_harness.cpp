#include "tests/net/tftp_relay_harness.hpp"

#include "tests/support/child_process.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace {

constexpr int client_namespace = 0, relay_namespace = 1, server_namespace = 2;
constexpr unsigned short reference_port = 6969;

// tftpd-hpa listening in the server's namespace, serving one directory; stopped at the end.
class ReferenceServer {
public:
    ReferenceServer(const TestNetwork& network, const std::string& address, const std::filesystem::path& dir)
        : m_process(std::vector<std::string>{"ip", "netns", "exec", network.name(server_namespace), "/usr/sbin/in.tftpd", "-L", "-4",
                                             "-u", "root", "-a", fmt::format("{}:{}", address, reference_port), "-s", dir.string()})
    {
        // Listening once ss shows its socket.
        const std::string probe = fmt::format("ip netns exec {} ss -Hlun 'sport = :{}' | grep -q .", network.name(server_namespace),
                                              reference_port);
        for (int i = 0; i < 100 && run_command(probe) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

private:
    ChildProcess m_process;
};

} // namespace

TftpRelayHarness::TftpRelayHarness() : m_link(m_network, client_namespace, relay_namespace, server_namespace, LinkFaults{}) {}

void TftpRelayHarness::wait_until_link_is_quiet() const
{
    using clock = std::chrono::steady_clock;
    // Longer than the one-second resend time that both clients ask for.
    constexpr auto quiet = std::chrono::milliseconds(1500);
    const auto limit = clock::now() + std::chrono::seconds(30);
    const auto passed = [this] { return m_link.a_to_b().received + m_link.b_to_a().received; };
    auto seen = passed();
    auto last_change = clock::now();
    while (clock::now() - last_change < quiet && clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (const auto now_seen = passed(); now_seen != seen) {
            seen = now_seen;
            last_change = clock::now();
        }
    }
}

TftpRelayHarness::Outcome TftpRelayHarness::fetch(Server server, Client client, const LinkFaults& faults, const std::string& content,
                                                  unsigned block_size)
{
    std::optional<RunningTftpServer> ours;
    std::optional<ReferenceServer> reference;
    TempDir reference_dir;
    std::filesystem::path served_dir;
    unsigned short port = reference_port;
    if (server == Server::Ours) {
        TestNetwork::ThreadGuard inside(m_network.name(server_namespace));
        ours.emplace("image.bin", content);
        port = ours->port();
        served_dir = ours->dir().path();
    } else {
        reference_dir.write("image.bin", content);
        reference.emplace(m_network, m_link.address_b(), reference_dir.path());
        served_dir = reference_dir.path();
    }

    const auto out = served_dir / "received.bin";
    const std::string in_client = "ip netns exec " + m_network.name(client_namespace) + " ";
    // Both clients ask for a time-out of one second (curl derives it from its connect time-out).
    const std::string command =
        client == Client::Curl
            ? fmt::format("curl -s --connect-timeout 3 --tftp-blksize {} -o {} tftp://{}:{}/image.bin", block_size, out.string(),
                          m_link.address_b(), port)
            : fmt::format("atftp -g -r image.bin -l {} --option 'blksize {}' --option tsize --option 'timeout 1' {} {}", out.string(),
                          block_size, m_link.address_b(), port);

    // tftpd-hpa serves each transfer from a process of its own, which outlives its listener (stopped when the
    // previous fetch returned): when the client's last acknowledgement was lost, that process goes on resending
    // the last block for some seconds. Those datagrams belong to the transfer before; counted in this one they
    // would be charged to this server.
    if (m_reference_may_linger)
        wait_until_link_is_quiet();
    m_reference_may_linger = server == Server::TftpdHpa;
    m_link.set_faults(faults);
    m_link.reset_counts();
    Outcome outcome;
    const auto started = std::chrono::steady_clock::now();
    outcome.client = capture(in_client + command, 300);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Let the last datagrams (and the server's late resends) pass before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    outcome.from_client = m_link.a_to_b();
    outcome.from_server = m_link.b_to_a();
    m_link.set_faults(LinkFaults{});
    outcome.intact = file_content(out) == content;
    outcome.blocks = content.size() / block_size + 1;
    return outcome;
}
