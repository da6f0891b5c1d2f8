/*
 * Wraps one libftdi context for a test: the constructor makes and opens it, write and read move
 * bytes, the destructor releases it. A failed open does not throw; its result is kept and has to
 * be looked at through open_result before a transfer. read_text builds on read, and both return
 * less than asked for when the time runs out.
 */
#pragma once

#include <ftdi.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// One channel of the first (or index-th) FT2232H on the bus, opened through libftdi for a test; closed and
// freed at the end.
class FtdiTestChannel {
public:
    explicit FtdiTestChannel(ftdi_interface interface, int index = 0,
                             ftdi_module_detach_mode mode = AUTO_DETACH_REATACH_SIO_MODULE)
    {
        m_ftdi = ftdi_new();
        // The detach mode and the interface have to be set before the open, which acts on them.
        m_ftdi->module_detach_mode = mode;
        ftdi_set_interface(m_ftdi, interface);
        m_open_result = ftdi_usb_open_desc_index(m_ftdi, 0x0403, 0x6010, nullptr, nullptr,
                                                 static_cast<unsigned>(index));
    }
    ~FtdiTestChannel()
    {
        if (m_open_result == 0)
            ftdi_usb_close(m_ftdi);
        ftdi_free(m_ftdi);
    }
    FtdiTestChannel(const FtdiTestChannel&) = delete;
    FtdiTestChannel& operator=(const FtdiTestChannel&) = delete;

    ftdi_context* get() const { return m_ftdi; }
    int open_result() const { return m_open_result; }

    void write(const std::string& text)
    {
        // libftdi returns the number of bytes written or a negative error, so a short write throws
        // too.
        if (ftdi_write_data(m_ftdi, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size())) != static_cast<int>(text.size()))
            throw std::runtime_error("write failed");
    }

    // Reads until `count` bytes came or `budget` passed (polling, as the product does).
    std::vector<unsigned char> read(std::size_t count, std::chrono::milliseconds budget)
    {
        std::vector<unsigned char> data;
        const auto give_up = std::chrono::steady_clock::now() + budget;
        unsigned char chunk[4096];
        while (data.size() < count && std::chrono::steady_clock::now() < give_up) {
            // Capped at what is still missing, so no more than count bytes are taken: for 5000, at
            // most 4096 and then, if those all came, 904.
            const int n = ftdi_read_data(m_ftdi, chunk, static_cast<int>(std::min(sizeof(chunk), count - data.size())));
            if (n < 0)
                throw std::runtime_error("read failed");
            data.insert(data.end(), chunk, chunk + n);
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return data;
    }

    std::string read_text(std::size_t count, std::chrono::milliseconds budget)
    {
        const auto data = read(count, budget);
        return std::string(data.begin(), data.end());
    }

private:
    ftdi_context* m_ftdi = nullptr;
    int m_open_result = -1;
};
