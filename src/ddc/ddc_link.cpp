#include "ddc/ddc_link.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace kestrovane {

void ReplyFaultCounts::add(ReplyFault fault) {
    switch (fault) {
        case ReplyFault::noAnswer:
            ++noAnswer;
            break;
        case ReplyFault::nullReply:
            ++nullReply;
            break;
        case ReplyFault::badChecksum:
            ++badChecksum;
            break;
        case ReplyFault::otherReply:
            ++otherReply;
            break;
    }
}

std::string_view checksumStyleName(ChecksumStyle style) {
    switch (style) {
        case ChecksumStyle::unknown:
            return "unknown";
        case ChecksumStyle::standard:
            return "standard";
        case ChecksumStyle::variant:
            return "variant";
        case ChecksumStyle::unchecked:
            return "unchecked";
    }
    return "unknown";
}

// ---- PaceLearner ----

namespace {

// Correct answers at a settled pause after which the last failure is half forgotten, so that a
// single glitch does not hold a monitor back for ever; the probe that follows costs one retry.
constexpr int kForgetAfter = 256;

}  // namespace

std::uint32_t PaceLearner::lowest() const {
    // Never again down to the pause that last failed: a quarter above it at least.
    const std::uint32_t aboveFailure = failedAt_ + failedAt_ / 4;
    return std::max(kFloor, aboveFailure);
}

bool PaceLearner::settled() const {
    return current_ <= lowest();
}

bool PaceLearner::good(std::uint32_t used) {
    if (used != current_) return false;
    if (settled()) {
        if (failedAt_ != 0 && ++stable_ >= kForgetAfter) {
            stable_ = 0;
            failedAt_ /= 2;
        }
        return false;
    }
    if (++streak_ < run_) return false;
    streak_ = 0;
    const std::uint32_t next = std::max(current_ - current_ / 4, lowest());
    if (next >= current_) return false;
    current_ = next;
    stable_ = 0;
    return true;
}

bool PaceLearner::failed(std::uint32_t used) {
    streak_ = 0;
    stable_ = 0;
    run_ = std::min(run_ * 2, kLongestRun);
    failedAt_ = used;
    // Below the nominal pause: back to it. At or above it: the monitor needs more than nominal.
    current_ = used < fixed_ ? fixed_ : std::min(kCeiling, used + used / 2);
    return true;
}

void PaceLearner::restore(std::uint32_t current, std::uint32_t failedAt, int run) {
    current_ = std::clamp(current, kFloor, kCeiling);
    failedAt_ = std::min(failedAt, kCeiling);
    run_ = std::clamp(run, kFirstRun, kLongestRun);
    streak_ = 0;
    stable_ = 0;
}

// ---- DDCLink ----

DDCLink::DDCLink(Pace pace) : pace_(pace) {}

std::uint32_t DDCLink::replyWait() const {
    return learning() ? reply_.current() : kFixedReplyWait;
}

std::uint32_t DDCLink::writePause() const {
    return learning() ? write_.current() : kFixedWritePause;
}

std::uint32_t DDCLink::retryPause() const {
    return learning() ? std::max(kFixedRetryPause, reply_.current()) : kFixedRetryPause;
}

void DDCLink::replyGood(std::uint32_t used) {
    if (learning() && reply_.good(used)) changed_ = true;
}

void DDCLink::replyFailed(std::uint32_t used, ReplyFault fault) {
    faults_.add(fault);
    if (learning() && reply_.failed(used)) changed_ = true;
}

void DDCLink::writeGood(std::uint32_t used) {
    if (learning() && write_.good(used)) changed_ = true;
}

void DDCLink::writeFailed(std::uint32_t used) {
    if (learning() && write_.failed(used)) changed_ = true;
}

bool DDCLink::wantsReadBack(std::uint8_t code) {
    if (!learning() || unreadable_.contains(code)) return false;
    if (ignoredWrites_.contains(code)) return true;
    // Also at the nominal pause: a monitor that needs more drops the next request, and only a
    // read-back shows it.
    if (!write_.settled()) return true;
    if (++writesSinceReadBack_ < kReadBackEvery) return false;
    writesSinceReadBack_ = 0;
    return true;
}

