// velmor-virtual-mdns: the mDNS responder of a virtual device, run from the command line until
// SIGTERM or SIGINT.
#include "sim/mdns/mdns_responder.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: velmor-virtual-mdns --address IPV4 [--service NAME] [--instance LABEL]\n"
                 "                           [--hostname NAME] [--port N] [--txt KEY=VALUE]... [--ttl SECONDS]\n"
                 "                           [--silent] [--malformed]\n"
                 "The first --txt replaces the default TXT strings (mf=Velmor model=RVT-NET).\n");
}

} // namespace

// The exit status tells a calling script what happened: 2 for a command line that was refused, 1
// when the responder could not start, 0 after a stop signal.
int main(int argc, char** argv)
{
    MdnsResponder::Options options;
    bool txt_given = false;
    // One handler covers the whole parse: the exceptions thrown here and those std::stoul throws
    // for text that is no number or is too large all end in the message, the usage text and status
    // 2.
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            // Captures i by reference and advances it, so the loop does not read the value as an
            // option. With "--ttl 60" at i = 1 it returns argv[2] and leaves i at 2; the loop goes
            // on at 3.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument("missing value for " + option);
                return argv[++i];
            };
            if (option == "--address")
                options.interface_address = value();
            else if (option == "--service")
                options.service = value();
            else if (option == "--instance")
                options.instance = value();
            else if (option == "--hostname")
                options.hostname = value();
            else if (option == "--port")
                options.port = static_cast<std::uint16_t>(std::stoul(value()));
            else if (option == "--ttl")
                options.ttl = static_cast<std::uint32_t>(std::stoul(value()));
            else if (option == "--txt") {
                // Only the first --txt drops the defaults; later ones append, so "--txt a=1 --txt
                // b=2" leaves both strings, in that order.
                if (!txt_given)
                    options.txt.clear();
                txt_given = true;
                options.txt.push_back(value());
            } else if (option == "--silent")
                options.silent = true;
            else if (option == "--malformed")
                options.malformed = true;
            else
                throw std::invalid_argument("unknown option " + option);
        }
        // Checked after the loop because options may come in any order. An address given as an
        // empty string is refused too.
        if (options.interface_address.empty())
            throw std::invalid_argument("--address is required");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-virtual-mdns: %s\n", error.what());
        usage();
        return 2;
    }

    // Blocked before the responder's thread starts, so that only sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Threads inherit the mask of the thread that creates them. A signal that arrives during
    // start-up stays pending, and sigwait then returns at once.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    MdnsResponder responder(options);
    try {
        responder.start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-virtual-mdns: %s\n", error.what());
        return 1;
    }
    std::printf("velmor-virtual-mdns: answering %s on %s\n", options.service.c_str(), options.interface_address.c_str());
    // Output to a pipe or file is buffered, and the program now blocks; without the flush a
    // waiting reader would not see the line until exit.
    std::fflush(stdout);
    int received = 0;
    // Either signal ends the run the same way, so the number stored in received is not looked at.
    sigwait(&stop_signals, &received);
    responder.stop();
    std::printf("velmor-virtual-mdns: %d queries, %d replies\n", responder.queries_received(), responder.replies_sent());
    return 0;
}
