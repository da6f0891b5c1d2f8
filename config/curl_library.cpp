#include "config/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// The soname of Debian's libcurl4 (OpenSSL flavour), the package the program depends on.
constexpr const char* curl_soname = "libcurl.so.4";

struct LoadResult {
    CurlLibrary library{};
    std::string error; // empty once loaded
};

std::once_flag load_once;
// Never destroyed: a background load may still be running while the program exits.
LoadResult& loaded = *new LoadResult;

template <typename Function>
void resolve(void* handle, const char* name, Function& function, std::string& error)
{
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr && error.empty())
        error = std::string("missing ") + name + " in " + curl_soname;
    function = reinterpret_cast<Function>(symbol);
}

void load()
{
    // Local: its symbols stay out of the global scope. Never unloaded: OpenSSL and GnuTLS keep state that
    // expects to live until the process ends.
    void* handle = dlopen(curl_soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* reason = dlerror();
        loaded.error = reason != nullptr ? reason : std::string("cannot load ") + curl_soname;
        return;
    }
    CurlLibrary& library = loaded.library;
    std::string error;
    resolve(handle, "curl_easy_init", library.easy_init, error);
    resolve(handle, "curl_easy_setopt", library.easy_setopt, error);
    resolve(handle, "curl_easy_perform", library.easy_perform, error);
    resolve(handle, "curl_easy_getinfo", library.easy_getinfo, error);
    resolve(handle, "curl_easy_cleanup", library.easy_cleanup, error);
    resolve(handle, "curl_easy_strerror", library.easy_strerror, error);
    // libcurl's global set-up is not thread-safe; done here once, before any handle exists.
    if (error.empty()) {
        auto* global_init = reinterpret_cast<CURLcode (*)(long)>(dlsym(handle, "curl_global_init"));
        if (global_init == nullptr || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            error = "curl_global_init failed";
    }
    loaded.error = error;
}

} // namespace

const CurlLibrary& CurlLibrary::get()
{
    std::call_once(load_once, load);
    if (!loaded.error.empty())
        throw std::runtime_error("Failed to initialize libcurl: " + loaded.error);
    return loaded.library;
}
