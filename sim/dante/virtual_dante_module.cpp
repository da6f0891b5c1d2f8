/*
 * Simulates a device with a telnet login and a small shell whose flash commands fetch an image by
 * TFTP and then print the marks of a programming run. The accepting loop gives each connection a
 * thread and a session object of its own; sessions share the settings, the web version and the set
 * of open sockets, the last two guarded by a mutex each. Input passes through libtelnet into a
 * buffer from which lines are read, and output goes back through libtelnet to the socket. listen()
 * has to come before serve(), and a lost connection travels up as an exception to the session's
 * run().
 */
#include "sim/dante/virtual_dante_module.hpp"

#include "sim/dante/shell_output.hpp"
#include "sim/dante/shell_words.hpp"

#include <libtelnet.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string md5_hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    // Two padded hex digits per byte, so the 16 bytes of an MD5 digest give 32 characters.
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Events for the test that runs the module, one line each on standard output.
void event_line(const std::string& text)
{
    // Shared by the session threads, so that their lines don't mix; endl flushes each one, which
    // lets a reader on a pipe see it at once.
    static std::mutex output;
    std::lock_guard lock(output);
    std::cout << text << std::endl;
}

// Returns a fmt pattern whose {} takes the host name; uname() fills it in. SkyeMicroblaze breaks
// out to the final return, which serves as the default too.
const char* uname_a_format(VirtualDanteModule::Platform platform)
{
    switch (platform) {
    case VirtualDanteModule::Platform::Bkn2:
        return "Linux {} 2.6.34.7-ABKLYN2-Microblaze #1 PREEMPT Tue Mar 1 12:00:00 UTC 2016 microblaze GNU/Linux";
    case VirtualDanteModule::Platform::Bkn3:
        return "Linux {} 4.14.0-xilinx #1 SMP PREEMPT Wed Jun 5 10:00:00 UTC 2019 armv7l GNU/Linux";
    case VirtualDanteModule::Platform::SkyeMicroblaze:
        break;
    }
    return "Linux {} 3.10.0-SKYE-Microblaze #1 Thu Jan 1 00:00:00 UTC 2015 microblaze GNU/Linux";
}

// The path has to match what the client types letter by letter, since cat() compares strings and
// knows no other file.
std::string web_index_path(VirtualDanteModule::Platform platform)
{
    return platform == VirtualDanteModule::Platform::Bkn2 ? "/usr/home/htdocs/index.html" : "/usr/local/etc/www/index.html";
}

// The module's shell environment (for expansions on its command line).
const std::map<std::string, std::string> shell_environment{
    {"HOME", "/root"}, {"USER", "root"}, {"PATH", "/sbin:/usr/sbin:/bin:/usr/bin"}, {"SHELL", "/bin/sh"}};

// The middle column is what this side does itself, the last what it wants of the client: it echoes
// and suppresses go-ahead, and asks the client for its window size. The -1 entry ends the table
// for libtelnet.
const telnet_telopt_t server_options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

// Thrown to leave a session from nested calls. It isn't derived from std::exception, so the
// handlers for bad numbers and TFTP errors let it pass up to run().
struct SessionClosed {};

} // namespace

// One telnet login on the module.
class VirtualDanteModule::Session {
public:
    // Takes over the socket, which the destructor closes. The output callback reads m_telnet when
    // it is called, and that pointer is null until the constructor's body has run, so nothing may
    // be written earlier.
    Session(VirtualDanteModule& module, int socket)
        : m_module(module), m_settings(module.m_settings), m_socket(socket),
          m_output(socket,
                   ShellOutput::Shape{module.m_settings.coalesce_output, module.m_settings.coalesce_window, module.m_settings.split_output,
                                      module.m_settings.seed},
                   [this](const std::string& text) { telnet_send(m_telnet, text.data(), text.size()); })
    {
        m_telnet = telnet_init(server_options, &Session::on_event, 0, this);
    }
    ~Session()
    {
        telnet_free(m_telnet);
        ::close(m_socket);
    }

