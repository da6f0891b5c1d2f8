#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The mDNS side of a virtual device's network module, on one IPv4 interface address (RFC 6762, RFC 6763).
// It owns four records: the shared PTR from the service type to its instance, and the unique SRV and TXT of
// the instance and A of its host name. It answers questions for any of them (ANY included), with the records
// RFC 6763 12 adds (SRV, TXT and A after a PTR; A after an SRV), leaves out what the query's known-answer
// section already holds with at least half the TTL (RFC 6762 7.1), delays answers that hold the shared PTR
// by a random 20-120 ms (6), announces all four twice, one second apart, when it starts (8.3), and says
// goodbye with TTL 0 when it stops (10.1).
class MdnsResponder {
public:
    struct Options {
        std::string interface_address;  // IPv4 address of the interface to answer on (required)
        std::string service = "_netaudio-cmc._udp.local";
        std::string instance = "RVT-NET-00a1b2";    // instance label of the service
        std::string hostname = "RVT-NET-00a1b2.local";
        std::uint16_t port = 8800;                  // SRV port
        std::vector<std::string> txt = {"mf=Velmor", "model=RVT-NET"};  // TXT strings as sent
        std::uint32_t ttl = 120;
        bool silent = false;     // fault: receive and count questions, send nothing at all
        bool malformed = false;  // fault: answer only with broken datagrams (no announcements, no goodbye)
    };

    explicit MdnsResponder(Options options);
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Opens port 5353 on the interface (in the calling thread's network namespace) and starts answering
    // on a thread of its own. Throws std::runtime_error when the socket cannot be set up.
    void start();
    void stop();

    const Options& options() const { return m_options; }
    // Queries (messages with the query bit clear) received so far, whatever they asked.
    int queries_received() const { return m_queries; }
    // Datagrams sent in reply, broken ones included.
    int replies_sent() const { return m_replies; }
    // Unsolicited announcements sent (start) and goodbyes (stop).
    int announcements_sent() const { return m_announcements; }
    int goodbyes_sent() const { return m_goodbyes; }

    // The reply to a PTR question for the service. A legacy reply (querier not on port 5353) repeats
    // the query's identifier and question and keeps TTLs at 10 s or less (RFC 6762 6.7).
    static std::vector<std::uint8_t> reply(const Options& options, std::uint16_t id, bool legacy);
    // The unsolicited response announcing every record, with their TTL or (goodbye) with TTL 0.
    static std::vector<std::uint8_t> announcement(const Options& options, bool goodbye);
    // The broken replies of the "malformed" fault, for a query with identifier `id`: each is built so
    // that a careful reader finds no usable answer in it.
    static std::vector<std::vector<std::uint8_t>> malformed_replies(std::uint16_t id);

private:
    void run();
    void answer(const std::uint8_t* data, std::size_t size, const struct sockaddr_in& from);
    void multicast(const std::vector<std::uint8_t>& message);

    Options m_options;
    int m_socket = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<int> m_queries{0};
    std::atomic<int> m_replies{0};
    std::atomic<int> m_announcements{0};
    std::atomic<int> m_goodbyes{0};
    std::minstd_rand m_random{std::random_device{}()};
};
