#include "config/crypto_library.hpp"

#include "config/shared_library.hpp"

#include <string>

namespace {

// The soname of Debian's libssl3 (OpenSSL 3), which libcurl4 of the OpenSSL flavour links as well.
constexpr const char* crypto_soname = "libcrypto.so.3";

LoadedLibrary<CryptoLibrary> load_crypto()
{
    LoadedLibrary<CryptoLibrary> loaded;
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
    return load_once<CryptoLibrary, load_crypto>("Failed to load libcrypto");
}
