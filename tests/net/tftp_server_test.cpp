// tftp::server on loopback against real TFTP clients from Debian's packages (curl, atftp, tftp-hpa) and,
// for packet-exact cases (loss, duplicates, foreign senders), a client of our own.
#include "tests/net/tftp_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>


namespace {

using namespace std::chrono_literals;
using namespace tftp_packets;

struct ClientCase {
    const char* what;
    const char* command; // {port}, {name}, {out}
    std::size_t size;
};

TEST(TftpServerRealClients, TransfersMatchTheFile)
{
    const ClientCase cases[] = {
        {"curl, default block size without options", "curl -s --tftp-no-options -o {out} tftp://127.0.0.1:{port}/{name}", 3 * 512 + 100},
        {"atftp, blksize 1468 and tsize", "atftp -g -r {name} -l {out} --option 'blksize 1468' --option 'tsize' 127.0.0.1 {port}", 100000},
        {"curl, blksize 1468 (curl asks tsize too)", "curl -s --tftp-blksize 1468 -o {out} tftp://127.0.0.1:{port}/{name}", 1468 * 40 + 1},
        {"tftp-hpa, a multiple of the block size ends with an empty block", "tftp 127.0.0.1 {port} -m octet -c get {name} {out}", 1024},
        {"curl, an empty file", "curl -s --tftp-no-options -o {out} tftp://127.0.0.1:{port}/{name}", 0},
        {"curl, more than 65535 blocks (block numbers wrap)", "curl -s --tftp-no-options -o {out} tftp://127.0.0.1:{port}/{name}", 65536 * 512 + 77},
    };
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = pattern_bytes(c.size, static_cast<unsigned>(c.size));
        RunningTftpServer server("image.dnt", content);
        const auto out = server.dir().path() / "received.bin";
        const CommandResult result = capture(fmt::format(fmt::runtime(c.command), fmt::arg("port", server.port()),
                                                         fmt::arg("name", "image.dnt"), fmt::arg("out", out.string())));
        EXPECT_EQ(result.status, 0) << result.output;
        const std::string received = file_content(out);
        EXPECT_EQ(received.size(), content.size());
        EXPECT_TRUE(received == content) << "the received file differs";
    }
}

TEST(TftpServerRealClients, RefusalsCarryTheirErrorCodes)
{
    RunningTftpServer server("image.dnt", pattern_bytes(2000, 1));
    const auto out = (server.dir().path() / "out.bin").string();
    const std::string port = std::to_string(server.port());

    const CommandResult other = capture("tftp 127.0.0.1 " + port + " -m octet -c get other.dnt " + out);
    EXPECT_NE(other.output.find("Error code 1:"), std::string::npos) << other.output;
    EXPECT_NE(other.output.find("other.dnt cannot be found"), std::string::npos) << other.output;

    const CommandResult netascii = capture("tftp 127.0.0.1 " + port + " -m netascii -c get image.dnt " + out);
    EXPECT_NE(netascii.output.find("Error code 0: Only octect mode is supported by this Server"), std::string::npos)
        << netascii.output;

    const CommandResult write = capture("tftp 127.0.0.1 " + port + " -m octet -c put " + server.served_path().string() + " upload.bin");
    EXPECT_NE(write.output.find("Error code 4: write_request not implemented"), std::string::npos) << write.output;

    // curl reports a missing file with its own exit code.
    const CommandResult missing = capture("curl -s -o " + out + " tftp://127.0.0.1:" + port + "/etc/passwd");
    EXPECT_EQ(missing.status, 68) << missing.output;
}

// One transfer driven packet by packet.
class TftpServerPackets : public ::testing::Test {
protected:
    void SetUp() override { m_server = std::make_unique<RunningTftpServer>("image.dnt", m_content); }

    PacketClient::Datagram expect_reply(const PacketClient& client, std::uint16_t expected_opcode)
    {
        const auto reply = client.receive();
        EXPECT_TRUE(reply) << "no reply";
        if (!reply)
            return {};
        EXPECT_EQ(opcode(reply->bytes), expected_opcode) << payload(reply->bytes);
        return *reply;
    }

    // Expects data block `block` holding the file's bytes for it at `block_size`.
    void expect_block(const PacketClient& client, std::uint16_t block, std::size_t offset, std::size_t block_size)
    {
        const auto reply = expect_reply(client, 3);
        EXPECT_EQ(number(reply.bytes), block);
        EXPECT_EQ(payload(reply.bytes), m_content.substr(offset, block_size));
    }

    void expect_silence(const PacketClient& client, std::chrono::milliseconds time = 300ms)
    {
        const auto reply = client.receive(time);
        EXPECT_FALSE(reply) << "unexpected datagram, opcode " << opcode(reply->bytes);
    }

