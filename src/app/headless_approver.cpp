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
    return "pair: 「" + shownText(pending.deviceName) + "」が接続を求めています  code " + grouped +
           "  (approve if the phone shows the same code: y/n)";
}

bool HeadlessApprover::approves(const std::string& line) {
    std::string t;
    for (char ch : line) {
        if (!std::isspace(static_cast<unsigned char>(ch)))
            t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return t == "y" || t == "yes";
}

void HeadlessApprover::show() {
    pendingChanged();
}

void HeadlessApprover::pendingChanged() {
    const auto& pending = server_.published().pendingPair;
    const std::optional<std::string> id = pending ? std::optional<std::string>(pending->id) : std::nullopt;
    const std::optional<std::string> before = gate_.onScreen();
    if (!gate_.shown(id)) return;
    if (before && before != decided_) {
        say(pending ? "pair: the request of 「" + nameOnScreen_ + "」 was replaced by a newer one"
                    : "pair: 「" + nameOnScreen_ + "」 closed its connection; its request was withdrawn");
    }
    if (pending) {
        nameOnScreen_ = shownText(pending->deviceName);
        say(promptLine(*pending));
    }
}

void HeadlessApprover::answer(const std::string& line, double readAt) {
    const auto& pending = server_.published().pendingPair;
    const std::optional<std::string> id = pending ? std::optional<std::string>(pending->id) : std::nullopt;
    switch (gate_.check(id, readAt)) {
        case ApprovalGate::Verdict::Apply:
            break;
        case ApprovalGate::Verdict::NothingPending:
            say("pair: no request is waiting; the answer was discarded");
            return;
        case ApprovalGate::Verdict::Replaced:
        case ApprovalGate::Verdict::TooSoon:
            // Said before the person could have read this request: it decides nothing.
            say("pair: answers count only for the request shown, once it has been shown for a second; "
                "nothing was decided");
            gate_.shown(id);
            say(promptLine(*pending));
            return;
    }
    const bool approve = approves(line);
    // decide() clears the pending pair, so take the action out first.
    auto decide = pending->decide;
    decided_ = id;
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
