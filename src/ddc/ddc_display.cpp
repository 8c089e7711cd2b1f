#include "ddc/ddc_display.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ddc/ddc_wire.h"

namespace kestrovane {

namespace {

constexpr int kGetAttempts = 4;
constexpr int kSetAttempts = 2;
constexpr int kCapabilityMaxMisses = 6;
constexpr unsigned kCapabilityMaxOffset = 4095;

constexpr std::uint32_t kVcpReplyLength = 12;
constexpr std::uint32_t kCapabilityReplyLength = 38;

constexpr std::uint8_t kVcpReadOpcode = ddc_wire::kVcpRead;
constexpr std::uint8_t kVcpReplyOpcode = ddc_wire::kVcpReply;
constexpr std::uint8_t kVcpWriteOpcode = ddc_wire::kVcpWrite;
constexpr std::uint8_t kCapabilityReadOpcode = ddc_wire::kCapabilityRead;
constexpr std::uint8_t kCapabilityReplyOpcode = ddc_wire::kCapabilityReply;

constexpr std::uint8_t kDisplaySource = ddc_wire::kDisplaySource;
constexpr std::uint8_t kStandardHost = ddc_wire::kStandardHost;
constexpr std::uint8_t kVariantHost = ddc_wire::kVariantHost;
constexpr std::uint8_t kVcpReplyLengthByte = 0x88;
constexpr std::uint8_t kNullLengthByte = 0x80;

bool allAre(const std::uint8_t* b, std::size_t n, std::uint8_t v) {
    return std::all_of(b, b + n, [v](std::uint8_t x) { return x == v; });
}

// What a buffer without the expected reply holds: nothing, the null message, or something else.
ReplyFault withoutReply(const std::uint8_t* b, std::size_t n) {
    if (allAre(b, n, 0x00) || allAre(b, n, 0xFF)) return ReplyFault::noAnswer;
    if ((n >= 2 && b[0] == kDisplaySource && b[1] == kNullLengthByte) || b[0] == kNullLengthByte)
        return ReplyFault::nullReply;
    return ReplyFault::otherReply;
}

// 0x3F is 0x6E XOR 0x51: seeding with it makes this the DDC/CI checksum over destination address,
// source address, length byte and payload.
std::vector<std::uint8_t> frame(std::initializer_list<std::uint8_t> payload) {
    std::vector<std::uint8_t> message;
    message.reserve(payload.size() + 2);
    message.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    message.insert(message.end(), payload);
    std::uint8_t checksum = 0x3F;
    for (std::uint8_t b : message) checksum ^= b;
    message.push_back(checksum);
    return message;
}

std::uint8_t high(std::uint64_t v) {
    return static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
std::uint8_t low(std::uint64_t v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

// The balanced, closed form every capability string has once it is complete.
bool looksComplete(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() <= 10 || bytes.back() != ')') return false;
    auto opens = std::count(bytes.begin(), bytes.end(), '(');
    auto closes = std::count(bytes.begin(), bytes.end(), ')');
    return opens == closes;
}

}  // namespace

DDCDisplay::DDCDisplay(DisplayInfo info, std::shared_ptr<I2CTransport> service, Sleeper& sleeper)
    : info_(std::move(info)),
      transport_(std::move(service)),
      sleeper_(sleeper),
      link_(std::make_shared<DDCLink>(DDCLink::Pace::fixed)) {}

void DDCDisplay::useLink(std::shared_ptr<DDCLink> link) {
    if (link) link_ = std::move(link);
}

std::uint8_t DDCDisplay::replyChecksum(std::uint8_t host, std::uint8_t lengthByte, const std::uint8_t* payload,
                                       std::size_t n) {
    std::uint8_t sum = static_cast<std::uint8_t>(host ^ kDisplaySource ^ lengthByte);
    for (std::size_t k = 0; k < n; ++k) sum ^= payload[k];
    return sum;
}

std::vector<std::uint8_t> DDCDisplay::vcpReadMessage(std::uint8_t code) {
    return frame({kVcpReadOpcode, code});
}

std::vector<std::uint8_t> DDCDisplay::vcpWriteMessage(std::uint8_t code, std::int64_t value) {
    // Only bits 0-15 exist on the wire; -1 therefore goes out as FF FF.
    auto v = static_cast<std::uint64_t>(value);
    return frame({kVcpWriteOpcode, code, high(v), low(v)});
}

std::vector<std::uint8_t> DDCDisplay::capabilityReadMessage(std::uint16_t offset) {
    return frame({kCapabilityReadOpcode, high(offset), low(offset)});
}

int DDCDisplay::send(const std::vector<std::uint8_t>& message) {
    if (!transport_) return -1;
    return transport_->write(kChipAddress, kHostAddress, message.data(), static_cast<std::uint32_t>(message.size()));
}

int DDCDisplay::receive(std::uint8_t* buffer, std::uint32_t length) {
    if (!transport_) return -1;
    return transport_->read(kChipAddress, kHostAddress, buffer, length);
}

DDCDisplay::ReadOutcome DDCDisplay::read(std::uint8_t code, After after) {
    ReadOutcome out;
    const auto message = vcpReadMessage(code);
    // The reply of the previous attempt (opcode to checksum), to tell a monitor that always sends
    // the same odd checksum from a reply corrupted on the way.
    std::optional<std::array<std::uint8_t, 9>> previous;
    bool oddChecksumSeen = false;
    for (int attempt = 0; attempt < kGetAttempts; ++attempt) {
        ReplyFault fault = ReplyFault::noAnswer;
        const std::uint32_t used = link_->replyWait();
        if (send(message) == 0) {
            sleeper_.sleepMicros(used);
            std::array<std::uint8_t, kVcpReplyLength> buffer{};
            if (receive(buffer.data(), kVcpReplyLength) == 0) {
                fault = withoutReply(buffer.data(), buffer.size());
                // Monitors differ in whether the address and length bytes precede the reply, so
                // the reply is found by its opcode and echoed code rather than by position.
                for (std::size_t i = 0; i + 8 <= buffer.size(); ++i) {
                    if (buffer[i] != kVcpReplyOpcode || buffer[i + 2] != code) continue;
                    out.answered = true;
                    // The checksum follows the eight reply bytes; the length byte is fixed for this
                    // reply, so it is known even when the monitor leaves it out.
                    bool standardOk = false, variantOk = false, repeated = false;
                    if (i + 8 < buffer.size()) {
                        standardOk = buffer[i + 8] == replyChecksum(kStandardHost, kVcpReplyLengthByte, &buffer[i], 8);
                        variantOk = buffer[i + 8] == replyChecksum(kVariantHost, kVcpReplyLengthByte, &buffer[i], 8);
                        std::array<std::uint8_t, 9> reply{};
                        std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i), 9, reply.begin());
                        repeated = previous == reply;
                        previous = reply;
                    } else {
                        // No room for a checksum: only a repeat vouches for it.
                        std::array<std::uint8_t, 9> reply{};
                        std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i), 8, reply.begin());
                        repeated = previous == reply;
                        previous = reply;
                    }
                    if (!link_->acceptReply(standardOk, variantOk, repeated)) {
                        fault = ReplyFault::badChecksum;
                        break;
                    }
                    link_->replyGood(used);
                    if (buffer[i + 1] != 0) {
                        out.result = {VCPError::unsupported, {}};
                        return out;
                    }
                    Reading reading;
                    reading.cur = buffer[i + 6] * 256 + buffer[i + 7];
                    reading.max = buffer[i + 4] * 256 + buffer[i + 5];
                    out.result = {std::nullopt, reading};
                    return out;
                }
                if (fault == ReplyFault::otherReply) out.answered = true;
            }
        }
        // A failed transfer says nothing about the pace; a wrong, late or corrupted answer does,
        // except the first odd checksum, at the nominal pause, of a monitor whose checksum style
        // is not known yet: the next attempt may show it is the monitor's own.
        if (attempt == 0 && fault == ReplyFault::nullReply) out.firstUnheard = true;
        if (attempt == 0 && fault == ReplyFault::nullReply && (after.writePause || after.readBack)) {
            // Nothing to answer: the request came while the monitor was still busy with a write.
            link_->countFault(fault);
            if (after.writePause) link_->writeFailed(*after.writePause);
        } else if (fault == ReplyFault::noAnswer ||
                   (fault == ReplyFault::badChecksum && link_->checksums() == ChecksumStyle::unknown &&
                    !oddChecksumSeen && used >= DDCLink::kFixedReplyWait)) {
            oddChecksumSeen = oddChecksumSeen || fault == ReplyFault::badChecksum;
            link_->countFault(fault);
        } else {
            link_->replyFailed(used, fault);
        }
        sleeper_.sleepMicros(link_->retryPause());
    }
    out.result = {VCPError::noReply, {}};
    return out;
}

