#include "sim/ft2232h/bridge.hpp"

#include "sim/ft2232h/device_factory.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ft2232h {

namespace {

std::uint8_t small_number(const nlohmann::json& value, const char* what, int low, int high)
{
    const long long n = description_number(value);
    if (n < low || n > high)
        throw std::runtime_error(fmt::format("{} {} is out of range {}..{}", what, n, low, high));
    return static_cast<std::uint8_t>(n);
}

} // namespace

Bridge::Bridge(const nlohmann::json& d, std::size_t position, const std::filesystem::path& state_root,
               bool wire_timing)
    : m_state_root(state_root), m_wire_timing(wire_timing)
{
    m_name = d.value("name", fmt::format("bridge-{}", position + 1));
    if (d.contains("vid"))
        m_vid = static_cast<std::uint16_t>(description_number(d["vid"]));
    if (d.contains("pid"))
        m_pid = static_cast<std::uint16_t>(description_number(d["pid"]));
    m_bus = small_number(d.value("bus", nlohmann::json(1)), "bus", 1, 255);
    for (const auto& port : d.value("ports", nlohmann::json::array()))
        m_ports.push_back(small_number(port, "port", 1, 255));
    if (m_ports.size() > 7)
        throw std::runtime_error("a USB port chain has at most 7 levels");
    m_address = small_number(d.value("address", nlohmann::json(position + 2)), "address", 1, 127);
    m_serial = d.value("serial", fmt::format("FTV{:05}", position + 1));
    m_manufacturer = d.value("manufacturer", m_manufacturer);
    m_product = d.value("product", m_product);

    const auto faults = d.value("faults", nlohmann::json::object());
    if (faults.contains("unplug_after_bytes"))
        m_unplug_after_bytes = description_number(faults["unplug_after_bytes"]);
    if (faults.contains("unplug_after_ms"))
        m_unplug_after_ms = static_cast<int>(description_number(faults["unplug_after_ms"]));

    m_board.wire_timing = wire_timing;
    m_board.identity = d.value("channel_a", nlohmann::json::object())
                           .value("identity", nlohmann::json{{"model", "VX-1"}});
    for (int number : {1, 2}) {
        m_channels[static_cast<std::size_t>(number - 1)] = std::make_unique<Channel>(*this, number);
        const char* key = number == 1 ? "channel_a" : "channel_b";
        const auto wiring = d.value(key, nlohmann::json::object());
        channel(number).set_silent(wiring.value("silent", false));
        channel(number).set_garbage(wiring.value("garbage", false));
        std::vector<Channel::FailingRequest> failing;
        for (const auto& entry : wiring.value("failing_requests", nlohmann::json::array()))
            failing.push_back(entry.is_string() ? Channel::FailingRequest{entry.get<std::string>()}
                                                : Channel::FailingRequest{entry.at("request").get<std::string>(),
                                                                          entry.value("passes_first", 0)});
        channel(number).set_failing_requests(failing);
        channel(number).attach(make_channel_device(wiring, m_board));
    }
}

Bridge::~Bridge()
{
    for (int fd : m_claim_locks)
        if (fd >= 0)
            ::close(fd);
}

bool Bridge::claim(std::size_t index, const void* handle)
{
    if (claimed_by[index] == handle)
        return true;
    if (claimed_by[index])
        return false;
    if (!m_state_root.empty()) {
        const auto folder = m_state_root / m_name;
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        const auto path = folder / (index == 0 ? "claim-A.lock" : "claim-B.lock");
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Called from libusb entry points: report, and keep the claim within this process.
            std::fprintf(stderr, "virtual FT2232H %s: cannot open %s: %s\n", m_name.c_str(), path.c_str(),
                         std::strerror(errno));
            claimed_by[index] = handle;
            return true;
        }
        int locked;
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            ::close(fd);
            return false; // another program has the channel
        }
        m_claim_locks[index] = fd;
    }
    claimed_by[index] = handle;
    return true;
}

void Bridge::release(std::size_t index, const void* handle)
{
    if (claimed_by[index] != handle)
        return;
    claimed_by[index] = nullptr;
    if (m_claim_locks[index] >= 0)
        ::close(m_claim_locks[index]); // drops the lock
    m_claim_locks[index] = -1;
}

std::optional<std::string> Bridge::string_descriptor(int index) const
{
    switch (index) {
    case 1: return m_manufacturer;
    case 2: return m_product;
    case 3: return m_serial;
    default: return std::nullopt;
    }
}

std::filesystem::path Bridge::state_dir(int channel_number) const
{
    if (m_state_root.empty())
        return {};
    auto dir = m_state_root / m_name / (channel_number == 1 ? "A" : "B");
    std::filesystem::create_directories(dir);
    return dir;
}

bool Bridge::present(Clock::time_point now)
{
    if (m_unplug_after_ms && m_first_open && now - *m_first_open >= std::chrono::milliseconds(*m_unplug_after_ms))
        m_unplugged = true;
    if (m_board.unplug_requested)
        m_unplugged = true;
    return !m_unplugged;
}

void Bridge::replug()
{
    m_unplugged = false;
    m_board.unplug_requested = false;
    ++m_board.plug_count;
    m_unplug_after_bytes.reset();
    m_unplug_after_ms.reset();
    kernel_driver = {true, true};
    for (std::size_t i = 0; i < 2; ++i)
        release(i, claimed_by[i]);
}

void Bridge::note_opened(Clock::time_point now)
{
    if (!m_first_open)
        m_first_open = now;
}

std::size_t Bridge::bytes_allowed(std::size_t wanted)
{
    if (!m_unplug_after_bytes)
        return wanted;
    const long long left = std::max(0LL, *m_unplug_after_bytes - m_bytes_to_host);
    return static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(wanted)));
}

void Bridge::bytes_passed(std::size_t count)
{
    m_bytes_to_host += static_cast<long long>(count);
    if (m_unplug_after_bytes && m_bytes_to_host >= *m_unplug_after_bytes)
        m_unplugged = true;
}

} // namespace ft2232h
