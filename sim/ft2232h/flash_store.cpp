/*
 * Gives a flash chip its byte array, either plain memory or a shared mapping of a file, behind the
 * same pointer and size. The constructor settles file size, erased filling and seeding in that
 * order; the destructor only has to unmap, since the vector frees itself.
 */
#include "sim/ft2232h/flash_store.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ft2232h {

namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

[[noreturn]] void fail(const std::filesystem::path& file, const char* what)
{
    // The message is built before unwinding destroys an Fd, whose close() could change errno.
    throw std::runtime_error(fmt::format("flash file {}: {}: {}", file.string(), what, std::strerror(errno)));
}

} // namespace

FlashStore::FlashStore(const std::filesystem::path& file, std::size_t size, std::span<const std::uint8_t> seed)
    : m_size(size)
{
    if (seed.size() > size)
        throw std::runtime_error(fmt::format("the seed image ({} bytes) is larger than the flash ({} bytes)",
                                             seed.size(), size));
    if (file.empty()) {
        m_memory.assign(size, 0xFF);
        std::copy(seed.begin(), seed.end(), m_memory.begin());
        m_data = m_memory.data();
        return;
    }

    // The descriptor is closed when the constructor returns or throws; the mapping stays valid
    // without it.
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        fail(file, "cannot open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail(file, "cannot stat");
    const auto old_size = static_cast<std::size_t>(st.st_size);
    // An existing but empty file counts as new, so it is still seeded.
    m_persisted = old_size > 0;
    // A longer file is cut to the array size; a shorter one grows by zero bytes, which are
    // overwritten with 0xFF below.
    if (old_size != size && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        fail(file, "cannot size");
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED)
        fail(file, "cannot map");
    m_data = static_cast<std::uint8_t*>(map);
    m_mapped = true;
    // A file from a smaller part reads as erased beyond its end, like a new chip there.
    if (old_size < size)
        std::fill(m_data + old_size, m_data + size, 0xFF);
    if (!m_persisted)
        std::copy(seed.begin(), seed.end(), m_data);
}

FlashStore::~FlashStore()
{
    if (m_mapped)
        ::munmap(m_data, m_size);
}

} // namespace ft2232h
