#pragma once

#include <cstdint>
#include <optional>

namespace kestrovane {

// Audio properties are addressed the way the system audio object model addresses them: a selector
// and a scope, both four-character codes, and an element number (0 = the main element, 1 and 2 =
// the first two channels).
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

struct AudioSelector {
    static constexpr std::uint32_t defaultOutputDevice = fourCharCode("dOut");
    static constexpr std::uint32_t volumeScalar = fourCharCode("volm");
    static constexpr std::uint32_t mute = fourCharCode("mute");
};

struct AudioScope {
    static constexpr std::uint32_t global = fourCharCode("glob");
    static constexpr std::uint32_t output = fourCharCode("outp");
};

struct AudioAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    friend bool operator==(const AudioAddress&, const AudioAddress&) = default;
};

// The system audio object and the devices it names. Every call stands alone (no state is carried
// between calls by the caller), and every call may be made from any thread. A failed call is a
// result, never an exception: readers give nothing, writers give false.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // The id of the current default output device ('dOut' / 'glob' / 0 of the system object).
    virtual std::optional<std::uint32_t> defaultOutputDevice() = 0;

    virtual bool has(std::uint32_t device, AudioAddress address) = 0;
    // Whether the property can be written; nothing when the query itself failed.
    virtual std::optional<bool> isSettable(std::uint32_t device, AudioAddress address) = 0;

    // Reads of a 32-bit float or a 32-bit unsigned property; nothing on a non-zero status.
    virtual std::optional<float> getFloat(std::uint32_t device, AudioAddress address) = 0;
    virtual std::optional<std::uint32_t> getU32(std::uint32_t device, AudioAddress address) = 0;

    // Writes; true exactly when the write reported success.
    virtual bool setFloat(std::uint32_t device, AudioAddress address, float value) = 0;
    virtual bool setU32(std::uint32_t device, AudioAddress address, std::uint32_t value) = 0;
};

}  // namespace kestrovane
