#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "capabilities/capability_parser.h"

namespace {

// The longest capability string among the real monitors in the fixtures (Lenovo P44w-10).
const std::string kLongest =
    "(prot(monitor)type(lcd)model(P44w-10)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 08 10 12 14(01 05 06 08 0B 0C 0D) "
    "16 18 1A 52 60( 0F 11 12 13 14) 86(01 02 05 0B 0F 10) 95 96 A4 A5 AC AE B2 B6 C6 C8 C9 CC(02 03 04 05 06 09 0A "
    "0D) D6(01 04 05) DC(00 01 06 03 05 ) DF E0(00 01 02) EA(00 01) EC(00 01) ED(00 01) EF(00 01) F0(01 02 03 05 06) "
    "F1(01 0C 0D) F2(00 01) F4 F5(00 01 02) FD)mccs_ver(2.2)mswhql(1))";

void BM_ParseLongestRealString(benchmark::State& state) {
    for (auto _ : state) {
        auto result = kestrovane::CapabilityParser::parse(kLongest);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLongest.size()));
}
BENCHMARK(BM_ParseLongestRealString);

// The largest text a capability read can collect (just over 4 KiB), filled with codes and lists.
void BM_ParseLargestPossibleString(benchmark::State& state) {
    std::string text = "vcp(";
    for (int code = 0; text.size() < 4096; code = (code + 1) % 256) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "%02X(01 02 03 04) ", code);
        text += piece;
    }
    text += ")";
    for (auto _ : state) {
        auto result = kestrovane::CapabilityParser::parse(text);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseLargestPossibleString);

}  // namespace
BENCHMARK_MAIN();
