/*
 * Sends one multicast PTR question from a socket per usable interface address and passes the
 * replies on as text lines. A run opens the sockets, sends on each, then polls them together until
 * a wait passes without a reply; received datagrams are rendered into lines that go through
 * mdns_log. The log callback is the only state shared between runs and is guarded by a mutex,
 * while the sockets belong to a single run and are closed however it ends.
 */
#include "discovery/mdns_engine.hpp"

#include "discovery/dns_message.hpp"
#include "discovery/mdns.hpp"
#include "discovery/mdns_records.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t max_sockets = 32;
constexpr std::size_t max_datagram = 2048;
constexpr std::uint16_t mdns_port = 5353;

// A local static is built on first use, so logging works even during the start-up of other static
// objects.
std::mutex& callback_mutex()
{
    static std::mutex mutex;
    return mutex;
}

MdnsLogCallback& log_callback()
{
    static MdnsLogCallback callback;
    return callback;
}

// The family is kept beside the descriptor because it decides which multicast group the query is
// sent to.
struct ClientSocket {
    int fd = -1;
    int family = AF_INET;
};

bool set_option(int fd, int level, int name, const void* value, socklen_t size)
{
    return setsockopt(fd, level, name, value, size) == 0;
}

// Returns a non-blocking socket that has joined the IPv4 mDNS group on the interface owning
// `local`, or -1. The caller owns the descriptor.
int open_ipv4_socket(const sockaddr_in& local)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    const unsigned char ttl = 1, loop = 1;
    ip_mreq membership{};
    inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
    membership.imr_interface = local.sin_addr;
    // The port stays 0, so the system picks a free one at bind. question_class later sees that
    // port and asks for unicast replies.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // The chain stops at the first failing step, and the socket is then closed as a whole, so a
    // half-configured one is never returned.
    const bool ok = set_option(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) &&
                    set_option(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) &&
                    set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) &&
                    set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) &&
                    set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) &&
                    set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) &&
                    bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

int open_ipv6_socket()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1, hops = 1, loop = 1;
    ipv6_mreq membership{};
    inet_pton(AF_INET6, "ff02::fb", &membership.ipv6mr_multiaddr);
    // Index 0 leaves the choice of interface to the system; unlike the IPv4 case, no local address
    // is involved.
    membership.ipv6mr_interface = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    const bool ok = set_option(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) &&
                    set_option(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) &&
                    set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) &&
                    set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) &&
                    set_option(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) &&
                    bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

bool is_ipv6_loopback(const in6_addr& address)
{
    in6_addr mapped_loopback{};
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped_loopback);
    return IN6_IS_ADDR_LOOPBACK(&address) || std::memcmp(&address, &mapped_loopback, sizeof address) == 0;
}

// One socket per interface address other than loopback, in list order, up to `max_sockets`.
std::vector<ClientSocket> open_client_sockets()
{
    std::vector<ClientSocket> sockets;
    ifaddrs* addresses = nullptr;
    // A failed listing gives an empty result, which mdns_run_query turns into its exception.
    if (getifaddrs(&addresses) < 0) {
        mdns_log("Unable to get interface addresses\n");
        return sockets;
    }
    for (const ifaddrs* entry = addresses; entry && sockets.size() < max_sockets; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (!entry->ifa_addr)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto& local = *reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (local.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
                continue;
            const int fd = open_ipv4_socket(local);
            // An address whose socket cannot be set up is passed over, so one unusable interface
            // does not stop the query on the others.
            if (fd < 0)
                continue;
            sockets.push_back({fd, AF_INET});
            sockaddr_in shown = local;
            shown.sin_port = 0;
            mdns_log("Local IPv4 address: " + mdns_address_text(reinterpret_cast<const sockaddr*>(&shown)) + "\n");
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto& local = *reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (is_ipv6_loopback(local.sin6_addr))
                continue;
            const int fd = open_ipv6_socket();
            if (fd < 0)
                continue;
            sockets.push_back({fd, AF_INET6});
            sockaddr_in6 shown = local;
            shown.sin6_port = 0;
            mdns_log("Local IPv6 address: " + mdns_address_text(reinterpret_cast<const sockaddr*>(&shown)) + "\n");
        }
    }
    freeifaddrs(addresses);
    return sockets;
}

void send_query(const ClientSocket& socket, const std::vector<std::uint8_t>& message)
{
    sockaddr_storage group{};
    socklen_t size = 0;
    if (socket.family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(group);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(mdns_port);
        inet_pton(AF_INET, "224.0.0.251", &v4.sin_addr);
        size = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(group);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(mdns_port);
        inet_pton(AF_INET6, "ff02::fb", &v6.sin6_addr);
        size = sizeof v6;
    }
    // A failed send is only logged: the remaining sockets still send, and replies are still
    // awaited.
    if (sendto(socket.fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group), size) < 0)
        mdns_log(std::string("Failed to send mDNS query: ") + std::strerror(errno) + "\n");
}

