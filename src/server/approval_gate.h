#pragma once

#include <optional>
#include <string>

#include "platform/clock.h"
#include "server/server_status.h"

namespace kestrovane {

// Ties a person's answer to the pairing request they were looking at. The terminal prompt and the
// approval window tell it which request they put on screen. An approval counts only for that very
// request, and only once it has stood there unchanged for a second, so a request that replaces
// another just before the click (or the keystroke) cannot catch the approval meant for the first.
// A refusal harms nobody and is never held back for haste: it counts at once for the request on
// screen, and also for a request that has just replaced it from the same address (what the person
// refused, asked again), but never for one from another address.
// Main queue only; the clock is injected so tests stand on the edges without waiting.
class ApprovalGate {
public:
    static constexpr double kMinShownSeconds = 1.0;

    enum class Verdict {
        Apply,           // the request on screen (for a refusal: or its same-address successor)
        NothingPending,  // no request waits: the answer is dropped, never kept for the next one
        Replaced,        // the answer was for a request that has been replaced since
        TooSoon,         // an approval before the request had stood on screen long enough
    };

    // A request as the gate knows it: its pending-pair id and the address it came from.
    struct Request {
        std::string id;
        std::string from;
        bool operator==(const Request&) const = default;
    };
    static std::optional<Request> of(const std::optional<PendingPair>& pending);

    explicit ApprovalGate(const Clock& clock) : clock_(clock) {}

    // The request now on screen, or nothing. The time of its first showing is kept while the same
    // request is shown again; a different one starts the count anew. Returns true when the request
    // on screen is not the one shown before (a new or a replacing request).
    bool shown(const std::optional<Request>& request);
    // The request on screen is put before the person again (its window had been hidden): the
    // second it must stand before an approval counts starts anew.
    void shownAgain() { shownAt_ = clock_.now(); }

    // An answer given at `answeredAt` (clock time), checked against the request that is pending
    // now. The request the person saw is the one on screen at `answeredAt`: a terminal line read
    // just before a replacement reached the screen was meant for the request before it.
    Verdict check(const std::optional<Request>& current, double answeredAt, bool approve) const;

    // How long until an approval for the request on screen would count; 0 when it would now.
    double remaining() const;
    // When the request on screen first appeared there (clock time).
    double shownAt() const { return shownAt_; }

    std::optional<std::string> onScreen() const;
    double now() const { return clock_.now(); }

private:
    const Clock& clock_;
    std::optional<Request> onScreen_;
    // What was on screen before the current request took its place.
    std::optional<Request> before_;
    double shownAt_ = 0;
};

}  // namespace kestrovane
