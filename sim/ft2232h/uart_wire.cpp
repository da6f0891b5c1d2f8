/*
 * Simulates a burst of characters crossing a UART line whose two ends may be set differently. The
 * bytes become a list of line levels, one per sender bit, which is then sampled at the receiver's
 * bit times; wrong values and errors follow from that timing. Both sides use parity_bit, to send
 * the bit and to check it. No state is kept between bursts, so each starts on an idle line.
 */
#include "sim/ft2232h/uart_wire.hpp"

#include <fmt/format.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace ft2232h {

namespace {

int parity_bit(std::uint8_t value, int data_bits, Parity parity)
{
    // Only bits that go on the wire count: 0x41 in 7 bits has two ones, giving 0 for even parity
    // and 1 for odd.
    const unsigned mask = (1u << data_bits) - 1;
    const int ones = std::popcount(static_cast<unsigned>(value) & mask);
    switch (parity) {
    case Parity::odd: return (ones & 1) ? 0 : 1;
    case Parity::even: return ones & 1;
    case Parity::mark: return 1;
    case Parity::space: return 0;
    case Parity::none: break;
    }
    return 1;
}

char parity_letter(Parity parity)
{
    switch (parity) {
    case Parity::odd: return 'O';
    case Parity::even: return 'E';
    case Parity::mark: return 'M';
    case Parity::space: return 'S';
    case Parity::none: break;
    }
    return 'N';
}

} // namespace

LineSettings LineSettings::parse(const std::string& text)
{
    LineSettings settings;
    char data = 0, parity = 0, stop = 0;
    double baud = 0;
    // The character comparisons also guarantee that the digit subtractions below give 5 to 8 data
    // bits and 1 or 2 stop bits.
    if (std::sscanf(text.c_str(), "%lf %c%c%c", &baud, &data, &parity, &stop) != 4 || baud <= 0 || data < '5'
        || data > '8' || (stop != '1' && stop != '2'))
        throw std::runtime_error("invalid line settings \"" + text + "\" (expected e.g. \"115200 8N1\")");
    settings.baud = baud;
    settings.data_bits = data - '0';
    settings.stop_bits = stop - '0';
    // Lower-case letters are accepted. The cast is needed because toupper is undefined for
    // negative char values.
    switch (std::toupper(static_cast<unsigned char>(parity))) {
    case 'N': settings.parity = Parity::none; break;
    case 'O': settings.parity = Parity::odd; break;
    case 'E': settings.parity = Parity::even; break;
    case 'M': settings.parity = Parity::mark; break;
    case 'S': settings.parity = Parity::space; break;
    default: throw std::runtime_error("invalid parity in line settings \"" + text + "\"");
    }
    return settings;
}

std::string LineSettings::text() const
{
    return fmt::format("{:.0f} {}{}{}", baud, data_bits, parity_letter(parity), stop_bits);
}

int LineSettings::frame_bits() const
{
    // 8N1 takes 10 bits, 8E1 takes 11, and 7O2 also takes 11.
    return 1 + data_bits + (parity == Parity::none ? 0 : 1) + stop_bits;
}

bool LineSettings::same_framing(const LineSettings& other) const
{
    // Baud is left out because transfer_over_wire compares it separately, with a tolerance.
    return data_bits == other.data_bits && parity == other.parity && stop_bits == other.stop_bits;
}

// Example: 0x00 sent as 8N1 at 9600 to a receiver at 19200 arrives as two characters. The first is
// 0x00 with a framing error, as its stop sample falls into the long low level; the second is 0x80,
// whose last data bit meets the sender's stop bit.
std::vector<WireByte> transfer_over_wire(std::span<const std::uint8_t> bytes, const LineSettings& sender,
                                         const LineSettings& receiver)
{
    std::vector<WireByte> received;
    // Equal framing with rates within 1 % samples every bit correctly (the receiver resynchronises on each
    // start bit), so the bit-level walk below would give the same result.
    if (sender.same_framing(receiver) && std::abs(sender.baud - receiver.baud) <= receiver.baud * 0.01) {
        // Bits above the data width are never sent: 0xC1 in 7 bits arrives as 0x41.
        const unsigned mask = (1u << receiver.data_bits) - 1;
        received.reserve(bytes.size());
        for (std::uint8_t b : bytes)
            received.push_back({static_cast<std::uint8_t>(b & mask), false, false});
        return received;
    }

    // The line level in the sender's bit slots; idle (1) before and after the burst.
    std::vector<std::uint8_t> line;
    line.reserve(bytes.size() * static_cast<std::size_t>(sender.frame_bits()));
    for (std::uint8_t b : bytes) {
        // The start bit is low and data follows lowest bit first, so 0x41 in 8N1 is 0 10000010 1.
        line.push_back(0);
        for (int k = 0; k < sender.data_bits; ++k)
            line.push_back((b >> k) & 1);
        if (sender.parity != Parity::none)
            line.push_back(static_cast<std::uint8_t>(parity_bit(b, sender.data_bits, sender.parity)));
        for (int k = 0; k < sender.stop_bits; ++k)
            line.push_back(1);
    }
    const double ts = 1.0 / sender.baud;
    const double tr = 1.0 / receiver.baud;
    auto level = [&](double t) -> int {
        // The small bias keeps a time on a slot boundary from rounding down into the previous
        // slot.
        const auto slot = static_cast<std::size_t>(std::floor(t / ts + 1e-9));
        return slot < line.size() ? line[slot] : 1;
    };

    double search_from = 0;
    for (;;) {
        auto slot = static_cast<std::size_t>(std::floor(search_from / ts + 1e-9));
        while (slot < line.size() && line[slot])
            ++slot;
        if (slot >= line.size())
            break;
        // A search that resumes inside a low slot starts a character right there, not at the
        // slot's beginning.
        const double start = std::max(search_from, slot * ts);
        if (level(start + 0.5 * tr) != 0) { // a glitch shorter than half a bit is no start bit
            search_from = start + 0.5 * tr;
            continue;
        }
        WireByte out;
        // Counts receiver bits from the start edge; sampling at position + 0.5 puts data bit 0 at
        // 1.5 bit times and the 8N1 stop bit at 9.5.
        int position = 1;
        for (int k = 0; k < receiver.data_bits; ++k, ++position)
            if (level(start + (position + 0.5) * tr))
                out.value = static_cast<std::uint8_t>(out.value | (1u << k));
        if (receiver.parity != Parity::none) {
            out.parity_error =
                level(start + (position + 0.5) * tr) != parity_bit(out.value, receiver.data_bits, receiver.parity);
            ++position;
        }
        // Only the first stop bit is sampled, and a character with errors is still delivered.
        out.framing_error = level(start + (position + 0.5) * tr) == 0;
        received.push_back(out);
        // The receiver looks for the next start bit from the middle of the (first) stop bit.
        search_from = start + (position + 0.5) * tr;
    }
    return received;
}

} // namespace ft2232h