    // Takes a transfer at the default block size on from block 1, already received: acknowledges each block
    // up to the short last one, which completes the transfer. The file's bytes as received.
    std::string receive_rest(const PacketClient& client)
    {
        std::string received = m_content.substr(0, 512);
        for (std::uint16_t block = 1;; ++block) {
            client.send(ack(block), port());
            const auto data = expect_reply(client, 3);
            if (number(data.bytes) != block + 1) {
                ADD_FAILURE() << "block " << number(data.bytes) << " came after the acknowledgement of " << block;
                return received;
            }
            received += payload(data.bytes);
            if (payload(data.bytes).size() < 512) {
                client.send(ack(block + 1), port());
                return received;
            }
        }
    }

    unsigned short port() const { return m_server->port(); }

    std::string m_content = pattern_bytes(5000, 42);
    std::unique_ptr<RunningTftpServer> m_server;
};

TEST_F(TftpServerPackets, OptionAcknowledgementFollowsRequestOrder)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> options;
        std::string acknowledged;
    };
    const Case cases[] = {
        {"tsize 0 gets the file size", {{"tsize", "0"}, {"blksize", "1468"}}, std::string("\0\6tsize\0" "5000\0blksize\0" "1468\0", 26)},
        {"names are case-sensitive", {{"BLKSIZE", "1024"}}, std::string("\0\6", 2)},
        {"unknown options are ignored", {{"windowsize", "4"}, {"timeout", "3"}}, std::string("\0\6timeout\0" "3\0", 12)},
        {"a block size beyond RFC 2348 is lowered", {{"blksize", "100000"}}, std::string("\0\6blksize\0" "65464\0", 16)},
        {"a block size below 8 is not taken", {{"blksize", "4"}}, std::string("\0\6", 2)},
    };
    // One client: a read request of the client running the transfer replaces that transfer.
    PacketClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.send(read_request("image.dnt", "octet", c.options), port());
        EXPECT_EQ(expect_reply(client, 6).bytes, c.acknowledged);
        client.send(ack(0), port());
        const auto first = expect_reply(client, 3);
        EXPECT_EQ(number(first.bytes), 1);
    }
}

TEST_F(TftpServerPackets, FileOfWholeBlocksEndsWithEmptyBlock)
{
    m_content = pattern_bytes(1024, 3);
    m_server = std::make_unique<RunningTftpServer>("image.dnt", m_content);
    PacketClient client;
    client.send(read_request("image.dnt", "octet"), port());
    expect_block(client, 1, 0, 512);
    client.send(ack(1), port());
    expect_block(client, 2, 512, 512);
    client.send(ack(2), port());
    expect_block(client, 3, 1024, 0);
    client.send(ack(3), port());
    // The transfer is over: a further acknowledgement finds no transfer.
    client.send(ack(3), port());
    const auto idle = expect_reply(client, 5);
    EXPECT_EQ(number(idle.bytes), 4);
    EXPECT_EQ(payload(idle.bytes), "acknowledgment while no transfer running");
}

// A data block lost on the way: the client's repeated acknowledgement of the previous block is not answered
// (that would double every later block, RFC 1123 4.2.3.1); the server's timer sends the block again.
TEST_F(TftpServerPackets, RepeatedAckIsIgnoredAndTheTimerResendsTheLostBlock)
{
    PacketClient client;
    client.send(read_request("image.dnt", "octet", {{"blksize", "512"}, {"timeout", "2"}}), port());
    expect_reply(client, 6);
    client.send(ack(0), port());
    expect_block(client, 1, 0, 512);
    client.send(ack(0), port()); // block 1 "lost": the client repeats its acknowledgement
    expect_silence(client, 500ms);
    const auto resent = client.receive(5s);
    ASSERT_TRUE(resent) << "block 1 was never sent again";
    EXPECT_EQ(opcode(resent->bytes), 3);
    EXPECT_EQ(number(resent->bytes), 1);
    client.send(ack(1), port());
    expect_block(client, 2, 512, 512);
    client.send(ack(2), port());
    expect_block(client, 3, 1024, 512);
    // Acknowledgements of blocks that are not outstanding move nothing and are not answered.
    client.send(ack(7), port());
    client.send(ack(1), port());
    client.send(ack(2), port());
    expect_silence(client, 500ms);
    client.send(ack(3), port());
    expect_block(client, 4, 1536, 512);
}

