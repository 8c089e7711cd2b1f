#include "ctl/local_control.h"

#include "ctl/ctl_socket.h"
#include "platform/clock.h"
#include "platform/log.h"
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

void LocalControl::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (channel_) channel_->stop();
}

}  // namespace kestrovane
