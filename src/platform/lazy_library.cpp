/*
 * Keeps the dlopen and dlsym calls here, so lazy_library.h needs no dlfcn.h.
 */
#include "platform/lazy_library.h"

#include <dlfcn.h>

namespace kestrovane {

void* openLibrary(const char* soname) {
    return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

void* LibrarySymbols::find(const char* name) const {
    return ::dlsym(handle_, name);
}

}  // namespace kestrovane
