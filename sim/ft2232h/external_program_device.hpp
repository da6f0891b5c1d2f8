#pragma once

#include "sim/ft2232h/channel_device.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ft2232h {

// A channel wired to a device model in another program, through a Unix stream socket that the program listens
// on ("device": "socket", "path": ..., "line": the model's UART settings until it sends its own). The bridge
// connects when the channel is first used and again after the program went away; while nobody listens the
// channel behaves like an unpowered device.
//
// Messages both ways: one type byte, a 16-bit big-endian payload length, the payload.
//   bridge -> program  'D' one flags byte, then the UART character(s) as the model's UART decoded them; flags
//                          bit 0: parity error, bit 1: framing error (for every character of the message)
//                      'H' the host's line settings as text, e.g. "115246 8E1"
//                      'M' modem lines: bit 0 DTR, bit 1 RTS (1 = high)
//                      'P' pins the chip drives in bit-bang or MPSSE mode: levels, direction mask
//   program -> bridge  'D' UART characters the model transmits towards the host
//                      'L' the model's own UART settings as text, e.g. "115200 8E1"
//                      'I' levels the model drives on the pins that are inputs of the chip (one byte); the
//                          model answers every 'P' with exactly one 'I', within 1 s
// Messages the model sent before closing its end still count. A malformed message (unknown type, unreadable
// line settings, an 'I' of another size or one that answers no 'P') or an 'I' later than 1 s breaks the model:
// the channel then fails its transfers (see ChannelDevice::failure) instead of going on with shifted samples.
class ExternalProgramDevice : public ChannelDevice {
public:
    explicit ExternalProgramDevice(const nlohmann::json& settings);
    ~ExternalProgramDevice() override;

    LineSettings line_settings() const override { return m_line; }
    void receive(const WireByte& byte, Clock::time_point at) override;
    void host_line_settings(const LineSettings& settings) override;
    void modem_lines(bool dtr, bool rts) override;
    void poll(Clock::time_point now) override;
    void drive_pins(std::uint8_t levels, std::uint8_t driven_mask, Clock::time_point at) override;
    std::uint8_t input_pins() const override { return m_inputs; }
    std::optional<std::string> failure() const override { return m_failure; }

private:
    bool connected();
    void send(char type, const std::string& payload);
    void disconnect();
    // Reads what the program sent; false when it closed its end (after the messages it sent before).
    bool read_available();
    void handle_messages(Clock::time_point now);
    void fail(const std::string& why);

    std::string m_path;
    LineSettings m_line;
    LineSettings m_host;
    int m_fd = -1;
    std::vector<std::uint8_t> m_incoming;
    std::uint8_t m_inputs = 0xFF;
    int m_pin_answers_due = 0; // 'P' messages the model has not answered yet
    std::optional<std::string> m_failure;
};

} // namespace ft2232h
