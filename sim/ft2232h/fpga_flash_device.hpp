#pragma once

#include "sim/ft2232h/board.hpp"
#include "sim/ft2232h/channel_device.hpp"
#include "sim/ft2232h/spi_nor_flash.hpp"
#include "sim/ft2232h/virtual_fpga.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace ft2232h {

// The FPGA side of a Velmor board on one FTDI channel: a SPI NOR flash and the FPGA that configures itself
// from it, both wired to the channel's pins. The device sees nothing but pin levels.
//
// Settings (the channel's wiring entry, "device": "fpga-flash"):
//   "chip": "W25Q32JV"            the flash part (spi_nor_chips.cpp: "W25Q16JV", "W25Q32JV")
//   "jedec_id": "0x1F8501"        optional: what the part answers to 0x9F instead (any three bytes, also
//                                 0x000000 or an unknown manufacturer); its first byte is also the
//                                 manufacturer id of 0x90
//   "size": 524288                optional: the array size in bytes instead (a power of two, 64 KiB to 16 MiB)
//   "pins": "bitbang"             how the board is wired:
//                                   "bitbang": clock bit 0, FPGA reset bit 1 (low = held), chip select bit 2,
//                                              inverse reset bit 3, MISO bit 4, MOSI bit 6
//                                   "mpsse":   clock bit 0, MOSI bit 1, MISO bit 2, chip select bit 4,
//                                              FPGA reset bit 7
//   "seed_image": "fpga.bin"      when no contents are persisted: the flash starts with this image as the FPGA
//                                 flasher writes it (the bits of every byte reversed); relative paths are
//                                 taken from the working directory
//   "seed_flash": "dump.bin"      the same, but the file is a flash dump copied as it is
//   "faults": { "stuck_busy": true,                    a program or erase never ends
//               "not_answering": true,                 the flash never drives MISO (reads all 1) and ignores
//                                                      every command
//               "flip_read_bit": {"address": 4660, "mask": 1}   that byte reads back with the mask's bits
//                                                      inverted (host reads only; the FPGA reads it right)
//               "unplug_after_page_programs": 3 }      the bridge leaves the bus as the 3rd page program starts
//
// The contents persist in the channel's state directory as "flash.bin" (the raw array, bits as the flash
// holds them). With wire timing on, BUSY lasts the part's typical program and erase times.
//
// The FPGA reads the flash at power-up (when the device is attached) and whenever its reset line rises; while
// the reset line is low it is unconfigured (see virtual_fpga.hpp for the image format). The inverse reset line
// is not needed by the FPGA and is ignored.
class FpgaFlashDevice : public ChannelDevice {
public:
    struct PinMap {
        int clock, mosi, miso, chip_select, reset;
    };

    FpgaFlashDevice(const nlohmann::json& settings, Board& board);
    ~FpgaFlashDevice() override;

    void attach(DeviceLink& link) override;
    void drive_pins(std::uint8_t levels, std::uint8_t driven_mask, Clock::time_point at) override;
    std::uint8_t input_pins() const override;

private:
    bool level(int pin) const { return (m_pins >> pin) & 1; }

    const SpiNorChip m_chip;
    PinMap m_map;
    std::filesystem::path m_seed_image;
    bool m_seed_reversed = false; // the seed file is in the image's bit order
    SpiNorFaults m_faults;
    std::optional<int> m_unplug_after_programs;

    VirtualFpga m_fpga;
    std::unique_ptr<SpiNorFlash> m_flash;
    std::uint8_t m_pins = 0xFF; // pin levels as the board sees them (undriven pins are pulled up)
};

} // namespace ft2232h
