#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrovane {

// How many connections the listener keeps, in total and from one address.
struct ConnectionLimits {
    std::size_t maxTotal = 1024;
    std::size_t maxPerAddress = 64;

    // Descriptors kept back for everything that is not a connection: the listener, the event
    // loops, the keyring, the sound server, the settings file, monitors, libraries.
    static constexpr std::uint64_t kReservedDescriptors = 64;
    // The total for a process allowed `descriptors` open files: the usual maximum, or less when the
    // descriptors would run out first.
    static ConnectionLimits forDescriptors(std::uint64_t descriptors);
};

// The book of open connections that decides who stays when a cap is reached. It is plain
// bookkeeping without sockets: the server tells it what happens, and closes what it names.
//
// When a cap is reached, room is made, never refused: the connection that has been idle longest
// without a verified request is closed, so a phone can always get in even when a stranger shares
// its address (behind NAT, or on loopback). Connections that have neither paired nor sent a
// signed request go first, and also go when they stay silent for kUnverifiedIdleSeconds; those
// whose pairing waits for the user come after them, verified ones last.
class ConnectionRegistry {
public:
    using Id = std::uint64_t;

    static constexpr double kUnverifiedIdleSeconds = 300;
    // A cap that keeps being reached is reported at most this often.
    static constexpr double kReportEverySeconds = 10;

    struct Admission {
        std::vector<Id> evict;            // close these first
        std::vector<std::string> report;  // diagnostic lines, already rate-limited
    };

    explicit ConnectionRegistry(ConnectionLimits limits) : limits_(limits) {}

    // Records a new connection from `address` (see addressKey) and names those to close for it.
    Admission admit(Id id, const std::string& address, double now);
    // A message arrived on it.
    void heard(Id id, double now);
    // It carried a request that passed authentication, or it finished pairing.
    void verified(Id id, double now);
    // Its pairing request is the one waiting for the user (or no longer is).
    void pairing(Id id, bool waiting);
    void remove(Id id);
    // Open, and has neither carried a verified request nor finished pairing.
    bool isStranger(Id id) const;

    // Unverified connections, not waiting on the user, silent for kUnverifiedIdleSeconds.
    std::vector<Id> idle(double now) const;

    std::size_t size() const { return entries_.size(); }
    std::size_t countFor(const std::string& address) const;
    const ConnectionLimits& limits() const { return limits_; }

    // The key under which connections of one host are counted: the IPv4 address (also when it
    // comes as an IPv4-mapped IPv6 address), or the /64 prefix of an IPv6 address, since one IPv6
    // host can take any number of addresses in its network.
    static std::string addressKey(const std::string& address);

private:
    struct Entry {
        std::string address;
        double heardAt = 0;
        std::optional<double> verifiedAt;
        bool waiting = false;
    };

    std::optional<Id> victim(const std::string* address) const;
    void note(Admission& admission, const char* which, double now, const std::string& line);

    ConnectionLimits limits_;
    std::unordered_map<Id, Entry> entries_;
    std::unordered_map<std::string, std::size_t> perAddress_;
    std::map<std::string, double> lastReport_;
    std::map<std::string, std::size_t> unreported_;
};

// What may wait to be sent. Above kPerConnection a connection is not read until its queue drains
// (its peer has stopped reading, or reads slower than it asks); one that stays above it for
// stallSeconds is closed, and one that passes kHardPerConnection (reachable only by answers much
// larger than any a phone needs) at once. Above kTotal, summed over every connection, only
// connections with nothing queued are read, so many slow readers together stay bounded too.
struct SendLimits {
    static constexpr std::size_t kPerConnection = 64 * 1024;
    static constexpr std::size_t kHardPerConnection = 4 * 1024 * 1024;
    static constexpr std::size_t kTotal = 16 * 1024 * 1024;
    double stallSeconds = 15;

    static bool mayRead(std::size_t own, std::size_t total) {
        return own <= kPerConnection && (own == 0 || total <= kTotal);
    }
    static bool over(std::size_t own) { return own > kPerConnection; }
};

