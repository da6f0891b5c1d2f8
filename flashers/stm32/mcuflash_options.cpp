/*
 * Turns the command line into a McuflashOptions. The main parser resets the structure, lets getopt
 * split the arguments and hands each option to one switch, which stores its value or passes it to
 * a helper for actions, addresses or frame sizes. Limits on a single value are checked as it is
 * read, while rules that join several options wait until all are known, so their order does not
 * matter. Every error prints its own text first, and the main parser then adds the usage text and
 * returns false.
 */
#include "flashers/stm32/mcuflash_options.hpp"

#include "flashers/stm32/port.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace stm32 {

namespace {

using Action = McuflashOptions::Action;

// Gives the words for the conflict message in set_action. None yields an empty string, but that
// message never shows it, since both actions it names are real ones.
const char* action_name(Action action)
{
    switch (action) {
    case Action::Read: return "memory read";
    case Action::Write: return "memory write";
    case Action::WriteUnprotect: return "write unprotect";
    case Action::ReadProtect: return "read protect";
    case Action::ReadUnprotect: return "read unprotect";
    case Action::Erase: return "flash erase";
    case Action::Crc: return "memory crc";
    case Action::None: break;
    }
    return "";
}

// Lets the first action stand and refuses any second one, even the same again, so "-w a -w b"
// fails instead of quietly taking the last file.
bool set_action(McuflashOptions& options, Action action)
{
    if (options.action != Action::None) {
        std::fprintf(stderr, "ERROR: Invalid options !\n\tCan't execute \"%s\" and \"%s\" at the same time.\n",
                     action_name(options.action), action_name(action));
        return false;
    }
    options.action = action;
    return true;
}

// A number as "%i" reads it: decimal, 0x hexadecimal or 0 octal, with an optional sign.
unsigned long number(const char* text, char** end = nullptr)
{
    // Text without digits gives 0 and leaves `end` at its beginning, which is how callers can find
    // a ':' there.
    return std::strtoul(text, end, 0);
}

// Splits "0x08000000:0x400" into start 0x08000000 and length 0x400. Without a ':' the length keeps
// its default of 0.
bool parse_start_address(const char* text, McuflashOptions& options)
{
    char* end = nullptr;
    options.start_address = static_cast<std::uint32_t>(number(text, &end));
    options.start_address_set = true;
    // Either of the two low bits breaks the alignment: 0x08000004 passes, 0x08000002 does not.
    if (options.start_address & 3) {
        std::fprintf(stderr, "ERROR: Start address must be word-aligned\n");
        return false;
    }
    if (*end == ':') {
        options.length = static_cast<std::uint32_t>(number(end + 1));
        // Zero already means that no length was given, so an explicit 0, or nothing after the ':',
        // is refused rather than taken for that.
        if (options.length == 0) {
            std::fprintf(stderr, "ERROR: Invalid options, can't specify zero length\n");
            return false;
        }
    }
    return true;
}

// Either half may be left out: "64" sets the reply frame and keeps 258 for requests, while ":64"
// keeps 256 for replies and sets the request frame. The steps run in order: negatives are refused,
// zeros become defaults, then the lower and upper limits apply.
bool parse_frames(const char* text, McuflashOptions& options)
{
    char* end = nullptr;
    long rx = std::strtol(text, &end, 0);
    long tx = 0;
    if (*end == ':')
        tx = std::strtol(end + 1, nullptr, 0);
    if (rx < 0 || tx < 0) {
        std::fprintf(stderr, "ERROR: Invalid negative value for option -F\n");
        return false;
    }
    if (rx == 0)
        rx = 256;
    if (tx == 0)
        tx = 258;
    // write_action depends on the lower request limit: 6 leaves a block of (6 - 2) & ~3 = 4 bytes,
    // whereas 5 would leave 0 and the writing would never advance.
    if (rx < 20 || tx < 6) {
        std::fprintf(stderr, "ERROR: current code cannot work with small frames.\n");
        std::fprintf(stderr, "min(RX) = 20, min(TX) = 6\n");
        return false;
    }
    // Too large a value is only lowered with a warning, unlike too small a one, which ends the
    // parse.
    if (rx > 256) {
        std::fprintf(stderr, "WARNING: Ignore RX length in option -F\n");
        rx = 256;
    }
    if (tx > 258) {
        std::fprintf(stderr, "WARNING: Ignore TX length in option -F\n");
        tx = 258;
    }
    options.rx_frame_max = static_cast<int>(rx);
    options.tx_frame_max = static_cast<int>(tx);
    return true;
}

// Stores one option; false makes the caller print the usage text and stop. `arg` is read only in
// the cases whose letter has a ':' in the getopt string, so a new option with a value must be
// changed in both places.
bool parse_one(int c, const char* arg, McuflashOptions& options)
{
    switch (c) {
    case 'a': options.bus_address = static_cast<int>(number(arg)); return true;
    case 'b':
        options.baud_index = baud_index(std::strtoul(arg, nullptr, 0));
        // An index equal to the table's size marks a rate that is not in it; the valid rates are
        // then listed.
        if (options.baud_index == kBaudCount) {
            std::fprintf(stderr, "Invalid baud rate, valid options are:\n");
            for (const unsigned rate : kBaudRates)
                std::fprintf(stderr, " %d\n", static_cast<int>(rate));
            return false;
        }
        return true;
    case 'm':
        if (!valid_serial_mode(arg)) {
            std::fprintf(stderr, "Invalid serial mode\n");
            return false;
        }
        options.serial_mode = arg;
        return true;
    case 'r':
    case 'w':
        // The action is claimed first, so a refused second action leaves the earlier file name
        // untouched.
        if (!set_action(options, c == 'r' ? Action::Read : Action::Write))
            return false;
        options.filename = arg;
        // Standard input and output carry raw binary only, so "-" has the same effect as -f.
        if (options.filename == "-")
            options.force_binary = true;
        return true;
    case 'e': {
        const long count = std::strtol(arg, nullptr, 0);
        // The check is made on the signed long, before the cast, so that -1 and 0x10000 are
        // refused instead of being turned into other counts.
        if (count < 0 || count > 0xFFFF) {
            std::fprintf(stderr, "ERROR: You need to specify a page count between 0 and 0xffff\n");
            return false;
        }
        options.page_count = static_cast<std::uint32_t>(count);
        // Tells "-e 0", which asks for no erase, from a run without -e, as both leave the count at
        // 0.
        options.page_count_set = true;
        return true;
    }
    case 'v': options.verify = true; return true;
    // A negative count is accepted and acts like 0 in write_action: the first mismatch already
    // exceeds it.
    case 'n': options.retry = static_cast<int>(std::strtol(arg, nullptr, 0)); return true;
    case 'g':
        // The flag is needed because address 0 is a valid request, meaning the start of the flash.
        options.exec = true;
        options.exec_address = static_cast<std::uint32_t>(number(arg));
        if (options.exec_address % 4) {
            std::fprintf(stderr, "ERROR: Execution address must be word-aligned\n");
            return false;
        }
        return true;
    case 'j': return set_action(options, Action::ReadProtect);
    case 'k': return set_action(options, Action::ReadUnprotect);
    case 'u': return set_action(options, Action::WriteUnprotect);
    case 'o': return set_action(options, Action::Erase);
    case 'C': return set_action(options, Action::Crc);
    case 'f': options.force_binary = true; return true;
    case 'c': options.no_init = true; return true;
    case 'h': options.help = true; return true;
    case 's':
        options.start_page = static_cast<std::uint32_t>(number(arg));
        options.start_page_set = true;
        return true;
    case 'S': return parse_start_address(arg, options);
    case 'F': return parse_frames(arg, options);
    case 'i': options.sequence = arg; return true;
    case 'R': options.reset = true; return true;
    default: return false; // getopt has said what was wrong
    }
}

} // namespace

