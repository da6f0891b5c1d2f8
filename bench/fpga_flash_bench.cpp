// Time of one FPGA flash (FpgaFlasher, default 1 MiB image) through the real libftdi on the virtual bridge with
// wire timing on: the synchronous bit-bang sample clock (3 MHz), the 1 ms latency timer that every echo read
// waits for, and the W25Q32JV's typical page-program and block-erase times. Prints the absolute time and its
// ratio to the time that the reference sequence of chunks, polls and flash operations needs on the same model
// (goal: at most 1.1). The reference is built from the cost of each USB primitive measured in this run on a
// raw libftdi channel of the same bridge, before, during and after the flash, so load on the machine shows on
// both sides.
//
//   bench_fpga_flash [image KiB]
#include "bench/bench_result.hpp"
#include "flashers/fpga_flasher.hpp"
#include "flashers/ftdi_context_owner.hpp"
#include "sim/ft2232h/emulator.hpp"
#include "sim/ft2232h/spi_nor_chips.hpp"
#include "tests/support/temp_dir.hpp"

#include <ftdi.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kVid = 0x0403, kPid = 0x6010, kChannelB = 2;
constexpr const char* kChip = "W25Q32JV";

// The reference sequence's fixed figures: bit-bang chunks of 256 samples, 16 samples per byte plus one,
// 2096-byte verify reads, 64 KiB sectors, 256-byte pages, status polls 100 ms apart, and the settling waits
// (100 ms after opening, after holding the FPGA in reset, and after each of the three restart steps).
constexpr int kChunk = 256;
constexpr int kVerifyChunk = 2096;
constexpr int kSector = 0x10000;
constexpr int kPage = 256;
constexpr double kPoll = 0.100;
constexpr double kSettleWaits = 5 * 0.100;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration_cast<Seconds>(Clock::now() - start).count();
}

// The cost of the USB primitives the sequence is made of.
struct Costs {
    double drain = 0;  // a read with nothing pending (returns when the latency timer runs out)
    double echo = 0;   // a short write and the read of its echo
    double chunk = 0;  // 256 samples written and their echo read
    double flush = 0;  // purging both buffers
};

// Measures the primitives on channel A of the same bridge (nothing is wired there), in synchronous bit-bang
// mode with a 1 ms latency timer like the flasher's channel B: before, during (from the flasher's progress
// reports, a few rounds every couple of seconds) and after the flash, so that the machine's load over the
// minutes of the run weighs on both sides of the ratio. Keeps the sums of all rounds.
class PrimitiveProbe {
public:
    PrimitiveProbe() : m_owner(ftdi_new()), m_samples(kChunk, 0x0C), m_echo(kChunk)
    {
        ftdi_context* ftdi = m_owner.get();
        ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
        ftdi_set_interface(ftdi, INTERFACE_A);
        if (ftdi_usb_open(ftdi, kVid, kPid) < 0) {
            std::fprintf(stderr, "cannot open the virtual bridge\n");
            std::exit(1);
        }
        ftdi_set_latency_timer(ftdi, 1);
        ftdi_set_bitmode(ftdi, 0x4F, BITMODE_SYNCBB);
        ftdi_set_baudrate(ftdi, 750000);
    }
    ~PrimitiveProbe() { ftdi_disable_bitbang(m_owner.get()); }

    // Runs `rounds` of each primitive; returns the time it took.
    double sample(int rounds)
    {
        ftdi_context* ftdi = m_owner.get();
        const auto began = Clock::now();
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i)
            ftdi_read_data(ftdi, m_echo.data(), kChunk);
        m_sum.drain += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            ftdi_write_data(ftdi, m_samples.data(), 1);
            read_all(1);
        }
        m_sum.echo += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            ftdi_write_data(ftdi, m_samples.data(), kChunk);
            read_all(kChunk);
        }
        m_sum.chunk += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < rounds; ++i)
            ftdi_tcioflush(ftdi);
        m_sum.flush += seconds_since(start);
        m_rounds += rounds;
        return seconds_since(began);
    }

    Costs mean() const
    {
        const double n = m_rounds;
        return {m_sum.drain / n, m_sum.echo / n, m_sum.chunk / n, m_sum.flush / n};
    }

private:
    void read_all(int count)
    {
        int got = 0;
        while (got < count) {
            const int r = ftdi_read_data(m_owner.get(), m_echo.data() + got, count - got);
            if (r < 0)
                std::exit(1);
            got += r;
        }
    }

    FtdiContextPtr m_owner;
    std::vector<unsigned char> m_samples, m_echo;
    Costs m_sum;
    int m_rounds = 0;
};

// The reference sequence on the model, step by step, keeping time: every flash command framed by two chip
// select samples, every SPI transfer drained, purged and sent in 256-sample chunks that each wait for their
// echo, program and erase followed by status polls until the flash's busy time is over.
class ReferenceSequence {
public:
    ReferenceSequence(const Costs& costs, const ft2232h::SpiNorChip& chip) : m_costs(costs), m_chip(chip) {}

