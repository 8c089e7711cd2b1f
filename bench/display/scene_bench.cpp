// Applying a scene against one set, with real pauses: a scene that changes three controls on each
// of three monitors on three buses, and a single write to one monitor, interleaved in the same run
// so that a change in machine load hits both alike. Reported: the scene's time as a ratio to one
// set's (the goal is at most 4: the buses are written side by side, so a scene costs about its
// longest monitor's three writes).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"
#include "display/display_service.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "scratch_dir.h"
#include "sim/simulated_monitor.h"

namespace kestrovane {
namespace {

SimMonitorConfig typicalMonitor(int i) {
    SimMonitorConfig config;
    config.name = "sim" + std::to_string(i);
    config.serial = i + 1;
    config.capabilities = "(prot(monitor)type(lcd)vcp(10 12 14(05 08 0B) 60(0F 11) 62 87))";
    config.values = {{0x10, {70, 100}},    {0x12, {75, 100}}, {0x14, {5, 12}},
                     {0x60, {0x0F, 0x12}}, {0x62, {30, 100}}, {0x87, {50, 100}}};
    return config;
}

template <class Start>
double timed(Start start) {
    const auto begin = std::chrono::steady_clock::now();
    std::promise<void> done;
    start([&] { done.set_value(); });
    done.get_future().wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_SceneOfThreeControlsOnThreeBusesAgainstOneSet(benchmark::State& state) {
    bench::ScratchDir dir("kv-scene-bench");
    Defaults defaults(dir.path() / "defaults.json");
    // Each monitor on a bus of its own, every pause really slept.
    std::vector<std::shared_ptr<SimulatedMonitor>> sims;
    for (int i = 0; i < 3; ++i) sims.push_back(std::make_shared<SimulatedMonitor>(typicalMonitor(i)));
    DisplayService service(
        [&] {
            std::vector<std::shared_ptr<DDCDisplay>> displays;
            for (std::size_t i = 0; i < sims.size(); ++i) {
                const std::string id = "sim-" + std::to_string(i);
                displays.push_back(
                    std::make_shared<DDCDisplay>(DisplayInfo{id, id, 0, 0, 0}, sims[i], RealSleeper::instance()));
            }
            return displays;
        },
        defaults);
    service.setStatusSink([](const std::string&) {});
    timed([&](auto done) { service.refresh(false, done); });

    // What a task does after its completion (storing the kept values) must not land in the next
    // one's time: wait until the queue has finished it, untimed.
    auto settle = [&] { timed([&](auto done) { service.snapshot([done](auto) { done(); }); }); };
    double setTotal = 0, sceneTotal = 0;
    int writes = 0;
    std::int64_t step = 0;
    for (auto _ : state) {
        // New values every time, so that every write differs from the cache and is really sent.
        ++step;
        const std::int64_t v = 20 + step % 2 * 10;
        setTotal += timed([&](auto done) { service.set("sim-0", 0x10, v, [done](auto) { done(); }); });
        settle();
        DisplayService::Targets scene;
        for (int i = 0; i < 3; ++i) scene["sim-" + std::to_string(i)] = {{0x10, v + 1}, {0x12, v + 2}, {0x62, v + 3}};
        const double s = timed([&](auto done) {
            service.apply(scene, DisplayService::Origin::request, [&writes, done](DisplayService::BatchResult r) {
                writes += r.writes;
                done();
            });
        });
        settle();
        sceneTotal += s;
        state.SetIterationTime(s);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["set_ms"] = setTotal / n * 1e3;
    state.counters["scene_ms"] = sceneTotal / n * 1e3;
    state.counters["scene_over_set"] = sceneTotal / setTotal;
    state.counters["scene_writes"] = writes / n;
    std::promise<std::vector<DisplayService::LinkDetails>> links;
    service.linkDetails([&](auto d) { links.set_value(std::move(d)); });
    const auto details = links.get_future().get();
    for (std::size_t i = 0; i < details.size(); ++i) {
        state.counters["pause_us_" + std::to_string(i)] = details[i].writePauseMicros;
        state.counters["tx_" + std::to_string(i)] = static_cast<double>(details[i].transactions);
    }
}

BENCHMARK(BM_SceneOfThreeControlsOnThreeBusesAgainstOneSet)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
}  // namespace kestrovane

BENCHMARK_MAIN();
