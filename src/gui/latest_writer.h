#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kestrovane {

// Writes the values of one control that the user moves continuously (a slider), the way a phone
// does: at most one write in flight, values that arrive meanwhile replace one another, and the
// last value is always written. No queue of stale values can build up behind a slow monitor.
//
// Not thread-safe: submit() and the `done` of each write are called on one thread (the panel's).
class LatestWriter {
public:
    // Starts writing one value; calls done() once the write has finished, whether it worked or not.
    using Write = std::function<void(std::int64_t value, std::function<void()> done)>;
    // Called when the last write finished and no newer value waits.
    using Settled = std::function<void()>;

    LatestWriter(Write write, Settled settled);

    void submit(std::int64_t value);
    // A write is in flight or a value waits for one.
    bool busy() const { return inFlight_; }

private:
    void start(std::int64_t value);
    void finished();

    Write write_;
    Settled settled_;
    bool inFlight_ = false;
    std::optional<std::int64_t> waiting_;
};

}  // namespace kestrovane
