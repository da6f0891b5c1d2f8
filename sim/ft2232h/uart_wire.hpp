#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ft2232h {

enum class Parity { none, odd, even, mark, space };

// The framing of one side of a UART line.
struct LineSettings {
    double baud = 9600;
    int data_bits = 8;
    Parity parity = Parity::none;
    int stop_bits = 1;

    // "115200 8N1", "115200 8E1", "57600 7O2".
    static LineSettings parse(const std::string& text);
    std::string text() const;
    // Bits on the wire for one character: start, data, parity, stop.
    int frame_bits() const;
    double frame_seconds() const { return frame_bits() / baud; }
    bool same_framing(const LineSettings& other) const;
};

// One character as the receiving UART takes it off the line.
struct WireByte {
    std::uint8_t value = 0;
    bool parity_error = false;
    bool framing_error = false;
};

// Sends `bytes` back to back in `sender` framing and returns what a receiver set to `receiver` decodes,
// sampling each bit in its middle as a real UART does. Matching settings give the bytes unchanged; a
// different baud rate or framing gives what the receiving chip would see: other values, parity and
// framing errors, more or fewer characters.
std::vector<WireByte> transfer_over_wire(std::span<const std::uint8_t> bytes, const LineSettings& sender,
                                         const LineSettings& receiver);

} // namespace ft2232h
