#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctl/control_writer.h"
#include "ctl/ctl_channel.h"
#include "ctl/ctl_service.h"
#include "ctl/global_shortcuts.h"
#include "ctl/last_seen.h"
#include "platform/asio_queue.h"

namespace kestrovane {

class Server;
class PairStore;

// Everything the computer's own user reaches without pairing, on a thread of its own ("ctl"):
// the control socket and the writer that paces local monitor writes. Made by AppServices for both
// shells; started once the server serves requests.
class LocalControl {
public:
    LocalControl(Server& server, PairStore& store, SerialQueue& mainQueue, std::string appVersion);
    ~LocalControl();

    // Listens on the socket for --data-dir DIR (or the session's runtime folder), and asks the
    // desktop for the brightness shortcuts. A helper without either still serves phones: a
    // failure is a line on standard output.
    void start(const std::optional<std::filesystem::path>& dataDir);
    // Registers the brightness shortcuts with the desktop portal, where the session has one.
    void startShortcuts();
    // Closes the socket; what other queues still hand back is dropped. Main thread.
    void stop();

    AsioQueue& queue() { return queue_; }
    // Queue only.
    ControlWriter& writer() { return writer_; }
    // Any thread.
    LastSeen& lastSeen() { return lastSeen_; }
    // Adds to the `status` answer on the main queue; set before start().
    void setMoreStatus(std::function<void(nlohmann::json&)> more) { moreStatus_ = std::move(more); }

    // What a brightness shortcut does: every monitor up or down by a tenth of its maximum, then a
    // notification with the new levels. Public for tests of the text.
    static std::string levelsText(const nlohmann::json& answer);
    // The scene the "next scene" shortcut applies after `last`, in saved order, from the first
    // again after the last one. Public for tests.
    static std::optional<std::string> followingScene(const std::vector<std::string>& names, const std::string& last);

private:
    void shortcut(const std::string& id);
    void nextScene();

    AsioQueue queue_{"ctl", AsioQueue::Mode::OwnThread};
    LastSeen lastSeen_;
    ControlWriter writer_;
    std::function<void(nlohmann::json&)> moreStatus_;
    std::unique_ptr<CtlService> service_;
    std::unique_ptr<CtlChannel> channel_;
    std::unique_ptr<GlobalShortcuts> shortcuts_;
    bool stopped_ = false;
    // Queue only: the scene the shortcut applied last.
    std::string lastScene_;
};

}  // namespace kestrovane
