#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/serial_queue.h"
#include "protocol/wire.h"

namespace kestrovane {

// Monitor writes asked for by the computer's own user (the control socket, the home-automation
// broker), sent through the same command execution as a phone's, paced as a phone paces a
// slider: per monitor control at most one write in flight, a value that arrives meanwhile
// replaces the one waiting, and the last value asked for is always written. A burst of key
// presses or broker messages therefore never queues stale writes behind a slow monitor.
//
// Everything runs on `queue`; `run` may complete on any thread (its reply is moved to the queue).
class ControlWriter {
public:
    // Executes one command the way a phone's request is executed.
    using Run = std::function<void(const Command&, std::function<void(Reply)>)>;
    using Done = std::function<void(const Reply&)>;

    ControlWriter(SerialQueue& queue, Run run) : queue_(queue), run_(std::move(run)) {}

    // Queue only. `done` gets the reply of the write that carried this value, or of the later one
    // that replaced it before it was sent.
    void write(const std::string& display, std::int64_t code, std::int64_t value, Done done);
    // The value last asked for, while a write of this control is in flight or waiting: relative
    // steps build on it rather than on a cached value that is about to change. Queue only.
    std::optional<std::int64_t> intended(const std::string& display, std::int64_t code) const;

private:
    using Key = std::pair<std::string, std::int64_t>;
    struct Slot {
        std::int64_t intended = 0;
        std::optional<std::int64_t> waiting;
        std::vector<Done> waitingDone;
    };
    void start(const Key& key, std::int64_t value, std::vector<Done> done);

    SerialQueue& queue_;
    Run run_;
    std::map<Key, Slot> slots_;  // only controls with a write in flight
};

}  // namespace kestrovane
