#pragma once

#include <filesystem>
#include <string>

// `size` bytes that look random but are the same for the same seed.
std::string pattern_bytes(std::size_t size, unsigned seed);

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Writes `content` to the relative path `name` (creating folders) and returns the full path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path m_path;
};
