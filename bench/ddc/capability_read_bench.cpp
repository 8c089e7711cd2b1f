// A full capability read from the simulated monitor with real sleeping. The monitor answers at
// once, so the run time should be the prescribed pauses and little else: the "overhead" counter
// is wall time divided by the sum of the pauses the read asked for (1.0 = no overhead).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "ddc/ddc_display.h"
#include "platform/clock.h"
#include "sim/simulated_monitor.h"

namespace {

using namespace kestrovane;

// Published capability string of a Lenovo P44w-10 (398 bytes, the longest of our real samples).
const std::string kCapabilities =
    "(prot(monitor)type(lcd)model(P44w-10)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 08 10 12 14(01 05 06 08 0B 0C 0D) "
    "16 18 1A 52 60( 0F 11 12 13 14) 86(01 02 05 0B 0F 10) 95 96 A4 A5 AC AE B2 B6 C6 C8 C9 CC(02 03 04 05 06 09 0A "
    "0D) D6(01 04 05) DC(00 01 06 03 05 ) DF E0(00 01 02) EA(00 01) EC(00 01) ED(00 01) EF(00 01) F0(01 02 03 05 06) "
    "F1(01 0C 0D) F2(00 01) F4 F5(00 01 02) FD)mccs_ver(2.2)mswhql(1))";

class SummingSleeper final : public Sleeper {
public:
    explicit SummingSleeper(Sleeper& inner) : inner_(inner) {}
    void sleepMicros(std::uint32_t micros) override {
        total += micros;
        ++count;
        inner_.sleepMicros(micros);
    }
    std::uint64_t total = 0;
    std::uint64_t count = 0;

private:
    Sleeper& inner_;
};

void BM_CapabilityReadRealSleep(benchmark::State& state) {
    SimMonitorConfig config;
    config.name = "LEN P44w-10";
    config.capabilities = kCapabilities;
    auto monitor = std::make_shared<SimulatedMonitor>(config);
    SummingSleeper sleeper(RealSleeper::instance());
    DDCDisplay display(DisplayInfo{}, monitor, sleeper);

    double wallSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto text = display.capabilities();
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!text || *text != kCapabilities) state.SkipWithError("capability string not read back intact");
    }
    const double pauseSeconds = static_cast<double>(sleeper.total) / 1e6;
    state.counters["overhead"] = pauseSeconds > 0 ? wallSeconds / pauseSeconds : 0;
    state.counters["pauses"] = static_cast<double>(sleeper.count) / static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(kCapabilities.size());
}
BENCHMARK(BM_CapabilityReadRealSleep)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