// The program name fills two places, the usage line and the example. The option letters and
// defaults in this text are written by hand, so a change to the getopt string or to
// McuflashOptions has to be repeated here.
void print_mcuflash_usage(std::FILE* stream, const char* program)
{
    std::fprintf(stream,
                 "Usage: %s [options] device\n"
                 "Reads, writes, erases and checks an STM32 through its ROM bootloader.\n"
                 "\n"
                 "Actions (at most one):\n"
                 "  -w file         write the image file into the flash (\"-\": standard input, raw binary)\n"
                 "  -r file         read the flash into the file (\"-\": standard output)\n"
                 "  -o              erase only\n"
                 "  -C              compute the CRC-32 of the flash\n"
                 "  -u              remove the write protection\n"
                 "  -j              set the readout protection\n"
                 "  -k              remove the readout protection (erases the flash)\n"
                 "  (none)          show the device's identification\n"
                 "\n"
                 "Options:\n"
                 "  -b rate         baud rate (default 57600)\n"
                 "  -m mode         serial mode: data bits, parity n/e/o, stop bits (default 8e1)\n"
                 "  -a address      I2C slave address\n"
                 "  -v              read every written block back and compare it\n"
                 "  -n count        rewrites of a block that fails verification (default 10)\n"
                 "  -e n            erase only n pages before writing (0: no erase)\n"
                 "  -s page         start at this flash page\n"
                 "  -S addr[:len]   start address (word-aligned) and length of the operation\n"
                 "  -F rx[:tx]      largest reply and request frames (default 256:258)\n"
                 "  -f              treat the file as raw binary, never as Intel HEX\n"
                 "  -c              resume: send no synchronisation byte and no entry sequence\n"
                 "  -g address      start the program at this address at the end (0: flash start)\n"
                 "  -R              reset the microcontroller at the end\n"
                 "  -i entry[:exit] signal sequences that enter and leave the bootloader:\n"
                 "                  signals rts, dtr, brk or a Linux GPIO number, '-' in front drives\n"
                 "                  low; ',' waits 100 ms between signals, '&' does not\n"
                 "  -h              show this text\n"
                 "\n"
                 "Device:\n"
                 "  vid:pid:interface/location   FTDI bridge at a USB location, e.g. 0x0403:0x6010:1/1-2.3\n"
                 "  vid:pid[:interface[:index]]  the index-th FTDI bridge with that vendor and product id\n"
                 "  /dev/i2c-N                   a Linux I2C bus (with -a)\n"
                 "\n"
                 "Example: %s -b 115200 -v -R -w app.hex 0x0403:0x6010:1/1-2.3\n",
                 program, program);
}

