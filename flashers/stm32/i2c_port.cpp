/*
 * Carries bootloader traffic over a Linux I2C character device, where each read or write call is
 * one transfer to the selected slave. Opening checks the device name, address and adapter before
 * it keeps the descriptor, and the other calls depend on that descriptor: transfers fail while it
 * is negative.
 */
#include "flashers/stm32/port.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace stm32 {

namespace {

// The bootloader on a Linux I2C bus (/dev/i2c-N) at a 7-bit slave address (AN4221).
class I2cPort final : public Port {
public:
    // Closing twice is harmless: the second call finds no descriptor and only returns an error,
    // which is ignored here.
    ~I2cPort() override { close(); }

    const char* name() const override { return "i2c"; }
    unsigned flags() const override { return kPortStretchWarn | kPortNpagesAcked; }

    // A name that is not an I2C bus gets its own result, kPortNoDevice, apart from the kPortError
    // of a bus that could not be set up.
    int open(const PortOptions& options) override
    {
        if (options.device.rfind("/dev/i2c-", 0) != 0)
            return kPortNoDevice;
        if (options.bus_address < 0x03 || options.bus_address > 0x77) {
            std::fprintf(stderr, "I2C address out of range [0x03-0x77]\n");
            return kPortError;
        }
        const int fd = ::open(options.device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "Unable to open special file \"%s\"\n", options.device.c_str());
            return kPortError;
        }
        unsigned long funcs = 0;
        if (::ioctl(fd, I2C_FUNCS, &funcs) < 0) {
            std::fprintf(stderr, "I2C ioctl(funcs) error %d\n", errno);
            ::close(fd);
            return kPortError;
        }
        // Plain read and write calls on the device need an adapter capable of raw I2C transfers;
        // SMBus commands alone are not enough.
        if ((funcs & I2C_FUNC_I2C) == 0) {
            std::fprintf(stderr, "Error: controller is not I2C, only SMBUS.\n");
            ::close(fd);
            return kPortError;
        }
        if (::ioctl(fd, I2C_SLAVE, static_cast<long>(options.bus_address)) < 0) {
            std::fprintf(stderr, "I2C ioctl(slave) error %d\n", errno);
            ::close(fd);
            return kPortError;
        }
        // Stored only after every check has passed, so a failed open leaves the port closed.
        m_fd = fd;
        m_address = options.bus_address;
        return kPortOk;
    }

    int close() override
    {
        if (m_fd < 0)
            return kPortError;
        ::close(m_fd);
        // Forgetting the number keeps a later close from hitting an unrelated file that has since
        // been given the same descriptor.
        m_fd = -1;
        return kPortOk;
    }

    int flush() override { return kPortOk; }

    int read(std::uint8_t* buffer, std::size_t n) override
    {
        if (m_fd < 0)
            return kPortError;
        const ssize_t r = ::read(m_fd, buffer, n);
        // A short transfer counts as a failure and is not continued, since another call would
        // start a new bus transfer.
        return r == static_cast<ssize_t>(n) ? kPortOk : kPortError;
    }

    int write(const std::uint8_t* buffer, std::size_t n) override
    {
        if (m_fd < 0)
            return kPortError;
        const ssize_t r = ::write(m_fd, buffer, n);
        return r == static_cast<ssize_t>(n) ? kPortOk : kPortError;
    }

    int gpio(int, bool) override { return kPortOk; }

    std::string cfg_str() const override
    {
        if (m_fd < 0)
            return "INVALID";
        char text[32];
        std::snprintf(text, sizeof(text), "addr 0x%2x", static_cast<unsigned>(m_address));
        return text;
    }

    // Get reply lengths of the I2C bootloader versions (AN4221).
    int get_reply_length(std::uint8_t version) const override
    {
        // An unlisted version gives 0, meaning that no length is known.
        switch (version) {
        case 0x10: return 11;
        case 0x11: return 17;
        case 0x12: return 18;
        default: return 0;
        }
    }

private:
    int m_fd = -1;
    int m_address = 0;
};

} // namespace

std::unique_ptr<Port> make_i2c_port() { return std::make_unique<I2cPort>(); }

} // namespace stm32
