#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "protocol/wire.h"
#include "server/approval_gate.h"

namespace kestrovane {

class Server;
class PairStore;
class ControlWriter;
class LastSeen;

// What a command of the computer's own user (`kestrovane ctl`) does, the helper's side: one JSON
// request in, one JSON answer out. It acts only through the paths the rest of the helper uses:
// monitor and computer commands through the server's command execution (monitor writes paced by
// the ControlWriter), the paired phones through PairStore on the main queue as the panel does, and
// the pending pairing through the server's published pending pair, decided on the main queue
// under the same ApprovalGate rule as the terminal and the window: the person must have been
// shown the request (with its code) for a second before an approval counts, and the approval
// names the request by the code the phone shows.
//
// handle() and every answer run on `queue` (the control channel's thread).
class CtlService {
public:
    struct Dependencies {
        Server& server;
        PairStore& store;
        SerialQueue& mainQueue;
        SerialQueue& queue;
        ControlWriter& writer;
        const LastSeen& lastSeen;
        const Clock& steadyClock;
        std::string appVersion;
        // Lines for `status` from parts started beside the channel (the broker connection);
        // called on the main queue.
        std::function<void(nlohmann::json&)> moreStatus;
    };
    using Answer = std::function<void(nlohmann::json)>;

    explicit CtlService(Dependencies deps);
    ~CtlService();

    void handle(const nlohmann::json& request, Answer answer);

    static nlohmann::json refusal(const std::string& message);

private:
    void onMain(std::function<nlohmann::json()> work, Answer answer);
    void phones(Answer answer);
    void removePhone(const std::string& who, Answer answer);
    void pending(Answer answer);
    void decide(bool approve, const std::optional<std::string>& code, Answer answer);
    void withState(std::function<void(HostState)> then);
    void get(const nlohmann::json& request, Answer answer);
    void set(const nlohmann::json& request, Answer answer);
    void all(const nlohmann::json& request, Answer answer);
    void applyScene(const std::string& name, Answer answer);
    void refresh(bool full, Answer answer);
    void status(Answer answer);

    Dependencies d_;
    // Main queue: the request the user was last shown by `pending`.
    ApprovalGate gate_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrovane
