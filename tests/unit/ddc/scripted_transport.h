#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ddc/i2c_transport.h"
#include "platform/clock.h"

namespace kestrovane::test {

// One trace of everything a transaction did, in order: transfers and pauses together, so a test
// can check both the bytes and where each pause falls between them.
//   "write 37/51 82 01 10 AC"   chip/data address and the bytes
//   "read 37/51 12"             chip/offset and length (" dirty" when the buffer was not zeroed)
//   "pause 50000"
class Trace {
public:
    void add(std::string line) { lines_.push_back(std::move(line)); }
    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

inline std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}
inline std::string hex(const std::vector<std::uint8_t>& v) {
    return hex(v.data(), v.size());
}

class TraceSleeper final : public Sleeper {
public:
    explicit TraceSleeper(Trace& trace) : trace_(trace) {}
    void sleepMicros(std::uint32_t micros) override { trace_.add("pause " + std::to_string(micros)); }

private:
    Trace& trace_;
};

// A monitor that answers from a script: queued write statuses (0 when the queue is empty) and
// queued read answers (a failed read when the queue is empty).
class ScriptedTransport final : public I2CTransport {
public:
    explicit ScriptedTransport(Trace& trace) : trace_(trace) {}

    void failWrite() { writeStatuses_.push_back(-1); }
    void okWrite() { writeStatuses_.push_back(0); }
    void answer(std::vector<std::uint8_t> bytes) { reads_.push_back({0, std::move(bytes)}); }
    void failRead() { reads_.push_back({-1, {}}); }

    int write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes, std::uint32_t length) override {
        char head[32];
        std::snprintf(head, sizeof head, "write %02X/%02X ", chip, dataAddress);
        trace_.add(head + hex(bytes, length));
        if (writeStatuses_.empty()) return 0;
        int status = writeStatuses_.front();
        writeStatuses_.pop_front();
        return status;
    }

    int read(std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) override {
        bool zeroed = true;
        for (std::uint32_t i = 0; i < length; ++i) zeroed = zeroed && buffer[i] == 0;
        char head[48];
        std::snprintf(head, sizeof head, "read %02X/%02X %u%s", chip, offset, length, zeroed ? "" : " dirty");
        trace_.add(head);
        if (reads_.empty()) return -1;
        Read r = std::move(reads_.front());
        reads_.pop_front();
        for (std::size_t i = 0; i < r.bytes.size() && i < length; ++i) buffer[i] = r.bytes[i];
        return r.status;
    }

private:
    struct Read {
        int status;
        std::vector<std::uint8_t> bytes;
    };
    Trace& trace_;
    std::deque<int> writeStatuses_;
    std::deque<Read> reads_;
};

}  // namespace kestrovane::test