void DDCLink::writesIgnoredFor(std::uint8_t code) {
    ignoredWrites_.insert(code);
    write_ = writeBefore_;
}

bool DDCLink::acceptReply(bool standardOk, bool variantOk, bool repeated) {
    switch (checksums_) {
        case ChecksumStyle::standard:
            return standardOk;
        case ChecksumStyle::variant:
            return variantOk;
        case ChecksumStyle::unchecked:
            return true;
        case ChecksumStyle::unknown:
            break;
    }
    if (standardOk) {
        variantSeen_ = 0;
        confirmedBad_ = 0;
        if (++standardSeen_ >= 2) {
            checksums_ = ChecksumStyle::standard;
            changed_ = true;
        }
        return true;
    }
    // Anything else must first show that it is what the monitor always sends, not a reply
    // corrupted on the way: the same bytes twice in a row.
    if (!repeated) return false;
    standardSeen_ = 0;
    if (variantOk) {
        confirmedBad_ = 0;
        if (++variantSeen_ >= kVariantBeforeTrusted) {
            checksums_ = ChecksumStyle::variant;
            changed_ = true;
        }
        return true;
    }
    variantSeen_ = 0;
    if (++confirmedBad_ >= kConfirmedBadBeforeUnchecked) {
        checksums_ = ChecksumStyle::unchecked;
        changed_ = true;
    }
    return true;
}

void DDCLink::beginTransaction() {
    ++transactions_;
    replyBefore_ = reply_;
    writeBefore_ = write_;
}

void DDCLink::transactionUnanswered() {
    if (silent_ < kSilentTransactions) ++silent_;
    if (!learning()) return;
    // Nothing answered, so nothing was learned about the pace: no climbing above nominal for a
    // monitor that is merely off. A pause below nominal still goes back to it, to be safe.
    reply_ = replyBefore_;
    write_ = writeBefore_;
    if (reply_.current() < reply_.fixed()) reply_.failed(reply_.current());
    if (write_.current() < write_.fixed()) write_.failed(write_.current());
}

std::string DDCLink::save() const {
    nlohmann::json doc = {
        {"reply", {reply_.current(), reply_.failedAt(), reply_.run()}},
        {"write", {write_.current(), write_.failedAt(), write_.run()}},
    };
    if (checksums_ != ChecksumStyle::unknown) doc["checksum"] = std::string(checksumStyleName(checksums_));
    return doc.dump();
}

bool DDCLink::restore(std::string_view text) {
    const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_object()) return false;
    auto triple = [&doc](const char* key) -> std::optional<std::array<std::int64_t, 3>> {
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_array() || it->size() != 3) return std::nullopt;
        std::array<std::int64_t, 3> out{};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!(*it)[i].is_number_integer()) return std::nullopt;
            out[i] = std::clamp<std::int64_t>((*it)[i].get<std::int64_t>(), 0, PaceLearner::kCeiling);
        }
        return out;
    };
    const auto reply = triple("reply");
    const auto write = triple("write");
    if (!reply || !write) return false;
    ChecksumStyle style = ChecksumStyle::unknown;
    if (const auto it = doc.find("checksum"); it != doc.end()) {
        if (!it->is_string()) return false;
        const std::string name = it->get<std::string>();
        for (ChecksumStyle s : {ChecksumStyle::standard, ChecksumStyle::variant, ChecksumStyle::unchecked}) {
            if (name == checksumStyleName(s)) style = s;
        }
    }
    reply_.restore(static_cast<std::uint32_t>((*reply)[0]), static_cast<std::uint32_t>((*reply)[1]),
                   static_cast<int>((*reply)[2]));
    write_.restore(static_cast<std::uint32_t>((*write)[0]), static_cast<std::uint32_t>((*write)[1]),
                   static_cast<int>((*write)[2]));
    checksums_ = style;
    return true;
}

bool DDCLink::takeChanged() {
    const bool was = changed_;
    changed_ = false;
    return was;
}

}  // namespace kestrovane
