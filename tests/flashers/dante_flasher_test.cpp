// DanteFlasher against the virtual Dante module, each in a network namespace of its own joined by a veth
// pair: login and identification, both netflash dialogues end to end, cancellation and the module's faults.
// The module gathers its output the way a shell behind a telnetd does (--coalesce) in every test; some
// also cut it at random points or send echoes apart.
#include "config/url_utils.hpp"
#include "flashers/dante_flasher.hpp"
#include "flashers/flasher_factory.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/dante_module_store.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <tuple>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string module_program = VELMOR_BINARY_DIR "/sim/dante/virtual-dante-module";
constexpr int telnet_port = 2323;
constexpr int tftp_port = 6969;
const std::string password = "m0dule-secret";

struct Report {
    IFlasher::State state;
    int progress, done, total;
    bool cancellable;
};


// Two namespaces: the flasher's (0) and the module's (1).
class DanteFlasherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMOR_REQUIRE_TEST_NETWORK();
        m_network = std::make_unique<TestNetwork>(2);
        std::tie(m_local_address, m_module_address) = m_network->link(0, 1);
    }

    void start_module(const std::string& platform, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = m_network->exec_prefix(1);
        for (const std::string& arg : {module_program, std::string("--listen"), m_module_address, std::string("--port"),
                                        std::to_string(telnet_port), std::string("--platform"), platform,
                                        std::string("--hostname"), std::string("mod1"), std::string("--password"), password,
                                        std::string("--store-dir"), m_store.path().string(), std::string("--coalesce")})
            argv.push_back(arg);
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_module = std::make_unique<ChildProcess>(argv);
        const auto ready = m_module->read_line(10s);
        ASSERT_TRUE(ready && ready->rfind("READY", 0) == 0) << "the virtual module did not start";
    }

    // Every event line the module has printed within the given quiet time.
    std::vector<std::string> module_events(std::chrono::milliseconds quiet = 300ms)
    {
        while (const auto line = m_module->read_line(quiet))
            m_events.push_back(*line);
        return m_events;
    }

    // Waits up to `limit` for an event line starting with `prefix`.
    bool module_prints(const std::string& prefix, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (std::size_t seen = 0;; ++seen) {
            while (seen >= m_events.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                const auto line = m_module->read_line(left);
                if (!line)
                    return false;
                m_events.push_back(*line);
            }
            if (m_events[seen].rfind(prefix, 0) == 0)
                return true;
        }
    }

    bool module_printed(const std::string& prefix) { return !module_line(prefix).empty(); }

    // The first event line starting with `prefix`, or "".
    std::string module_line(const std::string& prefix)
    {
        for (const auto& line : module_events())
            if (line.rfind(prefix, 0) == 0)
                return line;
        return "";
    }

    std::unique_ptr<DanteFlasher> make_flasher(std::int64_t timeout_ms = 3000, const std::string& secret = password)
    {
        auto flasher = std::make_unique<DanteFlasher>(m_module_address, telnet_port, "root", secret, tftp_port, timeout_ms);
        flasher->set_progress_callback([this](IFlasher::State state, int progress, int done, int total, bool cancellable) {
            m_reports.push_back({state, progress, done, total, cancellable});
        });
        return flasher;
    }

    std::string stored_md5() { return dante_module_stored_digest(m_store.path()); }

    std::unique_ptr<TestNetwork> m_network;
    std::string m_local_address, m_module_address;
    TempDir m_store, m_images;
    std::unique_ptr<ChildProcess> m_module;
    std::vector<std::string> m_events;
    std::vector<Report> m_reports;
};

struct PlatformCase {
    std::string platform;
    bool netflash4;
};

struct OutputShape {
    std::string name;
    std::vector<std::string> switches;
};

void PrintTo(const PlatformCase& c, std::ostream* os)
{
    *os << c.platform << (c.netflash4 ? " with netflash4" : "");
}

void PrintTo(const OutputShape& c, std::ostream* os)
{
    *os << c.name << " output";
}

class DanteFlasherPlatformTest : public DanteFlasherTest,
                                 public ::testing::WithParamInterface<std::tuple<PlatformCase, OutputShape>> {
protected:
    const PlatformCase& platform() const { return std::get<0>(GetParam()); }
};

