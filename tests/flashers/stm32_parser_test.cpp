/*
 * Feeds the HEX and binary image parsers small files built in temporary directories and checks
 * their result codes, base address, size and bytes. Most HEX cases join records into one text and
 * go through parse_hex, which opens, reads and closes a fresh parser and hands back a Parsed. The
 * binary cases drive the parser directly, because they read in pieces, write, or expect a refused
 * open. One HEX case uses a FIFO and a writer thread in place of a file, to observe when the
 * parser stops reading.
 */
#include "flashers/stm32/device_table.hpp"
#include "flashers/stm32/image_parser.hpp"
#include "stm32_test_images.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace stm32;

namespace {

std::string record(unsigned type, unsigned address, const std::vector<std::uint8_t>& data)
{
    return hex_record(type, address, data);
}
std::string linear(unsigned upper) { return hex_linear(upper); }
const std::string kEnd = kHexEnd;

// After a failed open only the result has meaning: base stays 0 and bytes stays empty.
struct Parsed {
    int result;
    std::uint32_t base = 0;
    std::vector<std::uint8_t> bytes;
};

// The directory is declared before the parser, so it is destroyed after it and the file exists for
// as long as the parser does. The parser is closed after a refused open too.
Parsed parse_hex(const std::string& text)
{
    TempDir dir;
    auto parser = make_hex_parser();
    Parsed parsed{parser->open(dir.write("image.hex", text).string(), false), 0, {}};
    if (parsed.result == kParserOk) {
        parsed.base = parser->base();
        parsed.bytes.resize(parser->size());
        // The length goes in as the room in the buffer and comes back as the number of bytes
        // delivered, so it is compared with the size once more after the read.
        std::uint32_t length = parser->size();
        EXPECT_EQ(parser->read(parsed.bytes.data(), length), kParserOk);
        EXPECT_EQ(length, parser->size());
    }
    parser->close();
    return parsed;
}

} // namespace

