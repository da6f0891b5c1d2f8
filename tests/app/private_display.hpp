#pragma once

#include <string>
#include <sys/types.h>

// An Xvfb server of this test alone, so windows, focus and screenshots of tests that run at the same time
// never mix. Started on a free display number chosen by the server; stopped by the destructor.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", for the DISPLAY variable.
    const std::string& name() const { return m_name; }
    // Saves the whole screen as `png_path` with ImageMagick's import; false when that fails.
    bool screenshot(const std::string& png_path) const;

private:
    pid_t m_pid = -1;
    std::string m_name;
};

// Runs one simple command line (a program and its arguments, through the shell) with DISPLAY set to
// `display`, ended after `timeout_s`; returns its standard output.
std::string run_with_display(const std::string& display, const std::string& command, int timeout_s = 10);

// Saves the whole screen of `display` as `png_path` (folders created as needed); false when that fails.
bool take_screenshot(const std::string& display, const std::string& png_path);

// Where the test runs leave their screenshots: artefacts/screenshots/ in the build directory.
std::string screenshot_path(const std::string& name);
