// Erase, checksum and reset: the bootloader operations that take several commands or wait long.
#include "flashers/stm32/bootloader.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace stm32 {

namespace {

constexpr unsigned kMassEraseTimeoutS = 35;
constexpr unsigned kPageEraseTimeoutS = 5;
// Largest number of pages one Extended Erase command carries.
constexpr std::uint32_t kPagesPerCommand = 511;
// Erase (0x43) sends N = pages - 1 and the page numbers in single bytes, and N = 0xFF asks for a global erase:
// at most 255 pages per command, and only pages 0 to 255 can be named at all.
constexpr std::uint32_t kPagesPerByteCommand = 255;
constexpr std::uint32_t kLastBytePage = 0xFF;

std::uint8_t xor_of(const std::vector<std::uint8_t>& bytes)
{
    std::uint8_t sum = 0;
    for (const std::uint8_t b : bytes)
        sum ^= b;
    return sum;
}

// Thumb routines that the reset runs from RAM (the image adds the initial stack and the entry point).
// Plain: SCB->AIRCR = 0x05FA0004 (system reset request), then loop.
const std::uint8_t kResetPlain[] = {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7,
                                    0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05};
// Option reload: FLASH_CR = OBL_LAUNCH (0x2000 at 0x40022010), then loop.
const std::uint8_t kResetOptionReload[] = {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7,
                                           0x10, 0x20, 0x02, 0x40, 0x00, 0x20, 0x00, 0x00};
// Flash-empty: make FLASH_SR's empty flag (bit 17 at 0x40022010) match whether the first flash word is
// programmed, then the system reset request.
const std::uint8_t kResetFixEmpty[] = {
    0x08, 0x48, 0x00, 0x68, 0x01, 0x30, 0x41, 0x1E, 0x88, 0x41, 0x07, 0x49, 0x07, 0x4A, 0x0B, 0x68,
    0x13, 0x40, 0x5C, 0x1E, 0xA3, 0x41, 0x98, 0x42, 0x00, 0xD1, 0x0A, 0x60, 0x04, 0x48, 0x05, 0x49,
    0x01, 0x60, 0xFE, 0xE7, 0x00, 0x00, 0x00, 0x08, 0x10, 0x20, 0x02, 0x40, 0x00, 0x00, 0x02, 0x00,
    0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05};

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

int Bootloader::mass_erase()
{
    if (send_command(cmd.er) != kEngineOk) {
        std::fprintf(stderr, "Can't initiate chip mass erase!\n");
        return kEngineError;
    }
    if (cmd.er == 0x43) {
        const int r = send_command(0xFF, kMassEraseTimeoutS);
        if (r != kEngineOk && (m_port.flags() & kPortStretchWarn))
            stretch_note("mass erase");
        return r;
    }
    const std::uint8_t global[3] = {0xFF, 0xFF, 0x00};
    if (m_port.write(global, sizeof(global)) != kPortOk) {
        std::fprintf(stderr, "Mass erase error.\n");
        return kEngineError;
    }
    const int r = get_ack(kMassEraseTimeoutS);
    if (r != kEngineOk) {
        std::fprintf(stderr, "Mass erase failed. Try specifying the number of pages to be erased.\n");
        if ((m_port.flags() & kPortStretchWarn) && cmd.er != 0x45)
            stretch_note("mass erase");
    }
    return r;
}

int Bootloader::page_erase(std::uint32_t first_page, std::uint32_t count)
{
    const bool extended = cmd.er != 0x43;
    const bool count_acked = m_port.flags() & kPortNpagesAcked;
    // Refused before any page is erased: a page number cut to 8 bits would erase a page the image does not cover.
    if (!extended && count > 0 && first_page + count - 1 > kLastBytePage) {
        std::fprintf(stderr, "Error: ERASE command 0x43 cannot erase page %u (pages 0 to 255 only)\n",
                     std::max(first_page, kLastBytePage + 1));
        return kEngineError;
    }
    while (count > 0) {
        const std::uint32_t chunk = std::min(count, extended ? kPagesPerCommand : kPagesPerByteCommand);
        if (send_command(cmd.er) != kEngineOk) {
            std::fprintf(stderr, "Can't initiate chip page erase!\n");
            return kEngineError;
        }
        std::vector<std::uint8_t> head, pages;
        if (extended) {
            head = {static_cast<std::uint8_t>((chunk - 1) >> 8), static_cast<std::uint8_t>(chunk - 1)};
            for (std::uint32_t p = first_page; p < first_page + chunk; ++p) {
                pages.push_back(static_cast<std::uint8_t>(p >> 8));
                pages.push_back(static_cast<std::uint8_t>(p));
            }
        } else {
            head = {static_cast<std::uint8_t>(chunk - 1)};
            for (std::uint32_t p = first_page; p < first_page + chunk; ++p)
                pages.push_back(static_cast<std::uint8_t>(p));
        }
        const char* count_failed = extended ? "Extended erase failed sending number of pages." : "Erase failed sending number of pages.";
        const char* count_nack = extended ? "Extended erase failed, no ack after number of pages." : "Erase failed, no ack after number of pages.";
        const char* list_failed = extended ? "Extended erase failed sending list of pages.\n" : "Erase failed sending list of pages.\n";

        std::vector<std::uint8_t> frame;
        if (count_acked) {
            // The count goes first with its own checksum and is acknowledged before the list.
            // One count byte is sent twice (it is its own checksum); two bytes are followed by their XOR.
            std::vector<std::uint8_t> counted = head;
            counted.push_back(extended ? xor_of(head) : head[0]);
            if (m_port.write(counted.data(), counted.size()) != kPortOk) {
                std::fprintf(stderr, "%s\n", count_failed);
                return kEngineError;
            }
            if (get_ack(0) != kEngineOk) {
                std::fprintf(stderr, "%s\n", count_nack);
                return kEngineError;
            }
            frame = pages;
            frame.push_back(xor_of(pages));
        } else {
            frame = head;
            frame.insert(frame.end(), pages.begin(), pages.end());
            frame.push_back(xor_of(frame));
        }
        if (m_port.write(frame.data(), frame.size()) != kPortOk) {
            std::fprintf(stderr, "%s", list_failed);
            return kEngineError;
        }
        const int r = get_ack(kPageEraseTimeoutS * chunk);
        if (r != kEngineOk) {
            std::fprintf(stderr, extended ? "Extended erase failed. Check the maximum pages your device supports.\n"
                                          : "Erase failed.\n");
            if ((m_port.flags() & kPortStretchWarn) && (!extended || cmd.er != 0x45))
                stretch_note("erase");
            return r;
        }
        first_page += chunk;
        count -= chunk;
    }
    return kEngineOk;
}

int Bootloader::erase(std::uint32_t first_page, std::uint32_t count)
{
    if (count == 0 || first_page > 0xFFFF || (count != kMassErase && first_page + count > 0xFFFF))
        return kEngineOk;
    if (cmd.er == 0xFF) {
        std::fprintf(stderr, "Error: ERASE command not implemented in bootloader.\n");
        return kEngineNoCommand;
    }
    if (count == kMassErase) {
        if (!(dev->flags & kFlagNoMassErase))
            return mass_erase();
        // No mass erase on this family: every page up to the end of the flash, one by one.
        count = address_to_page_up(*dev, dev->fl_end) - first_page;
    }
    return page_erase(first_page, count);
}

int Bootloader::checksum(std::uint32_t address, std::uint32_t length, std::uint32_t& crc)
{
    if ((address & 3) || (length & 3)) {
        std::fprintf(stderr, "Start and end addresses must be 4 byte aligned\n");
        return kEngineError;
    }
    if (cmd.crc != 0xFF) {
        if (const int r = send_command(cmd.crc); r != kEngineOk)
            return r;
        if (const int r = send_address(address); r != kEngineOk)
            return r;
        if (const int r = send_address(length); r != kEngineOk)
            return r;
        if (const int r = get_ack(0); r != kEngineOk)
            return r;
        std::uint8_t reply[5];
        if (m_port.read(reply, sizeof(reply)) != kPortOk)
            return kEngineError;
        if ((reply[0] ^ reply[1] ^ reply[2] ^ reply[3]) != reply[4])
            return kEngineError;
        crc = std::uint32_t{reply[0]} << 24 | std::uint32_t{reply[1]} << 16 | std::uint32_t{reply[2]} << 8 | reply[3];
        return kEngineOk;
    }
    // No Get Checksum: read the memory and compute the hardware CRC here.
    crc = kCrcInit;
    std::uint8_t piece[256];
    const std::uint32_t start = address, total = length;
    while (length > 0) {
        const unsigned n = std::min<std::uint32_t>(length, sizeof(piece));
        if (read_memory(address, piece, n) != kEngineOk) {
            std::fprintf(stderr, "Failed to read memory at address 0x%08x, target write-protected?\n", address);
            return kEngineError;
        }
        crc = stm32_crc(crc, piece, n);
        address += n;
        length -= n;
        std::fprintf(stderr, "\rCRC address 0x%08x (%.2f%%) ", address, 100.0 * (address - start) / total);
    }
    std::fprintf(stderr, "Done.\n");
    return kEngineOk;
}

int Bootloader::reset()
{
    const std::uint8_t* routine = kResetPlain;
    std::size_t routine_size = sizeof(kResetPlain);
    if (dev->flags & kFlagObligatoryReload) {
        routine = kResetOptionReload;
        routine_size = sizeof(kResetOptionReload);
    } else if (dev->flags & kFlagFixEmptyFlag) {
        routine = kResetFixEmpty;
        routine_size = sizeof(kResetFixEmpty);
    }
    const std::uint32_t address = dev->ram_start;
    if (address & 3) {
        std::fprintf(stderr, "Error: code address must be 4 byte aligned\n");
        return kEngineError;
    }
    std::vector<std::uint8_t> image;
    put_le32(image, 0x20002000);  // initial stack
    put_le32(image, address + 9); // entry point: the routine after the two words, Thumb
    image.insert(image.end(), routine, routine + routine_size);
    for (std::size_t at = 0; at < image.size(); at += 256) {
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(256, image.size() - at));
        if (const int r = write_memory(address + static_cast<std::uint32_t>(at), image.data() + at, n); r != kEngineOk)
            return r;
    }
    return go(address);
}

} // namespace stm32
