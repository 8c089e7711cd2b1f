#include "app/headless_approver.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "platform/log.h"
#include "server/shown_text.h"

namespace kestrovane {

HeadlessApprover::HeadlessApprover(Server& server, SerialQueue& mainQueue, const Clock& clock)
    : server_(server), mainQueue_(mainQueue), clock_(clock), gate_(clock) {}

std::string HeadlessApprover::promptLine(const Server::PendingPair& pending) {
    const std::string c = shownText(pending.code, 16);
    const std::string grouped = c.size() == 6 ? c.substr(0, 3) + " " + c.substr(3) : c;
    const std::string from = pending.from.empty() ? std::string() : " from " + shownText(pending.from, 48);
    return "pair: code " + grouped + from +
           " (same code on the phone? y: approve, n: refuse, b: refuse and block for an hour) 「" +
           shownText(pending.deviceName, kNameCharacters) + "」が接続を求めています";
}

HeadlessApprover::Answer HeadlessApprover::meaning(const std::string& line) {
    std::string t;
    for (char ch : line) {
        if (!std::isspace(static_cast<unsigned char>(ch)))
            t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (t == "y" || t == "yes") return Answer::Approve;
    if (t == "b" || t == "block") return Answer::RefuseAndBlock;
    if (t == "n" || t == "no") return Answer::Refuse;
    return Answer::Unclear;
}

void HeadlessApprover::show() {
    pendingChanged();
}

void HeadlessApprover::pendingChanged() {
    const auto& pending = server_.published().pendingPair;
    const auto& muted = server_.published().pairMuted;
    const bool mutedNow = muted && muted->serial != mutedSerial_;
    if (muted) mutedSerial_ = muted->serial;
    const std::optional<std::string> before = gate_.onScreen();
    if (!gate_.shown(ApprovalGate::of(pending))) return;
    if (before && before != decided_) {
        say(pending    ? "pair: the request of 「" + nameOnScreen_ + "」 was replaced by a newer one"
            : mutedNow ? "pair: the request of 「" + nameOnScreen_ + "」 was refused with the others from its address"
                       : "pair: 「" + nameOnScreen_ + "」 closed its connection; its request was withdrawn");
    }
    if (pending) {
        nameOnScreen_ = shownText(pending->deviceName, kNameCharacters);
        say(promptLine(*pending));
    }
}

void HeadlessApprover::answer(const std::string& line, double readAt) {
    const auto& pending = server_.published().pendingPair;
    const Answer meant = meaning(line);
    if (meant == Answer::Unclear) {
        if (!pending) return;
        say("pair: answer y (approve), n (refuse) or b (refuse and block for an hour); nothing was decided");
        say(promptLine(*pending));
        return;
    }
    const bool approve = meant == Answer::Approve;
    switch (gate_.check(ApprovalGate::of(pending), readAt, approve)) {
        case ApprovalGate::Verdict::Apply:
            break;
        case ApprovalGate::Verdict::NothingPending:
            say("pair: no request is waiting; the answer was discarded");
            return;
        case ApprovalGate::Verdict::Replaced:
            say("pair: another request took the place of the one answered; nothing was decided");
            gate_.shown(ApprovalGate::of(pending));
            say(promptLine(*pending));
            return;
        case ApprovalGate::Verdict::TooSoon:
            // Said before the person could have read this request: it approves nothing.
            say("pair: an approval counts only once the request has been shown for a second; nothing was decided");
            gate_.shown(ApprovalGate::of(pending));
            say(promptLine(*pending));
            return;
    }
    // Deciding clears the pending pair, so take the actions out first.
    auto decide = pending->decide;
    auto block = pending->refuseAndBlock;
    decided_ = pending->id;
    if (meant == Answer::RefuseAndBlock && block) {
        say("pair: refused; requests from " + shownText(pending->from, 48) + " are refused for an hour");
        block();
        return;
    }
    say(std::string("pair: ") + (approve ? "approved" : "refused"));
    if (decide) decide(approve);
}

void HeadlessApprover::readFrom(std::istream& in) {
    std::thread([this, &in] {
        std::string line;
        while (std::getline(in, line)) {
            // The time the line was read, not the time the main queue gets to it: a request that
            // appears in between must not receive it.
            const double at = clock_.now();
            mainQueue_.post([this, line, at] { answer(line, at); });
        }
    }).detach();
}

}  // namespace kestrovane
