#pragma once

#include "sim/dante/tftp_client.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The Dante module as the flasher meets it: a telnet login to an embedded Linux shell that knows
// "uname", "cat" of its web page and the netflash3/netflash4 commands, which really fetch the image by
// TFTP from the URL they are given, print the progress marks of the module's firmware, store the image
// and record its MD5 digest. Faults are switched on at start.
//
// After a successful netflash the module restarts into the received firmware: when the image carries
// the stamp "VELMOR-DANTE-VERSION=" followed by its version (digits and dots, ended by any other byte),
// the web page reports that version from then on; without the stamp it keeps its old one.
class VirtualDanteModule {
public:
    enum class Platform { Bkn2, Bkn3, SkyeMicroblaze };
    enum class Silence { Never, AtLogin, InDownload, MidDownload };

    struct Settings {
        std::string listen_address = "0.0.0.0";
        unsigned short telnet_port = 23;
        Platform platform = Platform::Bkn3;
        std::string host_name = "dante-module";
        std::string username = "root";
        std::string password;             // required; the module has no built-in password
        std::string web_version = "1.27"; // empty: the page has no web-version element
        bool has_web_page = true;
        std::filesystem::path store_dir;  // where the received image and its digest go
        // Faults.
        bool reject_every_password = false;
        Silence silence = Silence::Never;
        bool download_error = false;      // the download breaks off with an error after its first mark
        unsigned drop_ack_every = 0;
        unsigned lose_block_every = 0;
        bool lose_first_oack = false;
        bool refuse_first_oack = false;
        unsigned stale_ack_every = 0;
        // How the output reaches the wire. Default: each command's echo, output and prompt together,
        // progress marks one by one. `coalesce_output` gathers everything written within a window (as a
        // telnetd does that reads its terminal only now and then): marks in runs, the last lines and the
        // prompt in one segment. `split_output` cuts every segment at random points. `echo_apart` sends
        // the echo of a typed line in a segment of its own, as busybox's telnetd does.
        bool coalesce_output = false;
        std::chrono::milliseconds coalesce_window{60};
        bool split_output = false;
        bool echo_apart = false;
        unsigned seed = 1;
        // Timing of the module's own work.
        std::chrono::milliseconds download_pace{0};  // per TFTP block
        std::chrono::milliseconds programming_pace{50}; // per programming mark
        std::chrono::milliseconds tftp_retry_timeout{300};
        unsigned tftp_block_size = 1468;
    };

    explicit VirtualDanteModule(Settings settings);
    ~VirtualDanteModule();
    VirtualDanteModule(const VirtualDanteModule&) = delete;
    VirtualDanteModule& operator=(const VirtualDanteModule&) = delete;

    // Listens; the bound port (useful when 0 was asked for).
    unsigned short listen();
    // Accepts connections until stop(); each session runs on a thread of its own.
    void serve();
    // One login on a connected stream or sequenced-packet socket, in the calling thread, until the peer
    // goes or stop(); the socket is closed at the end. serve() runs this for every connection; a test can
    // hand it one end of a socket pair to see each write of the module's output as it was made.
    void run_session(int connected_socket);
    void stop();

    static Platform platform_from_name(const std::string& name);

    // The version the web page reports now.
    std::string web_version();

private:
    class Session;
    void set_web_version(const std::string& version);

    Settings m_settings;
    // The version the web page reports; the flashed firmware's stamp replaces it.
    std::mutex m_version_mutex;
    std::string m_web_version;
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::mutex m_sessions_mutex;
    std::vector<std::thread> m_sessions;
    std::set<int> m_open_sockets;
};
