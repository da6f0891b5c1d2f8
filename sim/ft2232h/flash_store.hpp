#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace ft2232h {

// The memory array of a virtual flash chip. With a file it is that file mapped into memory, so every program
// and erase lands on disk at once and the contents survive the process (and a reconfigured bus). Without a
// file it lives in memory only. A new array is erased (all 0xFF).
class FlashStore {
public:
    // `file` empty: memory only. `seed`: bytes placed at address 0 when the file does not exist yet (or when
    // there is no file); longer than the array is an error.
    FlashStore(const std::filesystem::path& file, std::size_t size, std::span<const std::uint8_t> seed);
    ~FlashStore();
    FlashStore(const FlashStore&) = delete;
    FlashStore& operator=(const FlashStore&) = delete;

    std::span<std::uint8_t> bytes() { return {m_data, m_size}; }
    std::span<const std::uint8_t> bytes() const { return {m_data, m_size}; }
    // True when the contents came from an existing file.
    bool persisted() const { return m_persisted; }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_mapped = false;
    bool m_persisted = false;
    std::vector<std::uint8_t> m_memory;
};

} // namespace ft2232h
