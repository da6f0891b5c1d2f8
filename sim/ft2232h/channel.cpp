#include "sim/ft2232h/channel.hpp"

#include "sim/ft2232h/bridge.hpp"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>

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

std::chrono::nanoseconds seconds_to_duration(double seconds)
{
    return std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
}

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

std::uint8_t Channel::pins() const
{
    const std::uint8_t inputs = m_device ? m_device->input_pins() : 0xFF;
    return static_cast<std::uint8_t>((m_latch & m_direction) | (inputs & ~m_direction));
}

void Channel::set_latch(std::uint8_t latch, std::uint8_t direction)
{
    const bool changed = latch != m_latch || direction != m_direction;
    m_latch = latch;
    m_direction = direction;
    if (changed && m_device)
        m_device->drive_pins(static_cast<std::uint8_t>(m_latch & m_direction), m_direction);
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
    m_mpsse.clear();
    // The character on the wire finishes; nothing follows it.
    m_tx_wire_free = std::min(m_tx_wire_free, now + seconds_to_duration(m_host.frame_seconds()));
}

void Channel::purge_to_host(Clock::time_point now)
{
    // Only what has reached the chip's FIFO goes; characters still on the wire (or not yet sent by a slow
    // device) arrive afterwards, as on the real line.
    std::erase_if(m_rx, [now](const Pending& p) { return p.at <= now; });
    m_line_errors = 0;
}

int Channel::control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                     std::uint8_t* data, std::uint16_t length)
{
    const auto now = Clock::now();
    advance(now);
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
        set_latch(m_latch, mode == kModeReset ? 0 : static_cast<std::uint8_t>(value & 0xFF));
        break;
    }
    default: return LIBUSB_ERROR_PIPE;
    }
    return 0;
}

int Channel::bulk_out(const std::uint8_t* data, int length, Clock::time_point now, Clock::time_point& busy_until)
{
    advance(now);
    busy_until = {};
    switch (m_bit_mode) {
    case kModeReset: uart_out(data, length, now); break;
    case kModeSyncBitbang: {
        // The chip samples the pins, then applies the written byte: reads lag one sample behind. With wire
        // timing each sample waits for its tick of the bit-bang clock, and the host can read it from then on.
        const auto period = wire_timing() ? seconds_to_duration(1.0 / (m_host.baud *
                                                                       ChipDefaults::sync_bitbang_samples_per_baud))
                                          : std::chrono::nanoseconds(0);
        auto at = std::max(now, m_pins_free);
        for (int i = 0; i < length; ++i) {
            at += period;
            to_host(pins(), at);
            set_latch(data[i], m_direction);
        }
        m_pins_free = at;
        break;
    }
    case kModeBitbang:
        for (int i = 0; i < length; ++i)
            set_latch(data[i], m_direction);
        break;
    case kModeMpsse:
        m_mpsse.insert(m_mpsse.end(), data, data + length);
        mpsse_run(now);
        break;
    }
    if (wire_timing() && m_tx.size() > static_cast<std::size_t>(ChipDefaults::fifo_bytes))
        busy_until = m_tx[m_tx.size() - ChipDefaults::fifo_bytes - 1].at;
    advance(now);
    return length;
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
    Clock::time_point ready = m_rx.empty() ? at : std::max(at, m_rx.back().at);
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
    std::size_t ready = 0;
    while (ready < m_rx.size() && m_rx[ready].at <= now)
        ++ready;
    constexpr int payload = ChipDefaults::packet_bytes - 2;
    if (wire_timing() && ready < static_cast<std::size_t>(payload)) {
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
            data[written++] = m_rx[taken + i].value;
        taken += in_packet;
    } while (taken < count);
    m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<long>(count));
    m_bridge.bytes_passed(count);
    return written;
}

