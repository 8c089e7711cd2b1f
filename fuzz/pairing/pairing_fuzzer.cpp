// Feeds arbitrary bytes to the two stored forms of pairing: the secrets file and the list of paired
// phones kept in the settings. Whatever decodes is encoded again and must decode to the same
// entries, so nothing the helper wrote itself is refused (and an unpairing forced) at the next start.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pairing/file_secret_store.h"
#include "pairing/pair_store.h"

namespace {

void secretsRoundTrip(std::string_view input) {
    using kestrovane::FileSecretStore;
    const auto first = FileSecretStore::parse(input);
    if (!first) return;
    const std::string written = FileSecretStore::serialize(*first);
    const auto again = FileSecretStore::parse(written);
    if (!again || *again != *first) std::abort();
    if (FileSecretStore::serialize(*again) != written) std::abort();
}

// Times go through a change of epoch on each side, so the last bits of a fractional or huge time
// may move by rounding; a time that moves by more, or stops being finite, is a fault.
bool sameTime(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    return std::fabs(a - b) <= 1e-9 * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
}

void devicesRoundTrip(std::string_view input) {
    using kestrovane::PairStore;
    const auto first = PairStore::decodeDevices(input);
    if (!first) return;
    const auto again = PairStore::decodeDevices(PairStore::encodeDevices(*first));
    if (!again || again->size() != first->size()) std::abort();
    for (std::size_t i = 0; i < first->size(); ++i) {
        const auto& a = (*first)[i];
        const auto& b = (*again)[i];
        if (a.id != b.id || a.name != b.name || !sameTime(a.pairedAt, b.pairedAt)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    secretsRoundTrip(input);
    devicesRoundTrip(input);
    return 0;
}
