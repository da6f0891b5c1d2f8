#include "config/crypto_library.hpp"

#include "config/shared_library.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// The soname of Debian's libssl3 (OpenSSL 3), which libcurl4 of the OpenSSL flavour links as well.
constexpr const char* crypto_soname = "libcrypto.so.3";

struct LoadedCrypto {
    CryptoLibrary library{};
    std::string error; // empty once loaded
};

LoadedCrypto load_crypto()
{
    LoadedCrypto loaded;
    // Never unloaded: libcurl's TLS shares this library and its state.
    void* handle = open_shared_library(crypto_soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE, loaded.error);
    if (handle == nullptr)
        return loaded;
    CryptoLibrary& library = loaded.library;
    resolve_symbol(handle, crypto_soname, "EVP_MD_CTX_new", library.md_ctx_new, loaded.error);
    resolve_symbol(handle, crypto_soname, "EVP_MD_CTX_free", library.md_ctx_free, loaded.error);
    resolve_symbol(handle, crypto_soname, "EVP_md5", library.md5, loaded.error);
    resolve_symbol(handle, crypto_soname, "EVP_DigestInit_ex", library.digest_init_ex, loaded.error);
    resolve_symbol(handle, crypto_soname, "EVP_DigestUpdate", library.digest_update, loaded.error);
    resolve_symbol(handle, crypto_soname, "EVP_DigestFinal_ex", library.digest_final_ex, loaded.error);
    return loaded;
}

} // namespace

const CryptoLibrary& CryptoLibrary::get()
{
    // Never destroyed: a digest may be taken on a worker thread while the program exits.
    static const LoadedCrypto& loaded = *new LoadedCrypto(load_crypto());
    if (!loaded.error.empty())
        throw std::runtime_error("Failed to load libcrypto: " + loaded.error);
    return loaded.library;
}
