#pragma once

#include "flashers/iflasher.hpp"

#include <cstdint>
#include <sstream>
#include <string>

// Programs the device's STM32 through its ROM bootloader on one channel of the FTDI bridge, by running the
// mcuflash tool (write, verify, reset, 115200 8E1) and turning its output into progress reports and its
// errors into one exception. The microcontroller must already answer the bootloader's synchronisation.
class Stm32Flasher : public IFlasher {
public:
    Stm32Flasher(int vid, int pid, int interface, const std::string& location);
    ~Stm32Flasher() override;

    bool flash(const std::string& image_path) override;

    // "0x0403:0x6010:1/1-2.3": the bridge as the tool names it.
    const std::string& device_string() const { return m_device; }

private:
    void on_output_line(const std::string& line);

    int m_vid;
    int m_pid;
    int m_interface;
    std::string m_location;
    std::string m_device;
    std::ostringstream m_error_text;
    // The tool had the serial channel open: a failure after that with the bridge gone was an unplug.
    bool m_port_opened = false;
    std::int32_t m_image_size = 0;
    std::int32_t m_last_address = 0x08000000;
    std::int32_t m_image_start = 0x08000000; // where the tool writes the image's first byte
    float m_percent = 0;
};
