/*
 * Builds a chain of two veth pairs through a relay namespace and copies Ethernet frames between
 * them on a thread, losing, doubling or delaying some. The constructor sets up interfaces, then
 * sockets, then the thread, which runs until the destructor or the lifetime ends it. For each
 * frame, run asks classify whether the faults apply, then passes it on or draws its fate; delayed
 * frames wait in a queue that the same thread empties. m_mutex guards the faults and counts shared
 * with the test, while the generator and the queue belong to the relay thread.
 */
#include "tests/support/lossy_link.hpp"

#include "tests/support/child_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <random>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Atomic and shared by the whole process, so links made on different threads still get different
// numbers.
std::atomic<int> next_link{0};

void must(const std::string& command)
{
    if (run_command(command + " >/dev/null 2>&1") != 0)
        throw std::runtime_error("lossy link: command failed: " + command);
}

// veth hands locally made packets on with their checksums still to be filled in, and merges TCP segments
// into large ones; a frame copied to another interface by a raw socket would then arrive broken. Turn
// these offloads off (legacy ethtool requests; the tool itself is not needed). Call inside the namespace.
void disable_offloads(const std::string& interface)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("lossy link: socket for ethtool requests");
    for (const std::uint32_t command : {ETHTOOL_STXCSUM, ETHTOOL_SSG, ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO}) {
        ethtool_value value{command, 0};
        ifreq request{};
        // The request is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
        // terminated.
        interface.copy(request.ifr_name, IFNAMSIZ - 1);
        request.ifr_data = reinterpret_cast<char*>(&value);
        // Some of them are not offered by every kernel; the checksum one is the one that matters.
        if (::ioctl(fd, SIOCETHTOOL, &request) != 0 && command == ETHTOOL_STXCSUM) {
            ::close(fd);
            throw std::runtime_error("lossy link: cannot turn off checksum offload on " + interface);
        }
    }
    ::close(fd);
}

// Call it inside the namespace that holds the interface: the name is looked up there, and the
// socket stays in that namespace even when a thread elsewhere uses it. The caller owns the
// descriptor.
int packet_socket(const std::string& interface)
{
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0)
        throw std::runtime_error("lossy link: cannot open a packet socket (root needed)");
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    // Index 0 means the name was not found; bound with it, the socket would take frames from every
    // interface.
    if (address.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("lossy link: cannot bind a packet socket to " + interface);
    }
    return fd;
}

struct FrameKind {
    bool disturbed = false; // of the kind the faults apply to
    bool counted = false;   // the first (or only) fragment of a datagram
};

FrameKind classify(const unsigned char* frame, std::size_t size, bool all_ip)
{
    constexpr std::size_t ethernet = 14;
    // Below 34 bytes, 14 of Ethernet and 20 of the smallest IPv4 header, the fields read further
    // down could lie outside the frame.
    if (size < ethernet + 20 || frame[12] != 0x08 || frame[13] != 0x00) // IPv4 only; ARP and the rest pass
        return {};
    const unsigned char* ip = frame + ethernet;
    const unsigned protocol = ip[9];
    const bool udp = protocol == 17;
    if (!udp && !(all_ip && protocol == 6))
        return {};
    // The mask strips the flag bits above the 13-bit offset. Bytes 0x20 0x00 give 0, a first
    // fragment; 0x20 0xb9 give 185, a later one, disturbed but not counted.
    const unsigned fragment_offset = ((ip[6] & 0x1f) << 8) | ip[7];
    return {true, fragment_offset == 0};
}

struct HeldFrame {
    std::chrono::steady_clock::time_point due;
    int out;
    int direction;
    std::vector<unsigned char> bytes;
};

} // namespace

