// Each monitor at its own pace, with real pauses on a simulated monitor timed by the real clock:
//
// - `set` on a monitor that answers correctly 10 ms after a request (minPauseMs 10), once the
//   service has learned it, against the same monitor at the fixed 50 ms pause: time per set and
//   the ratio (goal <= 0.5), and wrong values (the monitor holding something else than the
//   service's cache says, after each set and after a re-read), goal 0;
// - a 2-second drag (sets back to back, one in flight, as the phone page sends them): writes that
//   reached the monitor, learned against fixed, and against the 36 the page bench measured;
// - a monitor that needs 80 ms: wrong values (goal 0) and the pauses learned (goal >= 80 ms).
//
// All figures come from one run, the fixed and learned services side by side.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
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

const std::string kId = "sim-paced";

// One simulated monitor behind a display service of its own, with real pauses.
class Rig {
public:
    Rig(int minPauseMs, DDCLink::Pace pace, const std::filesystem::path& folder)
        : defaults_(folder / ("defaults-" + std::to_string(minPauseMs) + "-" +
                              (pace == DDCLink::Pace::fixed ? "fixed" : "learned") + ".json")) {
        SimMonitorConfig config;
        config.name = "paced";
        config.capabilities = "(prot(monitor)vcp(10 12))";
        config.values = {{0x10, {50, 100}}, {0x12, {75, 100}}};
        config.minPauseMs = minPauseMs;
        sim_ = std::make_shared<SimulatedMonitor>(config, SteadyClock::instance());
        service_ = std::make_unique<DisplayService>(
            [this]() -> std::vector<std::shared_ptr<DDCDisplay>> {
                return {
                    std::make_shared<DDCDisplay>(DisplayInfo{kId, "Paced", 0, 0, 0}, sim_, RealSleeper::instance())};
            },
            defaults_);
        service_->setStatusSink([](const std::string&) {});
        service_->setPace(pace);
        refresh();
    }

    void refresh() {
        std::promise<void> done;
        service_->refresh(false, [&] { done.set_value(); });
        done.get_future().wait();
    }

    // One set, as a phone's request makes it; counts a wrong value when the monitor then holds
    // something else than the value the service will report.
    void set(int value) {
        std::promise<void> done;
        service_->set(kId, 0x10, value, [&](std::optional<DisplayError> error) {
            if (error) ++failures;
            done.set_value();
        });
        done.get_future().wait();
        if (cached(16) != sim_->currentValue(0x10)) ++wrongValues;
    }

    // Reads the values again and counts each that differs from the monitor's.
    void checkByRereading() {
        refresh();
        if (cached(16) != sim_->currentValue(0x10)) ++wrongValues;
        if (cached(18) != sim_->currentValue(0x12)) ++wrongValues;
    }

    DisplayService::LinkDetails details() {
        std::promise<std::vector<DisplayService::LinkDetails>> got;
        service_->linkDetails([&](std::vector<DisplayService::LinkDetails> d) { got.set_value(std::move(d)); });
        auto all = got.get_future().get();
        return all.empty() ? DisplayService::LinkDetails{} : all.front();
    }

    // Teaches the service this monitor: sets and re-reads until both pauses have settled (or a
    // bound is reached).
    void learn(int maxSets) {
        for (int i = 0; i < maxSets; ++i) {
            set((i * 37) % 101);
            if (i % 50 == 49) checkByRereading();
        }
        checkByRereading();
    }

    int writesReceived() const { return static_cast<int>(sim_->stats().vcpWrites.size()); }

    int wrongValues = 0;
    int failures = 0;

private:
    std::optional<int> cached(int code) {
        std::promise<std::optional<int>> got;
        service_->states([&](std::vector<DisplayState> states) {
            std::optional<std::int64_t> v = states.empty() ? std::nullopt : states.front().value(code);
            got.set_value(v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt);
        });
        return got.get_future().get();
    }

