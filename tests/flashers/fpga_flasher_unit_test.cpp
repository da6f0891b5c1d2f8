// The parts of the FPGA flasher and the SPI-flash programmer that need no bridge.
#include "flashers/flasher_factory.hpp"
#include "flashers/fpga_flasher.hpp"
#include "flashers/ftdi_flash.hpp"
#include "flashers/spi_nor_id.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <tuple>

namespace {

using Report = std::tuple<IFlasher::State, int, int, int, bool>;

std::string bytes(std::size_t count, char value)
{
    return std::string(count, value);
}

} // namespace

struct LengthCase {
    const char* name;
    std::string content;
    int length;
};

void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.name;
}

class ImageLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ImageLength, LeavesOutTrailingBlankBlocks)
{
    TempDir dir;
    const auto path = dir.write("image.bin", GetParam().content);
    EXPECT_EQ(FtdiFlash::image_length(path.string()), GetParam().length);
}


INSTANTIATE_TEST_SUITE_P(
    FtdiFlash, ImageLength,
    ::testing::Values(LengthCase{"Empty", "", 0},
                      LengthCase{"OneBlankBlock", bytes(256, '\xFF'), 0},
                      LengthCase{"DataThenTwoBlankBlocks", bytes(256, 'a') + bytes(512, '\xFF'), 256},
                      LengthCase{"BlankBlockBetweenDataBlocksStays", bytes(256, 'a') + bytes(256, '\xFF') + bytes(256, 'b'), 768},
                      LengthCase{"OneDataByteInTheLastBlock", bytes(256, 'a') + bytes(255, '\xFF') + "x", 512},
                      // A short last block with data keeps every blank block before it.
                      LengthCase{"ShortDataBlockKeepsBlankBlocks", bytes(256, 'a') + bytes(512, '\xFF') + "xyz", 771},
                      // A short blank last block is no full block: it stays, and so do the blank blocks before it.
                      LengthCase{"ShortBlankLastBlock", bytes(256, 'a') + bytes(256, '\xFF') + bytes(10, '\xFF'), 10 + 256},
                      LengthCase{"NoMultipleOf256", bytes(300, 'a'), 300}),
    [](const auto& info) { return std::string(info.param.name); });

// Sizes past 32 bits come back whole, so that the flasher's size checks refuse them. Sparse files of zeros
// take no disk space, and zeros are no blank blocks.
TEST(FtdiFlash, ImageLengthOfFilesOf2GiBAndMoreIsNotCutTo32Bits)
{
    TempDir dir;
    const auto path = dir.write("huge.bin", "");
    for (const std::int64_t size : {(std::int64_t{1} << 31) + 512, (std::int64_t{1} << 32) + 512}) {
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
        EXPECT_EQ(FtdiFlash::image_length(path.string()), size);
    }
}

TEST(FtdiFlash, ImageLengthOfAnUnopenableFileNamesFileAndReason)
{
    TempDir dir;
    const std::string path = (dir.path() / "missing.bin").string();
    try {
        FtdiFlash::image_length(path);
        ADD_FAILURE() << "no error";
    } catch (const FtdiFlash::Error& error) {
        EXPECT_EQ(std::string(error.what()), "Can't open " + path + " for reading: No such file or directory");
    }
}

TEST(FtdiFlash, ReverseBitsMirrorsEveryByte)
{
    EXPECT_EQ(FtdiFlash::reverse_bits(0x01), 0x80);
    EXPECT_EQ(FtdiFlash::reverse_bits(0x80), 0x01);
    EXPECT_EQ(FtdiFlash::reverse_bits(0x12), 0x48);
    for (int value = 0; value < 256; ++value)
        EXPECT_EQ(FtdiFlash::reverse_bits(FtdiFlash::reverse_bits(static_cast<std::uint8_t>(value))), value);
}

struct IdCase {
    std::uint32_t id;
    bool absent;
    long long capacity; // 0: none announced
};

