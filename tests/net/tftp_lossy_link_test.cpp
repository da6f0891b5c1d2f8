// tftp::server fetched by curl and atftp through a relay that drops, duplicates and reorders datagrams
// (netem is not available here): transfers complete intact, and the server sends only the datagrams that
// losses make necessary.
#include "tests/net/tftp_relay_harness.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

// In the harness's namespace, outside the anonymous one: argument-dependent lookup looks there for a printer of
// its nested enum.
void PrintTo(const TftpRelayHarness::Client& client, std::ostream* os)
{
    *os << TftpRelayHarness::name(client);
}

namespace {

using Server = TftpRelayHarness::Server;
using Client = TftpRelayHarness::Client;

std::string describe(const TftpRelayHarness::Outcome& outcome)
{
    return fmt::format("{} blocks; server sent {} datagrams, client {}; relay dropped {} + {}, duplicated {} + {}, delayed {} + {}; {:.1f} s",
                       outcome.blocks, outcome.from_server.received, outcome.from_client.received, outcome.from_server.dropped,
                       outcome.from_client.dropped, outcome.from_server.duplicated, outcome.from_client.duplicated,
                       outcome.from_server.delayed, outcome.from_client.delayed, outcome.seconds);
}

// atftp aborts on a second OACK ("unexpected OACK") and never repeats its acknowledgement of the OACK, so
// a lost or duplicated datagram of the opening exchange ends its transfer with any server (tftpd-hpa as
// well). Its opening passes undisturbed; curl's is disturbed like the rest.
std::uint64_t opening_spared(Client client)
{
    return client == Client::Atftp ? 3 : 0;
}

class TftpThroughLossyLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMOR_REQUIRE_TEST_NETWORK();
        m_harness = std::make_unique<TftpRelayHarness>();
    }

    std::unique_ptr<TftpRelayHarness> m_harness;
};

class TftpClientThroughLossyLink : public TftpThroughLossyLink, public ::testing::WithParamInterface<Client> {};

// Every lost DATA, OACK or ACK costs one resend from the server's timer; nothing else is sent twice.
TEST_P(TftpClientThroughLossyLink, CompletesAtTenPercentLoss)
{
    const std::string content = pattern_bytes(120 * 1024 + 321, 11);
    const Client client = GetParam();
    {
        for (const unsigned seed : {1u, 2u}) {
            SCOPED_TRACE(fmt::format("{}, seed {}", TftpRelayHarness::name(client), seed));
            LinkFaults faults;
            faults.drop = 0.10;
            faults.seed = seed;
            faults.spare_first = opening_spared(client);
            const auto outcome = m_harness->fetch(Server::Ours, client, faults, content, 1024);
            std::cout << TftpRelayHarness::name(client) << " at 10 % loss: " << describe(outcome) << std::endl;
            EXPECT_EQ(outcome.client.status, 0) << outcome.client.output;
            EXPECT_TRUE(outcome.intact) << "the received file differs";
            const std::uint64_t necessary = outcome.blocks + 1; // the OACK and the blocks
            const std::uint64_t losses = outcome.from_server.dropped + outcome.from_client.dropped;
            EXPECT_GE(outcome.from_server.received, necessary);
            // curl repeats nothing itself: one resend per loss, and now and then one that crosses a late
            // acknowledgement. atftp answers only the first repeated block and then waits 5 s on its own
            // timer: when that answer is lost too, the server's back-off resends twice more meanwhile.
            const std::uint64_t resends_per_loss = client == Client::Curl ? 1 : 2;
            EXPECT_LE(outcome.from_server.received, necessary + resends_per_loss * losses + 3) << describe(outcome);
        }
    }
}

// Duplicated and reordered acknowledgements never make the server send a block twice (RFC 1123 4.2.3.1).
TEST_P(TftpClientThroughLossyLink, DuplicatesCostAtMostAFewPercentExtraDatagrams)
{
    const std::string content = pattern_bytes(4 * 1024 * 1024, 12);
    const Client client = GetParam();
    {
        LinkFaults faults;
        faults.duplicate = 0.05;
        faults.reorder = 0.02;
        faults.reorder_delay = std::chrono::milliseconds(3);
        faults.seed = 5;
        faults.spare_first = opening_spared(client);
        const auto outcome = m_harness->fetch(Server::Ours, client, faults, content, 512);
        std::cout << TftpRelayHarness::name(client) << " at 5 % duplication: " << describe(outcome) << std::endl;
        EXPECT_EQ(outcome.client.status, 0) << outcome.client.output;
        EXPECT_TRUE(outcome.intact) << "the received file differs";
        const std::uint64_t necessary = outcome.blocks + 1;
        EXPECT_LE(outcome.from_server.received, necessary + necessary * 3 / 100) << describe(outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, TftpClientThroughLossyLink, ::testing::Values(Client::Curl, Client::Atftp),
                         [](const auto& info) { return std::string(TftpRelayHarness::name(info.param)); });

} // namespace
