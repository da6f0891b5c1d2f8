#include "flashers/stm32_flasher.hpp"

#include "config/log.hpp"
#include "flashers/bridge_presence.hpp"
#include "flashers/stm32/mcuflash.hpp"
#include "flashers/stm32/output_capture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::int32_t kFlashStart = 0x08000000;

// The tool works on the process's standard streams: one run at a time in the whole process.
std::mutex g_tool_mutex;

std::string without_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

} // namespace

Stm32Flasher::Stm32Flasher(int vid, int pid, int interface, const std::string& location)
    : m_vid(vid), m_pid(pid), m_interface(interface), m_location(location),
      m_device(fmt::format("0x{:04x}:0x{:04x}:{}/{}", vid, pid, interface, location))
{
}

Stm32Flasher::~Stm32Flasher() = default;

void Stm32Flasher::on_output_line(const std::string& line)
{
    VELMOR_LOG_INFO("mcuflash [{}]: {}", m_device, without_line_end(line));
    if (line.rfind("Interface ", 0) == 0)
        m_port_opened = true;
    std::sscanf(line.c_str(), "Size         : %d", &m_image_size);
    // An image that does not begin at the flash start (a HEX file linked higher) names its own start; the
    // bytes done count from there.
    unsigned start = 0;
    if (std::sscanf(line.c_str(), "Location     : %x", &start) == 1) {
        m_image_start = static_cast<std::int32_t>(start);
        m_last_address = m_image_start;
    }
    unsigned address = 0;
    float percent = 0;
    if (std::sscanf(line.c_str(), "Wrote and verified address 0x%X (%f%%)", &address, &percent) == 2) {
        m_last_address = static_cast<std::int32_t>(address);
        m_percent = percent;
    }
    if (m_image_size > 0)
        m_progress_callback(Programming, static_cast<int>(m_percent * 10), m_last_address - m_image_start, m_image_size,
                            false);
}

bool Stm32Flasher::flash(const std::string& image_path)
{
    std::lock_guard lock(g_tool_mutex);
    m_percent = 0;
    m_image_size = 0;
    m_last_address = kFlashStart;
    m_image_start = kFlashStart;
    m_port_opened = false;
    m_error_text.str({});
    m_error_text.clear();
    m_progress_callback(Initializing, 0, 0, 0, true);

    VELMOR_LOG_INFO("STM32 flash of \"{}\" over {} started", image_path, m_device);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> arguments = {"mcuflash", "-b", "115200", "-R", "-v", "-w", image_path, m_device};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int result = 1;
    {
        stm32::OutputCapture out(stdout, [this](const std::string& line) { on_output_line(line); });
        stm32::OutputCapture err(stderr, [this](const std::string& line) {
            VELMOR_LOG_WARN("mcuflash [{}] error: {}", m_device, without_line_end(line));
            m_error_text << line;
        });
        result = stm32::mcuflash_main(static_cast<int>(arguments.size()), argv.data());
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (result == 0) {
        VELMOR_LOG_INFO("STM32 flash of \"{}\" over {} done: {} bytes in {:.1f} s", image_path, m_device,
                        m_image_size, seconds);
        return true;
    }
    // The failure box shows this message: an empty one would leave the user with no reason at all.
    std::string error_text = m_error_text.str();
    if (error_text.empty())
        error_text = "Programming the STM32 microcontroller failed; the programming tool gave no reason";
    VELMOR_LOG_ERROR("STM32 flash of \"{}\" over {} failed after {:.1f} s: {}", image_path, m_device, seconds,
                     without_line_end(error_text));
    // The tool's own words ("Failed to read ACK byte") do not tell the user that the cable came out.
    if (m_port_opened && !ftdi_bridge_present(m_vid, m_pid, m_interface, m_location))
        throw std::runtime_error(disconnected_while_flashing("the microcontroller", "its firmware", error_text));
    throw std::runtime_error(error_text);
}