// The image name carries every character the module's shell would otherwise act on. However the module's
// output is cut or run together, every progress mark it prints moves the progress once.
TEST_P(DanteFlasherPlatformTest, FlashesImageWithAwkwardNameEndToEnd)
{
    start_module(platform().platform, std::get<1>(GetParam()).switches);
    const std::string content = pattern_bytes(700 * 1024 + 123, 7);
    const auto image = m_images.write("fw \"v2\" $HOME `id` $(reboot) \\x;ls.dnt", content);

    auto flasher = make_flasher();
    EXPECT_EQ(flasher->platform_name(), "");
    {
        TestNetwork::ThreadGuard inside(m_network->name(0));
        ASSERT_TRUE(flasher->flash(image.string()));
    }
    EXPECT_EQ(flasher->platform_name(), platform().platform);
    EXPECT_EQ(flasher->module_host_name(), "mod1");
    EXPECT_EQ(flasher->web_version(), "1.27");
    EXPECT_EQ(flasher->local_address(), m_local_address);

    EXPECT_EQ(stored_md5(), md5_of_file(image));
    EXPECT_FALSE(module_printed("INJECTED")) << "the image name changed the module's command line";
    EXPECT_TRUE(module_printed("COMMAND exit"));

    // The reports follow the dialogue: download from 0, checking, programming, and the final report.
    const int size = static_cast<int>(content.size());
    ASSERT_GE(m_reports.size(), 4u);
    EXPECT_EQ(m_reports.front().state, IFlasher::Downloading);
    EXPECT_EQ(m_reports.front().progress, 0);
    EXPECT_EQ(m_reports.front().total, size);
    std::vector<IFlasher::State> phases;
    int previous = 0;
    for (const Report& report : m_reports) {
        if (phases.empty() || phases.back() != report.state)
            phases.push_back(report.state);
        EXPECT_GE(report.progress, previous) << "progress went backwards";
        EXPECT_LE(report.progress, 1000);
        previous = report.progress;
        EXPECT_EQ(report.cancellable, report.state == IFlasher::Downloading || report.state == IFlasher::Checking);
    }
    const Report& last = m_reports.back();
    if (platform().netflash4) {
        EXPECT_EQ(phases, (std::vector{IFlasher::Downloading, IFlasher::Checking, IFlasher::Programming}));
        EXPECT_EQ(last.state, IFlasher::Programming);
    } else {
        EXPECT_EQ(phases, (std::vector{IFlasher::Downloading, IFlasher::Checking, IFlasher::Programming, IFlasher::Done}));
        EXPECT_EQ(last.state, IFlasher::Done);
    }
    EXPECT_EQ(last.progress, 1000);
    EXPECT_EQ(last.done, size);
    EXPECT_EQ(last.total, size);
    EXPECT_FALSE(last.cancellable);
    const int programming_start = platform().netflash4 ? 333 : 666;
    const auto first_programming = std::find_if(m_reports.begin(), m_reports.end(),
                                                [](const Report& r) { return r.state == IFlasher::Programming; });
    EXPECT_EQ(first_programming->progress, programming_start);
    // One report when a phase begins, then one per mark; netflash4 adds its final programming report.
    const std::string marks = module_line("MARKS ");
    unsigned download_marks = 0, programming_marks = 0;
    ASSERT_EQ(std::sscanf(marks.c_str(), "MARKS %u %u", &download_marks, &programming_marks), 2) << "no MARKS event";
    EXPECT_GT(download_marks, 2u);
    const auto count = [this](IFlasher::State state) {
        return static_cast<unsigned>(std::count_if(m_reports.begin(), m_reports.end(), [state](const Report& r) { return r.state == state; }));
    };
    EXPECT_EQ(count(IFlasher::Downloading), 1 + download_marks);
    EXPECT_EQ(count(IFlasher::Programming), 1 + programming_marks + (platform().netflash4 ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Platforms, DanteFlasherPlatformTest,
                         ::testing::Combine(::testing::Values(PlatformCase{"bkn2", false}, PlatformCase{"bkn3", true},
                                                              PlatformCase{"skye_microblaze", false}),
                                            ::testing::Values(OutputShape{"coalesced", {}}, OutputShape{"split", {"--split", "--seed", "3"}},
                                                              OutputShape{"echo_apart", {"--echo-apart"}},
                                                              OutputShape{"split_echo_apart", {"--split", "--echo-apart", "--seed", "4"}})),
                         [](const auto& info) { return std::get<0>(info.param).platform + "_" + std::get<1>(info.param).name; });

// After the flash the module restarts into the new firmware and reports the version stamped in the image;
// an image without a stamp leaves the version as it was.
TEST_F(DanteFlasherTest, ModuleReportsTheVersionStampedInTheImage)
{
    struct Case {
        const char* what;
        std::string stamp;
        std::string version_after;
    };
    const Case cases[] = {
        {"stamped 2.05", "VELMOR-DANTE-VERSION=2.05", "2.05"},
        {"no stamp", "", "1.27"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_module.reset();
        m_events.clear();
        start_module("bkn3");
        std::string content = pattern_bytes(300000, 9);
        content.replace(1000, c.stamp.size() + 1, c.stamp + '\0');
        const auto image = m_images.write("stamped.dnt", content);
        auto flasher = make_flasher();
        TestNetwork::ThreadGuard inside(m_network->name(0));
        ASSERT_TRUE(flasher->flash(image.string()));
        EXPECT_EQ(flasher->web_version(), "1.27");
        flasher->connect();
        EXPECT_EQ(flasher->web_version(), c.version_after);
    }
}

TEST_F(DanteFlasherTest, FlashingTwiceOnOneFlasherWorks)
{
    start_module("bkn3");
    const auto image = m_images.write("a.dnt", pattern_bytes(100000, 1));
    const auto second = m_images.write("b.dnt", pattern_bytes(150001, 2));
    auto flasher = make_flasher();
    TestNetwork::ThreadGuard inside(m_network->name(0));
    ASSERT_TRUE(flasher->flash(image.string()));
    EXPECT_EQ(stored_md5(), md5_of_file(image));
    ASSERT_TRUE(flasher->flash(second.string()));
    EXPECT_EQ(stored_md5(), md5_of_file(second));
}

TEST_F(DanteFlasherTest, ConnectIdentifiesModuleWithoutWebVersion)
{
    start_module("skye_microblaze", {"--no-web-version"});
    auto flasher = make_flasher();
    TestNetwork::ThreadGuard inside(m_network->name(0));
    flasher->connect();
    EXPECT_EQ(flasher->platform_name(), "skye_microblaze");
    EXPECT_EQ(flasher->module_host_name(), "mod1");
    EXPECT_EQ(flasher->web_version(), "");
}

TEST_F(DanteFlasherTest, MissingWebPageLeavesWebVersionEmpty)
{
    start_module("bkn2", {"--no-web-page"});
    auto flasher = make_flasher();
    TestNetwork::ThreadGuard inside(m_network->name(0));
    flasher->connect();
    EXPECT_EQ(flasher->platform_name(), "bkn2");
    EXPECT_EQ(flasher->web_version(), "");
}

TEST_F(DanteFlasherTest, RejectedLoginIsInvalidPassword)
{
    for (const bool module_rejects_all : {false, true}) {
        SCOPED_TRACE(module_rejects_all ? "module fault wrong-password" : "wrong password given");
        m_module.reset();
        start_module("bkn3", module_rejects_all ? std::vector<std::string>{"--fault", "wrong-password"} : std::vector<std::string>{});
        auto flasher = make_flasher(3000, module_rejects_all ? password : "not-the-password");
        TestNetwork::ThreadGuard inside(m_network->name(0));
        try {
            flasher->connect();
            FAIL() << "the login was not refused";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid password");
        }
        EXPECT_EQ(flasher->platform_name(), "");
    }
}

// A module that falls silent ends the flash with the telnet client's time-out. A module that reports that its
// download broke off ends it at once, in the module's words, for both netflash families, instead of waiting
// for a check that never comes (the flasher's time-out is longer than the test allows for those).
TEST_F(DanteFlasherTest, SilentOrFailingModuleEndsTheFlashWithAClearError)
{
    struct Case {
        std::string platform, fault;
        std::int64_t timeout_ms;
        std::string message;
        bool stores_image; // the module's download goes on while it is silent
    };
    const Case cases[] = {
        {"bkn2", "silence-at-login", 1500, "timeout occurred", false},
        {"bkn2", "silence-in-download", 1500, "timeout occurred", true},
        {"bkn2", "download-error", 20000, "The Dante module could not download the image: error: tftp: connection lost", false},
        {"bkn3", "download-error", 20000, "The Dante module could not download the image: Download failed: tftp: connection lost",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform + " " + c.fault);
        m_module.reset();
        m_events.clear();
        start_module(c.platform, {"--fault", c.fault});
        const auto image = m_images.write("image.dnt", pattern_bytes(200000, 3));
        auto flasher = make_flasher(c.timeout_ms);
        TestNetwork::ThreadGuard inside(m_network->name(0));
        const auto started = std::chrono::steady_clock::now();
        try {
            flasher->flash(image.string());
            FAIL() << "the flash operation did not fail";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
        if (!c.stores_image) {
            EXPECT_FALSE(module_printed("STORED")) << "the module stored a broken download";
        }
    }
}

// The module's TFTP client loses data blocks and drops acknowledgements, loses the OACK or refuses it and
// asks again from a new port, or acknowledges older blocks again: the image still arrives whole, and only
// lost datagrams are sent twice. The flasher's TFTP server logs each read request with its sender and each
// transfer a client ends: a lost OACK is seen as a request from a new port that replaces the abandoned
// transfer, a refused one as error 8 and then a request from a new port.
TEST_F(DanteFlasherTest, TftpTroubleOfTheModuleIsRecovered)
{
    struct Case {
        const char* what;
        std::vector<std::string> faults;
        unsigned attempts;
        unsigned extra_datagrams; // at most
        bool replaced;            // the second request arrives while the first transfer waits for its OACK's ACK
        bool refused;             // the client ends the first transfer with error 8
    };
    const Case cases[] = {
        {"lost blocks and dropped acknowledgements",
         {"--fault", "lose-blocks", "--lose-block-every", "7", "--fault", "drop-acks", "--drop-ack-every", "5"}, 1, 20, false, false},
        {"lost OACK, restart from a new port", {"--fault", "lose-oack"}, 2, 0, true, false},
        {"OACK refused with error 8, asked again from a new port", {"--fault", "refuse-oack"}, 2, 0, false, true},
        {"older blocks acknowledged again", {"--fault", "stale-acks", "--stale-ack-every", "2"}, 1, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_module.reset();
        m_events.clear();
        start_module("bkn2", c.faults);
        const auto image = m_images.write("image.dnt", pattern_bytes(90000, 4));
        auto flasher = make_flasher(5000);
        CapturedLog log;
        {
            TestNetwork::ThreadGuard inside(m_network->name(0));
            ASSERT_TRUE(flasher->flash(image.string()));
        }
        EXPECT_EQ(stored_md5(), md5_of_file(image));
        const std::string downloaded = module_line("DOWNLOADED ");
        unsigned long bytes = 0, blocks = 0, datagrams = 0, attempts = 0;
        ASSERT_EQ(std::sscanf(downloaded.c_str(), "DOWNLOADED %lu bytes, %lu blocks, %lu data datagrams, %lu attempts", &bytes, &blocks,
                              &datagrams, &attempts),
                  4)
            << downloaded;
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_LE(datagrams, blocks + c.extra_datagrams) << downloaded;

        // What the server saw: one read request per attempt, each from a port of its own, all from the module.
        const std::string text = log.text();
        static const std::regex request(R"(\[info\] TFTP: read request .* from ([0-9.]+):([0-9]+)\n)");
        std::vector<std::string> ports;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), request); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[1], m_module_address);
            ports.push_back((*it)[2]);
        }
        ASSERT_EQ(ports.size(), c.attempts) << text;
        EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), ports.size()) << "a request came again from the same port\n"
                                                                                           << text;
        const bool replaced = c.attempts > 1 && text.find("[info] TFTP: read request from " + m_module_address + ":" + ports[1] +
                                                          " replaces the transfer to " + m_module_address + ":" + ports[0] +
                                                          "\n") != std::string::npos;
        EXPECT_EQ(replaced, c.replaced) << text;
        // Error 8 is the only way the module ends a transfer here.
        EXPECT_EQ(text.find("the client ended the transfer") != std::string::npos, c.refused) << text;
        if (c.refused) {
            EXPECT_NE(text.find("[warning] TFTP: the client ended the transfer with error 8: "), std::string::npos) << text;
        }
    }
}

