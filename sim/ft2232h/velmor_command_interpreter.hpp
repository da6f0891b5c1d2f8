#pragma once

#include "sim/ft2232h/board.hpp"
#include "sim/ft2232h/channel_device.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace ft2232h {

// The line-oriented command interface of Velmor firmware, as its UART sees it: an empty line (the host's
// wake-up "\n\r") is answered with a line break and the prompt; "id" answers {"id": <identification record>},
// then a line break and the prompt. A line ends at LF or CR; the second character of a CR LF or LF CR pair does
// not end another line. The firmware does not echo. Used by every model whose firmware speaks it.
//
// Settings (from the channel's wiring entry):
//   "prompt": "VEL>"            printed text of the prompt (tests set "vel>", "VE>", "VEL> " ...)
//   "reply_prefix": "\r\n"      what comes before the JSON object
//   "reply_delay_ms": 0         slow firmware: answers to commands start this late (the prompt
//                               after an empty line comes at once)
//   "oversize_reply": false     pads the reply past 256 bytes
//   "not_json": false           answers "id" with a text that is not JSON
class VelmorCommandInterpreter {
public:
    VelmorCommandInterpreter(const nlohmann::json& settings, const Board& board);

    void attach(DeviceLink& link) { m_link = &link; }
    // One character as the firmware's UART decoded it.
    void receive(const WireByte& byte, Clock::time_point at);
    // The firmware restarts: a half-typed line is gone.
    void restart();

private:
    void run_line(Clock::time_point at);
    void answer(const std::string& text, Clock::time_point at);
    std::string id_reply() const;

    DeviceLink* m_link = nullptr;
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
