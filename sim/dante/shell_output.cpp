/*
 * Gathers shell text and passes it through the caller's encoder, which hands the bytes back to
 * send_raw on their way to the socket. Flushing may be put off by the coalescing window, and the
 * sending end may cut a segment into random pieces. The first failed send marks the output as
 * broken, and later bytes are dropped.
 */
#include "sim/dante/shell_output.hpp"

#include <cerrno>
#include <thread>
#include <utility>

#include <sys/socket.h>

// Adding the descriptor gives connections open together different cuts under one seed.
ShellOutput::ShellOutput(int socket, Shape shape, std::function<void(const std::string&)> encode)
    : m_socket(socket), m_shape(shape), m_encode(std::move(encode)), m_random(shape.seed + static_cast<unsigned>(socket))
{
}

void ShellOutput::flush()
{
    // Text held back stays pending until a later flush; no timer sends it.
    if (m_shape.coalesce && std::chrono::steady_clock::now() - m_last_segment < m_shape.window)
        return;
    flush_now();
}

void ShellOutput::flush_now()
{
    if (m_pending.empty())
        return;
    const std::string text = std::move(m_pending);
    m_pending.clear();
    m_encoding = true;
    m_encode(text);
    m_encoding = false;
    m_text_sent = true;
    m_last_segment = std::chrono::steady_clock::now();
}

void ShellOutput::send_raw(const char* bytes, std::size_t size)
{
    // m_text_sent turns true only after the first encoding returns, so bytes arriving during it
    // join the held negotiation in one segment.
    if (m_shape.coalesce && !m_text_sent) {
        m_held_negotiation.append(bytes, size);
        if (!m_encoding)
            return;
        const std::string segment = std::exchange(m_held_negotiation, {});
        send_cut(segment.data(), segment.size());
        return;
    }
    send_cut(bytes, size);
}

void ShellOutput::send_cut(const char* bytes, std::size_t size)
{
    // With 10 bytes, a draw of 4 sends 4 and leaves 6 to be cut again; drawing the full remainder
    // ends the cutting.
    while (m_shape.split && size > 1) {
        const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, size)(m_random);
        if (piece == size)
            break;
        send_all(bytes, piece);
        bytes += piece;
        size -= piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 15)(m_random)));
    }
    send_all(bytes, size);
}

void ShellOutput::send_all(const char* bytes, std::size_t size)
{
    while (size > 0 && !m_broken) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
        const ssize_t sent = ::send(m_socket, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            m_broken = true;
            return;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
}
