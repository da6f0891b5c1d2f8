/*
 * Moves data between an image and the target's memory in blocks sized by the frame limits. Writing
 * takes each block from the parser into a buffer, sends it through the bootloader and, if asked,
 * reads it back and compares it before moving on. Reading goes the other way, from the bootloader
 * through one buffer into a raw binary file. Both walk an address from the range's start towards
 * its end, print progress to the given stream and stop with 1 at the first error they cannot
 * retry.
 */
#include "flashers/stm32/mcuflash_actions.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace stm32 {

void report_empty_image(const std::string& path)
{
    std::fprintf(stderr, "Image \"%s\" holds no data: nothing to write\n", path.c_str());
}

// A failure part-way returns 1 and leaves the blocks written so far in place; nothing is rolled
// back.
int write_action(const McuflashOptions& o, Bootloader& bl, ImageParser& parser, const Range& range, std::FILE* diag)
{
    std::fprintf(diag, "Write to memory\n");
    const bool from_stdin = o.filename == "-";
    // Two bytes less than the frame, rounded down to a multiple of 4: 258 gives 256, 21 gives 16.
    // The option parser refuses a frame below 6, so a block holds at least 4 bytes and the loop
    // always advances.
    const unsigned block = static_cast<unsigned>((o.tx_frame_max - 2) & ~3);
    // A reply frame may be smaller than a block, so one block can take several reads: with 20 and
    // 256, twelve reads of 20 bytes and one of 16.
    const unsigned readback = std::min(static_cast<unsigned>(o.rx_frame_max), block);
    // Larger images are refused before this unless a length was given, and the range ends the writing then.
    const std::uint32_t size =
        from_stdin ? range.end - range.start : static_cast<std::uint32_t>(std::min<std::uint64_t>(parser.size(), UINT32_MAX));

    std::vector<std::uint8_t> buffer(block), check(block);
    // Fills `buffer` with the next `wanted` bytes; false after the failure text. `length` becomes what arrived:
    // standard input ends where it ends, but a file's size promised every byte, so a file that shrank must not
    // end in "Done."; nor may a failed read, from either, pass for the end of the image.
    auto read_block = [&](std::uint32_t offset, std::uint32_t wanted, std::uint32_t& length) {
        length = wanted;
        const int read = parser.read(buffer.data(), length);
        if (read == kParserOk && (from_stdin || length == wanted))
            return true;
        if (read == kParserOk)
            std::fprintf(stderr, "Short read of \"%s\" at offset %u: %u of %u bytes\n", o.filename.c_str(), offset,
                         length, wanted);
        else
            std::fprintf(stderr, "Error reading \"%s\" at offset %u: %s\n", o.filename.c_str(), offset,
                         parser_result_name(read));
        std::fprintf(stderr, "Failed to read input file\n");
        return false;
    };

    // Standard input has no size to look at beforehand: its first block is read before anything is erased, so
    // that an empty stream leaves the flash as it was.
    std::uint32_t length = 0;
    // True while `buffer` holds a block that is not written yet, so that the loop does not read
    // over it.
    bool have_block = false;
    if (from_stdin) {
        if (!read_block(0, std::min(block, range.end - range.start), length))
            return 1;
        if (length == 0) {
            report_empty_image(o.filename);
            return 1;
        }
        have_block = true;
    }

    // A page count of 0 skips the erase just as the switch does.
    if (!range.no_erase && range.page_count != 0) {
        std::fprintf(diag, "Erasing memory\n");
        std::fflush(diag);
        if (bl.erase(range.first_page, range.page_count) != kEngineOk) {
            std::fprintf(stderr, "Failed to erase memory\n");
            return 1;
        }
    }

    std::uint32_t address = range.start;
    std::uint32_t offset = 0;
    while (address < range.end && offset < size) {
        if (!have_block) {
            // The smallest limit wins. A 600-byte file in a larger range, with 256-byte blocks,
            // goes as 256, 256 and 88.
            if (!read_block(offset, std::min({block, range.end - address, size - offset}), length))
                return 1;
            // Standard input that ended exactly on a block boundary arrives here as an empty read,
            // which is a normal end.
            if (length == 0)
                break;
        }
        have_block = false;
        // Each block starts with a fresh failure count. Only a mismatch is retried; a write or
        // read-back that fails ends the run.
        for (int failures = 0;;) {
            if (bl.write_memory(address, buffer.data(), length) != kEngineOk) {
                std::fprintf(stderr, "Failed to write memory at address 0x%08x\n", address);
                return 1;
            }
            if (!o.verify)
                break;
            for (std::uint32_t at = 0; at < length; at += readback) {
                const unsigned n = std::min(readback, length - at);
                if (bl.read_memory(address + at, check.data() + at, n) != kEngineOk) {
                    std::fprintf(stderr, "Failed to read memory at address 0x%08x\n", address + at);
                    return 1;
                }
            }
            // Only the first `length` bytes count, as the rest of `check` may be left from an
            // earlier block.
            const auto diff = std::mismatch(buffer.begin(), buffer.begin() + length, check.begin());
            if (diff.first == buffer.begin() + length)
                break;
            // With a retry count of 10 a block is written at most 11 times; with 0 the first
            // mismatch is final.
            if (++failures > o.retry) {
                const auto at = static_cast<std::uint32_t>(diff.first - buffer.begin());
                std::fprintf(stderr, "Failed to verify at address 0x%08x, expected 0x%02x and found 0x%02x\n",
                             address + at, *diff.first, *diff.second);
                return 1;
            }
        }
        address += length;
        offset += length;
        // For standard input the percentage is of the range, not of the stream: 1000 bytes into a
        // 65536-byte range end at 1.53%.
        std::fprintf(diag, "Wrote %saddress 0x%08x (%.2f%%)\n", o.verify ? "and verified " : "", address,
                     100.0 * offset / size);
        std::fflush(diag);
        // A short block is the last one, so standard input is not asked again after its end.
        if (length < block)
            break;
    }
    std::fprintf(diag, "Done.\n");
    return 0;
}

