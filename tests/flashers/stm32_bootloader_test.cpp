/*
 * Runs the STM32 bootloader driver against a scripted serial port that plays back queued answer
 * bytes and records each write as its own entry. A test queues the chip's answers in the order the
 * driver will read them, calls one operation, then checks the result code, the recorded frames or
 * the text on standard error. Each 0x79 in the answers is an ACK, 0x1F a NACK and 0x76 a BUSY, so
 * the number of ACKs queued must match the number of frames the operation sends. Tests of single
 * operations first run a whole initialisation through a helper and forget its writes, so that
 * port.writes[0] is the operation's own first frame.
 */
#include "flashers/stm32/bootloader.hpp"
#include "stm32_scripted_port.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace stm32;
using Bytes = std::vector<std::uint8_t>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A bootloader initialised from the chip's `answers`, with the writes of the initialisation forgotten.
std::unique_ptr<Bootloader> initialised(ScriptedPort& port, const Bytes& answers)
{
    // The answers must be queued before init is called, because init reads them while it runs.
    port.answer(answers);
    auto bl = Bootloader::init(port, true);
    // Without this the sync and the identification commands would stay at the front of the list
    // and shift every index the tests check.
    port.writes.clear();
    return bl;
}

// The pointer is null if the initialisation fails, so callers assert it before queuing answers for
// their own operation.
std::unique_ptr<Bootloader> init_f4(ScriptedPort& port)
{
    return initialised(port, f4_init_answers());
}

} // namespace

// Checks the whole dialogue: sync, Get Version, Get, Get ID. Each command goes out as the opcode
// followed by its complement, for example 0x01 and 0xFE, while the sync byte 0x7F goes alone.
TEST(Bootloader, InitIdentifiesTheF4AndPrefersExtendedErase)
{
    ScriptedPort port;
    port.answer(f4_init_answers());
    auto bl = Bootloader::init(port, true);
    ASSERT_TRUE(bl);
    EXPECT_EQ(bl->bl_version, 0x31);
    EXPECT_EQ(bl->version, 0x31);
    EXPECT_EQ(bl->pid, 0x413);
    ASSERT_TRUE(bl->dev);
    EXPECT_STREQ(bl->dev->name, "STM32F40xxx/41xxx");
    EXPECT_EQ(bl->cmd.er, 0x44);
    EXPECT_EQ(bl->cmd.wm, 0x31);
    EXPECT_EQ(bl->cmd.crc, 0xFF);
    EXPECT_EQ(port.writes, (std::vector<Bytes>{{0x7F}, {0x01, 0xFE}, {0x00, 0xFF}, {0x02, 0xFD}}));
    // Init has to consume its replies to the last byte; a leftover byte would be taken as the
    // answer to the next command.
    EXPECT_EQ(port.unread(), 0u);
}

// The driver keeps a single erase opcode in cmd.er, so when the chip lists both 0x43 and 0x44 it
// has to settle on one.
TEST(Bootloader, GetOfferingBothEraseCommandsUsesExtendedErase)
{
    ScriptedPort port;
    port.answer({0x79, 0x79, 0x31, 0x00, 0x00, 0x79});
    // The length byte is one less than the number of bytes it announces: 0x05 stands for six, the
    // version 0x31 and five opcodes.
    port.answer({0x79, 0x05, 0x31, 0x00, 0x01, 0x02, 0x43, 0x44, 0x79});
    port.answer({0x79, 0x01, 0x04, 0x40, 0x79});
    auto bl = Bootloader::init(port, true);
    ASSERT_TRUE(bl);
    EXPECT_EQ(bl->cmd.er, 0x44);
    EXPECT_EQ(bl->pid, 0x440);
}