LossyLink::LossyLink(TestNetwork& network, int a, int relay, int b, LinkFaults faults) : m_faults(faults)
{
    const int k = next_link++;
    // 198.19.0.0/16 is the upper half of the benchmark range that TestNetwork's own links use the lower of.
    m_address_a = fmt::format("198.19.{}.1", k);
    m_address_b = fmt::format("198.19.{}.2", k);
    const std::string la = fmt::format("la{}", k), ra = fmt::format("ra{}", k);
    const std::string rb = fmt::format("rb{}", k), lb = fmt::format("lb{}", k);
    must(fmt::format("ip -n {} link add {} type veth peer name {} netns {}", network.name(a), la, ra, network.name(relay)));
    must(fmt::format("ip -n {} link add {} type veth peer name {} netns {}", network.name(relay), rb, lb, network.name(b)));
    for (const auto& [ns, interface, address] :
         {std::tuple{network.name(a), la, m_address_a}, std::tuple{network.name(b), lb, m_address_b}}) {
        must(fmt::format("ip -n {} addr add {}/24 dev {}", ns, address, interface));
        must(fmt::format("ip -n {} link set {} up", ns, interface));
        // The ioctl reaches only interfaces of the namespace its socket was opened in, so the
        // thread moves in for this step; the guard takes it back at the end of each turn.
        TestNetwork::ThreadGuard inside(ns);
        disable_offloads(interface);
    }
    for (const std::string& interface : {ra, rb}) {
        // The relay's kernel must stay out of the way: no addresses, no IPv6 chatter of its own.
        run_command(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.{}.disable_ipv6=1 >/dev/null 2>&1", network.name(relay), interface));
        must(fmt::format("ip -n {} link set {} promisc on up", network.name(relay), interface));
    }
    {
        TestNetwork::ThreadGuard inside(network.name(relay));
        disable_offloads(ra);
        disable_offloads(rb);
        m_socket_a = packet_socket(ra);
        m_socket_b = packet_socket(rb);
    }
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because run uses the sockets and m_wake without checking them.
    m_thread = std::thread([this] { run(); });
}

LossyLink::~LossyLink()
{
    // The flag goes first, so that the thread woken by the write finds it set; without the write
    // it could sleep in poll for up to 200 ms. The descriptors are closed after the join, since
    // run still uses them until then.
    m_stop = true;
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    m_thread.join();
    for (const int fd : {m_socket_a, m_socket_b, m_wake})
        ::close(fd);
}

LinkCounts LossyLink::a_to_b() const
{
    std::lock_guard lock(m_mutex);
    return m_counts[0];
}

LinkCounts LossyLink::b_to_a() const
{
    std::lock_guard lock(m_mutex);
    return m_counts[1];
}

void LossyLink::reset_counts()
{
    std::lock_guard lock(m_mutex);
    m_counts[0] = m_counts[1] = LinkCounts{};
}

void LossyLink::set_faults(const LinkFaults& faults)
{
    std::lock_guard lock(m_mutex);
    m_faults = faults;
    // The relay thread takes the new faults over at the next frame it receives; the counts run on.
    m_faults_changed = true;
}

void LossyLink::run()
{
    const auto end = std::chrono::steady_clock::now() + m_faults.lifetime;
    LinkFaults faults;
    std::mt19937_64 random;
    {
        std::lock_guard lock(m_mutex);
        faults = m_faults;
        random.seed(faults.seed);
    }
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uint64_t seen = 0; // disturbed datagrams since the faults were set
    std::deque<HeldFrame> held; // ordered by due time: every frame is held for the same delay
    std::vector<unsigned char> frame(65536);

    const auto send_frame = [](int out, const unsigned char* bytes, std::size_t size) {
        while (::send(out, bytes, size, 0) < 0 && errno == EINTR) {
        }
    };

    while (!m_stop && std::chrono::steady_clock::now() < end) {
        const auto now = std::chrono::steady_clock::now();
        while (!held.empty() && held.front().due <= now) {
            send_frame(held.front().out, held.front().bytes.data(), held.front().bytes.size());
            held.pop_front();
        }
        int wait_ms = 200;
        // Rounded down and then raised by 1, so that poll does not wake just before the frame is
        // due: with 3.7 ms left it waits 4. The cap of 200 ms makes the loop look at the end time
        // again.
        if (!held.empty())
            wait_ms = static_cast<int>(std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count() + 1, 0, 200));
        pollfd ready[3] = {{m_socket_a, POLLIN, 0}, {m_socket_b, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(ready, 3, wait_ms) <= 0)
            continue;
        for (int direction = 0; direction < 2; ++direction) {
            if (!(ready[direction].revents & POLLIN))
                continue;
            const int in = direction == 0 ? m_socket_a : m_socket_b;
            const int out = direction == 0 ? m_socket_b : m_socket_a;
            sockaddr_ll from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = ::recvfrom(in, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
            // Frames this relay sent itself come back as outgoing ones.
            if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            const auto size = static_cast<std::size_t>(got);

            // Held until the frame is dealt with, so a reader of the counts sees it in full or not
            // at all.
            std::lock_guard lock(m_mutex);
            if (m_faults_changed) {
                faults = m_faults;
                random.seed(faults.seed);
                m_faults_changed = false;
                seen = 0;
            }
            const FrameKind kind = classify(frame.data(), size, faults.all_ip);
            if (!kind.disturbed) {
                send_frame(out, frame.data(), size);
                continue;
            }
            LinkCounts& counts = m_counts[direction];
            // In each direction forwarded = received - dropped + duplicated: 10 received, 2
            // dropped and 1 duplicated make 9.
            const auto count = [&](std::uint64_t& counter) {
                if (kind.counted)
                    ++counter;
            };
            count(counts.received);
            if (kind.counted)
                ++seen;
            // With spare_first = 2, seen is 1 and 2 for the first two datagrams, which pass, and 3
            // for the third, which takes its chance. Later fragments leave seen as it is.
            if (seen <= faults.spare_first) {
                count(counts.forwarded);
                send_frame(out, frame.data(), size);
                continue;
            }
            // Draws lie in [0, 1), so a probability of 0 never strikes. A dropped frame uses one
            // draw and a surviving one three; another order or number of draws would change the
            // faults a seed gives.
            if (chance(random) < faults.drop) {
                count(counts.dropped);
                continue;
            }
            const int copies = chance(random) < faults.duplicate ? 2 : 1;
            if (copies == 2)
                count(counts.duplicated);
            const bool delay = chance(random) < faults.reorder;
            // Both copies share one fate. A datagram that is doubled and delayed counts as 2
            // forwarded and 1 delayed, added when it is queued, not when it is sent.
            for (int copy = 0; copy < copies; ++copy) {
                count(counts.forwarded);
                if (delay)
                    held.push_back({std::chrono::steady_clock::now() + faults.reorder_delay, out, direction,
                                    std::vector<unsigned char>(frame.begin(), frame.begin() + got)});
                else
                    send_frame(out, frame.data(), size);
            }
            if (delay)
                count(counts.delayed);
        }
    }
}
