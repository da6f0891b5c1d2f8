// A channel wired to a device model in another program through a Unix socket.

#include "sim/ft2232h/emulator.hpp"
#include "tests/support/ftdi_test_channel.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A minimal external model: declares 8E1 and answers each 'D' message with the same characters in capitals;
// remembers the host settings it was told.
class UppercaseModel {
public:
    explicit UppercaseModel(const std::string& path)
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
    ~UppercaseModel()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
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

private:
    static void send(int fd, char type, const std::string& payload)
    {
        std::string message{type, static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)};
        message += payload;
        (void)!::write(fd, message.data(), message.size());
    }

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
                send(fd, 'L', "115200 8E1");
                continue;
            }
            char chunk[256];
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            pending.append(chunk, static_cast<std::size_t>(n));
            while (pending.size() >= 3) {
                const std::size_t length = static_cast<unsigned char>(pending[1]) << 8 | static_cast<unsigned char>(pending[2]);
                if (pending.size() < 3 + length)
                    break;
                const char type = pending[0];
                std::string payload = pending.substr(3, length);
                pending.erase(0, 3 + length);
                std::lock_guard lock(m_mutex);
                if (type == 'H')
                    m_host = payload;
                if (type == 'D') {
                    m_received += payload;
                    for (auto& c : payload)
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    send(fd, 'D', payload);
                }
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_host;
    std::string m_received;
};

} // namespace

TEST(Ft2232hExternalProgram, CarriesUartBytesAndLineSettings)
{
    TempDir dir;
    const auto path = (dir.path() / "model.sock").string();
    UppercaseModel model(path);
    ft2232h::Emulator::instance().configure(
        {{"bridges", {{{"name", "ext"}, {"ports", {4}}, {"channel_a", {{"device", "socket"}, {"path", path}}}}}}});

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

    // In 8N1 the model's UART does not understand the host.
    const std::size_t before = model.received().size();
    ASSERT_EQ(ftdi_set_line_property(channel.get(), BITS_8, STOP_BIT_1, NONE), 0);
    channel.write("ping");
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (model.received().size() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_NE(model.received().substr(before), "ping");
}
