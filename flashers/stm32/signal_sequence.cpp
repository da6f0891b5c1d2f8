/*
 * Parses and plays the "entry[:exit]" signal text in a single pass: run reads one token, drives it
 * at once, then handles the separators after it. Port signals go through Port::gpio, numbered pins
 * through sysfs files by way of set_gpio. A syntax error is therefore found only after the tokens
 * before it have been driven. GpioCleanup collects what set_gpio changed, and run undoes it at the
 * end of the part, also after a failure; RTS and DTR are left at their last level.
 */
#include "flashers/stm32/signal_sequence.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace stm32 {

// GPIOs a sequence touched: put back to input / unexported at its end.
struct GpioCleanup {
    // Pins whose direction read as input before the sequence set them; a pin that was already an
    // output is not listed.
    std::vector<int> back_to_input;
    // Pins the sequence exported itself; those found already exported stay so.
    std::vector<int> unexport;
};

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool write_file(const std::string& path, const std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        std::fprintf(stderr, "Cannot open file \"%s\"\n", path.c_str());
        return false;
    }
    // fputs may do no more than fill the stream's buffer, so a refusal by the kernel can show up
    // as late as fclose; both results count.
    const bool ok = std::fputs(text.c_str(), file) >= 0;
    const bool closed = std::fclose(file) == 0;
    if (!ok || !closed) {
        std::fprintf(stderr, "Error writing in file \"%s\"\n", path.c_str());
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        std::fprintf(stderr, "Cannot open file \"%s\"\n", path.c_str());
        return false;
    }
    char buffer[32] = {};
    // Takes the first line only, up to 31 characters, with its line end kept.
    const bool ok = std::fgets(buffer, sizeof(buffer), file) != nullptr;
    std::fclose(file);
    if (!ok) {
        std::fprintf(stderr, "Error reading in file \"%s\"\n", path.c_str());
        return false;
    }
    text = buffer;
    return true;
}

} // namespace

SignalSequence::SignalSequence(std::string text, std::string gpio_root)
    : m_text(std::move(text)), m_gpio_root(std::move(gpio_root))
{
}

bool SignalSequence::has_exit() const
{
    // "rts:" has a colon but nothing after it, so it counts as having no exit part.
    const auto colon = m_text.find(':');
    return colon != std::string::npos && colon + 1 < m_text.size();
}

bool SignalSequence::run_entry(Port& port, std::FILE* diag) const
{
    if (m_text.empty())
        return true;
    // Without a colon, find gives npos and substr takes the whole text. ":rts" leaves an empty
    // entry part, which fails, while an entirely empty text has already succeeded above.
    const std::string part = m_text.substr(0, m_text.find(':'));
    if (part.empty())
        return false;
    return run(part, port, diag);
}

bool SignalSequence::run_exit(Port& port, std::FILE* diag) const
{
    if (!has_exit())
        return true;
    return run(m_text.substr(m_text.find(':') + 1), port, diag);
}

bool SignalSequence::set_gpio(int number, bool level, GpioCleanup& cleanup) const
{
    const std::string folder = m_gpio_root + "/gpio" + std::to_string(number);
    if (!exists(folder + "/value")) {
        // The result is not needed: the check that follows decides whether the pin is there.
        write_file(m_gpio_root + "/export", std::to_string(number));
        if (!exists(folder + "/value")) {
            std::fprintf(stderr, "GPIO %d not available\n", number);
            return false;
        }
        cleanup.unexport.push_back(number);
    }
    const std::string direction_file = folder + "/direction";
    std::string direction;
    if (!read_file(direction_file, direction))
        return false;
    // sysfs returns the direction with a line end, so only the start is compared. In "3,-3" the
    // second token finds the pin an output already, so it is listed once.
    if (direction.rfind("in", 0) == 0)
        cleanup.back_to_input.push_back(number);
    // "high"/"low" make the pin an output at that level without a glitch.
    return write_file(direction_file, level ? "high" : "low");
}

