// virtual-dante-module: plays a Dante network-audio module for tests and demos. Run it inside a network
// namespace (or on loopback); it prints "READY <port>" once its telnet port listens, then one line per
// event (LOGIN, COMMAND, INJECTED, DOWNLOADED, STORED <md5> <size> <name>, MARKS <download> <programming>,
// RESTARTED, DOWNLOAD-ERROR, SILENT). SIGTERM or SIGINT stops it: its mDNS responder says goodbye, its
// logins end, and it exits with status 0.
#include "sim/dante/virtual_dante_module.hpp"
#include "sim/mdns/mdns_responder.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed to standard output by --help, which ends with status 0, and to standard error by fail,
// which ends with status 2. The defaults in parentheses are plain text that nothing ties to the
// code: the intervals 4, 5 and 3 repeat the initial values in main, and the mDNS service type
// repeats the one in MdnsAnnouncement, so each pair must change together.
const char* usage =
    "usage: virtual-dante-module --password PW [options]\n"
    "  --listen ADDRESS          IPv4 address to listen on (0.0.0.0)\n"
    "  --port N                  telnet port (23; 0 picks a free one)\n"
    "  --platform NAME           bkn2, bkn3 or skye_microblaze (bkn3)\n"
    "  --hostname NAME           answer of 'uname -n' (dante-module)\n"
    "  --username NAME           login name (root)\n"
    "  --password PW             login password (--password or --password-file is required)\n"
    "  --password-file PATH      login password from the first line of a file, kept off the command line\n"
    "  --web-version X.Y         version in the web page's meta element (1.27)\n"
    "  --no-web-version          the web page has no web-version element\n"
    "  --no-web-page             the web page is missing\n"
    "  --store-dir DIR           store the received image as DIR/flash.bin and its MD5 as DIR/flash.md5\n"
    "  --tftp-blksize N          block size the module asks for (1468; 0 asks for no options)\n"
    "  --tftp-retry-ms N         retransmission timeout of the module's TFTP client (300)\n"
    "  --download-pace-ms N      pause after each received TFTP block (0)\n"
    "  --programming-pace-ms N   pause per programming mark (50)\n"
    "  --fault NAME              inject a fault (repeatable):\n"
    "      wrong-password        every login is rejected with 'Login incorrect'\n"
    "      silence-at-login      accept the connection and never say anything\n"
    "      silence-in-download   go silent once a netflash command starts\n"
    "      silence-mid-download  hang after the first download mark: no more shell output and no more\n"
    "                            TFTP packets (the download stays unfinished, nothing is stored) until\n"
    "                            the login's connection closes\n"
    "      download-error        the download breaks off with an error after its first mark\n"
    "      drop-acks             the TFTP client drops every n-th acknowledgement once (--drop-ack-every, 4)\n"
    "      lose-blocks           the TFTP client loses every n-th data block once (--lose-block-every, 5)\n"
    "      lose-oack             the TFTP client never sees the first OACK and asks again from a new port\n"
    "      refuse-oack           the TFTP client answers the first OACK with error 8 and asks again from a new port\n"
    "      stale-acks            the TFTP client acknowledges the previous block again before every n-th\n"
    "                            block's acknowledgement (--stale-ack-every, 3)\n"
    "  --drop-ack-every N, --lose-block-every N, --stale-ack-every N\n"
    "  Output shaping (as a real shell over TCP):\n"
    "  --coalesce                output gathered for --coalesce-ms (60) before it leaves: marks in runs, the\n"
    "                            last lines and the prompt in one segment\n"
    "  --split                   every segment cut at random points (seeded by --seed)\n"
    "  --echo-apart              the echo of a typed line in a segment of its own, as busybox's telnetd sends it\n"
    "  --coalesce-ms N, --seed N\n"
    "  Firmware version: after a successful netflash the web page reports the version stamped in the image\n"
    "  as VELMOR-DANTE-VERSION=<digits and dots>; an image without the stamp leaves the version as it was.\n"
    "  mDNS announcement (while the module runs: announced at start, PTR, SRV, TXT and A questions answered,\n"
    "  withdrawn with a goodbye when SIGTERM or SIGINT stops the module):\n"
    "  --mdns-service NAME       service type (_netaudio-cmc._udp.local)\n"
    "  --mdns-address ADDRESS    address announced in the A record\n"
    "  --mdns-mf TEXT            TXT value \"mf\"\n"
    "  --mdns-model TEXT         TXT value \"model\"\n";

