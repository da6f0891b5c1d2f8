#pragma once

#include "tests/net/tftp_test_support.hpp"
#include "tests/support/lossy_link.hpp"
#include "tests/support/test_network.hpp"

#include <memory>
#include <string>

// A TFTP server (ours, or Debian's tftpd-hpa as the reference) in one network namespace, a real client
// program (curl or atftp) in another, and a LossyLink between them that disturbs the datagrams. Each
// fetch counts the datagrams that server and client sent, as the relay saw them.
class TftpRelayHarness {
public:
    enum class Server { Ours, TftpdHpa };
    enum class Client { Curl, Atftp };

    struct Outcome {
        CommandResult client;
        bool intact = false;          // the received file equals the served one
        LinkCounts from_client, from_server;
        std::uint64_t blocks = 0;     // data blocks of the file at the block size
        double seconds = 0;
    };

    TftpRelayHarness();

    // Fetches `content` once with a time-out option of 1 second, under `faults`.
    Outcome fetch(Server server, Client client, const LinkFaults& faults, const std::string& content, unsigned block_size);

    static const char* name(Server server) { return server == Server::Ours ? "tftp::server" : "tftpd-hpa"; }
    static const char* name(Client client) { return client == Client::Curl ? "curl" : "atftp"; }

private:
    // Waits until no datagram has passed the link for a while (see fetch).
    void wait_until_link_is_quiet() const;

    TestNetwork m_network{3};
    LossyLink m_link;
    bool m_reference_may_linger = false; // the last fetch was served by tftpd-hpa
};
