#pragma once

#include <dlfcn.h>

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