DDCDisplay::GetResult DDCDisplay::get(std::uint8_t code) {
    const auto afterWrite = link_->takeAfterWrite();
    link_->beginTransaction();
    ReadOutcome out = read(code, {afterWrite, false});
    if (out.answered) {
        link_->transactionAnswered();
    } else {
        link_->transactionUnanswered();
    }
    return out.result;
}

std::optional<VCPError> DDCDisplay::set(std::uint8_t code, std::int64_t value, bool mayReadBack, int* monitorValue) {
    link_->beginTransaction();
    link_->takeAfterWrite();
    const auto message = vcpWriteMessage(code, value);
    auto write = [&]() -> std::optional<std::uint32_t> {
        for (int attempt = 0; attempt < kSetAttempts; ++attempt) {
            const std::uint32_t used = link_->writePause();
            const bool sent = send(message) == 0;
            sleeper_.sleepMicros(sent ? used : link_->retryPause());
            if (sent) return used;
            link_->countFault(ReplyFault::noAnswer);
        }
        return std::nullopt;
    };
    const bool knownIgnored = link_->ignoresWrites(code);
    const auto used = write();
    if (!used) {
        link_->transactionUnanswered();
        return VCPError::noReply;
    }
    link_->transactionAnswered();
    if (!mayReadBack || !link_->wantsReadBack(code)) {
        link_->noteWrite(*used);
        return std::nullopt;
    }

    const int wanted = static_cast<int>(static_cast<std::uint64_t>(value) & 0xFFFF);
    auto notTaken = [&](int kept) {
        if (monitorValue) *monitorValue = kept;
        return VCPError::notTaken;
    };
    if (knownIgnored) {
        // This code has ignored writes before: whether it takes this one is all the read-back is
        // for, so it teaches the pace nothing. A monitor that takes it again (another picture mode
        // may have unlocked the control) loses the mark.
        ReadOutcome back = read(code, {std::nullopt, true});
        if (!back.result.ok()) return std::nullopt;
        if (back.result.reading.cur == wanted) {
            link_->writesTakenFor(code);
            return std::nullopt;
        }
        return notTaken(back.result.reading.cur);
    }

    // Learning the write pause: a write the monitor dropped because it came too soon is only seen
    // by reading the value back.
    ReadOutcome back = read(code, {std::nullopt, true});
    // Silence says nothing about the pace; the next transaction will find out what it means.
    if (!back.answered) return std::nullopt;
    if (back.result.error == VCPError::unsupported) {
        link_->unreadable(code);
        return std::nullopt;
    }
    const bool mismatch = back.result.ok() && back.result.reading.cur != wanted;
    if (!back.firstUnheard && !mismatch) {
        // Taken (or the read-back itself had trouble with its replies, which is the reply
        // pause's business, not the write's).
        if (back.result.ok()) link_->writeGood(*used);
        return std::nullopt;
    }
    // The read-back came before the monitor was ready for it, or the value is not there: too
    // soon for this monitor, or a code whose writes it ignores. Write again at the nominal pause
    // (or more) and look once more.
    link_->writeFailed(*used);
    if (!mismatch) return std::nullopt;
    if (!write()) return std::nullopt;  // the first write went through; that one is what counts
    back = read(code, {std::nullopt, true});
    if (back.result.ok() && back.result.reading.cur != wanted) {
        link_->writesIgnoredFor(code);
        return notTaken(back.result.reading.cur);
    }
    return std::nullopt;
}

