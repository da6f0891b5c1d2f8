#include "config/curl_library.hpp"

#include "config/shared_library.hpp"

#include <dlfcn.h>

#include <string>

namespace {

// The soname of Debian's libcurl4 (OpenSSL flavour), the package the program depends on.
constexpr const char* curl_soname = "libcurl.so.4";

// Where libcurl's own dependency tree is searched first. The sanitizer runtimes refuse that (a library bound
// that way would bypass their interceptors), so their builds search the global scope first as usual.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELMOR_SANITIZED 1
#endif
#endif
#ifdef VELMOR_SANITIZED
constexpr int own_tree_first = 0;
#else
constexpr int own_tree_first = RTLD_DEEPBIND;
#endif

LoadedLibrary<CurlLibrary> load_curl()
{
    LoadedLibrary<CurlLibrary> loaded;
    // Local: its symbols stay out of the global scope. Never unloaded: OpenSSL and GnuTLS keep state that
    // expects to live until the process ends. Its own dependency tree first: every symbol that libcurl and its
    // two dozen libraries need is otherwise first looked for in each of the toolkit's hundred objects of the
    // global scope: the load then takes half again as long, and holds the loader lock, which the toolkit's
    // start-up needs now and then, for all of that time. The objects the tree shares with the program (the C
    // library among them) are the same loaded objects either way; only a library preloaded to replace one of
    // theirs no longer reaches them.
    void* handle =
        open_shared_library(curl_soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE | own_tree_first, loaded.error);
    if (handle == nullptr)
        return loaded;
    CurlLibrary& library = loaded.library;
    std::string& error = loaded.error;
    resolve_symbol(handle, curl_soname, "curl_easy_init", library.easy_init, error);
    resolve_symbol(handle, curl_soname, "curl_easy_setopt", library.easy_setopt, error);
    resolve_symbol(handle, curl_soname, "curl_easy_perform", library.easy_perform, error);
    resolve_symbol(handle, curl_soname, "curl_easy_getinfo", library.easy_getinfo, error);
    resolve_symbol(handle, curl_soname, "curl_easy_cleanup", library.easy_cleanup, error);
    resolve_symbol(handle, curl_soname, "curl_easy_strerror", library.easy_strerror, error);
    CURLcode (*global_init)(long) = nullptr;
    resolve_symbol(handle, curl_soname, "curl_global_init", global_init, error);
    // libcurl's global set-up is not thread-safe; done here once, before any handle exists.
    if (error.empty() && global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        error = "curl_global_init failed";
    return loaded;
}

} // namespace

const CurlLibrary& CurlLibrary::get()
{
    return load_once<CurlLibrary, load_curl>("Failed to initialize libcurl");
}
