/*
 * Formats flasher reports as a text line and a gauge value, using only the arguments and the
 * environment's locale. progress_line takes its wording from state_text, so an unknown state
 * throws there too.
 */
#include "app/progress_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

const char* state_text(IFlasher::State state)
{
    static constexpr const char* texts[] = {"Initializing...", "Waiting...",   "Downloading...", "Checking...",
                                            "Programming...",  "Erasing...",   "Verifying...",   "Reading...",
                                            "DONE.",           "CANCELLED."};
    // The table is indexed by the enumeration's value, so its order must follow that of
    // IFlasher::State.
    const int index = static_cast<int>(state);
    if (index < 0 || index >= static_cast<int>(std::size(texts)))
        throw std::runtime_error(fmt::format("The flasher reported an unknown state {}", index));
    return texts[index];
}

std::string progress_line(IFlasher::State state, std::uint64_t progress, std::uint64_t done, std::uint64_t total,
                          const std::locale& locale)
{
    const char* text = state_text(state);
    // While waiting, `progress` counts seconds: 12 gives "Waiting... 12s".
    if (state == IFlasher::Waiting)
        return fmt::format("{} {}s", text, progress);
    if (total == 0)
        return done == 0 ? std::string(text) : fmt::format(locale, "{} ({:L} bytes)", text, done);
    // Integer division rounds down, so 1999 of 2000 still shows 99%. The zero total was handled
    // above.
    return fmt::format(locale, "{} {:>3}% ({:L} of {:L} bytes)", text, done * 100 / total, done, total);
}

std::uint64_t overall_gauge(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base)
{
    if (file_count == 0)
        return std::min<std::uint64_t>(base, 1000);
    // Only the running file's progress is divided: 500 with four files and a base of 250 gives 125
    // + 250 = 375.
    return std::min<std::uint64_t>(progress / file_count + base, 1000);
}

std::locale environment_locale()
{
    try {
        return std::locale("");
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}
