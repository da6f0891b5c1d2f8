#pragma once

#include "sim/ft2232h/channel_device.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ft2232h {

class Bridge;

inline std::chrono::nanoseconds seconds_to_duration(double seconds)
{
    return std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
}

// Chip-level choices the FTDI documents leave open, kept in one place:
// - the output latch is 0xFF at power-up (so the first synchronous bit-bang sample reads 0xFF);
// - an SIO reset (request 0, value 0) empties both FIFOs and keeps baud rate, framing and bit mode;
// - divide-by-5 is on after power-up (MPSSE clock base 12 MHz) and reset leaves it as it is;
// - in MPSSE mode the receive buffer does not hold the commands back when it is full (it grows instead).
// Figures: FT2232H datasheet (4 KiB transmit and receive buffer per channel, 512-byte high-speed packets,
// 16 ms default latency timer); AN_108 for the MPSSE clock (60 MHz, or 12 MHz with divide-by-5 on).
// - with wire timing, UART characters take their frame time and synchronous bit-bang samples follow the
//   bit-bang clock: one sample per period of the rate the baud-rate divisor encodes (libftdi quadruples the
//   rate it is given in bit-bang mode, so ftdi_set_baudrate(750000) gives 3 MHz); without it they take none.
struct ChipDefaults {
    static constexpr double sync_bitbang_samples_per_baud = 1.0;
    static constexpr std::uint8_t output_latch = 0xFF;
    static constexpr std::uint8_t latency_ms = 16;
    static constexpr int fifo_bytes = 4096; // each direction, each channel
    static constexpr double mpsse_base_hz = 60e6;
    static constexpr int packet_bytes = 512;
    static constexpr std::uint8_t modem_status = 0x01; // reserved bit set, CTS/DSR/RI/DCD inactive
    static constexpr std::uint8_t line_status = 0x60;  // transmitter holding and shift registers empty
    static constexpr std::uint8_t overrun_error = 0x02; // line status: the receive buffer overflowed
};

// One channel (A or B) of the virtual FT2232H: its FIFOs, UART, bit-bang and MPSSE engines, and the device
// wired to it. Used under the emulator's lock only.
class Channel {
public:
    Channel(Bridge& bridge, int number);
    ~Channel();

    int number() const { return m_number; } // 1 = A, 2 = B (the wIndex of libftdi's requests)
    void attach(std::unique_ptr<ChannelDevice> device);
    ChannelDevice* device() const { return m_device.get(); }
    // Fault switches: the device sends nothing at all / the line carries noise instead of its characters.
    void set_silent(bool silent) { m_silent = silent; }
    void set_garbage(bool garbage) { m_garbage = garbage; }
    // Fault switch: the chip stalls a vendor request (names as in `request_names` of channel.cpp, e.g.
    // "reset", "purge", "baud_rate", "line_property"), after letting it pass `passes_first` times (libftdi's
    // open itself resets the chip and sets 9600 baud). Throws std::runtime_error for an unknown name.
    struct FailingRequest {
        std::string name;
        int passes_first = 0;
    };
    void set_failing_requests(const std::vector<FailingRequest>& requests);

    // A vendor request addressed to this channel; returns the libusb result (bytes transferred or an error).
    int control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                std::uint8_t* data, std::uint16_t length);
    // Bulk OUT: returns how many bytes the chip took now (a negative libusb error when the channel failed).
    // In synchronous bit-bang mode the chip takes no more than its transmit buffer holds while the receive
    // buffer is full; the host's transfer waits for the rest. With wire timing, sets `busy_until` when the
    // UART's transmit buffer is over full and the host must wait before the transfer completes.
    int bulk_out(const std::uint8_t* data, int length, Clock::time_point now, Clock::time_point& busy_until);
    // Bulk IN: the packets the chip sends now, or nothing with `retry_at` while it would still hold the request
    // (wire timing only: it answers when a full packet is ready or the latency timer runs out).
    std::optional<int> bulk_in(std::uint8_t* data, int length, Clock::time_point requested, Clock::time_point now,
                               Clock::time_point& retry_at);

    // Moves host characters whose wire time has passed into the device and lets the device run.
    void advance(Clock::time_point now);
    // Characters from the device towards the host (DeviceLink::transmit lands here).
    void device_transmit(std::span<const std::uint8_t> bytes, Clock::time_point at);

    const LineSettings& host_settings() const { return m_host; }
    // Bytes waiting in the chip's receive buffer for the host.
    std::size_t received_bytes() const { return m_rx.size(); }
    // Why the channel fails its transfers (its device model broke), if it does.
    const std::optional<std::string>& failure() const { return m_failure; }
    std::uint8_t bit_mode() const { return m_bit_mode; }

