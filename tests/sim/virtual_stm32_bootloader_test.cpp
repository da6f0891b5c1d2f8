// The virtual STM32's ROM bootloader, driven through the real libftdi on the virtual FT2232H.

#include "stm32_test_host.hpp"

#include "sim/ft2232h/stm32_bootloader.hpp"

#include <gtest/gtest.h>

using namespace stm32_test;

namespace {

class Stm32Bootloader : public ::testing::Test {
protected:
    // A chip with blank flash and its BOOT0 strap set (so it starts in its bootloader), synchronised at 8E1.
    void start(const nlohmann::json& settings = nlohmann::json::object(), const TempDir* state = nullptr)
    {
        m_host.reset();
        configure_stm32(settings, (state ? *state : m_state).path());
        m_host = std::make_unique<Host>();
        ASSERT_TRUE(m_host->opened());
        ASSERT_TRUE(m_host->sync());
    }
    Host& host() { return *m_host; }
    // The bootloader is back waiting for a command: Get Version answers in full.
    void expect_command_wait()
    {
        EXPECT_EQ(host().exchange(command(0x01), 5).size(), 5u) << "not back to waiting for a command";
    }

    TempDir m_state;
    std::unique_ptr<Host> m_host;
};

} // namespace

// A 0x7F at 8E1 is the synchronisation byte; the first character of an idle bootloader that is not 0x7F is
// ignored.
TEST_F(Stm32Bootloader, SynchronisesAt8E1Only)
{
    configure_stm32({}, m_state.path());
    Host host;
    ASSERT_TRUE(host.opened());
    EXPECT_EQ(host.exchange({'i', 'd', '\n', '\r'}, 1, 300ms), Bytes{}) << "no answer before synchronisation";
    EXPECT_TRUE(host.sync());
    EXPECT_EQ(host.exchange(command(0x02), 5), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));
    // A second 0x7F is an unknown command.
    EXPECT_EQ(host.exchange({0x7F}, 1), Bytes{NACK});
}

// The autobaud takes the rate of the synchronisation byte and keeps it: a host that changes its rate afterwards
// is not understood.
TEST_F(Stm32Bootloader, AutobaudKeepsTheSynchronisedRate)
{
    configure_stm32({}, m_state.path());
    Host host(EVEN, 57600);
    ASSERT_TRUE(host.opened());
    ASSERT_TRUE(host.sync());
    EXPECT_EQ(host.exchange(command(0x02), 5), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));
    host.set_baud(115200);
    EXPECT_NE(host.exchange(command(0x02), 5, 300ms), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));
}

// While the flash works the USART holds one received character and loses the ones after it (overrun).
TEST_F(Stm32Bootloader, CharactersDuringAnEraseOverrun)
{
    start({{"flash_timing", true}});
    ASSERT_EQ(host().exchange(command(0x44), 1), Bytes{ACK});
    host().send(concat({with_xor({0x00, 0x00, 0x00, 0x01}), command(0x01)}));
    EXPECT_EQ(host().receive(1, 10000ms), Bytes{ACK});
    EXPECT_EQ(host().receive(1, 200ms), Bytes{}) << "the complement was lost, the command is incomplete";
    EXPECT_EQ(host().exchange({0xFE}, 5), (Bytes{ACK, 0x31, 0x00, 0x00, ACK}));
}

// A host left at 8N1 gets through the synchronisation (the parity bit of 0x7F looks like a stop bit), but its
// commands reach the bootloader with parity errors: no Get reply comes back.
TEST_F(Stm32Bootloader, HostAt8N1GetsNoProperReplies)
{
    configure_stm32({}, m_state.path());
    Host host(NONE);
    ASSERT_TRUE(host.opened());
    host.send({0x7F});
    host.receive(1, 500ms);
    const Bytes get = host.exchange(command(0x00), 15, 300ms);
    EXPECT_NE(get, (Bytes{ACK, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, ACK}));
    EXPECT_LT(get.size(), 15u);
}

struct IdentityCase {
    const char* product_id;
    Bytes get;
    Bytes get_version;
    Bytes get_id;
};

