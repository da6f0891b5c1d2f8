/*
 * Holds a simulated chip's flash, option bytes and SRAM as byte vectors, and finds the place for a
 * chip address by subtracting the start of its area. The constructor sets the factory state; open
 * may replace flash and options with stored copies and then writes both files. Later changes go to
 * the vector first and then to disk through save_flash or save_options, which do nothing without a
 * state folder. open has to run before flash is changed on disk, because save_flash patches an
 * existing file.
 */
#include "sim/ft2232h/stm32_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ft2232h {

namespace {

constexpr const char* kStamp = "VELMOR-VERSION=";
// The version search starts behind these bytes, so they can never be taken for part of a stamp.
constexpr std::size_t kVectorHead = 8; // initial stack pointer and reset vector

bool version_character(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+'
        || c == '-';
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, so failures surface in the callers'
    // size checks.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers it too.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace

// Only a reference to the product is kept, so the product has to outlive this object.
Stm32Memory::Stm32Memory(const Stm32Product& product)
    : m_product(product),
      m_flash(product.flash.size(), product.erased_byte),
      m_options(product.options.defaults),
      m_sram(product.sram.size(), 0x00)
{
}

// A stored flash takes precedence: once flash.bin exists, the image is not looked at. Errors throw
// here, unlike the later saves, which only print a message.
void Stm32Memory::open(const std::filesystem::path& dir, const std::vector<std::uint8_t>& image,
                       std::uint32_t image_address)
{
    m_dir = dir;
    const auto flash_file = dir / "flash.bin";
    const auto options_file = dir / "options.bin";
    if (!dir.empty() && std::filesystem::exists(flash_file)) {
        auto stored = read_file(flash_file);
        // The size has to match exactly, since later code computes offsets from the product's
        // areas and indexes the vector with them.
        if (stored.size() != m_flash.size())
            throw std::runtime_error(fmt::format("{} holds {} bytes, the flash of {} has {}", flash_file.string(),
                                                 stored.size(), m_product.name, m_flash.size()));
        m_flash = std::move(stored);
    } else if (!image.empty()) {
        if (!m_product.flash.holds(image_address, static_cast<std::uint32_t>(image.size())))
            throw std::runtime_error(fmt::format("an image of {} bytes at 0x{:08x} does not fit the flash of {}",
                                                 image.size(), image_address, m_product.name));
        // Flash around the image keeps the erased bytes set by the constructor.
        std::copy(image.begin(), image.end(), m_flash.begin() + (image_address - m_product.flash.start));
    }
    if (!dir.empty() && std::filesystem::exists(options_file)) {
        auto stored = read_file(options_file);
        // Options of another size are dropped without an error; the defaults stay and replace the
        // file below.
        if (stored.size() == m_options.size())
            m_options = std::move(stored);
    }
    if (!dir.empty()) {
        write_file(flash_file, m_flash);
        write_file(options_file, m_options);
    }
}

// The whole range has to be held by one area; otherwise the result is false and the output stays
// untouched.
bool Stm32Memory::read(std::uint32_t address, std::span<std::uint8_t> out) const
{
    const auto n = static_cast<std::uint32_t>(out.size());
    auto copy = [&](const Stm32Area& area, const std::uint8_t* base) {
        std::memcpy(out.data(), base + (address - area.start), out.size());
        return true;
    };
    if (m_product.flash.holds(address, n))
        return copy(m_product.flash, m_flash.data());
    if (m_product.sram.holds(address, n))
        return copy(m_product.sram, m_sram.data());
    if (m_product.option_bytes.holds(address, n))
        return copy(m_product.option_bytes, m_options.data());
    // The size test keeps a product without OTP from matching on an empty area.
    if (m_product.system_memory.holds(address, n) || (m_product.otp.size() && m_product.otp.holds(address, n))) {
        // ROM: the bootloader's own code (its contents do not matter here); OTP: never programmed.
        std::fill(out.begin(), out.end(), m_product.otp.contains(address) ? 0xFF : 0x00);
        return true;
    }
    return false;
}

// Reads a little-endian word: bytes 01 02 03 04 give 0x04030201. An unreadable address gives
// 0xFFFFFFFF, which valid_vector_table rejects as a stack pointer because it is not a multiple of
// 4.
std::uint32_t Stm32Memory::word(std::uint32_t address) const
{
    std::uint8_t b[4] = {0, 0, 0, 0};
    if (!read(address, b))
        return 0xFFFFFFFF;
    // The top byte is made unsigned before the shift; as an int, a value of 0x80 or more would
    // reach the sign bit.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
}

// Range and protection are checked before the first byte changes, so those errors leave flash as
// it was. An error from the programming rule comes midway, and units written before it stay
// written.
Stm32Memory::ProgramResult Stm32Memory::program_flash(std::uint32_t address, std::span<const std::uint8_t> data)
{
    const auto n = static_cast<std::uint32_t>(data.size());
    if (!m_product.flash.holds(address, n))
        return ProgramResult::error;
    // Without this return, address + n - 1 below would name the byte before the address.
    if (n == 0)
        return ProgramResult::ok;
    for (std::size_t page = m_product.page_of(address); page <= m_product.page_of(address + n - 1); ++page)
        if (page_write_protected(page))
            return ProgramResult::error;
    const std::size_t offset = address - m_product.flash.start;
    ProgramResult result = ProgramResult::ok;
    switch (m_product.program_rule) {
    case Stm32ProgramRule::clear_bits:
        // Programming can only turn ones into zeros: 0xF0 programmed with 0x3C becomes 0x30, and
        // the result is still ok.
        for (std::size_t i = 0; i < data.size(); ++i)
            m_flash[offset + i] &= data[i];
        break;
    case Stm32ProgramRule::erased_halfwords_only:
        // Half-word programming: the bootloader's writes are word-aligned, so the data covers whole half-words.
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
            std::uint8_t* cell = &m_flash[offset + i];
            const bool erased = cell[0] == 0xFF && cell[1] == 0xFF;
            // A zero half-word is accepted over any content, because it only clears bits.
            const bool zero = data[i] == 0 && data[i + 1] == 0;
            if (!erased && !zero) {
                result = ProgramResult::error;
                break;
            }
            cell[0] = data[i];
            cell[1] = data[i + 1];
        }
        break;
    case Stm32ProgramRule::erased_words_only:
        // Whole words only: with 10 bytes the loop handles offsets 0 and 4 and stops.
        for (std::size_t i = 0; i + 3 < data.size(); i += 4) {
            std::uint8_t* cell = &m_flash[offset + i];
            if (cell[0] | cell[1] | cell[2] | cell[3]) { // not erased: NOTZEROERR, the word stays as it was
                result = ProgramResult::error;
                break;
            }
            std::copy_n(data.begin() + static_cast<long>(i), 4, cell);
        }
        break;
    }
    // Saved after an error as well, since units before the failing one have already changed.
    save_flash(offset, data.size());
    return result;
}

// The caller has to pass a range inside SRAM; the offset is computed without a test.
void Stm32Memory::write_sram(std::uint32_t address, std::span<const std::uint8_t> data)
{
    std::copy(data.begin(), data.end(), m_sram.begin() + (address - m_product.sram.start));
}

void Stm32Memory::clear_sram()
{
    std::fill(m_sram.begin(), m_sram.end(), 0);
}

// One bit covers a group of pages. With 4 pages per bit, page 37 is in group 9, which is bit 1 of
// the second protection byte. Groups beyond the listed bytes count as unprotected.
bool Stm32Memory::page_write_protected(std::size_t page) const
{
    const auto& o = m_product.options;
    const std::size_t group = page / o.pages_per_wrp_bit;
    const std::size_t byte = group / 8;
    if (byte >= o.wrp_offsets.size())
        return false;
    const bool bit = m_options[o.wrp_offsets[byte]] & (1u << (group % 8));
    // Products differ in polarity: where a cleared bit protects, 0xFF leaves all eight groups
    // writable.
    return bit == o.wrp_bit_set_protects;
}

void Stm32Memory::erase_page(std::size_t page)
{
    // Page sizes come from a table and may differ, so start and length are looked up rather than
    // multiplied. Write protection is not consulted here; page_write_protected answers that for
    // the caller.
    const std::size_t offset = m_product.page_start(page) - m_product.flash.start;
    std::fill_n(m_flash.begin() + static_cast<long>(offset), m_product.page_sizes[page], m_product.erased_byte);
    save_flash(offset, m_product.page_sizes[page]);
}

void Stm32Memory::erase_all()
{
    std::fill(m_flash.begin(), m_flash.end(), m_product.erased_byte);
    save_flash(0, m_flash.size());
}

bool Stm32Memory::readout_protected() const
{
    return m_options[m_product.options.rdp_offset] != m_product.options.rdp_level0;
}

// Changes the option byte only; erasing flash when protection is lifted is a separate call to
// erase_all.
void Stm32Memory::set_readout_protection(bool on)
{
    // Level 1 is any value but the level-0 key; the bootloader writes 0x00.
    set_option_byte(m_product.options.rdp_offset, on ? 0x00 : m_product.options.rdp_level0);
    save_options();
}

std::size_t Stm32Memory::protection_groups() const
{
    const auto& o = m_product.options;
    // Rounds up so a partly filled last group counts, then caps at the bits available: 30 pages at
    // 4 per bit need 8 groups, while 128 pages with two protection bytes give 16, not 32.
    return std::min<std::size_t>(o.wrp_offsets.size() * 8, (m_product.page_sizes.size() + o.pages_per_wrp_bit - 1)
                                                      / o.pages_per_wrp_bit);
}

void Stm32Memory::protect_groups(std::span<const std::uint8_t> groups)
{
    const auto& o = m_product.options;
    for (std::uint8_t group : groups) {
        // Group 10 selects the second byte and mask 0x04. A group beyond the table makes at()
        // throw before anything is saved.
        const std::size_t offset = o.wrp_offsets.at(group / 8);
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (group % 8));
        // Other groups keep their state: mask 0x04 turns 0x00 into 0x04 where set bits protect, or
        // 0xFF into 0xFB where cleared bits do.
        set_option_byte(offset, static_cast<std::uint8_t>(o.wrp_bit_set_protects ? m_options[offset] | bit : m_options[offset] & ~bit));
    }
    save_options();
}

