#include "scenes/scene_runner.h"

#include <algorithm>
#include <cmath>

#include "protocol/error_texts.h"

namespace kestrovane {

SceneRunner::SceneRunner(SceneBook& book, DisplayService& displays, HostControls* host)
    : book_(book), displays_(displays), host_(host) {}

void SceneRunner::apply(const std::string& name, DisplayService::Origin origin,
                        std::function<void(Outcome)> completion) {
    const auto scene = book_.find(name);
    if (!scene) {
        if (completion) completion(Outcome{false, ErrorText::kNoSuchScene, {}});
        return;
    }
    if (host_) {
        if (scene->volume) host_->setVolume(*scene->volume);
        if (scene->muted) host_->setMuted(*scene->muted);
    }
    DisplayService::Targets targets(scene->monitors.begin(), scene->monitors.end());
    displays_.apply(std::move(targets), origin, [completion = std::move(completion)](DisplayService::BatchResult r) {
        Outcome outcome;
        outcome.ok = !r.error && r.failed.empty();
        if (r.error) {
            outcome.message = r.error->description;
        } else if (!r.failed.empty()) {
            outcome.message = r.failed.front().second.description;
        }
        outcome.displays = std::move(r);
        if (completion) completion(std::move(outcome));
    });
}

void SceneRunner::saveCurrent(std::string name, bool withInputs, std::function<void(SceneBook::Result)> completion) {
    std::optional<std::int64_t> volume;
    std::optional<bool> muted;
    if (host_) {
        if (const auto v = host_->volume()) volume = *v;
        muted = host_->muted();
    }
    displays_.states([this, name = std::move(name), withInputs, volume, muted,
                      completion = std::move(completion)](std::vector<DisplayState> states) {
        const auto result = book_.save(captureScene(name, states, withInputs, volume, muted));
        if (completion) completion(result);
    });
}

SceneBook::Result renameScene(SceneBook& scenes, ScheduleBook& schedules, std::string_view from, std::string_view to,
                              bool& rulesChanged) {
    rulesChanged = false;
    const auto oldName = sceneName(from);
    const auto result = scenes.rename(from, to);
    if (result != SceneBook::Result::ok || !oldName) return result;
    const auto newName = sceneName(to);
    ScheduleSettings settings = schedules.settings();
    bool any = false;
    for (ScheduleRule& rule : settings.rules) {
        if (rule.scene == *oldName && *newName != *oldName) {
            rule.scene = *newName;
            any = true;
        }
    }
    // A rule left on the old name would only find no scene at its next event: the rename itself
    // stands even if the rules could not be written.
    if (any) rulesChanged = schedules.setRules(std::move(settings.rules));
    return result;
}

ScheduleRunner::ScheduleRunner(ScheduleBook& book, ApplyScene applyScene, SerialQueue& queue, const Clock& clock)
    : book_(book), applyScene_(std::move(applyScene)), queue_(queue), clock_(clock) {}

ScheduleRunner::~ScheduleRunner() {
    *alive_ = false;
}

void ScheduleRunner::catchUp() {
    const double now = clock_.now();
    const ScheduleSettings settings = book_.settings();
    if (const auto inForce = inForceAt(settings.rules, book_.location(), now)) {
        applyScene_(settings.rules[inForce->rule].scene);
    }
    handledUntil_ = now;
    arm();
}

void ScheduleRunner::rulesChanged() {
    // Rules added now do not fire for moments already past.
    handledUntil_ = std::max(handledUntil_, clock_.now());
    arm();
}

std::optional<ScheduleEvent> ScheduleRunner::next() const {
    const ScheduleSettings settings = book_.settings();
    return nextEvent(settings.rules, book_.location(), clock_.now());
}

void ScheduleRunner::arm() {
    const std::uint64_t generation = ++generation_;
    std::chrono::milliseconds wait = kLongestWait;
    if (const auto event = next()) {
        const double seconds = std::max(0.0, event->at - clock_.now());
        wait = std::min(wait, std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0))));
    }
    std::weak_ptr<bool> alive = alive_;
    queue_.postAfter(wait, [this, alive, generation] {
        if (alive.expired()) return;
        tick(generation);
    });
}

void ScheduleRunner::tick(std::uint64_t generation) {
    // A timer set before the last change of rules: the newer one is on its way.
    if (generation != generation_) return;
    const double now = clock_.now();
    if (now > handledUntil_) {
        const ScheduleSettings settings = book_.settings();
        const auto due = eventsBetween(settings.rules, book_.location(), handledUntil_, now);
        // Several events since the last look (a late timer): only the latest one's scene
        // matters, and each event is dealt with once.
        if (!due.empty()) applyScene_(settings.rules[due.back().rule].scene);
        handledUntil_ = now;
    }
    arm();
}

}  // namespace kestrovane
