#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// The mDNS side of a virtual device's network module: answers PTR questions for its service type with
// the PTR answer and SRV, TXT and A records (RFC 6762, RFC 6763), on one IPv4 interface address.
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
        bool silent = false;     // fault: receive and count questions, answer none
        bool malformed = false;  // fault: answer only with broken datagrams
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

    // The reply to a PTR question for the service. A legacy reply (querier not on port 5353) repeats
    // the query's identifier and question and keeps TTLs at 10 s or less (RFC 6762 6.7).
    static std::vector<std::uint8_t> reply(const Options& options, std::uint16_t id, bool legacy);
    // The broken replies of the "malformed" fault, for a query with identifier `id`: each is built so
    // that a careful reader finds no usable answer in it.
    static std::vector<std::vector<std::uint8_t>> malformed_replies(std::uint16_t id);

private:
    void run();
    void answer(const std::uint8_t* data, std::size_t size, const struct sockaddr_in& from);

    Options m_options;
    int m_socket = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<int> m_queries{0};
    std::atomic<int> m_replies{0};
};