void Channel::mpsse_run(Clock::time_point now)
{
    std::size_t pos = 0;
    auto need = [&](std::size_t n) { return m_mpsse.size() - pos >= n; };
    while (pos < m_mpsse.size()) {
        const std::uint8_t op = m_mpsse[pos];
        const std::uint8_t* arg = m_mpsse.data() + pos + 1;
        if (op < 0x80 && (op & 0x30) && !(op & 0x40)) { // data shifting without TMS
            const bool bit_mode = op & 0x02;
            const bool writes = op & 0x10;
            if (!need(bit_mode ? 2 : 3))
                break;
            const int count = bit_mode ? arg[0] + 1 : (arg[0] | (arg[1] << 8)) + 1;
            const std::size_t header = bit_mode ? 2 : 3;
            const std::size_t out_bytes = writes ? (bit_mode ? 1 : static_cast<std::size_t>(count)) : 0;
            if (!need(header + out_bytes))
                break;
            const std::uint8_t* out = writes ? m_mpsse.data() + pos + header : nullptr;
            if (bit_mode)
                mpsse_shift(op, out, count, now);
            else
                for (int i = 0; i < count; ++i)
                    mpsse_shift(op, out ? out + i : nullptr, 8, now);
            pos += header + out_bytes;
            continue;
        }
        switch (op) {
        case 0x80:
        case 0x82:
            if (!need(3))
                return m_mpsse.erase(m_mpsse.begin(), m_mpsse.begin() + static_cast<long>(pos)), void();
            if (op == 0x80)
                set_latch(arg[0], arg[1]);
            else
                m_high_latch = arg[0], m_high_direction = arg[1];
            pos += 3;
            break;
        case 0x81: to_host(pins(), now); pos += 1; break;
        case 0x83:
            to_host(static_cast<std::uint8_t>((m_high_latch & m_high_direction) | ~m_high_direction), now);
            pos += 1;
            break;
        case 0x84: m_loopback = true; pos += 1; break;
        case 0x85: m_loopback = false; pos += 1; break;
        case 0x86:
            if (!need(3))
                return m_mpsse.erase(m_mpsse.begin(), m_mpsse.begin() + static_cast<long>(pos)), void();
            m_mpsse_divisor = static_cast<std::uint16_t>(arg[0] | (arg[1] << 8));
            pos += 3;
            break;
        case 0x87: pos += 1; break; // send immediate: the emulator never holds answers back
        case 0x8A: m_mpsse_divide_by_5 = false; pos += 1; break;
        case 0x8B: m_mpsse_divide_by_5 = true; pos += 1; break;
        case 0x8C:
        case 0x8D:
        case 0x96:
        case 0x97: pos += 1; break; // three-phase clocking and adaptive clocking on/off
        default:
            to_host(0xFA, now); // bad command: the chip echoes 0xFA and the opcode
            to_host(op, now);
            pos += 1;
            break;
        }
    }
    m_mpsse.erase(m_mpsse.begin(), m_mpsse.begin() + static_cast<long>(pos));
}

void Channel::mpsse_shift(std::uint8_t op, const std::uint8_t* out, int bits, Clock::time_point now)
{
    // Bit 0 clock, bit 1 data out (TDI/MOSI), bit 2 data in (TDO/MISO). The clock idles at its latch level;
    // each bit makes one pulse. Bit 0 of the opcode: data changes on the falling edge; bit 2: data is read on
    // the falling edge; bit 3: LSB first.
    const bool lsb_first = op & 0x08;
    const bool read_on_falling = op & 0x04;
    const bool reads = op & 0x20;
    std::uint8_t value = 0;
    for (int i = 0; i < bits; ++i) {
        const int shift = lsb_first ? i : 7 - i;
        const bool bit = out ? (*out >> shift) & 1 : false;
        std::uint8_t latch = static_cast<std::uint8_t>((m_latch & ~0x02) | (bit ? 0x02 : 0));
        set_latch(latch, m_direction);
        bool sampled = false;
        for (int edge = 0; edge < 2; ++edge) {
            latch = static_cast<std::uint8_t>(m_latch ^ 0x01);
            set_latch(latch, m_direction);
            const bool falling = (latch & 0x01) == 0;
            if (falling == read_on_falling && !sampled) {
                const std::uint8_t level = m_loopback ? static_cast<std::uint8_t>(bit ? 0x04 : 0) : pins();
                if (level & 0x04)
                    value = static_cast<std::uint8_t>(value | (1u << shift));
                sampled = true;
            }
        }
    }
    if (reads) {
        // A bit-mode read fills the byte from the LSB side, as the chip shifts the bits in.
        if (bits < 8 && !lsb_first)
            value = static_cast<std::uint8_t>(value >> (8 - bits));
        to_host(value, now);
    }
}

} // namespace ft2232h