// Ends the program for a mistake on the command line, with status 2 to tell it from the status 1
// of a failure while running. Being [[noreturn]], it lets a function with a result end in a call
// to it without a return statement. std::exit does not unwind the stack, so local objects of the
// callers are not destroyed.
[[noreturn]] void fail(const std::string& message)
{
    std::cerr << "virtual-dante-module: " << message << "\n" << usage;
    std::exit(2);
}

// Filled by the --mdns options, and any one of them sets `wanted`. The address has no default, so
// giving only --mdns-model, for example, asks for an announcement that start_mdns_responder then
// refuses.
struct MdnsAnnouncement {
    bool wanted = false;
    std::string service = "_netaudio-cmc._udp.local";
    std::string address;
    std::string mf = "Velmor";
    std::string model;
};

// The module's mDNS responder: its service instance and host are named `host_name`, with TXT "mf" and "model"
// and an A record for `announcement.address`. It announces them at start, answers PTR, SRV, TXT and A
// questions for them, and withdraws them (TTL 0) when it is stopped.
std::unique_ptr<MdnsResponder> start_mdns_responder(const MdnsAnnouncement& announcement, const std::string& host_name)
{
    // A null result means that no announcement was asked for; main tests for it before it calls
    // stop().
    if (!announcement.wanted)
        return nullptr;
    // Checked here and not while parsing, because the options may come in any order. main calls
    // this after listen() but before it prints READY, so a missing address ends the program
    // without a READY line.
    if (announcement.address.empty())
        fail("--mdns-address is required for the mDNS announcement");
    MdnsResponder::Options options;
    options.interface_address = announcement.address;
    options.service = announcement.service;
    // Instance and host share one name: --hostname stage1 gives the instance "stage1" and the host
    // "stage1.local".
    options.instance = host_name;
    options.hostname = host_name + ".local";
    // Both entries are always present; without --mdns-model the second is "model=" with an empty
    // value.
    options.txt = {"mf=" + announcement.mf, "model=" + announcement.model};
    auto responder = std::make_unique<MdnsResponder>(options);
    responder->start();
    return responder;
}

// std::stoul throws for text that does not start with a number and for one too large for unsigned
// long. Both exceptions derive from std::exception, so either ends in fail with the option's name
// in the message.
unsigned number(const std::string& option, const std::string& text)
{
    try {
        return static_cast<unsigned>(std::stoul(text));
    } catch (const std::exception&) {
        fail(option + " needs a number");
    }
}

