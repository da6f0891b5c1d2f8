/*
 * Carries bootloader bytes over one channel of an FTDI bridge. open parses the device string,
 * opens the channel, then resets, purges and configures it; if one of these steps fails the device
 * is released again, so after open a set m_ftdi means a usable port, and read, write and gpio
 * refuse to work without it. Reads take one of two paths, chosen by the process-wide tuning flag
 * as it stood at open: poll_read with a short latency timer, or read_with_timeout. close puts the
 * saved latency back before the handle goes, and the destructor calls it too.
 */
#include "discovery/ftdi_utils.hpp"
#include "flashers/ftdi_context_owner.hpp"
#include "flashers/stm32/port.hpp"

#include <fmt/format.h>
#include <ftdi.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace stm32 {

namespace {

using Clock = std::chrono::steady_clock;

// Atomic, so it may be switched while another thread opens a port; a port that is already open
// keeps the value it copied.
std::atomic<bool> g_tuned{true};

// Longest wait for the next bytes, not for a whole read: poll_read starts a new budget each time
// read asks for the rest.
constexpr int kReadBudgetMs = 5000;
// The latency timer for the run: the chip sends what it has after this many ms (libftdi refuses 0).
constexpr unsigned char kRunLatencyMs = 1;

using FtdiOwner = FtdiContextPtr;

// A number as scanf's "%i" reads it (decimal, 0x hexadecimal, 0 octal); false when none is there.
bool scan_number(const std::string& text, std::size_t& at, long& value)
{
    // strtol would skip leading blanks, so "0x0403: 0x6010" is turned down here instead of being
    // accepted.
    if (at >= text.size() || std::isspace(static_cast<unsigned char>(text[at])))
        return false;
    const char* begin = text.c_str() + at;
    char* end = nullptr;
    value = std::strtol(begin, &end, 0);
    if (end == begin)
        return false;
    // strtol stops at the first character that does not belong to the number, so `at` lands on the
    // ':' or '/' the caller looks for next.
    at += static_cast<std::size_t>(end - begin);
    return true;
}

struct DeviceString {
    long vid = 0, pid = 0, interface = 0, index = 0;
    std::string location;
};

// "vid:pid:interface/location" or "vid:pid[:interface[:index]]".
bool parse_device_string(const std::string& text, DeviceString& parsed)
{
    std::size_t at = 0;
    if (!scan_number(text, at, parsed.vid) || at >= text.size() || text[at++] != ':'
        || !scan_number(text, at, parsed.pid))
        return false;
    // Both forms share the prefix up to here. The location form is tried first and, if it does not
    // fit, the numeric form starts over from this position.
    const std::size_t after_pid = at;
    if (at < text.size() && text[at] == ':') {
        ++at;
        long interface = 0;
        // For "0x0403:0x6010:1/1-2.3" this reads interface 1, finds the '/' and takes "1-2.3" as
        // the location. A '/' with nothing after it does not count, and the text is then read as
        // the numeric form.
        if (scan_number(text, at, interface) && at < text.size() && text[at] == '/' && at + 1 < text.size()) {
            parsed.interface = interface;
            parsed.location = text.substr(at + 1);
            return true;
        }
    }
    // The numeric form; what follows the numbers is ignored, as "%i:%i:%i:%i" would.
    at = after_pid;
    // Both numbers are optional: "0x0403:0x6010:2:1" gives interface 2 and index 1, and a number
    // left out stays 0.
    if (at < text.size() && text[at] == ':') {
        ++at;
        if (scan_number(text, at, parsed.interface) && at < text.size() && text[at] == ':') {
            ++at;
            scan_number(text, at, parsed.index);
        }
    }
    return true;
}

// The STM32 UART on one channel of the device's FTDI bridge, driven through libftdi.
class SerialFtdiPort final : public Port {
public:
    ~SerialFtdiPort() override { close(); }

    const char* name() const override { return "serial_ftdi"; }
    unsigned flags() const override { return kPortByteOriented | kPortGvrOptions | kPortSendsInit | kPortRetryAck; }

