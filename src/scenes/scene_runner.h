#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/display_service.h"
#include "host/host_controls.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "scenes/scene.h"
#include "scenes/schedule.h"

namespace kestrovane {

// Saving and applying scenes by name: the monitors through the display service (on "ddc", bus by
// bus, only what differs), the computer's volume and mute through HostControls on the calling
// thread, so that a slow sound server never holds up a monitor.
class SceneRunner {
public:
    struct Outcome {
        bool ok = false;
        std::string message;  // the phone-facing text when not ok
        // Monitors of the scene that are not connected, and what failed on those that are.
        DisplayService::BatchResult displays;
    };

    // `host` may be null (no computer controls: tests, tools).
    SceneRunner(SceneBook& book, DisplayService& displays, HostControls* host);

    // Applies the named scene; an unknown name completes at once (on the calling thread) with
    // "その場面はありません". Otherwise the completion runs on the display service's queue.
    void apply(const std::string& name, DisplayService::Origin origin, std::function<void(Outcome)> completion);
    // Saves the current values (as the display service has them, plus volume and mute) under
    // `name`, with each monitor's input source when `withInputs`. Completion on the display
    // service's queue.
    void saveCurrent(std::string name, bool withInputs, std::function<void(SceneBook::Result)> completion);

    SceneBook& book() { return book_; }

private:
    SceneBook& book_;
    DisplayService& displays_;
    HostControls* host_;
};

// Renames a scene and points the rules that apply it at the new name, so a renamed scene keeps its
// schedule. `rulesChanged` is set when a rule was rewritten (the runner's timer must then be told).
SceneBook::Result renameScene(SceneBook& scenes, ScheduleBook& schedules, std::string_view from, std::string_view to,
                              bool& rulesChanged);

// Runs the schedules: at each rule's event its scene is applied once, and at start and after a
// wake the scene in force is applied once (catch-up). Every member runs on `queue`; the clock is
// injected so tests move time themselves. A timer looks again at least once a minute, so a clock
// set forward or back finds the next event anyway.
class ScheduleRunner {
public:
    using ApplyScene = std::function<void(const std::string& scene)>;
    static constexpr std::chrono::milliseconds kLongestWait{60'000};

    ScheduleRunner(ScheduleBook& book, ApplyScene applyScene, SerialQueue& queue, const Clock& clock);
    ~ScheduleRunner();

    ScheduleRunner(const ScheduleRunner&) = delete;
    ScheduleRunner& operator=(const ScheduleRunner&) = delete;

    // The helper started, or the computer woke: the scene in force is applied once.
    void catchUp();
    // The rules or the place changed: the timer is set again (nothing is applied now).
    void rulesChanged();
    // The next event, for the panel and the page.
    std::optional<ScheduleEvent> next() const;

private:
    void tick(std::uint64_t generation);
    void arm();

    ScheduleBook& book_;
    ApplyScene applyScene_;
    SerialQueue& queue_;
    const Clock& clock_;
    double handledUntil_ = 0;  // every event at or before this moment has been dealt with
    std::uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrovane
