#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Installs the program's logger "VelmorUpdater" on a memory buffer for the life of the object, so a test
// can read what the code under test wrote to the log file.
class CapturedLog {
public:
    CapturedLog()
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_lines);
        sink->set_pattern("[%l] %v");
        auto logger = std::make_shared<spdlog::logger>("VelmorUpdater", std::move(sink));
        logger->set_level(spdlog::level::debug);
        spdlog::drop("VelmorUpdater");
        spdlog::register_logger(std::move(logger));
    }
    ~CapturedLog() { spdlog::drop("VelmorUpdater"); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Everything logged so far, one "[level] text" line per message.
    std::string text() const { return m_lines.str(); }

    // Fails the test for each of `lines` that was not logged as a whole line.
    void expect_lines(const std::vector<std::string>& lines) const
    {
        std::string logged = "\n";
        logged += text();
        for (const auto& line : lines)
            EXPECT_NE(logged.find("\n" + line + "\n"), std::string::npos) << line << "\n--- log:\n" << text();
    }

private:
    std::ostringstream m_lines;
};