// std::getline drops the line's end, so a password file may close with a newline. An empty file
// fails like an unreadable one, since no line can be taken from it, while a blank first line is
// accepted as an empty text.
std::string first_line_of(const std::string& option, const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        fail(option + ": cannot read " + path);
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    VirtualDanteModule::Settings settings;
    MdnsAnnouncement mdns;
    // Records that a password option was given, whatever its text, so an explicitly empty password
    // still counts.
    bool have_password = false;
    // Faults and their intervals are kept apart until the loop is over, so that "--drop-ack-every
    // 7 --fault drop-acks" means the same as the reverse order.
    bool drop_acks = false, lose_blocks = false, stale_acks = false;
    unsigned drop_every = 4, lose_every = 5, stale_every = 3;

    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Takes the argument after the current option and moves the shared index onto it, so the
        // loop's own increment then lands on the next option. With "--port 2323" at indexes 0 and
        // 1, it returns "2323", leaves i at 1, and the loop goes on at 2. `option` still refers to
        // the old element, so messages name the right option. The argument is taken as it stands,
        // even when it begins with "--".
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                fail(option + " needs a value");
            return args[++i];
        };
        if (option == "--listen") settings.listen_address = value();
        else if (option == "--port") settings.telnet_port = static_cast<unsigned short>(number(option, value()));
        else if (option == "--platform") {
            try {
                settings.platform = VirtualDanteModule::platform_from_name(value());
            } catch (const std::exception& bad) {
                // The try block further down covers only the running module, so an unknown
                // platform is caught here and reported as a usage error.
                fail(bad.what());
            }
        }
        else if (option == "--hostname") settings.host_name = value();
        else if (option == "--username") settings.username = value();
        else if (option == "--password") { settings.password = value(); have_password = true; }
        else if (option == "--password-file") { settings.password = first_line_of(option, value()); have_password = true; }
        else if (option == "--web-version") settings.web_version = value();
        else if (option == "--no-web-version") settings.web_version.clear();
        else if (option == "--no-web-page") settings.has_web_page = false;
        else if (option == "--store-dir") settings.store_dir = value();
        else if (option == "--tftp-blksize") settings.tftp_block_size = number(option, value());
        else if (option == "--tftp-retry-ms") settings.tftp_retry_timeout = std::chrono::milliseconds(number(option, value()));
        else if (option == "--download-pace-ms") settings.download_pace = std::chrono::milliseconds(number(option, value()));
        else if (option == "--programming-pace-ms") settings.programming_pace = std::chrono::milliseconds(number(option, value()));
        else if (option == "--drop-ack-every") drop_every = number(option, value());
        else if (option == "--lose-block-every") lose_every = number(option, value());
        else if (option == "--stale-ack-every") stale_every = number(option, value());
        else if (option == "--coalesce") settings.coalesce_output = true;
        else if (option == "--coalesce-ms") settings.coalesce_window = std::chrono::milliseconds(number(option, value()));
        else if (option == "--split") settings.split_output = true;
        else if (option == "--echo-apart") settings.echo_apart = true;
        else if (option == "--seed") settings.seed = number(option, value());
        else if (option == "--fault") {
            // The three silence faults share one field, so the last one given wins; the others set
            // flags of their own and can be combined.
            const std::string& fault = value();
            if (fault == "wrong-password") settings.reject_every_password = true;
            else if (fault == "silence-at-login") settings.silence = VirtualDanteModule::Silence::AtLogin;
            else if (fault == "silence-in-download") settings.silence = VirtualDanteModule::Silence::InDownload;
            else if (fault == "silence-mid-download") settings.silence = VirtualDanteModule::Silence::MidDownload;
            else if (fault == "download-error") settings.download_error = true;
            else if (fault == "drop-acks") drop_acks = true;
            else if (fault == "lose-blocks") lose_blocks = true;
            else if (fault == "lose-oack") settings.lose_first_oack = true;
            else if (fault == "refuse-oack") settings.refuse_first_oack = true;
            else if (fault == "stale-acks") stale_acks = true;
            else fail("unknown fault " + fault);
        }
        else if (option == "--mdns-service") { mdns.service = value(); mdns.wanted = true; }
        else if (option == "--mdns-address") { mdns.address = value(); mdns.wanted = true; }
        else if (option == "--mdns-mf") { mdns.mf = value(); mdns.wanted = true; }
        else if (option == "--mdns-model") { mdns.model = value(); mdns.wanted = true; }
        else if (option == "--help") { std::cout << usage; return 0; }
        else fail("unknown option " + option);
    }
    // Tested only after the loop, so --help works without a password.
    if (!have_password)
        fail("--password or --password-file is required");
    // An interval reaches the settings only when its fault was chosen: --fault drop-acks alone
    // gives 4, and --drop-ack-every 7 alone changes nothing.
    if (drop_acks)
        settings.drop_ack_every = drop_every;
    if (lose_blocks)
        settings.lose_block_every = lose_every;
    if (stale_acks)
        settings.stale_ack_every = stale_every;

    // Blocked before any thread starts (the responder's, the sessions'), so that only the sigwait below
    // takes them: the default action would end the program before the responder could say goodbye.
    sigset_t stop_signals;
    // The set must be emptied before signals are added; the same set later tells sigwait what to
    // wait for.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // A stop signal that arrives during start-up stays pending and is taken by sigwait once it is
    // reached, so it is not lost.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        VirtualDanteModule module(settings);
        // Listening comes before the READY line, so whoever waits for that line can connect at
        // once, and with --port 0 learns the chosen port from it.
        const unsigned short port = module.listen();
        // Started before the server thread exists: if it throws, the stack unwinds with no
        // joinable std::thread, whose destructor would terminate the program.
        const auto responder = start_mdns_responder(mdns, settings.host_name);
        // Runs apart because the main thread blocks in sigwait. It holds a reference to `module`,
        // so it must be joined before that object goes out of scope.
        std::thread server([&module] { module.serve(); });
        // std::endl flushes, so a parent process reading through a pipe sees the line immediately.
        std::cout << "READY " << port << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
        // Gone from the network first, as a module that is switched off in an orderly way says goodbye.
        if (responder)
            responder->stop();
        // join returns only when serve() has returned, so stop() has to come first.
        module.stop();
        server.join();
    } catch (const std::exception& failure) {
        std::cerr << "virtual-dante-module: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