TEST(HexParser, LinearAddressSetsTheBaseAndDataFollow)
{
    const auto parsed = parse_hex(linear(0x0800) + record(0, 0, {1, 2, 3, 4}) + record(0, 4, {5, 6}) + kEnd);
    ASSERT_EQ(parsed.result, kParserOk);
    EXPECT_EQ(parsed.base, 0x08000000u);
    EXPECT_EQ(parsed.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(HexParser, HolesBetweenRecordsReadAsErasedFlash)
{
    const auto parsed = parse_hex(linear(0x0800) + record(0, 0x10, {0xAA}) + record(0, 0x14, {0xBB}) + kEnd);
    ASSERT_EQ(parsed.result, kParserOk);
    // The base is the address of the first data byte, not the 0x08000000 of the extended address
    // record. The single bytes at 0x10 and 0x14 leave 0x11 to 0x13 open, which gives three 0xFF.
    EXPECT_EQ(parsed.base, 0x08000010u);
    EXPECT_EQ(parsed.bytes, (std::vector<std::uint8_t>{0xAA, 0xFF, 0xFF, 0xFF, 0xBB}));
}

TEST(HexParser, NextLinearSegmentContinuesAtItsAbsoluteAddress)
{
    // Data at the end of the first 64 KiB and at the start of the next one, and a record after a repeated
    // extended address: each byte lands at its own address.
    const auto parsed = parse_hex(linear(0x0800) + record(0, 0xFFFE, {1, 2}) + linear(0x0801) + record(0, 0, {3})
                                  + linear(0x0801) + record(0, 4, {4}) + kEnd);
    ASSERT_EQ(parsed.result, kParserOk);
    EXPECT_EQ(parsed.base, 0x0800FFFEu);
    // Counted from the base 0x0800FFFE, byte 3 at 0x08010000 is offset 2 and byte 4 at 0x08010004
    // is offset 6, so offsets 3 to 5 are filler.
    EXPECT_EQ(parsed.bytes, (std::vector<std::uint8_t>{1, 2, 3, 0xFF, 0xFF, 0xFF, 4}));
}

TEST(HexParser, SegmentAddressAndRecordsAfterTheEndRecord)
{
    // Extended segment 0x1000 -> 0x10000; anything after the end-of-file record is ignored.
    const auto parsed = parse_hex(record(2, 0, {0x10, 0x00}) + record(0, 2, {7, 8}) + kEnd + "garbage");
    ASSERT_EQ(parsed.result, kParserOk);
    EXPECT_EQ(parsed.base, 0x10002u);
    EXPECT_EQ(parsed.bytes, (std::vector<std::uint8_t>{7, 8}));
}

TEST(HexParser, MissingEndRecordIsAccepted)
{
    const auto parsed = parse_hex(record(0, 0, {9}));
    ASSERT_EQ(parsed.result, kParserOk);
    EXPECT_EQ(parsed.bytes, std::vector<std::uint8_t>{9});
}

struct InvalidHexCase {
    const char* what;
    std::string text;
};

// GoogleTest finds this overload by the argument's type and prints the short description in place
// of the raw bytes of the struct.
void PrintTo(const InvalidHexCase& c, std::ostream* os)
{
    *os << c.what;
}

class InvalidHex : public ::testing::TestWithParam<InvalidHexCase> {};

TEST_P(InvalidHex, IsInvalidFile)
{
    EXPECT_EQ(parse_hex(GetParam().text).result, kParserInvalidFile);
}

// Worked numbers for the less obvious cases: the bytes 01 00 00 00 01 add up to 2, so the right
// checksum is FE, not FF. Two bytes at 4 end at 6, so a record at 5 overlaps them. From 0x08000000
// to 0x09000000 is 16 MiB, more than the 2 MiB of the largest flash, and is refused even with no
// data behind it. 32 bytes at 0xFFFFFFF0 run 16 bytes beyond 32-bit addresses.
INSTANTIATE_TEST_SUITE_P(
    Records, InvalidHex,
    ::testing::Values(
        InvalidHexCase{"wrong checksum", ":0100000001FF\n" + kEnd},
        InvalidHexCase{"non-hex digit", ":01000000G1FE\n" + kEnd},
        InvalidHexCase{"stray character between records", record(0, 0, {1}) + "x" + record(0, 1, {2}) + kEnd},
        InvalidHexCase{"short record", ":0100"},
        InvalidHexCase{"data below the end of the previous record", record(0, 4, {1, 2}) + record(0, 5, {3}) + kEnd},
        InvalidHexCase{"extended address below the base", linear(0x0800) + record(0, 0, {1}) + linear(0x0700) + kEnd},
        InvalidHexCase{"unknown record type", record(6, 0, {}) + kEnd},
        InvalidHexCase{"extended address past any flash", linear(0x0800) + record(0, 0, {1}) + linear(0x4800)
                                                               + record(0, 0, {2}) + kEnd},
        InvalidHexCase{"gap past any flash", linear(0x0800) + record(0, 0, {1}) + linear(0x0900) + kEnd},
        InvalidHexCase{"data past the end of the address space",
                       linear(0xFFFF) + record(0, 0xFFF0, std::vector<std::uint8_t>(32, 1)) + kEnd}),
    [](const auto& info) {
        std::string name = info.param.what;
        // GoogleTest takes only letters, digits and underscores here, so "non-hex digit" becomes
        // "non_hex_digit". Descriptions must still differ after this replacement, since test names
        // have to be unique.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// The HEX parser is tried first on every image: a binary must be refused at its first byte, not read whole
// into memory first. A FIFO shows it: its writer keeps its end open after one byte, so a parser that reads
// to the end waits until the writer gives up.
TEST(HexParser, BinaryIsRefusedAtItsFirstByteNotReadToItsEnd)
{
    TempDir dir;
    const std::string fifo = (dir.path() / "image.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::promise<void> answered;
    std::atomic<bool> writer_closed{false};
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of
    // its own.
    std::thread writer([&fifo, &writer_closed, answered = answered.get_future()] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // waits for the parser to open its end
        if (fd < 0)
            return;
        const char stack_pointer_low_byte = 0x00;
        EXPECT_EQ(::write(fd, &stack_pointer_low_byte, 1), 1);
        // At most a few seconds, so that a parser that waits for the end cannot hang the test.
        answered.wait_for(std::chrono::seconds(5));
        // Set before the close: a parser that returns because it saw the end of the file then
        // finds the flag already true.
        writer_closed = true;
        ::close(fd);
    });

    auto parser = make_hex_parser();
    const int result = parser->open(fifo, false);
    // The flag is read before the promise is fulfilled. In the other order the released writer
    // could set it first and make a prompt refusal look late.
    const bool closed_before_the_answer = writer_closed;
    answered.set_value();
    writer.join();
    EXPECT_EQ(result, kParserInvalidFile);
    EXPECT_FALSE(closed_before_the_answer) << "the parser read on to the end of the file";
}

TEST(HexParser, LargestImageOfTheTableStillFits)
{
    EXPECT_EQ(largest_flash_size(), 2u * 1024 * 1024);
    // The last byte lies at 0x081FFFFF, so the span from 0x08000000 is 0x200000 bytes, exactly 2
    // MiB: the limit itself is still accepted.
    const auto parsed = parse_hex(linear(0x0800) + record(0, 0, {1}) + linear(0x081F) + record(0, 0xFFFF, {2}) + kEnd);
    ASSERT_EQ(parsed.result, kParserOk);
    EXPECT_EQ(parsed.bytes.size(), largest_flash_size());
}

TEST(HexParser, CanOnlyRead)
{
    TempDir dir;
    auto parser = make_hex_parser();
    EXPECT_EQ(parser->open((dir.path() / "out.hex").string(), true), kParserCanOnlyRead);
    EXPECT_EQ(parser->write(reinterpret_cast<const std::uint8_t*>("x"), 1), kParserCanOnlyRead);
    EXPECT_EQ(parser->open((dir.path() / "missing.hex").string(), false), kParserSystemError);
}

TEST(BinaryParser, ReadsTheFileInPiecesWithBaseZero)
{
    TempDir dir;
    const std::string content = pattern_bytes(1000, 3);
    auto parser = make_binary_parser();
    ASSERT_EQ(parser->open(dir.write("app.bin", content).string(), false), kParserOk);
    EXPECT_EQ(parser->base(), 0u);
    EXPECT_EQ(parser->size(), 1000u);
    std::string read;
    std::uint8_t piece[256];
    // A piece shorter than the buffer ends the loop. 1000 bytes arrive as three pieces of 256 and
    // one of 232.
    for (std::uint32_t length = sizeof(piece); length == sizeof(piece);) {
        length = sizeof(piece);
        ASSERT_EQ(parser->read(piece, length), kParserOk);
        read.append(reinterpret_cast<char*>(piece), length);
    }
    EXPECT_EQ(read, content);
    EXPECT_EQ(parser->write(piece, 1), kParserCanOnlyRead);
    parser->close();
}

TEST(BinaryParser, WritesCountTheSizeAndReadingIsRefused)
{
    TempDir dir;
    const auto path = dir.path() / "dump.bin";
    auto parser = make_binary_parser();
    ASSERT_EQ(parser->open(path.string(), true), kParserOk);
    const std::uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(parser->write(data, 3), kParserOk);
    EXPECT_EQ(parser->write(data, 2), kParserOk);
    EXPECT_EQ(parser->size(), 5u);
    std::uint8_t buffer[4];
    std::uint32_t length = 4;
    EXPECT_EQ(parser->read(buffer, length), kParserCanOnlyWrite);
    parser->close();
    // The size on disk is checked only after close, when all five bytes have to be in the file.
    EXPECT_EQ(std::filesystem::file_size(path), 5u);
}

TEST(BinaryParser, OpenFailures)
{
    TempDir dir;
    auto parser = make_binary_parser();
    // A missing file is an invalid file here, while the HEX parser reports a system error for it.
    // Callers can't treat the two codes alike.
    EXPECT_EQ(parser->open((dir.path() / "missing.bin").string(), false), kParserInvalidFile);
    EXPECT_EQ(parser->open((dir.path() / "no" / "such" / "dir.bin").string(), true), kParserSystemError);
}

TEST(ParserResultName, NamesEveryCode)
{
    EXPECT_STREQ(parser_result_name(0), "OK");
    EXPECT_STREQ(parser_result_name(1), "System Error");
    EXPECT_STREQ(parser_result_name(2), "Invalid File");
    EXPECT_STREQ(parser_result_name(3), "Parser can only write");
    EXPECT_STREQ(parser_result_name(4), "Parser can only read");
    // 9 stands for a code outside the known range, which still has to give a printable text.
    EXPECT_STREQ(parser_result_name(9), "Unknown Error");
}