// How much of the helper strangers get: messages (and pings) on connections that have neither
// paired nor sent a signed request are taken at kPerSecond over all of them together, after a
// burst of kBurst. A stranger's connection that comes when nothing is left is not read again until
// its turn in line comes round, so a crowd that asks as fast as it can is served in turn at that
// rate, and the phones that have proved themselves find the helper idle. Debt is allowed: a message
// already read is always answered, and paid for by the wait of its connection after it.
class StrangerBudget {
public:
    using Id = std::uint64_t;

    static constexpr double kPerSecond = 1000;
    static constexpr double kBurst = 100;
    // How often those in line are looked at, and how many may go on at one look at most: a few at
    // a time, so what they send never piles up in front of a phone's request.
    static constexpr double kTickSeconds = 0.005;
    static constexpr std::size_t kMostPerTick = 8;

    explicit StrangerBudget(double perSecond = kPerSecond, double burst = kBurst)
        : perSecond_(perSecond), burst_(burst), tokens_(burst) {}

    // Stranger `id` sent a message at `now`: whether its connection may go on reading; if not, it
    // waits in line.
    bool spend(Id id, double now);
    // Those whose turn has come, in the order they began to wait; each may read again, and its next
    // message is paid for.
    std::vector<Id> due(double now);
    // It closed or proved itself: out of the line, if it was in it.
    void forget(Id id);
    bool anyWaiting() const { return !line_.empty(); }
    std::size_t waiting() const { return line_.size(); }

private:
    void refill(double now);

    double perSecond_;
    double burst_;
    double tokens_;
    double at_ = 0;
    std::deque<Id> line_;
    std::unordered_set<Id> waiting_;
    // Let go, with the message they may send paid for in advance.
    std::unordered_set<Id> granted_;
};

// Pairing requests a host may make: a few at once, then one every kSecondsPerRequest, so a flood
// from one host cannot keep replacing the request that the owner is looking at. Every request
// spends from its host's allowance, but only one that would replace another host's request is held
// to it: a host asking again for its own phone, or asking while nothing waits, is always heard.
class PairRateLimiter {
public:
    static constexpr double kBurst = 3;
    static constexpr double kSecondsPerRequest = 10;

    // Whether a request from `address` at `now` may be shown; `replacesAnother`: a request of another
    // host waits for the user now.
    bool allow(const std::string& address, double now, bool replacesAnother = true);

private:
    struct Bucket {
        double tokens;
        double at;
    };
    std::unordered_map<std::string, Bucket> buckets_;
    std::size_t keptAfterSweep_ = 0;
};

// Addresses whose pairing requests are refused for a while. An address whose requests keep taking
// the place of its own request before the owner could answer it (each within kQuickSeconds of the
// one before, none approved in between) is muted once the streak reaches kQuickRequestsToMute: a person cannot read a
// code that changes every second, so such a stream is a flood, not a phone waiting for its owner. The owner may also
// refuse a request and block its address for kBlockSeconds. Plain bookkeeping on the server queue; the clock is the
// caller's.
class PairMutes {
public:
    static constexpr int kQuickRequestsToMute = 5;
    static constexpr double kQuickSeconds = 10;
    static constexpr double kMuteSeconds = 600;
    static constexpr double kBlockSeconds = 3600;

    enum class State { Heard, Muted, Blocked };

    // Whether requests from `address` are heard at `now`.
    State state(const std::string& address, double now) const;
    // A request of `address` goes before the owner at `now`. Returns true when it completes a
    // streak: the address is muted from now on, and this request is refused with the others.
    bool shown(const std::string& address, double now);
    // The owner approved a request of `address`: someone reads its codes, so its streak ends.
    void approved(const std::string& address) { streaks_.erase(address); }
    // The owner refused a request of `address` and blocked it.
    void block(const std::string& address, double now);

private:
    struct Streak {
        double lastAt = 0;
        int count = 0;
    };
    struct Until {
        double at = 0;
        State state = State::Heard;
    };
    void sweep(double now);

    std::unordered_map<std::string, Streak> streaks_;
    std::unordered_map<std::string, Until> silenced_;
};

}  // namespace kestrovane
