// The virtual STM32 as a whole: application and bootloader taking turns, resets, persistence and faults.

#include "stm32_test_host.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace stm32_test;

namespace {

// The reset routines a flashing tool loads into SRAM: stack word 0x20002000, entry RAM start + 9, then the code.
const Bytes kResetRoutine{0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7,
                          0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05};
const Bytes kOptionReloadRoutine{0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7,
                                 0x10, 0x20, 0x02, 0x40, 0x00, 0x20, 0x00, 0x00};
const Bytes kFlashEmptyRoutine{0x08, 0x48, 0x00, 0x68, 0x01, 0x30, 0x41, 0x1E, 0x88, 0x41, 0x07, 0x49, 0x07, 0x4A,
                               0x0B, 0x68, 0x13, 0x40, 0x5C, 0x1E, 0xA3, 0x41, 0x98, 0x42, 0x00, 0xD1, 0x0A, 0x60,
                               0x04, 0x48, 0x05, 0x49, 0x01, 0x60, 0xFE, 0xE7, 0x00, 0x00, 0x00, 0x08, 0x10, 0x20,
                               0x02, 0x40, 0x00, 0x00, 0x02, 0x00, 0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05};

Bytes ram_image(std::uint32_t ram_start, const Bytes& routine)
{
    const std::uint32_t words[2] = {0x20002000, ram_start + 9};
    Bytes image;
    for (auto w : words)
        for (int i = 0; i < 4; ++i)
            image.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    image.insert(image.end(), routine.begin(), routine.end());
    return image;
}

std::string write_image_file(const TempDir& dir, const Bytes& image)
{
    return dir.write("app.bin", std::string(image.begin(), image.end())).string();
}

bool answers_id_with(Host& host, const std::string& version)
{
    const std::string reply = host.id();
    return reply.find("\"fw\":\"" + version + "\"") != std::string::npos
        && reply.find("\"hw\":\"stm32f405\"") != std::string::npos && reply.ends_with("VEL>");
}

class VirtualStm32 : public ::testing::Test {
protected:
    TempDir m_files;
    TempDir m_state;
};

} // namespace

// A flash holding an application starts it: `id` reports the stamped version (keeping "hw"). A 0x7F makes the
// application jump into the bootloader, which answers the next 0x7F.
TEST_F(VirtualStm32, ApplicationReportsStampAndHandsOverOn7F)
{
    configure_stm32({{"image", write_image_file(m_files, application_image("2.3.4-rc1"))}}, m_state.path());
    Host host;
    ASSERT_TRUE(host.opened());
    EXPECT_TRUE(answers_id_with(host, "2.3.4-rc1"));
    host.set_parity(EVEN);
    EXPECT_EQ(host.exchange({0x7F}, 1, 300ms), Bytes{}) << "the application does not answer the first 0x7F";
    EXPECT_TRUE(host.sync());
    EXPECT_EQ(host.id().find("VEL>"), std::string::npos) << "the bootloader has no command interface";
}

// Which program a start runs. The F4 has no empty-flash check: only its BOOT0 strap starts the bootloader. Without
// it the core loads the vector table at the flash start and faults when there is no program there (blank
// flash, or an image cut off before the first instruction of its reset handler), and stays silent.
TEST_F(VirtualStm32, OnlyBoot0StartsTheBootloaderAndFlashWithoutAProgramIsSilent)
{
    const Bytes application = application_image("1.0.0");
    const Bytes cut_before_its_handler(application.begin(), application.begin() + 0x100);
    enum class Runs { bootloader, application, nothing };
    const struct {
        const char* name;
        const Bytes* image; // null: blank flash
        bool boot0;
        Runs runs;
    } cases[] = {
        {"blank, BOOT0 set", nullptr, true, Runs::bootloader},
        {"blank", nullptr, false, Runs::nothing},
        {"application, BOOT0 set", &application, true, Runs::bootloader},
        {"application", &application, false, Runs::application},
        {"image cut before its reset handler", &cut_before_its_handler, false, Runs::nothing},
    };
    for (const auto& c : cases) {
        TempDir state;
        nlohmann::json settings = {{"boot0", c.boot0}};
        if (c.image != nullptr)
            settings["image"] = write_image_file(m_files, *c.image);
        configure_stm32(settings, state.path());
        Host host;
        const std::string answer = host.id();
        EXPECT_EQ(!answer.empty(), c.runs == Runs::application) << c.name << ": " << answer;
        if (c.runs == Runs::application) {
            EXPECT_NE(answer.find("1.0.0"), std::string::npos) << answer;
        }
        host.set_parity(EVEN);
        EXPECT_EQ(host.sync(), c.runs == Runs::bootloader) << c.name;
    }
}

