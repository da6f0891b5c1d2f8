// The MPSSE engine of a channel: data shifting on the clock pin's edges, pin commands and the clock rate
// (AN_108).
#include "sim/ft2232h/channel.hpp"

#include <algorithm>

namespace ft2232h {

Clock::duration Channel::mpsse_bit_time() const
{
    // One clock period: base / ((1 + divisor) * 2), the base 60 MHz or 12 MHz with divide-by-5 on.
    const double base = m_mpsse_divide_by_5 ? ChipDefaults::mpsse_base_hz / 5 : ChipDefaults::mpsse_base_hz;
    const double hz = base / ((1.0 + m_mpsse_divisor) * 2.0);
    return std::chrono::duration_cast<Clock::duration>(seconds_to_duration(1.0 / hz));
}

void Channel::mpsse_run(Clock::time_point now)
{
    // With wire timing the engine clocks at the divisor's rate: answers reach the host when their last bit
    // has been clocked in. Otherwise clocking takes no time.
    if (wire_timing())
        now = std::max(now, m_mpsse_free);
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
            const auto bit_time = mpsse_bit_time();
            if (bit_mode) {
                if (wire_timing())
                    now += bit_time * count;
                mpsse_shift(op, out, count, now);
            } else {
                for (int i = 0; i < count; ++i) {
                    if (wire_timing())
                        now += bit_time * 8;
                    mpsse_shift(op, out ? out + i : nullptr, 8, now);
                }
            }
            m_mpsse_free = now;
            pos += header + out_bytes;
            continue;
        }
        switch (op) {
        case 0x80:
        case 0x82:
            if (!need(3))
                return m_mpsse.erase(m_mpsse.begin(), m_mpsse.begin() + static_cast<long>(pos)), void();
            if (op == 0x80)
                set_latch(arg[0], arg[1], now);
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
        case 0x87: // send immediate: what is answered up to here goes without waiting for the latency timer
            m_send_immediate = now;
            pos += 1;
            break;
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
    // `now` is when the last bit has been clocked: each edge is half a clock period after the one before.
    const auto half_period = wire_timing() ? mpsse_bit_time() / 2 : Clock::duration(0);
    auto at = now - half_period * (2 * bits);
    std::uint8_t value = 0;
    for (int i = 0; i < bits; ++i) {
        const int shift = lsb_first ? i : 7 - i;
        const bool bit = out ? (*out >> shift) & 1 : false;
        std::uint8_t latch = static_cast<std::uint8_t>((m_latch & ~0x02) | (bit ? 0x02 : 0));
        set_latch(latch, m_direction, at);
        bool sampled = false;
        for (int edge = 0; edge < 2; ++edge) {
            latch = static_cast<std::uint8_t>(m_latch ^ 0x01);
            const bool falling = (latch & 0x01) == 0;
            // The chip latches data-in at the edge itself: what the device drove before it saw the edge.
            // A device that changes its output on that same edge is read one bit late, as on real hardware.
            if (falling == read_on_falling && !sampled) {
                const std::uint8_t level = m_loopback ? static_cast<std::uint8_t>(bit ? 0x04 : 0) : pins();
                if (level & 0x04)
                    value = static_cast<std::uint8_t>(value | (1u << shift));
                sampled = true;
            }
            at += half_period;
            set_latch(latch, m_direction, at);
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