    Defaults defaults_;
    std::shared_ptr<SimulatedMonitor> sim_;
    std::unique_ptr<DisplayService> service_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SetLearnedAgainstFixed(benchmark::State& state) {
    bench::ScratchDir dir("kv-pace-bench");
    Rig fixed(10, DDCLink::Pace::fixed, dir.path());
    Rig learned(10, DDCLink::Pace::learned, dir.path());
    learned.learn(600);
    const int wrongWhileLearning = learned.wrongValues;

    double fixedTotal = 0, learnedTotal = 0;
    int n = 0;
    for (auto _ : state) {
        const int value = (n * 53) % 101;
        auto start = std::chrono::steady_clock::now();
        fixed.set(value);
        fixedTotal += secondsSince(start);
        start = std::chrono::steady_clock::now();
        learned.set(value);
        const double t = secondsSince(start);
        learnedTotal += t;
        state.SetIterationTime(t);
        ++n;
    }
    learned.checkByRereading();
    fixed.checkByRereading();
    const auto d = learned.details();
    state.counters["fixed_ms"] = fixedTotal / n * 1e3;
    state.counters["learned_ms"] = learnedTotal / n * 1e3;
    state.counters["learned_over_fixed"] = learnedTotal / fixedTotal;
    state.counters["write_pause_ms"] = d.writePauseMicros / 1e3;
    state.counters["reply_wait_ms"] = d.replyWaitMicros / 1e3;
    state.counters["wrong_learning"] = wrongWhileLearning;
    state.counters["wrong_learned"] = learned.wrongValues - wrongWhileLearning;
    state.counters["wrong_fixed"] = fixed.wrongValues;
    state.counters["failed_sets"] = learned.failures + fixed.failures;
}

BENCHMARK(BM_SetLearnedAgainstFixed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

struct Drag {
    int sets = 0;            // set requests answered within the two seconds
    int writesReceived = 0;  // VCP writes the monitor took (read-back rewrites included)
};

// Sets back to back for two seconds, one in flight, as the page sends a drag.
Drag dragFor2Seconds(Rig& rig) {
    const int before = rig.writesReceived();
    const auto start = std::chrono::steady_clock::now();
    Drag drag;
    while (secondsSince(start) < 2.0) rig.set(100 - (drag.sets++ % 101));
    drag.writesReceived = rig.writesReceived() - before;
    rig.checkByRereading();
    return drag;
}

void BM_TwoSecondDrag(benchmark::State& state) {
    bench::ScratchDir dir("kv-pace-bench");
    Rig fixed(10, DDCLink::Pace::fixed, dir.path());
    Rig learned(10, DDCLink::Pace::learned, dir.path());
    learned.learn(600);
    const int wrongBefore = learned.wrongValues + fixed.wrongValues;
    Drag a, b;
    for (auto _ : state) {
        a = dragFor2Seconds(fixed);
        b = dragFor2Seconds(learned);
        state.SetIterationTime(2.0);
    }
    state.counters["fixed_sets"] = a.sets;
    state.counters["learned_sets"] = b.sets;
    state.counters["fixed_writes_taken"] = a.writesReceived;
    state.counters["learned_writes_taken"] = b.writesReceived;
    state.counters["learned_over_fixed"] = static_cast<double>(b.sets) / a.sets;
    state.counters["learned_over_36"] = b.sets / 36.0;
    state.counters["wrong_values"] = learned.wrongValues + fixed.wrongValues - wrongBefore;
}

BENCHMARK(BM_TwoSecondDrag)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SlowMonitor80ms(benchmark::State& state) {
    bench::ScratchDir dir("kv-pace-bench");
    for (auto _ : state) {
        Rig slow(80, DDCLink::Pace::learned, dir.path());
        const auto start = std::chrono::steady_clock::now();
        slow.learn(150);
        state.SetIterationTime(secondsSince(start));
        const auto d = slow.details();
        state.counters["wrong_values"] = slow.wrongValues;
        state.counters["failed_sets"] = slow.failures;
        state.counters["reply_wait_ms"] = d.replyWaitMicros / 1e3;
        state.counters["write_pause_ms"] = d.writePauseMicros / 1e3;
        state.counters["bad_checksums"] = static_cast<double>(d.faults.badChecksum);
        state.counters["null_replies"] = static_cast<double>(d.faults.nullReply);
    }
}

BENCHMARK(BM_SlowMonitor80ms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestrovane

BENCHMARK_MAIN();
