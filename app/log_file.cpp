#include "app/log_file.hpp"

#include "config/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <wx/stdpaths.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A thread-safe sink writing to a file that was opened and checked beforehand, so nothing reopens the
// path by name after the check.
using OpenedFile = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

class OpenedFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit OpenedFileSink(OpenedFile file) : m_file(std::move(file)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), m_file.get());
    }
    void flush_() override { std::fflush(m_file.get()); }

private:
    OpenedFile m_file;
};

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& reason)
{
    throw std::runtime_error(fmt::format("Cannot create log file {}: {}", path.string(), reason));
}

// Opens `path` for writing and empties it. O_NOFOLLOW refuses a planted symbolic link; O_NONBLOCK keeps a
// planted FIFO from blocking the open; the checks on the open descriptor refuse a file of another user or
// a hard link to someone else's file.
OpenedFile open_truncated_without_following(const std::filesystem::path& path)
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

    OpenedFile file(::fdopen(fd, "w"), &std::fclose);
    if (file == nullptr) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        refuse(path, reason);
    }
    return file;
}

constexpr const char* log_file_name = "VelmorUpdater.log";

// The log file that create_log_file_logger opened last; unset before the first.
std::optional<std::filesystem::path>& log_file_in_use()
{
    static std::optional<std::filesystem::path> path;
    return path;
}

std::filesystem::path shared_log_file_path()
{
    return std::filesystem::path(wxStandardPaths::Get().GetTempDir().utf8_string()) / log_file_name;
}

// A directory that no other user can enter or change: ours, not a symbolic link, no group or other rights.
bool is_private_directory(const std::filesystem::path& directory)
{
    struct stat status {};
    return ::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::optional<std::filesystem::path> absolute_directory_from(const char* variable)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// The session's runtime directory, when it is private.
std::optional<std::filesystem::path> runtime_log_file_path()
{
    const auto runtime = absolute_directory_from("XDG_RUNTIME_DIR");
    if (!runtime || !is_private_directory(*runtime))
        return std::nullopt;
    return *runtime / log_file_name;
}

// A folder of our own in the user's cache directory, created for this user alone.
std::optional<std::filesystem::path> cache_log_file_path()
{
    std::optional<std::filesystem::path> cache = absolute_directory_from("XDG_CACHE_HOME");
    if (!cache) {
        const auto home = absolute_directory_from("HOME");
        if (!home)
            return std::nullopt;
        cache = *home / ".cache";
    }
    const std::filesystem::path own = *cache / "VelmorUpdater";
    std::error_code ignored;
    std::filesystem::create_directories(*cache, ignored);
    ::mkdir(own.c_str(), 0700);
    if (!is_private_directory(own))
        return std::nullopt;
    return own / log_file_name;
}

} // namespace

std::filesystem::path log_file_path()
{
    return log_file_in_use().value_or(shared_log_file_path());
}

void create_log_file_logger()
{
    const std::filesystem::path shared = shared_log_file_path();
    std::filesystem::path used = shared;
    OpenedFile file(nullptr, &std::fclose);
    std::string refused;
    try {
        file = open_truncated_without_following(shared);
    } catch (const std::runtime_error& error) {
        // Anyone can plant something at the fixed path in the shared directory; that must not keep the
        // program from starting, so the log goes to a place of this user's own instead.
        refused = error.what();
        for (const auto private_path : {runtime_log_file_path, cache_log_file_path}) {
            const auto candidate = private_path();
            if (!candidate)
                continue;
            try {
                file = open_truncated_without_following(*candidate);
                used = *candidate;
                break;
            } catch (const std::runtime_error&) {
            }
        }
        if (file == nullptr)
            throw;
    }

    auto sink = std::make_shared<OpenedFileSink>(std::move(file));
    auto logger = std::make_shared<spdlog::logger>("VelmorUpdater", std::move(sink));
    // Every line reaches the file at once: support reads it while the program runs or after it died.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
    spdlog::set_pattern("[%H:%M:%S.%e] [%^%l%$] [%s:%#] %v", spdlog::pattern_time_type::local);
    log_file_in_use() = used;
    if (!refused.empty())
        VELMOR_LOG_WARN("{}; this log file is used instead", refused);
}
