#pragma once

#include "flashers/stm32/port.hpp"

#include <cstdio>
#include <string>

namespace stm32 {

// Signal sequences that put the microcontroller into its bootloader and take it out again:
// "entry[:exit]", each part tokens such as "-rts", "dtr", "3" (Linux GPIO 3 high), "-3" (low), separated by
// ',' (wait 100 ms) or '&' (no wait).
class SignalSequence {
public:
    // `gpio_root` is the sysfs GPIO folder (tests point it elsewhere).
    explicit SignalSequence(std::string text, std::string gpio_root = "/sys/class/gpio");

    bool empty() const { return m_text.empty(); }
    bool has_exit() const;

    // Progress texts go to `diag`, errors to standard error. False when a signal fails or the part is invalid
    // (an empty entry part is a failure).
    bool run_entry(Port& port, std::FILE* diag) const;
    bool run_exit(Port& port, std::FILE* diag) const;

private:
    bool run(const std::string& part, Port& port, std::FILE* diag) const;
    bool set_gpio(int number, bool level, struct GpioCleanup& cleanup) const;

    std::string m_text;
    std::string m_gpio_root;
};

} // namespace stm32
