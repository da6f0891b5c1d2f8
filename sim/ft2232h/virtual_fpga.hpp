#pragma once

#include "sim/ft2232h/board.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ft2232h {

// The FPGA of a Velmor board, as far as the updater can see it: when its configuration reset is released it
// loads its configuration from the SPI flash, and the MCU reports the version of what it loaded in the
// identification record ("fpga": {"fw": ..., "hw": ...}). An FPGA that failed to load, or is held in reset,
// is unconfigured: the record has no "fpga" member.
//
// Configuration image format. The FPGA reads the flash least significant bit first, so the flash holds the
// image with the bits of every byte reversed (what the FPGA flasher writes). Read back in that order, the
// image
//   - starts with the sync word AA 99 55 66 at address 0, and
//   - somewhere after it carries the text "VELMOR-VERSION=" followed by the version (1 to 32 characters of
//     0-9 A-Z a-z . + -) and a NUL byte; the first such text counts.
// Anything else (an erased flash, an image programmed without bit reversal, a malformed stamp) does not load.
class VirtualFpga {
public:
    static constexpr std::uint8_t kSyncWord[4] = {0xAA, 0x99, 0x55, 0x66};
    static constexpr const char* kStampPrefix = "VELMOR-VERSION=";
    static constexpr std::size_t kMaxVersionLength = 32;

    // Remembers the board's "fpga" member (its "hw" stays across loads).
    explicit VirtualFpga(Board& board);

    // The configuration reset was released: load from the flash array as read by the FPGA (nothing when the
    // flash does not answer).
    void load(std::optional<std::span<const std::uint8_t>> flash);
    // The configuration reset was asserted: the FPGA loses its configuration.
    void hold_in_reset();

    const std::optional<std::string>& loaded_version() const { return m_version; }

    // The version stamped in an image as it lies in the flash (bits reversed), or nothing when it would not
    // load.
    static std::optional<std::string> stamped_version(std::span<const std::uint8_t> flash);

private:
    void publish();

    Board& m_board;
    nlohmann::json m_fixed; // the "fpga" member without "fw"
    std::optional<std::string> m_version;
};

// Bit 7 becomes bit 0, bit 6 bit 1, and so on.
std::uint8_t reverse_bits(std::uint8_t value);

} // namespace ft2232h
