// Feeds arbitrary bytes to every decoder the server and the command-line client run on peer input.
// Whatever decodes is encoded again and must decode to an equal value: writing and reading agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/vcp_feature.h"
#include "protocol/wire.h"

namespace {

template <typename Decode>
void roundTrip(std::string_view input, Decode decode) {
    auto first = decode(input);
    if (!first) return;
    auto again = decode(kestrovane::encode(*first));
    if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    roundTrip(input, kestrovane::decodeEnvelope);
    roundTrip(input, kestrovane::decodeCommand);
    roundTrip(input, kestrovane::decodeReply);
    roundTrip(input, kestrovane::decodeMacState);

    if (auto features = kestrovane::decodeFeatures(input)) {
        auto again = kestrovane::decodeFeatures(kestrovane::encodeFeatures(*features));
        if (!again || *again != *features) std::abort();
    }
    return 0;
}
