#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ddc/i2c_transport.h"

namespace kestrovane {

// The three operating-system entry points through which I2C traffic reaches a monitor on a Mac,
// resolved at run time from the IOKit framework. Each value is computed on first use, exactly
// once, safely from any thread; the library is never closed. Where the framework does not exist
// (every Linux machine) all of them are null, and every transfer through them fails.
namespace AV {

// (allocator or null, registry entry) -> retained service object or null.
using CreateFn = void* (*)(const void* allocator, std::uint32_t service);
// (service, chip address, offset, buffer, length) -> 0 on success.
using ReadFn = std::int32_t (*)(void* service, std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer,
                                std::uint32_t length);
using WriteFn = ReadFn;

inline constexpr const char* kLibraryPath = "/System/Library/Frameworks/IOKit.framework/IOKit";
inline constexpr const char* kCreateSymbol = "IOAVServiceCreateWithService";
inline constexpr const char* kReadSymbol = "IOAVServiceReadI2C";
inline constexpr const char* kWriteSymbol = "IOAVServiceWriteI2C";

void* handle();
CreateFn create();
ReadFn read();
WriteFn write();

// The dynamic-loader calls the entry points are resolved with; the process uses dlopen/dlsym,
// tests pass a recording double.
class Loader {
public:
    virtual ~Loader() = default;
    virtual void* open(const char* path, int mode) = 0;
    virtual void* symbol(void* handle, const char* name) = 0;
};

struct EntryPoints {
    void* handle = nullptr;
    CreateFn create = nullptr;
    ReadFn read = nullptr;
    WriteFn write = nullptr;
};

// Opens the library with RTLD_NOW and looks up the three symbols; when the library cannot be
// opened no symbol is looked up and all four values are null.
EntryPoints resolve(Loader& loader);

}  // namespace AV

// I2C traffic through the resolved entry points, for one service object. A null service object or
// a missing entry point makes every transfer fail with a non-zero status; nothing null is called.
class MacAVTransport final : public I2CTransport {
public:
    // Takes over one reference to `service`; `release` (if given) drops it on destruction.
    explicit MacAVTransport(void* service, std::function<void(void*)> release = {});
    ~MacAVTransport() override;
    MacAVTransport(const MacAVTransport&) = delete;
    MacAVTransport& operator=(const MacAVTransport&) = delete;

    int write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes, std::uint32_t length) override;
    int read(std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) override;

private:
    void* service_;
    std::function<void(void*)> release_;
};

}  // namespace kestrovane
