#pragma once

#include <spdlog/spdlog.h>

// Lines for the program's log file, the one the pages and the error dialog ask users to look at or send to
// support. The application installs the logger "VelmorUpdater" at start; in tools and tests that have not
// installed it the lines go nowhere, so standard output stays as it is everywhere.
//
//   VELMOR_LOG_INFO("downloading {} to {}", url, path);
//
// Never log a password or other secret.
#define VELMOR_LOG(level, ...)                                                                          \
    do {                                                                                                \
        if (const auto velmor_logger_ = ::spdlog::get("VelmorUpdater"))                                 \
            SPDLOG_LOGGER_CALL(velmor_logger_, level, __VA_ARGS__);                                     \
    } while (false)

#define VELMOR_LOG_DEBUG(...) VELMOR_LOG(::spdlog::level::debug, __VA_ARGS__)
#define VELMOR_LOG_INFO(...) VELMOR_LOG(::spdlog::level::info, __VA_ARGS__)
#define VELMOR_LOG_WARN(...) VELMOR_LOG(::spdlog::level::warn, __VA_ARGS__)
#define VELMOR_LOG_ERROR(...) VELMOR_LOG(::spdlog::level::err, __VA_ARGS__)