    void run()
    {
        try {
            // No prompt is written here: input is read and thrown away until the client
            // disconnects and read_line() throws.
            if (m_settings.silence == Silence::AtLogin) {
                event_line("SILENT");
                m_silent = true;
                while (true)
                    read_line();
            }
            // The module's telnetd offers to echo and asks for the window size, like a small embedded one.
            telnet_negotiate(m_telnet, TELNET_WILL, TELNET_TELOPT_ECHO);
            telnet_negotiate(m_telnet, TELNET_WILL, TELNET_TELOPT_SGA);
            telnet_negotiate(m_telnet, TELNET_DO, TELNET_TELOPT_NAWS);
            login();
            shell();
        } catch (const SessionClosed&) {
        } catch (const std::exception& failure) {
            // Reported as an event, because an exception that left the session's thread would end
            // the whole process.
            event_line(std::string("SESSION-ERROR ") + failure.what());
        }
    }

private:
    // libtelnet calls this from inside telnet_recv, telnet_send and telnet_negotiate. Decoded text
    // goes to m_input, where read_line() looks for it; encoded bytes go straight to send_raw() and
    // not through write(), so m_silent doesn't hold them back.
    static void on_event(telnet_t*, telnet_event_t* event, void* user_data)
    {
        auto* session = static_cast<Session*>(user_data);
        if (event->type == TELNET_EV_DATA)
            session->m_input.append(event->data.buffer, event->data.size);
        else if (event->type == TELNET_EV_SEND)
            session->m_output.send_raw(event->data.buffer, event->data.size);
    }

    void write(const std::string& text)
    {
        if (!m_silent)
            m_output.write(text);
    }

    // write() doesn't tell whether the client is still there; a broken connection comes to light
    // here and ends the session.
    void flush()
    {
        m_output.flush();
        if (m_output.broken())
            throw SessionClosed{};
    }

    void flush_now()
    {
        m_output.flush_now();
        if (m_output.broken())
            throw SessionClosed{};
    }

