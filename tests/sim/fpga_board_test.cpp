// The virtual FPGA on channel B: it loads its configuration from the SPI flash when its reset is released, and
// the command firmware on channel A reports what it loaded.

#include "fpga_board_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace spi_test;

namespace {

constexpr std::uint8_t kSync[] = {0xAA, 0x99, 0x55, 0x66};

Bytes file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

// At power-up the FPGA loads what the flash holds and the record shows its stamp, keeping the board's "hw".
TEST_F(FpgaBoardTest, LoadsAtPowerUpAndReportsTheStampedVersion)
{
    configure({{"seed_image", seed_file(fpga_image("2.3.4-rc1"))}});
    const auto id = identity();
    ASSERT_TRUE(id.contains("fpga")) << id.dump();
    EXPECT_EQ(id["fpga"]["fw"], "2.3.4-rc1");
    EXPECT_EQ(id["fpga"]["hw"], 3);
    EXPECT_EQ(id["model"], "VX-1");
}

// The flasher's sequence: hold the FPGA in reset (it loses its configuration), write a new image with its bits
// reversed, release the reset: the FPGA now reports the new version.
TEST_F(FpgaBoardTest, ReloadsWhenItsResetIsReleased)
{
    configure({{"seed_image", seed_file(fpga_image("1.0.0"))}});
    BitbangHost host;
    ASSERT_TRUE(host.ready());
    host.set_fpga_running(false);
    EXPECT_FALSE(identity().contains("fpga"));

    const Bytes image = fpga_image("1.1.0", 3000);
    host.write_enable();
    host.erase(0xD8, 0);
    ASSERT_TRUE(host.wait_ready());
    host.program(0, bit_reversed(image));
    EXPECT_FALSE(identity().contains("fpga")); // still held in reset

    host.set_fpga_running(true);
    const auto id = identity();
    ASSERT_TRUE(id.contains("fpga")) << id.dump();
    EXPECT_EQ(id["fpga"]["fw"], "1.1.0");
    EXPECT_EQ(id["fpga"]["hw"], 3);
}

// The demo's FPGA images carry the header and the stamp of their version.
TEST_F(FpgaBoardTest, DemoImagesLoad)
{
    for (const char* version : {"1.0.0", "1.1.0"}) {
        const auto file = std::filesystem::path(VELMOR_SOURCE_DIR) / "demo" / "firmware" /
                          (std::string("velmor-demo-fpga-") + version + ".bin");
        std::filesystem::remove(flash_file());
        configure({{"seed_image", seed_file(file_bytes(file))}});
        const auto id = identity();
        ASSERT_TRUE(id.contains("fpga")) << version << ": " << id.dump();
        EXPECT_EQ(id["fpga"]["fw"], version);
    }
}

struct BadImageCase {
    const char* name;
    Bytes flash; // the flash contents as they lie in the chip (empty: erased)
};

void PrintTo(const BadImageCase& c, std::ostream* os)
{
    *os << c.name;
}

class FpgaBadImages : public FpgaBoardTest, public ::testing::WithParamInterface<BadImageCase> {};

// An FPGA that cannot load its configuration leaves no "fpga" member in the record, like a dead FPGA.
TEST_P(FpgaBadImages, LeaveNoFpgaMember)
{
    if (GetParam().flash.empty())
        configure();
    else
        configure({{"seed_flash", seed_file(GetParam().flash)}});
    const auto id = identity();
    ASSERT_TRUE(id.is_object());
    EXPECT_EQ(id["model"], "VX-1");
    EXPECT_FALSE(id.contains("fpga")) << id.dump();
}

namespace {

Bytes with_stamp(const std::string& stamp_text)
{
    Bytes image{0xAA, 0x99, 0x55, 0x66, 0x00, 0x01};
    image.insert(image.end(), stamp_text.begin(), stamp_text.end());
    image.push_back(0x00);
    return bit_reversed(image);
}

Bytes without_sync()
{
    Bytes image = fpga_image("1.0.0");
    image[0] = 0x00;
    return bit_reversed(image);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Images, FpgaBadImages,
    ::testing::Values(BadImageCase{"ErasedFlash", {}},
                      BadImageCase{"NotBitReversed", fpga_image("1.0.0")},
                      BadImageCase{"NoSyncWord", without_sync()},
                      BadImageCase{"NoStamp", bit_reversed({0xAA, 0x99, 0x55, 0x66, 1, 2, 3})},
                      BadImageCase{"EmptyVersion", with_stamp("VELMOR-VERSION=")},
                      BadImageCase{"BadCharacter", with_stamp("VELMOR-VERSION=1.0 beta")},
                      BadImageCase{"TooLong", with_stamp("VELMOR-VERSION=" + std::string(33, '1'))}),
    [](const auto& info) { return std::string(info.param.name); });

// A stamp that runs into the end of the flash without its NUL does not load either.
TEST_F(FpgaBoardTest, StampWithoutEndDoesNotLoad)
{
    const std::string stamp = "VELMOR-VERSION=1.0";
    Bytes image(2u << 20, 0xFF);
    std::copy(std::begin(kSync), std::end(kSync), image.begin());
    std::copy(stamp.begin(), stamp.end(), image.end() - static_cast<long>(stamp.size()));
    configure({{"chip", "W25Q16JV"}, {"seed_flash", seed_file(bit_reversed(image))}});
    EXPECT_FALSE(identity().contains("fpga"));
}
