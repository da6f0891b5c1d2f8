// simple_telnet_client against a byte-exact loopback peer (wire format), against the real telnet server
// of Debian's inetutils-telnetd, and against the virtual Dante module.
#include "net/simple_telnet_client.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A TCP listener on loopback with an ephemeral port.
class Listener {
public:
    explicit Listener(int backlog = 4)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, backlog) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    std::string port() const { return std::to_string(m_port); }
    // The next connection, or -1 after the time limit.
    int accept(std::chrono::milliseconds limit = 5s) const
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
            return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

// The peer's side of one connection: exact bytes in and out.
class RawPeer {
public:
    explicit RawPeer(int fd) : m_fd(fd) {}
    ~RawPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    void write(const std::string& bytes) const { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Whatever arrives within the time (at least `want` bytes, or what came until then).
    std::string read(std::size_t want, std::chrono::milliseconds limit = 2s) const
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[1024];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    void close()
    {
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

class TelnetWireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_client = std::make_unique<simple_telnet_client>("127.0.0.1", m_listener.port(), 2, 2048);
        m_peer = std::make_unique<RawPeer>(m_listener.accept());
    }
    Listener m_listener;
    std::unique_ptr<simple_telnet_client> m_client;
    std::unique_ptr<RawPeer> m_peer;
};

TEST_F(TelnetWireTest, ByteFFIsSentDoubledAndNothingIsAdded)
{
    m_client->send(std::string("a\xff" "b\r\n"));
    EXPECT_EQ(m_peer->read(6), std::string("a\xff\xff" "b\r\n"));
}

TEST_F(TelnetWireTest, ReceivedChunksAreDecoded)
{
    struct Case {
        const char* what;
        std::string sent;
        std::string received;
    };
    const Case cases[] = {
        {"plain text", "hello\r\n# ", "hello\r\n# "},
        {"a doubled 0xFF is one data byte", std::string("x\xff\xffy"), std::string("x\xffy")},
        // The text on both sides of a telnet command is kept.
        {"IAC NOP inside a chunk", std::string("abc\xff\xf1" "def"), "abcdef"},
        {"negotiation only", std::string("\xff\xfb\x01"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_peer->write(c.sent);
        EXPECT_EQ(m_client->receive(), c.received);
    }
}

TEST_F(TelnetWireTest, EveryOptionIsRefused)
{
    // WILL ECHO, DO TTYPE, WILL SGA
    m_peer->write(std::string("\xff\xfb\x01\xff\xfd\x18\xff\xfb\x03"));
    EXPECT_EQ(m_client->receive(), "");
    EXPECT_EQ(m_peer->read(9), std::string("\xff\xfe\x01\xff\xfc\x18\xff\xfe\x03"));
}

// The text that came in the same segment as the refused subnegotiation, before and after it, is not lost:
// the next receive returns it without waiting; later text comes as usual.
TEST_F(TelnetWireTest, SubnegotiationIsNotImplementedAndClientStaysUsable)
{
    m_peer->write(std::string("before\xff\xfa\x18\x01\xff\xf0login: "));
    try {
        m_client->receive();
        FAIL() << "a subnegotiation was accepted";
    } catch (const simple_telnet_client::NotImplemented& error) {
        EXPECT_STREQ(error.what(), "Function not yet implemented");
    }
    EXPECT_EQ(m_client->receive(), "beforelogin: ");
    m_peer->write("after");
    EXPECT_EQ(m_client->receive(), "after");
}

TEST_F(TelnetWireTest, ClosedConnectionIsReported)
{
    m_peer->close();
    try {
        m_client->receive();
        FAIL() << "no error after the peer closed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "connection has been closed.");
    }
}

TEST(TelnetClient, TimeoutZeroPollsWithoutWaiting)
{
    Listener listener;
    simple_telnet_client client("127.0.0.1", listener.port(), 0, 2048);
    RawPeer peer(listener.accept());
    const auto started = std::chrono::steady_clock::now();
    try {
        client.receive();
        FAIL() << "receive returned without data";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "timeout occurred");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    peer.write("ready");
    std::string got;
    for (int attempt = 0; attempt < 200 && got.empty(); ++attempt) {
        try {
            got = client.receive();
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(got, "ready");
}

TEST(TelnetClient, ConnectionFailuresAreSocketConnectionErrors)
{
    int free_port = 0;
    {
        Listener closed;
        free_port = std::stoi(closed.port());
    }
    struct Case {
        std::string host, port, message_start;
    };
    for (const Case& c : {Case{"127.0.0.1", std::to_string(free_port), "connect() failed: Connection refused"},
                          Case{"::1", "23", "getaddrinfo() failed: ::1 "}}) {
        SCOPED_TRACE(c.host);
        try {
            simple_telnet_client client(c.host, c.port, 1, 2048);
            FAIL() << "connected";
        } catch (const simple_telnet_client::SocketConnectionError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message_start, 0), 0u) << error.what();
        }
    }
}

// An address that swallows SYNs: a loopback listener whose accept queue is full drops further SYNs
// instead of refusing them, so a connection attempt gets no answer at all.
TEST(TelnetClient, UnansweredConnectionFailsAfterTheTimeout)
{
    Listener listener(0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(std::stoi(listener.port())));
    struct Fillers {
        std::vector<int> fds;
        ~Fillers()
        {
            for (const int fd : fds)
                ::close(fd);
        }
    } fillers;
    bool full = false;
    while (!full && fillers.fds.size() < 16) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(filler, 0);
        fillers.fds.push_back(filler);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd connected{filler, POLLOUT, 0};
        full = ::poll(&connected, 1, 500) == 0;
    }
    ASSERT_TRUE(full) << "the accept queue never filled; every connection was answered";

    auto attempt = std::async(std::launch::async, [&] {
        try {
            simple_telnet_client client("127.0.0.1", listener.port(), 1, 2048);
            return std::string("connected");
        } catch (const simple_telnet_client::SocketConnectionError& error) {
            return std::string(error.what());
        }
    });
    // Only a guard against hanging on the kernel's SYN retries; closing the listener makes the next retry
    // refused, so the attempt ends and the test can report.
    if (attempt.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the constructor did not return within 30 s of a 1 s timeout";
        listener.close();
    }
    EXPECT_EQ(attempt.get(), "connect() failed: Connection timed out");
}

// Reads until `pattern` has arrived; the text seen so far.
std::string receive_until(simple_telnet_client& client, const std::string& pattern)
{
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find(pattern) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("no '" + pattern + "' in: " + seen);
        seen += client.receive();
    }
    return seen;
}

// Debian's telnetd on one accepted loopback connection, running a small login program instead of
// /bin/login (no system account is touched). The program reads a line and prints its bytes in hex.
class RealTelnetdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/sbin/telnetd", X_OK) != 0)
            VELMOR_SKIP_OR_FAIL("inetutils-telnetd is not installed (scripts/install-deps)");
        m_login = m_dir.write("login.sh",
                              "#!/bin/sh\n"
                              "printf 'login: '; read user\n"
                              "stty -echo; printf 'Password: '; read pw; stty echo; printf '\\r\\n'\n"
                              // A second of silence before the refusal, as login's failure delay gives.
                              "if [ \"$pw\" != secret ]; then sleep 1; printf 'Login incorrect\\r\\n'; exit 1; fi\n"
                              // telnetd gives the terminal 0xFF as an editing character; read the line uncooked.
                              "stty -icanon -istrip min 1 time 0; printf 'welcome %s\\r\\n# ' \"$user\"\n"
                              "read line; printf '%s' \"$line\" | od -An -tx1; printf '# '\n"
                              "read line; exit 0\n");
        chmod(m_login.c_str(), 0755);
    }

    void TearDown() override
    {
        if (m_server > 0) {
            kill(m_server, SIGKILL);
            waitpid(m_server, nullptr, 0);
        }
    }

    std::unique_ptr<simple_telnet_client> connect(std::int64_t timeout_seconds)
    {
        auto client = std::make_unique<simple_telnet_client>("127.0.0.1", m_listener.port(), timeout_seconds, 2048);
        const int connection = m_listener.accept();
        EXPECT_GE(connection, 0);
        m_server = fork();
        if (m_server == 0) {
            dup2(connection, 0);
            dup2(connection, 1);
            dup2(connection, 2);
            execl("/usr/sbin/telnetd", "telnetd", "-h", "-E", m_login.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(connection);
        return client;
    }

    TempDir m_dir;
    std::filesystem::path m_login;
    Listener m_listener;
    pid_t m_server = -1;
};

TEST_F(RealTelnetdTest, LoginCommandWithByteFFAndClose)
{
    auto client = connect(5);
    receive_until(*client, "login: ");
    client->send("root\r\n");
    receive_until(*client, "Password: ");
    client->send("secret\r\n");
    EXPECT_NE(receive_until(*client, "# ").find("welcome root"), std::string::npos);
    // telnetd must see one 0xFF data byte between x and y.
    client->send(std::string("x\xffy\r\n"));
    const std::string hex = receive_until(*client, "# ");
    EXPECT_NE(hex.find("78 ff 79"), std::string::npos) << hex;
    client->send("bye\r\n");
    try {
        receive_until(*client, "never printed");
        FAIL() << "the connection stayed open";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "connection has been closed.");
    }
}