    // Reads more input; echoes it like the terminal does unless the password is being typed.
    void read_more(bool echo)
    {
        // The shell waits for input: everything it wrote has gone out.
        flush_now();
        char buffer[2048];
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            return;
        // Zero means that the client has closed or that stop() has shut the socket down; both end
        // the session the same way.
        if (got <= 0)
            throw SessionClosed{};
        // Marks where the new text starts, so that the echo covers decoded characters and not
        // telnet commands, which leave m_input unchanged.
        const std::size_t before = m_input.size();
        telnet_recv(m_telnet, buffer, static_cast<std::size_t>(got));
        if (echo && m_input.size() > before) {
            write(m_input.substr(before));
            if (m_settings.echo_apart) {
                // The terminal echoes at once; the command's output follows a moment later.
                flush_now();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    // One line of input, without its line end ("\r\n", "\r\0" or "\n").
    std::string read_line(bool echo = true)
    {
        while (true) {
            const std::size_t end = m_input.find_first_of("\r\n");
            // A '\r' as the last character is not enough: the byte that tells whether a '\n' or
            // '\0' belongs to it may still be on its way.
            if (end != std::string::npos && (m_input[end] == '\n' || end + 1 < m_input.size())) {
                std::string line = m_input.substr(0, end);
                // For "uname\r\n" the end is 5 and 7 characters go; what follows stays in m_input
                // for the next call.
                std::size_t skip = end + 1;
                if (m_input[end] == '\r' && (m_input[end + 1] == '\n' || m_input[end + 1] == '\0'))
                    ++skip;
                m_input.erase(0, skip);
                return line;
            }
            read_more(echo);
        }
    }

    void login()
    {
        while (true) {
            write("\r\n" + m_settings.host_name + " login: ");
            const std::string user = read_line();
            write("Password: ");
            const std::string password = read_line(false);
            // The line end typed after the password was not echoed, so the new line has to be
            // written here.
            write("\r\n");
            // With reject_every_password set even the right pair fails, and the loop goes on until
            // the client leaves.
            const bool accepted = !m_settings.reject_every_password && user == m_settings.username &&
                                  password == m_settings.password;
            event_line(fmt::format("LOGIN {} {}", user, accepted ? "accepted" : "rejected"));
            if (accepted)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            write("Login incorrect\r\n");
        }
        write("\r\n\r\nBusyBox v1.20.2 built-in shell (ash)\r\nEnter 'help' for a list of built-in commands.\r\n\r\n");
    }

    // Commands run in this thread, so input sent during one of them waits until the shell reads
    // again.
    void shell()
    {
        while (true) {
            write("# ");
            const std::string line = read_line();
            event_line("COMMAND " + line);
            const ShellLine parsed = parse_shell_line(line, shell_environment);
            // Injected commands are reported before the first command runs, and reporting is all
            // that happens to them.
            for (const auto& injected : parsed.injections)
                event_line("INJECTED " + injected);
            // An empty line gives just another prompt; the check also guards words[0] below.
            if (parsed.words.empty())
                continue;
            const std::vector<std::string>& words = parsed.words;
            const std::string& command = words[0];
            if (command == "exit")
                throw SessionClosed{};
            if (command == "uname")
                uname(words);
            else if (command == "cat")
                cat(words);
            else if (command == "netflash3")
                netflash3(words);
            else if (command == "netflash4")
                netflash4(words);
            else
                write("-sh: " + command + ": not found\r\n");
        }
    }

    void uname(const std::vector<std::string>& words)
    {
        if (words.size() > 1 && words[1] == "-n")
            write(m_settings.host_name + "\r\n");
        else if (words.size() > 1 && words[1] == "-a")
            write(fmt::format(fmt::runtime(uname_a_format(m_settings.platform)), m_settings.host_name) + "\r\n");
        else
            write("Linux\r\n");
    }

    void cat(const std::vector<std::string>& words)
    {
        // Each argument is answered in turn, so one unknown file doesn't stop the others.
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (!m_settings.has_web_page || words[i] != web_index_path(m_settings.platform)) {
                write("cat: " + words[i] + ": No such file or directory\r\n");
                continue;
            }
            std::string page = "<!DOCTYPE html>\r\n<html><head>\r\n<title>Dante</title>\r\n";
            // Asked from the module and not from m_settings, since a flash run in this or another
            // login may have changed it. An empty version leaves the tag out.
            const std::string version = m_module.web_version();
            if (!version.empty())
                page += "<meta name=\"web-version\" content=\"" + version + "\">\r\n";
            page += "</head><body>Dante module</body></html>\r\n";
            write(page);
        }
    }

    // The valid flag stays false until parse_url() has come to its end, so its early returns all
    // mean a bad URL.
    struct TftpUrl {
        std::string host;
        std::uint16_t port = 69;
        std::string path;
        bool valid = false;
    };

    // Splits what follows the scheme at the first slash: HOST:6969/fw/a.dnt gives host HOST, port
    // 6969 and path fw/a.dnt, without a leading slash. With no slash the path is empty, which is
    // the form netflash4() expects.
    static TftpUrl parse_url(const std::string& url)
    {
        TftpUrl parsed;
        const std::string scheme = "tftp://";
        if (url.compare(0, scheme.size(), scheme) != 0)
            return parsed;
        const std::string rest = url.substr(scheme.size());
        const std::size_t slash = rest.find('/');
        std::string authority = rest.substr(0, slash);
        if (slash != std::string::npos)
            parsed.path = rest.substr(slash + 1);
        if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
            try {
                parsed.port = static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1)));
            } catch (const std::exception&) {
                return parsed;
            }
            authority.erase(colon);
        }
        parsed.host = authority;
        parsed.valid = !parsed.host.empty();
        return parsed;
    }

    // Downloads by TFTP, one mark per `mark_bytes`; the image, or nothing after printing the failure.
    std::optional<std::string> download(const TftpUrl& url, const std::string& name, std::size_t mark_bytes,
                                        const std::string& failure_prefix)
    {
        // Both flash commands leave a bad URL to this check, so it is reported with their own
        // prefix.
        if (!url.valid) {
            write(failure_prefix + "bad URL\r\n");
            return std::nullopt;
        }
        // Counted anew for each download; restart_into() reports both numbers after the
        // programming.
        m_download_marks = m_programming_marks = 0;
        TftpDownload request;
        request.host = url.host;
        request.port = url.port;
        request.filename = name;
        request.block_size = m_settings.tftp_block_size;
        request.retry_timeout = m_settings.tftp_retry_timeout;
        request.drop_ack_every = m_settings.drop_ack_every;
        request.lose_block_every = m_settings.lose_block_every;
        request.lose_first_oack = m_settings.lose_first_oack;
        request.refuse_first_oack = m_settings.refuse_first_oack;
        request.stale_ack_every = m_settings.stale_ack_every;
        request.pace = m_settings.download_pace;
        std::size_t marks = 0;
        try {
            const TftpResult result = tftp_download(request, [&](std::uint64_t received) {
                // A loop, because one block can cross more than one boundary. With 25600 bytes per
                // mark and blocks of 1468, 17 blocks give 24956 and print nothing; the 18th makes
                // 26424 and prints the first mark.
                while ((marks + 1) * mark_bytes <= received) {
                    ++marks;
                    ++m_download_marks;
                    write(".");
                    // Sends the mark before the transfer goes on, and ends the transfer with
                    // SessionClosed if the client has gone.
                    flush();
                    // Hanging inside the callback keeps the block unacknowledged, because
                    // tftp_download() sends its acknowledgement after the callback returns.
                    if (m_settings.silence == Silence::MidDownload)
                        hang();
                    if (m_settings.download_error)
                        throw TftpClientError("tftp: connection lost");
                }
            });
            // A negative size means that the server announced none, so there is nothing to
            // compare.
            if (result.announced_size >= 0 && static_cast<std::uint64_t>(result.announced_size) != result.data.size())
                throw TftpClientError("tftp: size differs from the announced size");
            // Reached when the image was too small for a single mark and the callback had no
            // occasion to throw.
            if (m_settings.download_error)
                throw TftpClientError("tftp: connection lost");
            event_line(fmt::format("DOWNLOADED {} bytes, {} blocks, {} data datagrams, {} attempts", result.data.size(), result.blocks,
                                   result.data_datagrams, result.attempts));
            return result.data;
        } catch (const TftpClientError& failure) {
            // A TFTP failure becomes shell output and an empty result; the flash command then
            // returns and the shell prompts again.
            event_line(std::string("DOWNLOAD-ERROR ") + failure.what());
            write("\r\n" + failure_prefix + failure.what() + "\r\n");
            return std::nullopt;
        }
    }

    // Called before the programming starts, so the STORED event is out even if the client leaves
    // during the marks. With an empty store_dir no files are written.
    void store(const std::string& image, const std::string& requested_name)
    {
        const std::string digest = md5_hex(image);
        if (!m_settings.store_dir.empty()) {
            std::ofstream(m_settings.store_dir / "flash.bin", std::ios::binary) << image;
            std::ofstream(m_settings.store_dir / "flash.md5") << digest << "\n";
        }
        event_line(fmt::format("STORED {} {} {}", digest, image.size(), requested_name));
    }

    // The programming is done: the module restarts into the new firmware (the shell stays, as far as
    // the flasher can tell) and reports the version stamped in it.
    void restart_into(const std::string& image)
    {
        event_line(fmt::format("MARKS {} {}", m_download_marks, m_programming_marks));
        static const std::string stamp = "VELMOR-DANTE-VERSION=";
        const std::size_t at = image.find(stamp);
        if (at == std::string::npos) {
            event_line("RESTARTED without a version stamp, web version stays " + m_module.web_version());
            return;
        }
        const std::size_t begin = at + stamp.size();
        // The version is the run of digits and dots behind the stamp: "4.2.1" followed by a zero
        // byte gives 4.2.1. A run that reaches the end of the image is taken whole.
        const std::size_t end = image.find_first_not_of("0123456789.", begin);
        const std::string version = image.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (version.empty()) {
            event_line("RESTARTED with an empty version stamp, web version stays " + m_module.web_version());
            return;
        }
        // Kept in the module and not in the session, so later logins see the new version in the
        // web page too.
        m_module.set_web_version(version);
        event_line("RESTARTED web version " + version);
    }

    // Flushes first so that text written before the pause doesn't wait for its end; a lost
    // connection ends the command here.
    void pause(std::chrono::milliseconds time)
    {
        flush();
        std::this_thread::sleep_for(time);
    }

    // Mutes the shell for the rest of the login, but the transfer, the storing and the events go
    // on, unlike in hang().
    void go_silent_if_asked()
    {
        if (m_settings.silence == Silence::InDownload) {
            event_line("SILENT");
            m_silent = true;
        }
    }

    // The module hangs in the middle of a download: its shell says nothing more and its TFTP client
    // neither acknowledges nor asks again (the caller's socket stays open, unread). Only the end of the
    // login's connection ends it; nothing is stored, so the module keeps the firmware it had.
    [[noreturn]] void hang()
    {
        event_line("SILENT");
        m_silent = true;
        // read_line() returns for each line the client sends, so the loop is left through
        // SessionClosed alone.
        while (true)
            read_line();
    }

    // netflash3 -p PORT tftp://ADDRESS/NAME dnt
    void netflash3(const std::vector<std::string>& words)
    {
        // The command name counts as a word, so four arguments make five.
        if (words.size() != 5 || words[1] != "-p") {
            write("usage: netflash3 -p port tftp://server/file type\r\n");
            return;
        }
        TftpUrl url = parse_url(words[3]);
        try {
            // The port from -p replaces the one in the URL. A value that isn't a number marks the
            // URL as invalid, and download() reports it.
            url.port = static_cast<std::uint16_t>(std::stoul(words[2]));
        } catch (const std::exception&) {
            url.valid = false;
        }
        // Has to come before the first write, so that a silent module prints nothing of the
        // command's output.
        go_silent_if_asked();
        write("netflash: starting tftp download of " + words[3] + "\r\n");
        flush();
        const auto image = download(url, url.path, 25600, "netflash: tftp download error: ");
        if (!image)
            return;
        write("\r\nnetflash: Completed, " + std::to_string(image->size()) + " bytes received\r\n");
        store(*image, url.path);
        write("netflash: checking image\r\n");
        pause(std::chrono::milliseconds(50));
        write("part_mask: 0x00000003\r\n");
        write("netflash: programming flash\r\n");
        // One mark for each 256000 bytes begun: an image of 600000 bytes gives marks at 0, 256000
        // and 512000, three in all.
        for (std::size_t written = 0; written < image->size(); written += 256000) {
            pause(m_settings.programming_pace);
            write(".");
            ++m_programming_marks;
        }
        pause(m_settings.programming_pace);
        write("\r\nnetflash: flash programmed\r\n");
        restart_into(*image);
    }

    // netflash4 tftp://ADDRESS:PORT PATH dnt
    void netflash4(const std::vector<std::string>& words)
    {
        if (words.size() != 4) {
            write("usage: netflash4 tftp://server:port path type\r\n");
            return;
        }
        // Here the port is part of the URL and the file name is a word of its own, so url.path is
        // not used.
        const TftpUrl url = parse_url(words[1]);
        go_silent_if_asked();
        write("Starting file download from " + words[1] + "\r\n");
        flush();
        const auto image = download(url, words[2], 61440, "Download failed: ");
        if (!image)
            return;
        write("\r\n" + std::to_string(image->size()) + " bytes transferred\r\n");
        store(*image, words[2]);
        pause(std::chrono::milliseconds(50));
        write("part_mask: 0x1\r\n");
        pause(m_settings.programming_pace);
        write("Erasing Flash: /dev/mtd2\r\n");
        pause(m_settings.programming_pace);
        write("Writing file to /dev/mtd2\r\n");
        m_programming_marks += 2;
        // The two lines above stand for the first two 39936-byte steps of the progress count.
        for (std::size_t written = 2 * 39936; written < image->size(); written += 39936) {
            pause(m_settings.programming_pace);
            write(".");
            ++m_programming_marks;
        }
        pause(m_settings.programming_pace);
        write("\r\n");
        restart_into(*image);
    }

    VirtualDanteModule& m_module;
    const Settings& m_settings;
    int m_socket;
    ShellOutput m_output;
    unsigned m_download_marks = 0, m_programming_marks = 0;
    telnet_t* m_telnet = nullptr;
    // Decoded input not yet taken by read_line(); it can hold several lines at once.
    std::string m_input;
    // Once true it stays so for the login, and write() drops its text.
    bool m_silent = false;
};

