#include "ctl/local_control.h"

#include <algorithm>

#include "ctl/ctl_socket.h"
#include "platform/clock.h"
#include "platform/language.h"
#include "platform/log.h"
#include "protocol/error_texts.h"
#include "server/server.h"

namespace kestrovane {

LocalControl::LocalControl(Server& server, PairStore& store, SerialQueue& mainQueue, std::string appVersion)
    : writer_(queue_, [&server](const Command& command, std::function<void(Reply)> done) {
          // The very execution a phone's request gets: the display service's checks against the
          // monitor's maximum, and a reply with the state after the change.
          server.run(command, std::move(done));
      }) {
    server.setVerifiedObserver(
        [this](const std::string& deviceId) { lastSeen_.seen(deviceId, SystemClock::instance().now()); });
    service_ = std::make_unique<CtlService>(
        CtlService::Dependencies{server, store, mainQueue, queue_, writer_, lastSeen_, SteadyClock::instance(),
                                 std::move(appVersion), [this](nlohmann::json& out) {
                                     if (moreStatus_) moreStatus_(out);
                                 }});
}

LocalControl::~LocalControl() {
    stop();
    queue_.stop();
    queue_.join();
}

void LocalControl::start(const std::optional<std::filesystem::path>& dataDir) {
    std::string why;
    const auto at = ctl::socketLocationHere(dataDir, &why);
    if (!at) {
        say("ctl: no control socket: " + why, Priority::warning);
        return;
    }
    channel_ = std::make_unique<CtlChannel>(queue_, *service_);
    if (!channel_->start(at->folder, at->socket)) channel_.reset();
}

void LocalControl::startShortcuts() {
    shortcuts_ = std::make_unique<GlobalShortcuts>(
        std::vector<GlobalShortcuts::Shortcut>{
            {"brightness-up", "Brightness up on every monitor", "CTRL+ALT+UP"},
            {"brightness-down", "Brightness down on every monitor", "CTRL+ALT+DOWN"},
            {"scene-next", "Next scene", "CTRL+ALT+S"},
        },
        [this](const std::string& id) { queue_.post([this, id] { shortcut(id); }); });
    shortcuts_->start();
}

void LocalControl::shortcut(const std::string& id) {
    if (id == "scene-next") return nextScene();
    if (id != "brightness-up" && id != "brightness-down") return;
    const nlohmann::json request = {
        {"op", "all"}, {"control", 16}, {"value", {{"by", id == "brightness-up" ? 10 : -10}}}};
    service_->handle(request, [this](const nlohmann::json& answer) {
        if (shortcuts_) shortcuts_->notify("Brightness", levelsText(answer));
    });
}

void LocalControl::nextScene() {
    service_->handle({{"op", "scenes"}}, [this](const nlohmann::json& list) {
        std::vector<std::string> names;
        for (const auto& n : list.value("scenes", nlohmann::json::array())) {
            if (n.is_string()) names.push_back(n.get<std::string>());
        }
        const auto scene = followingScene(names, lastScene_);
        if (!scene) {
            if (shortcuts_) shortcuts_->notify("Scene", "No scene is saved");
            return;
        }
        lastScene_ = *scene;
        service_->handle({{"op", "sceneApply"}, {"name", *scene}},
                         [this, scene = *scene](const nlohmann::json& answer) {
                             if (!shortcuts_) return;
                             const bool ok = answer.value("ok", false);
                             // A scene that left out a monitor still is the scene now: its name, then why.
                             std::string body = scene;
                             if (const auto message = answer.value("message", std::string()); !message.empty()) {
                                 body += "\n" + ErrorText::shown(message, languageFromEnvironment());
                             }
                             shortcuts_->notify(ok ? "Scene" : "Scene not applied", body);
                         });
    });
}

std::optional<std::string> LocalControl::followingScene(const std::vector<std::string>& names,
                                                        const std::string& last) {
    if (names.empty()) return std::nullopt;
    const auto at = std::find(names.begin(), names.end(), last);
    // The first scene after a start, and after the last one applied was deleted or renamed.
    if (at == names.end() || at + 1 == names.end()) return names.front();
    return *(at + 1);
}

std::string LocalControl::levelsText(const nlohmann::json& answer) {
    if (!answer.value("ok", false) && !answer.contains("monitors")) return answer.value("message", std::string());
    std::string text;
    const auto& displays = answer.value("state", nlohmann::json::object()).value("displays", nlohmann::json::array());
    for (const auto& m : answer.value("monitors", nlohmann::json::array())) {
        std::int64_t max = 100;
        for (const auto& d : displays) {
            if (d.value("id", std::string()) == m.value("monitor", std::string())) {
                max = d.value("maxes", nlohmann::json::object()).value("16", std::int64_t{100});
            }
        }
        const std::int64_t value = m.value("value", std::int64_t{0});
        const std::int64_t percent = max > 0 ? (value * 100 + max / 2) / max : value;
        text += (text.empty() ? "" : "\n") + m.value("name", std::string()) + " " + std::to_string(percent) + " %";
    }
    return text;
}

void LocalControl::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (shortcuts_) shortcuts_->stop();
    if (channel_) channel_->stop();
}

}  // namespace kestrovane
