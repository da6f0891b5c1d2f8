#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

// Small helpers for a library that the program loads at run time instead of linking it.

// Opens `soname` with `flags`; on failure returns null and puts the loader's reason into `error`.
inline void* open_shared_library(const char* soname, int flags, std::string& error)
{
    void* handle = dlopen(soname, flags);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : std::string("cannot load ") + soname;
    }
    return handle;
}

// Looks `name` up in `handle` into `function`. A missing name is reported once, in `error`, by the first one
// that is missing, so a caller can resolve every entry point and check once.
template <typename Function>
void resolve_symbol(void* handle, const char* soname, const char* name, Function& function, std::string& error)
{
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr && error.empty())
        error = std::string("missing ") + name + " in " + soname;
    function = reinterpret_cast<Function>(symbol);
}

// A run-time library's entry points, or the reason they could not be loaded.
template <typename Library>
struct LoadedLibrary {
    Library library{};
    std::string error; // empty once loaded
};

// The library that `load` loads, loaded by the first caller, from any thread, while any other caller waits for
// that load. Never destroyed: a thread may still be loading it or calling it while the program exits. Throws
// std::runtime_error "<failure>: <reason>" when the library or one of its functions is missing.
template <typename Library, LoadedLibrary<Library> (*load)()>
const Library& load_once(const char* failure)
{
    static const LoadedLibrary<Library>& loaded = *new LoadedLibrary<Library>(load());
    if (!loaded.error.empty())
        throw std::runtime_error(std::string(failure) + ": " + loaded.error);
    return loaded.library;
}
