#include "server/command_runner.h"

#include "display/display_service.h"
#include "host/host_controls.h"
#include "pairing/pair_store.h"
#include "protocol/error_texts.h"

namespace kestrovane {

// Every command a phone, the computer's own user or home automation may send is one branch here.
// `answer` runs once, after the command's change took effect (on whatever queue made it), with the
// failure's text or nothing; the reply's state is written after it. A command that changes a
// setting posts the value to the queue that owns the setting, never writes it from here.
void CommandRunner::execute(const Command& command, std::function<void(std::optional<std::string>)> answer) {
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
    execute(command, [this, completion = std::move(completion)](std::optional<std::string> message) {
        state([completion, message = std::move(message)](HostState s) {
            Reply reply;
            reply.ok = !message.has_value();
            reply.message = message;
            reply.state = std::move(s);
            completion(std::move(reply));
        });
    });
}

void CommandRunner::runForText(const Command& command, std::function<void(std::string)> completion,
                               std::optional<std::string> keySeed) {
    execute(command, [this, completion = std::move(completion),
                      keySeed = std::move(keySeed)](std::optional<std::string> message) mutable {
        replyText(std::move(message), completion, std::move(keySeed));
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

void CommandRunner::replyText(std::optional<std::string> message, std::function<void(std::string)> completion,
                              std::optional<std::string> keySeed) {
    auto write = [this, message = std::move(message), completion = std::move(completion),
                  keySeed = std::move(keySeed)](const DisplayService::SnapshotPtr& snapshot) {
        Reply reply;
        reply.ok = !message.has_value();
        reply.message = message;
        reply.keySeed = keySeed;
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
