/*
 * Derives the board's "fpga" record from the contents of a configuration flash. load and
 * hold_in_reset set or clear the version, and both end in publish, which adds the record to the
 * shared board identity or removes it. The constructor has to copy the record's fixed members
 * first, since publish may erase them from the board.
 */
#include "sim/ft2232h/virtual_fpga.hpp"

#include <algorithm>
#include <cstring>

namespace ft2232h {

std::uint8_t reverse_bits(std::uint8_t value)
{
    std::uint8_t result = 0;
    // Example: 0x13 becomes 0xC8.
    for (int i = 0; i < 8; ++i)
        if (value & (1u << i))
            result = static_cast<std::uint8_t>(result | (0x80u >> i));
    return result;
}

VirtualFpga::VirtualFpga(Board& board) : m_board(board)
{
    m_fixed = board.identity.value("fpga", nlohmann::json::object());
    if (!m_fixed.is_object())
        m_fixed = nlohmann::json::object();
    // A version from the settings is dropped, so "fw" can only come from a loaded image.
    m_fixed.erase("fw");
}

std::optional<std::string> VirtualFpga::stamped_version(std::span<const std::uint8_t> flash)
{
    auto in_fpga_order = [](std::uint8_t flash_byte, std::uint8_t image_byte) {
        // Bits are reversed during comparison, which avoids copying the flash; the sync byte 0xAA
        // matches a stored 0x55.
        return reverse_bits(flash_byte) == image_byte;
    };
    const std::span<const std::uint8_t> sync(kSyncWord);
    if (flash.size() < sync.size() || !std::equal(sync.begin(), sync.end(), flash.begin(), in_fpga_order))
        return std::nullopt;

    const std::string_view prefix(kStampPrefix);
    const auto body = flash.subspan(sync.size());
    const auto found = std::search(body.begin(), body.end(), prefix.begin(), prefix.end(), [&](std::uint8_t f, char c) {
        return in_fpga_order(f, static_cast<std::uint8_t>(c));
    });
    if (found == body.end())
        return std::nullopt;
    std::string version;
    for (auto it = found + static_cast<long>(prefix.size()); it != body.end(); ++it) {
        const char c = static_cast<char>(reverse_bits(*it));
        if (c == '\0')
            return version.empty() ? std::nullopt : std::optional(version);
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             c == '.' || c == '+' || c == '-';
        // The length is tested before appending, so 32 characters pass and a 33rd rejects the
        // image.
        if (!allowed || version.size() == kMaxVersionLength)
            return std::nullopt;
        version.push_back(c);
    }
    return std::nullopt; // no NUL before the end of the flash
}

void VirtualFpga::load(std::optional<std::span<const std::uint8_t>> flash)
{
    m_version = flash ? stamped_version(*flash) : std::nullopt;
    publish();
}

void VirtualFpga::hold_in_reset()
{
    m_version.reset();
    publish();
}

void VirtualFpga::publish()
{
    if (!m_version) {
        m_board.identity.erase("fpga");
        return;
    }
    // Working on a copy leaves the fixed members without a version for the next load.
    nlohmann::json fpga = m_fixed;
    fpga["fw"] = *m_version;
    m_board.identity["fpga"] = std::move(fpga);
}

} // namespace ft2232h
