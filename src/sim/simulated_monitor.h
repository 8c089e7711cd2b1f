#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ddc/i2c_transport.h"
#include "platform/clock.h"

namespace kestrovane {

// How one simulated monitor looks and misbehaves. Faults are all off by default.
struct SimMonitorConfig {
    std::string name;
    std::int64_t vendor = 0;
    std::int64_t product = 0;
    std::int64_t serial = 0;
    // Absent: the monitor never answers a capability read.
    std::optional<std::string> capabilities;
    // VCP code -> (current, maximum). These codes answer reads and take writes.
    std::map<int, std::pair<int, int>> values;

    // --- faults ---
    // Nothing at the display address: every write and read fails with a non-zero status.
    bool disconnected = false;
    // Transfers are acknowledged but no request is ever answered (reads return the null message).
    bool silent = false;
    // This many VCP read answers echo a different code than was asked (the code with all bits
    // flipped); negative = every answer.
    int wrongCodeEchoes = 0;
    // This many capability answers echo a different offset than was asked (offset + 1);
    // negative = every answer.
    int wrongOffsetEchoes = 0;
    // Codes that answer reads with result code 1 (unsupported) even when they have a value.
    std::set<int> unsupportedCodes;
    // After this many capability fragments (the end-of-string answer counts) the monitor no
    // longer answers capability reads; VCP traffic goes on working.
    std::optional<int> capabilityFragmentsBeforeSilence;
    // VCP read answers start with the opcode, without the source-address and length bytes before
    // it. (Capability answers always keep them: their length byte says how much data follows.)
    bool bareVcpReplies = false;
    // Writes are acknowledged but the value does not change: of every code, or of these codes.
    bool ignoresWrites = false;
    std::set<int> ignoredWriteCodes;
    // The monitor needs this long after a request before it can answer or take the next one. A
    // reply fetched sooner is garbled (from half this pause on; its checksum no longer matches)
    // or not there yet (the null message, below half); a request that comes sooner is
    // acknowledged and dropped, so a rushed write is lost. 0: the monitor is never rushed.
    int minPauseMs = 0;
    // Replies are checksummed with the address the request came from (0x51) instead of 0x50.
    bool checksumVariant = false;
    // After this many requests the monitor stops answering: every later transfer fails.
    std::optional<int> noReplyAfter;

    friend bool operator==(const SimMonitorConfig&, const SimMonitorConfig&) = default;
};

// A monitor behind the I2C transport, speaking DDC/CI at the byte level: it checks each request's
// length byte and checksum (the checksum covers the destination and source addresses, so a request
// sent with another host address is dropped like any corrupted one), answers VCP reads, takes VCP
// writes and serves the capability string in fragments of up to 32 bytes. A request that is not
// well formed is ignored, as a real monitor does, and the next read returns the null message.
// Safe to use from several threads.
class SimulatedMonitor final : public I2CTransport {
public:
    static constexpr std::uint32_t kChipAddress = 0x37;
    static constexpr int kMaxFragment = 32;

    struct VcpWrite {
        int code = 0;
        int value = 0;
        friend bool operator==(const VcpWrite&, const VcpWrite&) = default;
    };

    // What went over the wire so far.
    struct Stats {
        int writes = 0;                    // write calls, including refused ones
        int reads = 0;                     // read calls, including refused ones
        int badMessages = 0;               // requests dropped for length, checksum or opcode
        std::map<int, int> vcpReads;       // code -> VCP read requests
        std::vector<VcpWrite> vcpWrites;   // every VCP write request, in order
        std::vector<int> capabilityReads;  // offset of every capability read request, in order
        int droppedRequests = 0;           // requests that came before the monitor was ready
        int garbledReplies = 0;            // replies fetched too soon and sent corrupted
        int earlyReads = 0;                // replies fetched so soon that there was none yet
    };

    // `clock` tells the monitor how long it has been since a request (see minPauseMs); tests give
    // it the clock their sleeper moves.
    explicit SimulatedMonitor(SimMonitorConfig config, const Clock& clock = SteadyClock::instance());

    int write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes, std::uint32_t length) override;
    int read(std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) override;

    const SimMonitorConfig& config() const { return config_; }
    Stats stats() const;
    // The current value of a code the monitor has, absent for other codes.
    std::optional<int> currentValue(int code) const;
    // A change made at the monitor itself (its buttons, or the reset some monitors do in standby):
    // no DDC/CI passes, so the stats do not count it. False for a code the monitor does not have.
    bool changeAtMonitor(int code, int value);

private:
    void handleRequest(std::uint32_t dataAddress, const std::uint8_t* bytes, std::uint32_t length);
    void prepareReply(std::vector<std::uint8_t> body);
    void answerVcpRead(int code);
    void answerCapabilityRead(int offset);

    bool stoppedAnswering() const;

    const SimMonitorConfig config_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::optional<double> lastRequestAt_;  // when the last request that was taken came in
    int requestsTaken_ = 0;
    std::map<int, std::pair<int, int>> values_;
    int wrongCodeEchoesLeft_;
    int wrongOffsetEchoesLeft_;
    int fragmentsServed_ = 0;
    std::vector<std::uint8_t> pendingReply_;
    Stats stats_;
};

}  // namespace kestrovane