void Stm32Memory::remove_write_protection()
{
    const auto& o = m_product.options;
    // Restores just the protection bytes, so readout protection is unaffected.
    for (std::size_t offset : o.wrp_offsets)
        set_option_byte(offset, o.defaults[offset]);
    save_options();
}

void Stm32Memory::write_options(std::uint32_t address, std::span<const std::uint8_t> data)
{
    // Bytes are stored as given, so any complement bytes have to be in the data; set_option_byte
    // is not involved.
    std::copy(data.begin(), data.end(), m_options.begin() + (address - m_product.option_bytes.start));
    save_options();
}

// Keeps the inverted copy in step where the product has one: 0xAA is paired with 0x55. A distance
// of zero means no copy. Saving is left to the caller, which can change several bytes and write
// the file once.
void Stm32Memory::set_option_byte(std::size_t offset, std::uint8_t value)
{
    m_options[offset] = value;
    if (m_product.options.complement_distance)
        m_options[offset + m_product.options.complement_distance] = static_cast<std::uint8_t>(~value);
}

bool Stm32Memory::valid_vector_table(std::uint32_t address) const
{
    const std::uint32_t sp = word(address);
    const std::uint32_t reset = word(address + 4);
    // The stack pointer may equal the end of SRAM because a push decrements it before storing. Bit
    // 0 of the reset vector marks Thumb code and is removed to get the address.
    if (!(sp > m_product.sram.start && sp <= m_product.sram.end && (sp % 4) == 0 && (reset & 1)
          && m_product.flash.contains(reset & ~1u)))
        return false;
    // The first instruction of the reset handler: erased flash there is no instruction, and the core faults.
    const std::uint32_t handler = reset & ~1u;
    const std::uint32_t erased_halfword = 0x0101u * m_product.erased_byte;
    // Picks the handler's half-word out of its aligned word: for 0x08000102 it reads 0x08000100
    // and shifts right by 16.
    return (word(handler & ~3u) >> ((handler & 2u) * 8)) % 0x10000u != erased_halfword;
}