void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << "product " << c.product_id;
}

class Stm32Identity : public Stm32Bootloader, public ::testing::WithParamInterface<IdentityCase> {};

// Get, Get Version and Get ID answer exactly as the product's ROM does.
TEST_P(Stm32Identity, AnswersExactly)
{
    const auto& c = GetParam();
    start({{"product_id", c.product_id}});
    EXPECT_EQ(host().exchange(command(0x00), c.get.size()), c.get);
    EXPECT_EQ(host().exchange(command(0x01), 5), c.get_version);
    EXPECT_EQ(host().exchange(command(0x02), 5), c.get_id);
}

INSTANTIATE_TEST_SUITE_P(
    Products, Stm32Identity,
    ::testing::Values(
        IdentityCase{"0x413",
                     {ACK, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, ACK},
                     {ACK, 0x31, 0x00, 0x00, ACK},
                     {ACK, 0x01, 0x04, 0x13, ACK}},
        IdentityCase{"0x440",
                     {ACK, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, ACK},
                     {ACK, 0x31, 0x00, 0x00, ACK},
                     {ACK, 0x01, 0x04, 0x40, ACK}},
        IdentityCase{"0x410",
                     {ACK, 0x0B, 0x22, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92, ACK},
                     {ACK, 0x22, 0x00, 0x00, ACK},
                     {ACK, 0x01, 0x04, 0x10, ACK}},
        IdentityCase{"0x447",
                     {ACK, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, ACK},
                     {ACK, 0x31, 0x00, 0x00, ACK},
                     {ACK, 0x01, 0x04, 0x47, ACK}}));

// A chip set to report another product id changes Get ID only: Get, Get Version and its memories stay the
// modelled product's.
TEST_F(Stm32Bootloader, ReportedProductIdChangesGetIdOnly)
{
    start({{"product_id", "0x440"}, {"reported_product_id", "0x1495"}});
    EXPECT_EQ(host().exchange(command(0x02), 5), (Bytes{ACK, 0x01, 0x14, 0x95, ACK}));
    EXPECT_EQ(host().exchange(command(0x00), 15),
              (Bytes{ACK, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, ACK}));
    EXPECT_EQ(host().exchange(command(0x01), 5), (Bytes{ACK, 0x31, 0x00, 0x00, ACK}));
    EXPECT_EQ(host().write_memory(0x0800FFFC, {1, 2, 3, 4}), ACK) << "the F05x's 64 KB of flash";
    EXPECT_EQ(host().read_memory(0x0800FFFC, 4), (Bytes{1, 2, 3, 4}));
}

