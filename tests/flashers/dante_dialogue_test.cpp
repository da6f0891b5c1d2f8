// DanteFlasher's reading of the module's output, against a scripted module on loopback that answers each
// line the flasher types with exact chunks: echo handling, pattern order, host name and web version, and
// text that arrives cut or run together in ways a real shell over TCP produces.
#include "flashers/dante_flasher.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Step {
    std::string expected_line; // what the flasher must type (without "\r\n")
    std::string reply;         // the chunk sent back
    bool after_line = true;    // false: sent a moment after the previous chunk, without waiting for a line
};

// Accepts one connection and plays the steps; records the lines it received.
class ScriptedModule {
public:
    explicit ScriptedModule(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { play(); });
    }
    ~ScriptedModule()
    {
        m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    std::vector<std::string> lines;

private:
    void play()
    {
        pollfd ready{m_listener, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0)
            return;
        const int connection = ::accept(m_listener, nullptr, nullptr);
        std::string input;
        for (const Step& step : m_steps) {
            if (step.after_line) {
                std::size_t end;
                while ((end = input.find("\r\n")) == std::string::npos) {
                    char buffer[512];
                    pollfd data{connection, POLLIN, 0};
                    if (::poll(&data, 1, 5000) <= 0)
                        goto done;
                    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                    if (got <= 0)
                        goto done;
                    input.append(buffer, static_cast<std::size_t>(got));
                }
                lines.push_back(input.substr(0, end));
                input.erase(0, end + 2);
            }
            ::send(connection, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(20ms);
        }
    done:
        std::this_thread::sleep_for(100ms);
        ::close(connection);
    }

    std::vector<Step> m_steps;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

std::vector<Step> login_steps(const std::string& after_password)
{
    return {{"", "\r\nmod1 login: ", false}, {"root", "root\r\nPassword: "}, {"pw", after_password}};
}

TEST(DanteDialogue, LoginIncorrectWinsWhereverThePromptIs)
{
    // The prompt comes first in the text, but "Login incorrect" is first in the list.
    ScriptedModule module(login_steps("\r\n# \r\nLogin incorrect\r\nmod1 login: "));
    DanteFlasher flasher("127.0.0.1", module.port(), "root", "pw", 6969, 3000);
    try {
        flasher.connect();
        FAIL() << "the login was taken as accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid password");
    }
}

struct IdentifyCase {
    const char* what;
    std::string meta_line;
    std::string web_version;
};

// The echo of a typed line and the module's answer to it; apart, the echo is a chunk of its own (as
// busybox's telnetd sends it) and the answer follows a moment later.
void answer(std::vector<Step>& steps, const std::string& line, const std::string& output, bool echo_apart)
{
    if (echo_apart) {
        steps.push_back({line, line + "\r\n"});
        steps.push_back({"", output, false});
    } else {
        steps.push_back({line, line + "\r\n" + output});
    }
}

TEST(DanteDialogue, IdentificationReadsHostNameAndWebVersion)
{
    const IdentifyCase cases[] = {
        {"version with a dot", "<meta name=\"web-version\" content=\"1.27\">", "1.27"},
        {"spaces between the attributes", "<meta   name=\"web-version\"  content=\"12.3\">", "12.3"},
        {"a content without a dot is not taken", "<meta name=\"web-version\" content=\"127\">", ""},
    };
    for (const bool echo_apart : {false, true})
    for (const IdentifyCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (echo_apart ? ", echo apart" : ", echo with the output"));
        auto steps = login_steps("\r\nwelcome\r\n# ");
        // The echo is removed, the answer is the host name.
        answer(steps, "uname -n", "mod1\r\n# ", echo_apart);
        // The rest of this answer after its marker, prompt included, must not be taken for the answer to
        // the empty line that follows.
        answer(steps, "uname -a", "Linux mod1 4.14.0 #1 SMP armv7l GNU/Linux\r\n# ", echo_apart);
        answer(steps, "", "# ", echo_apart);
        answer(steps, "cat /usr/local/etc/www/index.html", "<html><head>\r\n" + c.meta_line + "\r\n</head></html>\r\n# ", echo_apart);
        ScriptedModule module(steps);
        DanteFlasher flasher("127.0.0.1", module.port(), "root", "pw", 6969, 3000);
        flasher.connect();
        EXPECT_EQ(flasher.module_host_name(), "mod1");
        EXPECT_EQ(flasher.platform_name(), "bkn3");
        EXPECT_EQ(flasher.web_version(), c.web_version);
        EXPECT_EQ(flasher.local_address(), "127.0.0.1");
    }
}

