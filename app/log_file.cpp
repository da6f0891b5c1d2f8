#include "app/log_file.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <wx/stdpaths.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A thread-safe sink writing to a file that was opened and checked beforehand, so nothing reopens the
// path by name after the check.
class OpenedFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit OpenedFileSink(std::FILE* file) : m_file(file) {}
    ~OpenedFileSink() override { std::fclose(m_file); }
    OpenedFileSink(const OpenedFileSink&) = delete;
    OpenedFileSink& operator=(const OpenedFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), m_file);
    }
    void flush_() override { std::fflush(m_file); }

private:
    std::FILE* m_file;
};

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& reason)
{
    throw std::runtime_error(fmt::format("Cannot create log file {}: {}", path.string(), reason));
}

// Opens `path` for writing and empties it. O_NOFOLLOW refuses a planted symbolic link; O_NONBLOCK keeps a
// planted FIFO from blocking the open; the checks on the open descriptor refuse a file of another user or
// a hard link to someone else's file.
std::FILE* open_truncated_without_following(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        refuse(path, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));

    struct stat status {};
    std::string problem;
    if (::fstat(fd, &status) != 0)
        problem = std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
        problem = "it is not a regular file";
    else if (status.st_uid != ::geteuid())
        problem = "it belongs to another user";
    else if (status.st_nlink != 1)
        problem = "it has more than one name";
    else if (::ftruncate(fd, 0) != 0)
        problem = std::strerror(errno);
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        problem = std::strerror(errno);
    if (!problem.empty()) {
        ::close(fd);
        refuse(path, problem);
    }

    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        refuse(path, reason);
    }
    return file;
}

} // namespace

std::filesystem::path log_file_path()
{
    return std::filesystem::path(wxStandardPaths::Get().GetTempDir().utf8_string()) / "VelmorUpdater.log";
}

void create_log_file_logger()
{
    auto sink = std::make_shared<OpenedFileSink>(open_truncated_without_following(log_file_path()));
    auto logger = std::make_shared<spdlog::logger>("VelmorUpdater", std::move(sink));
    spdlog::set_default_logger(std::move(logger));
    spdlog::set_pattern("[%H:%M:%S.%e] [%^%l%$] [%s:%#] %v", spdlog::pattern_time_type::local);
}