// A bootloader still synchronised from an earlier session takes 0x7F as a bad command and answers
// NACK. That still proves it is listening, so init goes on and only warns.
TEST(Bootloader, FirstSyncAnsweredNackIsAcceptedWithWarning)
{
    ScriptedPort port;
    auto answers = f4_init_answers();
    // The first answer byte is the reply to the sync; the rest of the dialogue stays as it was.
    answers[0] = 0x1F;
    port.answer(answers);
    CaptureStderr();
    auto bl = Bootloader::init(port, true);
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(bl);
    EXPECT_EQ(err, "Warning: the interface was not closed properly.\n");
}

// Nothing is queued, so both syncs go unanswered. Init sends 0x7F twice before it gives up and
// returns null.
TEST(Bootloader, SilentBootloaderFailsAfterTwoSyncs)
{
    ScriptedPort port;
    CaptureStderr();
    EXPECT_FALSE(Bootloader::init(port, true));
    EXPECT_EQ(GetCapturedStderr(), "Failed to init device, timeout.\n");
    EXPECT_EQ(port.writes, (std::vector<Bytes>{{0x7F}, {0x7F}}));
}

TEST(Bootloader, BootloaderThatMissedTheFirstSyncAcknowledgesTheSecond)
{
    // The chip left its application for the bootloader on the first 0x7F; the second one is the bootloader's
    // own synchronisation.
    struct Late : ScriptedPort {
        bool first = true;
        int read(std::uint8_t* b, std::size_t n) override
        {
            // Only the first read times out, and it leaves the queue untouched, so the ACK at its
            // front answers the second 0x7F.
            if (first) {
                first = false;
                return stm32::kPortTimedOut;
            }
            return ScriptedPort::read(b, n);
        }
    } late;
    late.answer(f4_init_answers());
    EXPECT_TRUE(Bootloader::init(late, true));
}

// 0x55 is neither ACK nor NACK. The message leaves out the word timeout, which tells a wrong
// answer from a silent line.
TEST(Bootloader, GarbageInsteadOfSyncAnswerFails)
{
    ScriptedPort port;
    port.answer({0x55});
    CaptureStderr();
    EXPECT_FALSE(Bootloader::init(port, true));
    EXPECT_EQ(GetCapturedStderr(), "Failed to init device.\n");
}

// The dialogue itself succeeds here, but a product ID without a device entry still makes init
// return null.
TEST(Bootloader, UnknownProductIdEndsInit)
{
    ScriptedPort port;
    port.answer(f4_init_answers(0x499));
    CaptureStderr();
    EXPECT_FALSE(Bootloader::init(port, true));
    EXPECT_EQ(GetCapturedStderr(), "Unknown/unsupported device (Device ID: 0x499)\n");
}

// The false given to f4_init_answers and the one given to init must agree: with the sync ACK left
// in the queue, Get Version would take it as its own and read every later byte one place off.
TEST(Bootloader, WithoutSyncTheFirstCommandIsGetVersion)
{
    ScriptedPort port;
    port.answer(f4_init_answers(0x413, false));
    ASSERT_TRUE(Bootloader::init(port, false));
    EXPECT_EQ(port.writes.front(), (Bytes{0x01, 0xFE}));
}

// The length is rounded up to a multiple of four with 0xFF, the value of erased flash. The count
// byte is the padded length less one, 8 - 1 = 7, and the checksum is the XOR of the count, the
// data and the padding, here 0xF9.
TEST(Bootloader, WriteOfFiveBytesIsPaddedToEight)
{
    ScriptedPort port;
    auto bl = init_f4(port);
    ASSERT_TRUE(bl);
    // One ACK each for the command, the address and the data frame.
    port.answer({0x79, 0x79, 0x79});
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(bl->write_memory(0x08000000, data, 5), kEngineOk);
    const std::uint8_t sum = 7 ^ 1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 0xFF ^ 0xFF ^ 0xFF;
    EXPECT_EQ(port.writes, (std::vector<Bytes>{{0x31, 0xCE}, {0x08, 0x00, 0x00, 0x00, 0x08},
                                               {7, 1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF, sum}}));
}

