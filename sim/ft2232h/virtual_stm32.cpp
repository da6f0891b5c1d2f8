/*
 * Plays a whole microcontroller on one channel by routing each received byte to the application or
 * to the ROM bootloader, as m_mode says. The constructor only prepares state from the wiring
 * settings; attach opens the memory and powers up, so it has to come before bytes or polls.
 * receive and poll first check for a replug, which restarts the chip. The bootloader calls back
 * through the private host interface to send, reset, start the application or report a flash
 * write.
 */
#include "sim/ft2232h/virtual_stm32.hpp"

#include "sim/ft2232h/device_factory.hpp"

#include <fstream>
#include <stdexcept>

namespace ft2232h {

namespace {

// The USART bootloader measures rates from 1200 to 115200 baud and tolerates 2.5 % deviation (AN3155).
constexpr double kLowestBaud = 1200 * 0.975, kHighestBaud = 115200 * 1.025;

// Turns a fault setting into a counter: missing or false gives 0, true gives -1 for "no limit",
// and a number is taken as it is, so 3 gives 3.
long fault_count(const nlohmann::json& faults, const char* key)
{
    if (!faults.contains(key))
        return 0;
    const auto& value = faults[key];
    if (value.is_boolean())
        return value.get<bool>() ? -1 : 0;
    return static_cast<long>(description_number(value));
}

std::vector<std::uint8_t> read_image(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the STM32 image " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Stm32Product configured_product(const nlohmann::json& s)
{
    Stm32Product product =
        find_stm32_product(static_cast<std::uint16_t>(description_number(s.value("product_id", nlohmann::json(0x413)))));
    if (s.contains("reported_product_id")) // a part the host may not know; the rest stays the modelled product's
        product.id = static_cast<std::uint16_t>(description_number(s["reported_product_id"]));
    if (s.contains("protocol")) {
        product.protocol_version = static_cast<std::uint8_t>(description_number(s["protocol"]));
        // The offers test keeps 0xA1 from being listed twice when the product already has it.
        if (product.protocol_version >= 0x33 && !product.offers(0xA1))
            product.commands.push_back(0xA1); // Get Checksum came with protocol 3.3
    }
    return product;
}

} // namespace

// Members are initialised in the order the class declares them, so m_product must stay declared
// ahead of m_memory, which is built from it.
VirtualStm32::VirtualStm32(const nlohmann::json& s, Board& board)
    : m_board(board),
      m_product(configured_product(s)),
      m_memory(m_product),
      m_application(s, board),
      m_app_line(LineSettings::parse(s.value("line", "115200 8N1"))),
      m_host_line(LineSettings::parse("9600 8N1")),
      m_boot0(s.value("boot0", false))
{
    const auto faults = s.value("faults", nlohmann::json::object());
    Stm32BootloaderFaults bootloader_faults;
    bootloader_faults.nack_writes = fault_count(faults, "nack_writes");
    bootloader_faults.flip_reads = fault_count(faults, "flip_read_bits");
    m_bootloader_silent = faults.value("bootloader_silent", false);
    m_unplug_after_writes = fault_count(faults, "unplug_after_writes");
    m_bootloader = std::make_unique<Stm32Bootloader>(m_memory, static_cast<Stm32BootloaderHost&>(*this), bootloader_faults,
                                                     s.value("flash_timing", board.wire_timing));
    // Reading the image here makes an unreadable path throw at construction and not later in
    // attach.
    if (s.contains("image")) {
        m_image = read_image(s["image"].get<std::string>());
        m_image_address = static_cast<std::uint32_t>(
            description_number(s.value("image_address", nlohmann::json(m_product.flash.start))));
    }
    // Taking the current count means the first check_power does not mistake the initial plugging
    // for a replug.
    m_plug_count = board.plug_count;
}

VirtualStm32::~VirtualStm32() = default;

void VirtualStm32::attach(DeviceLink& link)
{
    ChannelDevice::attach(link);
    m_application.attach(link);
    // power_up looks for a vector table in flash, so the memory has to be open before it runs.
    m_memory.open(link.state_dir(), m_image, m_image_address);
    m_image.clear();
    power_up();
}

LineSettings VirtualStm32::line_settings() const
{
    if (m_mode != Mode::bootloader)
        return m_app_line;
    // Before synchronising, the bootloader's autobaud follows whatever rate the host uses; 8E1 always.
    LineSettings line = LineSettings::parse("115200 8E1");
    // Once synchronised, the rate stays fixed: a host that synchronised at 57600 and then moves to
    // 115200 still finds 57600 here.
    line.baud = m_bootloader->synchronised() ? m_sync_baud : m_host_line.baud;
    return line;
}

void VirtualStm32::check_power()
{
    // Several replugs between two calls count as one. Only this path clears the SRAM; system_reset
    // goes straight to power_up and leaves it alone.
    if (m_board.plug_count != m_plug_count) {
        m_plug_count = m_board.plug_count;
        m_memory.clear_sram();
        power_up();
    }
}

void VirtualStm32::poll(Clock::time_point now)
{
    check_power();
    if (m_mode == Mode::bootloader)
        m_bootloader->poll(now);
}

void VirtualStm32::receive(const WireByte& byte, Clock::time_point at)
{
    check_power();
    switch (m_mode) {
    case Mode::application:
        // A false return asks for the bootloader. The byte that caused it is not passed on, so the
        // host must send another one to synchronise.
        if (!m_application.receive(byte, at))
            enter_bootloader();
        return;
    case Mode::bootloader:
        if (m_bootloader_silent)
            return;
        if (!m_bootloader->synchronised()) {
            // The limits work out to 1170 and 118080 baud, so a host at 118000 is heard and one at
            // 230400 is ignored.
            if (m_host_line.baud < kLowestBaud || m_host_line.baud > kHighestBaud)
                return; // no rate the autobaud can measure
            // Stored before the byte is handed over, because that byte may be the one that
            // synchronises; afterwards this branch is skipped and the rate stays.
            m_sync_baud = m_host_line.baud;
        }
        m_bootloader->receive(byte, at);
        return;
    case Mode::run_away: return;
    }
}

void VirtualStm32::power_up()
{
    if (m_boot0)
        enter_bootloader();
    else if (m_memory.valid_vector_table(m_product.flash.start))
        start_application(Clock::now());
    else
        run_away(); // the core loads whatever the flash holds and faults: only BOOT0 brings the bootloader back
}

void VirtualStm32::enter_bootloader()
{
    m_mode = Mode::bootloader;
    m_bootloader->start();
}

void VirtualStm32::send(std::span<const std::uint8_t> bytes, Clock::time_point at)
{
    m_link->transmit(bytes, at);
}

void VirtualStm32::system_reset(Clock::time_point at)
{
    (void)at;
    power_up();
}

void VirtualStm32::start_application(Clock::time_point at)
{
    (void)at;
    m_mode = Mode::application;
    m_application.start(m_memory);
}

void VirtualStm32::run_away()
{
    m_mode = Mode::run_away;
}

void VirtualStm32::flash_written()
{
    // With 2, the first write leaves 1 and the second reaches 0 and asks for the unplug. At 0 or
    // -1 nothing is decremented, so the request is made at most once.
    if (m_unplug_after_writes > 0 && --m_unplug_after_writes == 0)
        m_board.unplug_requested = true;
}

} // namespace ft2232h
