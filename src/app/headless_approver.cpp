#include "app/headless_approver.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "platform/log.h"
#include "server/shown_text.h"

namespace kestrovane {

namespace {

// What the terminal says, in each language; a name or an address goes between the two halves of
// a line that has one.
struct Lines {
    const char* code;
    const char* from;
    const char* fromEnd;
    const char* answers;
    const char* asks;
    const char* asksEnd;
    const char* replaced;
    const char* replacedEnd;
    const char* muted;
    const char* mutedEnd;
    const char* left;
    const char* leftEnd;
    const char* nothingWaiting;
    const char* answeredReplaced;
    const char* tooSoon;
    const char* blocked;
    const char* blockedEnd;
    const char* approved;
    const char* refused;
    const char* unclear;
};

constexpr Lines kEnglish{
    .code = "pair: code ",
    .from = " from ",
    .fromEnd = "",
    .answers = " (same code on the phone? y: approve, n: refuse, b: refuse and block for an hour) ",
    .asks = "「",
    .asksEnd = "」 wants to connect",
    .replaced = "pair: the request of 「",
    .replacedEnd = "」 was replaced by a newer one",
    .muted = "pair: the request of 「",
    .mutedEnd = "」 was refused with the others from its address",
    .left = "pair: 「",
    .leftEnd = "」 closed its connection; its request was withdrawn",
    .nothingWaiting = "pair: no request is waiting; the answer was discarded",
    .answeredReplaced = "pair: another request took the place of the one answered; nothing was decided",
    .tooSoon = "pair: an approval counts only once the request has been shown for a second; nothing was decided",
    .blocked = "pair: refused; requests from ",
    .blockedEnd = " are refused for an hour",
    .approved = "pair: approved",
    .refused = "pair: refused",
    .unclear = "pair: answer y (approve), n (refuse) or b (refuse and block for an hour); nothing was decided",
};

constexpr Lines kJapanese{
    .code = "pair: 番号 ",
    .from = "（",
    .fromEnd = " から）",
    .answers = " 電話に同じ番号が出ていれば y: 許可、n: 拒否、b: 拒否して 1 時間受け付けない ",
    .asks = "「",
    .asksEnd = "」が接続を求めています",
    .replaced = "pair: 「",
    .replacedEnd = "」の要求は新しい要求に置き換わりました",
    .muted = "pair: 「",
    .mutedEnd = "」の要求は同じアドレスからのほかの要求とともに断りました",
    .left = "pair: 「",
    .leftEnd = "」が接続を閉じたため、要求は取り下げられました",
    .nothingWaiting = "pair: 待っている要求はありません。答えは使いませんでした",
    .answeredReplaced = "pair: 答えた要求はほかの要求に置き換わりました。何も決めていません",
    .tooSoon = "pair: 許可は要求が 1 秒表示されてからでないと効きません。何も決めていません",
    .blocked = "pair: 断りました。",
    .blockedEnd = " からの要求を 1 時間断ります",
    .approved = "pair: 許可しました",
    .refused = "pair: 断りました",
    .unclear =
        "pair: y（許可）、n（拒否）、b（拒否して 1 時間受け付けない）のどれかで答えてください。何も決めていません",
};

const Lines& linesIn(Language language) {
    return language == Language::Japanese ? kJapanese : kEnglish;
}

}  // namespace

HeadlessApprover::HeadlessApprover(Server& server, SerialQueue& mainQueue, const Clock& clock, Language language)
    : server_(server), mainQueue_(mainQueue), clock_(clock), language_(language), gate_(clock) {}

std::string HeadlessApprover::promptLine(const Server::PendingPair& pending, Language language) {
    const Lines& l = linesIn(language);
    const std::string c = shownText(pending.code, 16);
    const std::string grouped = c.size() == 6 ? c.substr(0, 3) + " " + c.substr(3) : c;
    const std::string from = pending.from.empty() ? std::string() : l.from + shownText(pending.from, 48) + l.fromEnd;
    return l.code + grouped + from + l.answers + l.asks + shownText(pending.deviceName, kNameCharacters) + l.asksEnd;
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
    const Lines& l = linesIn(language_);
    if (before && before != decided_) {
        say(pending    ? l.replaced + nameOnScreen_ + l.replacedEnd
            : mutedNow ? l.muted + nameOnScreen_ + l.mutedEnd
                       : l.left + nameOnScreen_ + l.leftEnd);
    }
    if (pending) {
        nameOnScreen_ = shownText(pending->deviceName, kNameCharacters);
        say(promptLine(*pending, language_));
    }
}

void HeadlessApprover::answer(const std::string& line, double readAt) {
    const auto& pending = server_.published().pendingPair;
    const Answer meant = meaning(line);
    const Lines& l = linesIn(language_);
    if (meant == Answer::Unclear) {
        if (!pending) return;
        say(l.unclear);
        say(promptLine(*pending, language_));
        return;
    }
    const bool approve = meant == Answer::Approve;
    switch (gate_.check(ApprovalGate::of(pending), readAt, approve)) {
        case ApprovalGate::Verdict::Apply:
            break;
        case ApprovalGate::Verdict::NothingPending:
            say(l.nothingWaiting);
            return;
        case ApprovalGate::Verdict::Replaced:
            say(l.answeredReplaced);
            gate_.shown(ApprovalGate::of(pending));
            say(promptLine(*pending, language_));
            return;
        case ApprovalGate::Verdict::TooSoon:
            // Said before the person could have read this request: it approves nothing.
            say(l.tooSoon);
            gate_.shown(ApprovalGate::of(pending));
            say(promptLine(*pending, language_));
            return;
    }
    // Deciding clears the pending pair, so take the actions out first.
    auto decide = pending->decide;
    auto block = pending->refuseAndBlock;
    decided_ = pending->id;
    if (meant == Answer::RefuseAndBlock && block) {
        say(l.blocked + shownText(pending->from, 48) + l.blockedEnd);
        block();
        return;
    }
    say(approve ? l.approved : l.refused);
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
