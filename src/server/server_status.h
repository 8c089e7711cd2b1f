#pragma once

#include <cstdint>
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
    // The address the request came from (see ConnectionRegistry::addressKey), as the owner may
    // block it.
    std::string from;
    // Main queue. Only the pairing pending at the time can be decided; any other call does nothing.
    std::function<void(bool)> decide;
    // Main queue: refuses it, and refuses every pairing request from its address for an hour.
    std::function<void()> refuseAndBlock;
};

// An address whose pairing requests came so fast, one taking the place of the other, that it is
// not heard for a while; each new muting has a new serial, so the owner is told of it once.
struct PairMuted {
    std::uint64_t serial = 0;
    std::string address;
    int minutes = 0;
};

// What the user interface shows of the server.
struct ServerStatus {
    bool running = false;
    std::optional<std::string> lastError;
    int connectedCount = 0;
    std::optional<PendingPair> pendingPair;
    std::optional<PairMuted> pairMuted;
    // The port asked for, when it was taken and the helper listens on another one.
    std::optional<std::uint16_t> portTaken;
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
