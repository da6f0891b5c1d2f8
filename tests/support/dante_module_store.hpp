#pragma once

#include <filesystem>
#include <fstream>
#include <string>

// The MD5 of the image the virtual Dante module last stored in its --store-dir (its flash.md5); empty when it
// has stored none.
inline std::string dante_module_stored_digest(const std::filesystem::path& store_dir)
{
    std::ifstream in(store_dir / "flash.md5");
    std::string digest;
    in >> digest;
    return digest;
}
