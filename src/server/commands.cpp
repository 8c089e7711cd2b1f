// Execution of authenticated commands and the state report that answers every one of them.

#include "display/display_service.h"
#include "host/host_controls.h"
#include "pairing/pair_store.h"
#include "protocol/error_texts.h"
#include "server/server.h"

namespace kestrovane {

HostState Server::stateWithoutDisplays() {
    HostState s;
    s.macId = context_->store.macId();
    s.macName = computerName_();
    s.volume = context_->controls.volume();
    s.muted = context_->controls.muted();
    s.keepAwake = context_->controls.isKeepingAwake();
    s.appVersion = context_->appVersion;
    return s;
}

void Server::state(std::function<void(HostState)> completion) {
    // The displays' part comes from the display queue, the computer's part is read back here.
    context_->displays.states([this, completion = std::move(completion)](std::vector<DisplayState> displays) mutable {
        queue_.post([this, completion = std::move(completion), displays = std::move(displays)]() mutable {
            HostState s = stateWithoutDisplays();
            s.displays = std::move(displays);
            completion(std::move(s));
        });
    });
}

void Server::run(const Command& command, std::function<void(Reply)> completion) {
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

void Server::runForText(const Command& command, std::function<void(std::string)> completion,
                        std::optional<std::string> keySeed) {
    execute(command, [this, completion = std::move(completion),
                      keySeed = std::move(keySeed)](std::optional<std::string> message) mutable {
        replyText(std::move(message), completion, std::move(keySeed));
    });
}

void Server::replyText(std::optional<std::string> message, std::function<void(std::string)> completion,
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
        appendJson(text, reply, [&](std::string& out) { context_->displays.appendDisplays(out, *snapshot); });
        completion(std::move(text));
    };
    // The published snapshot shows every finished refresh and set. It is used at once only when
    // nothing is queued or running, so the report still comes after every change asked for before
    // it; otherwise the report waits its turn on the display queue. The computer's part (volume,
    // mute, keep-awake) is then read back on this queue: a sound server that hangs must not hold
    // up every monitor behind it.
    if (auto current = context_->displays.publishedIfCurrent()) {
        write(current);
        return;
    }
    context_->displays.snapshot([this, write = std::move(write)](DisplayService::SnapshotPtr snapshot) mutable {
        queue_.post([write = std::move(write), snapshot = std::move(snapshot)] { write(snapshot); });
    });
}

void Server::execute(const Command& command, std::function<void(std::optional<std::string>)> answer) {
    const std::string& op = command.op;
    Context& c = *context_;

    if (op == "state") {
        answer(std::nullopt);
    } else if (op == RequestHandler::kRollKeyOp) {
        // The key itself moves in the request handler, which knows whose request this is; the
        // reply carries the state as every reply does.
        answer(std::nullopt);
    } else if (op == "refresh") {
        c.displays.refresh(command.on.value_or(false), [answer] { answer(std::nullopt); });
    } else if (op == "set") {
        if (!command.display || !command.code || !command.value) return answer(ErrorText::kMissingValue);
        c.displays.set(*command.display, *command.code, *command.value, [answer](std::optional<DisplayError> error) {
            answer(error ? std::optional<std::string>(error->description) : std::nullopt);
        });
    } else if (op == "macInput") {
        if (!command.display || !command.value) return answer(ErrorText::kMissingValue);
        const bool stored =
            c.displays.defaults().setInteger(DisplayService::macInputKey(*command.display), *command.value);
        answer(stored ? std::nullopt : std::optional<std::string>(ErrorText::kMacInputNotSaved));
    } else if (op == "macVolume") {
        const bool ok = c.controls.setVolume(command.value.value_or(0));
        answer(ok ? std::nullopt : std::optional<std::string>(ErrorText::kVolumeUnavailable));
    } else if (op == "macMute") {
        const bool ok = c.controls.setMuted(command.on.value_or(true));
        answer(ok ? std::nullopt : std::optional<std::string>(ErrorText::kMuteUnavailable));
    } else if (op == "displaySleep") {
        const bool asked = c.controls.displaySleep();
        answer(asked ? std::nullopt : std::optional<std::string>(ErrorText::kDisplaySleepFailed));
    } else if (op == "displayWake") {
        mainQueue_.post([&c] { c.controls.declareUserActivity(); });
        answer(std::nullopt);
    } else if (op == "keepAwake") {
        const bool on = command.on.value_or(false);
        mainQueue_.post([&c, on, answer] {
            const bool done = c.controls.setKeepAwake(on);
            answer(done ? std::nullopt : std::optional<std::string>(ErrorText::kKeepAwakeFailed));
        });
    } else {
        answer(ErrorText::kUnknownCommand);
    }
}

}  // namespace kestrovane
