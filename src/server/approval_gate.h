#pragma once

#include <optional>
#include <string>

#include "platform/clock.h"

namespace kestrovane {

// Ties a person's answer to the pairing request they were looking at. The terminal prompt and the
// approval window tell it which request they put on screen; an answer counts only for that very
// request, and only once it has stood there unchanged for a second, so a request that replaces
// another just before the click (or the keystroke) cannot catch the answer meant for the first.
// Main queue only; the clock is injected so tests stand on the edges without waiting.
class ApprovalGate {
public:
    static constexpr double kMinShownSeconds = 1.0;

    enum class Verdict {
        Apply,           // the request on screen, shown long enough
        NothingPending,  // no request waits: the answer is dropped, never kept for the next one
        Replaced,        // the answer was for a request that has been replaced since
        TooSoon,         // the request has not stood on screen long enough
    };

    explicit ApprovalGate(const Clock& clock) : clock_(clock) {}

    // The request now on screen (its pending-pair id), or nothing. The time of its first showing is
    // kept while the same request is shown again; a different one starts the count anew. Returns
    // true when the request on screen is not the one shown before (a new or a replacing request).
    bool shown(const std::optional<std::string>& pendingId);

    // An answer given at `answeredAt` (clock time) while `seenId` was on screen, checked against
    // the request that is pending now. Without `seenId` (a terminal, where the answer is a line
    // typed under the last prompt) the request on screen stands for it.
    Verdict check(const std::optional<std::string>& currentId, double answeredAt,
                  const std::optional<std::string>& seenId = std::nullopt) const;

    // How long until an answer for the request on screen would count; 0 when it would now.
    double remaining() const;

    const std::optional<std::string>& onScreen() const { return onScreen_; }
    double now() const { return clock_.now(); }

private:
    const Clock& clock_;
    std::optional<std::string> onScreen_;
    double shownAt_ = 0;
};

}  // namespace kestrovane