// A misaligned address is an error of the caller, refused with kEngineError, and no answer is
// queued for it. A refusal by the chip comes back as kEngineNack, so the two can be told apart.
TEST(Bootloader, WriteRefusesMisalignedAddressAndNackIsReported)
{
    ScriptedPort port;
    auto bl = init_f4(port);
    ASSERT_TRUE(bl);
    const std::uint8_t data[4] = {};
    CaptureStderr();
    EXPECT_EQ(bl->write_memory(0x08000002, data, 4), kEngineError);
    EXPECT_EQ(GetCapturedStderr(), "Error: WRITE address must be 4 byte aligned\n");
    // The command and the address are accepted; the NACK answers the data frame.
    port.answer({0x79, 0x79, 0x1F});
    EXPECT_EQ(bl->write_memory(0x08000000, data, 4), kEngineNack);
}

// The address goes most significant byte first with its XOR, 0x20 ^ 0x30 = 0x10. The count goes as
// 2 - 1 = 1 with its complement 0xFE. As one byte holds the count less one, 256 bytes is the most
// a single read can ask for.
TEST(Bootloader, ReadMemorySendsAddressAndCount)
{
    ScriptedPort port;
    auto bl = init_f4(port);
    ASSERT_TRUE(bl);
    port.answer({0x79, 0x79, 0x79, 0xDE, 0xAD});
    std::uint8_t data[2] = {};
    EXPECT_EQ(bl->read_memory(0x20003000, data, 2), kEngineOk);
    EXPECT_EQ(data[0], 0xDE);
    EXPECT_EQ(data[1], 0xAD);
    EXPECT_EQ(port.writes, (std::vector<Bytes>{{0x11, 0xEE}, {0x20, 0x00, 0x30, 0x00, 0x10}, {0x01, 0xFE}}));
    CaptureStderr();
    EXPECT_EQ(bl->read_memory(0, data, 257), kEngineError);
    EXPECT_EQ(GetCapturedStderr(), "Error: READ length limit at 256 bytes\n");
}

// 600 pages are split into 511 and 89. Each page list holds a two-byte count less one, two bytes
// for each page and a checksum, which gives frames of 1025 and 181 bytes.
TEST(Bootloader, ExtendedEraseOf600PagesIsTwoCommands)
{
    ScriptedPort port;
    auto bl = init_f4(port);
    ASSERT_TRUE(bl);
    // Two ACKs for each command: one for the opcode, one for the page list.
    port.answer({0x79, 0x79, 0x79, 0x79});
    EXPECT_EQ(bl->erase(0, 600), kEngineOk);
    ASSERT_EQ(port.writes.size(), 4u);
    EXPECT_EQ(port.writes[0], (Bytes{0x44, 0xBB}));
    EXPECT_EQ(port.writes[1].size(), 2u + 2 * 511 + 1);
    EXPECT_EQ(port.writes[1][0], 0x01);
    EXPECT_EQ(port.writes[1][1], 0xFE); // 511 - 1
    EXPECT_EQ(port.writes[2], (Bytes{0x44, 0xBB}));
    EXPECT_EQ(port.writes[3].size(), 2u + 2 * 89 + 1);
    EXPECT_EQ(port.writes[3][1], 88);
    EXPECT_EQ(port.writes[3][2], 0x01); // first page 511 = 0x01FF
    EXPECT_EQ(port.writes[3][3], 0xFF);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < port.writes[3].size(); ++i)
        sum ^= port.writes[3][i];
    EXPECT_EQ(port.writes[3].back(), sum);
}

// The code 0xFFFF takes the place of the page count and no page list follows; the checksum is 0xFF
// ^ 0xFF = 0.
TEST(Bootloader, MassEraseWithExtendedErase)
{
    ScriptedPort port;
    auto bl = init_f4(port);
    ASSERT_TRUE(bl);
    port.answer({0x79, 0x79});
    EXPECT_EQ(bl->erase(0, kMassErase), kEngineOk);
    EXPECT_EQ(port.writes, (std::vector<Bytes>{{0x44, 0xBB}, {0xFF, 0xFF, 0x00}}));
}