// On true, look at `help` before using the rest: with -h the later checks are skipped and `device`
// stays empty. On false, the structure may be partly filled.
bool parse_mcuflash_options(int argc, char* const* argv, McuflashOptions& options)
{
    options = McuflashOptions{};
    const char* program = argc > 0 && argv[0] ? argv[0] : "mcuflash";
    optind = 0; // the tool runs many times in one process: make getopt start afresh
    // Lets getopt print its own message for an unknown option or a lacking argument; parse_one
    // adds none for these.
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "a:b:m:r:w:e:vn:g:jkfcChuos:S:F:i:R")) != -1) {
        if (!parse_one(c, optarg, options)) {
            print_mcuflash_usage(stderr, program);
            return false;
        }
    }
    if (options.help)
        return true;
    bool ok = true;
    // Pages and addresses are two ways to name the same range, so mixing them is refused: "-s 4 -S
    // 0x08001000" fails. In this chain only the first broken rule is reported.
    if ((options.start_page_set || options.page_count_set) && options.start_address_set) {
        std::fprintf(stderr,
                     "ERROR: Invalid options, can't specify start page / num pages and start address/length\n");
        ok = false;
    } else if (optind >= argc) {
        std::fprintf(stderr, "ERROR: Device not specified\n");
        ok = false;
    } else if (argc - optind > 1) {
        std::fprintf(stderr, "ERROR: Invalid parameter specified\n");
        // Tested only after the loop, so -v may stand before or after -w.
        ok = false;
    } else if (options.verify && options.action != Action::Write) {
        std::fprintf(stderr, "ERROR: Invalid usage, -v is only valid when writing\n");
        ok = false;
    }
    if (!ok) {
        print_mcuflash_usage(stderr, program);
        return false;
    }
    // The checks above leave exactly one argument that is not an option, and getopt has left
    // `optind` pointing at it.
    options.device = argv[optind];
    return true;
}

} // namespace stm32
