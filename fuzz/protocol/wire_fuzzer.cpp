// Feeds arbitrary bytes to every decoder the server and the command-line client run on peer input.
// Whatever decodes is encoded again and must decode to an equal value: writing and reading agree.
// The direct writers must give the tree dump's text byte for byte, and the quick reader of
// envelopes and commands must give the full parser's outcome.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/json_read.h"
#include "protocol/vcp_feature.h"
#include "protocol/wire.h"

namespace {

template <typename Decode>
void roundTrip(std::string_view input, Decode decode) {
    auto first = decode(input);
    if (!first) return;
    const std::string text = kestrovane::encode(*first);
    if (text != kestrovane::dumpCompact(kestrovane::toJson(*first))) std::abort();
    auto again = decode(text);
    if (!again || !(*again == *first)) std::abort();
}

template <typename FromJson, typename Decode>
void sameAsFullParser(std::string_view input, Decode decode, FromJson fromJson) {
    auto json = kestrovane::json_read::parse(input);
    const auto full = json ? fromJson(*json) : std::nullopt;
    if (decode(input) != full) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    roundTrip(input, kestrovane::decodeEnvelope);
    roundTrip(input, kestrovane::decodeCommand);
    roundTrip(input, kestrovane::decodeReply);
    roundTrip(input, kestrovane::decodeMacState);
    roundTrip(input, kestrovane::decodeDisplayState);

    sameAsFullParser(input, kestrovane::decodeEnvelope,
                     [](const nlohmann::json& j) { return kestrovane::envelopeFromJson(j); });
    sameAsFullParser(input, kestrovane::decodeCommand,
                     [](const nlohmann::json& j) { return kestrovane::commandFromJson(j); });

    if (auto features = kestrovane::decodeFeatures(input)) {
        auto again = kestrovane::decodeFeatures(kestrovane::encodeFeatures(*features));
        if (!again || *again != *features) std::abort();
    }
    return 0;
}
