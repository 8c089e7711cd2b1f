#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovane {

// Why one attempt of a DDC/CI transaction got no usable answer.
enum class ReplyFault {
    noAnswer,     // the transfer failed, or the read came back empty
    nullReply,    // the monitor sent the null message ("nothing to say yet") or no reply was found
    badChecksum,  // a reply to the request, failing every checksum this monitor is trusted with
    otherReply,   // a reply, but for another opcode, code or offset
};

struct ReplyFaultCounts {
    std::uint64_t noAnswer = 0;
    std::uint64_t nullReply = 0;
    std::uint64_t badChecksum = 0;
    std::uint64_t otherReply = 0;

    void add(ReplyFault fault);
    std::uint64_t total() const { return noAnswer + nullReply + badChecksum + otherReply; }
    friend bool operator==(const ReplyFaultCounts&, const ReplyFaultCounts&) = default;
};

// How a monitor checksums its replies. The DDC/CI checksum of a reply covers the host's address
// 0x50; some monitors use the address the request came from, 0x51, instead. A few get it wrong
// altogether, yet answer consistently: for them the check is off, as it always was.
enum class ChecksumStyle { unknown, standard, variant, unchecked };

std::string_view checksumStyleName(ChecksumStyle style);

// One pause learned from experience: it starts at the fixed pause, steps down after a run of
// correct answers, and goes back to the fixed pause (or above it, when the fixed pause itself was
// too short) after any failure, then needs longer runs before it steps down again. All in
// microseconds.
class PaceLearner {
public:
    // A tenth of the nominal 50 ms pause. Some monitors answer correctly that fast; none is known to
    // answer faster, and below it each saved millisecond costs more in retries than it gains.
    static constexpr std::uint32_t kFloor = 5'000;
    // Four times the nominal pause: a monitor that needs more than that is broken, not slow.
    static constexpr std::uint32_t kCeiling = 200'000;
    static constexpr int kFirstRun = 4;
    static constexpr int kLongestRun = 64;

    explicit PaceLearner(std::uint32_t fixed) : fixed_(fixed), current_(fixed) {}

    std::uint32_t fixed() const { return fixed_; }
    std::uint32_t current() const { return current_; }
    std::uint32_t failedAt() const { return failedAt_; }
    int run() const { return run_; }
    // Whether a shorter pause is still to be tried (a check of every answer is still worth it).
    bool settled() const;

    // A correct answer after `used`; true when the learned pause changed.
    bool good(std::uint32_t used);
    // A wrong or missing answer after `used`; true when the learned pause changed.
    bool failed(std::uint32_t used);

    // What was kept in the settings file; values out of range are brought into it.
    void restore(std::uint32_t current, std::uint32_t failedAt, int run);

private:
    std::uint32_t lowest() const;

    std::uint32_t fixed_;
    std::uint32_t current_;
    std::uint32_t failedAt_ = 0;  // the pause of the last failure, 0 before any
    int run_ = kFirstRun;         // correct answers needed before the next step down
    int streak_ = 0;              // correct answers at the current pause
    int stable_ = 0;              // correct answers since the pause stopped stepping down
};

// What the helper knows about talking to one monitor, kept per monitor id for the life of the
// process (the DDCDisplay objects are made anew at every discovery): the pauses it answers
// correctly at, how it checksums its replies, which of its codes ignore writes, whether it still
// answers at all, and a count of every kind of failed attempt.
//
// With the fixed pace every pause is the nominal one, exactly. Used by one transaction at a time.
class DDCLink {
public:
    // The nominal pauses: after a VCP read request before its reply is fetched, after a VCP write,
    // after a failed attempt, and around each capability exchange.
    static constexpr std::uint32_t kFixedReplyWait = 50'000;
    static constexpr std::uint32_t kFixedWritePause = 50'000;
    static constexpr std::uint32_t kFixedRetryPause = 50'000;
    static constexpr std::uint32_t kCapabilityPause = 60'000;
    // Transactions in a row without any answer after which a monitor counts as not answering.
    static constexpr int kSilentTransactions = 2;
    // Replies confirmed only by arriving twice alike, with no checksum ever matching, before the
    // check is given up for this monitor.
    static constexpr int kConfirmedBadBeforeUnchecked = 3;
    // Consistent variant replies before the variant is trusted at first sight.
    static constexpr int kVariantBeforeTrusted = 2;
    // Once the write pause has settled, one write in this many is still read back.
    static constexpr int kReadBackEvery = 16;