int read_action(const McuflashOptions& o, Bootloader& bl, const Range& range, std::FILE* diag)
{
    std::fprintf(diag, "Memory read\n");
    auto file = make_binary_parser();
    if (!file) {
        std::fprintf(stderr, "%s Parser failed to initialize\n", "Raw BINARY");
        return 1;
    }
    // The output is opened before the target is read, so a bad path fails without any memory
    // transfer.
    if (const int r = file->open(o.filename, true); r != kParserOk) {
        std::fprintf(stderr, "%s ERROR: %s\n", file->name(), parser_result_name(r));
        if (r == kParserSystemError)
            std::perror(o.filename.c_str());
        return 1;
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(o.rx_frame_max));
    const std::uint32_t total = range.end - range.start;
    std::uint32_t address = range.start;
    while (address < range.end) {
        // The last piece is cut to the range: 1024 bytes in frames of 100 take ten full reads and
        // one of 24.
        const unsigned n = std::min<std::uint32_t>(static_cast<std::uint32_t>(o.rx_frame_max), range.end - address);
        if (bl.read_memory(address, buffer.data(), n) != kEngineOk) {
            std::fprintf(stderr, "Failed to read memory at address 0x%08x, target write-protected?\n", address);
            file->close();
            return 1;
        }
        if (file->write(buffer.data(), n) != kParserOk) {
            std::fprintf(stderr, "Failed to write data to file\n");
            file->close();
            return 1;
        }
        address += n;
        // The carriage return redraws one line in place; with no newline to push it out, the text
        // needs the flush below.
        std::fprintf(diag, "\rRead address 0x%08x (%.2f%%) ", address, 100.0 * (address - range.start) / total);
        std::fflush(diag);
    }
    file->close();
    std::fprintf(diag, "Done.\n");
    return 0;
}

} // namespace stm32
