/*
 * Drives one channel of an FTDI chip through libftdi: it lists matching devices, opens one by its
 * key and exchanges text commands whose answers end in a prompt. An open object owns its context
 * until destruction. identify wakes the other side, sends its request and parses the reply, with
 * read_response doing the waiting in both steps under the shared budget m_timeout_ms. Failures
 * surface as exceptions, except in the listing, which then returns no keys, and in write, which
 * passes on libftdi's result.
 */
#include "discovery/velmor_ftdi_device.hpp"

#include "config/log.hpp"
#include "discovery/ftdi_utils.hpp"

#include <ftdi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string_view>

namespace {

// A fresh libftdi context on one interface, with the serial driver detached on open and attached again on
// close (libftdi 1.5 has no setter for the mode).
ftdi_context* new_context(int interface)
{
    ftdi_context* context = ftdi_new();
    if (!context)
        return nullptr;
    context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    // Must come before the device is opened, since libftdi refuses to change the interface of an
    // open one.
    if (ftdi_set_interface(context, static_cast<ftdi_interface>(interface)) < 0) {
        ftdi_free(context);
        return nullptr;
    }
    return context;
}

// The received bytes as text, ending at the first zero byte if the device sent one.
std::string_view received_text(const unsigned char* buffer, int count)
{
    // count must not be negative, as the cast would turn it into a huge length. Without a zero
    // byte, find gives npos and substr keeps the whole text.
    std::string_view text(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(count));
    return text.substr(0, text.find('\0'));
}

} // namespace

std::vector<std::string> VelmorFtdiDevice::find_locations(int vid, int pid, int interface)
{
    std::vector<std::string> keys;
    ftdi_context* context = new_context(interface);
    if (!context)
        return keys;
    ftdi_device_list* list = nullptr;
    // A negative result means the search failed and 0 that nothing matched; both leave the keys
    // empty.
    const int found = ftdi_usb_find_all(context, &list, vid, pid);
    if (found < 0)
        VELMOR_LOG_WARN("USB search for {:04x}:{:04x} failed: {}", vid, pid, ftdi_get_error_string(context));
    if (found > 0) {
        for (ftdi_device_list* entry = list; entry; entry = entry->next) {
            char key[kLocationKeyMax + 1];
            // A device without a key (a root hub) cannot be opened by location: leave it out.
            if (usb_location_key(entry->dev, true, key, sizeof(key)) == 0)
                keys.emplace_back(key);
        }
    }
    // The keys are copies, so the list can go now. It goes before the context because its entries
    // hold libusb devices that belong to that context.
    ftdi_list_free(&list);
    ftdi_free(context);
    VELMOR_LOG_INFO("USB search for {:04x}:{:04x} interface {}: {} bridge(s) found, location keys [{}]", vid, pid,
                    interface, keys.size(), fmt::join(keys, ", "));
    return keys;
}

std::vector<std::string> VelmorFtdiDevice::locations_on_both_channels(const std::vector<std::string>& channel_a,
                                                                       const std::vector<std::string>& channel_b)
{
    std::vector<std::string> both;
    // With keys {p, q} for channel A and {q, r} for channel B, only q is kept.
    for (const std::string& key : channel_a)
        if (std::find(channel_b.begin(), channel_b.end(), key) != channel_b.end())
            both.push_back(key);
    return both;
}

VelmorFtdiDevice::VelmorFtdiDevice(int vid, int pid, int interface, const std::string& key)
{
    m_ftdi = new_context(interface);
    if (!m_ftdi)
        throw CommunicationError("Failed to set up FTDI USB interface " + std::to_string(interface));
    bool opened = false;
    // The destructor does not run for an object whose constructor throws, so a failure below has
    // to release the context here. The libftdi error text is read before the close and the free,
    // and the parameter is generic so that the thrown exception keeps its own class for callers
    // that catch by type.
    auto fail = [&](auto error) {
        VELMOR_LOG_ERROR("FTDI bridge {} interface {}: {}{}", key, interface, error.what(),
                         opened ? fmt::format(" ({})", ftdi_get_error_string(m_ftdi)) : std::string());
        if (opened)
            ftdi_usb_close(m_ftdi);
        ftdi_free(m_ftdi);
        m_ftdi = nullptr;
        throw error;
    };
    if (open_by_location(m_ftdi, vid, pid, key.c_str()) != 0)
        fail(NotFoundError("Can't find FTDI USB device for key " + key));
    opened = true;
    if (ftdi_usb_reset(m_ftdi) < 0)
        fail(CommunicationError("Failed to reset FTDI USB device"));
    // Bytes left from earlier use of the bridge could otherwise be read as the start of the first
    // answer.
    if (ftdi_tcioflush(m_ftdi) < 0)
        fail(CommunicationError("Failed to purge buffers on FTDI USB device"));
    if (ftdi_set_baudrate(m_ftdi, 115200) < 0)
        fail(CommunicationError("Failed to set baudrate"));
    if (ftdi_set_line_property(m_ftdi, BITS_8, STOP_BIT_1, NONE) < 0)
        fail(CommunicationError("Failed to set line properties"));
    VELMOR_LOG_INFO("FTDI bridge {} interface {} opened at 115200 8N1", key, interface);
}

