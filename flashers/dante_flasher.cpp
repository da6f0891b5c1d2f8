#include "flashers/dante_flasher.hpp"

#include "config/log.hpp"
#include "net/tftp_server.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
// GCC 12 warns inside libstdc++'s regex compiler when building with the sanitizers (a false
// "may be used uninitialized" in std::function); the warning is not about this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct PlatformInfo {
    const char* marker;
    const char* name;
    const char* web_index_path;
};

const std::array<PlatformInfo, 3> platforms{{
    {"ABKLYN2-Microblaze", "bkn2", "/usr/home/htdocs/index.html"},
    {"armv7l", "bkn3", "/usr/local/etc/www/index.html"},
    {"SKYE-Microblaze", "skye_microblaze", "/usr/local/etc/www/index.html"},
}};

void write_progress_text(const char* text)
{
    std::cout << text << std::flush;
}

std::string trimmed(const std::string& line)
{
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto first = std::find_if_not(line.begin(), line.end(), is_space);
    const auto last = std::find_if_not(line.rbegin(), line.rend(), is_space).base();
    return first < last ? std::string(first, last) : std::string();
}

// The module's terminal acts on control characters (line end, interrupt, erase) before its shell sees
// the line, so no quoting can carry them.
void require_printable_name(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            throw IFlasher::Error("The image path \"" + text + "\" contains control characters and cannot be sent to the Dante module");
    }
}

} // namespace

// What the two netflash commands print and how their marks map onto the progress (figures of the module
// firmware's output: bytes per mark, the markers that open and close each phase).
struct DanteFlasher::NetflashFamily {
    const char* start_marker;
    std::vector<std::string> download_ends;
    // The end of the download that is the module's own report of a failed download (one of download_ends).
    const char* download_failure;
    std::uint64_t download_mark_bytes;
    std::vector<std::string> programming_marks;
    std::uint64_t programming_mark_bytes;
    std::uint64_t programming_start; // progress when programming begins, in thousandths
    std::uint64_t programming_span;
    State final_state;
};

namespace {

const DanteFlasher::NetflashFamily netflash3{"starting tftp download of", {"Completed", "error"}, "error", 25600, {"."}, 256000, 666, 333,
                                             IFlasher::Done};
// netflash4 ends in the programming state, not Done.
const DanteFlasher::NetflashFamily netflash4{"Starting file download", {"transferred", "Download failed"}, "Download failed", 61440,
                                             {"Erasing Flash", "Writing file to", "."}, 39936, 333, 666, IFlasher::Programming};

} // namespace


DanteFlasher::DanteFlasher(std::string host, int port, std::string username, std::string password, int tftp_port,
                           std::int64_t timeout_ms)
    : m_host(std::move(host)), m_port(port), m_tftp_port(tftp_port), m_username(std::move(username)),
      m_password(std::move(password)), m_timeout(timeout_ms)
{
}

DanteFlasher::~DanteFlasher()
{
    stop_server_thread();
}

std::string DanteFlasher::platform_name() const
{
    if (m_platform < 0 || m_platform >= static_cast<int>(platforms.size()))
        return "";
    return platforms[static_cast<std::size_t>(m_platform)].name;
}