// Both an empty range and a start page of 0x10000, one more than 16 bits can hold, count as done.
// No answers are queued, and the list of writes must stay empty.
TEST(Bootloader, NothingToEraseIsSuccessWithoutTraffic)
{
    ScriptedPort port;
    auto bl = init_f4(port);
    ASSERT_TRUE(bl);
    EXPECT_EQ(bl->erase(3, 0), kEngineOk);
    EXPECT_EQ(bl->erase(0x10000, 1), kEngineOk);
    EXPECT_TRUE(port.writes.empty());
}

// The answers are those of a Read Memory, three ACKs and then four data bytes: the driver reads
// the word back and computes the CRC on the host. The same value must come from stm32_crc called
// directly.
TEST(Bootloader, SoftwareChecksumOfOneZeroWord)
{
    ScriptedPort port;
    auto bl = init_f4(port);
    ASSERT_TRUE(bl);
    port.answer({0x79, 0x79, 0x79, 0x00, 0x00, 0x00, 0x00});
    std::uint32_t crc = 0;
    CaptureStderr();
    EXPECT_EQ(bl->checksum(0x08000000, 4, crc), kEngineOk);
    GetCapturedStderr();
    EXPECT_EQ(crc, 0xC704DD7Bu);
    EXPECT_EQ(stm32_crc(kCrcInit, std::vector<std::uint8_t>(4, 0).data(), 4), 0xC704DD7Bu);
}

// Reset is a Write Memory to 0x20003000, which takes three ACKs, followed by a Go (0x21), which
// takes two.
TEST(Bootloader, ResetRunsThePlainRoutineFromRam)
{
    ScriptedPort port;
    auto bl = init_f4(port);
    ASSERT_TRUE(bl);
    port.answer({0x79, 0x79, 0x79, 0x79, 0x79});
    EXPECT_EQ(bl->reset(), kEngineOk);
    ASSERT_EQ(port.writes.size(), 5u);
    EXPECT_EQ(port.writes[1], (Bytes{0x20, 0x00, 0x30, 0x00, 0x10}));
    const Bytes& image = port.writes[2];
    ASSERT_EQ(image.size(), 1u + 24 + 1);
    EXPECT_EQ(image[0], 23);
    // Two little-endian words lead the image, laid out like a Cortex-M vector table: the stack
    // pointer 0x20002000 and the entry 0x20003009. The entry is the load address plus these 8
    // bytes, with bit 0 set for Thumb code.
    EXPECT_EQ(Bytes(image.begin() + 1, image.begin() + 9), (Bytes{0x00, 0x20, 0x00, 0x20, 0x09, 0x30, 0x00, 0x20}));
    EXPECT_EQ(Bytes(image.begin() + 9, image.begin() + 13), (Bytes{0x01, 0x49, 0x02, 0x4A}));
    EXPECT_EQ(port.writes[3], (Bytes{0x21, 0xDE}));
}

// The Get reply lists only 0x00, 0x01 and 0x02, so write, erase and write unprotect have no opcode
// to send. Each must say so by name and return kEngineNoCommand.
TEST(Bootloader, MissingCommandsGiveResultThree)
{
    ScriptedPort port;
    port.answer({0x79, 0x79, 0x31, 0x00, 0x00, 0x79, 0x79, 0x03, 0x31, 0x00, 0x01, 0x02, 0x79,
                 0x79, 0x01, 0x04, 0x13, 0x79});
    auto bl = Bootloader::init(port, true);
    ASSERT_TRUE(bl);
    std::uint8_t data[4] = {};
    CaptureStderr();
    EXPECT_EQ(bl->write_memory(0x08000000, data, 4), kEngineNoCommand);
    EXPECT_EQ(bl->erase(0, 1), kEngineNoCommand);
    EXPECT_EQ(bl->write_unprotect(), kEngineNoCommand);
    EXPECT_EQ(GetCapturedStderr(), "Error: WRITE command not implemented in bootloader.\n"
                                   "Error: ERASE command not implemented in bootloader.\n"
                                   "Error: WRITE UNPROTECT command not implemented in bootloader.\n");
}