TEST_F(RealTelnetdTest, WrongPasswordAndPollingWithTimeoutZero)
{
    auto client = connect(0);
    // Timeout 0: every receive is a poll; keep polling until the awaited text is there. A poll that finds
    // nothing must say "timeout occurred"; the login's delay after a wrong password makes sure some do.
    int polls_without_data = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto poll_until = [&](const std::string& awaited) {
        std::string seen;
        while (seen.find(awaited) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            try {
                seen += client->receive();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "timeout occurred");
                ++polls_without_data;
                std::this_thread::sleep_for(5ms);
            }
        }
        return seen;
    };
    ASSERT_NE(poll_until("login: ").find("login: "), std::string::npos);
    client->send("root\r\n");
    ASSERT_NE(poll_until("Password: ").find("Password: "), std::string::npos);
    client->send("wrong\r\n");
    EXPECT_NE(poll_until("Login incorrect").find("Login incorrect"), std::string::npos);
    EXPECT_GT(polls_without_data, 0) << "every poll found data; polling was not exercised";
}

// The virtual Dante module in a namespace of its own, reached over a veth pair.
TEST(TelnetClientVirtualModule, LoginShellAndExit)
{
    VELMOR_REQUIRE_TEST_NETWORK();
    TestNetwork network(2);
    const auto [local, module] = network.link(0, 1);
    std::vector<std::string> argv = network.exec_prefix(1);
    for (const std::string arg : {VELMOR_BINARY_DIR "/sim/dante/virtual-dante-module", "--listen", module.c_str(), "--port",
                                  "23", "--password", "pw", "--hostname", "mod7"})
        argv.push_back(arg);
    ChildProcess program(argv);
    ASSERT_TRUE(program.read_line(10s).value_or("").rfind("READY", 0) == 0);

    TestNetwork::ThreadGuard inside(network.name(0));
    simple_telnet_client client(module, "23", 3, 2048);
    receive_until(client, "login: ");
    client.send("root\r\n");
    receive_until(client, "Password: ");
    client.send("pw\r\n");
    receive_until(client, "# ");
    client.send("uname -n\r\n");
    EXPECT_NE(receive_until(client, "mod7\r\n# ").find("uname -n\r\n"), std::string::npos) << "the command is echoed";
    client.send("exit\r\n");
    try {
        receive_until(client, "never printed");
        FAIL() << "the module kept the connection open";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "connection has been closed.");
    }
}

} // namespace
