/*
 * Turns pin levels on a channel into flash clocking and FPGA resets. attach() builds the flash
 * over persisted or seeded contents and lets the FPGA load from it; until then m_flash is null and
 * pin changes are ignored. After that drive_pins() compares the new levels with m_pins and passes
 * the edges on, while input_pins() reports the flash's MISO level. Pin numbers come from the
 * PinMap, so both board wirings share this logic.
 */
#include "sim/ft2232h/fpga_flash_device.hpp"

#include "sim/ft2232h/device_factory.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ft2232h {

namespace {

// How the two board variants wire the flash and the FPGA reset to the channel's pins.
constexpr FpgaFlashDevice::PinMap kBitbangPins{.clock = 0, .mosi = 6, .miso = 4, .chip_select = 2, .reset = 1};
constexpr FpgaFlashDevice::PinMap kMpssePins{.clock = 0, .mosi = 1, .miso = 2, .chip_select = 4, .reset = 7};

FpgaFlashDevice::PinMap pin_map(const std::string& name)
{
    if (name == "bitbang")
        return kBitbangPins;
    if (name == "mpsse")
        return kMpssePins;
    throw std::runtime_error("unknown pin wiring \"" + name + "\" (known: bitbang, mpsse)");
}

SpiNorFaults parse_faults(const nlohmann::json& f)
{
    SpiNorFaults faults;
    faults.stuck_busy = f.value("stuck_busy", false);
    faults.not_answering = f.value("not_answering", false);
    if (f.contains("flip_read_bit")) {
        const auto& flip = f["flip_read_bit"];
        // The address is required, and at() throws without it; a missing mask keeps the default of
        // SpiNorFaults.
        faults.flip_read_address = static_cast<std::uint32_t>(description_number(flip.at("address")));
        if (flip.contains("mask"))
            faults.flip_read_mask = static_cast<std::uint8_t>(description_number(flip["mask"]));
    }
    return faults;
}

SpiNorChip chip_from(const nlohmann::json& s)
{
    // An absent key becomes nullopt, which is distinct from a given 0, so a JEDEC id of 0x000000
    // can still be asked for.
    auto optional_number = [&](const char* key) {
        return s.contains(key) ? std::optional<long long>(description_number(s[key])) : std::nullopt;
    };
    return spi_nor_chip_variant(spi_nor_chip(s.value("chip", "W25Q32JV")), optional_number("jedec_id"),
                                optional_number("size"));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the flash seed " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

FpgaFlashDevice::FpgaFlashDevice(const nlohmann::json& s, Board& board)
    : m_chip(chip_from(s)),
      m_map(pin_map(s.value("pins", "bitbang"))),
      m_faults(parse_faults(s.value("faults", nlohmann::json::object()))),
      m_fpga(board)
{
    if (s.contains("seed_image") && s.contains("seed_flash"))
        throw std::runtime_error("give either \"seed_image\" or \"seed_flash\", not both");
    if (s.contains("seed_image")) {
        m_seed_image = s["seed_image"].get<std::string>();
        m_seed_reversed = true;
    } else if (s.contains("seed_flash")) {
        m_seed_image = s["seed_flash"].get<std::string>();
    }
    const auto faults = s.value("faults", nlohmann::json::object());
    if (faults.contains("unplug_after_page_programs"))
        m_unplug_after_programs = static_cast<int>(description_number(faults["unplug_after_page_programs"]));
}

FpgaFlashDevice::~FpgaFlashDevice() = default;

void FpgaFlashDevice::attach(DeviceLink& link)
{
    ChannelDevice::attach(link);
    const auto dir = link.state_dir();
    const auto file = dir.empty() ? std::filesystem::path() : dir / "flash.bin";
    std::error_code ec;
    // file_size() returns the largest value on an error, which would pass the > 0 test alone,
    // hence the check of ec.
    const bool persisted = !file.empty() && std::filesystem::file_size(file, ec) > 0 && !ec;
    std::vector<std::uint8_t> seed;
    if (!persisted && !m_seed_image.empty()) {
        seed = read_file(m_seed_image);
        // The flash holds each image byte mirrored: 0x01 is stored as 0x80.
        if (m_seed_reversed)
            for (auto& b : seed)
                b = reverse_bits(b);
    }
    m_flash = std::make_unique<SpiNorFlash>(m_chip, std::make_unique<FlashStore>(file, m_chip.size_bytes, seed),
                                            link.wire_timing(), m_faults);
    // Power-up: nothing drives the pins yet, the reset line is pulled up and the FPGA configures itself.
    m_pins = 0xFF;
    m_fpga.load(m_flash->readable_array(Clock::now()));
}

void FpgaFlashDevice::drive_pins(std::uint8_t levels, std::uint8_t driven_mask, Clock::time_point at)
{
    if (!m_flash)
        return;
    // The flash's BUSY time runs by the chip's clock: a Read Status clocked 0.1 ms after a program's chip
    // select rose sees 0.1 ms of the program, however late the bridge hands the samples over.
    const auto now = at;
    const std::uint8_t before = m_pins;
    // Undriven pins read high through the pull-ups. With levels 0x00 and mask 0x0B the result is
    // 0x00 | 0xF4 = 0xF4, so an undriven bitbang chip select (bit 2) stays high.
    m_pins = static_cast<std::uint8_t>((levels & driven_mask) | ~driven_mask);
    auto changed = [&](int pin) { return ((before ^ m_pins) >> pin) & 1; };

    // A clock edge in the same instant as a chip-select change breaks the flash's setup or hold time: the
    // flash does not see it.
    if (changed(m_map.chip_select)) {
        if (level(m_map.chip_select)) {
            m_flash->deselect(now);
            // This asks whether a limit is stored, then compares it. The rising chip select is the
            // edge on which a page program starts; the limit is reset first so the unplug happens
            // once.
            if (m_unplug_after_programs && m_flash->page_programs() >= *m_unplug_after_programs) {
                m_unplug_after_programs.reset();
                m_link->unplug();
            }
        } else {
            m_flash->select(now);
        }
    } else if (changed(m_map.clock) && !level(m_map.chip_select)) {
        // The flash gets clock edges only while selected. MOSI is taken from the new levels, so
        // data set in the same call as the rising edge counts.
        if (level(m_map.clock))
            m_flash->clock_rising(level(m_map.mosi), now);
        else
            m_flash->clock_falling();
    }

    // Handled after the flash edges, so a reset released in the same call loads the array as those
    // edges left it.
    if (changed(m_map.reset)) {
        if (level(m_map.reset))
            m_fpga.load(m_flash->readable_array(now));
        else
            m_fpga.hold_in_reset();
    }
}

std::uint8_t FpgaFlashDevice::input_pins() const
{
    if (!m_flash || m_flash->miso())
        return 0xFF;
    // Only the MISO bit can go low: bit 4 of the bitbang wiring gives 0xEF, bit 2 of the mpsse
    // wiring 0xFB.
    return static_cast<std::uint8_t>(~(1u << m_map.miso));
}

} // namespace ft2232h