// The version is read from m_settings because the parameter has been moved from by then, so
// m_settings must be declared before m_web_version.
VirtualDanteModule::VirtualDanteModule(Settings settings) : m_settings(std::move(settings)), m_web_version(m_settings.web_version) {}

// Returns a copy made under the lock, as another session's thread may be setting the version.
std::string VirtualDanteModule::web_version()
{
    std::lock_guard lock(m_version_mutex);
    return m_web_version;
}

void VirtualDanteModule::set_web_version(const std::string& version)
{
    std::lock_guard lock(m_version_mutex);
    m_web_version = version;
}

// serve() must have returned before this runs, since it adds to m_sessions and polls m_listener.
VirtualDanteModule::~VirtualDanteModule()
{
    stop();
    std::vector<std::thread> sessions;
    {
        std::lock_guard lock(m_sessions_mutex);
        // Taken out under the lock but joined without it: an ending session needs the same mutex
        // to remove its socket, and the two would otherwise wait for each other.
        sessions.swap(m_sessions);
    }
    for (auto& session : sessions)
        session.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

VirtualDanteModule::Platform VirtualDanteModule::platform_from_name(const std::string& name)
{
    if (name == "bkn2")
        return Platform::Bkn2;
    if (name == "bkn3")
        return Platform::Bkn3;
    if (name == "skye_microblaze")
        return Platform::SkyeMicroblaze;
    throw std::invalid_argument("unknown platform '" + name + "' (bkn2, bkn3 or skye_microblaze)");
}

unsigned short VirtualDanteModule::listen()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_settings.telnet_port);
    if (inet_pton(AF_INET, m_settings.listen_address.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("bad listen address " + m_settings.listen_address);
    if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 8) != 0)
        throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    // With telnet_port 0 the system chooses the port, and this is how the caller learns which.
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void VirtualDanteModule::serve()
{
    while (!m_stopping) {
        pollfd ready{m_listener, POLLIN, 0};
        // The 200 ms limit bounds how long a stop request goes unnoticed while nobody connects.
        if (::poll(&ready, 1, 200) <= 0)
            continue;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Marks and prompts go out as the module prints them, not gathered.
        const int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The new thread takes the same mutex first in run_session(), so it waits until its thread
        // object is stored. The object remains in m_sessions until the destructor joins it.
        std::lock_guard lock(m_sessions_mutex);
        m_sessions.emplace_back([this, connection] { run_session(connection); });
    }
}

void VirtualDanteModule::run_session(int connected_socket)
{
    {
        std::lock_guard lock(m_sessions_mutex);
        m_open_sockets.insert(connected_socket);
        // stop() may have come before the socket was known to it.
        if (m_stopping)
            ::shutdown(connected_socket, SHUT_RDWR);
    }
    // Owns the socket from here on and closes it when this function ends.
    Session session(*this, connected_socket);
    session.run();
    // Forgotten before the session closes it: stop() must not shut down a later socket with the same number.
    std::lock_guard done(m_sessions_mutex);
    // The lock was declared after the session, so it is released before the session's destructor
    // runs and closes the socket.
    m_open_sockets.erase(connected_socket);
}

void VirtualDanteModule::stop()
{
    // Set before the mutex is taken: a session that registers its socket later finds the flag, and
    // one that registered earlier is found in the set.
    m_stopping = true;
    // Wakes sessions blocked in a receive; they end as if the peer had gone.
    std::lock_guard lock(m_sessions_mutex);
    // Shuts down without closing, as each session still owns its descriptor. Waiting for the
    // threads is left to the destructor.
    for (const int socket : m_open_sockets)
        ::shutdown(socket, SHUT_RDWR);
}
