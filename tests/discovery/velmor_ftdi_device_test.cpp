#include "discovery/velmor_ftdi_device.hpp"
#include "virtual_devices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kVid = 0x0403, kPid = 0x6010;

// Sends "id" and reads the reply with the device's read_response, as identify does after its wake-up.
std::string ask_id(VelmorFtdiDevice& device, unsigned char* buffer, int size)
{
    static const unsigned char request[] = {'i', 'd', '\n', '\r'};
    device.write(request, sizeof(request));
    const int n = device.read_response(buffer, size);
    return std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
}

// Every case on the wire runs twice: with characters passing at once, and with wire timing (the real baud
// rate and the 16 ms latency timer), where the wake-up's 100 ms budget meets a real bridge's delays.
class VelmorFtdiDeviceTest : public ::testing::TestWithParam<bool> {
protected:
    void use(nlohmann::json bridges) const { use_bridges(std::move(bridges), GetParam()); }
};

std::string wire_name(bool wire_timing)
{
    return wire_timing ? "WireTiming" : "Instant";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(CommandInterface, VelmorFtdiDeviceTest, ::testing::Bool(),
                         [](const auto& info) { return wire_name(info.param); });

TEST_P(VelmorFtdiDeviceTest, IdentifiesTheDevice)
{
    const nlohmann::json identity = {{"model", "RVT-NET"}, {"fpga", {{"fw", "1.4.2"}, {"hw", {"3", "4"}}}},
                                     {"stm32", {{"fw", "2.0.1"}, {"hw", "F405"}}}, {"web", "2.1"}};
    use(nlohmann::json::array({cli_bridge("unit", 1, {2, 3}, {{"identity", identity}})}));
    VelmorFtdiDevice device(kVid, kPid, 1, "1-2.3");
    const auto reply = device.identify();
    EXPECT_EQ(reply, nlohmann::json({{"id", identity}}));
}

TEST(VelmorFtdiDevice, EmptyIdentificationHasAnEmptyModel)
{
    EXPECT_EQ(VelmorFtdiDevice::empty_identification(), nlohmann::json({{"model", ""}}));
}

// Both channels of one bridge have its location key. A bridge plugged in between the two listings shows on
// one channel only; pairing by position would give one bridge's record the other bridge's FPGA channel.
TEST(VelmorFtdiDevice, OnlyBridgesOnBothChannelsArePairedEachWithItself)
{
    using Keys = std::vector<std::string>;
    const struct {
        Keys channel_a;
        Keys channel_b;
        Keys both;
    } cases[] = {
        {{"1-1", "1-2"}, {"1-1", "1-2"}, {"1-1", "1-2"}},
        {{"1-2"}, {"1-1", "1-2"}, {"1-2"}},        // plugged in at 1-1 between the listings
        {{"1-1", "1-2"}, {"1-2"}, {"1-2"}},        // 1-1 pulled out between them
        {{"1-1", "2-3.1"}, {"2-3.1", "1-1"}, {"1-1", "2-3.1"}},
        {{"1-1"}, {}, {}},
        {{}, {"1-1"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VelmorFtdiDevice::locations_on_both_channels(c.channel_a, c.channel_b), c.both)
            << ::testing::PrintToString(c.channel_a) << " / " << ::testing::PrintToString(c.channel_b);
}

struct PromptCase {
    const char* prompt;
    bool completes;
};

// The prompt quoted and escaped, so that a case of line ends or a trailing space stays on one line.
void PrintTo(const PromptCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(std::string(c.prompt)) << (c.completes ? " completes" : " does not complete");
}

class PromptMatching : public ::testing::TestWithParam<std::tuple<PromptCase, bool>> {};

// Only three capital letters and ">" at the very end of the text complete a reply.
TEST_P(PromptMatching, OnlyThreeCapitalsAndGreaterThanAtTheEndComplete)
{
    const auto& [c, wire_timing] = GetParam();
    use_bridges(nlohmann::json::array({cli_bridge("unit", 1, {2}, {{"prompt", c.prompt}})}), wire_timing);
    VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
    device.m_timeout_ms = 300;
    unsigned char buffer[256] = {};
    if (c.completes) {
        const std::string text = ask_id(device, buffer, sizeof(buffer));
        EXPECT_EQ(text.substr(text.size() - std::strlen(c.prompt)), c.prompt);
    } else {
        EXPECT_THROW(ask_id(device, buffer, sizeof(buffer)), VelmorFtdiDevice::TimeoutError);
    }
}

INSTANTIATE_TEST_SUITE_P(CommandInterface, PromptMatching,
                         ::testing::Combine(::testing::Values(PromptCase{"VEL>", true}, PromptCase{"RVTX>", true},
                                                              PromptCase{"vel>", false}, PromptCase{"VE>", false},
                                                              PromptCase{"VEL> ", false}, PromptCase{"VEL>\r\n", false},
                                                              PromptCase{"VEL", false}, PromptCase{"", false}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::to_string(info.index) + wire_name(std::get<1>(info.param));
                         });

// The reply is the received bytes only: a caller that did not zero the buffer still gets the reply
// recognised, and nothing after the received bytes is taken as text.
TEST_P(VelmorFtdiDeviceTest, ReadResponseLooksOnlyAtReceivedBytes)
{
    use(nlohmann::json::array({cli_bridge("unit", 1, {2})}));
    VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
    device.m_timeout_ms = 2000;
    unsigned char buffer[256];
    std::memset(buffer, 'Q', sizeof(buffer));
    const auto start = Clock::now();
    const std::string text = ask_id(device, buffer, sizeof(buffer));
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(text.substr(text.size() - 4), "VEL>");
    EXPECT_EQ(text.find('Q'), std::string::npos);
}

// A reply that fills all 256 bytes ends the read at once; its text is exactly those 256 bytes (the cut after
// the last "}" leaves no valid JSON here).
TEST_P(VelmorFtdiDeviceTest, FullBufferEndsTheReadAtOnce)
{
    use(nlohmann::json::array({cli_bridge("unit", 1, {2}, {{"oversize_reply", true}})}));
    {
        VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
        device.m_timeout_ms = 5000;
        unsigned char buffer[256] = {};
        const auto start = Clock::now();
        const std::string text = ask_id(device, buffer, sizeof(buffer));
        EXPECT_LT(Clock::now() - start, 2500ms);
        EXPECT_EQ(text.size(), 256u);
        EXPECT_EQ(text.rfind("VEL>"), std::string::npos);
    }
    // One owner per channel at a time: the first object is gone before the next opens the channel.
    VelmorFtdiDevice again(kVid, kPid, 1, "1-2");
    again.m_timeout_ms = 5000;
    EXPECT_THROW(again.identify(), nlohmann::json::parse_error);
}

TEST_P(VelmorFtdiDeviceTest, ReplyWithoutBraceFailsAsJson)
{
    use(nlohmann::json::array({cli_bridge("unit", 1, {2}, {{"not_json", true}})}));
    VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
    EXPECT_THROW(device.identify(), nlohmann::json::parse_error);
}

TEST_P(VelmorFtdiDeviceTest, LeadingLineBreaksAreAccepted)
{
    use(nlohmann::json::array({cli_bridge("unit", 1, {2}, {{"reply_prefix", "\r\n\n\r\n  "}})}));
    VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
    EXPECT_EQ(device.identify()["id"]["model"], "unit");
}

// A device that gives no prompt to the wake-up line fails within the wake-up's 100 ms, however long the
// caller's budget is.
TEST_P(VelmorFtdiDeviceTest, SilentDeviceTimesOutOnTheWakeUpLine)
{
    use(nlohmann::json::array({cli_bridge("unit", 1, {2}, {{"silent", true}})}));
    VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
    device.m_timeout_ms = 20000;
    const auto start = Clock::now();
    EXPECT_THROW(device.identify(), VelmorFtdiDevice::TimeoutError);
    EXPECT_LT(Clock::now() - start, 5000ms);
    EXPECT_EQ(device.m_timeout_ms, 20000); // the caller's budget is restored
}

// A slow answer to "id" is read within the caller's budget, and is a time-out beyond it.
TEST_P(VelmorFtdiDeviceTest, SlowReplyHonoursTheBudget)
{
    use(nlohmann::json::array({cli_bridge("unit", 1, {2}, {{"reply_delay_ms", 250}})}));
    {
        VelmorFtdiDevice patient(kVid, kPid, 1, "1-2");
        patient.m_timeout_ms = 3000;
        EXPECT_EQ(patient.identify()["id"]["model"], "unit");
    }

    VelmorFtdiDevice hasty(kVid, kPid, 1, "1-2");
    hasty.m_timeout_ms = 100;
    EXPECT_THROW(hasty.identify(), VelmorFtdiDevice::TimeoutError);
}

// "2.3" names the device at 1-2.3; keys match whole, and an unknown key names itself in the error.
TEST_P(VelmorFtdiDeviceTest, KeysInBothFormsNameTheSameBridge)
{
    use(nlohmann::json::array({cli_bridge("other", 2, {4}), cli_bridge("wanted", 1, {2, 3})}));
    for (const char* key : {"2.3", "1-2.3"}) {
        SCOPED_TRACE(key);
        VelmorFtdiDevice device(kVid, kPid, 1, key);
        EXPECT_EQ(device.identify()["id"]["model"], "wanted");
    }
    for (const char* key : {"9-9", "2-2.3", "2", ""}) {
        SCOPED_TRACE(key);
        try {
            VelmorFtdiDevice device(kVid, kPid, 1, key);
            ADD_FAILURE() << "opened";
        } catch (const VelmorFtdiDevice::NotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Can't find FTDI USB device for key ") + key);
        }
    }
}

// Keys name USB devices, not channels; the list follows the enumeration order and leaves out root hubs.
TEST_P(VelmorFtdiDeviceTest, FindLocationsListsBridgesInEnumerationOrder)
{
    use(nlohmann::json::array({cli_bridge("b", 3, {1}), cli_bridge("hub", 1, {}),
                                       cli_bridge("a", 1, {2, 3})}));
    const std::vector<std::string> expected{"3-1", "1-2.3"};
    EXPECT_EQ(VelmorFtdiDevice::find_locations(kVid, kPid, 1), expected);
    EXPECT_EQ(VelmorFtdiDevice::find_locations(kVid, kPid, 2), expected);
    EXPECT_TRUE(VelmorFtdiDevice::find_locations(kVid, 0x6014, 1).empty());
}

// The bridge disappearing during the reply (after some of its bytes, or at a time) is a communication error.
TEST_P(VelmorFtdiDeviceTest, UnplugMidReplyIsACommunicationError)
{
    for (const nlohmann::json& faults : {nlohmann::json{{"unplug_after_bytes", 30}}, nlohmann::json{{"unplug_after_ms", 60}}}) {
        SCOPED_TRACE(faults.dump());
        auto bridge = cli_bridge("unit", 1, {2}, {{"reply_delay_ms", 120}});
        bridge["faults"] = faults;
        use(nlohmann::json::array({bridge}));
        VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
        device.m_timeout_ms = 3000;
        const auto start = Clock::now();
        EXPECT_THROW(device.identify(), VelmorFtdiDevice::CommunicationError);
        EXPECT_LT(Clock::now() - start, 2500ms);
    }
}

// The serial driver is detached while the channel is open and attached again when the object goes.
TEST_P(VelmorFtdiDeviceTest, GivesTheChannelBackToTheSerialDriver)
{
    use(nlohmann::json::array({cli_bridge("unit", 1, {2})}));
    auto& emulator = ft2232h::Emulator::instance();
    {
        VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
        std::lock_guard lock(emulator.mutex());
        EXPECT_FALSE(emulator.find("unit")->kernel_driver[0]);
    }
    std::lock_guard lock(emulator.mutex());
    EXPECT_TRUE(emulator.find("unit")->kernel_driver[0]);
}

// Objects on different bridges and channels live side by side on different threads.
TEST_P(VelmorFtdiDeviceTest, DevicesOnSeveralThreads)
{
    use(nlohmann::json::array({cli_bridge("left", 1, {1}), cli_bridge("right", 1, {2})}));
    std::string models[2];
    std::thread threads[2];
    const char* keys[2] = {"1-1", "1-2"};
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            for (int round = 0; round < 5; ++round) {
                VelmorFtdiDevice device(kVid, kPid, 1, keys[i]);
                models[i] = device.identify()["id"]["model"].get<std::string>();
            }
        });
    // Meanwhile channel B of the first bridge is opened and closed from this thread.
    for (int round = 0; round < 5; ++round)
        VelmorFtdiDevice channel_b(kVid, kPid, 2, "1-1");
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(models[0], "left");
    EXPECT_EQ(models[1], "right");
}

struct RefusedRequest {
    const char* request; // the bridge's failing-request switch
    int passes_first;    // libftdi's open resets the chip and sets 9600 baud itself
    const char* message;
};

void PrintTo(const RefusedRequest& c, std::ostream* os)
{
    *os << c.request << " refused";
}

class ConstructorErrors : public ::testing::TestWithParam<RefusedRequest> {};

// A bridge that refuses one step of the set-up gives that step's error, and the channel is given back.
TEST_P(ConstructorErrors, NameTheRefusedStep)
{
    auto bridge = cli_bridge("unit", 1, {2});
    bridge["channel_a"]["failing_requests"] = {{{"request", GetParam().request}, {"passes_first", GetParam().passes_first}}};
    use_bridges(nlohmann::json::array({bridge}));
    try {
        VelmorFtdiDevice device(kVid, kPid, 1, "1-2");
        ADD_FAILURE() << "opened";
    } catch (const VelmorFtdiDevice::CommunicationError& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    auto& emulator = ft2232h::Emulator::instance();
    auto given_back = [&](bool serial_driver) {
        std::lock_guard lock(emulator.mutex());
        EXPECT_EQ(emulator.find("unit")->claimed_by[0], nullptr);
        EXPECT_EQ(emulator.find("unit")->kernel_driver[0], serial_driver);
    };
    given_back(true);

    // Refused at open (libftdi's own reset or 9600 baud), the device is not found at all. libftdi's open then
    // closes without releasing, so the serial driver stays detached, as with a real bridge.
    if (GetParam().passes_first > 0) {
        bridge["channel_a"]["failing_requests"] = {GetParam().request};
        use_bridges(nlohmann::json::array({bridge}));
        EXPECT_THROW(VelmorFtdiDevice(kVid, kPid, 1, "1-2"), VelmorFtdiDevice::NotFoundError);
        given_back(false);
    }
}

INSTANTIATE_TEST_SUITE_P(VelmorFtdiDevice, ConstructorErrors,
                         ::testing::Values(RefusedRequest{"reset", 1, "Failed to reset FTDI USB device"},
                                           RefusedRequest{"purge", 0, "Failed to purge buffers on FTDI USB device"},
                                           RefusedRequest{"baud_rate", 1, "Failed to set baudrate"},
                                           RefusedRequest{"line_property", 0, "Failed to set line properties"}),
                         [](const auto& info) { return std::string(info.param.request); });
