#pragma once

#include "flashers/iflasher.hpp"

#include <cstdint>
#include <locale>
#include <string>

// The programming page's state line and gauge, computed without any window.

// Display text of a flasher state ("Initializing..." ... "CANCELLED."). Throws std::runtime_error for a
// value outside the enumeration, which fails the run.
const char* state_text(IFlasher::State state);

// The state line of one report. Counts carry the digit grouping of `locale`. A report without a total
// (a flasher's opening report, for instance) has no percentage to show.
std::string progress_line(IFlasher::State state, std::uint64_t progress, std::uint64_t done, std::uint64_t total,
                          const std::locale& locale);

// Overall gauge value (0..1000) while one file of `file_count` runs, `base` being the shares of the files
// already finished and `progress` the flasher's thousandths.
std::uint64_t overall_gauge(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base);

// The user's environment locale (the one named by the empty name), or the classic one where the
// environment names a locale this system does not have.
std::locale environment_locale();