// Go to the flash start runs the application just written, which reports its stamp.
TEST_F(VirtualStm32, GoToFlashStartsTheWrittenApplication)
{
    configure_stm32({}, m_state.path());
    Host host;
    ASSERT_TRUE(host.sync());
    const Bytes image = application_image("1.1.0", 768);
    for (std::size_t at = 0; at < image.size(); at += 256)
        ASSERT_EQ(host.write_memory(0x08000000 + static_cast<std::uint32_t>(at),
                                    Bytes(image.begin() + static_cast<long>(at),
                                          image.begin() + static_cast<long>(at + 256))),
                  ACK);
    ASSERT_TRUE(host.go(0x08000000));
    EXPECT_TRUE(answers_id_with(host, "1.1.0"));
}

struct GoCase {
    const char* name;
    const char* product_id;
    std::uint32_t ram_start;
    Bytes routine;
    bool resets; // else the chip runs away and stays silent
};

void PrintTo(const GoCase& c, std::ostream* os)
{
    *os << c.name;
}

class VirtualStm32Go : public VirtualStm32, public ::testing::WithParamInterface<GoCase> {};

// Go to a reset routine in SRAM restarts the chip into its application; any other code leaves it silent until
// the board is unplugged and plugged in again.
TEST_P(VirtualStm32Go, ResetRoutineResetsOtherCodeRunsAway)
{
    const auto& c = GetParam();
    configure_stm32({{"product_id", c.product_id}, {"image", write_image_file(m_files, application_image("3.0.0"))},
                     {"boot0", false}},
                    m_state.path());
    Host host;
    ASSERT_TRUE(host.opened());
    host.send({0x7F}); // into the bootloader
    host.receive(1, 200ms);
    ASSERT_TRUE(host.sync());
    ASSERT_EQ(host.write_memory(c.ram_start, ram_image(c.ram_start, c.routine)), ACK);
    ASSERT_TRUE(host.go(c.ram_start));
    if (c.resets) {
        EXPECT_TRUE(answers_id_with(host, "3.0.0"));
        return;
    }
    EXPECT_EQ(host.id(), "");
    host.set_parity(EVEN);
    EXPECT_EQ(host.exchange({0x7F}, 1, 300ms), Bytes{});
    ft2232h::Emulator::instance().unplug("b1");
    ft2232h::Emulator::instance().replug("b1");
    Host again;
    EXPECT_TRUE(answers_id_with(again, "3.0.0")) << "power returns with the plug";
}