TEST_F(TftpServerPackets, DuplicateAckAcrossTheBlockNumberWrap)
{
    // Block size 8: 65536 blocks are half a megabyte. Block 65536 is numbered 0.
    m_content = pattern_bytes(65537 * 8 + 3, 9);
    m_server = std::make_unique<RunningTftpServer>("image.dnt", m_content);
    PacketClient client;
    client.send(read_request("image.dnt", "octet", {{"blksize", "8"}, {"timeout", "1"}}), port());
    expect_reply(client, 6);
    std::string received;
    std::uint16_t acknowledge = 0;
    bool repeated_at_wrap = false, block_zero_pending = false;
    while (true) {
        client.send(ack(acknowledge), port());
        // Block 0 comes again from the server's timer, a second after it was "lost".
        const auto reply = client.receive(repeated_at_wrap && block_zero_pending ? 5s : 2s);
        block_zero_pending = false;
        ASSERT_TRUE(reply) << "transfer stalled after block " << acknowledge;
        ASSERT_EQ(opcode(reply->bytes), 3);
        const std::uint16_t block = number(reply->bytes);
        ASSERT_EQ(block, static_cast<std::uint16_t>(acknowledge + 1));
        if (block == 0 && !repeated_at_wrap) {
            // Pretend block 0 got lost: repeat the acknowledgement of 65535.
            repeated_at_wrap = true;
            block_zero_pending = true;
            continue;
        }
        received += payload(reply->bytes);
        acknowledge = block;
        if (payload(reply->bytes).size() < 8)
            break;
    }
    client.send(ack(acknowledge), port());
    EXPECT_TRUE(repeated_at_wrap);
    EXPECT_TRUE(received == m_content) << "received " << received.size() << " of " << m_content.size() << " bytes";
}

TEST_F(TftpServerPackets, EmptyDatagramDoesNotSilenceTheServer)
{
    PacketClient client;
    client.send("", port());
    client.send(read_request("image.dnt", "octet"), port());
    expect_block(client, 1, 0, 512);
    client.send("", port()); // during the transfer
    client.send(ack(1), port());
    expect_block(client, 2, 512, 512);
}

TEST_F(TftpServerPackets, ForeignSenderGetsUnknownTransferIdAndTransferGoesOn)
{
    PacketClient client, intruder;
    client.send(read_request("image.dnt", "octet"), port());
    expect_block(client, 1, 0, 512);
    const std::string write_request = std::string("\0\2upload.bin\0octet\0", 19);
    for (const std::string& datagram : {ack(1), write_request, std::string("\0\x09junk", 6)}) {
        intruder.send(datagram, port());
        const auto refused = expect_reply(intruder, 5);
        EXPECT_EQ(number(refused.bytes), 5);
        EXPECT_EQ(payload(refused.bytes), "Unknown transfer ID");
    }
    // An error packet is never answered with one.
    intruder.send(std::string("\0\5\0\5nope\0", 9), port());
    expect_silence(intruder);
    expect_silence(client);
    EXPECT_TRUE(receive_rest(client) == m_content);
}

// Another host that asks for a file while a transfer runs (a stray client, a scanner) is refused, and the
// transfer goes on as if nothing had come: the module's download must not die of it. Once the transfer
// is over the other host is served.
TEST_F(TftpServerPackets, ReadRequestFromAnotherHostDoesNotDisturbTheTransfer)
{
    PacketClient client, stranger("127.0.0.2");
    client.send(read_request("image.dnt", "octet"), port());
    expect_block(client, 1, 0, 512);
    for (const std::string& request : {read_request("image.dnt", "octet", {{"blksize", "1468"}}), read_request("other.dnt", "octet")}) {
        stranger.send(request, port());
        const auto refused = expect_reply(stranger, 5);
        EXPECT_EQ(number(refused.bytes), 0);
        EXPECT_EQ(payload(refused.bytes), "Server busy, another transfer is running");
    }
    expect_silence(client);
    const std::string received = receive_rest(client);
    EXPECT_TRUE(received == m_content) << "received " << received.size() << " of " << m_content.size() << " bytes";
    stranger.send(read_request("image.dnt", "octet"), port());
    expect_block(stranger, 1, 0, 512);
}

