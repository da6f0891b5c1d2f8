#include "sim/ft2232h/channel.hpp"

#include "sim/ft2232h/bridge.hpp"

#include <libusb-1.0/libusb.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ft2232h {

namespace {

// libftdi's request codes (bmRequestType 0x40 out, 0xC0 in).
constexpr std::uint8_t kReset = 0x00, kModemCtrl = 0x01, kFlowCtrl = 0x02, kBaudRate = 0x03, kData = 0x04,
                       kPollModem = 0x05, kEventChar = 0x06, kErrorChar = 0x07, kSetLatency = 0x09,
                       kGetLatency = 0x0A, kBitMode = 0x0B, kReadPins = 0x0C, kReadEeprom = 0x90;
constexpr std::uint8_t kModeReset = 0x00, kModeBitbang = 0x01, kModeMpsse = 0x02, kModeSyncBitbang = 0x04;

class ChannelLink : public DeviceLink {
public:
    ChannelLink(Channel& channel, Bridge& bridge) : m_channel(channel), m_bridge(bridge) {}
    void transmit(std::span<const std::uint8_t> bytes, Clock::time_point at) override
    {
        m_channel.device_transmit(bytes, at);
    }
    std::filesystem::path state_dir() const override { return m_bridge.state_dir(m_channel.number()); }
    bool wire_timing() const override { return m_bridge.wire_timing(); }
    void unplug() override { m_bridge.unplug(); }

private:
    Channel& m_channel;
    Bridge& m_bridge;
};

// Names of the vendor requests for the "failing_requests" switch: request code, value (-1: any value).
struct RequestName {
    const char* name;
    std::uint8_t request;
    int value;
};
constexpr RequestName request_names[] = {
    {"reset", kReset, 0},          {"purge", kReset, -2}, // -2: both purges (values 1 and 2), not the reset
    {"modem_control", kModemCtrl, -1}, {"flow_control", kFlowCtrl, -1}, {"baud_rate", kBaudRate, -1},
    {"line_property", kData, -1},  {"poll_modem", kPollModem, -1},    {"set_latency", kSetLatency, -1},
    {"get_latency", kGetLatency, -1}, {"bit_mode", kBitMode, -1},   {"read_pins", kReadPins, -1},
};


} // namespace

Channel::Channel(Bridge& bridge, int number) : m_bridge(bridge), m_number(number)
{
    m_link = std::make_unique<ChannelLink>(*this, bridge);
}

Channel::~Channel() = default;

void Channel::attach(std::unique_ptr<ChannelDevice> device)
{
    m_device = std::move(device);
    if (m_device) {
        m_device->attach(*m_link);
        m_device->host_line_settings(m_host);
    }
}

bool Channel::wire_timing() const
{
    return m_bridge.wire_timing();
}

void Channel::set_failing_requests(const std::vector<FailingRequest>& requests)
{
    m_failing_requests.clear();
    for (const auto& failing : requests) {
        const auto* found = std::find_if(std::begin(request_names), std::end(request_names),
                                         [&](const RequestName& r) { return failing.name == r.name; });
        if (found == std::end(request_names))
            throw std::runtime_error("unknown request \"" + failing.name + "\" in failing_requests");
        m_failing_requests.push_back({found->request, found->value, failing.passes_first});
    }
}

// Notes a device model that broke; the channel fails its transfers from then on.
bool Channel::check_device()
{
    if (!m_failure && m_device)
        if (auto why = m_device->failure()) {
            m_failure = fmt::format("channel {}: {}", m_number == 1 ? 'A' : 'B', *why);
            std::fprintf(stderr, "virtual FT2232H %s: %s\n", m_bridge.name().c_str(), m_failure->c_str());
        }
    return !m_failure;
}

std::uint8_t Channel::pins() const
{
    const std::uint8_t inputs = m_device ? m_device->input_pins() : 0xFF;
    return static_cast<std::uint8_t>((m_latch & m_direction) | (inputs & ~m_direction));
}

void Channel::set_latch(std::uint8_t latch, std::uint8_t direction, Clock::time_point at)
{
    const bool changed = latch != m_latch || direction != m_direction;
    m_latch = latch;
    m_direction = direction;
    if (changed && m_device)
        m_device->drive_pins(static_cast<std::uint8_t>(m_latch & m_direction), m_direction, at);
}