VelmorFtdiDevice::~VelmorFtdiDevice()
{
    if (m_ftdi) {
        ftdi_usb_close(m_ftdi);
        ftdi_free(m_ftdi);
    }
}

int VelmorFtdiDevice::write(const unsigned char* data, int length)
{
    // Gives the number of bytes written or libftdi's negative error code; nothing is thrown here.
    return ftdi_write_data(m_ftdi, data, length);
}

int VelmorFtdiDevice::read_response(unsigned char* buffer, int size)
{
    const auto start = std::chrono::steady_clock::now();
    // The $ in the pattern ties the prompt to the end of the text: "ABC>" ends the wait, "ABC>x"
    // does not.
    const std::regex prompt(m_prompt, std::regex::ECMAScript);
    int received = 0;
    for (;;) {
        // Appends behind what has already arrived, since an answer may come in pieces; a result of
        // 0 just leads to another round.
        const int r = read_with_timeout(m_ftdi, buffer + received, size - received, 10);
        if (r < 0) {
            VELMOR_LOG_ERROR("command interface: read failed ({}) after {} bytes", ftdi_get_error_string(m_ftdi),
                             received);
            throw CommunicationError("read_response(): error");
        }
        received += r;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Tested before the prompt, so an answer completed after the budget still counts as timed
        // out. The comparison is strict: with a budget of 100, 100 ms passes and 101 throws.
        if (elapsed.count() > m_timeout_ms) {
            VELMOR_LOG_WARN("command interface: no prompt within {} ms; {} bytes received: {:?}", m_timeout_ms,
                            received, std::string(received_text(buffer, received)));
            throw TimeoutError("read_response(): timeout");
        }
        if (received >= size)
            return received;
        // Only the received bytes are the text: a full buffer carries no terminating zero.
        const std::string_view text = received_text(buffer, received);
        if (std::regex_search(text.begin(), text.end(), prompt))
            return received;
    }
}

nlohmann::json VelmorFtdiDevice::identify()
{
    unsigned char buffer[256] = {};
    // An old prompt still waiting in the input would end the first read too early.
    ftdi_tcioflush(m_ftdi);

    // Wake the command interface: it must show its prompt within 100 ms, whatever the caller's budget.
    const std::int32_t saved_timeout = m_timeout_ms;
    m_timeout_ms = 100;
    static const unsigned char wake_up[] = {'\n', '\r'};
    write(wake_up, sizeof(wake_up));
    try {
        // Takes in the prompt that the wake-up brings out; left unread, it could be taken for the
        // end of the answer to the request.
        read_response(buffer, sizeof(buffer));
    } catch (const TimeoutError&) {
        // The object stays usable after the throw, so the caller's budget is put back first.
        m_timeout_ms = saved_timeout;
        throw;
    } catch (const std::exception&) {
        // Any other trouble with the wake-up line shows again in the request below.
    }
    m_timeout_ms = saved_timeout;
    std::memset(buffer, 0, sizeof(buffer));

    static const unsigned char request[] = {'i', 'd', '\n', '\r'};
    write(request, sizeof(request));
    const int received = read_response(buffer, sizeof(buffer));
    return parse_identification(buffer, received);
}

nlohmann::json VelmorFtdiDevice::parse_identification(const unsigned char* buffer, int received)
{
    std::string text(received_text(buffer, received));
    // Searching from the back keeps nested objects whole: {"id":{"a":1}}ABC> is cut after the
    // second closing brace. Without a brace the text goes to the parser as it is.
    if (const auto last_brace = text.rfind('}'); last_brace != std::string::npos)
        text.resize(last_brace + 1); // drops the prompt after the JSON object
    try {
        nlohmann::json reply = nlohmann::json::parse(text, nullptr, true, false);
        VELMOR_LOG_INFO("command interface: identification {}", reply.dump());
        return reply;
    } catch (const nlohmann::json::exception& error) {
        VELMOR_LOG_ERROR("command interface: the answer to \"id\" is not JSON ({}): {:?}", error.what(), text);
        throw;
    }
}

nlohmann::json VelmorFtdiDevice::empty_identification()
{
    return nlohmann::json::parse("{\"model\":\"\"}");
}
