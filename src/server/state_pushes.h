#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "protocol/wire.h"

namespace kestrovane {

// The state sent, unasked, to the connections whose phone asked for it with a signed "watch": a
// change made anywhere (another phone, the panel, a scene, a schedule, a hot-plug, the system's own
// mixer) reaches every open page without the page doing anything.
//
// While anyone watches, the state is written every kInterval, the way every reply writes it, and
// goes to each watcher whose last push differs from it. So a burst of changes ends in one push of
// the latest state, no connection gets more than one push per kInterval, and nothing new is ever
// lost between two looks. A connection with more than SendLimits::kPerConnection waiting to be sent
// is passed over; it gets the state of a later look once it has drained. With nobody watching,
// nothing runs.
//
// Each watcher's phone is checked at every look too: a phone no longer paired (removed in the
// panel, its pairing ended) is told "組み合わせからやり直してください", as its next request would
// be, and its connection is closed once the notice has gone out.
//
// Server queue only; everything it reaches is handed in, so tests drive it with a fake timer.
class StatePushes {
public:
    // At most one push per connection in this time.
    static constexpr std::chrono::milliseconds kInterval{250};
    // Looks a removed phone's connection waits for its notice to be written before it is closed.
    static constexpr int kClosingLooks = 4;

    struct Dependencies {
        // Runs `work` on the server queue after `delay`.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> after;
        // Writes the JSON text of a state reply; completion runs once, on the server queue.
        std::function<void(std::function<void(std::string)>)> writeState;
        // Whether the phone is still paired (its key is known, or still being read).
        std::function<bool(const std::string& deviceId)> paired;
        // Bytes waiting to be sent over the connection; nothing when it has gone.
        std::function<std::optional<std::size_t>(std::uint64_t connection)> queued;
        std::function<void(std::uint64_t connection, const Envelope&)> send;
        std::function<void(std::uint64_t connection)> close;
    };

    explicit StatePushes(Dependencies deps) : d_(std::move(deps)) {}

    StatePushes(const StatePushes&) = delete;
    StatePushes& operator=(const StatePushes&) = delete;

    // The connection asked for pushes with a request of `deviceId` signed with `key`.
    void watch(std::uint64_t connection, const std::string& deviceId, const Bytes& key);
    // A request on the connection passed its signature check with `key`: pushes are signed with the
    // key the phone used last on its connection (the page moves to a new one on each connection).
    void signedWith(std::uint64_t connection, const std::string& deviceId, const Bytes& key);
    void forget(std::uint64_t connection);

    std::size_t watching() const { return watchers_.size(); }
    bool looking() const { return scheduled_ || writing_; }

    // The "push" envelope: the reply text as its body, a counter as its id, signed over
    // "push|id|body" so that it can never pass for a "res".
    static Envelope push(const Bytes& key, std::uint64_t sequence, const std::string& text);

private:
    struct Watcher {
        std::string deviceId;
        Bytes key;
        std::uint64_t sequence = 0;
        std::shared_ptr<const std::string> last;
    };

    void schedule();
    void look();
    void deliver(const std::shared_ptr<const std::string>& text);
    void closeUnpaired();

    Dependencies d_;
    std::map<std::uint64_t, Watcher> watchers_;
    // Removed phones' connections waiting for their notice to go out, with the looks left.
    std::map<std::uint64_t, int> closing_;
    bool scheduled_ = false;
    bool writing_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrovane
