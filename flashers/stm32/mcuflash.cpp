#include "flashers/stm32/mcuflash.hpp"

#include "flashers/stm32/bootloader.hpp"
#include "flashers/stm32/image_parser.hpp"
#include "flashers/stm32/mcuflash_actions.hpp"
#include "flashers/stm32/mcuflash_options.hpp"
#include "flashers/stm32/port.hpp"
#include "flashers/stm32/signal_sequence.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace stm32 {

namespace {

using Action = McuflashOptions::Action;

// What the interrupt handler may reach: the port of the run in progress. Published while the run owns an
// open port and withdrawn before the port is closed, so the handler never sees a finished run's objects.
std::atomic<Port*> g_interrupt_port{nullptr};

void on_interrupt(int signal)
{
    char text[40];
    const int n = std::snprintf(text, sizeof(text), "\nCaught signal %d\n", signal);
    if (n > 0)
        (void)!::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
    // Release the bridge (and its latency timer) so that the next run finds it free.
    if (Port* port = g_interrupt_port.exchange(nullptr))
        port->close();
    ::_exit(1);
}

// Installs the interrupt handler for one run and puts the previous one back when the run ends.
class InterruptGuard {
public:
    InterruptGuard()
    {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        m_installed = ::sigaction(SIGINT, &action, &m_previous) == 0;
    }
    ~InterruptGuard()
    {
        g_interrupt_port = nullptr;
        if (m_installed)
            ::sigaction(SIGINT, &m_previous, nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction m_previous {};
    bool m_installed = false;
};

// An open port published to the interrupt handler for as long as it is open.
class PublishedPort {
public:
    explicit PublishedPort(std::unique_ptr<Port> port) : m_port(std::move(port)) { g_interrupt_port = m_port.get(); }
    ~PublishedPort()
    {
        if (g_interrupt_port.exchange(nullptr) != m_port.get()) {
            // The interrupt handler (on another thread) took the port and is ending the process: leave the
            // port to it rather than free what it is using.
            for (;;)
                ::pause();
        }
        m_port->close();
    }
    PublishedPort(const PublishedPort&) = delete;
    PublishedPort& operator=(const PublishedPort&) = delete;
    Port& operator*() const { return *m_port; }
    Port* operator->() const { return m_port.get(); }

private:
    std::unique_ptr<Port> m_port;
};

bool is_hex_digit(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the file is text meant as Intel HEX: it starts with ':', with a UTF-8 byte-order mark (an editor's
// doing), or with blanks before a ':' and a record's two count digits. None of these starts a raw STM32 image,
// whose first words are its initial stack pointer (word-aligned, in RAM) and reset vector (odd, in flash): a low
// byte of ':', 0xEF, tab, CR or LF is not word-aligned, and after leading spaces a ':' with two hex digits would
// put the stack pointer outside RAM, or the reset vector outside flash or at an even address.
bool looks_like_hex_text(const std::string& path)
{
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    const std::unique_ptr<std::FILE, Closer> opened(std::fopen(path.c_str(), "rbe"));
    std::FILE* file = opened.get();
    if (!file)
        return false;
    int c = std::fgetc(file);
    if (c == 0xEF && std::fgetc(file) == 0xBB && std::fgetc(file) == 0xBF)
        return true;
    bool skipped = false;
    while (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        skipped = true;
        c = std::fgetc(file);
    }
    bool hex = c == ':';
    if (hex && skipped)
        hex = is_hex_digit(std::fgetc(file)) && is_hex_digit(std::fgetc(file));
    return hex;
}

void report_parser_error(const ImageParser& parser, int code, const std::string& path)
{
    std::fprintf(stderr, "%s ERROR: %s\n", parser.name(), parser_result_name(code));
    if (code == kParserSystemError)
        std::perror(path.c_str());
}

} // namespace

// A file that looks like HEX text but does not parse is refused: flashing it as bytes would write its text into
// the flash.
std::unique_ptr<ImageParser> open_image(const McuflashOptions& options)
{
    if (!options.force_binary) {
        auto hex = make_hex_parser();
        if (!hex) {
            std::fprintf(stderr, "%s Parser failed to initialize\n", "Intel HEX");
            return nullptr;
        }
        const int r = hex->open(options.filename, false);
        if (r == kParserOk)
            return hex;
        if (r != kParserInvalidFile || looks_like_hex_text(options.filename)) {
            report_parser_error(*hex, r, options.filename);
            return nullptr;
        }
        hex->close();
    }
    auto binary = make_binary_parser();
    if (!binary) {
        std::fprintf(stderr, "%s Parser failed to initialize\n", "Raw BINARY");
        return nullptr;
    }
    const int r = binary->open(options.filename, false);
    if (r != kParserOk) {
        report_parser_error(*binary, r, options.filename);
        return nullptr;
    }
    return binary;
}

namespace {

bool work_out_range(const McuflashOptions& o, const DeviceInfo& dev, Range& range)
{
    if (o.start_address_set || o.length) {
        range.start = o.start_address_set ? o.start_address : dev.fl_start;
        if (range.start >= dev.fl_start && range.start < dev.fl_end) {
            range.end = dev.fl_end;
        } else {
            range.no_erase = true;
            if (range.start >= 0x20000000 && range.start < dev.ram_end)
                range.end = dev.ram_end;
            else if (range.start >= dev.opt_start && range.start <= dev.opt_end)
                range.end = dev.opt_end + 1;
            else if (range.start >= dev.mem_start && range.start < dev.mem_end)
                range.end = dev.mem_end;
            else
                range.end = range.start + (o.length ? o.length : 4);
        }
        if (o.length && range.end - range.start > o.length)
            range.end = range.start + o.length;
        range.first_page = range.start >= dev.fl_start && range.start < dev.fl_end
                               ? address_to_page_down(dev, range.start) : 0;
        if (range.first_page == 0 && range.end == dev.fl_end)
            range.page_count = kMassErase;
        else
            range.page_count = address_to_page_up(dev, range.end) - range.first_page;
        return true;
    }
    if (!o.start_page_set && !o.page_count_set) {
        range = {dev.fl_start, dev.fl_end, 0, kMassErase, false};
        return true;
    }
    range.first_page = o.start_page;
    range.start = page_to_address(dev, range.first_page);
    if (range.start > dev.fl_end) {
        std::fprintf(stderr, "Address range exceeds flash size.\n");
        return false;
    }
    if (o.page_count_set) {
        range.page_count = o.page_count;
        range.end = std::min(page_to_address(dev, range.first_page + o.page_count), dev.fl_end);
    } else {
        range.end = dev.fl_end;
        range.page_count = address_to_page_up(dev, range.end) - range.first_page;
    }
    if (range.first_page == 0 && range.end == dev.fl_end)
        range.page_count = kMassErase;
    return true;
}

} // namespace

int mcuflash_main(int argc, char** argv)
{
    McuflashOptions o;
    if (!parse_mcuflash_options(argc, argv, o))
        return 1;
    if (o.help) {
        print_mcuflash_usage(stdout, argc > 0 && argv[0] ? argv[0] : "mcuflash");
        return 0;
    }
    std::FILE* diag = (o.action == Action::Read && o.filename == "-") ? stderr : stdout;

    std::fprintf(diag, "mcuflash 0.7\n\n");
    std::fprintf(diag, "https://velmor.audio/tools/mcuflash\n\n");

    InterruptGuard interrupt_guard;

    std::unique_ptr<ImageParser> parser;
    bool length_from_image = false;
    std::uint64_t image_size = 0;
    const bool from_stdin = o.action == Action::Write && o.filename == "-";
    if (o.action == Action::Write) {
        parser = open_image(o);
        if (!parser)
            return 1;
        std::fprintf(diag, "Using Parser : %s\n", parser->name());
        if (!from_stdin && parser->size() == 0) {
            report_empty_image(o.filename);
            return 1;
        }
        if (!from_stdin) {
            if (!o.start_address_set && parser->base() != 0) {
                o.start_address = parser->base();
                o.start_address_set = true;
                std::fprintf(diag, "Location     : %#08x\n", o.start_address);
                // The bootloader writes whole words only: found at the first write, after the erase, this would
                // leave the chip blank.
                if (o.start_address & 3) {
                    std::fprintf(stderr, "ERROR: Image start address 0x%08x must be word-aligned\n", o.start_address);
                    return 1;
                }
            }
            if (o.length == 0) {
                length_from_image = true;
                image_size = parser->size();
                // The range works in 32 bits; an image beyond them is refused below as one that does not fit.
                o.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(image_size, UINT32_MAX));
                std::fprintf(diag, "Size         : %llu\n", static_cast<unsigned long long>(image_size));
            }
        }
    } else {
        parser = make_binary_parser();
        if (!parser) {
            std::fprintf(stderr, "%s Parser failed to initialize\n", "Raw BINARY");
            return 1;
        }
    }

    PortOptions port_options;
    port_options.device = o.device;
    port_options.baud_index = o.baud_index;
    port_options.serial_mode = o.serial_mode;
    port_options.bus_address = o.bus_address;
    port_options.rx_frame_max = o.rx_frame_max;
    port_options.tx_frame_max = o.tx_frame_max;
    std::unique_ptr<Port> opened = probe_port(port_options);
    if (!opened) {
        std::fprintf(stderr, "Failed to open port: %s\n", o.device.c_str());
        return 1;
    }
    PublishedPort port(std::move(opened));
    std::fprintf(diag, "Interface %s: %s\n", port->name(), port->cfg_str().c_str());

    const SignalSequence sequence(o.sequence);
    if (!o.no_init && !sequence.run_entry(*port, diag)) {
        std::fprintf(stderr, "Failed to send boot enter sequence\n");
        std::fprintf(diag, "\n");
        return 1;
    }

    port->flush();
    std::unique_ptr<Bootloader> bl = Bootloader::init(*port, !o.no_init);
    if (!bl) {
        std::fprintf(diag, "\n");
        return 1;
    }
    const DeviceInfo& dev = *bl->dev;
    std::fprintf(diag, "Version      : 0x%02x\n", bl->version);
    if (port->flags() & kPortGvrOptions) {
        std::fprintf(diag, "Option 1     : 0x%02x\n", bl->option1);
        std::fprintf(diag, "Option 2     : 0x%02x\n", bl->option2);
    }
    std::fprintf(diag, "Device ID    : 0x%04x (%s)\n", bl->pid, dev.name);
    std::fprintf(diag, "- RAM        : Up to %dKiB  (%db reserved by bootloader)\n",
                 static_cast<int>((dev.ram_end - 0x20000000) / 1024), static_cast<int>(dev.ram_start - 0x20000000));
    std::fprintf(diag, "- Flash      : Up to %dKiB (size first sector: %dx%d)\n",
                 static_cast<int>((dev.fl_end - dev.fl_start) / 1024), dev.fl_pps, static_cast<int>(dev.fl_ps[0]));
    std::fprintf(diag, "- Option RAM : %db\n", static_cast<int>(dev.opt_end - dev.opt_start + 1));
    std::fprintf(diag, "- System RAM : %dKiB\n", static_cast<int>((dev.mem_end - dev.mem_start) / 1024));

    int result = 0;
    bool reset = o.reset;
    Range range;
    if (!work_out_range(o, dev, range)) {
        result = 1;
    } else {
        switch (o.action) {
        case Action::Write:
            if (length_from_image && range.end - range.start < image_size) {
                // Writing the part that fits and reporting success would leave a truncated program behind.
                std::fprintf(stderr, "Image of %llu bytes at 0x%08x does not fit below 0x%08x\n",
                             static_cast<unsigned long long>(image_size), range.start, range.end);
                result = 1;
                break;
            }
            result = write_action(o, *bl, *parser, range, diag);
            break;
        case Action::WriteUnprotect:
        case Action::ReadProtect:
        case Action::ReadUnprotect: {
            // The bootloader restarts the chip itself after these.
            reset = false;
            const bool wu = o.action == Action::WriteUnprotect, rp = o.action == Action::ReadProtect;
            std::fprintf(diag, wu ? "Write-unprotecting flash\n" : rp ? "Read-Protecting flash\n" : "Read-UnProtecting flash\n");
            const int r = wu ? bl->write_unprotect() : rp ? bl->readout_protect() : bl->readout_unprotect();
            if (r != kEngineOk) {
                std::fprintf(stderr, wu ? "Failed to write-unprotect flash\n"
                                     : rp ? "Failed to read-protect flash\n" : "Failed to read-unprotect flash\n");
                result = 1;
            }
            break;
        }
        case Action::Erase:
            std::fprintf(diag, "Erasing flash\n");
            if (range.page_count != kMassErase
                && (range.start != page_to_address(dev, range.first_page)
                    || (range.end != dev.fl_end && range.end != page_to_address(dev, range.first_page + range.page_count)))) {
                std::fprintf(stderr, "Specified start & length are invalid (must be page aligned)\n");
                result = 1;
            } else if (bl->erase(range.first_page, range.page_count) != kEngineOk) {
                std::fprintf(stderr, "Failed to erase memory\n");
                result = 1;
            }
            break;
        case Action::Crc: {
            std::fprintf(diag, "CRC computation\n");
            std::uint32_t crc = 0;
            if (bl->checksum(range.start, range.end - range.start, crc) != kEngineOk) {
                std::fprintf(stderr, "Failed to read CRC\n");
                result = 1;
            } else {
                std::fprintf(diag, "CRC(0x%08x-0x%08x) = 0x%08x\n", range.start, range.end, crc);
            }
            break;
        }
        case Action::Read:
            result = read_action(o, *bl, range, diag);
            break;
        case Action::None:
            break;
        }
    }

    // Close-out: start the program or reset the chip, also after a failed write.
    if (o.exec && result == 0) {
        const std::uint32_t address = o.exec_address == 0 ? dev.fl_start : o.exec_address;
        std::fprintf(diag, "\nStarting execution at address 0x%08x... ", address);
        std::fflush(diag);
        if (bl->go(address) == kEngineOk) {
            std::fprintf(diag, "done.\n");
            reset = false;
        } else {
            std::fprintf(diag, "failed.\n");
            result = 1;
        }
    }
    if (reset) {
        std::fprintf(diag, "\nResetting device... \n");
        std::fflush(diag);
        const bool ok = sequence.has_exit() ? sequence.run_exit(*port, diag) : bl->reset() == kEngineOk;
        if (ok) {
            std::fprintf(diag, "Reset done.\n");
        } else {
            std::fprintf(stderr, "Reset failed.\n");
            result = 1;
        }
    } else if (sequence.has_exit() && !sequence.run_exit(*port, diag)) {
        result = 1;
    }

    parser->close();
    bl.reset();
    std::fprintf(diag, "\n");
    return result;
}

} // namespace stm32