void Channel::set_baud(std::uint16_t value, std::uint16_t index)
{
    static constexpr double fractions[8] = {0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875};
    const unsigned integer = value & 0x3FFF;
    const unsigned code = static_cast<unsigned>(((index >> 8) & 1) << 2) | (value >> 14);
    const double base = (index & 0x200) ? 12e6 : 3e6;
    double divisor = integer + fractions[code];
    if (integer == 0 && code == 0)
        divisor = 1;
    else if (integer == 1 && code == 0)
        divisor = 1.5;
    m_host.baud = base / divisor;
}

void Channel::purge_to_device(Clock::time_point now)
{
    m_tx.clear();
    m_sync_tx.clear();
    m_mpsse.clear();
    // The character on the wire finishes; nothing follows it.
    m_tx_wire_free = std::min(m_tx_wire_free, now + seconds_to_duration(m_host.frame_seconds()));
}

void Channel::purge_to_host(Clock::time_point now)
{
    // Only what has reached the chip's FIFO goes; characters still on the wire (or not yet sent by a slow
    // device) arrive afterwards, as on the real line.
    land(now);
    m_rx.clear();
    m_line_errors = 0;
    sync_bitbang_run(now);
}

void Channel::land(Clock::time_point now)
{
    while (!m_rx_wire.empty() && m_rx_wire.front().at <= now) {
        // The UART receiver has nowhere to put a character when the buffer is full: it is lost and the
        // line status reports an overrun. (The bit-bang and MPSSE engines wait instead; see there.)
        if (m_bit_mode == kModeReset && m_rx.size() >= static_cast<std::size_t>(ChipDefaults::fifo_bytes))
            m_line_errors |= ChipDefaults::overrun_error;
        else
            m_rx.push_back(m_rx_wire.front().value);
        m_rx_wire.pop_front();
    }
}

int Channel::control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                     std::uint8_t* data, std::uint16_t length)
{
    const auto now = Clock::now();
    advance(now);
    if (!check_device())
        return LIBUSB_ERROR_IO;
    for (auto& refusal : m_failing_requests)
        if (refusal.request == request
            && (refusal.value == -1 || refusal.value == value || (refusal.value == -2 && value != 0))) {
            if (refusal.passes_left == 0)
                return LIBUSB_ERROR_PIPE; // the fault switch: the chip stalls this request
            --refusal.passes_left;
        }
    if (request_type == 0xC0) {
        std::uint8_t answer[2] = {0, 0};
        int size = 1;
        switch (request) {
        case kGetLatency: answer[0] = m_latency_ms; break;
        case kReadPins: answer[0] = pins(); break;
        case kPollModem:
            answer[0] = ChipDefaults::modem_status;
            answer[1] = static_cast<std::uint8_t>(ChipDefaults::line_status | m_line_errors);
            size = 2;
            break;
        case kReadEeprom: answer[0] = answer[1] = 0xFF; size = 2; break; // blank EEPROM
        default: return LIBUSB_ERROR_PIPE;
        }
        const int n = std::min<int>(size, length);
        std::memcpy(data, answer, static_cast<std::size_t>(n));
        return n;
    }
    if (request_type != 0x40)
        return LIBUSB_ERROR_PIPE;

    switch (request) {
    case kReset:
        if (value == 0) {
            purge_to_device(now);
            purge_to_host(now);
        } else if (value == 1) {
            purge_to_device(now);
        } else if (value == 2) {
            purge_to_host(now);
        } else {
            return LIBUSB_ERROR_PIPE;
        }
        break;
    case kModemCtrl:
        if (value & 0x0100)
            m_dtr = value & 0x01;
        if (value & 0x0200)
            m_rts = value & 0x02;
        if (m_device)
            m_device->modem_lines(m_dtr, m_rts);
        break;
    case kFlowCtrl:
    case kEventChar:
    case kErrorChar: break;
    case kBaudRate:
        set_baud(value, index);
        if (m_device)
            m_device->host_line_settings(m_host);
        break;
    case kData: {
        const int bits = value & 0x0F;
        const int parity = (value >> 8) & 0x07;
        const int stop = (value >> 11) & 0x03;
        if (bits < 7 || bits > 8 || parity > 4 || (stop != 0 && stop != 2))
            return LIBUSB_ERROR_PIPE;
        m_host.data_bits = bits;
        m_host.parity = parity == 1 ? Parity::odd
                      : parity == 2 ? Parity::even
                      : parity == 3 ? Parity::mark
                      : parity == 4 ? Parity::space
                                    : Parity::none;
        m_host.stop_bits = stop == 2 ? 2 : 1;
        if (m_device)
            m_device->host_line_settings(m_host);
        break;
    }
    case kSetLatency: m_latency_ms = static_cast<std::uint8_t>(value & 0xFF); break;
    case kBitMode: {
        const std::uint8_t mode = static_cast<std::uint8_t>(value >> 8);
        if (mode != kModeReset && mode != kModeBitbang && mode != kModeMpsse && mode != kModeSyncBitbang)
            return LIBUSB_ERROR_PIPE; // MCU host, opto-isolated, CBUS and FIFO modes are not emulated
        m_bit_mode = mode;
        m_mpsse.clear();
        m_send_immediate.reset();
        m_sync_tx.clear();
        set_latch(m_latch, mode == kModeReset ? 0 : static_cast<std::uint8_t>(value & 0xFF), now);
        break;
    }
    default: return LIBUSB_ERROR_PIPE;
    }
    return check_device() ? 0 : LIBUSB_ERROR_IO;
}

