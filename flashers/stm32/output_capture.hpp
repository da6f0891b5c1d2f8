#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace stm32 {

// Captures one standard stream of the process (everything written to its descriptor, by any code) and hands
// it to a handler line by line, on a reader thread of its own, while the capture lives.
class OutputCapture {
public:
    using LineHandler = std::function<void(const std::string&)>;

    // Starts capturing `stream` (stdout or stderr). Throws std::runtime_error when the pipe cannot be made.
    OutputCapture(std::FILE* stream, LineHandler handler);
    // Ends the capture: flushes the stream, puts its descriptor back and waits until every captured line has
    // been handled.
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Pieces handed to the handler are at most this long (a longer line arrives in several pieces).
    static constexpr int kPieceMax = 255;

private:
    void read_lines(int read_fd);

    std::FILE* m_stream;
    int m_fd;
    int m_saved_fd = -1;
    LineHandler m_handler;
    std::thread m_reader;
};

} // namespace stm32
