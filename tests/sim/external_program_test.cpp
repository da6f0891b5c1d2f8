// A channel wired to a device model in another program through a Unix socket.

#include "sim/ft2232h/emulator.hpp"
#include "tests/support/ftdi_test_channel.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

using namespace std::chrono_literals;

namespace {

void send_message(int fd, char type, const std::string& payload)
{
    std::string message{type, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)};
    message += payload;
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL); // the bridge may have gone
}

// A model program's end of the socket: accepts the bridge's connection and hands each message to the test's
// handler on a thread of its own. A handler returning false closes the connection.
class ModelProgram {
public:
    using Handler = std::function<bool(int fd, char type, const std::string& payload)>;

    ModelProgram(const std::string& path, std::string greeting, Handler handler)
        : m_greeting(std::move(greeting)), m_handler(std::move(handler))
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 1) != 0)
            throw std::runtime_error("cannot listen on " + path);
        m_thread = std::thread([this] { run(); });
    }
    ~ModelProgram()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

private:
    void run()
    {
        int fd = -1;
        std::string pending;
        while (!m_stop) {
            pollfd p{fd >= 0 ? fd : m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            if (fd < 0) {
                fd = ::accept(m_listener, nullptr, nullptr);
                (void)!::send(fd, m_greeting.data(), m_greeting.size(), MSG_NOSIGNAL);
                continue;
            }
            char chunk[256];
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            pending.append(chunk, static_cast<std::size_t>(n));
            bool keep = true;
            while (keep && pending.size() >= 3) {
                const std::size_t length =
                    static_cast<unsigned char>(pending[1]) << 8 | static_cast<unsigned char>(pending[2]);
                if (pending.size() < 3 + length)
                    break;
                const char type = pending[0];
                const std::string payload = pending.substr(3, length);
                pending.erase(0, 3 + length);
                keep = m_handler(fd, type, payload);
            }
            if (!keep) {
                ::close(fd);
                fd = -1;
                // One connection only: the bridge must not be taken back in.
                while (!m_stop)
                    std::this_thread::sleep_for(5ms);
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    std::string m_greeting;
    Handler m_handler;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string message(char type, const std::string& payload)
{
    return std::string{type, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)}
         + payload;
}

// A minimal external model: declares 8E1 and answers each 'D' message with the same characters in capitals;
// remembers the host settings it was told and the error flags of the characters it got.
class UppercaseModel {
public:
    explicit UppercaseModel(const std::string& path)
        : m_program(path, message('L', "115200 8E1"), [this](int fd, char type, const std::string& payload) {
              std::lock_guard lock(m_mutex);
              if (type == 'H')
                  m_host = payload;
              if (type == 'D' && !payload.empty()) {
                  m_flags |= static_cast<unsigned char>(payload[0]);
                  std::string text = payload.substr(1);
                  m_received += text;
                  for (auto& c : text)
                      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  send_message(fd, 'D', text);
              }
              return true;
          })
    {
    }
    std::string host_settings() const
    {
        std::lock_guard lock(m_mutex);
        return m_host;
    }
    std::string received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    // Bit 0: a parity error, bit 1: a framing error was flagged since the last call.
    unsigned take_error_flags()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_flags, 0u);
    }

private:
    mutable std::mutex m_mutex;
    std::string m_host;
    std::string m_received;
    unsigned m_flags = 0;
    ModelProgram m_program; // last: its thread uses the members above
};

void wire_channel_a(const std::string& path)
{
    ft2232h::Emulator::instance().configure(
        {{"bridges", {{{"name", "ext"}, {"ports", {4}}, {"channel_a", {{"device", "socket"}, {"path", path}}}}}}});
}

std::optional<std::string> channel_a_failure()
{
    auto& emulator = ft2232h::Emulator::instance();
    std::lock_guard lock(emulator.mutex());
    return emulator.find("ext")->channel(1).failure();
}

// Reads until a read fails (true) or the time is up (false).
bool reads_fail_within(FtdiTestChannel& channel, std::chrono::milliseconds budget)
{
    const auto give_up = std::chrono::steady_clock::now() + budget;
    unsigned char buffer[64];
    while (std::chrono::steady_clock::now() < give_up) {
        if (ftdi_read_data(channel.get(), buffer, sizeof(buffer)) < 0)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

} // namespace

TEST(Ft2232hExternalProgram, CarriesUartBytesAndLineSettings)
{
    TempDir dir;
    const auto path = (dir.path() / "model.sock").string();
    UppercaseModel model(path);
    wire_channel_a(path);

    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_baudrate(channel.get(), 115200), 0);
    ASSERT_EQ(ftdi_set_line_property(channel.get(), BITS_8, STOP_BIT_1, EVEN), 0);

    // The model's 8E1 declaration arrives shortly after the connection; poll until the round trip works.
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    while (got != "PING" && std::chrono::steady_clock::now() < give_up) {
        ASSERT_EQ(ftdi_tciflush(channel.get()), 0);
        channel.write("ping");
        got = channel.read_text(4, 200ms);
    }
    EXPECT_EQ(got, "PING");
    EXPECT_EQ(model.host_settings(), "115246 8E1");
    model.take_error_flags(); // the first tries went out before the model's UART was set to 8E1
    channel.write("ok");
    EXPECT_EQ(channel.read_text(2, 1000ms), "OK");
    EXPECT_EQ(model.take_error_flags(), 0u);
}

constexpr unsigned kParityError = 1, kFramingError = 2; // the flag bits of a 'D' message

struct Decoded {
    std::uint8_t value;
    unsigned flags;
    bool operator==(const Decoded&) const = default;
};

void PrintTo(const Decoded& d, std::ostream* os)
{
    *os << "{0x" << std::hex << static_cast<int>(d.value) << ", flags " << d.flags << std::dec << "}";
}

struct LineMismatch {
    const char* name;
    ftdi_bits_type host_bits;
    ftdi_parity_type host_parity;
    const char* model_line;         // the model UART's settings (same baud rate as the host)
    std::vector<std::uint8_t> sent; // one burst, back to back
    std::vector<Decoded> decoded;   // what the model's UART takes off the line, with its error flags
    // After a framing error UARTs differ in where they look for the next start bit: then only the characters
    // up to and including that error are compared.
    bool only_up_to_framing_error = false;
};

void PrintTo(const LineMismatch& c, std::ostream* os)
{
    *os << c.name;
}

class UartErrorFlags : public ::testing::TestWithParam<LineMismatch> {};

// A model UART set to other framing than the host decodes what a real UART would, sampling each bit in its
// middle, and the 'D' message says which error it saw: bit 0 when the bit in the parity position does not
// match the parity of the data, bit 1 when the bit in the (first) stop position is 0.
TEST_P(UartErrorFlags, NameTheErrorTheModelsUartSaw)
{
    const LineMismatch& c = GetParam();
    TempDir dir;
    const auto path = (dir.path() / "model.sock").string();
    std::mutex mutex;
    std::vector<Decoded> heard;
    ModelProgram model(path, "", [&](int, char type, const std::string& payload) {
        if (type == 'D' && !payload.empty()) {
            std::lock_guard lock(mutex);
            for (std::size_t i = 1; i < payload.size(); ++i)
                heard.push_back({static_cast<std::uint8_t>(payload[i]), static_cast<unsigned char>(payload[0])});
        }
        return true;
    });
    const nlohmann::json wiring = {{"device", "socket"}, {"path", path}, {"line", c.model_line}};
    ft2232h::Emulator::instance().configure({{"bridges", {{{"name", "ext"}, {"ports", {4}}, {"channel_a", wiring}}}}});

    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_baudrate(channel.get(), 115200), 0);
    ASSERT_EQ(ftdi_set_line_property(channel.get(), c.host_bits, STOP_BIT_1, c.host_parity), 0);
    ASSERT_EQ(ftdi_write_data(channel.get(), c.sent.data(), static_cast<int>(c.sent.size())),
              static_cast<int>(c.sent.size()));

    // Then a marker in the model's own framing: once it has arrived, so has everything the burst became.
    const auto model_line = ft2232h::LineSettings::parse(c.model_line);
    const ftdi_parity_type model_parity = model_line.parity == ft2232h::Parity::odd   ? ODD
                                        : model_line.parity == ft2232h::Parity::even  ? EVEN
                                        : model_line.parity == ft2232h::Parity::mark  ? MARK
                                        : model_line.parity == ft2232h::Parity::space ? SPACE
                                                                                      : NONE;
    ASSERT_EQ(ftdi_set_line_property(channel.get(), model_line.data_bits == 7 ? BITS_7 : BITS_8, STOP_BIT_1,
                                     model_parity),
              0);
    constexpr Decoded kMarker{0x5A, 0};
    channel.write("\x5A");
    std::vector<Decoded> got;
    const auto give_up = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < give_up) {
        channel.read(1, 5ms); // keeps the bridge running
        std::lock_guard lock(mutex);
        if (!heard.empty() && heard.back() == kMarker) {
            got.assign(heard.begin(), heard.end() - 1);
            break;
        }
    }
    if (c.only_up_to_framing_error) {
        const auto error =
            std::find_if(got.begin(), got.end(), [](const Decoded& d) { return (d.flags & kFramingError) != 0; });
        if (error != got.end())
            got.erase(error + 1, got.end());
    }
    EXPECT_EQ(got, c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Ft2232hExternalProgram, UartErrorFlags,
    ::testing::Values(
        // Same framing: nothing flagged.
        LineMismatch{"SameFraming", BITS_8, ODD, "115200 8O1", {0x41, 0x03}, {{0x41, 0}, {0x03, 0}}},
        // 0x41 has two ones: even parity sends 0, odd parity expects 1.
        LineMismatch{"EvenParitySentToAnOddParityUart", BITS_8, EVEN, "115200 8O1", {0x41}, {{0x41, kParityError}}},
        // No parity bit: the stop bit (1) lands in the parity position, which even parity wants 0 for 0x03;
        // the line is idle (1) at the stop position.
        LineMismatch{"StopBitInTheParityPosition", BITS_8, NONE, "115200 8E1", {0x03}, {{0x03, kParityError}}},
        // ... and 1 is just what even parity wants for 0x01, so nothing is wrong.
        LineMismatch{"StopBitThatFitsTheParity", BITS_8, NONE, "115200 8E1", {0x01}, {{0x01, 0}}},
        // The even parity bit of 0x03 (0) lands in the stop position of a UART without parity.
        LineMismatch{"ParityBitZeroInTheStopPosition", BITS_8, EVEN, "115200 8N1", {0x03}, {{0x03, kFramingError}}},
        LineMismatch{"SpaceParityInTheStopPosition", BITS_8, SPACE, "115200 8N1", {0xFF}, {{0xFF, kFramingError}}},
        LineMismatch{"MarkParityInTheStopPosition", BITS_8, MARK, "115200 8N1", {0x00}, {{0x00, 0}}},
        // A 7-bit UART reads the eighth data bit as its stop bit.
        LineMismatch{"EighthDataBitZeroInTheStopPosition", BITS_8, NONE, "115200 7N1", {0x41}, {{0x41, kFramingError}}},
        LineMismatch{"EighthDataBitOneInTheStopPosition", BITS_8, NONE, "115200 7N1", {0xC1}, {{0x41, 0}}},
        // Back to back without parity: the first character's stop bit is in the parity position (wrong for
        // 0x03) and the next start bit (0) in the stop position, so both errors at once.
        LineMismatch{"BothErrorsInOneCharacter", BITS_8, NONE, "115200 8E1", {0x03, 0x03},
                     {{0x03, kParityError | kFramingError}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A model that answers and closes at once: its last characters still reach the host.
TEST(Ft2232hExternalProgram, LastWordsBeforeClosingReachTheHost)
{
    TempDir dir;
    const auto path = (dir.path() / "model.sock").string();
    ModelProgram model(path, message('L', "115200 8N1"), [](int fd, char type, const std::string&) {
        if (type != 'D')
            return true;
        send_message(fd, 'D', "bye");
        return false;
    });
    wire_channel_a(path);
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_baudrate(channel.get(), 115200), 0);
    channel.write("x");
    EXPECT_EQ(channel.read_text(3, 2000ms), "bye");
    EXPECT_FALSE(channel_a_failure());
}

struct MalformedCase {
    const char* name;
    char type;            // the nonsense the model sends once the host writes
    std::string payload;
    const char* failure;  // part of the channel's failure text
};

void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class MalformedModel : public ::testing::TestWithParam<MalformedCase> {};

// Nonsense from the model program fails the channel's transfers (no exception crosses libftdi) and says why.
// The model greets correctly and sends the nonsense only when the host first writes: sent at once, it could
// fail the channel while libftdi is still opening it.
TEST_P(MalformedModel, FailsTheChannel)
{
    TempDir dir;
    const auto path = (dir.path() / "model.sock").string();
    const MalformedCase& nonsense = GetParam();
    ModelProgram model(path, message('L', "115200 8N1"), [&nonsense](int fd, char type, const std::string&) {
        if (type == 'D')
            send_message(fd, nonsense.type, nonsense.payload);
        return true;
    });
    wire_channel_a(path);
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_baudrate(channel.get(), 115200), 0);
    EXPECT_FALSE(channel_a_failure());
    channel.write("x");
    EXPECT_TRUE(reads_fail_within(channel, 3000ms));
    const auto failure = channel_a_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find(nonsense.failure), std::string::npos) << *failure;
    EXPECT_NE(failure->find(path), std::string::npos) << *failure;
    // The channel stays failed; the other channel is not concerned.
    unsigned char byte = 'x';
    EXPECT_LT(ftdi_write_data(channel.get(), &byte, 1), 0);
    FtdiTestChannel other(INTERFACE_B);
    ASSERT_EQ(other.open_result(), 0);
    EXPECT_EQ(ftdi_write_data(other.get(), &byte, 1), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ft2232hExternalProgram, MalformedModel,
    ::testing::Values(MalformedCase{"UnknownType", 'Z', "?", "unknown type 0x5a"},
                      MalformedCase{"UnreadableLine", 'L', "fast 8N1", "unreadable line settings"},
                      MalformedCase{"LongPinAnswer", 'I', "ab", "2 bytes instead of 1"},
                      MalformedCase{"PinAnswerWithoutQuestion", 'I', "a", "answers no pin change"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pin answers: on time they are what the chip samples; one that comes late fails the channel instead of
// shifting every later sample by one answer.
TEST(Ft2232hExternalProgram, LatePinAnswerFailsTheChannel)
{
    TempDir dir;
    const auto path = (dir.path() / "model.sock").string();
    std::atomic<int> questions{0};
    std::atomic<int> late_from{1000};
    ModelProgram model(path, message('L', "115200 8N1"), [&](int fd, char type, const std::string&) {
        if (type == 'P') {
            if (++questions >= late_from)
                std::this_thread::sleep_for(1500ms);
            send_message(fd, 'I', std::string(1, '\xA0'));
        }
        return true;
    });
    wire_channel_a(path);
    FtdiTestChannel channel(INTERFACE_A);
    ASSERT_EQ(channel.open_result(), 0);
    ASSERT_EQ(ftdi_set_bitmode(channel.get(), 0x0F, BITMODE_SYNCBB), 0);
    const unsigned char samples[] = {0x01, 0x02, 0x03};
    ASSERT_EQ(ftdi_write_data(channel.get(), samples, sizeof(samples)), 3);
    // Outputs 0-3 read back the latch, inputs 4-7 what the model answered.
    EXPECT_EQ(channel.read(3, 500ms), (std::vector<unsigned char>{0xAF, 0xA1, 0xA2}));
    EXPECT_FALSE(channel_a_failure());

    late_from = questions + 1;
    const unsigned char next[] = {0x04, 0x05};
    EXPECT_LT(ftdi_write_data(channel.get(), next, sizeof(next)), 0);
    const auto failure = channel_a_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("did not answer a pin change within 1 s"), std::string::npos) << *failure;
    EXPECT_TRUE(reads_fail_within(channel, 500ms));
}
