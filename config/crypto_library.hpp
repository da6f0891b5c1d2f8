#pragma once

#include <openssl/evp.h>

#include <cstddef>

// The message-digest entry points of OpenSSL's libcrypto, loaded at run time. The program needs them only to
// check downloaded firmware files, and linked directly the library's four megabytes would be mapped and
// relocated before the first window appears. libcurl depends on the same library, so once the download library
// is loaded this finds it already in the process.
struct CryptoLibrary {
    EVP_MD_CTX* (*md_ctx_new)();
    void (*md_ctx_free)(EVP_MD_CTX*);
    const EVP_MD* (*md5)();
    int (*digest_init_ex)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
    int (*digest_update)(EVP_MD_CTX*, const void*, std::size_t);
    int (*digest_final_ex)(EVP_MD_CTX*, unsigned char*, unsigned int*);

    // The loaded library; loads it on the first call, from any thread, once. Throws std::runtime_error
    // "Failed to load libcrypto: ..." with the loader's reason when the library or a function is missing.
    static const CryptoLibrary& get();
};
