#pragma once

#include "sim/ft2232h/board.hpp"
#include "sim/ft2232h/channel_device.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace ft2232h {

// The firmware of a Velmor device as seen on its command UART (channel A): a line-oriented command
// interface. An empty line (the host's wake-up "\n\r") is answered with a line break and the prompt; "id"
// answers {"id": <identification record>}, then a line break and the prompt. A line ends at LF or CR; the
// second character of a CR LF or LF CR pair does not end another line. The firmware does not echo.
//
// Settings (the channel's wiring entry):
//   "line": "115200 8N1"        the MCU's UART
//   "identity": {...}           the identification record: "model", components with "fw"/"hw", "web"; it
//                               lives in the board, where other models on the bridge keep it current
//   "prompt": "VEL>"            printed text of the prompt (tests set "vel>", "VE>", "VEL> " ...)
//   "reply_prefix": "\r\n"      what comes before the JSON object
//   "reply_delay_ms": 0         slow firmware: answers to commands start this late (the prompt
//                               after an empty line comes at once)
//   "oversize_reply": false     pads the reply past 256 bytes
//   "not_json": false           answers "id" with a text that is not JSON
class VelmorCliDevice : public ChannelDevice {
public:
    VelmorCliDevice(const nlohmann::json& settings, const Board& board);

    LineSettings line_settings() const override { return m_line; }
    void receive(const WireByte& byte, Clock::time_point at) override;

private:
    void run_line(Clock::time_point at);
    void answer(const std::string& text, Clock::time_point at);
    std::string id_reply() const;

    LineSettings m_line;
    const Board& m_board;
    std::string m_prompt;
    std::string m_reply_prefix;
    std::chrono::milliseconds m_delay{0};
    bool m_oversize = false;
    bool m_not_json = false;

    std::string m_line_buffer;
    char m_last_end = 0; // the line end just seen, to swallow the other half of a CR LF / LF CR pair
};

} // namespace ft2232h