// On this port the page count is a frame of its own, acknowledged before the page list is sent, so
// an erase takes three ACKs instead of two. For pages 2 and 3 the count is 2 - 1 = 1, and the
// list's checksum is 2 ^ 3 = 1.
TEST(Bootloader, I2cStyleEraseSendsTheCountWithItsChecksumFirst)
{
    ScriptedPort port(0x31); // byte-oriented I2C-style port: no sync, stretching, counted erase
    // No sync ACK comes first although init is asked to sync, and the Get Version reply is the
    // version byte alone, without the two extra bytes a serial port delivers.
    port.answer({0x79, 0x31, 0x79, 0x79, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x32, 0x45, 0x63, 0x74, 0x83,
                 0x93, 0x79});
    port.answer({0x79, 0x01, 0x04, 0x13, 0x79});
    auto bl = Bootloader::init(port, true);
    ASSERT_TRUE(bl);
    EXPECT_EQ(bl->cmd.er, 0x45);
    EXPECT_EQ(bl->cmd.wm, 0x32);
    port.writes.clear();
    port.answer({0x79, 0x79, 0x79});
    EXPECT_EQ(bl->erase(2, 2), kEngineOk);
    EXPECT_EQ(port.writes, (std::vector<Bytes>{{0x45, 0xBA}, {0x00, 0x01, 0x01}, {0x00, 0x02, 0x00, 0x03, 0x01}}));
}

TEST(Bootloader, StretchNoteOnI2cWriteTimeout)
{
    ScriptedPort port(0x31); // byte-oriented I2C-style port: no sync, stretching, counted erase
    port.answer({0x79, 0x31, 0x79, 0x79, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82,
                 0x92, 0x79});
    port.answer({0x79, 0x01, 0x04, 0x13, 0x79});
    auto bl = Bootloader::init(port, true);
    ASSERT_TRUE(bl);
    // The command and the address are acknowledged but the data frame is not. The chip may have
    // written the data all the same, so the error carries a note saying so.
    port.answer({0x79, 0x79});
    const std::uint8_t data[4] = {};
    CaptureStderr();
    EXPECT_EQ(bl->write_memory(0x08000000, data, 4), kEngineError);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Attention !\n\tThe write operation was possibly executed"), std::string::npos);
}

TEST(Bootloader, DeviceAnsweringOnlyBusyFailsAtTheTimeLimit)
{
    // A bootloader stuck in BUSY: every read delivers 0x76 at once, for ever.
    class BusyPort : public ScriptedPort {
    public:
        int read(std::uint8_t* buffer, std::size_t n) override
        {
            // The script is served first, so the initialisation and the first two ACKs go through;
            // BUSY starts once it runs out. As these reads never time out, only the driver's own
            // limit can end the wait.
            if (unread() >= n)
                return ScriptedPort::read(buffer, n);
            std::fill(buffer, buffer + n, std::uint8_t{0x76});
            return kPortOk;
        }
    };
    BusyPort port;
    auto bl = init_f4(port);
    ASSERT_TRUE(bl);
    port.answer({0x79, 0x79}); // the command and the address; the data then waits (1 s limit) on BUSY
    const std::uint8_t data[4] = {1, 2, 3, 4};
    CaptureStderr();
    EXPECT_EQ(bl->write_memory(0x08000000, data, 4), kEngineError);
    const std::string text = GetCapturedStderr();
    EXPECT_NE(text.find("Device still busy after 1 s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to read ACK byte\n"), std::string::npos) << text;
}

