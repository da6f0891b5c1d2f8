/*
 * Lets a test watch and drive one emulated channel from outside the emulator. The emulator owns
 * the device object, while the test keeps a handle; both point to one shared state, so what was
 * recorded stays readable whichever of them goes first. Callbacks from the emulator append to or
 * read that state without locking, and the handle's methods take the emulator's mutex around each
 * access.
 */
#pragma once

#include "sim/ft2232h/channel_device.hpp"
#include "sim/ft2232h/emulator.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A device for emulator tests: records what reaches it and sends what the test asks for. Its state is read and
// changed under the emulator's lock (the accessors take it).
class RecordingDevice : public ft2232h::ChannelDevice {
public:
    struct State {
        ft2232h::LineSettings line = ft2232h::LineSettings::parse("115200 8N1");
        std::vector<ft2232h::WireByte> received;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> driven; // levels, direction
        std::uint8_t inputs = 0xFF;
        // Null until attach() stores it; send() goes through it, so the device must be attached
        // first. Not owned.
        ft2232h::DeviceLink* link = nullptr;
    };

    explicit RecordingDevice(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    ft2232h::LineSettings line_settings() const override { return m_state->line; }
    void attach(ft2232h::DeviceLink& link) override { m_state->link = &link; }
    void receive(const ft2232h::WireByte& byte, ft2232h::Clock::time_point) override
    {
        m_state->received.push_back(byte);
    }
    void drive_pins(std::uint8_t levels, std::uint8_t direction, ft2232h::Clock::time_point) override
    {
        // Each call adds an entry, even when the levels repeat, so the size counts calls and not
        // pin changes.
        m_state->driven.emplace_back(levels, direction);
    }
    std::uint8_t input_pins() const override { return m_state->inputs; }

private:
    std::shared_ptr<State> m_state;
};

// Wires a RecordingDevice to a channel of a bridge and gives the test locked access to it.
class Recorder {
public:
    Recorder(const std::string& bridge, int channel, const std::string& line = "115200 8N1")
        : m_state(std::make_shared<RecordingDevice::State>())
    {
        // Set before the device is handed over, so line_settings() gives the requested format from
        // its first call; no lock is needed while nothing else holds the state.
        m_state->line = ft2232h::LineSettings::parse(line);
        ft2232h::Emulator::instance().attach_device(bridge, channel, std::make_unique<RecordingDevice>(m_state));
    }

    std::string received_text() const
    {
        std::lock_guard lock(ft2232h::Emulator::instance().mutex());
        std::string text;
        for (const auto& b : m_state->received)
            text.push_back(static_cast<char>(b.value));
        return text;
    }
    // False also when nothing was received, so pair it with a check of the count or text.
    bool any_error() const
    {
        std::lock_guard lock(ft2232h::Emulator::instance().mutex());
        for (const auto& b : m_state->received)
            if (b.parity_error || b.framing_error)
                return true;
        return false;
    }
    std::size_t received_count() const
    {
        std::lock_guard lock(ft2232h::Emulator::instance().mutex());
        return m_state->received.size();
    }
    std::vector<std::pair<std::uint8_t, std::uint8_t>> driven() const
    {
        std::lock_guard lock(ft2232h::Emulator::instance().mutex());
        // Returns a copy made under the lock, so the test can inspect it while the emulator goes
        // on recording.
        return m_state->driven;
    }
    void set_inputs(std::uint8_t inputs)
    {
        std::lock_guard lock(ft2232h::Emulator::instance().mutex());
        // Only stores the levels; they take effect when input_pins() is next called.
        m_state->inputs = inputs;
    }
    void send(const std::string& text)
    {
        std::lock_guard lock(ft2232h::Emulator::instance().mutex());
        m_state->link->transmit({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                ft2232h::Clock::now());
    }

private:
    std::shared_ptr<RecordingDevice::State> m_state;
};
