#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/serial_queue.h"

namespace kestrovane {

// The pairing that waits for the user's decision.
struct PendingPair {
    std::string id;
    std::string deviceName;
    std::string code;
    // Main queue. Only the pairing pending at the time can be decided; any other call does nothing.
    std::function<void(bool)> decide;
};

// What the user interface shows of the server.
struct ServerStatus {
    bool running = false;
    std::optional<std::string> lastError;
    int connectedCount = 0;
    std::optional<PendingPair> pendingPair;
};

// The server's status as the main queue knows it: the server thread never touches it, it posts
// each change there, and the tray panel and the terminal read it there. A change posted by a
// server that has gone meanwhile is dropped, so nothing the main queue still holds can reach it.
class ServerStatusModel {
public:
    explicit ServerStatusModel(SerialQueue& mainQueue) : mainQueue_(mainQueue) {}

    // Main queue only.
    const ServerStatus& current() const { return state_->status; }
    ServerStatus& mutableCurrent() { return state_->status; }
    // Called on the main queue after any field changed.
    void setObserver(std::function<void()> observer) { state_->observer = std::move(observer); }
    void notify() const {
        if (state_->observer) state_->observer();
    }

    // Any queue: `change` runs on the main queue, then the observer is told.
    void post(std::function<void(ServerStatus&)> change) {
        mainQueue_.post([weak = std::weak_ptr<State>(state_), change = std::move(change)] {
            const auto state = weak.lock();
            if (!state) return;
            change(state->status);
            if (state->observer) state->observer();
        });
    }

private:
    struct State {
        ServerStatus status;
        std::function<void()> observer;
    };
    SerialQueue& mainQueue_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrovane
