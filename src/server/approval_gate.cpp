#include "server/approval_gate.h"

namespace kestrovane {

bool ApprovalGate::shown(const std::optional<std::string>& pendingId) {
    if (pendingId == onScreen_) return false;
    onScreen_ = pendingId;
    shownAt_ = clock_.now();
    return true;
}

ApprovalGate::Verdict ApprovalGate::check(const std::optional<std::string>& currentId, double answeredAt,
                                          const std::optional<std::string>& seenId) const {
    if (!currentId) return Verdict::NothingPending;
    const std::optional<std::string>& seen = seenId ? seenId : onScreen_;
    // The pending request is not what the person was shown (it replaced it, or never reached the
    // screen yet).
    if (seen != currentId || onScreen_ != currentId) return Verdict::Replaced;
    // An answer given before the request appeared, or within its first second, was meant for
    // something else or given without reading it.
    if (!(answeredAt - shownAt_ >= kMinShownSeconds)) return Verdict::TooSoon;
    return Verdict::Apply;
}

double ApprovalGate::remaining() const {
    if (!onScreen_) return 0;
    const double left = kMinShownSeconds - (clock_.now() - shownAt_);
    return left > 0 ? left : 0;
}

}  // namespace kestrovane
