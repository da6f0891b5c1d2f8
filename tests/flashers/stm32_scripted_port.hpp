/*
 * Stands in for a serial link so that bootloader code can be tested without a device. A test
 * queues replies with `answer()`, hands the port to the code under test, then compares `writes`
 * and `signals` with what it expects. Replies are not tied to writes, so the script must follow
 * the order in which that code reads.
 */
#pragma once

#include "flashers/stm32/port.hpp"

#include <deque>
#include <vector>

// A port that answers from a script: reads take the scripted bytes in order and time out when none are
// left; every write is recorded as one frame.
class ScriptedPort : public stm32::Port {
public:
    explicit ScriptedPort(unsigned flags = 0x0F) : m_flags(flags) {}

    void answer(std::initializer_list<std::uint8_t> bytes) { m_replies.insert(m_replies.end(), bytes); }
    void answer(const std::vector<std::uint8_t>& bytes) { m_replies.insert(m_replies.end(), bytes.begin(), bytes.end()); }

    const char* name() const override { return "scripted"; }
    unsigned flags() const override { return m_flags; }
    int open(const stm32::PortOptions&) override { return stm32::kPortOk; }
    int close() override { return stm32::kPortOk; }
    int flush() override { return stm32::kPortOk; }
    int read(std::uint8_t* buffer, std::size_t n) override
    {
        // A short script is still used up: with 2 bytes queued, a read of 3 stores both, empties
        // the queue and then reports the time-out.
        for (std::size_t i = 0; i < n; ++i) {
            if (m_replies.empty())
                return stm32::kPortTimedOut;
            buffer[i] = m_replies.front();
            m_replies.pop_front();
        }
        return stm32::kPortOk;
    }
    int write(const std::uint8_t* buffer, std::size_t n) override
    {
        writes.emplace_back(buffer, buffer + n);
        return stm32::kPortOk;
    }
    int gpio(int signal, bool level) override
    {
        signals.emplace_back(signal, level);
        return stm32::kPortOk;
    }
    std::string cfg_str() const override { return "scripted"; }
    int get_reply_length(std::uint8_t version) const override { return version == 0x12 ? 18 : 0; }

    std::size_t unread() const { return m_replies.size(); }

    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::pair<int, bool>> signals;

private:
    unsigned m_flags;
    std::deque<std::uint8_t> m_replies;
};

// The answers of an STM32F40x bootloader (v3.1) to synchronisation, Get Version, Get and Get ID.
inline std::vector<std::uint8_t> f4_init_answers(std::uint16_t pid = 0x413, bool with_sync = true)
{
    std::vector<std::uint8_t> a;
    if (with_sync)
        a.push_back(0x79);
    for (std::uint8_t b : {0x79, 0x31, 0x00, 0x00, 0x79})
        a.push_back(b);
    // The byte after the acknowledgement 0x79 is the count less one: 0x0B announces 12 bytes, the
    // version 0x31 and 11 command codes.
    for (std::uint8_t b : {0x79, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, 0x79})
        a.push_back(b);
    // The identifier goes high byte first, 0x413 as 0x04 0x13. The casts give every element one
    // type, without which the type of the list could not be deduced.
    for (std::uint8_t b : {std::uint8_t{0x79}, std::uint8_t{0x01}, static_cast<std::uint8_t>(pid >> 8),
                           static_cast<std::uint8_t>(pid), std::uint8_t{0x79}})
        a.push_back(b);
    return a;
}
