#pragma once

// Phones for the load driver: many WebSocket connections to one helper, driven from the calling
// thread. Beast stays inside load_client.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace kestrovane::load {

using Deadline = std::chrono::steady_clock::time_point;

// Round trips in microseconds, in the order they were measured.
struct RoundTrips {
    std::vector<double> signedState;
    std::vector<double> ping;
    // An envelope of a type the helper does not know: decoded and answered with an error, but never
    // authenticated, so it shows what a signed request costs beyond the trip itself.
    std::vector<double> unknownType;
};

struct Throughput {
    std::size_t phones = 0;
    std::size_t window = 0;
    std::uint64_t answered = 0;  // signed "res" that verified, for the right id, with ok true
    std::uint64_t wrong = 0;     // anything else that came back
    double seconds = 0;
    double perSecond() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

class PhoneFleet {
public:
    PhoneFleet(std::string host, std::uint16_t port);
    ~PhoneFleet();
    PhoneFleet(const PhoneFleet&) = delete;
    PhoneFleet& operator=(const PhoneFleet&) = delete;

    // Opens `count` more WebSocket connections. Throws std::runtime_error when one fails or the
    // deadline passes.
    void connect(std::size_t count, Deadline deadline);
    std::size_t size() const;

    // Pairs phone `index`: sends a pairRequest and waits for the challenge, then calls
    // `approve(code)` with the six-digit code the phone shows (the caller answers on the helper's
    // terminal) and waits for an approving pairResult whose signature verifies. Throws on failure.
    void pair(std::size_t index, const std::function<void(const std::string& code)>& approve, Deadline deadline);

    // `rounds` pairs of one signed "state" round trip and one WebSocket ping round trip on phone
    // `index`, alternating, one at a time. Throws when an answer is wrong or the deadline passes.
    RoundTrips roundTrips(std::size_t index, std::size_t rounds, Deadline deadline);

    // Signed "state" requests from the first `phones` phones, each keeping `window` requests in
    // flight, `total` requests in all. Stops early at the deadline (counted in `seconds`).
    Throughput throughput(std::size_t phones, std::size_t window, std::uint64_t total, Deadline deadline);

    // Closes every connection politely (bounded by the deadline).
    void close(Deadline deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percentile (0..100) of the samples by nearest rank; 0 when there are none.
double percentile(std::vector<double> samples, double p);

}  // namespace kestrovane::load
