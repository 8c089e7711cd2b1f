#include "gui/services_controls_model.h"

#include <future>
#include <utility>

#include "display/display_service.h"
#include "host/host_controls.h"
#include "platform/clock.h"
#include "scenes/scene_runner.h"
#include "scenes/schedule.h"

namespace kestrovane {

MonitorControlsModel::Snapshot ServicesControlsModel::read() {
    std::promise<std::vector<DisplayState>> states;
    std::future<std::vector<DisplayState>> ready = states.get_future();
    displays_.states([&states](std::vector<DisplayState> list) { states.set_value(std::move(list)); });
    Snapshot snapshot;
    snapshot.displays = ready.get();
    snapshot.volume = controls_.volume();
    snapshot.muted = controls_.muted();
    snapshot.scenes = scenes_.book().names();
    std::promise<std::vector<DisplayService::LinkDetails>> details;
    auto detailsReady = details.get_future();
    displays_.linkDetails(
        [&details](std::vector<DisplayService::LinkDetails> list) { details.set_value(std::move(list)); });
    for (const auto& d : detailsReady.get()) {
        snapshot.writes[d.id] = d.writes;
        snapshot.faults[d.id] = d.faults;
    }
    if (schedules_ && clock_) {
        const ScheduleSettings settings = schedules_->settings();
        if (const auto next = nextEvent(settings.rules, schedules_->location(), clock_->now())) {
            snapshot.nextSchedule = Snapshot::Next{next->at, settings.rules[next->rule].scene};
        }
    }
    return snapshot;
}

void ServicesControlsModel::set(const std::string& display, std::int64_t code, std::int64_t value,
                                std::function<void(std::optional<std::string> error)> done) {
    displays_.set(display, code, value, [done = std::move(done)](std::optional<DisplayError> error) {
        if (error) {
            done(error->description);
        } else {
            done(std::nullopt);
        }
    });
}

void ServicesControlsModel::reread(std::function<void()> done) {
    // A refresh that reuses the known capabilities reads only the watched values.
    displays_.refresh(false, std::move(done));
}

bool ServicesControlsModel::setVolume(int percent) {
    return controls_.setVolume(percent);
}

bool ServicesControlsModel::setMuted(bool on) {
    return controls_.setMuted(on);
}

void ServicesControlsModel::applyScene(const std::string& name,
                                       std::function<void(std::optional<std::string> error)> done) {
    // The tray is the computer's own user: a scene from here is carried out as a phone's is.
    scenes_.apply(name, DisplayService::Origin::request, [done = std::move(done)](SceneRunner::Outcome outcome) {
        if (outcome.ok) {
            done(std::nullopt);
        } else {
            done(outcome.message);
        }
    });
}

void ServicesControlsModel::setAll(std::int64_t code, std::int64_t percent,
                                   std::function<void(std::optional<std::string> error)> done) {
    displays_.setAll(code, percent, [done = std::move(done)](DisplayService::BatchResult result) {
        if (result.error) {
            done(result.error->description);
        } else if (!result.failed.empty()) {
            done(result.failed.front().second.description);
        } else {
            done(std::nullopt);
        }
    });
}

SceneBook* ServicesControlsModel::sceneBook() {
    return &scenes_.book();
}

void ServicesControlsModel::setKeepSettings(const std::string& display, bool on,
                                            std::function<void(std::optional<std::string> error)> done) {
    displays_.setKeepSettings(display, on, [done = std::move(done)](std::optional<DisplayError> error) {
        if (error) {
            done(error->description);
        } else {
            done(std::nullopt);
        }
    });
}

}  // namespace kestrovane
