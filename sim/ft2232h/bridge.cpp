/*
 * Builds one virtual bridge from its JSON description and keeps track of whether it is still on
 * the bus. The constructor fills the shared board record before it makes the channels' devices,
 * which are handed that record. A time limit, a byte limit or a board request can set the
 * unplugged flag, which then holds until replug(). The time limit and the board request take
 * effect only when present() is called, the byte limit as soon as bytes_passed() reaches it.
 */
#include "sim/ft2232h/bridge.hpp"

#include "sim/ft2232h/device_factory.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ft2232h {

namespace {

// The range is checked on the wide value before narrowing, so 256 throws instead of wrapping to 0.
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
    // By default the first bridge gets address 2; position 126 would give 128 and throw.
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
        channel(number).attach(make_channel_device(wiring, m_board));
    }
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

// An empty state root yields an empty path and creates nothing; otherwise the directory exists on
// return.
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
    // The time limit does not run until the first open has been noted.
    if (m_unplug_after_ms && m_first_open && now - *m_first_open >= std::chrono::milliseconds(*m_unplug_after_ms))
        m_unplugged = true;
    if (m_board.unplug_requested)
        m_unplugged = true;
    return !m_unplugged;
}

void Bridge::replug()
{
    // The board's request must be cleared too, or the next present() would unplug again. The byte
    // total is not reset, so a limit left in place would trip at the next transfer.
    m_unplugged = false;
    m_board.unplug_requested = false;
    ++m_board.plug_count;
    m_unplug_after_bytes.reset();
    m_unplug_after_ms.reset();
    kernel_driver = {true, true};
    claimed_by = {nullptr, nullptr};
}

void Bridge::note_opened(Clock::time_point now)
{
    if (!m_first_open)
        m_first_open = now;
}

// With a limit of 100 and 90 bytes passed, a request for 62 gets 10; bytes_passed(10) then unplugs
// the bridge.
std::size_t Bridge::bytes_allowed(std::size_t wanted)
{
    if (!m_unplug_after_bytes)
        return wanted;
    const long long left = std::max(0LL, *m_unplug_after_bytes - m_bytes_to_host);
    return static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(wanted)));
}

void Bridge::bytes_passed(std::size_t count)
{
    // With a limit of 0, even a count of 0 unplugs.
    m_bytes_to_host += static_cast<long long>(count);
    if (m_unplug_after_bytes && m_bytes_to_host >= *m_unplug_after_bytes)
        m_unplugged = true;
}

} // namespace ft2232h