private:
    struct Timed {
        WireByte byte;
        Clock::time_point at;
    };
    struct Pending {
        std::uint8_t value;
        Clock::time_point at;
    };

    bool wire_timing() const;
    bool check_device();
    std::uint8_t pins() const;
    void land(Clock::time_point now);
    void sync_bitbang_run(Clock::time_point now);
    Clock::duration mpsse_bit_time() const;
    // `at`: when the chip's clock puts the levels on the pins.
    void set_latch(std::uint8_t latch, std::uint8_t direction, Clock::time_point at);
    void uart_out(const std::uint8_t* data, int length, Clock::time_point now);
    void mpsse_run(Clock::time_point now);
    void mpsse_shift(std::uint8_t opcode, const std::uint8_t* out, int bits, Clock::time_point now);
    void to_host(std::uint8_t value, Clock::time_point at) { m_rx_wire.push_back({value, at}); }
    void set_baud(std::uint16_t value, std::uint16_t index);
    void purge_to_device(Clock::time_point now);
    void purge_to_host(Clock::time_point now);

    Bridge& m_bridge;
    int m_number;
    std::unique_ptr<ChannelDevice> m_device;
    std::unique_ptr<DeviceLink> m_link;

    LineSettings m_host;
    std::uint8_t m_latency_ms = ChipDefaults::latency_ms;
    std::uint8_t m_bit_mode = 0;
    std::uint8_t m_direction = 0;
    std::uint8_t m_latch = ChipDefaults::output_latch;
    bool m_dtr = false;
    bool m_rts = false;
    std::uint8_t m_line_errors = 0;
    bool m_silent = false;
    bool m_garbage = false;
    std::uint32_t m_garbage_state = 0x2545F491;

    struct Refusal {
        std::uint8_t request;
        int value; // -1: any value; -2: any but 0
        int passes_left;
    };
    std::vector<Refusal> m_failing_requests;
    std::optional<std::string> m_failure;

    std::deque<Timed> m_tx;          // host -> device, decoded by the device's UART, delivered at their time
    std::deque<std::uint8_t> m_sync_tx; // synchronous bit-bang samples waiting in the transmit buffer
    std::deque<Pending> m_rx_wire;   // chip -> host, reaching the receive buffer at their time
    std::deque<std::uint8_t> m_rx;   // the receive buffer, read by the host
    Clock::time_point m_tx_wire_free{};
    Clock::time_point m_rx_wire_free{};
    Clock::time_point m_pins_free{}; // the bit-bang clock's last tick: when the last sample was taken
    bool m_sync_stalled = false;     // the bit-bang clock stopped on a full receive buffer

    std::vector<std::uint8_t> m_mpsse; // bytes of an MPSSE command still incomplete
    bool m_mpsse_divide_by_5 = true;
    std::uint16_t m_mpsse_divisor = 0;
    Clock::time_point m_mpsse_free{}; // the MPSSE engine's clock runs until then (wire timing)
    std::uint8_t m_high_latch = 0, m_high_direction = 0;
    bool m_loopback = false;
    std::optional<Clock::time_point> m_send_immediate; // an MPSSE "send immediate" (0x87) due then
};

} // namespace ft2232h
