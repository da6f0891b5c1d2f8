#pragma once

#include <curl/curl.h>

// libcurl's entry points, loaded at run time. With its TLS, Kerberos, LDAP and SSH libraries libcurl is about
// two dozen shared objects; linked directly, every one of them is mapped and relocated before the first window
// appears, and sits in the global symbol scope that every later symbol lookup of the toolkit walks through.
// Loaded with dlopen and kept local, it stays out of that scope; the program starts the load on another thread,
// beside the toolkit's start-up.
struct CurlLibrary {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);

    // The loaded library; loads it on the first call, from any thread, once (a call made meanwhile waits for
    // that load). Throws std::runtime_error "Failed to initialize libcurl: ..." with the loader's reason when
    // the library or a function is missing.
    static const CurlLibrary& get();
};
