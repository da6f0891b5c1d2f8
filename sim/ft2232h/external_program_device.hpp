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
//   bridge -> program  'D' UART characters as the model's UART decoded them (framing errors are not marked)
//                      'H' the host's line settings as text, e.g. "115246 8E1"
//                      'M' modem lines: bit 0 DTR, bit 1 RTS (1 = high)
//                      'P' pins the chip drives in bit-bang or MPSSE mode: levels, direction mask
//   program -> bridge  'D' UART characters the model transmits towards the host
//                      'L' the model's own UART settings as text, e.g. "115200 8E1"
//                      'I' levels the model drives on the pins that are inputs of the chip; the model
//                          answers every 'P' with one 'I' (the bridge waits up to 1 s for it)
class ExternalProgramDevice : public ChannelDevice {
public:
    explicit ExternalProgramDevice(const nlohmann::json& settings);
    ~ExternalProgramDevice() override;

    LineSettings line_settings() const override { return m_line; }
    void receive(const WireByte& byte, Clock::time_point at) override;
    void host_line_settings(const LineSettings& settings) override;
    void modem_lines(bool dtr, bool rts) override;
    void poll(Clock::time_point now) override;
    void drive_pins(std::uint8_t levels, std::uint8_t driven_mask) override;
    std::uint8_t input_pins() const override { return m_inputs; }

private:
    bool connected();
    void send(char type, const std::string& payload);
    void disconnect();

    std::string m_path;
    LineSettings m_line;
    LineSettings m_host;
    int m_fd = -1;
    std::vector<std::uint8_t> m_incoming;
    std::uint8_t m_inputs = 0xFF;
    bool m_inputs_answered = false;
};

} // namespace ft2232h