    int open(const PortOptions& options) override
    {
        if (options.baud_index < 0 || options.baud_index >= kBaudCount)
            return kPortBadBaud;
        if (!valid_serial_mode(options.serial_mode))
            return kPortError;
        if (!open_device(options.device))
            return kPortError;

        // The device is open from here on, so each failing path below has to call release.
        const unsigned rate = kBaudRates[static_cast<std::size_t>(options.baud_index)];
        const int data_bits = options.serial_mode[0] - '0';
        const int stop_bits = options.serial_mode[2] - '0';
        const char parity_letter = static_cast<char>(std::toupper(static_cast<unsigned char>(options.serial_mode[1])));
        if (options.baud_index == 1) { // 1800 baud: not offered by this port
            release();
            return kPortBadBaud;
        }
        // valid_serial_mode also lets 5 and 6 data bits through, but this port takes 7 or 8, so a
        // mode like "5n1" ends here.
        if ((data_bits != 7 && data_bits != 8) || (stop_bits != 1 && stop_bits != 2)) {
            release();
            return kPortError;
        }
        const ftdi_parity_type parity = parity_letter == 'E' ? EVEN : parity_letter == 'O' ? ODD : NONE;

        const char* failure = nullptr;
        // The chain stops at the first step that fails, so `failure` names that step and the later
        // ones are not attempted.
        if (ftdi_usb_reset(m_ftdi.get()) < 0)
            failure = "Error: Failed to reset FTDI USB device\n";
        else if (ftdi_tcioflush(m_ftdi.get()) < 0)
            failure = "Failed to purge buffers on FTDI USB device\n";
        else if (ftdi_set_baudrate(m_ftdi.get(), static_cast<int>(rate)) < 0)
            failure = "Failed to set baud rate\n";
        else if (ftdi_set_line_property(m_ftdi.get(), data_bits == 7 ? BITS_7 : BITS_8,
                                        stop_bits == 2 ? STOP_BIT_2 : STOP_BIT_1, parity) < 0)
            failure = "Failed to set line properties\n";
        if (failure) {
            std::fputs(failure, stderr);
            ftdi_tcioflush(m_ftdi.get());
            release();
            return kPortError;
        }
        // Copied once per open, so read keeps to the path that fits the timer set here even if the
        // flag changes meanwhile.
        m_tuned = g_tuned.load();
        if (m_tuned) {
            // Keep the chip's own latency timer to put back at close; a failure only costs speed.
            m_saved_latency = 0;
            // The old value has to be read before it is overwritten. 0 serves as "nothing to
            // restore", since the timer cannot be set to it.
            if (ftdi_get_latency_timer(m_ftdi.get(), &m_saved_latency) < 0
                || ftdi_set_latency_timer(m_ftdi.get(), kRunLatencyMs) < 0)
                m_saved_latency = 0;
        }
        m_cfg = fmt::format("{} {}{}{}", rate, data_bits, parity_letter == 'E' ? 'E' : parity_letter == 'O' ? 'O' : 'N',
                            stop_bits);
        return kPortOk;
    }

    int close() override
    {
        // A second close finds no handle and just returns kPortError, so the destructor may follow
        // an explicit close.
        if (!m_ftdi)
            return kPortError;
        // Needs the open handle, so it comes before release, which also clears the saved value.
        if (m_saved_latency != 0)
            ftdi_set_latency_timer(m_ftdi.get(), m_saved_latency);
        release();
        return kPortOk;
    }

    int flush() override
    {
        if (m_ftdi)
            ftdi_tcioflush(m_ftdi.get());
        return kPortOk;
    }

    // Gathers pieces until `n` bytes are there: if 4 of 10 arrive, the next round asks for 6 at
    // buffer + 4. A round that yields nothing ends the call with kPortTimedOut; bytes already
    // received stay in the buffer, but the caller is not told how many.
    int read(std::uint8_t* buffer, std::size_t n) override
    {
        if (!m_ftdi)
            return kPortError;
        std::size_t done = 0;
        while (done < n) {
            const int got = m_tuned ? poll_read(buffer + done, static_cast<int>(n - done))
                                    : read_with_timeout(m_ftdi.get(), buffer + done, static_cast<int>(n - done),
                                                        kReadBudgetMs);
            if (got < 0)
                return kPortError;
            if (got == 0)
                return kPortTimedOut;
            done += static_cast<std::size_t>(got);
        }
        return kPortOk;
    }

