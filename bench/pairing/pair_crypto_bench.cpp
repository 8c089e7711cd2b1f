// Cost of authenticating one request and signing its answer, the work every command adds on the
// server queue.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pairing/pair_crypto.h"

namespace kestrovane {
namespace {

const Bytes kKey(32, 0x5C);

// A typical signed request: device id, request id, timestamp, nonce and a ~60-byte command body.
std::vector<std::string> typicalRequest() {
    return {"5B0D1E2A-7C3F-4E21-9A0B-6D4E2F1C8A37", "a1b2c3d4-0001", "1700000000",
            "q83vEjRWeJCrze8SNFZ4kA==", R"({"op":"set","display":"DEL-41339-123456","code":16,"value":50})"};
}

void BM_Sign(benchmark::State& state) {
    const auto parts = typicalRequest();
    for (auto _ : state) benchmark::DoNotOptimize(PairCrypto::sign(kKey, parts));
}
BENCHMARK(BM_Sign);

void BM_VerifyValid(benchmark::State& state) {
    const auto parts = typicalRequest();
    const std::optional<std::string> mac = PairCrypto::sign(kKey, parts);
    for (auto _ : state) benchmark::DoNotOptimize(PairCrypto::verify(kKey, parts, mac));
}
BENCHMARK(BM_VerifyValid);

void BM_VerifyForged(benchmark::State& state) {
    const auto parts = typicalRequest();
    const std::optional<std::string> mac = PairCrypto::sign(Bytes(32, 0x01), parts);
    for (auto _ : state) benchmark::DoNotOptimize(PairCrypto::verify(kKey, parts, mac));
}
BENCHMARK(BM_VerifyForged);

// The same with the key made ready once, as the server keeps it per phone.
void BM_VerifyValidKeyReady(benchmark::State& state) {
    const auto parts = typicalRequest();
    const std::vector<std::string_view> views(parts.begin(), parts.end());
    const std::optional<std::string> mac = PairCrypto::sign(kKey, parts);
    const PairCrypto::MacKey key(kKey);
    for (auto _ : state) benchmark::DoNotOptimize(key.verify(views, mac));
}
BENCHMARK(BM_VerifyValidKeyReady);

// Signing the answer to a "state" request: its reply text is about 2.7 kB with three monitors.
const std::string kReplyText(2700, 'r');

void BM_SignReply(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PairCrypto::sign(kKey, {"res", "a1b2c3d4-0001", kReplyText}));
}
BENCHMARK(BM_SignReply);

void BM_SignReplyKeyReady(benchmark::State& state) {
    const PairCrypto::MacKey key(kKey);
    for (auto _ : state) {
        const std::string_view parts[] = {"res", "a1b2c3d4-0001", kReplyText};
        benchmark::DoNotOptimize(key.sign(parts));
    }
}
BENCHMARK(BM_SignReplyKeyReady);

void BM_Nonce(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PairCrypto::nonce());
}
BENCHMARK(BM_Nonce);

// Once per pairing, for scale.
void BM_DeriveKey(benchmark::State& state) {
    const auto mac = PairCrypto::PrivateKey::generate();
    const Bytes phone = PairCrypto::PrivateKey::generate().publicKey();
    for (auto _ : state) {
        benchmark::DoNotOptimize(PairCrypto::deriveKey(mac, phone, "5B0D1E2A-7C3F-4E21-9A0B-6D4E2F1C8A37",
                                                       "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    }
}
BENCHMARK(BM_DeriveKey);

}  // namespace
}  // namespace kestrovane

BENCHMARK_MAIN();
