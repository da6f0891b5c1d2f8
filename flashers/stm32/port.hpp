#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace stm32 {

// Baud rates the tool accepts (-b); an index of kBaudCount stands for an invalid rate.
constexpr std::array<unsigned, 26> kBaudRates = {1200,   1800,   2400,    4800,    9600,    14400,   19200,
                                                 38400,  56000,  57600,   115200,  128000,  230400,  256000,
                                                 460800, 500000, 576000,  921600,  1000000, 1152000, 1500000,
                                                 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr int kBaudCount = static_cast<int>(kBaudRates.size());
constexpr int kDefaultBaudIndex = 9; // 57600
// Index of `rate` in kBaudRates, or kBaudCount.
int baud_index(unsigned long rate);
// "8e1"-style data bits, parity and stop bits; false for anything else.
bool valid_serial_mode(const std::string& mode);

struct PortOptions {
    std::string device;
    int baud_index = kDefaultBaudIndex;
    std::string serial_mode = "8e1";
    int bus_address = 0;
    int rx_frame_max = 256;
    int tx_frame_max = 258;
};

enum PortResult : int {
    kPortOk = 0,
    kPortNoDevice = 1, // this port does not handle the device name
    kPortTimedOut = 2,
    kPortBadBaud = 3,
    kPortError = 4,
};

// What the bootloader engine must do differently on a port.
enum PortFlags : unsigned {
    kPortByteOriented = 0x01,  // read a variable-length reply length byte first
    kPortGvrOptions = 0x02,    // Get Version carries the two option bytes
    kPortSendsInit = 0x04,     // send the 0x7F synchronisation byte at start
    kPortRetryAck = 0x08,      // an acknowledgement read may be retried after a timeout
    kPortStretchWarn = 0x10,   // long operations may time out for lack of clock stretching
    kPortNpagesAcked = 0x20,   // erase sends the page count with its own checksum and acknowledgement
};

enum PortSignal : int { kSignalRts = 1, kSignalDtr = 2, kSignalBrk = 3 };

// A byte transport to the bootloader. Error texts go to standard error.
class Port {
public:
    virtual ~Port() = default;
    virtual const char* name() const = 0;
    virtual unsigned flags() const = 0;
    virtual int open(const PortOptions& options) = 0;
    virtual int close() = 0;
    // Discards pending input and output.
    virtual int flush() = 0;
    // Exactly `n` bytes, or an error.
    virtual int read(std::uint8_t* buffer, std::size_t n) = 0;
    virtual int write(const std::uint8_t* buffer, std::size_t n) = 0;
    virtual int gpio(int signal, bool level) = 0;
    // The open configuration ("115200 8E1"), "INVALID" when closed.
    virtual std::string cfg_str() const = 0;
    // Length of the Get reply for a bootloader version, 0 when the port has no entry for it.
    virtual int get_reply_length(std::uint8_t version) const { (void)version; return 0; }
};

std::unique_ptr<Port> make_serial_ftdi_port();
std::unique_ptr<Port> make_i2c_port();

// Opens the first port that handles `options.device` ("serial_ftdi", then "i2c"); null after "Cannot handle
// device" when none does.
std::unique_ptr<Port> probe_port(const PortOptions& options);

// How "serial_ftdi" waits for the bridge. Tuned (the default): the channel's latency timer is set to 1 ms for
// the run and restored at close, and reads poll without fixed sleeps, so an acknowledgement is seen about a
// millisecond after it lands. Untuned: the chip's latency timer stays as it is (16 ms after power-up) and
// reads go through read_with_timeout's 10 ms polling; kept for the benchmark's comparison.
void set_serial_tuning(bool tuned);
bool serial_tuning();

} // namespace stm32
