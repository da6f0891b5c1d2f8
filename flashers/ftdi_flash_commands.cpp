// FtdiFlash: the SPI NOR commands and the erase, program and verify runs built on them.
#include "flashers/ftdi_flash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// SPI NOR commands (JEDEC common set; Winbond W25Q16JV/W25Q32JV and Micron MT25Q datasheets).
constexpr std::uint8_t kCmdPowerUp = 0xAB;
constexpr std::uint8_t kCmdPowerDown = 0xB9;
constexpr std::uint8_t kCmdReadId = 0x9F;
constexpr std::uint8_t kCmdWriteEnable = 0x06;
constexpr std::uint8_t kCmdBulkErase = 0xC7;
constexpr std::uint8_t kCmdSectorErase = 0xD8; // 64 KiB block erase
constexpr std::uint8_t kCmdPageProgram = 0x02;
constexpr std::uint8_t kCmdReadData = 0x03;
constexpr std::uint8_t kCmdReadStatus = 0x05;
constexpr std::uint8_t kStatusBusy = 0x01; // write in progress

// How long wait_ready polls before it calls the flash broken: the datasheets' maxima (W25Q32JV: page program
// 3 ms, 64 KiB erase 2 s, chip erase 50 s; larger chips several minutes) with generous room. Only a chip that
// never finishes runs into these.
constexpr int kPageProgramBudgetMs = 5000;
constexpr int kSectorEraseBudgetMs = 20000;
constexpr int kBulkEraseBudgetMs = 600000;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Bytes per flash read while verifying.
constexpr int kVerifyChunkBitbang = 2096;
constexpr int kVerifyChunkMpsse = 256;

std::uint8_t address_byte(int address, int shift)
{
    return static_cast<std::uint8_t>((static_cast<unsigned>(address) >> shift) & 0xFF);
}

// The length to program came from the file's size: a file that now ends early (it shrank, or a read failed)
// must fail the run rather than leave part of the image behind as if it were all of it.
[[noreturn]] void throw_short_read(std::FILE* file, const std::string& path, int offset, int length, const char* step)
{
    if (std::ferror(file))
        throw FtdiFlash::Error(fmt::format("Can't read {} at offset {}: {}", path, offset, std::strerror(errno)));
    throw FtdiFlash::Error(
        fmt::format("Can't read {} at offset {}: the file ended before the {} bytes to {}", path, offset, length, step));
}

} // namespace

FtdiFlash::FileHandle FtdiFlash::open_image(const std::string& path)
{
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw Error(fmt::format("Can't open {} for reading: {}", path, std::strerror(errno)));
    return file;
}

// Every command runs with the flash selected and the FPGA held in reset, and ends with the flash deselected.
// Program and erase start when chip select rises.
void FtdiFlash::command_xfer(std::uint8_t* bytes, int n)
{
    set_gpio(0, 0);
    spi_xfer(bytes, n);
    set_gpio(1, 0);
}

void FtdiFlash::power_up()
{
    std::uint8_t command[] = {kCmdPowerUp};
    command_xfer(command, sizeof(command));
}

void FtdiFlash::power_down()
{
    std::uint8_t command[] = {kCmdPowerDown};
    command_xfer(command, sizeof(command));
}

std::uint32_t FtdiFlash::read_id()
{
    std::uint8_t command[] = {kCmdReadId, 0, 0, 0};
    command_xfer(command, sizeof(command));
    std::printf("flash ID:");
    for (int i = 1; i < 4; ++i)
        std::printf(" 0x%02X", command[i]);
    std::printf("\n");
    return (static_cast<std::uint32_t>(command[1]) << 16) | (static_cast<std::uint32_t>(command[2]) << 8) |
           command[3];
}

void FtdiFlash::write_enable()
{
    if (verbose())
        std::printf("write enable...\n");
    std::uint8_t command[] = {kCmdWriteEnable};
    command_xfer(command, sizeof(command));
}

void FtdiFlash::bulk_erase()
{
    if (verbose())
        std::printf("bulk erase...\n");
    std::uint8_t command[] = {kCmdBulkErase};
    command_xfer(command, sizeof(command));
}

void FtdiFlash::sector_erase(int address)
{
    if (verbose())
        std::printf("erase 64kB sector at 0x%06X...\n", address);
    const std::uint8_t command[] = {kCmdSectorErase, address_byte(address, 16), address_byte(address, 8),
                                    address_byte(address, 0)};
    set_gpio(0, 0);
    spi_send(command, sizeof(command));
    set_gpio(1, 0);
}

