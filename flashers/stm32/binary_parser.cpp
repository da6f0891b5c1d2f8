/*
 * Moves a raw image through a POSIX descriptor: a named file, or standard input or output when the
 * path is "-". open() fixes the direction and records whether the descriptor is owned; read() and
 * write() then refuse the other direction, and close() gives back only an owned one. The size is
 * taken from the file system for a named input, stays 0 for standard input, and grows with each
 * completed write() for an output.
 */
#include "flashers/stm32/image_parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace stm32 {

const char* parser_result_name(int code)
{
    switch (code) {
    case kParserOk: return "OK";
    case kParserSystemError: return "System Error";
    case kParserInvalidFile: return "Invalid File";
    case kParserCanOnlyWrite: return "Parser can only write";
    case kParserCanOnlyRead: return "Parser can only read";
    default: return "Unknown Error";
    }
}

namespace {

// The file as it is, with no address of its own (base 0).
class BinaryParser final : public ImageParser {
public:
    ~BinaryParser() override { close(); }

    const char* name() const override { return "Raw BINARY"; }

    int open(const std::string& path, bool for_writing) override
    {
        // Releases the file of an earlier open(), whose descriptor would otherwise leak once m_fd
        // is overwritten.
        close();
        m_write = for_writing;
        m_size = 0;
        if (for_writing) {
            if (path == "-") {
                m_fd = STDOUT_FILENO;
                m_owned = false;
                return kParserOk;
            }
            m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            m_owned = m_fd >= 0;
            return m_fd < 0 ? kParserSystemError : kParserOk;
        }
        if (path == "-") {
            m_fd = STDIN_FILENO;
            m_owned = false;
            return kParserOk;
        }
        struct stat st {};
        // A path that cannot be looked up is an invalid file; one that exists but will not open is
        // a system error.
        if (::stat(path.c_str(), &st) != 0)
            return kParserInvalidFile;
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return kParserSystemError;
        m_owned = true;
        m_size = static_cast<std::uint64_t>(st.st_size);
        return kParserOk;
    }

    void close() override
    {
        if (m_owned && m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_owned = false;
    }

    std::uint32_t base() const override { return 0; }
    std::uint64_t size() const override { return m_size; }

    // `length` is the room in `buffer` on entry and the bytes obtained on success. It comes back
    // smaller only at the end of the input, 0 when nothing was left.
    int read(std::uint8_t* buffer, std::uint32_t& length) override
    {
        if (m_write)
            return kParserCanOnlyWrite;
        std::uint32_t done = 0;
        while (done < length) {
            const ssize_t r = ::read(m_fd, buffer + done, length - done);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return kParserSystemError;
            if (r == 0)
                break;
            done += static_cast<std::uint32_t>(r);
        }
        length = done;
        return kParserOk;
    }

    int write(const std::uint8_t* data, std::uint32_t length) override
    {
        if (!m_write)
            return kParserCanOnlyRead;
        std::uint32_t done = 0;
        while (done < length) {
            const ssize_t r = ::write(m_fd, data + done, length - done);
            if (r < 0 && errno == EINTR)
                continue;
            // Zero counts as a failure too, since retrying without progress could loop forever.
            if (r <= 0)
                return kParserSystemError;
            done += static_cast<std::uint32_t>(r);
        }
        m_size += length;
        return kParserOk;
    }

private:
    int m_fd = -1;
    bool m_owned = false;
    bool m_write = false;
    std::uint64_t m_size = 0;
};

} // namespace

// Null when memory runs out, instead of an exception.
std::unique_ptr<ImageParser> make_binary_parser()
{
    return std::unique_ptr<ImageParser>(new (std::nothrow) BinaryParser());
}

} // namespace stm32