TEST_F(DanteFlasherTest, CancelDuringDownloadStopsAndSaysExit)
{
    start_module("bkn3", {"--download-pace-ms", "4"});
    const auto image = m_images.write("image.dnt", pattern_bytes(2 * 1024 * 1024, 5));
    auto flasher = make_flasher();
    DanteFlasher* raw = flasher.get();
    flasher->set_progress_callback([&](IFlasher::State state, int progress, int done, int total, bool cancellable) {
        m_reports.push_back({state, progress, done, total, cancellable});
        if (state == IFlasher::Downloading && done > 0)
            raw->cancel();
    });
    TestNetwork::ThreadGuard inside(m_network->name(0));
    EXPECT_FALSE(flasher->flash(image.string()));
    EXPECT_EQ(m_reports.back().state, IFlasher::Downloading);
    // The module is still busy with its download, which fails once the server is gone; then it reads "exit".
    EXPECT_TRUE(module_prints("DOWNLOAD-ERROR", 10s));
    EXPECT_TRUE(module_prints("COMMAND exit", 5s));
    EXPECT_FALSE(module_printed("STORED"));
}

TEST_F(DanteFlasherTest, CancelWhileProgrammingIsIgnored)
{
    start_module("skye_microblaze");
    const auto image = m_images.write("image.dnt", pattern_bytes(600000, 6));
    auto flasher = make_flasher();
    DanteFlasher* raw = flasher.get();
    flasher->set_progress_callback([&](IFlasher::State state, int progress, int done, int total, bool cancellable) {
        m_reports.push_back({state, progress, done, total, cancellable});
        if (state == IFlasher::Programming)
            raw->cancel();
    });
    TestNetwork::ThreadGuard inside(m_network->name(0));
    EXPECT_TRUE(flasher->flash(image.string()));
    EXPECT_EQ(m_reports.back().state, IFlasher::Done);
    EXPECT_EQ(stored_md5(), md5_of_file(image));
}