std::optional<std::string> Stm32Memory::firmware_version() const
{
    const std::string_view stamp = kStamp;
    auto at = m_flash.begin() + kVectorHead;
    for (;;) {
        at = std::search(at, m_flash.end(), stamp.begin(), stamp.end());
        if (at == m_flash.end())
            return std::nullopt;
        auto end = at + static_cast<long>(stamp.size());
        auto stop = end;
        while (stop != m_flash.end() && version_character(static_cast<char>(*stop)))
            ++stop;
        // A candidate needs at least one version character and a NUL directly after the run. A
        // format string such as "VELMOR-VERSION=%s" fails here, and the search goes on behind it.
        if (stop != end && stop != m_flash.end() && *stop == 0)
            return std::string(end, stop);
        at = end;
    }
}

void Stm32Memory::save_flash(std::size_t offset, std::size_t length)
{
    if (m_dir.empty())
        return;
    // Opening for both input and output keeps the rest of the file; output alone would truncate
    // it. This mode does not create a missing file.
    std::fstream file(m_dir / "flash.bin", std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(m_flash.data() + offset), static_cast<std::streamsize>(length));
    if (!file) // the device runs inside a libusb call of the host: say so, but keep the chip going
        std::fprintf(stderr, "virtual STM32: cannot write %s\n", (m_dir / "flash.bin").c_str());
}

void Stm32Memory::save_options()
{
    if (m_dir.empty())
        return;
    try {
        write_file(m_dir / "options.bin", m_options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "virtual STM32: %s\n", e.what());
    }
}

} // namespace ft2232h