std::string DanteFlasher::shell_quoted(const std::string& text)
{
    // Inside double quotes the shell still gives these four characters a meaning.
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void DanteFlasher::send_command(const std::string& text)
{
    if (!m_leftover.empty())
        VELMOR_LOG_DEBUG("Dante module output before the next command: {}", without_password(trimmed(m_leftover)));
    if (!m_password.empty() && text.find(m_password) != std::string::npos)
        VELMOR_LOG_DEBUG("Dante flasher types the password");
    else
        VELMOR_LOG_DEBUG("Dante flasher types: {}", trimmed(text));
    m_telnet->send(text);
    m_last_command = text;
    // The module cannot answer a line before it has read it: whatever it wrote until now belongs to the
    // earlier output (the rest of a line after its marker, the prompt after it). Looked at again, a prompt
    // there would be taken for the answer to this line.
    m_leftover.clear();
    m_echo_pending = !text.empty();
}

template <typename Find> DanteFlasher::Hit DanteFlasher::wait_until(Find find)
{
    std::string buffer = std::move(m_leftover);
    m_leftover.clear();
    for (bool received = false;; received = true) {
        if (m_echo_pending) {
            if (buffer.compare(0, m_last_command.size(), m_last_command) == 0) {
                buffer.erase(0, m_last_command.size());
                m_echo_pending = false;
            } else if (m_last_command.compare(0, buffer.size(), buffer) != 0) {
                // The output does not begin with the line: the module did not echo it (a password).
                m_echo_pending = false;
            }
            // Otherwise the echo has only begun to arrive: nothing in it is output yet.
        }
        if (!m_echo_pending) {
            if (const std::optional<Hit> hit = find(buffer)) {
                m_leftover = buffer.substr(hit->position + hit->length);
                m_last_output = std::move(buffer);
                return *hit;
            }
        }
        if (received)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string chunk = m_telnet->receive();
        log_module_output(chunk);
        buffer += chunk;
    }
}

std::size_t DanteFlasher::wait_for(const std::vector<std::string>& patterns)
{
    return wait_until([&patterns](const std::string& text) -> std::optional<Hit> {
               for (std::size_t index = 0; index < patterns.size(); ++index) {
                   if (const std::size_t found = text.find(patterns[index]); found != std::string::npos)
                       return Hit{index, found, patterns[index].size()};
               }
               return std::nullopt;
           })
        .index;
}

std::size_t DanteFlasher::wait_for_earliest(const std::vector<std::string>& patterns)
{
    return wait_until([&patterns](const std::string& text) -> std::optional<Hit> {
               std::optional<Hit> first;
               for (std::size_t index = 0; index < patterns.size(); ++index) {
                   const std::size_t found = text.find(patterns[index]);
                   if (found != std::string::npos && (!first || found < first->position))
                       first = Hit{index, found, patterns[index].size()};
               }
               return first;
           })
        .index;
}

void DanteFlasher::log_module_output(const std::string& chunk)
{
    m_unlogged_output += chunk;
    std::size_t end;
    while ((end = m_unlogged_output.find('\n')) != std::string::npos) {
        const std::string line = trimmed(m_unlogged_output.substr(0, end));
        m_unlogged_output.erase(0, end + 1);
        if (!line.empty())
            VELMOR_LOG_DEBUG("Dante module: {}", without_password(line));
    }
}

// The module does not echo the password, but a broken one might: it never reaches the log.
std::string DanteFlasher::without_password(std::string text) const
{
    if (m_password.empty())
        return text;
    for (std::size_t at; (at = text.find(m_password)) != std::string::npos;)
        text.replace(at, m_password.size(), "********");
    return text;
}

std::vector<std::string> DanteFlasher::output_lines() const
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < m_last_output.size()) {
        const std::size_t end = m_last_output.find('\n', start);
        const std::string line = m_last_output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? m_last_output.size() : end + 1;
        if (lines.empty() && line + "\n" == m_last_command)
            continue;
        lines.push_back(trimmed(line));
    }
    return lines;
}

std::string DanteFlasher::find_local_address() const
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0) {
        std::perror("socket");
        return "";
    }
    std::string address;
    hostent entry{};
    hostent* result = nullptr;
    std::vector<char> scratch(8192);
    int lookup_error = 0;
    if (gethostbyname_r(m_host.c_str(), &entry, scratch.data(), scratch.size(), &result, &lookup_error) != 0 ||
        result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr) {
        std::cerr << "gethostbyname failed for " << m_host << "\n";
    } else {
        // Connecting a datagram socket sends nothing; it only makes the kernel choose the route.
        sockaddr_in module{};
        module.sin_family = AF_INET;
        module.sin_port = htons(static_cast<std::uint16_t>(m_port));
        std::memcpy(&module.sin_addr, result->h_addr_list[0], sizeof module.sin_addr);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::connect(probe, reinterpret_cast<const sockaddr*>(&module), sizeof module) != 0) {
            std::perror("connect");
        } else if (getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            std::perror("getsockname");
        } else {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            address = text;
        }
    }
    ::close(probe);
    return address;
}