// Our own port: a socket bound to 5353 would be a full mDNS participant and ask without the
// unicast-response bit (RFC 6762 5.5).
std::uint16_t question_class(const ClientSocket& socket)
{
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        const std::uint16_t port = local.ss_family == AF_INET
                                       ? ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
        if (port == mdns_port)
            return dns::class_in;
    }
    // With an ephemeral port the class is 0x0001 | 0x8000 = 0x8001. The same value is used if the
    // port cannot be read.
    return dns::class_in | dns::class_top_bit;
}

// Takes at most one datagram per call; others stay queued and make the next poll return at once. A
// datagram longer than the buffer is cut to its 2048 bytes.
void receive_one(const ClientSocket& socket)
{
    std::uint8_t buffer[max_datagram];
    sockaddr_storage sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t received =
        recvfrom(socket.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
    // Errors and empty datagrams are dropped here, but the call has still taken them off the
    // socket.
    if (received <= 0)
        return;
    mdns_render_datagram(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(received)),
                         mdns_address_text(reinterpret_cast<const sockaddr*>(&sender)), mdns_log);
}

} // namespace

MdnsLogCallback set_mdns_log_callback(MdnsLogCallback callback)
{
    std::lock_guard lock(callback_mutex());
    // After the swap the parameter holds the previous callback, which is returned so that the
    // caller can restore it. Passing an empty function brings back standard output.
    std::swap(log_callback(), callback);
    return callback;
}

void mdns_log(const std::string& line)
{
    MdnsLogCallback callback;
    {
        // The callback is copied under the lock and run after its release. Calling it with the
        // lock held would deadlock if it logged a line or replaced the callback itself.
        std::lock_guard lock(callback_mutex());
        callback = log_callback();
    }
    if (callback) {
        callback(line);
        return;
    }
    // Lines may come with or without a final line break; one is removed here so that exactly one
    // is written below.
    const bool has_break = !line.empty() && line.back() == '\n';
    std::fputs("MDNS_LIBRARY: ", stdout);
    std::fwrite(line.data(), 1, line.size() - (has_break ? 1 : 0), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void mdns_run_query(const std::string& service, int timeout_ms)
{
    std::vector<ClientSocket> sockets = open_client_sockets();
    if (sockets.empty()) {
        mdns_log("Failed to open any client sockets\n");
        throw std::runtime_error("Failed to open any client sockets");
    }
    // Declared after the socket list, so it is destroyed first and can still read it. It also
    // closes the sockets when an exception leaves the function, for example when query_message
    // rejects the service name.
    struct Closer {
        std::vector<ClientSocket>& sockets;
        ~Closer()
        {
            for (const auto& socket : sockets)
                close(socket.fd);
            mdns_log(std::string("Closed socket") + (sockets.size() == 1 ? "" : "s") + "\n");
        }
    } closer{sockets};

    mdns_log("Opened " + std::to_string(sockets.size()) + " socket" + (sockets.size() == 1 ? "" : "s") +
             " for mDNS query\n");
    mdns_log("Sending mDNS query: " + service + "\n");
    // The message is built per socket because the question class depends on that socket's port.
    for (const auto& socket : sockets)
        send_query(socket, dns::query_message(service, dns::type_ptr, question_class(socket)));

    mdns_log("Reading mDNS query replies\n");
    std::vector<pollfd> waits;
    for (const auto& socket : sockets)
        waits.push_back({socket.fd, POLLIN, 0});
    for (;;) {
        for (auto& wait : waits)
            wait.revents = 0;
        // The timeout starts afresh on each round, so it limits the silence between replies and
        // not the whole run: with 500 ms and a reply at 400 ms, reading lasts until at least 900
        // ms. A negative value would make poll wait without limit and is therefore taken as 0.
        const int ready = poll(waits.data(), waits.size(), timeout_ms < 0 ? 0 : timeout_ms);
        // Zero means that the wait ran out; a failed poll, including one interrupted by a signal,
        // ends the reading in the same way without an error.
        if (ready <= 0)
            break;
        for (std::size_t i = 0; i < waits.size(); ++i)
            // An error pending on the socket (for example an ICMP unreachable) is cleared by reading,
            // otherwise the wait would report it again at once and never time out.
            if (waits[i].revents != 0)
                receive_one(sockets[i]);
    }
}
