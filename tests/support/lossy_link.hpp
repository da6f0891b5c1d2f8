#pragma once

#include "tests/support/test_network.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// What the relay of a LossyLink does to the datagrams it disturbs. Each datagram is dropped with the
// probability `drop`; one that passes is sent twice with the probability `duplicate`, and held back for
// `reorder_delay` with the probability `reorder`, so that the datagrams behind it overtake it. The draws
// come from a generator seeded with `seed`: the same seed and the same traffic give the same faults.
struct LinkFaults {
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;
    std::chrono::milliseconds reorder_delay{20};
    unsigned seed = 1;
    // The first datagrams (counted in both directions together) pass undisturbed, e.g. a TFTP opening
    // exchange for a client that cannot recover from its loss.
    std::uint64_t spare_first = 0;
    // Only UDP is disturbed by default (TFTP, mDNS); `all_ip` disturbs TCP (telnet) as well.
    bool all_ip = false;
    // The relay stops forwarding after this time, so that a test that hangs cannot keep it going.
    std::chrono::seconds lifetime{600};
};

// Datagram counts of one direction of a LossyLink; only datagrams of the disturbed kind are counted
// (fragments after the first are not counted again).
struct LinkCounts {
    std::uint64_t received = 0;   // datagrams that entered the relay
    std::uint64_t forwarded = 0;  // datagrams that left it, copies included
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t delayed = 0;
};

// Two network namespaces joined through a third, the way netem would join them if this kernel had it:
// namespace `a` and namespace `b` share one IPv4 subnet, and every Ethernet frame between them passes a
// user-space relay in namespace `relay` (raw packet sockets on two veth pairs), which disturbs the
// datagrams as `faults` say. Addresses, ports and TFTP transfer IDs stay as they are, so any peer (curl,
// atftp, tftpd-hpa, the virtual Dante module) can talk through it. Needs root, like TestNetwork.
class LossyLink {
public:
    LossyLink(TestNetwork& network, int a, int relay, int b, LinkFaults faults);
    ~LossyLink();
    LossyLink(const LossyLink&) = delete;
    LossyLink& operator=(const LossyLink&) = delete;

    const std::string& address_a() const { return m_address_a; }
    const std::string& address_b() const { return m_address_b; }

    // Counts since the start or the last reset.
    LinkCounts a_to_b() const;
    LinkCounts b_to_a() const;
    void reset_counts();
    // New faults from now on (the generator is seeded again).
    void set_faults(const LinkFaults& faults);

private:
    void run();

    std::string m_address_a, m_address_b;
    int m_socket_a = -1, m_socket_b = -1;
    int m_wake = -1;
    mutable std::mutex m_mutex;
    LinkFaults m_faults;
    bool m_faults_changed = false;
    LinkCounts m_counts[2];
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
