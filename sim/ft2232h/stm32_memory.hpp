#pragma once

#include "sim/ft2232h/stm32_device_table.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ft2232h {

// The memories of a virtual STM32: flash, option bytes (with readout and write protection), SRAM, and the
// read-only system memory and OTP. Flash and option bytes live in files under the device's state folder
// ("flash.bin", "options.bin") when it has one, kept current after every change, so they survive a new run.
class Stm32Memory {
public:
    enum class ProgramResult { ok, error };

    explicit Stm32Memory(const Stm32Product& product);

    // Takes flash and option bytes from `dir` when they are there; otherwise starts erased (with `image`
    // placed at `image_address` when given) and factory options, and writes them there. An empty `dir` keeps
    // everything in memory.
    void open(const std::filesystem::path& dir, const std::vector<std::uint8_t>& image, std::uint32_t image_address);

    const Stm32Product& product() const { return m_product; }

    // Bytes at any readable address (flash, SRAM, system memory, option bytes, OTP); false when a byte of the
    // range is none of these.
    bool read(std::uint32_t address, std::span<std::uint8_t> out) const;
    std::uint32_t word(std::uint32_t address) const;

    // Programs flash the way the product's flash interface does. A page under write protection refuses the
    // whole request (WRPERR); on F0/F1 a half-word that is not erased stops programming there (PGERR), on L0 a
    // word that is not erased (NOTZEROERR).
    ProgramResult program_flash(std::uint32_t address, std::span<const std::uint8_t> data);
    void write_sram(std::uint32_t address, std::span<const std::uint8_t> data);
    void clear_sram();

    bool page_write_protected(std::size_t page) const;
    void erase_page(std::size_t page);
    // Erases every page (protected ones too: the mass erase of a readout unprotect).
    void erase_all();

    bool readout_protected() const;
    void set_readout_protection(bool on);
    // Protects the pages of the given write-protection groups (bits of the option bytes).
    void protect_groups(std::span<const std::uint8_t> groups);
    std::size_t protection_groups() const;
    void remove_write_protection();
    // Option bytes written by the host; they take effect at the next reset.
    void write_options(std::uint32_t address, std::span<const std::uint8_t> data);

    // The application's entry, as Go and the reset see it: an initial stack pointer in SRAM, a Thumb reset
    // vector in flash, and a first instruction there that is not erased flash.
    bool valid_vector_table(std::uint32_t address) const;
    // The version stamped in the application ("VELMOR-VERSION=<version>" and a NUL byte), if any.
    std::optional<std::string> firmware_version() const;

private:
    void save_flash(std::size_t offset, std::size_t length);
    void save_options();
    void set_option_byte(std::size_t offset, std::uint8_t value);

    const Stm32Product& m_product;
    std::vector<std::uint8_t> m_flash;
    std::vector<std::uint8_t> m_options;
    std::vector<std::uint8_t> m_sram;
    std::filesystem::path m_dir;
};

} // namespace ft2232h