std::optional<std::string> DDCDisplay::capabilities() {
    link_->takeAfterWrite();
    link_->beginTransaction();
    unsigned offset = 0;
    int misses = 0;
    bool answered = false;
    std::vector<std::uint8_t> collected;
    // The last fragment that failed its checksum, with the offset it was asked at: the same bytes
    // again for the same offset are what this monitor sends, not noise.
    std::optional<std::pair<unsigned, std::vector<std::uint8_t>>> previous;
    // Nominal, unless this monitor is known to need more for its replies. While learning, a
    // garbled or missing piece also lengthens it for the rest of this read: the string is read
    // once per monitor, so it is not worth teaching the pace anything.
    std::uint32_t pause = DDCLink::kCapabilityPause;
    if (link_->learns())
        pause = std::max(pause, link_->replyWait() + (DDCLink::kCapabilityPause - DDCLink::kFixedReplyWait));

    for (;;) {
        // Each exchange stops the read, collects a piece, or is a miss. A miss normally pauses
        // before the next exchange; a well-formed fragment that carries no data does not.
        enum class Outcome { stop, piece, miss, missWithoutPause } outcome = Outcome::miss;
        ReplyFault fault = ReplyFault::noAnswer;

        const std::uint32_t used = pause;
        if (send(capabilityReadMessage(static_cast<std::uint16_t>(offset))) == 0) {
            sleeper_.sleepMicros(used);
            std::array<std::uint8_t, kCapabilityReplyLength> buffer{};
            if (receive(buffer.data(), kCapabilityReplyLength) == 0) {
                fault = withoutReply(buffer.data(), buffer.size());
                const auto it = std::find(buffer.begin(), buffer.end(), kCapabilityReplyOpcode);
                const auto j = static_cast<std::size_t>(it - buffer.begin());
                if (it != buffer.end() && j != 0 && j + 2 < buffer.size()) {
                    answered = true;
                    fault = ReplyFault::otherReply;
                }
                if (it != buffer.end() && j != 0 && j + 2 < buffer.size() &&
                    buffer[j + 1] * 256u + buffer[j + 2] == offset) {
                    const std::size_t n = buffer[j - 1] & 0x7F;
                    // The checksum sits right after the n bytes the length byte counts.
                    bool standardOk = false, variantOk = false;
                    const std::size_t sumAt = j + n;
                    if (sumAt < buffer.size()) {
                        standardOk = buffer[sumAt] == replyChecksum(kStandardHost, buffer[j - 1], &buffer[j], n);
                        variantOk = buffer[sumAt] == replyChecksum(kVariantHost, buffer[j - 1], &buffer[j], n);
                    }
                    std::vector<std::uint8_t> bytes(
                        buffer.begin() + static_cast<std::ptrdiff_t>(j - 1),
                        buffer.begin() + static_cast<std::ptrdiff_t>(std::min(sumAt + 1, buffer.size())));
                    const bool repeated = previous && previous->first == offset && previous->second == bytes;
                    // The last of the 38 bytes is never data: it is where the checksum of a
                    // full-size fragment sits.
                    const std::size_t end = std::min<std::size_t>(j + n, buffer.size() - 1);
                    const std::size_t begin = j + 3;
                    if (n > 3 && begin >= end) {
                        // Nothing in it to take, whatever its checksum says.
                        outcome = Outcome::missWithoutPause;
                    } else if (!link_->acceptReply(standardOk, variantOk, repeated)) {
                        fault = ReplyFault::badChecksum;
                        previous.emplace(offset, std::move(bytes));
                    } else if (n <= 3) {
                        outcome = Outcome::stop;
                    } else {
                        {
                            collected.insert(collected.end(), buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                                             buffer.begin() + static_cast<std::ptrdiff_t>(end));
                            offset += static_cast<unsigned>(end - begin);
                            misses = 0;
                            outcome = looksComplete(collected) ? Outcome::stop : Outcome::piece;
                        }
                    }
                }
            }
        }

        if (outcome == Outcome::stop) break;
        if (outcome == Outcome::miss || outcome == Outcome::missWithoutPause) {
            ++misses;
            if (outcome == Outcome::miss) {
                link_->countFault(fault);
                if (link_->learns() && fault != ReplyFault::noAnswer)
                    pause = std::min(PaceLearner::kCeiling, used + used / 2);
                sleeper_.sleepMicros(std::max(used, DDCLink::kCapabilityPause));
            }
        }
        if (offset > kCapabilityMaxOffset || misses >= kCapabilityMaxMisses) break;
    }
    if (answered) {
        link_->transactionAnswered();
    } else {
        link_->transactionUnanswered();
    }

    std::string text;
    text.reserve(collected.size());
    for (std::uint8_t b : collected) {
        if (b == 0) continue;
        if (b > 0x7F) return std::nullopt;
        text.push_back(static_cast<char>(b));
    }
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace kestrovane