INSTANTIATE_TEST_SUITE_P(
    Routines, VirtualStm32Go,
    ::testing::Values(GoCase{"f4_plain", "0x413", 0x20003000, kResetRoutine, true},
                      GoCase{"f4_flash_empty", "0x413", 0x20003000, kFlashEmptyRoutine, true},
                      GoCase{"f4_option_reload_only_loops", "0x413", 0x20003000, kOptionReloadRoutine, false},
                      GoCase{"f0_plain", "0x440", 0x20000800, kResetRoutine, true},
                      GoCase{"f0_option_reload", "0x440", 0x20000800, kOptionReloadRoutine, true},
                      GoCase{"endless_loop", "0x413", 0x20003000, {0xFE, 0xE7, 0x00, 0x00}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Flash that starts with something other than a vector table faults at every start, unplugged or not; the
// BOOT0 strap brings the bootloader back.
TEST_F(VirtualStm32, BrokenVectorTableFaultsAtEveryStart)
{
    {
        configure_stm32({}, m_state.path()); // BOOT0 set: the bootloader
        Host host;
        ASSERT_TRUE(host.sync());
        ASSERT_EQ(host.write_memory(0x08000000, {0, 0, 0, 0, 0, 0, 0, 0}), ACK);
    }
    // BOOT0 released: the start loads that table and faults, also after the next plug-in.
    configure_stm32({{"boot0", false}}, m_state.path());
    {
        Host host;
        EXPECT_EQ(host.exchange({0x7F}, 1, 300ms), Bytes{});
        EXPECT_EQ(host.id(), "");
    }
    ft2232h::Emulator::instance().unplug("b1");
    ft2232h::Emulator::instance().replug("b1");
    {
        Host host;
        EXPECT_EQ(host.exchange({0x7F}, 1, 300ms), Bytes{});
    }
    configure_stm32({{"boot0", true}}, m_state.path());
    Host host;
    EXPECT_TRUE(host.sync());
    EXPECT_EQ(host.read_memory(0x08000000, 4), (Bytes{0, 0, 0, 0}));
}

// Go to a flash address other than the start runs away too.
TEST_F(VirtualStm32, GoIntoTheMiddleOfFlashRunsAway)
{
    configure_stm32({{"image", write_image_file(m_files, application_image("3.0.0"))}, {"boot0", true}},
                    m_state.path());
    Host host;
    ASSERT_TRUE(host.sync());
    ASSERT_TRUE(host.go(0x08000100));
    EXPECT_EQ(host.exchange(command(0x01), 1, 300ms), Bytes{});
    EXPECT_EQ(host.id(), "");
}

// Flash and protection live in the state folder: a new configuration with the same folder finds them, and an
// image setting does not overwrite them.
TEST_F(VirtualStm32, FlashAndProtectionPersist)
{
    const auto image = write_image_file(m_files, application_image("1.0.0"));
    {
        configure_stm32({{"image", image}, {"boot0", true}}, m_state.path());
        Host host;
        ASSERT_TRUE(host.sync());
        ASSERT_EQ(host.write_memory(0x08000400, {9, 8, 7, 6}), ACK);
        ASSERT_EQ(host.exchange(concat({command(0x63), with_xor({0x00, 0x05})}), 2), (Bytes{ACK, ACK}));
    }
    configure_stm32({{"image", image}, {"boot0", true}}, m_state.path());
    Host host;
    ASSERT_TRUE(host.sync());
    EXPECT_EQ(host.read_memory(0x08000400, 4), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(host.write_memory(0x08020000, {0, 0, 0, 0}), NACK) << "sector 5 is still protected";
    std::ifstream flash(m_state.path() / "b1" / "A" / "flash.bin", std::ios::binary);
    flash.seekg(0x400);
    char stored[4] = {};
    flash.read(stored, 4);
    EXPECT_EQ(Bytes(stored, stored + 4), (Bytes{9, 8, 7, 6}));
}

// Fault: the bootloader never answers, while the application still does.
TEST_F(VirtualStm32, FaultBootloaderSilent)
{
    configure_stm32({{"image", write_image_file(m_files, application_image("1.0.0"))},
                     {"faults", {{"bootloader_silent", true}}}},
                    m_state.path());
    Host host;
    EXPECT_TRUE(answers_id_with(host, "1.0.0"));
    host.set_parity(EVEN);
    host.send({0x7F});
    EXPECT_EQ(host.exchange({0x7F}, 1, 300ms), Bytes{});
}

// Fault: a storm of NACKs on Write Memory, here for the first two writes.
TEST_F(VirtualStm32, FaultNackWrites)
{
    configure_stm32({{"faults", {{"nack_writes", 2}}}}, m_state.path());
    Host host;
    ASSERT_TRUE(host.sync());
    EXPECT_EQ(host.write_memory(0x08000000, {1, 2, 3, 4}), NACK);
    EXPECT_EQ(host.write_memory(0x08000000, {1, 2, 3, 4}), NACK);
    EXPECT_EQ(host.read_memory(0x08000000, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF})) << "nothing was programmed";
    EXPECT_EQ(host.write_memory(0x08000000, {1, 2, 3, 4}), ACK);
}

// Fault: one bit flipped in a Read Memory answer (the first one only); the flash itself is right.
TEST_F(VirtualStm32, FaultFlippedReadBit)
{
    configure_stm32({{"faults", {{"flip_read_bits", 1}}}}, m_state.path());
    Host host;
    ASSERT_TRUE(host.sync());
    const Bytes data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_EQ(host.write_memory(0x08000000, data), ACK);
    const Bytes first = host.read_memory(0x08000000, 8);
    ASSERT_EQ(first.size(), 8u);
    int flipped = 0;
    for (std::size_t i = 0; i < 8; ++i)
        flipped += std::popcount(static_cast<unsigned>(first[i] ^ data[i]));
    EXPECT_EQ(flipped, 1);
    EXPECT_EQ(host.read_memory(0x08000000, 8), data);
}

// Fault: the board leaves the bus right after programming its second block, before that block's answer gets
// out; what was programmed stays in the flash.
TEST_F(VirtualStm32, FaultUnplugAfterWrites)
{
    {
        configure_stm32({{"faults", {{"unplug_after_writes", 2}}}}, m_state.path());
        Host host;
        ASSERT_TRUE(host.sync());
        EXPECT_EQ(host.write_memory(0x08000000, {1, 2, 3, 4}), ACK);
        EXPECT_THROW(host.write_memory(0x08000004, {5, 6, 7, 8}), std::runtime_error);
        const unsigned char byte = 0x7F;
        EXPECT_LT(ftdi_write_data(host.ftdi(), &byte, 1), 0);
        FtdiTestChannel absent(INTERFACE_A);
        EXPECT_NE(absent.open_result(), 0);
    }
    configure_stm32({{"boot0", true}}, m_state.path());
    Host host;
    ASSERT_TRUE(host.opened());
    ASSERT_TRUE(host.sync());
    EXPECT_EQ(host.read_memory(0x08000000, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// With flash timing on, the answer to an erase comes when the sector is erased (a 128 KB F4 sector takes
// about 2 s), not at once.
TEST_F(VirtualStm32, EraseAnswersWhenTheFlashIsDone)
{
    configure_stm32({{"flash_timing", true}}, m_state.path());
    Host host;
    ASSERT_TRUE(host.sync());
    ASSERT_EQ(host.exchange(command(0x44), 1), Bytes{ACK});
    host.send(with_xor({0x00, 0x00, 0x00, 0x05}));
    EXPECT_EQ(host.receive(1, 100ms), Bytes{}) << "answered before the sector could be erased";
    EXPECT_EQ(host.receive(1, 20000ms), Bytes{ACK});
}

// The demo's microcontroller images are applications the virtual STM32 starts, reporting their versions.
TEST_F(VirtualStm32, DemoImagesBootAndReportTheirVersions)
{
    for (const std::string version : {"1.0.0", "1.1.0"}) {
        TempDir state;
        const std::string image = std::string(VELMOR_SOURCE_DIR) + "/demo/firmware/velmor-demo-mcu-" + version + ".bin";
        configure_stm32({{"image", image}}, state.path());
        Host host;
        EXPECT_TRUE(answers_id_with(host, version)) << image;
    }
}