    double flash_time(int length)
    {
        m_t = kSettleWaits;
        gpio();                 // deselect, FPGA running (opening)
        gpio();                 // hold the FPGA in reset
        command(1);             // power up
        command(4);             // JEDEC id
        const int total = (length + kSector - 1) / kSector * kSector;
        for (int sector = 0; sector < total; sector += kSector) {
            command(1);         // write enable
            const double started = operation(4, 0);
            wait_ready(started + seconds(m_chip.erase_64k));
        }
        for (int written = 0; written < length; written += kPage) {
            command(1);
            const double started = operation(4, std::min(kPage, length - written));
            wait_ready(started + seconds(m_chip.page_program));
        }
        for (int compared = 0; compared < length; compared += kVerifyChunk) {
            gpio();
            transfer(4);
            transfer(std::min(kVerifyChunk, length - compared));
            gpio();
        }
        gpio();
        gpio();
        gpio();                 // restart the FPGA
        return m_t;
    }

private:
    static double seconds(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1e6; }

    void gpio() { m_t += m_costs.drain + m_costs.echo; }

    void transfer(int bytes)
    {
        const int samples = 16 * bytes + 1;
        m_t += m_costs.drain + m_costs.flush + (samples / kChunk) * m_costs.chunk + (samples % kChunk ? m_costs.echo : 0);
    }

    void command(int bytes)
    {
        gpio();
        transfer(bytes);
        gpio();
    }

    // A command of `header` bytes and `data` bytes; returns when the flash starts working (chip select rises).
    double operation(int header, int data)
    {
        gpio();
        transfer(header);
        if (data > 0)
            transfer(data);
        const double started = m_t + m_costs.drain;
        gpio();
        return started;
    }

    void wait_ready(double ready_at)
    {
        for (;;) {
            gpio();
            const double sampled = m_t + m_costs.drain + m_costs.flush;
            transfer(2);
            gpio();
            if (sampled >= ready_at)
                return;
            m_t += kPoll;
        }
    }

    const Costs& m_costs;
    const ft2232h::SpiNorChip& m_chip;
    double m_t = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const int kib = argc > 1 ? std::atoi(argv[1]) : 1024;
    const int length = kib * 1024;

    TempDir dir;
    const nlohmann::json bus = {
        {"wire_timing", true},
        {"bridges", {{{"name", "unit"}, {"bus", 1}, {"ports", {5}}, {"channel_b", {{"device", "fpga-flash"}, {"chip", kChip}}}}}}};
    ft2232h::Emulator::instance().configure(bus, dir.path() / "state");

    std::string image = "\xAA\x99\x55\x66VELMOR-VERSION=9.9.9";
    image.push_back('\0');
    image += pattern_bytes(static_cast<std::size_t>(length) - image.size(), 42);
    image.back() = 0x5A; // no blank block at the end: every byte is programmed
    const std::string path = dir.write("image.bin", image).string();

    PrimitiveProbe probe;
    probe.sample(100);

    FpgaFlasher flasher(kVid, kPid, kChannelB, "1-5");
    double phase_start[3] = {0, 0, 0};
    double probing = 0; // time spent measuring primitives during the flash, not counted as the flasher's
    auto next_probe = Clock::now();
    const auto start = Clock::now();
    flasher.set_progress_callback([&](IFlasher::State state, int, int, int, bool) {
        const int phase = state == IFlasher::Erasing ? 0 : state == IFlasher::Programming ? 1 : 2;
        if (phase_start[phase] == 0)
            phase_start[phase] = seconds_since(start) - probing;
        if (Clock::now() >= next_probe) {
            probing += probe.sample(5);
            next_probe = Clock::now() + std::chrono::seconds(2);
        }
    });
    std::fflush(stdout);
    flasher.flash(path);
    const double measured = seconds_since(start) - probing;
    probe.sample(100);

    const Costs costs = probe.mean();
    const double reference = ReferenceSequence(costs, ft2232h::spi_nor_chip(kChip)).flash_time(length);
    // The same sequence with every read taking exactly the 1 ms latency timer: the model's own time.
    const double nominal = ReferenceSequence(Costs{0.001, 0.001, 0.001, 0}, ft2232h::spi_nor_chip(kChip)).flash_time(length);

    fmt::print("primitives over the run: empty read {:.3f} ms, echo {:.3f} ms, 256-sample chunk {:.3f} ms, purge "
               "{:.3f} ms (measuring took {:.1f} s during the flash, not counted)\n",
               costs.drain * 1e3, costs.echo * 1e3, costs.chunk * 1e3, costs.flush * 1e3, probing);
    fmt::print("FPGA flash of {} KiB: {:.1f} s (erase {:.1f} s, program {:.1f} s, verify {:.1f} s)\n", kib, measured,
               phase_start[1] - phase_start[0], phase_start[2] - phase_start[1], measured - phase_start[2]);
    fmt::print("reference sequence on the same model: {:.1f} s (with exactly 1 ms per read: {:.1f} s)\n", reference,
               nominal);
    fmt::print("ratio measured / reference: {:.3f} (goal: at most 1.1)\n", measured / reference);
    print_bench_result(fmt::format("FPGA flash of {} KiB vs the reference sequence on the model", kib), measured,
                       reference, "s", 1.1);
    return 0;
}
