#include "flashers/fpga_flasher.hpp"

#include "config/log.hpp"
#include "flashers/bridge_presence.hpp"
#include "flashers/spi_nor_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

namespace {

constexpr auto kSettle = std::chrono::milliseconds(100);

} // namespace

FpgaFlasher::FpgaFlasher(int vid, int pid, int interface, const std::string& location)
    : m_vid(vid), m_pid(pid), m_interface(interface), m_location(location)
{
}

std::string FpgaFlasher::connection_text() const
{
    return fmt::format("VID 0x{:04X} PID 0x{:04X} interface {} {}", m_vid, m_pid, m_interface,
                       m_location.empty() ? fmt::format("device index {}", m_device_index)
                                          : "location " + m_location);
}

bool FpgaFlasher::flash(const std::string& image_path)
{
    VELMOR_LOG_INFO("FPGA flash of {} over {}", image_path, connection_text());
    bool opened = false;
    try {
        std::unique_ptr<FtdiFlash> programmer =
            m_location.empty() ? std::make_unique<FtdiFlash>(m_vid, m_pid, m_interface, m_device_index, kProgMode)
                               : std::make_unique<FtdiFlash>(m_vid, m_pid, m_interface, m_location, kProgMode);
        opened = true;
        run(*programmer, image_path);
    } catch (const FtdiFlash::Error& error) {
        VELMOR_LOG_ERROR("FPGA flash of {} over {} failed: {}", image_path, connection_text(), error.what());
        // A USB error text alone ("set_gpio() error-4).") does not tell the user that the cable came out.
        if (opened && !ftdi_bridge_present(m_vid, m_pid, m_interface, m_location))
            throw FtdiFlash::Error(disconnected_while_flashing("the FPGA", "its configuration", error.what()));
        throw;
    } catch (const std::exception& error) {
        VELMOR_LOG_ERROR("FPGA flash of {} over {} failed: {}", image_path, connection_text(), error.what());
        throw;
    }
    VELMOR_LOG_INFO("FPGA flash of {} over {} done", image_path, connection_text());
    return true;
}

// The programmer is destroyed by the caller on every path, which restores and closes the channel.
void FpgaFlasher::run(FtdiFlash& programmer, const std::string& image_path)
{
    programmer.set_progress_callback(
        [this](FtdiFlash::State state, int done, int total) { on_progress(state, done, total); });
    m_total = 0;
    const std::int64_t length = programmer.image_length(image_path);
    VELMOR_LOG_INFO("FPGA image {}: {} bytes to program", image_path, length);
    // Reported before the size checks below: a length past what a report carries shows as the largest one.
    m_progress_callback(Erasing, 0, 0, static_cast<int>(std::min<std::int64_t>(length, std::numeric_limits<int>::max())),
                        false);

    programmer.set_gpio(1, 0); // flash deselected, FPGA held in reset
    std::this_thread::sleep_for(kSettle);
    programmer.power_up();
    const std::uint32_t id = programmer.read_id();
    VELMOR_LOG_INFO("FPGA configuration flash JEDEC id 0x{:06X}", id);

    // Nothing is erased unless a flash answers and the image fits: the device keeps its working configuration.
    const auto refuse = [&](const std::string& text) {
        programmer.set_gpio(1, 1); // let the FPGA load its old configuration again
        throw FtdiFlash::Error(text);
    };
    if (spi_nor_id_absent(id))
        refuse(fmt::format("No SPI flash answers on the FTDI channel (JEDEC id 0x{:06X}); nothing was erased", id));
    if (length > kSpiNorAddressableBytes)
        refuse(fmt::format("The image needs {} bytes but 3-byte flash addresses reach only {} bytes; nothing was "
                           "erased",
                           length, kSpiNorAddressableBytes));
    if (const auto capacity = spi_nor_capacity(id); capacity && length > *capacity)
        refuse(fmt::format("The image needs {} bytes but the flash (JEDEC id 0x{:06X}) holds {} bytes; nothing "
                           "was erased",
                           length, id, *capacity));

    const int bytes = static_cast<int>(length); // at most the 16 MiB of 3-byte addresses, checked above
    VELMOR_LOG_INFO("FPGA flash: erasing");
    programmer.erase(0, 0, bytes);
    m_total += m_phase_weights[FtdiFlash::Erase];
    VELMOR_LOG_INFO("FPGA flash: programming");
    programmer.program(image_path, 0, bytes);
    m_total += m_phase_weights[FtdiFlash::Program];
    VELMOR_LOG_INFO("FPGA flash: verifying");
    const int verified = programmer.verify(image_path, 0, bytes);

    // The FPGA loads the flash again whatever the verify found.
    VELMOR_LOG_INFO("FPGA flash: restarting the FPGA");
    programmer.set_gpio(1, 1);
    std::this_thread::sleep_for(kSettle);
    programmer.set_gpio(1, 0);
    std::this_thread::sleep_for(kSettle);
    programmer.set_gpio(1, 1);
    std::this_thread::sleep_for(kSettle);

    if (verified != 0)
        throw IFlasher::Error("Verify failed");
}

void FpgaFlasher::on_progress(FtdiFlash::State state, int done, int total)
{
    State mapped;
    switch (state) {
    case FtdiFlash::Erase: mapped = Erasing; break;
    case FtdiFlash::Program: mapped = Programming; break;
    case FtdiFlash::Verify: mapped = Verifying; break;
    case FtdiFlash::Read: mapped = Reading; break;
    default: return;
    }
    const auto weight = m_phase_weights.find(state);
    const std::int64_t share = weight == m_phase_weights.end() ? 0 : weight->second;
    // 64-bit product: a 16 MiB image times 700 does not fit in 32 bits.
    const std::int64_t value = total == 0 ? m_total : m_total + static_cast<std::int64_t>(done) * share / total;
    m_progress_callback(mapped, static_cast<int>(value), done, total, false);
}