// A whole identification of a bkn2 module whose web page is missing, after the given login, then `extra` steps.
std::vector<Step> identified_bkn2(std::vector<Step> extra, std::vector<Step> login = login_steps("\r\n# "))
{
    auto steps = std::move(login);
    steps.push_back({"uname -n", "uname -n\r\nmod1\r\n# "});
    steps.push_back({"uname -a", "uname -a\r\nLinux mod1 2.6.34-ABKLYN2-Microblaze #1 microblaze GNU/Linux\r\n# "});
    steps.push_back({"", "\r\n# "});
    steps.push_back({"cat /usr/home/htdocs/index.html", "cat /usr/home/htdocs/index.html\r\ncat: /usr/home/htdocs/index.html: No such file or directory\r\n# "});
    steps.insert(steps.end(), extra.begin(), extra.end());
    return steps;
}

TEST(DanteDialogue, OutputLinesDropTheEchoAndTrim)
{
    ScriptedModule module(identified_bkn2({{"ls", "ls\r\n  a.txt \r\n\r\nb.txt\r\n# "}}));
    DanteFlasher flasher("127.0.0.1", module.port(), "root", "pw", 6969, 3000);
    flasher.connect();
    EXPECT_EQ(flasher.platform_name(), "bkn2");
    EXPECT_EQ(flasher.web_version(), "");
    flasher.send_command("ls\r\n");
    EXPECT_EQ(flasher.wait_for({"# "}), 0u);
    EXPECT_EQ(flasher.output_lines(), (std::vector<std::string>{"a.txt", "", "b.txt", "#"}));
}