// A client whose option acknowledgement got lost gives up its session and asks again from a new port;
// one that refuses the options ends the transfer with error 8 (RFC 2347) and asks again without them.
// Neither is locked out until the flash operation ends.
TEST_F(TftpServerPackets, AbandonedSessionsDoNotLockOutTheClient)
{
    struct Case {
        const char* what;
        bool refuse_with_error_8;
        bool same_port;
    };
    const Case cases[] = {
        {"OACK lost, restart from a new port", false, false},
        {"options refused with error 8, asks again from the same port", true, true},
        {"options refused with error 8, asks again from a new port", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_server = std::make_unique<RunningTftpServer>("image.dnt", m_content);
        PacketClient first;
        first.send(read_request("image.dnt", "octet", {{"blksize", "1468"}, {"tsize", "0"}}), port());
        expect_reply(first, 6);
        if (c.refuse_with_error_8) {
            first.send(std::string("\0\5\0\x08Option negotiation failed\0", 30), port());
            expect_silence(first);
        }
        PacketClient second;
        const PacketClient& again = c.same_port ? first : second;
        again.send(read_request("image.dnt", "octet"), port());
        expect_block(again, 1, 0, 512);
        if (!c.same_port) {
            // The abandoned endpoint is now a stranger to the running transfer.
            first.send(ack(0), port());
            const auto refused = expect_reply(first, 5);
            EXPECT_EQ(number(refused.bytes), 5);
        }
        std::string received = m_content.substr(0, 512);
        for (std::uint16_t block = 1; received.size() < m_content.size(); ++block) {
            again.send(ack(block), port());
            const auto data = expect_reply(again, 3);
            ASSERT_EQ(number(data.bytes), block + 1);
            received += payload(data.bytes);
        }
        EXPECT_TRUE(received == m_content);
    }
}

// The client repeats its request while it has no answer (the answer is sent again); a copy of the request
// that arrives after the client has acknowledged the answer is a late duplicate and restarts nothing.
TEST_F(TftpServerPackets, RepeatedRequestIsAnsweredUntilTheTransferMoves)
{
    PacketClient client;
    const std::string request = read_request("image.dnt", "octet", {{"blksize", "1024"}});
    client.send(request, port());
    const auto oack = expect_reply(client, 6);
    client.send(request, port());
    EXPECT_EQ(expect_reply(client, 6).bytes, oack.bytes);
    client.send(ack(0), port());
    expect_block(client, 1, 0, 1024);
    client.send(request, port());
    expect_silence(client);
    client.send(ack(1), port());
    expect_block(client, 2, 1024, 1024);
}

TEST_F(TftpServerPackets, RequestsOutsideATransfer)
{
    PacketClient client;
    // A misspelt mode is dropped without an answer; the server keeps listening.
    client.send(read_request("image.dnt", "octett"), port());
    expect_silence(client);
    client.send(read_request("/etc/passwd", "octet"), port());
    const auto missing = expect_reply(client, 5);
    EXPECT_EQ(number(missing.bytes), 1);
    EXPECT_EQ(payload(missing.bytes), "/etc/passwd cannot be found");
    // The served image may be asked for by its full path too.
    client.send(read_request(m_server->served_path().string(), "OCTET"), port());
    expect_block(client, 1, 0, 512);
    // A new read request from the same client restarts the transfer.
    client.send(read_request("image.dnt", "octet"), port());
    expect_block(client, 1, 0, 512);
}

// The program's working directory may be removed while the server runs (a temporary folder cleaned up):
// a request for another file is still refused with an answer, and the image is still served.
TEST_F(TftpServerPackets, RequestsAreAnsweredAfterTheWorkingDirectoryIsGone)
{
    const std::filesystem::path before = std::filesystem::current_path();
    struct BackToStart {
        std::filesystem::path path;
        ~BackToStart() { std::filesystem::current_path(path); }
    } back{before};
    {
        TempDir doomed;
        std::filesystem::current_path(doomed.path());
    }
    std::error_code gone;
    static_cast<void>(std::filesystem::current_path(gone));
    ASSERT_TRUE(gone) << "the working directory is still there";

    PacketClient client;
    client.send(read_request("other.dnt", "octet"), port());
    const auto missing = expect_reply(client, 5);
    EXPECT_EQ(number(missing.bytes), 1);
    EXPECT_EQ(payload(missing.bytes), "other.dnt cannot be found");
    client.send(read_request("image.dnt", "octet"), port());
    expect_block(client, 1, 0, 512);
}

// A client that falls silent gets the outstanding datagram again, first after the time-out and then after
// ever longer waits, a bounded number of times; then the transfer is given up. The OACK is resent the same
// way as data.
TEST_F(TftpServerPackets, SilentClientGetsResendsThenIsGivenUp)
{
    PacketClient client;
    client.send(read_request("image.dnt", "octet", {{"timeout", "1"}}), port());
    const auto oack = expect_reply(client, 6);
    for (int resend = 0; resend < 2; ++resend) {
        const auto again = client.receive(6s);
        ASSERT_TRUE(again) << "the OACK was not sent again";
        EXPECT_EQ(again->bytes, oack.bytes);
    }
    client.send(ack(0), port());
    const auto block = expect_reply(client, 3);

    // Resends after 1, 2, 4 and then every 8 seconds; given up 8 seconds after the last.
    int resends = 0;
    while (const auto again = client.receive(12s)) {
        EXPECT_EQ(again->bytes, block.bytes);
        ++resends;
        if (resends == tftp::server::max_retransmissions)
            break;
    }
    EXPECT_EQ(resends, tftp::server::max_retransmissions);
    expect_silence(client, 14s);
    client.send(ack(1), port());
    const auto idle = expect_reply(client, 5);
    EXPECT_EQ(payload(idle.bytes), "acknowledgment while no transfer running");
}

} // namespace
