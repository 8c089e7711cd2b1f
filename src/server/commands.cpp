// Execution of authenticated commands and the state report that answers every one of them.

#include "display/display_service.h"
#include "host/mac_controls.h"
#include "pairing/pair_store.h"
#include "server/server.h"

namespace kestrovane {

void Server::state(std::function<void(MacState)> completion) {
    context_->displays.states([this, completion = std::move(completion)](std::vector<DisplayState> displays) {
        MacState s;
        s.macId = context_->store.macId();
        s.macName = computerName_();
        s.displays = std::move(displays);
        s.volume = context_->controls.volume();
        s.muted = context_->controls.muted();
        s.keepAwake = context_->controls.isKeepingAwake();
        s.appVersion = context_->appVersion.empty() ? "1.0" : context_->appVersion;
        completion(std::move(s));
    });
}

void Server::run(const Command& command, std::function<void(Reply)> completion) {
    // Every answer carries a fresh state, built after the command's change.
    auto answer = [this, completion = std::move(completion)](std::optional<std::string> message) {
        state([completion, message = std::move(message)](MacState s) {
            Reply reply;
            reply.ok = !message.has_value();
            reply.message = message;
            reply.state = std::move(s);
            completion(std::move(reply));
        });
    };
    const std::string& op = command.op;
    Context& c = *context_;

    if (op == "state") {
        answer(std::nullopt);
    } else if (op == "refresh") {
        c.displays.refresh(command.on.value_or(false), [answer] { answer(std::nullopt); });
    } else if (op == "set") {
        if (!command.display || !command.code || !command.value) return answer("値が足りません");
        c.displays.set(*command.display, *command.code, *command.value, [answer](std::optional<DisplayError> error) {
            answer(error ? std::optional<std::string>(error->description) : std::nullopt);
        });
    } else if (op == "macInput") {
        if (!command.display || !command.value) return answer("値が足りません");
        c.displays.defaults().setInteger(DisplayService::macInputKey(*command.display), *command.value);
        answer(std::nullopt);
    } else if (op == "macVolume") {
        const bool ok = c.controls.setVolume(command.value.value_or(0));
        answer(ok ? std::nullopt : std::optional<std::string>("この出力先は Mac から音量を変えられません"));
    } else if (op == "macMute") {
        const bool ok = c.controls.setMuted(command.on.value_or(true));
        answer(ok ? std::nullopt : std::optional<std::string>("この出力先は消音に対応していません"));
    } else if (op == "displaySleep") {
        c.controls.displaySleep();
        answer(std::nullopt);
    } else if (op == "displayWake") {
        mainQueue_.post([&c] { c.controls.declareUserActivity(); });
        answer(std::nullopt);
    } else if (op == "keepAwake") {
        const bool on = command.on.value_or(false);
        mainQueue_.post([&c, on, answer] {
            c.controls.setKeepAwake(on);
            answer(std::nullopt);
        });
    } else {
        answer("知らない命令です");
    }
}

}  // namespace kestrovane
