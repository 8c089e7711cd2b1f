// A non-full refresh of three monitors whose features are already known, with real pauses: how much
// does the service add on top of the pauses the DDC/CI timing prescribes? Reported as the ratio of
// wall time to the sum of the pauses asked for (1.0 = nothing but the pauses).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"
#include "discovery/monitor_source.h"
#include "display/display_service.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "scratch_dir.h"
#include "sim/simulated_monitor.h"
#include "sim/simulated_source.h"

namespace kestrovane {
namespace {

// Sleeps for real and adds up what was asked.
class SummingSleeper final : public Sleeper {
public:
    void sleepMicros(std::uint32_t micros) override {
        asked_ += micros;
        RealSleeper::instance().sleepMicros(micros);
    }
    std::uint64_t asked() const { return asked_.load(); }

private:
    std::atomic<std::uint64_t> asked_{0};
};

// Three alike monitors of a typical kind: five of the watched codes listed (brightness, contrast,
// colour preset, input, picture mode), so each refresh makes five VCP reads per monitor.
std::vector<SimMonitorConfig> threeTypicalConfigs() {
    std::vector<SimMonitorConfig> configs;
    for (int i = 0; i < 3; ++i) {
        SimMonitorConfig config;
        config.name = "sim" + std::to_string(i);
        config.serial = i + 1;
        config.capabilities =
            "(prot(monitor)type(lcd)cmds(01 02 03 07 0C E3 F3)vcp(10 12 14(05 08 0B) 60(0F 11) DC(00 02)))";
        config.values = {{0x10, {70, 100}}, {0x12, {75, 100}}, {0x14, {5, 12}}, {0x60, {0x0F, 0x12}}, {0xDC, {2, 5}}};
        configs.push_back(std::move(config));
    }
    return configs;
}

std::vector<std::shared_ptr<SimulatedMonitor>> threeTypicalMonitors() {
    std::vector<std::shared_ptr<SimulatedMonitor>> sims;
    for (const SimMonitorConfig& config : threeTypicalConfigs())
        sims.push_back(std::make_shared<SimulatedMonitor>(config));
    return sims;
}

void refreshAndWait(DisplayService& service) {
    std::promise<void> done;
    service.refresh(false, [&] { done.set_value(); });
    done.get_future().wait();
}

void BM_NonFullRefreshOfThreeKnownMonitors(benchmark::State& state) {
    bench::ScratchDir dir("kv-display-bench");
    Defaults defaults(dir.path() / "defaults.json");
    SummingSleeper sleeper;

    // Every refresh finds its monitors through a monitor source, as the helper's do.
    SimulatedMonitorSource source(threeTypicalConfigs());
    DisplayService service([&] { return discoverDisplays(source, sleeper); }, defaults);
    // The pauses are summed over all buses; serial, their sum is what a refresh must take.
    service.setParallelBuses(false);
    // The first refresh learns the features (capability reads); it is not what is measured.
    refreshAndWait(service);

    const std::uint64_t askedBefore = sleeper.asked();
    double wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        refreshAndWait(service);
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        wall += seconds;
    }
    const double asked = static_cast<double>(sleeper.asked() - askedBefore) / 1e6;
    state.counters["pauses_s_per_refresh"] = asked / static_cast<double>(state.iterations());
    state.counters["wall_over_pauses"] = asked > 0 ? wall / asked : 0;
}

BENCHMARK(BM_NonFullRefreshOfThreeKnownMonitors)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Three monitors on three buses, refreshed one bus after another and then each bus by its own
// worker, against one monitor alone; all three in the same run, interleaved per iteration so that
// a change in machine load hits them alike. Full refreshes (capability string and values, the
// slowest kind) and real pauses. Reported: each refresh time as a ratio to one monitor's.
void BM_ThreeBusesSerialAndParallel(benchmark::State& state) {
    bench::ScratchDir dir("kv-display-bench");
    Defaults defaults(dir.path() / "defaults.json");
    SummingSleeper sleeper;
    std::vector<std::shared_ptr<SimulatedMonitor>> sims = threeTypicalMonitors();
    auto discoverFirst = [&](std::size_t count) {
        return [&sims, &sleeper, count] {
            std::vector<std::shared_ptr<DDCDisplay>> displays;
            for (std::size_t i = 0; i < count; ++i) {
                const std::string id = "sim-" + std::to_string(i);
                displays.push_back(std::make_shared<DDCDisplay>(DisplayInfo{id, id, 0, 0, 0}, sims[i], sleeper));
            }
            return displays;
        };
    };
    DisplayService one(discoverFirst(1), defaults);
    DisplayService serial(discoverFirst(3), defaults);
    serial.setParallelBuses(false);
    DisplayService parallel(discoverFirst(3), defaults);
    for (DisplayService* s : {&one, &serial, &parallel}) s->setStatusSink([](const std::string&) {});

    auto timeFull = [](DisplayService& service) {
        const auto start = std::chrono::steady_clock::now();
        std::promise<void> done;
        service.refresh(true, [&] { done.set_value(); });
        done.get_future().wait();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double oneTotal = 0, serialTotal = 0, parallelTotal = 0;
    for (auto _ : state) {
        const double a = timeFull(one);
        const double b = timeFull(serial);
        const double c = timeFull(parallel);
        oneTotal += a;
        serialTotal += b;
        parallelTotal += c;
        state.SetIterationTime(c);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["one_ms"] = oneTotal / n * 1e3;
    state.counters["serial_ms"] = serialTotal / n * 1e3;
    state.counters["parallel_ms"] = parallelTotal / n * 1e3;
    state.counters["serial_over_one"] = serialTotal / oneTotal;
    state.counters["parallel_over_one"] = parallelTotal / oneTotal;
}

BENCHMARK(BM_ThreeBusesSerialAndParallel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kestrovane

BENCHMARK_MAIN();
