#pragma once

#include <mutex>

namespace kestrovane {

// A shared library loaded on first use instead of linked, for the client libraries that drag in
// a stack of their own (the sound server's, the keyring's): a run that never needs one maps none
// of it. Its functions come from a table, one member per function, typed after the library's own
// header: list them once with an X-macro and let KV_LIBRARY_FUNCTION and KV_LIBRARY_RESOLVE make
// the members and look them up.
//
//   #define SOUND_FUNCTIONS(X) X(pa_context_new) X(pa_context_unref)
//   struct SoundFunctions { SOUND_FUNCTIONS(KV_LIBRARY_FUNCTION) };
//   LazyLibrary<SoundFunctions> sound("libpulse.so.0",
//       [](SoundFunctions& table, LibrarySymbols& symbols) { SOUND_FUNCTIONS(KV_LIBRARY_RESOLVE) });
//   if (sound.load()) sound.functions().pa_context_new(...);
//
// Nothing is looked up before load(); load() opens the library once per object (from any thread,
// the first caller does the work) and succeeds only when every function was found. A library that
// is missing or lacks a function counts as absent for good, and its callers act as on a machine
// without it. The handle is never closed: functions handed out stay callable until the process
// ends.

// Looks up the functions of one opened library for LazyLibrary's resolver.
class LibrarySymbols {
public:
    explicit LibrarySymbols(void* handle) : handle_(handle) {}

    // Sets `slot` to the library's function `name`, or to null when it has none.
    template <class Function>
    void resolve(Function*& slot, const char* name) {
        slot = reinterpret_cast<Function*>(find(name));
        if (slot == nullptr) complete_ = false;
    }
    // Whether every function asked for so far was found.
    bool complete() const { return complete_; }

private:
    void* find(const char* name) const;

    void* handle_;
    bool complete_ = true;
};

// Opens `soname` (RTLD_NOW | RTLD_LOCAL); null when it cannot be loaded.
void* openLibrary(const char* soname);

template <class Table>
class LazyLibrary {
public:
    using Resolver = void (*)(Table& table, LibrarySymbols& symbols);

    constexpr LazyLibrary(const char* soname, Resolver resolver) : soname_(soname), resolver_(resolver) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // True when the library is loaded with every function of the table; tried once.
    bool load() {
        std::call_once(once_, [this] {
            void* handle = openLibrary(soname_);
            if (handle == nullptr) return;
            LibrarySymbols symbols(handle);
            Table table;
            resolver_(table, symbols);
            // A handle with a function missing stays open: unloading a half-used library buys nothing.
            if (!symbols.complete()) return;
            table_ = table;
            loaded_ = true;
        });
        return loaded_;
    }

    // The functions; only after load() returned true (before, every member is null).
    const Table& functions() const { return table_; }

private:
    const char* soname_;
    Resolver resolver_;
    std::once_flag once_;
    bool loaded_ = false;
    Table table_{};
};

}  // namespace kestrovane

// One member of a function table, typed after the library's declaration of `name`.
#define KV_LIBRARY_FUNCTION(name) decltype(&::name) name = nullptr;
// Inside a LazyLibrary resolver (parameters `table` and `symbols`): looks up `name`.
#define KV_LIBRARY_RESOLVE(name) symbols.resolve(table.name, #name);