// A TFTP port that cannot be bound fails the flash operation before the module is told to download.
TEST_F(DanteFlasherTest, TftpPortInUseFailsBeforeNetflash)
{
    start_module("bkn2");
    const auto image = m_images.write("image.dnt", pattern_bytes(50000, 8));
    auto flasher = make_flasher();
    TestNetwork::ThreadGuard inside(m_network->name(0));
    const int occupant = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(tftp_port);
    ASSERT_EQ(::bind(occupant, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    try {
        flasher->flash(image.string());
        ADD_FAILURE() << "the flash operation went on without its TFTP server";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("6969"), std::string::npos) << error.what();
    }
    ::close(occupant);
    EXPECT_TRUE(module_printed("LOGIN root accepted"));
    EXPECT_FALSE(module_printed("COMMAND netflash"));
}

} // namespace

// Checks that need no module: they fail before anything is sent.
TEST(DanteFlasherLocal, EmptyImageIsRefusedBeforeAnythingIsSent)
{
    TempDir images;
    const auto empty = images.write("empty.dnt", "");
    // Port 9 on loopback has no listener: reaching the network would fail differently.
    DanteFlasher flasher("127.0.0.1", 9, "root", "x", 6969, 1000);
    try {
        flasher.flash(empty.string());
        FAIL() << "an empty image was accepted";
    } catch (const IFlasher::Error& error) {
        EXPECT_NE(std::string(error.what()).find("is empty"), std::string::npos) << error.what();
    }
}