bool SignalSequence::run(const std::string& part, Port& port, std::FILE* diag) const
{
    GpioCleanup cleanup;
    std::fprintf(diag, "\nGPIO sequence start\n");
    bool ok = true;
    std::size_t at = 0;
    // Tells a cut-off name from a wrong character: "rt" gives the "Invalid sequence" text, "x" the
    // one about the character.
    auto is_prefix_of_signal = [&](std::size_t from) {
        const std::string rest = part.substr(from);
        for (const char* name : {"rts", "dtr", "brk"})
            if (std::strncmp(name, rest.c_str(), rest.size()) == 0)
                return true;
        return false;
    };
    while (ok && at < part.size()) {
        // Taken before the '-' is skipped, so the "Invalid sequence" text shows the token with its
        // sign.
        const std::size_t token_start = at;
        bool level = true;
        if (part[at] == '-') {
            level = false;
            ++at;
        }
        if (at < part.size() && std::isdigit(static_cast<unsigned char>(part[at]))) {
            const std::size_t digits = at;
            while (at < part.size() && std::isdigit(static_cast<unsigned char>(part[at])))
                ++at;
            // A number past an int would overflow; no GPIO has one, so it is a bad sequence, not a pin to export.
            int number = 0;
            if (std::from_chars(part.data() + digits, part.data() + at, number).ec != std::errc()) {
                std::fprintf(stderr, "GPIO %.*s out of range\n", static_cast<int>(at - digits), part.c_str() + digits);
                ok = false;
                break;
            }
            std::fprintf(diag, " setting gpio %i to %i... ", number, level ? 1 : 0);
            ok = set_gpio(number, level, cleanup);
            std::fprintf(diag, ok ? "OK\n" : "Error!\n");
        } else if (part.compare(at, 3, "rts") == 0 || part.compare(at, 3, "dtr") == 0
                   || part.compare(at, 3, "brk") == 0) {
            // The three names differ in their first letter, which is enough once one of them has
            // matched.
            const int signal = part[at] == 'r' ? kSignalRts : part[at] == 'd' ? kSignalDtr : kSignalBrk;
            std::fprintf(diag, " setting port signal %.3s to %i... ", part.c_str() + at, level ? 1 : 0);
            ok = port.gpio(signal, level) == kPortOk;
            std::fprintf(diag, ok ? "OK\n" : "Error!\n");
            at += 3;
        } else if (at >= part.size() || is_prefix_of_signal(at)) {
            std::fprintf(stderr, "Invalid sequence %.*s\n", static_cast<int>(part.size() - token_start),
                         part.c_str() + token_start);
            ok = false;
        } else {
            std::fprintf(stderr, "Character '%c' is not a valid signal or separator\n", part[at]);
            ok = false;
        }
        if (!ok)
            break;
        // A token must be followed by a separator or the end: "rtsx" drives RTS, then fails here
        // at the 'x'.
        if (at < part.size() && part[at] != ',' && part[at] != '&') {
            std::fprintf(stderr, "Character '%c' is not a valid signal or separator\n", part[at]);
            ok = false;
        }
        // Separators: ',' waits 100 ms, '&' does not.
        while (ok && at < part.size() && (part[at] == ',' || part[at] == '&')) {
            // Separators may repeat or end the part: "rts,,dtr" waits 200 ms, and "rts," waits 100
            // ms with nothing after it.
            if (part[at] == ',') {
                std::fprintf(diag, " delay %i us\n", 100000);
                std::fflush(diag);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ++at;
        }
    }
    // Direction first, then unexport: once a pin is unexported, its folder and the direction file
    // in it are gone. A pin that began as an input thus holds its level just until the part ends.
    for (const int number : cleanup.back_to_input)
        write_file(m_gpio_root + "/gpio" + std::to_string(number) + "/direction", "in");
    for (const int number : cleanup.unexport)
        write_file(m_gpio_root + "/unexport", std::to_string(number));
    std::fprintf(diag, "GPIO sequence end\n\n");
    return ok;
}

} // namespace stm32