// A chip that acknowledges Get Version and then says nothing more: the failure must be named, since the text
// on standard error is all the user is shown.
TEST(Bootloader, SilenceAfterTheGetVersionAckNamesTheMissingReply)
{
    ScriptedPort port;
    // One ACK for the sync and one for the command, so the read of the version is the first to
    // find nothing.
    port.answer({0x79, 0x79});
    CaptureStderr();
    EXPECT_FALSE(Bootloader::init(port, true));
    EXPECT_EQ(GetCapturedStderr(), "Failed to read reply from device on command 0x01\n");
}

TEST(Bootloader, SilenceInsteadOfTheGetReplyNamesTheMissingReply)
{
    ScriptedPort port(0x31); // byte-oriented: the reply's length byte is read on its own, with no resync
    // Get Version is answered in full; the last ACK accepts Get, whose length byte then never
    // comes.
    port.answer({0x79, 0x31, 0x79, 0x79});
    CaptureStderr();
    EXPECT_FALSE(Bootloader::init(port, true));
    EXPECT_EQ(GetCapturedStderr(), "Failed to read reply from device on command 0x00\n");
}

namespace {

// An STM32F10x medium-density bootloader (v2.2) that offers only the one-byte-page Erase (0x43).
std::unique_ptr<Bootloader> init_f1(ScriptedPort& port)
{
    // Sync; Get Version; Get (the commands, Erase 0x43 among them); Get ID.
    return initialised(port, {0x79, 0x79, 0x22, 0x00, 0x00, 0x79,
                              0x79, 0x0B, 0x22, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92, 0x79,
                              0x79, 0x01, 0x04, 0x10, 0x79});
}

} // namespace

// The count byte N = 0xFF means a global erase to the bootloader: a list of 256 pages must go as two
// commands, never as one with N = 0xFF.
TEST(Bootloader, EraseCommandCarriesAtMost255Pages)
{
    // The 256 pages go as 255 and 1. The first count byte is 255 - 1 = 0xFE, just below the
    // reserved 0xFF.
    ScriptedPort port;
    auto bl = init_f1(port);
    ASSERT_TRUE(bl);
    ASSERT_EQ(bl->cmd.er, 0x43);
    port.answer({0x79, 0x79, 0x79, 0x79});
    EXPECT_EQ(bl->erase(0, 256), kEngineOk);
    ASSERT_EQ(port.writes.size(), 4u);
    EXPECT_EQ(port.writes[0], (Bytes{0x43, 0xBC}));
    ASSERT_EQ(port.writes[1].size(), 1u + 255 + 1);
    EXPECT_EQ(port.writes[1][0], 0xFE);
    for (unsigned i = 0; i < 255; ++i)
        EXPECT_EQ(port.writes[1][1 + i], i);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < port.writes[1].size(); ++i)
        sum ^= port.writes[1][i];
    EXPECT_EQ(port.writes[1].back(), sum);
    EXPECT_EQ(port.writes[2], (Bytes{0x43, 0xBC}));
    // Count 0 means one page. The 0xFF after it is page 255, not the global erase code, which
    // counts only in the first position; the last byte is the checksum.
    EXPECT_EQ(port.writes[3], (Bytes{0x00, 0xFF, 0xFF}));
}

// Its page numbers are single bytes: page 256 would be sent as page 0.
TEST(Bootloader, EraseCommandRefusesPagesAbove255BeforeErasingAny)
{
    ScriptedPort port;
    auto bl = init_f1(port);
    ASSERT_TRUE(bl);
    // Enough ACKs for two commands are queued, so a driver that erased pages 250 to 255 before
    // noticing page 256 would get through and show up in the writes.
    port.answer({0x79, 0x79, 0x79, 0x79});
    CaptureStderr();
    EXPECT_EQ(bl->erase(250, 10), kEngineError);
    EXPECT_EQ(GetCapturedStderr(), "Error: ERASE command 0x43 cannot erase page 256 (pages 0 to 255 only)\n");
    EXPECT_TRUE(port.writes.empty());
}