TEST(DanteFlasherLocal, ControlCharactersInImageNameAreRefused)
{
    TempDir images;
    const auto image = images.write("bad\nname\x03.dnt", "payload");
    DanteFlasher flasher("127.0.0.1", 9, "root", "x", 6969, 1000);
    EXPECT_THROW(flasher.flash(image.string()), IFlasher::Error);
}

TEST(DanteFlasherLocal, ShellQuotingEscapesEveryActiveCharacter)
{
    EXPECT_EQ(DanteFlasher::shell_quoted("image.dnt"), "\"image.dnt\"");
    EXPECT_EQ(DanteFlasher::shell_quoted("a\"b\\c$d`e f'g"), "\"a\\\"b\\\\c\\$d\\`e f'g\"");
}

TEST(DanteFlasherLocal, CancelDuringStartDelayReturnsFalse)
{
    DanteFlasher flasher("127.0.0.1", 9, "root", "x", 6969, 1000);
    flasher.m_delay_before = 5000;
    std::vector<Report> reports;
    flasher.set_progress_callback([&](IFlasher::State state, int progress, int done, int total, bool cancellable) {
        reports.push_back({state, progress, done, total, cancellable});
        if (reports.size() == 3)
            flasher.cancel();
    });
    flasher.cancel(); // before flash: cleared by it
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(flasher.flash("/nonexistent/image.dnt"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].state, IFlasher::Waiting);
    EXPECT_EQ(reports[0].progress, 5); // 5000 ms left ÷ 1000
    EXPECT_EQ(reports[2].progress, 4); // 4800 ms left
    EXPECT_TRUE(reports[2].cancellable);
}

TEST(DanteFlasherLocal, FactoryBuildsDanteFlasherFromConnectionParameters)
{
    const nlohmann::json connection = {{"params",
                                        {{"hostname", "198.18.0.2"}, {"port", "23"}, {"username", "root"},
                                         {"password", "pw"}, {"tftp_port", 69}, {"timeout", "5000"}, {"delay_before", "200"}}}};
    const auto flasher = create_flasher(connection, {{"method", "danteflasher"}});
    const auto* dante = dynamic_cast<const DanteFlasher*>(flasher.get());
    ASSERT_NE(dante, nullptr);
    EXPECT_EQ(dante->platform_name(), "");
    EXPECT_EQ(flasher->m_delay_before, 200);
}
