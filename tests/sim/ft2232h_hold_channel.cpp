// A second program on the virtual bus for the cross-process tests: opens channel A or B of the first bridge
// (the bus from VELMOR_FT2232H_CONFIG and VELMOR_FT2232H_STATE_DIR), prints "open <libftdi result>", and holds
// the channel until SIGTERM, when it closes it properly and prints "closed". SIGKILL leaves no time to close.

#include "tests/support/ftdi_test_channel.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "A") != 0 && std::strcmp(argv[1], "B") != 0)) {
        std::fprintf(stderr, "usage: ft2232h_hold_channel A|B\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    {
        FtdiTestChannel channel(argv[1][0] == 'A' ? INTERFACE_A : INTERFACE_B);
        std::printf("open %d\n", channel.open_result());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
    }
    std::printf("closed\n");
    std::fflush(stdout);
    return 0;
}
