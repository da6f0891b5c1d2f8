// Write and verify of a 64 KiB image into the virtual STM32F40x over the virtual FT2232H bridge with wire
// timing on (115200 8E1 characters take their wire time, the chip's latency timer holds short answers, the
// flash takes its program and erase times). Prints the time against the least the job can take: the wire time
// of every byte the protocol must move plus the flash's own erase and program time.
#include "bench/bench_result.hpp"
#include "flashers/stm32/mcuflash.hpp"
#include "flashers/stm32/output_capture.hpp"
#include "flashers/stm32/port.hpp"
#include "sim/ft2232h/emulator.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kBaud = 115200;
constexpr double kBitsPerCharacter = 11; // 8E1: start, 8 data, parity, stop
constexpr std::size_t kImageSize = 64 * 1024;
constexpr std::size_t kBlock = 256;

// F40x flash figures (RM0090 / datasheet, as the bootloader programs: byte by byte): 256 bytes in about
// 4.1 ms; a 16 KiB sector erases in about 400 ms. The image covers sectors 0 to 3.
constexpr double kProgram256Seconds = 0.0041;
constexpr double kSectorEraseSeconds = 0.400;
constexpr int kSectors = 4;

struct Exchange {
    std::size_t to_device, to_host;
};

// The bytes of one run of "mcuflash -b 115200 -v -R -w image", by protocol step (AN3155).
std::vector<Exchange> protocol_bytes()
{
    std::vector<Exchange> steps = {
        {1, 1},             // 0x7F, ACK
        {2, 5},             // Get Version: ACK, version, two option bytes, ACK
        {2, 15},            // Get: ACK, N, version, 11 commands, ACK
        {2, 5},             // Get ID: ACK, N, two id bytes, ACK
        {2, 1},             // Extended Erase
        {2 + 2 * kSectors + 1, 1}, // count, sector numbers, checksum
    };
    for (std::size_t block = 0; block < kImageSize / kBlock; ++block) {
        steps.push_back({2, 1});              // Write Memory
        steps.push_back({5, 1});              // address, checksum
        steps.push_back({1 + kBlock + 1, 1}); // count, data, checksum
        steps.push_back({2, 1});              // Read Memory
        steps.push_back({5, 1});              // address, checksum
        steps.push_back({2, 1 + kBlock});     // count and complement; ACK, data
    }
    steps.push_back({2, 1});          // reset: Write Memory of the RAM routine
    steps.push_back({5, 1});
    steps.push_back({1 + 24 + 1, 1});
    steps.push_back({2, 1});          // Go
    steps.push_back({5, 1});
    return steps;
}

double reference_seconds()
{
    std::size_t bytes = 0;
    for (const auto& step : protocol_bytes())
        bytes += step.to_device + step.to_host;
    const double wire = static_cast<double>(bytes) * kBitsPerCharacter / kBaud;
    const double flash = kSectors * kSectorEraseSeconds + (kImageSize / kBlock) * kProgram256Seconds;
    std::printf("protocol bytes: %zu (wire %.2f s), flash erase + program: %.2f s\n", bytes, wire, flash);
    return wire + flash;
}

double timed_write(const std::filesystem::path& image, const std::filesystem::path& state)
{
    std::filesystem::remove_all(state);
    ft2232h::Emulator::instance().configure(
        {{"wire_timing", true},
         {"bridges", {{{"name", "bench"}, {"bus", 1}, {"ports", {4}},
                       // Blank, so the bootloader is reached through the BOOT0 strap.
                       {"channel_a",
                        {{"device", "stm32"}, {"product_id", "0x413"}, {"boot0", true}, {"identity", {{"model", "BENCH"}}}}}}}}},
        state);
    std::string args[] = {"mcuflash", "-b", "115200", "-v", "-R", "-w", image.string(), "0x0403:0x6010:1/1-4"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(),
                    args[5].data(), args[6].data(), args[7].data(), nullptr};
    int result = 1;
    const auto started = std::chrono::steady_clock::now();
    {
        stm32::OutputCapture quiet(stdout, [](const std::string&) {});
        result = stm32::mcuflash_main(8, argv);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (result != 0)
        std::printf("mcuflash failed\n");
    return seconds;
}

} // namespace

int main()
{
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("velmor-stm32-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::vector<char> image(kImageSize);
    std::mt19937 random(42);
    for (auto& b : image)
        b = static_cast<char>(random());
    image[0] = 0x00, image[1] = 0x00, image[2] = 0x02, image[3] = 0x20; // initial stack: not HEX, not blank
    const auto path = dir / "image.bin";
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));

    const double reference = reference_seconds();
    stm32::set_serial_tuning(true);
    const double tuned = timed_write(path, dir / "state-tuned");
    stm32::set_serial_tuning(false);
    const double untuned = timed_write(path, dir / "state-untuned");
    stm32::set_serial_tuning(true);

    std::printf("reference (wire + flash): %.2f s\n", reference);
    std::printf("write+verify 64 KiB, latency timer 1 ms, polling without sleeps: %.2f s, ratio %.3f (goal 1.15)\n",
                tuned, tuned / reference);
    std::printf("write+verify 64 KiB, latency timer as the chip has it, 10 ms polling: %.2f s, ratio %.3f\n",
                untuned, untuned / reference);
    print_bench_result("STM32 write+verify 64 KiB vs wire + flash time", tuned, reference, "s", 1.15);
    print_bench_result("STM32 write+verify 64 KiB, untuned latency/polling, vs wire + flash", untuned, reference, "s", 0);
    std::filesystem::remove_all(dir);
    return 0;
}
