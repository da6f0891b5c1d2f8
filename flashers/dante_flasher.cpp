#include "flashers/dante_flasher.hpp"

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
// GCC 12 warns inside libstdc++'s regex compiler when building with the sanitizers (a false
// "may be used uninitialized" in std::function); the warning is not about this file's code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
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
    m_telnet->send(text);
    m_last_command = text;
}

std::size_t DanteFlasher::wait_for(const std::vector<std::string>& patterns)
{
    std::string buffer = m_leftover;
    std::size_t write_position = 0;
    bool echo_pending = !m_last_command.empty();
    while (true) {
        const std::string chunk = m_telnet->receive();
        // The chunk overwrites the buffer from the write position on; it is not inserted.
        if (buffer.size() < write_position + chunk.size())
            buffer.resize(write_position + chunk.size());
        buffer.replace(write_position, chunk.size(), chunk);
        write_position += chunk.size();

        if (echo_pending && buffer.compare(0, m_last_command.size(), m_last_command) == 0) {
            buffer.erase(0, m_last_command.size());
            write_position = 0;
            echo_pending = false;
        }

        for (std::size_t index = 0; index < patterns.size(); ++index) {
            const std::size_t found = buffer.find(patterns[index]);
            if (found != std::string::npos) {
                m_leftover = buffer.substr(found + patterns[index].size());
                m_last_output = buffer;
                return index;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    m_telnet = std::make_unique<simple_telnet_client>(m_host, std::to_string(m_port), m_timeout / 1000, 2048);
    m_local_address = find_local_address();

    wait_for({"login: "});
    send_command(m_username + "\r\n");
    wait_for({"Password: "});
    send_command(m_password + "\r\n");
    if (wait_for({"Login incorrect", "# "}) == 0)
        throw std::runtime_error("Invalid password");

    send_command("uname -n\r\n");
    wait_for({"# "});
    const std::vector<std::string> lines = output_lines();
    m_module_host_name = lines.empty() ? std::string() : lines.front();

    send_command("uname -a\r\n");
    m_platform = static_cast<int>(wait_for({platforms[0].marker, platforms[1].marker, platforms[2].marker}));
    m_web_index_path = platforms[static_cast<std::size_t>(m_platform)].web_index_path;

    send_command("\r\n");
    wait_for({"# "});

    send_command("cat " + m_web_index_path + "\r\n");
    const std::size_t found = wait_for({": No such file or directory", "name=\"web-version\"", "#"});
    if (found == 0) {
        m_web_version.clear();
    } else if (found == 1) {
        static const std::regex meta(R"re(meta\s+name="web-version"\s+content="(\d+\.\d+)")re", std::regex::ECMAScript);
        for (const std::string& line : output_lines()) {
            std::smatch match;
            if (std::regex_search(line, match, meta)) {
                m_web_version = match[1];
                break;
            }
        }
    }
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

    start_server_thread(image_path);
    bool completed = false;
    try {
        completed = m_platform == Bkn3 ? netflash4_dialogue(image_path, size) : netflash3_dialogue(image_path, size);
        send_command("exit\r\n");
    } catch (...) {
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

bool DanteFlasher::netflash3_dialogue(const std::string& image_path, std::uint64_t size)
{
    const std::string name = std::filesystem::path(image_path).filename().string();
    send_command("netflash3 -p " + std::to_string(m_tftp_port) + " tftp://" + m_local_address + "/" + shell_quoted(name) +
                 " dnt\r\n");
    write_progress_text("DOWNLOADING");
    report(Downloading, 0, 0, size, true);
    wait_for({"starting tftp download of"});

    for (std::uint64_t received = 0; wait_for({"Completed", ".", "error"}) == 1; received += 25600) {
        write_progress_text(".");
        report(Downloading, received * 333 / size, received, size, true);
        if (m_cancel.load())
            return false;
    }

    write_progress_text("\nCHECKING");
    report(Checking, 333, 0, size, true);
    wait_for({"part_mask:"});
    if (m_cancel.load())
        return false;

    write_progress_text("\nPROGRAMMING");
    report(Programming, 666, 0, size, false);
    for (std::uint64_t written = 0; wait_for({"# ", "."}) == 1; written += 256000) {
        write_progress_text(".");
        report(Programming, written * 333 / size + 666, written, size, false);
    }
    write_progress_text("\nDONE\n");
    report(Done, 1000, size, size, false);
    return true;
}

bool DanteFlasher::netflash4_dialogue(const std::string& image_path, std::uint64_t size)
{
    send_command("netflash4 tftp://" + m_local_address + ":" + std::to_string(m_tftp_port) + " " + shell_quoted(image_path) +
                 " dnt\r\n");
    write_progress_text("DOWNLOADING");
    report(Downloading, 0, 0, size, true);
    wait_for({"Starting file download"});

    for (std::uint64_t received = 0; wait_for({"transferred", "."}) == 1; received += 61440) {
        write_progress_text(".");
        report(Downloading, received * 333 / size, received, size, true);
        if (m_cancel.load())
            return false;
    }

    report(Checking, 333, 0, size, true);
    write_progress_text("\nCHECKING");
    wait_for({"part_mask:"});
    if (m_cancel.load())
        return false;

    write_progress_text("\nPROGRAMMING");
    report(Programming, 333, 0, size, false);
    for (std::uint64_t written = 0; wait_for({"Erasing Flash", "Writing file to", "# ", "."}) != 2; written += 39936) {
        write_progress_text(".");
        report(Programming, written * 666 / size + 333, written, size, false);
    }
    write_progress_text("\nDONE\n");
    // This dialogue ends in the programming state (not Done).
    report(Programming, 1000, size, size, false);
    return true;
}
