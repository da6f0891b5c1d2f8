#include "sim/ft2232h/uart_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ft2232h;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> values(const std::vector<WireByte>& received)
{
    std::vector<std::uint8_t> out;
    for (const auto& b : received)
        out.push_back(b.value);
    return out;
}

bool any_error(const std::vector<WireByte>& received)
{
    for (const auto& b : received)
        if (b.parity_error || b.framing_error)
            return true;
    return false;
}

} // namespace

TEST(LineSettings, ParsesAndPrintsFraming)
{
    const auto s = LineSettings::parse("57600 7O2");
    EXPECT_EQ(s.baud, 57600);
    EXPECT_EQ(s.data_bits, 7);
    EXPECT_EQ(s.parity, Parity::odd);
    EXPECT_EQ(s.stop_bits, 2);
    EXPECT_EQ(s.frame_bits(), 11);
    EXPECT_EQ(s.text(), "57600 7O2");
    EXPECT_THROW(LineSettings::parse("115200 8X1"), std::runtime_error);
    EXPECT_THROW(LineSettings::parse("fast"), std::runtime_error);
}

// Matching settings pass every byte unchanged, whatever its bits; a baud rate within a UART's tolerance
// (the FT2232H gives 115246 for 115200) still matches.
TEST(UartWire, MatchingSettingsPassBytesUnchanged)
{
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    for (const char* settings : {"115200 8N1", "115200 8E1", "9600 8O2"}) {
        SCOPED_TRACE(settings);
        auto sender = LineSettings::parse(settings);
        auto receiver = sender;
        sender.baud *= 1.0004;
        const auto received = transfer_over_wire(all, sender, receiver);
        EXPECT_EQ(values(received), all);
        EXPECT_FALSE(any_error(received));
    }
}

// Mismatched settings are not silently accepted: the receiver sees other bytes or error flags.
TEST(UartWire, MismatchedSettingsGiveGarbage)
{
    const auto text = bytes_of("id\n\r{\"model\":\"RVT\"}");
    struct Case {
        const char* sender;
        const char* receiver;
    };
    for (const Case& c : {Case{"115200 8N1", "115200 8E1"}, Case{"115200 8E1", "115200 8N1"},
                          Case{"57600 8N1", "115200 8N1"}, Case{"115200 8N1", "57600 8N1"},
                          Case{"115200 8N1", "115200 7N1"}}) {
        SCOPED_TRACE(std::string(c.sender) + " -> " + c.receiver);
        const auto received = transfer_over_wire(text, LineSettings::parse(c.sender), LineSettings::parse(c.receiver));
        EXPECT_TRUE(values(received) != text || any_error(received));
    }
}

// A lone 0x7F sent 8N1 reaches an 8E1 receiver intact: its stop bit happens to be the even-parity bit of 0x7F
// and the idle line after it reads as the stop bit. Back to back, the next start bit lands where the receiver
// expects the stop bit.
TEST(UartWire, LoneSyncByteIn8N1PassesAn8E1ReceiverButTwoDoNot)
{
    const auto n81 = LineSettings::parse("115200 8N1");
    const auto e81 = LineSettings::parse("115200 8E1");
    const std::vector<std::uint8_t> one{0x7F};
    const auto single = transfer_over_wire(one, n81, e81);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].value, 0x7F);
    EXPECT_FALSE(single[0].parity_error);
    EXPECT_FALSE(single[0].framing_error);

    const std::vector<std::uint8_t> two{0x7F, 0x7F};
    const auto pair = transfer_over_wire(two, n81, e81);
    ASSERT_FALSE(pair.empty());
    EXPECT_TRUE(pair[0].framing_error);

    // 0x7E has an even number of ones: the stop bit is a wrong parity bit.
    const std::vector<std::uint8_t> other{0x7E};
    const auto wrong = transfer_over_wire(other, n81, e81);
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_TRUE(wrong[0].parity_error);
}

TEST(UartWire, SevenDataBitsDropTheTopBit)
{
    const auto s = LineSettings::parse("115200 7E1");
    const std::vector<std::uint8_t> in{0xC1};
    const auto received = transfer_over_wire(in, s, s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].value, 0x41);
}
