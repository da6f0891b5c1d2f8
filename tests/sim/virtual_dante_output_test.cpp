// How the virtual Dante module's output is cut into writes: coalescing, random split points and the echo
// apart. Each is seen on a sequenced-packet socket pair, where every send of the module is one record on
// the other end, so the records read are exactly the writes the module made (a TCP peer could not tell).
#include "sim/dante/shell_output.hpp"
#include "sim/dante/virtual_dante_module.hpp"
#include "tests/net/tftp_test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

class PacketPair {
public:
    PacketPair()
    {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_ends) != 0)
            throw std::runtime_error("socketpair failed");
    }
    ~PacketPair()
    {
        close_ours();
        if (m_ends[1] >= 0)
            ::close(m_ends[1]);
    }
    PacketPair(const PacketPair&) = delete;
    PacketPair& operator=(const PacketPair&) = delete;

    int ours() const { return m_ends[0]; }
    // The end the module writes to; whoever takes it closes it.
    int take_theirs() { return std::exchange(m_ends[1], -1); }
    int theirs() const { return m_ends[1]; }
    void close_ours()
    {
        if (m_ends[0] >= 0)
            ::close(std::exchange(m_ends[0], -1));
    }

    // Records until their text holds `marker`.
    std::vector<std::string> records_until(const std::string& marker)
    {
        std::vector<std::string> records;
        std::string text;
        while (text.find(marker) == std::string::npos) {
            const auto record = next(5s);
            if (!record) {
                ADD_FAILURE() << "no \"" << marker << "\" came; the text so far: " << text;
                break;
            }
            text += *record;
            records.push_back(*record);
        }
        return records;
    }

    std::optional<std::string> next(std::chrono::milliseconds limit)
    {
        pollfd readable{ours(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        std::string record(65536, '\0');
        const ssize_t got = ::recv(ours(), record.data(), record.size(), 0);
        if (got <= 0)
            return std::nullopt;
        record.resize(static_cast<std::size_t>(got));
        return record;
    }

private:
    int m_ends[2] = {-1, -1};
};

// A ShellOutput whose encoding is the identity: the text reaches send_raw unchanged.
class PlainOutput {
public:
    PlainOutput(int socket, ShellOutput::Shape shape)
        : m_output(socket, shape, [this](const std::string& text) { m_output.send_raw(text.data(), text.size()); })
    {
    }
    ShellOutput* operator->() { return &m_output; }

private:
    ShellOutput m_output;
};

std::string joined(const std::vector<std::string>& records)
{
    std::string text;
    for (const auto& record : records)
        text += record;
    return text;
}

// The lengths of the records: where the writes were cut.
std::vector<std::size_t> cuts(const std::vector<std::string>& records)
{
    std::vector<std::size_t> sizes;
    for (const auto& record : records)
        sizes.push_back(record.size());
    return sizes;
}

TEST(DanteShellOutput, CoalescingHoldsTheTextUntilTheShellWaitsOrTheWindowHasPassed)
{
    struct Case {
        const char* what;
        bool coalesce;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"each let go as written", false, {"first\r\n", "second\r\n", "third\r\n", "# "}},
        // The first text leaves at once (no segment has left for longer than the window); the rest waits
        // for the shell to wait for input.
        {"gathered", true, {"first\r\n", "second\r\nthird\r\n# "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PacketPair pair;
        PlainOutput output(pair.theirs(), {c.coalesce, 10s, false, 1});
        for (const char* line : {"first\r\n", "second\r\n", "third\r\n"}) {
            output->write(line);
            output->flush();
        }
        output->write("# ");
        output->flush_now();
        std::vector<std::string> records = pair.records_until("# ");
        EXPECT_EQ(records, c.records);
        EXPECT_FALSE(pair.next(100ms)) << "more was written";
    }

    // Once the window has passed since the last segment, the gathered text leaves with the next flush.
    PacketPair pair;
    PlainOutput output(pair.theirs(), {true, 50ms, false, 1});
    output->write(".");
    output->flush();
    output->write(".");
    output->flush();
    output->write(".");
    EXPECT_EQ(pair.next(1s), std::optional<std::string>("."));
    std::this_thread::sleep_for(150ms);
    output->flush();
    EXPECT_EQ(pair.next(1s), std::optional<std::string>(".."));
}

TEST(DanteShellOutput, SplitCutsAtPointsThatVaryWithTheSeedAndKeepsTheText)
{
    std::string text;
    for (int line = 0; text.size() < 400; ++line)
        text += "netflash: line " + std::to_string(line) + " of the module's output\r\n";
    text += "# ";

    {
        PacketPair pair;
        PlainOutput output(pair.theirs(), {false, 60ms, false, 1});
        output->write(text);
        output->flush_now();
        EXPECT_EQ(pair.records_until("# "), std::vector<std::string>{text});
    }
    std::set<std::vector<std::size_t>> seen;
    std::size_t records_in_all = 0;
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        PacketPair pair;
        PlainOutput output(pair.theirs(), {false, 60ms, true, seed});
        output->write(text);
        output->flush_now();
        const std::vector<std::string> records = pair.records_until("# ");
        EXPECT_EQ(joined(records), text);
        for (const auto& record : records)
            EXPECT_FALSE(record.empty());
        records_in_all += records.size();
        seen.insert(cuts(records));
    }
    EXPECT_GT(records_in_all, 4u) << "the text was not cut";
    EXPECT_EQ(seen.size(), 4u) << "the same cuts for different seeds";
}

VirtualDanteModule::Settings module_settings()
{
    VirtualDanteModule::Settings settings;
    settings.host_name = "mod1";
    settings.password = "pw";
    return settings;
}

// Coalescing, or not, within a window longer than a test takes, so that nothing leaves because the
// window has passed.
VirtualDanteModule::Settings coalescing_settings(bool coalesce)
{
    VirtualDanteModule::Settings settings = module_settings();
    settings.coalesce_output = coalesce;
    settings.coalesce_window = 10s;
    return settings;
}

// One login on the virtual module, whose end of a packet pair is in a session of its own.
class ModuleLogin {
public:
    explicit ModuleLogin(const VirtualDanteModule::Settings& settings) : m_module(settings)
    {
        m_session = std::thread([this, socket = m_pair.take_theirs()] { m_module.run_session(socket); });
    }
    ~ModuleLogin()
    {
        // The session ends when its peer goes.
        m_pair.close_ours();
        m_session.join();
    }

    void type(const std::string& line)
    {
        const std::string bytes = line + "\r\n";
        ASSERT_EQ(::send(m_pair.ours(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    std::vector<std::string> records_until(const std::string& marker) { return m_pair.records_until(marker); }
    std::optional<std::string> next(std::chrono::milliseconds limit) { return m_pair.next(limit); }

    // Everything up to the shell's first prompt, the telnet negotiation included.
    std::vector<std::string> log_in()
    {
        std::vector<std::string> records = records_until("login: ");
        type("root");
        for (const char* marker : {"Password: ", "# "}) {
            const auto more = records_until(marker);
            records.insert(records.end(), more.begin(), more.end());
            if (marker == std::string("Password: "))
                type("pw");
        }
        return records;
    }

private:
    VirtualDanteModule m_module;
    PacketPair m_pair;
    std::thread m_session;
};

// The echo of a typed line goes out at once in a write of its own, the command's output in a later one;
// without the switch the echo goes with the output.
TEST(VirtualDanteModuleOutput, EchoApartSendsTheEchoOfATypedLineInAWriteOfItsOwn)
{
    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "echo apart" : "echo with the output");
        VirtualDanteModule::Settings settings = module_settings();
        settings.echo_apart = apart;
        ModuleLogin login(settings);
        login.log_in();
        login.type("uname -n");
        const std::vector<std::string> records = login.records_until("# ");
        if (apart)
            EXPECT_EQ(records, (std::vector<std::string>{"uname -n\r\n", "mod1\r\n# "}));
        else
            EXPECT_EQ(records, (std::vector<std::string>{"uname -n\r\nmod1\r\n# "}));
    }
}

// The telnetd opens with its options: let go as written, each negotiation is a write of its own and the
// login prompt a later one; coalesced, the options wait for the prompt and all leave in one write, so the
// client reads negotiation and text from the same segment.
TEST(VirtualDanteModuleOutput, CoalescingSendsTheOpeningOptionsWithTheLoginPrompt)
{
    const std::string will_echo = "\xff\xfb\x01", will_sga = "\xff\xfb\x03", do_naws = "\xff\xfd\x1f";
    const std::string prompt = "\r\nmod1 login: ";
    for (const bool coalesce : {false, true}) {
        SCOPED_TRACE(coalesce ? "coalesced" : "let go as written");
        ModuleLogin login(coalescing_settings(coalesce));
        const std::vector<std::string> records = login.records_until("login: ");
        if (coalesce)
            EXPECT_EQ(records, (std::vector<std::string>{will_echo + will_sga + do_naws + prompt}));
        else
            EXPECT_EQ(records, (std::vector<std::string>{will_echo, will_sga, do_naws, prompt}));
    }
}

// A netflash whose download cannot begin prints two lines with a flush between them. Coalesced, both lines
// and the prompt leave in one write; otherwise the first line leaves when it is let go.
TEST(VirtualDanteModuleOutput, CoalescingSendsSeveralLinesAndThePromptInOneWrite)
{
    const std::string echo = "netflash3 -p 69 nonsense dnt\r\n";
    const std::string start = "netflash: starting tftp download of nonsense\r\n";
    const std::string failure = "netflash: tftp download error: bad URL\r\n# ";
    for (const bool coalesce : {false, true}) {
        SCOPED_TRACE(coalesce ? "coalesced" : "let go as written");
        ModuleLogin login(coalescing_settings(coalesce));
        login.log_in();
        login.type("netflash3 -p 69 nonsense dnt");
        const std::vector<std::string> records = login.records_until("# ");
        if (coalesce)
            EXPECT_EQ(records, (std::vector<std::string>{echo + start + failure}));
        else
            EXPECT_EQ(records, (std::vector<std::string>{echo + start, failure}));
    }
}

// A whole netflash, its image fetched from a TFTP server on loopback. Let go as written, every mark leaves
// as it is printed; coalesced (within a window longer than the test), the marks, the lines around them and
// the prompt leave together when the shell waits for input again.
TEST(VirtualDanteModuleOutput, CoalescingSendsTheMarksAndTheLastLinesWithThePrompt)
{
    // 7 download marks (one per 25600 bytes) and one programming mark (one per 256000 bytes).
    const RunningTftpServer server("image.dnt", std::string(200000, 'x'));
    const std::string url = "tftp://127.0.0.1/image.dnt";
    const std::string command = "netflash3 -p " + std::to_string(server.port()) + " " + url + " dnt";
    for (const bool coalesce : {false, true}) {
        SCOPED_TRACE(coalesce ? "coalesced" : "let go as written");
        VirtualDanteModule::Settings settings = coalescing_settings(coalesce);
        settings.programming_pace = 0ms;
        ModuleLogin login(settings);
        login.log_in();
        login.type(command);
        const std::vector<std::string> records = login.records_until("# ");
        const std::string text = joined(records);
        ASSERT_NE(text.find("netflash: Completed, 200000 bytes received\r\n"), std::string::npos) << text;
        // The marks, and the URL's dots in the echo and in the start line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 8 + 2 * std::count(url.begin(), url.end(), '.')) << text;
        if (coalesce) {
            EXPECT_EQ(records.size(), 1u) << text;
        } else {
            EXPECT_EQ(std::count(records.begin(), records.end(), "."), 8) << text;
            EXPECT_EQ(records.back(), "\r\nnetflash: flash programmed\r\n# ");
        }
    }
}

// Split, the login and two commands say the same bytes as unsplit, in more writes, cut at other points for
// another seed.
TEST(VirtualDanteModuleOutput, SplitCutsTheDialogueElsewhereForEachSeedAndKeepsItsBytes)
{
    const auto dialogue = [](bool split, unsigned seed) {
        VirtualDanteModule::Settings settings = module_settings();
        settings.split_output = split;
        settings.seed = seed;
        ModuleLogin login(settings);
        std::vector<std::string> records = login.log_in();
        for (const char* line : {"uname -a", "cat /usr/local/etc/www/index.html"}) {
            login.type(line);
            const auto more = login.records_until("# ");
            records.insert(records.end(), more.begin(), more.end());
        }
        return records;
    };
    const std::vector<std::string> whole = dialogue(false, 1);
    ASSERT_NE(joined(whole).find("web-version"), std::string::npos) << joined(whole);
    const std::vector<std::string> first = dialogue(true, 1);
    const std::vector<std::string> second = dialogue(true, 2);
    EXPECT_EQ(joined(first), joined(whole));
    EXPECT_EQ(joined(second), joined(whole));
    EXPECT_GT(first.size(), whole.size());
    EXPECT_GT(second.size(), whole.size());
    EXPECT_NE(cuts(first), cuts(second));
}

} // namespace