int Channel::bulk_out(const std::uint8_t* data, int length, Clock::time_point now, Clock::time_point& busy_until)
{
    advance(now);
    busy_until = {};
    if (!check_device())
        return LIBUSB_ERROR_IO;
    switch (m_bit_mode) {
    case kModeReset: uart_out(data, length, now); break;
    case kModeSyncBitbang: {
        // The transmit buffer takes whole packets while it has room; the rest waits on the bus (NAK).
        const std::size_t room = ChipDefaults::fifo_bytes - std::min<std::size_t>(m_sync_tx.size(), ChipDefaults::fifo_bytes);
        std::size_t taken = std::min<std::size_t>(room, static_cast<std::size_t>(length));
        if (taken < static_cast<std::size_t>(length))
            taken -= taken % ChipDefaults::packet_bytes;
        if (m_sync_tx.empty())
            m_pins_free = std::max(m_pins_free, now); // the bit-bang clock starts on the first waiting sample
        m_sync_tx.insert(m_sync_tx.end(), data, data + taken);
        sync_bitbang_run(now);
        length = static_cast<int>(taken);
        break;
    }
    case kModeBitbang:
        for (int i = 0; i < length; ++i)
            set_latch(data[i], m_direction, now);
        break;
    case kModeMpsse:
        m_mpsse.insert(m_mpsse.end(), data, data + length);
        mpsse_run(now);
        break;
    }
    if (wire_timing() && m_tx.size() > static_cast<std::size_t>(ChipDefaults::fifo_bytes))
        busy_until = m_tx[m_tx.size() - ChipDefaults::fifo_bytes - 1].at;
    advance(now);
    return check_device() ? length : LIBUSB_ERROR_IO;
}

void Channel::sync_bitbang_run(Clock::time_point now)
{
    if (m_bit_mode != kModeSyncBitbang)
        return;
    land(now);
    // For each byte the chip samples the pins, then applies the byte: reads lag one sample behind. It stops
    // clocking when the receive buffer has no room for the sample, until the host reads. With wire timing
    // each sample waits for its tick of the bit-bang clock: one sample per period of the rate the baud-rate
    // divisor encodes.
    const auto period = wire_timing()
                            ? seconds_to_duration(1.0 / (m_host.baud * ChipDefaults::sync_bitbang_samples_per_baud))
                            : std::chrono::nanoseconds(0);
    if (m_sync_stalled && m_rx.size() < static_cast<std::size_t>(ChipDefaults::fifo_bytes)) {
        m_sync_stalled = false;
        m_pins_free = std::max(m_pins_free, now); // the clock resumes when the host has made room
    }
    while (!m_sync_tx.empty()) {
        if (m_rx.size() >= static_cast<std::size_t>(ChipDefaults::fifo_bytes)) {
            m_sync_stalled = true;
            break;
        }
        const auto at = m_pins_free + period;
        if (at > now)
            break;
        m_rx.push_back(pins());
        set_latch(m_sync_tx.front(), m_direction, at); // the device sees the sample at its tick
        m_sync_tx.pop_front();
        m_pins_free = at;
    }
}