void DanteFlasher::connect()
{
    VELMOR_LOG_INFO("Dante module {}:{}: connecting as {}", m_host, m_port, m_username);
    m_telnet = std::make_unique<simple_telnet_client>(m_host, std::to_string(m_port), m_timeout / 1000, 2048);
    // Nothing of an earlier connection carries over.
    m_leftover.clear();
    m_last_command.clear();
    m_echo_pending = false;
    m_unlogged_output.clear();
    m_local_address = find_local_address();

    wait_for({"login: "});
    send_command(m_username + "\r\n");
    wait_for({"Password: "});
    send_command(m_password + "\r\n");
    if (wait_for({"Login incorrect", "# "}) == 0) {
        VELMOR_LOG_WARN("Dante module {} refused the login of {}", m_host, m_username);
        throw std::runtime_error("Invalid password");
    }

    send_command("uname -n\r\n");
    wait_for({"# "});
    const std::vector<std::string> lines = output_lines();
    m_module_host_name = lines.empty() ? std::string() : lines.front();

    send_command("uname -a\r\n");
    m_platform = static_cast<int>(wait_for({platforms[0].marker, platforms[1].marker, platforms[2].marker}));
    m_web_index_path = platforms[static_cast<std::size_t>(m_platform)].web_index_path;
    // The marker sits inside the line: read on to the prompt that follows it, which may still be on its
    // way, so that it cannot be taken for the answer to the next line.
    wait_for({"# "});

    send_command("\r\n");
    wait_for({"# "});

    send_command("cat " + m_web_index_path + "\r\n");
    const std::size_t found = wait_for({": No such file or directory", "name=\"web-version\"", "#"});
    if (found == 0) {
        m_web_version.clear();
    } else if (found == 1) {
        // The attribute's name may arrive before its value: read on to the end of its line.
        if (m_leftover.find('\n') == std::string::npos) {
            const std::string before = m_last_output;
            const std::size_t carried = m_leftover.size();
            wait_for({"\n"});
            m_last_output = before + m_last_output.substr(carried);
        }
        static const std::regex meta(R"re(meta\s+name="web-version"\s+content="(\d+\.\d+)")re", std::regex::ECMAScript);
        for (const std::string& line : output_lines()) {
            std::smatch match;
            if (std::regex_search(line, match, meta)) {
                m_web_version = match[1];
                break;
            }
        }
    }
    if (found != 2)
        wait_for({"# "}); // the rest of the page and the prompt: the shell is ready for the next line
    VELMOR_LOG_INFO("Dante module {}: host name {}, platform {}, web version {}, local address {}", m_host, m_module_host_name,
                    platform_name(), m_web_version.empty() ? "unknown" : m_web_version,
                    m_local_address.empty() ? "not found" : m_local_address);
}


void DanteFlasher::report(State state, std::uint64_t progress, std::uint64_t done, std::uint64_t size, bool cancellable)
{
    m_progress_callback(state, static_cast<int>(progress), static_cast<int>(done), static_cast<int>(size), cancellable);
}

bool DanteFlasher::flash(const std::string& image_path)
{
    m_cancel.store(false);

    for (std::int64_t remaining = m_delay_before; remaining > 0; remaining -= 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        report(Waiting, static_cast<std::uint64_t>(remaining / 1000), 0, 0, true);
        if (m_cancel.load())
            return false;
    }

    // Checked before the module is spoken to: the progress arithmetic needs a size, and a module told to
    // fetch an empty image would wipe its firmware partition for nothing.
    const std::uint64_t size = std::filesystem::file_size(std::filesystem::path(image_path));
    if (size == 0)
        throw IFlasher::Error("The image file " + image_path + " is empty; nothing was sent to the Dante module");
    require_printable_name(image_path);

    connect();

    VELMOR_LOG_INFO("Dante flash of {} ({} bytes): TFTP server on port {}", image_path, size, m_tftp_port);
    start_server_thread(image_path);
    bool completed = false;
    try {
        if (m_platform == Bkn3) {
            completed = netflash_dialogue(netflash4, "netflash4 tftp://" + m_local_address + ":" + std::to_string(m_tftp_port) + " " +
                                                         shell_quoted(image_path) + " dnt\r\n",
                                          size);
        } else {
            const std::string name = std::filesystem::path(image_path).filename().string();
            completed = netflash_dialogue(netflash3, "netflash3 -p " + std::to_string(m_tftp_port) + " tftp://" + m_local_address + "/" +
                                                         shell_quoted(name) + " dnt\r\n",
                                          size);
        }
        send_command("exit\r\n");
    } catch (const std::exception& failure) {
        VELMOR_LOG_ERROR("Dante flash of {} failed: {}", image_path, failure.what());
        stop_server_thread();
        throw;
    }
    stop_server_thread();
    return completed;
}

