#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <string>

// How a shell's output reaches its TCP peer through a telnetd. Written text is gathered until the shell
// lets it go (when it waits for input, or when a long-running command shows progress). A coalescing
// telnetd, which reads its terminal only now and then, lets it wait until its window has passed since the
// last segment: progress marks leave in runs, the last lines and the prompt together. Segments may also be
// cut at random points, each piece a moment after the one before. The text is encoded by the caller
// (telnet) and comes back through send_raw to reach the socket. A coalescing telnetd also holds its
// opening option negotiation until the first text, so the options and the login prompt arrive in one
// segment.
class ShellOutput {
public:
    struct Shape {
        bool coalesce = false;
        std::chrono::milliseconds window{60};
        bool split = false;
        unsigned seed = 1;
    };

    ShellOutput(int socket, Shape shape, std::function<void(const std::string&)> encode);

    void write(const std::string& text) { m_pending += text; }
    // The text written so far may leave now (once the window has passed, when coalescing).
    void flush();
    // The text written so far leaves now.
    void flush_now();
    // Writes encoded bytes to the socket, cut as the shape says. Bytes that are not encoded text (the
    // telnet negotiation) wait for the first text when coalescing.
    void send_raw(const char* bytes, std::size_t size);
    // The peer has gone: a send failed.
    bool broken() const { return m_broken; }

private:
    void send_cut(const char* bytes, std::size_t size);
    void send_all(const char* bytes, std::size_t size);

    int m_socket;
    Shape m_shape;
    std::function<void(const std::string&)> m_encode;
    std::mt19937 m_random;
    std::string m_pending;
    bool m_encoding = false;
    bool m_text_sent = false;
    std::string m_held_negotiation;
    std::chrono::steady_clock::time_point m_last_segment{};
    bool m_broken = false;
};
