#include "flashers/stm32/output_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace stm32 {

OutputCapture::OutputCapture(std::FILE* stream, LineHandler handler)
    : m_stream(stream), m_fd(fileno(stream)), m_handler(std::move(handler))
{
    std::fflush(m_stream);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("Cannot capture output: ") + std::strerror(errno));
    m_saved_fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (m_saved_fd < 0 || ::dup2(pipe_fds[1], m_fd) < 0) {
        const int error = errno;
        if (m_saved_fd >= 0)
            ::close(m_saved_fd);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw std::runtime_error(std::string("Cannot capture output: ") + std::strerror(error));
    }
    ::close(pipe_fds[1]);
    std::setvbuf(m_stream, nullptr, _IONBF, 0);
    m_reader = std::thread(&OutputCapture::read_lines, this, pipe_fds[0]);
}

OutputCapture::~OutputCapture()
{
    std::fflush(m_stream);
    // dup2 closes the pipe's only write end and puts the stream back in one step, so the reader sees the end
    // of the input and the descriptor's number is never free: closing it first would let a file opened by
    // another thread meanwhile take the number, and dup2 would then close that file under its owner.
    ::dup2(m_saved_fd, m_fd);
    ::close(m_saved_fd);
    m_reader.join();
}

void OutputCapture::read_lines(int read_fd)
{
    std::FILE* input = ::fdopen(read_fd, "r");
    if (!input) {
        ::close(read_fd);
        return;
    }
    std::setvbuf(input, nullptr, _IONBF, 0);
    char piece[kPieceMax + 1];
    while (std::fgets(piece, sizeof(piece), input))
        m_handler(piece);
    std::fclose(input);
}

} // namespace stm32