struct RefusedCase {
    const char* name;
    Bytes request;      // the whole request after the synchronisation
    Bytes answer;       // what comes back, ending in the refusing NACK
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class Stm32Refusal : public Stm32Bootloader, public ::testing::WithParamInterface<RefusedCase> {};

// Every error is one NACK, after which the bootloader waits for a new command.
TEST_P(Stm32Refusal, NacksAndWaitsForTheNextCommand)
{
    const auto& c = GetParam();
    start({{"product_id", "0x440"}});
    EXPECT_EQ(host().exchange(c.request, c.answer.size()), c.answer);
    expect_command_wait();
}

INSTANTIATE_TEST_SUITE_P(
    Products, Stm32Refusal,
    ::testing::Values(
        RefusedCase{"bad_complement", {0x00, 0x00}, {NACK}},
        RefusedCase{"unknown_command", command(0x55), {NACK}},
        RefusedCase{"no_stretch_write_is_i2c_only", command(0x32), {NACK}},
        RefusedCase{"erase_without_extended_form", command(0x43), {NACK}},
        RefusedCase{"checksum_before_protocol_3_3", command(0xA1), {NACK}},
        RefusedCase{"read_address_bad_xor", concat({command(0x11), {0x08, 0x00, 0x00, 0x00, 0x00}}), {ACK, NACK}},
        RefusedCase{"read_unmapped", concat({command(0x11), address(0x30000000)}), {ACK, NACK}},
        RefusedCase{"read_past_flash_end", concat({command(0x11), address(0x0800FF80), command(0xFF)}),
                    {ACK, ACK, NACK}},
        RefusedCase{"read_count_bad_complement", concat({command(0x11), address(0x08000000), {0x0F, 0x0F}}),
                    {ACK, ACK, NACK}},
        RefusedCase{"write_misaligned", concat({command(0x31), address(0x08000002)}), {ACK, NACK}},
        RefusedCase{"write_bootloader_ram", concat({command(0x31), address(0x20000400)}), {ACK, NACK}},
        RefusedCase{"write_system_memory", concat({command(0x31), address(0x1FFFEC00)}), {ACK, NACK}},
        RefusedCase{"write_length_not_word_multiple",
                    concat({command(0x31), address(0x08000000), with_xor({0x02, 1, 2, 3})}), {ACK, ACK, NACK}},
        RefusedCase{"write_bad_checksum",
                    concat({command(0x31), address(0x08000000), {0x03, 1, 2, 3, 4, 0x00}}), {ACK, ACK, NACK}},
        RefusedCase{"write_past_flash_end",
                    concat({command(0x31), address(0x0800FFFC), with_xor({0x07, 1, 2, 3, 4, 5, 6, 7, 8})}),
                    {ACK, ACK, NACK}},
        RefusedCase{"go_outside_flash_and_ram", concat({command(0x21), address(0x1FFFEC00)}), {ACK, NACK}},
        RefusedCase{"erase_page_out_of_range", concat({command(0x44), with_xor({0x00, 0x00, 0x00, 0x40})}),
                    {ACK, NACK}},
        RefusedCase{"erase_bad_checksum", concat({command(0x44), {0x00, 0x00, 0x00, 0x01, 0x00}}), {ACK, NACK}},
        RefusedCase{"bank_erase_on_single_bank", concat({command(0x44), {0xFF, 0xFE, 0x01}}), {ACK, NACK}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads and writes move up to 256 bytes; a written block reads back.
TEST_F(Stm32Bootloader, WritesAndReadsFullBlocks)
{
    start();
    Bytes block(256);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(host().write_memory(0x08000100, block), ACK);
    EXPECT_EQ(host().read_memory(0x08000100, 256), block);
    EXPECT_EQ(host().read_memory(0x08000100 + 255, 1), Bytes{block[255]});
    // SRAM above the bootloader's own part takes writes too.
    EXPECT_EQ(host().write_memory(0x20003000, {1, 2, 3, 4}), ACK);
    EXPECT_EQ(host().read_memory(0x20003000, 4), (Bytes{1, 2, 3, 4}));
}

struct ProgramCase {
    const char* product_id;
    std::uint8_t second_answer;
    Bytes after; // the cells after writing F0 F0 F0 F0 over 0F 0F 0F 0F
};

void PrintTo(const ProgramCase& c, std::ostream* os)
{
    *os << "product " << c.product_id;
}

class Stm32Programming : public Stm32Bootloader, public ::testing::WithParamInterface<ProgramCase> {};

// Flash goes from 1 to 0 only: the F4 clears bits and says nothing; the F0 refuses a half-word that is not
// erased (but takes 0x0000 over anything).
TEST_P(Stm32Programming, OnlyClearsBits)
{
    const auto& c = GetParam();
    start({{"product_id", c.product_id}});
    ASSERT_EQ(host().write_memory(0x08000000, {0x0F, 0x0F, 0x0F, 0x0F}), ACK);
    EXPECT_EQ(host().write_memory(0x08000000, {0xF0, 0xF0, 0xF0, 0xF0}), c.second_answer);
    EXPECT_EQ(host().read_memory(0x08000000, 4), c.after);
    EXPECT_EQ(host().write_memory(0x08000000, {0, 0, 0, 0}), ACK);
    EXPECT_EQ(host().read_memory(0x08000000, 4), (Bytes{0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Products, Stm32Programming,
                         ::testing::Values(ProgramCase{"0x413", ACK, {0, 0, 0, 0}},
                                           ProgramCase{"0x440", NACK, {0x0F, 0x0F, 0x0F, 0x0F}},
                                           ProgramCase{"0x410", NACK, {0x0F, 0x0F, 0x0F, 0x0F}}));

// Extended Erase clears exactly the sectors named, by the product's own sector layout.
TEST_F(Stm32Bootloader, ExtendedEraseBySector)
{
    start();
    // Sector 0 (16 KB), sector 4 (64 KB at 0x08010000) and sector 5 (128 KB at 0x08020000).
    for (std::uint32_t at : {0x08000000u, 0x08003FFCu, 0x08010000u, 0x0801FFFCu, 0x08020000u})
        ASSERT_EQ(host().write_memory(at, {0, 0, 0, 0}), ACK);
    EXPECT_EQ(host().extended_erase({4}), ACK);
    EXPECT_EQ(host().read_memory(0x08010000, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(host().read_memory(0x0801FFFC, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(host().read_memory(0x08000000, 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(host().read_memory(0x08020000, 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(host().extended_erase({0, 5}), ACK);
    EXPECT_EQ(host().read_memory(0x08003FFC, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(host().read_memory(0x08020000, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

std::vector<std::uint16_t> page_range(unsigned first, unsigned count)
{
    std::vector<std::uint16_t> pages(count);
    for (unsigned i = 0; i < count; ++i)
        pages[i] = static_cast<std::uint16_t>(first + i);
    return pages;
}

// The L0's flash reads 0x00 when erased and takes a word only over an erased one (NOTZEROERR): neither clearing
// nor setting bits of a programmed word gets through.
TEST_F(Stm32Bootloader, L0ProgramsOnlyErasedWords)
{
    start({{"product_id", "0x447"}});
    EXPECT_EQ(host().read_memory(0x0802FF80, 128), Bytes(128, 0x00)) << "blank flash";
    ASSERT_EQ(host().write_memory(0x08000000, {0x0F, 0x0F, 0x0F, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF}), ACK);
    EXPECT_EQ(host().write_memory(0x08000000, {0x0F, 0x0F, 0x0F, 0x0F}), NACK);
    EXPECT_EQ(host().write_memory(0x08000004, {0, 0, 0, 0}), NACK);
    EXPECT_EQ(host().read_memory(0x08000000, 8), (Bytes{0x0F, 0x0F, 0x0F, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(host().extended_erase({0}), ACK);
    EXPECT_EQ(host().read_memory(0x08000000, 8), Bytes(8, 0x00));
    EXPECT_EQ(host().write_memory(0x08000000, {0xF0, 0xF0, 0xF0, 0xF0}), ACK);
}

struct L0EraseCase {
    const char* name;
    Bytes request; // after the Extended Erase command and its ACK
};

// Extended Erase on the L0 (1536 pages of 128 bytes) checks the whole request before erasing anything: the
// checksum, every page number, at most 512 pages per command; and the part has no global or bank erase.
TEST_F(Stm32Bootloader, L0ExtendedEraseRefusesBadRequestsWithoutErasing)
{
    start({{"product_id", "0x447"}});
    const Bytes programmed{0x11, 0x22, 0x33, 0x44};
    for (std::uint32_t page : {0u, 511u, 512u, 1535u})
        ASSERT_EQ(host().write_memory(0x08000000 + page * 128, programmed), ACK);

    auto page_list = [](const std::vector<std::uint16_t>& pages) {
        const auto n = static_cast<std::uint16_t>(pages.size() - 1);
        Bytes field{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        for (auto p : pages) {
            field.push_back(static_cast<std::uint8_t>(p >> 8));
            field.push_back(static_cast<std::uint8_t>(p));
        }
        return with_xor(field);
    };
    Bytes bad_checksum = page_list({0, 1});
    bad_checksum.back() ^= 0x01;
    const std::vector<L0EraseCase> refused{
        {"513 pages in one command", page_list(page_range(0, 513))},
        {"a page past the last", page_list({0, 1536})},
        {"bad checksum", bad_checksum},
        {"global erase", {0xFF, 0xFF, 0x00}},
        {"bank 1 erase", {0xFF, 0xFE, 0x01}},
        {"bank 2 erase", {0xFF, 0xFD, 0x02}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host().exchange(concat({command(0x44), c.request}), 2, 5000ms), (Bytes{ACK, NACK}));
        for (std::uint32_t page : {0u, 511u, 512u, 1535u})
            EXPECT_EQ(host().read_memory(0x08000000 + page * 128, 4), programmed) << "page " << page;
    }

    // 512 pages are the most one command takes; the last page is in range.
    EXPECT_EQ(host().extended_erase(page_range(0, 512)), ACK);
    EXPECT_EQ(host().read_memory(0x08000000 + 511 * 128, 4), Bytes(4, 0x00));
    EXPECT_EQ(host().read_memory(0x08000000 + 512 * 128, 4), programmed);
    EXPECT_EQ(host().extended_erase({1535}), ACK);
    EXPECT_EQ(host().read_memory(0x08000000 + 1535 * 128, 4), Bytes(4, 0x00));
    expect_command_wait();
}

// Global erase in both forms: Extended Erase FFFF 00, and Erase FF 00 on a bootloader that has only Erase.
TEST_F(Stm32Bootloader, GlobalErase)
{
    start({{"product_id", "0x440"}});
    ASSERT_EQ(host().write_memory(0x0800FC00, {0, 0, 0, 0}), ACK);
    EXPECT_EQ(host().exchange(concat({command(0x44), {0xFF, 0xFF, 0x00}}), 2), (Bytes{ACK, ACK}));
    EXPECT_EQ(host().read_memory(0x0800FC00, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    TempDir other_state;
    start({{"product_id", "0x410"}}, &other_state);
    ASSERT_EQ(host().write_memory(0x0801FC00, {0, 0, 0, 0}), ACK);
    EXPECT_EQ(host().exchange(concat({command(0x43), {0xFF, 0x00}}), 2), (Bytes{ACK, ACK}));
    EXPECT_EQ(host().read_memory(0x0801FC00, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// Erase (0x43) takes one-byte page numbers: pages 1 and 3 of 1 KB go, page 2 stays.
TEST_F(Stm32Bootloader, EraseByPage)
{
    start({{"product_id", "0x410"}});
    for (std::uint32_t at : {0x08000400u, 0x08000800u, 0x08000C00u})
        ASSERT_EQ(host().write_memory(at, {0, 0, 0, 0}), ACK);
    EXPECT_EQ(host().exchange(concat({command(0x43), with_xor({0x01, 0x01, 0x03})}), 2), (Bytes{ACK, ACK}));
    EXPECT_EQ(host().read_memory(0x08000400, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(host().read_memory(0x08000800, 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(host().read_memory(0x08000C00, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// Readout protection: the command answers twice and resets the chip; afterwards only Get, Get Version, Get ID
// and Readout Unprotect work (Read and Write Memory answer two NACKs). Readout Unprotect mass-erases.
TEST_F(Stm32Bootloader, ReadoutProtection)
{
    start({{"boot0", true}}); // the word written below is no vector table: without BOOT0 the chip would fault
    ASSERT_EQ(host().write_memory(0x08000000, {1, 2, 3, 4}), ACK);
    EXPECT_EQ(host().exchange(command(0x82), 2), (Bytes{ACK, ACK}));
    EXPECT_EQ(host().exchange(command(0x00), 1, 300ms), Bytes{}) << "the reset needs a new synchronisation";
    ASSERT_TRUE(host().sync());
    EXPECT_EQ(host().exchange(command(0x11), 2), (Bytes{NACK, NACK}));
    EXPECT_EQ(host().exchange(command(0x31), 2), (Bytes{NACK, NACK}));
    EXPECT_EQ(host().exchange(command(0x21), 1), Bytes{NACK});
    EXPECT_EQ(host().exchange(command(0x44), 1), Bytes{NACK});
    EXPECT_EQ(host().exchange(command(0x02), 5), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));

    EXPECT_EQ(host().exchange(command(0x92), 2), (Bytes{ACK, ACK}));
    ASSERT_TRUE(host().sync());
    EXPECT_EQ(host().read_memory(0x08000000, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(host().read_memory(0x1FFFC000, 2), (Bytes{0xEC, 0xAA}));
}

// Option bytes written with Write Memory take effect through the reset the bootloader makes at once: RDP 0x00
// is readout protection.
TEST_F(Stm32Bootloader, OptionBytesWrittenTakeEffectAfterReset)
{
    start({{"product_id", "0x440"}});
    Bytes options = host().read_memory(0x1FFFF800, 16);
    ASSERT_EQ(options.size(), 16u);
    EXPECT_EQ(options[0], 0xAA);
    EXPECT_EQ(options[1], 0x55);
    options[0] = 0x00;
    options[1] = 0xFF;
    EXPECT_EQ(host().write_memory(0x1FFFF800, options), ACK);
    EXPECT_EQ(host().exchange(command(0x01), 1, 300ms), Bytes{}) << "the reset needs a new synchronisation";
    ASSERT_TRUE(host().sync());
    EXPECT_EQ(host().exchange(command(0x11), 2), (Bytes{NACK, NACK}));
}

// Write protection: the protected sector refuses writes and is skipped by erase; Write Unprotect lifts it.
TEST_F(Stm32Bootloader, WriteProtection)
{
    start();
    ASSERT_EQ(host().write_memory(0x08004000, {0, 0, 0, 0}), ACK);
    EXPECT_EQ(host().exchange(concat({command(0x63), with_xor({0x00, 0x01})}), 2), (Bytes{ACK, ACK}));
    ASSERT_TRUE(host().sync());
    EXPECT_EQ(host().write_memory(0x08004004, {0, 0, 0, 0}), NACK);
    EXPECT_EQ(host().extended_erase({0, 1}), ACK);
    EXPECT_EQ(host().read_memory(0x08004000, 4), (Bytes{0, 0, 0, 0})) << "the protected sector stays";
    EXPECT_EQ(host().exchange(concat({command(0x44), {0xFF, 0xFF, 0x00}}), 2), (Bytes{ACK, NACK}))
        << "no mass erase over a protected sector";

    EXPECT_EQ(host().exchange(command(0x73), 2), (Bytes{ACK, ACK}));
    ASSERT_TRUE(host().sync());
    EXPECT_EQ(host().extended_erase({1}), ACK);
    EXPECT_EQ(host().read_memory(0x08004000, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// Get Checksum exists from protocol 3.3 on: the STM32 CRC of the range, most significant byte first, with its XOR.
TEST_F(Stm32Bootloader, ChecksumFromProtocol33)
{
    start({{"protocol", "0x33"}});
    const Bytes get = host().exchange(command(0x00), 16);
    ASSERT_EQ(get.size(), 16u);
    EXPECT_EQ(get[1], 0x0C);
    EXPECT_EQ(get[2], 0x33);
    EXPECT_EQ(get[14], 0xA1);
    ASSERT_EQ(host().write_memory(0x08000000, {0, 0, 0, 0}), ACK);
    // The CRC of one zero word is 0xC704DD7B.
    EXPECT_EQ(host().exchange(concat({command(0xA1), address(0x08000000), address(4)}), 9),
              (Bytes{ACK, ACK, ACK, ACK, 0xC7, 0x04, 0xDD, 0x7B, 0xC7 ^ 0x04 ^ 0xDD ^ 0x7B}));
    EXPECT_EQ(host().exchange(concat({command(0xA1), address(0x08000000), address(6)}), 3), (Bytes{ACK, ACK, NACK}))
        << "lengths are whole words";
}

TEST(Stm32Crc, MatchesTheHardwareUnit)
{
    const Bytes zero_word{0, 0, 0, 0};
    EXPECT_EQ(ft2232h::stm32_crc(zero_word), 0xC704DD7Bu);
}
