#include "server/command_runner.h"

#include <cmath>

#include "display/display_service.h"
#include "host/host_controls.h"
#include "pairing/pair_store.h"
#include "platform/clock.h"
#include "protocol/error_texts.h"
#include "scenes/scene.h"
#include "scenes/scene_runner.h"
#include "scenes/schedule.h"

namespace kestrovane {

// Every command a phone, the computer's own user or home automation may send is one branch here.
// `answer` runs once, after the command's change took effect (on whatever queue made it), with the
// failure's text or nothing; the reply's state is written after it. A command that changes a
// setting posts the value to the queue that owns the setting, never writes it from here.
void CommandRunner::execute(const Command& command, std::function<void(Answer)> answer) {
    const std::string& op = command.op;

    if (op == "state") {
        answer(std::nullopt);
    } else if (op == RequestHandler::kRollKeyOp) {
        // The key itself moves in the request handler, which knows whose request this is; the
        // reply carries the state as every reply does.
        answer(std::nullopt);
    } else if (op == "refresh") {
        d_.displays.refresh(command.on.value_or(false), [answer] { answer(std::nullopt); });
    } else if (op == "set") {
        if (!command.display || !command.code || !command.value) return answer(ErrorText::kMissingValue);
        d_.displays.set(*command.display, *command.code, *command.value, [answer](std::optional<DisplayError> error) {
            answer(error ? std::optional<std::string>(error->description) : std::nullopt);
        });
    } else if (op == "macInput") {
        if (!command.display || !command.value) return answer(ErrorText::kMissingValue);
        // The input memory belongs to the display service: written on its queue, then the reply
        // is built back here, where the computer's part of the state is read.
        d_.displays.rememberInput(*command.display, *command.value, [&queue = d_.queue, answer](bool stored) {
            queue.post([answer, stored] {
                answer(stored ? std::nullopt : std::optional<std::string>(ErrorText::kMacInputNotSaved));
            });
        });
    } else if (op == "macVolume") {
        const bool ok = d_.controls.setVolume(command.value.value_or(0));
        answer(ok ? std::nullopt : std::optional<std::string>(ErrorText::kVolumeUnavailable));
    } else if (op == "macMute") {
        const bool ok = d_.controls.setMuted(command.on.value_or(true));
        answer(ok ? std::nullopt : std::optional<std::string>(ErrorText::kMuteUnavailable));
    } else if (op == "displaySleep") {
        const bool asked = d_.controls.displaySleep();
        answer(asked ? std::nullopt : std::optional<std::string>(ErrorText::kDisplaySleepFailed));
    } else if (op == "displayWake") {
        d_.mainQueue.post([&controls = d_.controls] { controls.declareUserActivity(); });
        answer(std::nullopt);
    } else if (op == "keepAwake") {
        const bool on = command.on.value_or(false);
        d_.mainQueue.post([&controls = d_.controls, on, answer] {
            const bool done = controls.setKeepAwake(on);
            answer(done ? std::nullopt : std::optional<std::string>(ErrorText::kKeepAwakeFailed));
        });
    } else if (op == "setAll") {
        if (!command.code || !command.value) return answer(ErrorText::kMissingValue);
        if (*command.value < 0 || *command.value > 100) return answer(ErrorText::kPercentOutOfRange);
        if (*command.code < 0 || *command.code > 0xFF) return answer(ErrorText::kMonitorUnsupported);
        d_.displays.setAll(*command.code, *command.value, [answer](DisplayService::BatchResult r) {
            if (r.error) return answer(std::optional<std::string>(r.error->description));
            if (!r.failed.empty()) return answer(std::optional<std::string>(r.failed.front().second.description));
            answer(std::nullopt);
        });
    } else if (op == "keepSettings") {
        if (!command.display || !command.on) return answer(ErrorText::kMissingValue);
        d_.displays.setKeepSettings(*command.display, *command.on, [answer](std::optional<DisplayError> error) {
            answer(error ? std::optional<std::string>(error->description) : std::nullopt);
        });
    } else if (d_.scenes && d_.scheduleBook && (op.starts_with("scene") || op.starts_with("schedule"))) {
        executeSceneOrSchedule(command, std::move(answer));
    } else {
        answer(ErrorText::kUnknownCommand);
    }
}

void CommandRunner::executeSceneOrSchedule(const Command& command, std::function<void(Answer)> answer) {
    const std::string& op = command.op;
    SceneRunner& scenes = *d_.scenes;
    ScheduleBook& schedules = *d_.scheduleBook;

    if (op == "sceneSave") {
        if (!command.name) return answer(ErrorText::kMissingValue);
        // Checked here as well as in the book, so a bad name never waits behind the monitors.
        if (!sceneName(*command.name)) return answer(ErrorText::kBadSceneName);
        scenes.saveCurrent(*command.name, command.on.value_or(false), [answer](SceneBook::Result result) {
            answer(result == SceneBook::Result::ok ? std::nullopt
                                                   : std::optional<std::string>(SceneBook::describe(result)));
        });
    } else if (op == "sceneApply") {
        if (!command.name) return answer(ErrorText::kMissingValue);
        scenes.apply(*command.name, DisplayService::Origin::request, [answer](SceneRunner::Outcome outcome) {
            if (!outcome.ok) return answer(std::optional<std::string>(outcome.message));
            if (outcome.displays.skipped.empty()) return answer(std::nullopt);
            answer(Answer(true, ErrorText::kSceneMonitorsSkipped, std::move(outcome.displays.skipped)));
        });
    } else if (op == "sceneDelete") {
        if (!command.name) return answer(ErrorText::kMissingValue);
        const auto result = scenes.book().remove(*command.name);
        answer(result == SceneBook::Result::ok ? std::nullopt
                                               : std::optional<std::string>(SceneBook::describe(result)));
    } else if (op == "sceneRename") {
        if (!command.name || !command.to) return answer(ErrorText::kMissingValue);
        bool rulesChanged = false;
        const auto result = renameScene(scenes.book(), schedules, *command.name, *command.to, rulesChanged);
        if (rulesChanged && d_.schedulesChanged) d_.mainQueue.post(d_.schedulesChanged);
        answer(result == SceneBook::Result::ok ? std::nullopt
                                               : std::optional<std::string>(SceneBook::describe(result)));
    } else if (op == "scheduleAdd" || op == "scheduleDelete") {
        ScheduleSettings settings = schedules.settings();
        if (op == "scheduleAdd") {
            if (!command.name || !command.when) return answer(ErrorText::kMissingValue);
            ScheduleRule rule;
            const auto scene = sceneName(*command.name);
            if (!scene) return answer(ErrorText::kBadSceneName);
            if (!scenes.book().find(*scene)) return answer(ErrorText::kNoSuchScene);
            rule.scene = *scene;
            const std::int64_t days = command.days.value_or(0x7F);
            if (!parseWhen(*command.when, rule) || days < 1 || days > 0x7F) return answer(ErrorText::kBadScheduleRule);
            rule.days = static_cast<std::uint8_t>(days);
            if (!rule.valid()) return answer(ErrorText::kBadScheduleRule);
            settings.rules.push_back(std::move(rule));
        } else {
            if (!command.value) return answer(ErrorText::kMissingValue);
            if (*command.value < 0 || static_cast<std::uint64_t>(*command.value) >= settings.rules.size())
                return answer(ErrorText::kNoSuchScheduleRule);
            settings.rules.erase(settings.rules.begin() + *command.value);
        }
        if (!schedules.setRules(std::move(settings.rules))) return answer(ErrorText::kScheduleNotStored);
        // The timer belongs to the main queue: it is told there, and looks at the book again.
        if (d_.schedulesChanged) d_.mainQueue.post(d_.schedulesChanged);
        answer(std::nullopt);
    } else {
        answer(ErrorText::kUnknownCommand);
    }
}

HostState CommandRunner::stateWithoutDisplays() {
    HostState s;
    s.macId = d_.store.macId();
    s.macName = d_.computerName();
    s.volume = d_.controls.volume();
    s.muted = d_.controls.muted();
    s.keepAwake = d_.controls.isKeepingAwake();
    s.appVersion = d_.appVersion;
    s.scenes.emplace();
    if (d_.scenes) s.scenes = d_.scenes->book().names();
    if (d_.scheduleBook) {
        const ScheduleSettings settings = d_.scheduleBook->settings();
        auto& rules = s.schedules.emplace();
        for (const auto& rule : settings.rules) rules.push_back({describeWhen(rule), rule.days, rule.scene});
        if (!settings.rules.empty()) {
            const double now = (d_.clock ? *d_.clock : SystemClock::instance()).now();
            if (const auto next = nextEvent(settings.rules, d_.scheduleBook->location(), now)) {
                s.nextSchedule = NextScheduleState{static_cast<std::int64_t>(std::floor(next->at)),
                                                   settings.rules[next->rule].scene};
            }
        }
    }
    return s;
}

void CommandRunner::state(std::function<void(HostState)> completion) {
    // The displays' part comes from the display queue, the computer's part is read back here.
    d_.displays.states([this, completion = std::move(completion)](std::vector<DisplayState> displays) mutable {
        d_.queue.post([this, completion = std::move(completion), displays = std::move(displays)]() mutable {
            HostState s = stateWithoutDisplays();
            s.displays = std::move(displays);
            completion(std::move(s));
        });
    });
}

void CommandRunner::run(const Command& command, std::function<void(Reply)> completion) {
    // Every answer carries a fresh state, built after the command's change.
    execute(command, [this, completion = std::move(completion)](Answer answer) {
        state([completion, answer = std::move(answer)](HostState s) {
            Reply reply;
            reply.ok = answer.ok;
            reply.message = answer.message;
            if (!answer.skipped.empty()) reply.skipped = answer.skipped;
            reply.state = std::move(s);
            completion(std::move(reply));
        });
    });
}

void CommandRunner::runForText(const Command& command, std::function<void(std::string)> completion,
                               std::optional<std::string> keySeed) {
    execute(command, [this, completion = std::move(completion), keySeed = std::move(keySeed)](Answer answer) mutable {
        replyText(std::move(answer), completion, std::move(keySeed));
    });
}

void CommandRunner::answer(const Command& command, const RequestHandler::ReplyExtras& extras,
                           std::function<void(std::string)> done) {
    auto signHere = [&queue = d_.queue, done = std::move(done)](std::string text) mutable {
        // The answer is signed and sent on the server queue; a report built from the published
        // snapshot is ready at once, there.
        if (queue.isCurrent()) {
            done(std::move(text));
        } else {
            queue.post([done = std::move(done), text = std::move(text)]() mutable { done(std::move(text)); });
        }
    };
    if (extras.failure) {
        replyText(extras.failure, std::move(signHere));
        return;
    }
    runForText(command, std::move(signHere), extras.keySeed);
}

void CommandRunner::replyText(Answer answer, std::function<void(std::string)> completion,
                              std::optional<std::string> keySeed) {
    // A monitor change answers on the display queue; its reply is written here, on the server
    // queue, like every other, so that the computer's part is never read on "ddc".
    if (!d_.queue.isCurrent()) {
        d_.queue.post([this, answer = std::move(answer), completion = std::move(completion),
                       keySeed = std::move(keySeed)]() mutable {
            replyText(std::move(answer), std::move(completion), std::move(keySeed));
        });
        return;
    }
    auto write = [this, answer = std::move(answer), completion = std::move(completion),
                  keySeed = std::move(keySeed)](const DisplayService::SnapshotPtr& snapshot) {
        Reply reply;
        reply.ok = answer.ok;
        reply.message = answer.message;
        reply.keySeed = keySeed;
        if (!answer.skipped.empty()) reply.skipped = answer.skipped;
        reply.state = stateWithoutDisplays();
        std::string text;
        text.reserve(1024 + 1024 * snapshot->texts.size());
        appendJson(text, reply, [&](std::string& out) { d_.displays.appendDisplays(out, *snapshot); });
        completion(std::move(text));
    };
    // The published snapshot shows every finished refresh and set. It is used at once only when
    // nothing is queued or running, so the report still comes after every change asked for before
    // it; otherwise the report waits its turn on the display queue. The computer's part (volume,
    // mute, keep-awake) is then read back on the server queue: a sound server that hangs must not
    // hold up every monitor behind it.
    if (auto current = d_.displays.publishedIfCurrent()) {
        write(current);
        return;
    }
    d_.displays.snapshot([this, write = std::move(write)](DisplayService::SnapshotPtr snapshot) mutable {
        d_.queue.post([write = std::move(write), snapshot = std::move(snapshot)] { write(snapshot); });
    });
}

}  // namespace kestrovane
