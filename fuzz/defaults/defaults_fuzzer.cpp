// Feeds arbitrary bytes to the settings file loader. Whatever loads must be written back in a form
// that loads to the same values, and writing is stable from then on: a settings file the helper
// wrote itself is never one it would refuse (and keep aside) at the next start.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrovane::Defaults;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = Defaults::parse(input);
    if (!first) return 0;
    const std::string written = Defaults::serialize(*first);
    const auto again = Defaults::parse(written);
    if (!again || *again != *first) std::abort();
    if (Defaults::serialize(*again) != written) std::abort();
    return 0;
}