void Channel::uart_out(const std::uint8_t* data, int length, Clock::time_point now)
{
    const LineSettings device = m_device ? m_device->line_settings() : m_host;
    const auto received = transfer_over_wire({data, static_cast<std::size_t>(length)}, m_host, device);
    if (!wire_timing()) {
        for (const auto& b : received)
            m_tx.push_back({b, now});
        return;
    }
    // The characters leave one after another once the line is free; spread what the device decodes over
    // the burst's duration.
    const auto start = std::max(now, m_tx_wire_free);
    const auto burst = seconds_to_duration(length * m_host.frame_seconds());
    for (std::size_t i = 0; i < received.size(); ++i)
        m_tx.push_back({received[i], start + burst * static_cast<long long>(i + 1) /
                                                 static_cast<long long>(received.size())});
    m_tx_wire_free = start + burst;
}

void Channel::device_transmit(std::span<const std::uint8_t> bytes, Clock::time_point at)
{
    if (bytes.empty() || m_silent)
        return;
    std::vector<std::uint8_t> sent(bytes.begin(), bytes.end());
    if (m_garbage) // the garbage switch: the line carries noise instead of the device's characters
        for (auto& b : sent) {
            m_garbage_state = m_garbage_state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(m_garbage_state >> 24);
        }
    if (m_bit_mode != kModeReset)
        return; // the UART receiver is off while the pins are in a bit mode
    const LineSettings device = m_device ? m_device->line_settings() : m_host;
    const auto received = transfer_over_wire(sent, device, m_host);
    Clock::time_point ready = m_rx_wire.empty() ? at : std::max(at, m_rx_wire.back().at);
    if (wire_timing()) {
        const auto start = std::max(at, m_rx_wire_free);
        const auto burst = seconds_to_duration(static_cast<double>(sent.size()) * device.frame_seconds());
        m_rx_wire_free = start + burst;
        for (std::size_t i = 0; i < received.size(); ++i) {
            ready = start + burst * static_cast<long long>(i + 1) / static_cast<long long>(received.size());
            to_host(received[i].value, ready);
        }
    } else {
        for (const auto& b : received)
            to_host(b.value, ready);
    }
    for (const auto& b : received)
        m_line_errors |= static_cast<std::uint8_t>((b.parity_error ? 0x04 : 0) | (b.framing_error ? 0x08 : 0));
}

void Channel::advance(Clock::time_point now)
{
    if (!m_device) {
        m_tx.clear(); // nothing listens on this channel's UART
        return;
    }
    m_device->poll(now);
    while (!m_tx.empty() && m_tx.front().at <= now) {
        const Timed t = m_tx.front();
        m_tx.pop_front();
        m_device->receive(t.byte, t.at);
    }
}

std::optional<int> Channel::bulk_in(std::uint8_t* data, int length, Clock::time_point requested,
                                    Clock::time_point now, Clock::time_point& retry_at)
{
    advance(now);
    if (!check_device())
        return LIBUSB_ERROR_IO;
    land(now);
    sync_bitbang_run(now); // bit-bang samples whose clock tick has come
    const std::size_t ready = m_rx.size();
    constexpr int payload = ChipDefaults::packet_bytes - 2;
    const bool send_immediate = m_send_immediate && *m_send_immediate <= now;
    if (wire_timing() && ready < static_cast<std::size_t>(payload) && !send_immediate) {
        const auto latency_expires = requested + std::chrono::milliseconds(m_latency_ms);
        if (now < latency_expires) {
            retry_at = std::min(latency_expires, now + std::chrono::milliseconds(1));
            return std::nullopt;
        }
    }
    if (length < 2)
        return LIBUSB_ERROR_OVERFLOW;
    const int full_packets = length / ChipDefaults::packet_bytes;
    const int tail = length % ChipDefaults::packet_bytes;
    std::size_t capacity = static_cast<std::size_t>(full_packets) * payload + (tail > 2 ? tail - 2 : 0);
    std::size_t count = std::min({ready, capacity, m_bridge.bytes_allowed(ready)});

    int written = 0;
    std::size_t taken = 0;
    do {
        data[written++] = ChipDefaults::modem_status;
        data[written++] = static_cast<std::uint8_t>(ChipDefaults::line_status | m_line_errors);
        m_line_errors = 0;
        const std::size_t in_packet = std::min<std::size_t>(payload, count - taken);
        for (std::size_t i = 0; i < in_packet; ++i)
            data[written++] = m_rx[taken + i];
        taken += in_packet;
    } while (taken < count);
    m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<long>(count));
    m_bridge.bytes_passed(count);
    if (send_immediate)
        m_send_immediate.reset();
    sync_bitbang_run(now); // room in the receive buffer lets a stalled bit-bang run on
    return written;
}

} // namespace ft2232h