void DanteFlasher::start_server_thread(const std::string& image_path)
{
    m_io_context.restart();
    m_server_ready = std::promise<void>();
    std::future<void> ready = m_server_ready.get_future();
    m_server_thread = std::thread([this, image_path] { run_tftp_server(image_path); });
    try {
        // The module must not be told to download unless the server really listens.
        ready.get();
    } catch (...) {
        m_server_thread.join();
        throw;
    }
}

void DanteFlasher::stop_server_thread()
{
    m_io_context.stop();
    if (m_server_thread.joinable())
        m_server_thread.join();
}

void DanteFlasher::run_tftp_server(const std::string& image_path)
{
    std::unique_ptr<tftp::server> server;
    try {
        server = std::make_unique<tftp::server>(m_io_context, static_cast<unsigned short>(m_tftp_port),
                                                std::filesystem::path(image_path));
        server->start();
    } catch (...) {
        m_server_ready.set_exception(std::current_exception());
        return;
    }
    m_server_ready.set_value();
    {
        auto keep_running = boost::asio::make_work_guard(m_io_context);
        try {
            m_io_context.run();
        } catch (const std::exception& failure) {
            // The module's download then fails and the dialogue sees it; the thread must not end the program.
            std::cout << "ERROR: TFTP server stopped: " << failure.what() << std::endl;
        }
    }
    // The stopped loop still holds the server's receive and timer handlers; let them finish as aborted while
    // the server exists, so that no later run of the loop calls into a destroyed server.
    server->close();
    m_io_context.restart();
    m_io_context.poll();
    m_io_context.stop();
}

bool DanteFlasher::netflash_dialogue(const NetflashFamily& family, const std::string& command, std::uint64_t size)
{
    send_command(command);
    write_progress_text("DOWNLOADING");
    report(Downloading, 0, 0, size, true);
    wait_for({family.start_marker});
    // The rest of the start line names the URL, whose dots are no progress marks.
    wait_for({"\n"});
    VELMOR_LOG_INFO("Dante module downloads the image");

    // A mark counts when it comes before the end marker, however the output was cut into segments.
    std::vector<std::string> download = family.download_ends;
    download.insert(download.begin(), ".");
    std::uint64_t received = 0;
    std::size_t end;
    for (; (end = wait_for_earliest(download)) == 0; received += family.download_mark_bytes) {
        write_progress_text(".");
        report(Downloading, std::min(received, size) * 333 / size, std::min(received, size), size, true);
        if (m_cancel.load()) {
            VELMOR_LOG_INFO("Dante flash cancelled during the download");
            return false;
        }
    }
    VELMOR_LOG_INFO("Dante module download ended after {} marks", received / family.download_mark_bytes);
    if (download[end] == family.download_failure) {
        // The module says why its download failed: that, not a time-out while waiting for a check that never
        // comes, is what the user must read. Nothing was programmed; the module keeps its firmware.
        wait_for({"\n"});
        const std::string reason = family.download_failure + trimmed(m_last_output.substr(0, m_last_output.find('\n')));
        VELMOR_LOG_ERROR("Dante module reports a failed download: {}", reason);
        throw IFlasher::Error("The Dante module could not download the image: " + reason);
    }

    write_progress_text("\nCHECKING");
    report(Checking, 333, 0, size, true);
    wait_for({"part_mask:"});
    if (m_cancel.load()) {
        VELMOR_LOG_INFO("Dante flash cancelled after the check");
        return false;
    }

    write_progress_text("\nPROGRAMMING");
    report(Programming, family.programming_start, 0, size, false);
    VELMOR_LOG_INFO("Dante module programs its flash");
    std::vector<std::string> programming = family.programming_marks;
    programming.push_back("# ");
    std::uint64_t written = 0;
    for (; wait_for_earliest(programming) != programming.size() - 1; written += family.programming_mark_bytes) {
        write_progress_text(".");
        const std::uint64_t done = std::min(written, size);
        report(Programming, done * family.programming_span / size + family.programming_start, done, size, false);
    }
    write_progress_text("\nDONE\n");
    report(family.final_state, 1000, size, size, false);
    VELMOR_LOG_INFO("Dante module reports the flash programmed ({} marks)", written / family.programming_mark_bytes);
    return true;
}
