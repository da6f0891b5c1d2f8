// Datagrams our TFTP server sends against Debian's tftpd-hpa, both fetched by curl and atftp through the
// same lossy relay with the same seeds (10 % loss; 5 % duplication with some reordering), and the time
// each transfer takes. Prints, per case, the server's datagrams (goal: at most as many as tftpd-hpa) and the time,
// for the benchmark table. Run on demand as root (network namespaces); needs curl, atftp, tftpd-hpa.
#include "bench/bench_result.hpp"
#include "tests/net/tftp_relay_harness.hpp"

#include <fmt/format.h>

#include <iostream>
#include <unistd.h>

int main()
{
    if (const std::string why = TestNetwork::unavailable_reason(); !why.empty()) {
        std::cerr << "bench_tftp_lossy_link: " << why << "\n";
        return 1;
    }
    if (access("/usr/sbin/in.tftpd", X_OK) != 0) {
        std::cerr << "bench_tftp_lossy_link: tftpd-hpa (/usr/sbin/in.tftpd) is not installed\n";
        return 1;
    }
    struct Case {
        const char* what;
        double drop, duplicate, reorder;
        std::size_t size;
        unsigned block_size;
    };
    const Case cases[] = {
        {"10 % loss, 120 KiB at 1024", 0.10, 0, 0, 120 * 1024 + 321, 1024},
        {"5 % duplication, 2 % reorder, 4 MiB at 512", 0, 0.05, 0.02, 4u << 20, 512},
    };
    using Server = TftpRelayHarness::Server;
    using Client = TftpRelayHarness::Client;
    TftpRelayHarness harness;
    int status = 0;
    for (const Case& c : cases) {
        const std::string content = pattern_bytes(c.size, 21);
        for (const Client client : {Client::Curl, Client::Atftp}) {
            TftpRelayHarness::Outcome outcomes[2];
            for (const Server server : {Server::Ours, Server::TftpdHpa}) {
                LinkFaults faults;
                faults.drop = c.drop;
                faults.duplicate = c.duplicate;
                faults.reorder = c.reorder;
                faults.reorder_delay = std::chrono::milliseconds(3);
                faults.seed = 7;
                // atftp cannot recover from a disturbed opening exchange with any server.
                faults.spare_first = client == Client::Atftp ? 3 : 0;
                auto& outcome = outcomes[server == Server::Ours ? 0 : 1];
                outcome = harness.fetch(server, client, faults, content, c.block_size);
                std::cout << fmt::format("{:<46} {:<6} {:<12} {}: server sent {} datagrams for {} blocks, client {}, {:.1f} s\n", c.what,
                                         TftpRelayHarness::name(client), TftpRelayHarness::name(server),
                                         outcome.client.status == 0 && outcome.intact ? "ok    " : "FAILED",
                                         outcome.from_server.received, outcome.blocks, outcome.from_client.received, outcome.seconds);
            }
            const auto completed = [](const TftpRelayHarness::Outcome& o) { return o.client.status == 0 && o.intact; };
            if (!completed(outcomes[0]))
                status = 1;
            // A ratio against a transfer that did not complete would compare nothing.
            if (!completed(outcomes[0]) || !completed(outcomes[1]))
                continue;
            const std::string metric = fmt::format("TFTP {}, {}", c.what, TftpRelayHarness::name(client));
            print_bench_result(metric + ": server datagrams", double(outcomes[0].from_server.received),
                               double(outcomes[1].from_server.received), "dgram", 1.0);
            print_bench_result(metric + ": time", outcomes[0].seconds, outcomes[1].seconds, "s", 0);
        }
    }
    return status;
}
