#pragma once

#include "sim/ft2232h/uart_wire.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace ft2232h {

using Clock = std::chrono::steady_clock;

// What a virtual device wired to one FT2232H channel can do towards the chip. Given to the device when it is
// attached; valid for the device's whole life.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // UART characters the device transmits, framed with its own line settings, starting at `at` (the bridge
    // delivers them to the host no earlier than that; a time in the past means now).
    virtual void transmit(std::span<const std::uint8_t> bytes, Clock::time_point at) = 0;
    // A folder of its own (created on demand) where the device keeps memories between runs, for example
    // flash contents; tests read them there.
    virtual std::filesystem::path state_dir() const = 0;
    // The bus description's "wire_timing": devices with timed operations (a flash erase) take their real time
    // only when it is on, and finish at once otherwise.
    virtual bool wire_timing() const { return false; }
    // Takes the bridge off the bus, as a cable pulled out (a device model's own unplug fault).
    virtual void unplug() {}
};

// A device wired to one channel: a UART peer (the device's microcontroller), a pin-level peer (a SPI flash on
// the bit-bang or MPSSE pins), or both. Every call comes with the bridge's lock held, so a device needs no
// locking of its own; calls never overlap.
//
// UART side: the bridge passes the host's characters through the wire model, so `receive` sees exactly what a
// UART set to `line_settings()` would decode, with parity and framing errors flagged. A device may change its
// line settings at any time (an MCU that leaves its command interface for its ROM bootloader switches to 8E1).
//
// Pin side: in bit-bang and MPSSE modes the chip drives the pins whose direction bit is 1; `drive_pins` reports
// every change of the levels the chip drives, and `input_pins` gives the levels the device drives on the others
// (1 where nothing drives: the pins have pull-ups). With wire timing, `at` is when the change is on the pins by
// the chip's own clock (the bit-bang sample's tick, the MPSSE clock edge), which may lie before the bridge gets
// round to reporting it, or after "now" while the MPSSE engine runs ahead of the host; devices time themselves
// by it, never by the wall clock.
class ChannelDevice {
public:
    virtual ~ChannelDevice() = default;

    virtual void attach(DeviceLink& link) { m_link = &link; }

    virtual LineSettings line_settings() const { return LineSettings::parse("115200 8N1"); }
    virtual void receive(const WireByte& byte, Clock::time_point at) { (void)byte, (void)at; }
    // The host changed baud rate or framing (devices such as the external-program bridge pass it on).
    virtual void host_line_settings(const LineSettings& settings) { (void)settings; }
    // DTR and RTS as the chip drives them (true = output high).
    virtual void modem_lines(bool dtr, bool rts) { (void)dtr, (void)rts; }
    // Called whenever the bridge runs, so devices that work on their own (an external program) can move on.
    virtual void poll(Clock::time_point now) { (void)now; }

    virtual void drive_pins(std::uint8_t levels, std::uint8_t driven_mask, Clock::time_point at)
    {
        (void)levels, (void)driven_mask, (void)at;
    }
    virtual std::uint8_t input_pins() const { return 0xFF; }

    // Set when the model itself broke (a model program that sent a malformed message or answered a pin
    // change late): the text says what went wrong, and the channel fails every transfer from then on rather
    // than go on with made-up data.
    virtual std::optional<std::string> failure() const { return std::nullopt; }

protected:
    DeviceLink* m_link = nullptr;
};

} // namespace ft2232h
