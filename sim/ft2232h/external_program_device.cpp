/*
 * Carries a channel's UART bytes, line settings, modem lines and pin levels over a Unix stream
 * socket to a program that plays the device, and applies what comes back. send() frames outgoing
 * events and connects on demand; poll() collects incoming bytes in m_incoming, from which
 * handle_messages() takes complete messages. Pin changes are synchronous: drive_pins() keeps
 * polling until the answer arrives, the connection is lost or a second has passed. A protocol
 * error is final, because m_failure stops reconnecting, while after a plain disconnect the next
 * send or poll tries to connect again.
 */
#include "sim/ft2232h/external_program_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace ft2232h {

ExternalProgramDevice::ExternalProgramDevice(const nlohmann::json& s)
    : m_path(s.value("path", std::string())), m_line(LineSettings::parse(s.value("line", "115200 8N1")))
{
}

ExternalProgramDevice::~ExternalProgramDevice()
{
    disconnect();
}

// Drops the partial message and the owed answers together with the socket, so bytes from one
// connection are never joined to those of the next.
void ExternalProgramDevice::disconnect()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_incoming.clear();
    m_pin_answers_due = 0;
}

bool ExternalProgramDevice::connected()
{
    if (m_fd >= 0)
        return true;
    if (m_failure)
        return false; // a broken model stays disconnected
    sockaddr_un address{};
    // The path must leave room for the terminating zero, which the zeroed address supplies: with a
    // 108-byte sun_path the longest accepted path has 107 characters.
    if (m_path.empty() || m_path.size() >= sizeof(address.sun_path))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    // m_fd has to be set before this send(): send() calls connected() again, which would otherwise
    // open another connection instead of writing.
    send('H', m_host.text());
    return true;
}

void ExternalProgramDevice::send(char type, const std::string& payload)
{
    if (!connected())
        return;
    std::string message;
    message.push_back(type);
    message.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    message.push_back(static_cast<char>(payload.size() & 0xFF));
    message += payload;
    std::size_t sent = 0;
    while (sent < message.size()) {
        // One call may take only part of the message, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error return instead of a SIGPIPE.
        const ssize_t n = ::send(m_fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The program has gone; what it sent before still counts.
            read_available();
            handle_messages(Clock::now());
            return disconnect();
        }
        sent += static_cast<std::size_t>(n);
    }
}

void ExternalProgramDevice::fail(const std::string& why)
{
    // The first reason is kept. disconnect() also empties m_incoming, so a payload pointer held by
    // handle_messages() is dead after this call.
    if (!m_failure)
        m_failure = "the model program at " + m_path + " " + why;
    disconnect();
}

void ExternalProgramDevice::receive(const WireByte& byte, Clock::time_point)
{
    const auto flags = static_cast<char>((byte.parity_error ? 1 : 0) | (byte.framing_error ? 2 : 0));
    send('D', std::string{flags, static_cast<char>(byte.value)});
}

void ExternalProgramDevice::host_line_settings(const LineSettings& settings)
{
    // Without a connection the settings are only remembered; connected() sends them as the first
    // message once it has one.
    m_host = settings;
    if (m_fd >= 0)
        send('H', settings.text());
}

void ExternalProgramDevice::modem_lines(bool dtr, bool rts)
{
    send('M', std::string(1, static_cast<char>((dtr ? 1 : 0) | (rts ? 2 : 0))));
}

// The model program gets no time: it runs in real time and answers at once.
void ExternalProgramDevice::drive_pins(std::uint8_t levels, std::uint8_t driven_mask, Clock::time_point)
{
    if (m_failure || !connected())
        return;
    send('P', std::string{static_cast<char>(levels), static_cast<char>(driven_mask)});
    if (m_fd < 0) {
        m_inputs = 0xFF; // the program went away: nothing drives the pins, the pull-ups hold them high
        return;
    }
    // The chip samples the pins right after changing them: wait (bounded) for the model's 'I' answer.
    ++m_pin_answers_due;
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (m_fd >= 0 && m_pin_answers_due > 0 && Clock::now() < give_up) {
        pollfd p{m_fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        poll(Clock::now());
    }
    // disconnect() zeroes the counter as well, so m_fd is what tells an answered change from a
    // lost connection.
    if (m_fd >= 0 && m_pin_answers_due > 0)
        fail("did not answer a pin change within 1 s");
    else if (m_fd < 0 && !m_failure)
        m_inputs = 0xFF; // the program went away: nothing drives the pins, the pull-ups hold them high
}

bool ExternalProgramDevice::read_available()
{
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            m_incoming.insert(m_incoming.end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only an empty but open socket returns true; an orderly close (0) and other errors return
        // false, with the bytes read so far kept in m_incoming.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void ExternalProgramDevice::poll(Clock::time_point now)
{
    if (m_failure || !connected())
        return;
    const bool open = read_available();
    handle_messages(now); // including those sent just before the program closed its end
    if (!open)
        disconnect();
}

void ExternalProgramDevice::handle_messages(Clock::time_point now)
{
    std::size_t pos = 0;
    // m_failure is tested first because fail() has emptied m_incoming by then and the unsigned
    // subtraction would wrap around.
    while (!m_failure && m_incoming.size() - pos >= 3) {
        const std::size_t length = static_cast<std::size_t>(m_incoming[pos + 1] << 8 | m_incoming[pos + 2]);
        // An incomplete message stays for the next read. With 'D' 0x00 0x02 and one character
        // buffered, 4 - 0 - 3 = 1 is less than 2.
        if (m_incoming.size() - pos - 3 < length)
            break;
        const char type = static_cast<char>(m_incoming[pos]);
        const std::uint8_t* payload = m_incoming.data() + pos + 3;
        pos += 3 + length;
        if (type == 'D') {
            m_link->transmit({payload, length}, now);
        } else if (type == 'L') {
            try {
                m_line = LineSettings::parse(std::string(reinterpret_cast<const char*>(payload), length));
            } catch (const std::exception& e) {
                fail(std::string("sent unreadable line settings: ") + e.what());
            }
        } else if (type == 'I') {
            if (length != 1)
                fail("sent an 'I' message of " + std::to_string(length) + " bytes instead of 1");
            else if (m_pin_answers_due == 0)
                fail("sent an 'I' message that answers no pin change");
            else
                m_inputs = payload[0], --m_pin_answers_due;
        } else {
            fail(fmt::format("sent a message of unknown type 0x{:02x}", static_cast<unsigned char>(type)));
        }
    }
    if (m_failure)
        return; // disconnected, the rest dropped
    m_incoming.erase(m_incoming.begin(), m_incoming.begin() + static_cast<long>(pos));
}

} // namespace ft2232h
