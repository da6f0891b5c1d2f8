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
class VirtualDanteModule {
public:
    enum class Platform { Bkn2, Bkn3, SkyeMicroblaze };
    enum class Silence { Never, AtLogin, InDownload };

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
    void stop();

    static Platform platform_from_name(const std::string& name);

private:
    class Session;

    Settings m_settings;
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::mutex m_sessions_mutex;
    std::vector<std::thread> m_sessions;
    std::set<int> m_open_sockets;
};
