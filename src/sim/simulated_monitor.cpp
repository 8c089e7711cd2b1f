#include "sim/simulated_monitor.h"

#include <algorithm>
#include <cstring>

#include "ddc/ddc_wire.h"

namespace kestrovane {

namespace {

constexpr int kRefused = -1;  // no acknowledge from the bus
using ddc_wire::kCapabilityRead;
using ddc_wire::kCapabilityReply;
using ddc_wire::kDisplaySource;
using ddc_wire::kVcpRead;
using ddc_wire::kVcpReply;
using ddc_wire::kVcpWrite;
constexpr std::uint8_t kReplyChecksumSeed = ddc_wire::kStandardHost;
constexpr std::uint8_t kVariantChecksumSeed = ddc_wire::kVariantHost;

// A pause of exactly the monitor's minimum is long enough; seconds since 1970 in a double carry
// less than a microsecond of rounding, which must not make it count as too short.
constexpr double kClockSlackMs = 0.001;

bool takeOne(int& left) {
    if (left == 0) return false;
    if (left > 0) --left;
    return true;
}

}  // namespace

SimulatedMonitor::SimulatedMonitor(SimMonitorConfig config, const Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      values_(config_.values),
      wrongCodeEchoesLeft_(config_.wrongCodeEchoes),
      wrongOffsetEchoesLeft_(config_.wrongOffsetEchoes) {}

int SimulatedMonitor::write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes,
                            std::uint32_t length) {
    std::lock_guard lock(mutex_);
    ++stats_.writes;
    if (config_.disconnected || chip != kChipAddress || stoppedAnswering()) return kRefused;
    // Any new request replaces whatever answer was waiting.
    pendingReply_.clear();
    const double now = clock_.now();
    if (config_.minPauseMs > 0 && lastRequestAt_ &&
        (now - *lastRequestAt_) * 1000.0 + kClockSlackMs < config_.minPauseMs) {
        // Still busy with the last request: the bus acknowledges, the monitor never sees it.
        ++stats_.droppedRequests;
        return 0;
    }
    const int badBefore = stats_.badMessages;
    handleRequest(dataAddress, bytes, length);
    if (stats_.badMessages == badBefore) {
        lastRequestAt_ = now;
        ++requestsTaken_;
    }
    return 0;
}

bool SimulatedMonitor::stoppedAnswering() const {
    return config_.noReplyAfter && requestsTaken_ >= *config_.noReplyAfter;
}

int SimulatedMonitor::read(std::uint32_t chip, std::uint32_t /*offset*/, std::uint8_t* buffer, std::uint32_t length) {
    std::lock_guard lock(mutex_);
    ++stats_.reads;
    if (config_.disconnected || chip != kChipAddress) return kRefused;
    if (stoppedAnswering() && pendingReply_.empty()) return kRefused;
    std::vector<std::uint8_t> answer = std::move(pendingReply_);
    pendingReply_.clear();
    if (!answer.empty() && config_.minPauseMs > 0 && lastRequestAt_) {
        const double waitedMs = (clock_.now() - *lastRequestAt_) * 1000.0 + kClockSlackMs;
        if (waitedMs * 2 < config_.minPauseMs) {
            ++stats_.earlyReads;
            answer.clear();
        } else if (waitedMs < config_.minPauseMs && answer.size() >= 2) {
            // A different bit each time, never bit 0 (which would turn one checksum into the other)
            // and never the same corruption twice in a row, as on a real bus.
            const auto mask = static_cast<std::uint8_t>(0x02 << (stats_.garbledReplies % 7));
            ++stats_.garbledReplies;
            answer[answer.size() - 2] ^= mask;
        }
    }
    if (answer.empty()) {
        // The null message: "nothing to say".
        answer = {kDisplaySource, 0x80, static_cast<std::uint8_t>(kReplyChecksumSeed ^ kDisplaySource ^ 0x80)};
    }
    std::memset(buffer, 0, length);
    std::memcpy(buffer, answer.data(), std::min<std::size_t>(answer.size(), length));
    return 0;
}

void SimulatedMonitor::handleRequest(std::uint32_t dataAddress, const std::uint8_t* bytes, std::uint32_t length) {
    // Length byte, then as many payload bytes as it says, then the checksum over the whole frame
    // including both addresses.
    if (length < 2 || (bytes[0] & 0x80) == 0 || std::uint32_t(bytes[0] & 0x7F) + 2 != length) {
        ++stats_.badMessages;
        return;
    }
    std::uint8_t sum = static_cast<std::uint8_t>((kChipAddress << 1) ^ (dataAddress & 0xFF));
    for (std::uint32_t k = 0; k < length; ++k) sum ^= bytes[k];
    if (sum != 0 || dataAddress > 0xFF) {
        ++stats_.badMessages;
        return;
    }
    const std::uint8_t* payload = bytes + 1;
    const std::uint32_t n = length - 2;
    if (n == 2 && payload[0] == kVcpRead) {
        ++stats_.vcpReads[payload[1]];
        if (!config_.silent) answerVcpRead(payload[1]);
    } else if (n == 4 && payload[0] == kVcpWrite) {
        const int code = payload[1];
        const int value = payload[2] * 256 + payload[3];
        stats_.vcpWrites.push_back({code, value});
        auto it = values_.find(code);
        if (!config_.ignoresWrites && !config_.ignoredWriteCodes.contains(code) && it != values_.end())
            it->second.first = value;
    } else if (n == 3 && payload[0] == kCapabilityRead) {
        const int offset = payload[1] * 256 + payload[2];
        stats_.capabilityReads.push_back(offset);
        if (!config_.silent) answerCapabilityRead(offset);
    } else {
        ++stats_.badMessages;
    }
}

void SimulatedMonitor::prepareReply(std::vector<std::uint8_t> body) {
    std::uint8_t lengthByte = static_cast<std::uint8_t>(0x80 | body.size());
    std::uint8_t sum =
        (config_.checksumVariant ? kVariantChecksumSeed : kReplyChecksumSeed) ^ kDisplaySource ^ lengthByte;
    for (std::uint8_t b : body) sum ^= b;
    pendingReply_ = {kDisplaySource, lengthByte};
    pendingReply_.insert(pendingReply_.end(), body.begin(), body.end());
    pendingReply_.push_back(sum);
}

void SimulatedMonitor::answerVcpRead(int code) {
    auto it = values_.find(code);
    const bool supported = it != values_.end() && !config_.unsupportedCodes.contains(code);
    const int cur = supported ? it->second.first : 0;
    const int max = supported ? it->second.second : 0;
    const int echoed = takeOne(wrongCodeEchoesLeft_) ? (~code & 0xFF) : code;
    auto b = [](int v) { return static_cast<std::uint8_t>(v & 0xFF); };
    prepareReply({kVcpReply, static_cast<std::uint8_t>(supported ? 0 : 1), b(echoed), 0x00, b(max >> 8), b(max),
                  b(cur >> 8), b(cur)});
    if (config_.bareVcpReplies) pendingReply_.erase(pendingReply_.begin(), pendingReply_.begin() + 2);
}

void SimulatedMonitor::answerCapabilityRead(int offset) {
    if (!config_.capabilities) return;
    if (config_.capabilityFragmentsBeforeSilence && fragmentsServed_ >= *config_.capabilityFragmentsBeforeSilence) {
        return;
    }
    ++fragmentsServed_;
    const std::string& text = *config_.capabilities;
    const int echoed = takeOne(wrongOffsetEchoesLeft_) ? offset + 1 : offset;
    std::vector<std::uint8_t> body{kCapabilityReply, static_cast<std::uint8_t>((echoed >> 8) & 0xFF),
                                   static_cast<std::uint8_t>(echoed & 0xFF)};
    if (static_cast<std::size_t>(offset) < text.size()) {
        const std::size_t count = std::min<std::size_t>(kMaxFragment, text.size() - static_cast<std::size_t>(offset));
        body.insert(body.end(), text.begin() + offset, text.begin() + offset + static_cast<std::ptrdiff_t>(count));
    }
    prepareReply(std::move(body));
}

SimulatedMonitor::Stats SimulatedMonitor::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

std::optional<int> SimulatedMonitor::currentValue(int code) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(code);
    if (it == values_.end()) return std::nullopt;
    return it->second.first;
}

bool SimulatedMonitor::changeAtMonitor(int code, int value) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(code);
    if (it == values_.end()) return false;
    it->second.first = value;
    return true;
}

}  // namespace kestrovane