    int write(const std::uint8_t* buffer, std::size_t n) override
    {
        if (!m_ftdi)
            return kPortError;
        std::size_t done = 0;
        while (done < n) {
            const int r = ftdi_write_data(m_ftdi.get(), buffer + done, static_cast<int>(n - done));
            // Zero counts as a failure too: without progress this loop would never end.
            if (r <= 0)
                return kPortError;
            done += static_cast<std::size_t>(r);
        }
        return kPortOk;
    }

    int gpio(int signal, bool level) override
    {
        if (!m_ftdi)
            return kPortError;
        switch (signal) {
        case kSignalRts: return ftdi_setrts(m_ftdi.get(), level ? 1 : 0) < 0 ? kPortError : kPortOk;
        case kSignalDtr: return ftdi_setdtr(m_ftdi.get(), level ? 1 : 0) < 0 ? kPortError : kPortOk;
        case kSignalBrk: return kPortOk;
        default: return kPortError;
        }
    }

    // m_cfg keeps its text after a close, so the handle decides whether it is shown.
    std::string cfg_str() const override { return m_ftdi ? m_cfg : "INVALID"; }

private:
    bool open_device(const std::string& device)
    {
        DeviceString parsed;
        if (!parse_device_string(device, parsed)) {
            std::fprintf(stderr, "invalid device string\n");
            return false;
        }
        FtdiOwner context(ftdi_new());
        if (!context)
            return false;
        // With this mode libftdi detaches the kernel's serial driver when it opens the device and
        // attaches it again at close.
        context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
        // The range is checked on the long, before the cast to the enum: 0 means any channel, 1 to
        // 4 are A to D. libftdi wants the channel chosen before the device is opened.
        if (parsed.interface < INTERFACE_ANY || parsed.interface > INTERFACE_D
            || ftdi_set_interface(context.get(), static_cast<ftdi_interface>(parsed.interface)) < 0) {
            std::fprintf(stderr, "Error setting interface 0\n");
            return false;
        }
        // A location picks one bridge by its place on the USB; without it, the index chooses among
        // the bridges with the same vid and pid, 0 being the first.
        const int opened = !parsed.location.empty()
                               ? open_by_location(context.get(), static_cast<int>(parsed.vid),
                                                  static_cast<int>(parsed.pid), parsed.location.c_str())
                               : ftdi_usb_open_desc_index(context.get(), static_cast<int>(parsed.vid),
                                                          static_cast<int>(parsed.pid), nullptr, nullptr,
                                                          static_cast<unsigned>(parsed.index));
        if (opened < 0) {
            std::fprintf(stderr, "Error opening USB device\n");
            return false;
        }
        // Handed over only after the device has opened, so a failed attempt leaves m_ftdi as it
        // was.
        m_ftdi = std::move(context);
        return true;
    }

    // Drops the handle without restoring the latency timer: open uses it for failures that come
    // before the timer is touched, close after putting the timer back.
    void release()
    {
        if (m_ftdi)
            ftdi_usb_close(m_ftdi.get());
        m_ftdi.reset();
        m_saved_latency = 0;
    }

    // Reads what is there without sleeping between polls: on a real chip (and the bridge with wire timing) an
    // empty read itself lasts until the latency timer runs out, so the loop follows the chip's own pace. Only
    // when an empty read returns at once (the bridge without wire timing) does it yield briefly, so it never
    // spins. Returns the bytes read (0 after the 5 s budget) or a negative libftdi result.
    int poll_read(std::uint8_t* buffer, int length)
    {
        const auto give_up = Clock::now() + std::chrono::milliseconds(kReadBudgetMs);
        int count = 0;
        while (count < length) {
            const auto asked = Clock::now();
            const int r = ftdi_read_data(m_ftdi.get(), buffer + count, length - count);
            if (r < 0)
                return r;
            count += r;
            // Any data ends the wait, even less than `length`; read comes back for the rest.
            if (r > 0)
                break;
            // The deadline is looked at only after an empty read, so bytes that land just past it
            // are still returned.
            const auto now = Clock::now();
            if (now >= give_up)
                break;
            if (now - asked < std::chrono::microseconds(200))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return count;
    }

    FtdiOwner m_ftdi;
    std::string m_cfg;
    unsigned char m_saved_latency = 0;
    bool m_tuned = true;
};

} // namespace

void set_serial_tuning(bool tuned) { g_tuned = tuned; }
bool serial_tuning() { return g_tuned; }

std::unique_ptr<Port> make_serial_ftdi_port() { return std::make_unique<SerialFtdiPort>(); }

} // namespace stm32
