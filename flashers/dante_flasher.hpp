#pragma once

#include "flashers/iflasher.hpp"
#include "net/simple_telnet_client.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Updates the firmware of a Dante network-audio module: logs in to the module's shell by telnet, finds
// out its platform, serves the image by TFTP from a thread of its own and types the module's netflash
// command, turning the progress marks of its console output into progress reports.
class DanteFlasher : public IFlasher {
public:
    DanteFlasher(std::string host, int port, std::string username, std::string password, int tftp_port,
                 std::int64_t timeout_ms);
    ~DanteFlasher() override;

    bool flash(const std::string& image_path) override;

    // Opens a new telnet connection, logs in and identifies the module (platform, host name, web version,
    // local address). Throws std::runtime_error "Invalid password" when the login is rejected.
    void connect();
    // "bkn2", "bkn3" or "skye_microblaze"; "" until connect has identified the module.
    std::string platform_name() const;

    // Sends a line to the module's shell. What the module wrote before it was typed can hold no answer to
    // it: the rest of the previous output is set aside (logged), and the echo of the line is expected first.
    void send_command(const std::string& text);
    // Reads the module's output until one of the patterns appears; the index of the first pattern of the
    // list found anywhere in it. The text that follows the hit is looked at first by the next wait, and
    // new text is appended to it, so nothing is lost or looked at twice between waits, however the
    // module's output is cut into segments. Only the telnet client's timeout ends a wait without a hit.
    std::size_t wait_for(const std::vector<std::string>& patterns);
    // The lines of the last wait's output, trimmed, without the echo of the last command.
    std::vector<std::string> output_lines() const;
    // Body of the server thread: serves the image by TFTP until the I/O context is stopped.
    void run_tftp_server(const std::string& image_path);

    const std::string& module_host_name() const { return m_module_host_name; }
    const std::string& web_version() const { return m_web_version; }
    const std::string& local_address() const { return m_local_address; }

    // The image name as one double-quoted word of the module's shell command line.
    static std::string shell_quoted(const std::string& text);

    // The output of one family of netflash commands, as the dialogue reads it.
    struct NetflashFamily;

private:
    enum Platform { Undetermined = -1, Bkn2 = 0, Bkn3 = 1, SkyeMicroblaze = 2 };

    struct Hit {
        std::size_t index;
        std::size_t position;
        std::size_t length;
    };
    // Waits until `find` locates a hit in the text received since the echo of the last command.
    template <typename Find> Hit wait_until(Find find);
    // Like wait_for, but the pattern that occurs first in the text wins (list order breaks ties): a run
    // of progress marks followed by the end marker in one piece is counted mark by mark before the end.
    std::size_t wait_for_earliest(const std::vector<std::string>& patterns);
    void log_module_output(const std::string& chunk);
    std::string without_password(std::string text) const;

    std::string find_local_address() const;
    bool netflash_dialogue(const NetflashFamily& family, const std::string& command, std::uint64_t size);
    void report(State state, std::uint64_t progress, std::uint64_t done, std::uint64_t size, bool cancellable);
    void start_server_thread(const std::string& image_path);
    void stop_server_thread();

    std::unique_ptr<simple_telnet_client> m_telnet;
    int m_platform = Undetermined;
    std::string m_host;
    std::string m_local_address;
    int m_port;
    int m_tftp_port;
    std::string m_module_host_name;
    std::string m_username;
    std::string m_password;
    std::string m_last_command;
    std::string m_last_output;
    std::string m_leftover;
    // The echo of the last command has not been seen yet (nor found missing).
    bool m_echo_pending = false;
    // Module output not yet logged because its line has not ended.
    std::string m_unlogged_output;
    std::string m_web_version;
    std::string m_web_index_path;
    boost::asio::io_context m_io_context;
    std::int64_t m_timeout;

    std::thread m_server_thread;
    // Set by the server thread once its socket is bound, or with the reason it could not be.
    std::promise<void> m_server_ready;
};