void FtdiFlash::page_program(int address, const std::uint8_t* data, int n)
{
    if (verbose())
        std::printf("programming 0x%06X +0x%03X...\n", address, n);
    const std::uint8_t command[] = {kCmdPageProgram, address_byte(address, 16), address_byte(address, 8),
                                    address_byte(address, 0)};
    set_gpio(0, 0);
    spi_send(command, sizeof(command));
    spi_send(data, n);
    set_gpio(1, 0);
    if (verbose())
        dump(data, n);
}

void FtdiFlash::read_data(int address, std::uint8_t* data, int n)
{
    if (verbose())
        std::printf("read 0x%06X +0x%03X...\n", address, n);
    const std::uint8_t command[] = {kCmdReadData, address_byte(address, 16), address_byte(address, 8),
                                    address_byte(address, 0)};
    std::fill(data, data + n, 0);
    set_gpio(0, 0);
    spi_send(command, sizeof(command));
    spi_xfer(data, n);
    set_gpio(1, 0);
    if (verbose())
        dump(data, n);
}

void FtdiFlash::dump(const std::uint8_t* data, int n) const
{
    for (int i = 0; i < n; ++i)
        std::printf("%02x%c", data[i], ((i + 1) % 32 == 0 || i + 1 == n) ? '\n' : ' ');
}

void FtdiFlash::wait_ready(int budget_ms)
{
    if (verbose())
        std::printf("waiting...");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    for (;;) {
        std::uint8_t command[] = {kCmdReadStatus, 0};
        command_xfer(command, sizeof(command));
        if (!(command[1] & kStatusBusy))
            break;
        if (std::chrono::steady_clock::now() > give_up)
            throw Error(fmt::format("The flash is still busy after {} ms (status 0x{:02X})", budget_ms, command[1]));
        std::this_thread::sleep_for(kPollInterval);
        if (verbose()) {
            std::printf(".");
            std::fflush(stdout);
        }
    }
    if (verbose())
        std::printf("\n");
}

void FtdiFlash::erase(int kind, int start, int length)
{
    if (kind == 1) {
        write_enable();
        bulk_erase();
        wait_ready(kBulkEraseBudgetMs);
        return;
    }
    const int first = start & ~(kSectorSize - 1);
    const int total = (start + length + kSectorSize - 1) & ~(kSectorSize - 1);
    m_progress_callback(Erase, 0, total);
    for (int address = first; address < total; address += kSectorSize) {
        write_enable();
        sector_erase(address);
        std::this_thread::yield();
        wait_ready(kSectorEraseBudgetMs);
        m_progress_callback(Erase, address - first, total);
    }
    m_progress_callback(Erase, total, total);
}

int FtdiFlash::program(const std::string& path, int start, int length)
{
    FileHandle file = open_image(path);
    m_progress_callback(Program, 0, length);
    std::uint8_t page[kPageSize];
    int written = 0;
    while (written < length) {
        // Every write stays inside one page, and none goes past `length` (whose end the erase covered).
        const int room = kPageSize - (start + written) % kPageSize;
        const int wanted = std::min(room, length - written);
        const int got = static_cast<int>(std::fread(page, 1, static_cast<std::size_t>(wanted), file.get()));
        if (got < wanted)
            throw_short_read(file.get(), path, written + got, length, "program");
        if (m_prog_mode & kReverseBits)
            std::transform(page, page + got, page, reverse_bits);
        write_enable();
        page_program(start + written, page, got);
        std::this_thread::yield();
        wait_ready(kPageProgramBudgetMs);
        m_progress_callback(Program, written, length);
        written += got;
    }
    m_progress_callback(Program, length, length);
    return length;
}

int FtdiFlash::verify(const std::string& path, int start, int length)
{
    FileHandle file = open_image(path);
    m_progress_callback(Verify, 0, length);
    const int chunk = bitbang() ? kVerifyChunkBitbang : kVerifyChunkMpsse;
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(chunk));
    std::vector<std::uint8_t> actual(static_cast<std::size_t>(chunk));
    int compared = 0;
    while (compared < length) {
        // Only the first `length` bytes were programmed; what lies behind them was not erased either.
        const int wanted = std::min(chunk, length - compared);
        const int got = static_cast<int>(std::fread(expected.data(), 1, static_cast<std::size_t>(wanted), file.get()));
        if (got < wanted)
            throw_short_read(file.get(), path, compared + got, length, "verify");
        if (m_prog_mode & kReverseBits)
            std::transform(expected.begin(), expected.begin() + got, expected.begin(), reverse_bits);
        read_data(start + compared, actual.data(), got);
        std::this_thread::yield();
        if (!std::equal(expected.begin(), expected.begin() + got, actual.begin()))
            return -1;
        m_progress_callback(Verify, compared, length);
        compared += got;
    }
    m_progress_callback(Verify, length, length);
    return 0;
}
