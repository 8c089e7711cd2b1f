#include "server/approval_gate.h"

namespace kestrovane {

std::optional<ApprovalGate::Request> ApprovalGate::of(const std::optional<PendingPair>& pending) {
    if (!pending) return std::nullopt;
    return Request{pending->id, pending->from};
}

std::optional<std::string> ApprovalGate::onScreen() const {
    if (!onScreen_) return std::nullopt;
    return onScreen_->id;
}

bool ApprovalGate::shown(const std::optional<Request>& request) {
    if (request == onScreen_) return false;
    before_ = onScreen_;
    onScreen_ = request;
    shownAt_ = clock_.now();
    return true;
}

ApprovalGate::Verdict ApprovalGate::check(const std::optional<Request>& current, double answeredAt,
                                          bool approve) const {
    if (!current) return Verdict::NothingPending;
    const std::optional<Request>& seen = answeredAt >= shownAt_ ? onScreen_ : before_;
    if (!approve) {
        if (seen && seen->id == current->id) return Verdict::Apply;
        // Asked again by the address the person refused: refusing that too is what they meant.
        if (seen && !seen->from.empty() && seen->from == current->from) return Verdict::Apply;
        return Verdict::Replaced;
    }
    // The pending request is not what the person was shown (it replaced it, or never reached the
    // screen yet).
    if (!seen || seen->id != current->id || !onScreen_ || onScreen_->id != current->id) return Verdict::Replaced;
    // An approval within the request's first second was given without reading it.
    if (!(answeredAt - shownAt_ >= kMinShownSeconds)) return Verdict::TooSoon;
    return Verdict::Apply;
}

double ApprovalGate::remaining() const {
    if (!onScreen_) return 0;
    const double left = kMinShownSeconds - (clock_.now() - shownAt_);
    return left > 0 ? left : 0;
}

}  // namespace kestrovane
