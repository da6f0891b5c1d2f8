/*
 * Gathers received characters into a line and answers each finished line through the link, passing
 * on the arrival time plus any configured delay. receive detects the line end, run_line chooses
 * the reply and answer transmits it. The link has to be attached before a line ends, because
 * run_line uses it at once.
 */
#include "sim/ft2232h/velmor_command_interpreter.hpp"

#include <fstream>

namespace ft2232h {

namespace {
constexpr std::size_t kLineLimit = 128; // the firmware's line buffer; longer input is cut
}

VelmorCommandInterpreter::VelmorCommandInterpreter(const nlohmann::json& s, const Board& board)
    : m_board(board),
      m_prompt(s.value("prompt", "VEL>")),
      m_reply_prefix(s.value("reply_prefix", "\r\n")),
      m_delay(s.value("reply_delay_ms", 0)),
      m_oversize(s.value("oversize_reply", false)),
      m_not_json(s.value("not_json", false))
{
}

void VelmorCommandInterpreter::restart()
{
    // Clearing the last line end too makes the first CR or LF after a restart count as a line.
    m_line_buffer.clear();
    m_last_end = 0;
}

void VelmorCommandInterpreter::receive(const WireByte& byte, Clock::time_point at)
{
    // Characters with framing or parity errors go into the line as the UART decoded them: the firmware does
    // not check the error flags.
    const char c = static_cast<char>(byte.value);
    if (c == '\n' || c == '\r') {
        // With "\n\r" the LF runs the empty line and the CR is swallowed; "\n\n" runs two lines
        // because the characters are equal.
        if (m_last_end && m_last_end != c && m_line_buffer.empty()) {
            m_last_end = 0;
            return;
        }
        m_last_end = c;
        run_line(at);
        return;
    }
    m_last_end = 0;
    if (m_line_buffer.size() < kLineLimit)
        m_line_buffer.push_back(c);
}

void VelmorCommandInterpreter::run_line(Clock::time_point at)
{
    const std::string line = std::move(m_line_buffer);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    m_line_buffer.clear();
    if (const auto dir = m_link->state_dir(); !dir.empty()) {
        // A transcript of what the firmware received, for tests.
        std::ofstream(dir / "received.log", std::ios::app) << line << '\n';
    }
    if (line.empty())
        answer("\r\n" + m_prompt, at);
    else if (line == "id")
        answer(id_reply() + "\r\n" + m_prompt, at + m_delay);
    else
        answer("\r\nERR unknown command\r\n" + m_prompt, at + m_delay);
}

void VelmorCommandInterpreter::answer(const std::string& text, Clock::time_point at)
{
    m_link->transmit({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, at);
}

std::string VelmorCommandInterpreter::id_reply() const
{
    if (m_not_json)
        return m_reply_prefix + "id: model " + m_board.identity.value("model", std::string()) + " (firmware busy)";
    // The identity is read anew for each reply, so changes made to the board meanwhile show up.
    nlohmann::json reply{{"id", m_board.identity}};
    if (m_oversize) {
        const std::size_t size = reply.dump().size();
        // A reply of 120 bytes gets 180 filler characters, which with the added key takes it past
        // 300.
        reply["id"]["notes"] = std::string(size < 300 ? 300 - size : 16, 'x');
    }
    return m_reply_prefix + reply.dump();
}

} // namespace ft2232h