    enum class Pace { fixed, learned };

    explicit DDCLink(Pace pace = Pace::fixed);

    Pace pace() const { return pace_; }
    // Switching to the fixed pace keeps what was learned, unused, for a switch back.
    void setPace(Pace pace) { pace_ = pace; }

    // --- pauses ---
    // Whether pauses are learned for this monitor (the learned pace, and its checksums usable).
    bool learns() const { return learning(); }
    std::uint32_t replyWait() const;
    std::uint32_t writePause() const;
    // Never shorter than the nominal pause: after a failure the monitor gets at least that.
    std::uint32_t retryPause() const;

    // --- outcomes ---
    void replyGood(std::uint32_t used);
    void replyFailed(std::uint32_t used, ReplyFault fault);
    void writeGood(std::uint32_t used);
    void writeFailed(std::uint32_t used);
    void countFault(ReplyFault fault) { faults_.add(fault); }
    // The last transaction was a write with this pause, not read back: a request right after it
    // that the monitor never saw (it was still busy with the write) was the write pause's fault.
    void noteWrite(std::uint32_t used) { afterWrite_ = used; }
    std::optional<std::uint32_t> takeAfterWrite() { return std::exchange(afterWrite_, std::nullopt); }

    // Whether this write should be read back to see that it landed: while the write pause is still
    // being learned (and now and then once it has settled), every time for a code whose writes
    // were seen ignored (so that each such write is told apart), never at the fixed pace, and
    // never for a code whose value cannot be read.
    bool wantsReadBack(std::uint8_t code);
    // The code ignores writes: what this transaction seemed to teach about the write pause was
    // about the code, not the pace, and is taken back.
    void writesIgnoredFor(std::uint8_t code);
    // The code took a write after all: it is treated like any other again.
    void writesTakenFor(std::uint8_t code) { ignoredWrites_.erase(code); }
    void unreadable(std::uint8_t code) { unreadable_.insert(code); }
    bool ignoresWrites(std::uint8_t code) const { return ignoredWrites_.contains(code); }
    const std::set<std::uint8_t>& ignoredWrites() const { return ignoredWrites_; }

    // --- checksums ---
    // Whether a reply is taken. `standardOk` and `variantOk` say which checksum it carries;
    // `repeated` that the previous attempt of the same transaction brought exactly the same bytes.
    bool acceptReply(bool standardOk, bool variantOk, bool repeated);
    ChecksumStyle checksums() const { return checksums_; }

    // --- answering ---
    // A transaction starts: what it learns about the pace is undone if nothing at all answers it,
    // since a monitor that is off says nothing about how fast it answers when on.
    void beginTransaction();
    void transactionAnswered() { silent_ = 0; }
    void transactionUnanswered();
    // False once the monitor has let kSilentTransactions go by without a word, until a transaction
    // is answered again: a silent one keeps it false. The display service then asks it only once
    // per refresh (the refresh after a hot-plug or a wake included) and when someone sets a value.
    bool answering() const { return silent_ < kSilentTransactions; }

    // --- what is kept ---
    // The learned state as compact JSON for the settings file: pauses, last failures, the runs
    // needed, and the checksum style once known.
    std::string save() const;
    // Takes a saved state; false (and nothing changed) when the text is not one.
    bool restore(std::string_view json);
    // Whether something worth saving changed since the last call.
    bool takeChanged();

    const PaceLearner& reply() const { return reply_; }
    const PaceLearner& write() const { return write_; }
    const ReplyFaultCounts& faults() const { return faults_; }
    std::uint64_t transactions() const { return transactions_; }

private:
    bool learning() const { return pace_ == Pace::learned && checksums_ != ChecksumStyle::unchecked; }

    Pace pace_;
    PaceLearner reply_{kFixedReplyWait};
    PaceLearner write_{kFixedWritePause};
    PaceLearner replyBefore_{kFixedReplyWait};
    PaceLearner writeBefore_{kFixedWritePause};
    ChecksumStyle checksums_ = ChecksumStyle::unknown;
    int standardSeen_ = 0;
    int variantSeen_ = 0;
    int confirmedBad_ = 0;
    std::set<std::uint8_t> ignoredWrites_;
    std::set<std::uint8_t> unreadable_;
    int writesSinceReadBack_ = 0;
    int silent_ = 0;
    std::optional<std::uint32_t> afterWrite_;
    ReplyFaultCounts faults_;
    std::uint64_t transactions_ = 0;
    bool changed_ = false;
};

}  // namespace kestrovane
