#include "ddc/mac/mac_av.h"

#include <dlfcn.h>

#include <utility>
#include <vector>

namespace kestrovane {

namespace AV {

namespace {

class SystemLoader final : public Loader {
public:
    void* open(const char* path, int mode) override { return ::dlopen(path, mode); }
    void* symbol(void* h, const char* name) override { return ::dlsym(h, name); }
};

template <typename Fn>
Fn symbolAs(Loader& loader, void* h, const char* name) {
    // dlsym hands back data pointers; POSIX guarantees the round trip to a function pointer.
    return reinterpret_cast<Fn>(loader.symbol(h, name));
}

// Resolving any function pointer first resolves the handle; the function-local statics make each
// value computed once and safely from any thread.
void* resolvedHandle() {
    static void* const h = [] {
        SystemLoader loader;
        return loader.open(kLibraryPath, RTLD_NOW);
    }();
    return h;
}

template <typename Fn>
Fn resolvedSymbol(const char* name) {
    void* h = resolvedHandle();
    if (h == nullptr) return nullptr;
    SystemLoader loader;
    return symbolAs<Fn>(loader, h, name);
}

}  // namespace

EntryPoints resolve(Loader& loader) {
    EntryPoints points;
    points.handle = loader.open(kLibraryPath, RTLD_NOW);
    if (points.handle == nullptr) return points;
    points.create = symbolAs<CreateFn>(loader, points.handle, kCreateSymbol);
    points.read = symbolAs<ReadFn>(loader, points.handle, kReadSymbol);
    points.write = symbolAs<WriteFn>(loader, points.handle, kWriteSymbol);
    return points;
}

void* handle() {
    return resolvedHandle();
}

CreateFn create() {
    static const CreateFn fn = resolvedSymbol<CreateFn>(kCreateSymbol);
    return fn;
}

ReadFn read() {
    static const ReadFn fn = resolvedSymbol<ReadFn>(kReadSymbol);
    return fn;
}

WriteFn write() {
    static const WriteFn fn = resolvedSymbol<WriteFn>(kWriteSymbol);
    return fn;
}

}  // namespace AV

namespace {
constexpr int kUnavailable = -1;
}

MacAVTransport::MacAVTransport(void* service, std::function<void(void*)> release)
    : service_(service), release_(std::move(release)) {}

MacAVTransport::~MacAVTransport() {
    if (service_ != nullptr && release_) release_(service_);
}

int MacAVTransport::write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes,
                          std::uint32_t length) {
    AV::WriteFn fn = AV::write();
    if (fn == nullptr || service_ == nullptr) return kUnavailable;
    // The entry point takes a writable buffer even for sending; hand it a copy rather than cast
    // away the caller's const.
    std::vector<std::uint8_t> copy(bytes, bytes + length);
    return fn(service_, chip, dataAddress, copy.data(), length);
}

int MacAVTransport::read(std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) {
    AV::ReadFn fn = AV::read();
    if (fn == nullptr || service_ == nullptr) return kUnavailable;
    return fn(service_, chip, offset, buffer, length);
}

}  // namespace kestrovane
