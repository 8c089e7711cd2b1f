#pragma once

#include <functional>

#include "gui/monitor_controls.h"

namespace kestrovane {

class Clock;
class DisplayService;
class HostControls;
class SceneRunner;

// The panel's controls over the helper's own display service and computer controls: the same
// writes a phone's "set", "macVolume" and "macMute" make.
class ServicesControlsModel final : public MonitorControlsModel {
public:
    ServicesControlsModel(DisplayService& displays, HostControls& controls, SceneRunner& scenes)
        : displays_(displays), controls_(controls), scenes_(scenes) {}

    Snapshot read() override;
    void set(const std::string& display, std::int64_t code, std::int64_t value,
             std::function<void(std::optional<std::string> error)> done) override;
    void reread(std::function<void()> done) override;
    bool setVolume(int percent) override;
    bool setMuted(bool on) override;
    void applyScene(const std::string& name, std::function<void(std::optional<std::string> error)> done) override;
    void setAll(std::int64_t code, std::int64_t percent,
                std::function<void(std::optional<std::string> error)> done) override;
    void setKeepSettings(const std::string& display, bool on,
                         std::function<void(std::optional<std::string> error)> done) override;
    SceneBook* sceneBook() override;
    ScheduleBook* scheduleBook() override { return schedules_; }
    void schedulesChanged() override {
        if (schedulesChanged_) schedulesChanged_();
    }

    // The rules the panel edits and shows the next event of, the clock that event is after, and
    // what tells the schedule timer of a change (on main).
    void setSchedules(ScheduleBook& book, const Clock& clock, std::function<void()> changed) {
        schedules_ = &book;
        clock_ = &clock;
        schedulesChanged_ = std::move(changed);
    }

private:
    DisplayService& displays_;
    HostControls& controls_;
    SceneRunner& scenes_;
    ScheduleBook* schedules_ = nullptr;
    const Clock* clock_ = nullptr;
    std::function<void()> schedulesChanged_;
};

}  // namespace kestrovane
