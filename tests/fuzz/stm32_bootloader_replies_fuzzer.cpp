// libFuzzer target: what a broken or hostile STM32 bootloader may answer. The engine synchronises and
// identifies the chip on a scripted port whose replies are the fuzzed bytes, then runs the operations the
// input picks. It must end every dialogue with a result, never a crash, an out-of-bounds access or a hang.
//
// Input: [port flags] [operations bit mask, 2 bytes] [address] [length] [first page] [page count]
//        [silence marker, 0: none] [replies...]
#include "flashers/stm32/bootloader.hpp"
#include "tests/flashers/stm32_scripted_port.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <vector>

namespace {

// The scripted port, but its replies come from the input, where a chosen marker byte stands for a read that
// times out (a device that stays silent there); and a device whose replies run out stays silent for a few
// reads, then answers NACK to everything, so that every retry loop of the engine ends instead of spinning
// until its wall-clock limit.
class FuzzPort final : public ScriptedPort {
public:
    FuzzPort(unsigned flags, const std::uint8_t* replies, std::size_t size, int silence_marker)
        : ScriptedPort(flags), m_replies(replies), m_size(size), m_silence_marker(silence_marker)
    {
    }

    int read(std::uint8_t* buffer, std::size_t n) override
    {
        for (std::size_t i = 0; i < n; ++i) {
            if (m_at == m_size) {
                if (m_silent_reads < kSilentReads) {
                    ++m_silent_reads;
                    return stm32::kPortTimedOut;
                }
                std::fill(buffer + i, buffer + n, kNack);
                return stm32::kPortOk;
            }
            const std::uint8_t byte = m_replies[m_at++];
            if (byte == m_silence_marker)
                return stm32::kPortTimedOut;
            buffer[i] = byte;
        }
        return stm32::kPortOk;
    }

private:
    static constexpr std::uint8_t kNack = 0x1F;
    static constexpr int kSilentReads = 4;
    const std::uint8_t* m_replies;
    std::size_t m_size;
    std::size_t m_at = 0;
    int m_silence_marker; // -1: none
    int m_silent_reads = 0;
};

// Bit 11 of the operations mask: synchronise with 0x7F first (on ports that want it).
constexpr unsigned kSendInit = 1u << 11;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 8;
    if (size < kHeader)
        return 0;
    const unsigned flags = data[0] & 0x3F;
    const unsigned operations = data[1] | data[2] << 8;
    const std::uint32_t address = 0x08000000u + data[3] * 4u;
    const unsigned length = data[4] + 1u; // 1 to 256, the engine's frame
    const std::uint32_t first_page = data[5];
    const std::uint32_t page_count = data[6];
    const int silence_marker = data[7] == 0 ? -1 : data[7];

    FuzzPort port(flags, data + kHeader, size - kHeader, silence_marker);
    const auto bl = stm32::Bootloader::init(port, operations & kSendInit);
    if (!bl)
        return 0;
    if (!bl->dev || bl->dev != stm32::find_device(bl->pid))
        std::abort();

    std::vector<std::uint8_t> buffer(length, 0xA5);
    std::uint32_t crc = 0;
    // Bits 0 to 10 of the operations mask, in this order.
    const std::function<void()> operations_in_order[] = {
        [&] { bl->read_memory(address, buffer.data(), length); },
        [&] { bl->write_memory(address, buffer.data(), length); },
        [&] { bl->write_memory(address + 1, buffer.data(), length); },
        [&] { bl->erase(first_page, page_count); },
        [&] { bl->erase(first_page, stm32::kMassErase); },
        [&] { bl->go(address); },
        [&] { bl->checksum(address, length * 4, crc); },
        [&] { bl->write_unprotect(); },
        [&] { bl->readout_protect(); },
        [&] { bl->readout_unprotect(); },
        [&] { bl->reset(); },
    };
    for (std::size_t bit = 0; bit < std::size(operations_in_order); ++bit)
        if (operations >> bit & 1)
            operations_in_order[bit]();
    return 0;
}