TEST(SpiNorId, AbsenceAndAnnouncedCapacity)
{
    const IdCase cases[] = {
        {0xFFFFFF, true, 0},           {0x000000, true, 0},
        {0xEF4015, false, 2 << 20},    // W25Q16JV
        {0xEF4016, false, 4 << 20},    // W25Q32JV
        {0x20BA16, false, 4 << 20},    // Micron N25Q032
        {0xEF4018, false, 16 << 20},   // W25Q128JV: the largest with 3-byte addresses
        {0x20BA20, false, 0},          // Micron 512 Mbit: another capacity scheme
        {0xC22819, false, 0},          // beyond 3-byte addressing
        {0x1F8501, false, 0},          // Adesto: no power-of-two capacity byte
        {0x010214, false, 2 << 20},    // Spansion S25FL016A: its byte counts megabits
        {0x010216, false, 8 << 20},    // Spansion S25FL064P
        {0x012018, false, 16 << 20},   // Spansion S25FL128P: the common scheme
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spi_nor_id_absent(c.id), c.absent) << std::hex << c.id;
        EXPECT_EQ(spi_nor_capacity(c.id).value_or(0), c.capacity) << std::hex << c.id;
    }
}

// The programmer's phases map to the flasher's states, weighted 50, 700 and 250 thousandths.
TEST(FpgaFlasher, OnProgressWeighsThePhases)
{
    FpgaFlasher flasher(0x0403, 0x6010, 2, "1-5");
    std::vector<Report> reports;
    flasher.set_progress_callback([&](IFlasher::State s, int p, int d, int t, bool c) { reports.emplace_back(s, p, d, t, c); });
    flasher.on_progress(FtdiFlash::Erase, 0x10000, 0x20000);
    flasher.on_progress(FtdiFlash::Program, 100, 1000);
    flasher.on_progress(FtdiFlash::Verify, 999, 1000);
    flasher.on_progress(FtdiFlash::Read, 5, 10);
    flasher.on_progress(FtdiFlash::Erase, 0, 0); // an empty image: total 0
    flasher.on_progress(static_cast<FtdiFlash::State>(7), 1, 2); // no phase of the programmer: ignored
    const std::vector<Report> expected = {{IFlasher::Erasing, 25, 0x10000, 0x20000, false},
                                          {IFlasher::Programming, 70, 100, 1000, false},
                                          {IFlasher::Verifying, 249, 999, 1000, false},
                                          {IFlasher::Reading, 0, 5, 10, false},
                                          {IFlasher::Erasing, 0, 0, 0, false}};
    EXPECT_EQ(reports, expected);
}

// 16 MiB (the largest 3-byte-address flash) times the programming weight does not fit in 32 bits.
TEST(FpgaFlasher, OnProgressOfALargeImageDoesNotOverflow)
{
    FpgaFlasher flasher(0x0403, 0x6010, 2, "1-5");
    std::vector<int> values;
    flasher.set_progress_callback([&](IFlasher::State, int p, int, int, bool) { values.push_back(p); });
    const int total = 16 * 1024 * 1024;
    flasher.on_progress(FtdiFlash::Program, total / 2, total);
    flasher.on_progress(FtdiFlash::Program, total, total);
    EXPECT_EQ(values, std::vector<int>({350, 700}));
}

TEST(CreateFlasher, FpgaFlasherTakesTheUsbParameters)
{
    const nlohmann::json connection = {
        {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", 1}, {"location", "1-2.3"}, {"delay_before", "5000"}}}};
    const auto flasher = create_flasher(connection, {{"method", "fpgaflasher"}});
    const auto* fpga = dynamic_cast<const FpgaFlasher*>(flasher.get());
    ASSERT_NE(fpga, nullptr);
    EXPECT_EQ(fpga->vid(), 0x0403);
    EXPECT_EQ(fpga->pid(), 0x6010);
    EXPECT_EQ(fpga->interface(), 1);
    EXPECT_EQ(fpga->location(), "1-2.3");
    EXPECT_EQ(flasher->m_delay_before, 5000);
}