// After a hit, the rest of the text is looked at before anything new is received, and new text is added
// behind it: a marker that came with the previous one, or is split across two chunks after a hit, or sits
// in front of a longer chunk, is found, in the login of connect() as after a command. The module falls
// silent afterwards, so a marker that is not found ends in "timeout occurred".
TEST(DanteDialogue, NoTextIsLostBetweenWaits)
{
    struct Case {
        const char* what;
        std::vector<Step> chunks; // after the line "go"
        std::vector<std::string> markers; // waited for one after the other
        std::vector<Step> login = login_steps("\r\n# ");
    };
    const Case cases[] = {
        {"the last mark and the prompt in one chunk", {{"go", "Writing file to /dev/mtd2\r\n.\r\n# "}}, {"Writing file to", ".", "# "}},
        {"a marker split across two chunks after a hit", {{"go", "..tra"}, {"", "nsferred\r\n", false}}, {".", ".", "transferred"}},
        {"the password prompt split after the login prompt", {{"go", "login: Pa"}, {"", "ssword: ", false}}, {"login: ", "Password: "}},
        {"a pending marker followed by a longer chunk",
         {{"go", "123 bytes transferred\r\npart_mask: 0x1\r\n"}, {"", "Erasing Flash: /dev/mtd2 with a long line of text\r\n", false}},
         {"transferred", "part_mask:", "Erasing Flash"}},
        {"the login prompt split when connecting", {}, {},
         {{"", "\r\nmod1 log", false}, {"", "in: ", false}, {"root", "root\r\nPassword: "}, {"pw", "\r\n# "}}},
        {"the password prompt split with the echo during connect()", {}, {},
         {{"", "\r\nmod1 login: ", false}, {"root", "root\r\nPa"}, {"", "ssword: ", false}, {"pw", "\r\n# "}}},
        {"the password prompt split after the echo during connect()", {}, {},
         {{"", "\r\nmod1 login: ", false}, {"root", "root\r\n"}, {"", "Pa", false}, {"", "ssword: ", false}, {"pw", "\r\n# "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedModule module(identified_bkn2(c.chunks, c.login));
        DanteFlasher flasher("127.0.0.1", module.port(), "root", "pw", 6969, 1000);
        try {
            flasher.connect();
            EXPECT_EQ(flasher.platform_name(), "bkn2");
            if (c.markers.empty())
                continue;
            flasher.send_command("go\r\n");
            for (const std::string& marker : c.markers)
                EXPECT_EQ(flasher.wait_for({marker}), 0u) << marker;
        } catch (const std::exception& failure) {
            ADD_FAILURE() << failure.what();
        }
    }
}

// Marks arriving run together are counted one by one, and what is not a mark is not counted: the rest of
// the start line (a URL full of dots), or dots the module wrote in earlier lines, before the command (late
// output after the last prompt, with that prompt or a moment after it).
TEST(DanteDialogue, EveryMarkCountsOnceHoweverTheTextIsCut)
{
    struct Case {
        const char* what;
        std::vector<Step> before; // after the identification, before the line "go"
        std::string last_reply;   // replaces the reply to the identification's last line when not empty
    };
    const Case cases[] = {
        {"marks cut and run together", {}, ""},
        {"dots of a late line in the chunk of the last prompt", {},
         "cat /usr/home/htdocs/index.html\r\ncat: /usr/home/htdocs/index.html: No such file or directory\r\n# "
         "\r\neth0: link up... 100.0 Mb/s...\r\n"},
        {"dots of a late line a moment after the last prompt", {{"", "\r\neth0: link up... 100.0 Mb/s...\r\n# ", false}}, ""},
        {"dots of late lines in chunks of their own after the last prompt", {{"", "\r\n....\r\n", false}, {"", "....\r\n", false}},
         "cat /usr/home/htdocs/index.html\r\ncat: /usr/home/htdocs/index.html: No such file or directory\r\n# ...\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Step> steps = c.before;
        const std::vector<Step> netflash = {{"go", "go\r\nnetflash: starting tftp download of tftp://10.0.0.1/a.b.c.dnt\r\n..."},
                                            {"", "..", false},
                                            {"", ".\r\n", false},
                                            {"", "netflash: Completed, 1.5 MB received\r\n", false}};
        steps.insert(steps.end(), netflash.begin(), netflash.end());
        steps = identified_bkn2(steps);
        if (!c.last_reply.empty()) {
            const auto web_page = std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.expected_line.rfind("cat ", 0) == 0; });
            ASSERT_NE(web_page, steps.end());
            web_page->reply = c.last_reply;
        }
        ScriptedModule module(steps);
        DanteFlasher flasher("127.0.0.1", module.port(), "root", "pw", 6969, 1000);
        int marks = 0;
        try {
            flasher.connect();
            flasher.send_command("go\r\n");
            EXPECT_EQ(flasher.wait_for({"starting tftp download of"}), 0u);
            EXPECT_EQ(flasher.wait_for({"\n"}), 0u);
            while (flasher.wait_for({"Completed", "."}) == 1)
                ++marks;
        } catch (const std::exception& failure) {
            ADD_FAILURE() << failure.what();
        }
        EXPECT_EQ(marks, 6);
    }
}

// The program's log gets the module's output lines and the lines the flasher types, never the password,
// not even from a module that wrongly echoes it.
TEST(DanteDialogue, LogShowsTheDialogueButNeverThePassword)
{
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("VelmorUpdater", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
    std::vector<Step> steps = {{"", "\r\nmod1 login: ", false}, {"root", "root\r\nPassword: "}, {"s3cret-pw", "s3cret-pw\r\nwelcome\r\n# "}};
    const auto rest = identified_bkn2({});
    steps.insert(steps.end(), rest.begin() + 3, rest.end());
    ScriptedModule module(steps);
    {
        DanteFlasher flasher("127.0.0.1", module.port(), "root", "s3cret-pw", 6969, 3000);
        flasher.connect();
        EXPECT_EQ(flasher.platform_name(), "bkn2");
    }
    spdlog::drop("VelmorUpdater");
    const std::string text = log.str();
    EXPECT_NE(text.find("Dante module: welcome"), std::string::npos) << text;
    EXPECT_NE(text.find("types: uname -a"), std::string::npos) << text;
    EXPECT_NE(text.find("platform bkn2"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
}

TEST(DanteDialogue, SilenceBeyondTheTimeoutIsTimeoutOccurred)
{
    // After the echo of the user name the module says nothing more (the last step waits for a line).
    ScriptedModule module({{"", "\r\nmod1 login: ", false}, {"root", "root\r\n"}, {"never typed", ""}});
    DanteFlasher flasher("127.0.0.1", module.port(), "root", "pw", 6969, 1000);
    try {
        flasher.connect();
        FAIL() << "no timeout";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "timeout occurred");
    }
}

} // namespace
