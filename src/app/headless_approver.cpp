#include "app/headless_approver.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "platform/log.h"

namespace kestrovane {

HeadlessApprover::HeadlessApprover(Server& server, SerialQueue& mainQueue) : server_(server), mainQueue_(mainQueue) {}

std::string HeadlessApprover::promptLine(const Server::PendingPair& pending) {
    const std::string& c = pending.code;
    const std::string grouped = c.size() == 6 ? c.substr(0, 3) + " " + c.substr(3) : c;
    return "pair: 「" + pending.deviceName + "」が接続を求めています  code " + grouped +
           "  (approve if the phone shows the same code: y/n)";
}

bool HeadlessApprover::approves(const std::string& line) {
    std::string t;
    for (char ch : line) {
        if (!std::isspace(static_cast<unsigned char>(ch))) t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return t == "y" || t == "yes";
}

void HeadlessApprover::show() {
    const auto& pending = server_.published().pendingPair;
    if (pending) say(promptLine(*pending));
}

void HeadlessApprover::answer(const std::string& line) {
    auto& pending = server_.mutablePublished().pendingPair;
    if (!pending) return;
    const bool approve = approves(line);
    // decide() clears the pending pair, so take the action out first.
    auto decide = pending->decide;
    say(std::string("pair: ") + (approve ? "approved" : "refused"));
    decide(approve);
}

void HeadlessApprover::readFrom(std::istream& in) {
    std::thread([this, &in] {
        std::string line;
        while (std::getline(in, line)) {
            mainQueue_.post([this, line] { answer(line); });
        }
    }).detach();
}

}  // namespace kestrovane
