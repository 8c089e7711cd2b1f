#include "server/connection_limits.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <iterator>
#include <tuple>

namespace kestrovane {

ConnectionLimits ConnectionLimits::forDescriptors(std::uint64_t descriptors) {
    ConnectionLimits limits;
    const std::uint64_t room =
        descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
    if (room < limits.maxTotal) limits.maxTotal = static_cast<std::size_t>(room);
    if (limits.maxTotal < 1) limits.maxTotal = 1;
    if (limits.maxPerAddress > limits.maxTotal) limits.maxPerAddress = limits.maxTotal;
    return limits;
}

std::string ConnectionRegistry::addressKey(const std::string& text) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (ec) return text;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    if (address.is_v6() && !address.to_v6().is_loopback()) {
        auto bytes = address.to_v6().to_bytes();
        for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
        return boost::asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return address.to_string();
}

std::size_t ConnectionRegistry::countFor(const std::string& address) const {
    const auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : it->second;
}

std::optional<ConnectionRegistry::Id> ConnectionRegistry::victim(const std::string* address) const {
    // Lowest rank goes first: unverified, then waiting on the user, then verified; within each the
    // longest idle (for a verified one, the longest since its last verified request); ties by age.
    std::optional<Id> best;
    std::tuple<int, double, Id> bestRank{};
    for (const auto& [id, e] : entries_) {
        if (address != nullptr && e.address != *address) continue;
        const int tier = e.verifiedAt ? 2 : (e.waiting ? 1 : 0);
        const double since = e.verifiedAt ? *e.verifiedAt : e.heardAt;
        const std::tuple<int, double, Id> rank{tier, since, id};
        if (!best || rank < bestRank) {
            best = id;
            bestRank = rank;
        }
    }
    return best;
}

void ConnectionRegistry::note(Admission& admission, const char* which, double now, const std::string& line) {
    auto& unreported = unreported_[which];
    const auto last = lastReport_.find(which);
    if (last != lastReport_.end() && now - last->second < kReportEverySeconds && now >= last->second) {
        ++unreported;
        return;
    }
    std::string text = line;
    if (unreported > 0) text += " (" + std::to_string(unreported) + " more since the last report)";
    unreported = 0;
    lastReport_[which] = now;
    admission.report.push_back(std::move(text));
}

ConnectionRegistry::Admission ConnectionRegistry::admit(Id id, const std::string& address, double now) {
    Admission admission;
    const auto drop = [this, &admission](Id victimId) {
        admission.evict.push_back(victimId);
        remove(victimId);
    };
    if (countFor(address) >= limits_.maxPerAddress) {
        if (const auto v = victim(&address)) drop(*v);
        note(admission, "address", now,
             "connections: " + std::to_string(limits_.maxPerAddress) + " from " + address +
                 " is the most allowed from one address; closed the one idle longest");
    }
    if (entries_.size() >= limits_.maxTotal) {
        if (const auto v = victim(nullptr)) drop(*v);
        note(admission, "total", now,
             "connections: " + std::to_string(limits_.maxTotal) +
                 " is the most allowed in total; closed the one idle longest");
    }
    entries_[id] = Entry{address, now, std::nullopt, false};
    ++perAddress_[address];
    return admission;
}

void ConnectionRegistry::heard(Id id, double now) {
    if (auto it = entries_.find(id); it != entries_.end()) it->second.heardAt = now;
}

void ConnectionRegistry::verified(Id id, double now) {
    if (auto it = entries_.find(id); it != entries_.end()) {
        it->second.heardAt = now;
        it->second.verifiedAt = now;
    }
}

bool ConnectionRegistry::isStranger(Id id) const {
    const auto it = entries_.find(id);
    return it != entries_.end() && !it->second.verifiedAt;
}

void ConnectionRegistry::pairing(Id id, bool waiting) {
    if (auto it = entries_.find(id); it != entries_.end()) it->second.waiting = waiting;
}

void ConnectionRegistry::remove(Id id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    const auto count = perAddress_.find(it->second.address);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    entries_.erase(it);
}

std::vector<ConnectionRegistry::Id> ConnectionRegistry::idle(double now) const {
    std::vector<Id> out;
    for (const auto& [id, e] : entries_) {
        if (!e.verifiedAt && !e.waiting && now - e.heardAt >= kUnverifiedIdleSeconds) out.push_back(id);
    }
    return out;
}

bool PairRateLimiter::allow(const std::string& address, double now, bool replacesAnother) {
    // Hosts whose bucket has filled up again are forgotten, so the map holds only recent askers.
    // Looked for only once the map has doubled since the last look: with hundreds of hosts that
    // all keep asking, a look at every request would cost a walk of the whole map each time.
    if (buckets_.size() > std::max<std::size_t>(256, 2 * keptAfterSweep_)) {
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            if (now - it->second.at >= kBurst * kSecondsPerRequest) {
                it = buckets_.erase(it);
            } else {
                ++it;
            }
        }
        keptAfterSweep_ = buckets_.size();
    }
    auto [it, fresh] = buckets_.try_emplace(address, Bucket{kBurst, now});
    Bucket& b = it->second;
    if (!fresh && now > b.at) {
        b.tokens = std::min(kBurst, b.tokens + (now - b.at) / kSecondsPerRequest);
    }
    b.at = now;
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return true;
    }
    // Refused: the allowance keeps filling. Heard anyway (nothing of another host's is replaced):
    // it is spent all the same, so a host that floods while nothing waits has none left after.
    if (replacesAnother) return false;
    b.tokens = 0;
    return true;
}

PairMutes::State PairMutes::state(const std::string& address, double now) const {
    const auto it = silenced_.find(address);
    if (it == silenced_.end() || now >= it->second.at) return State::Heard;
    return it->second.state;
}

void PairMutes::sweep(double now) {
    // Only addresses that asked lately, or are silenced now, are kept; looked at once the maps grow,
    // so a crowd of addresses costs no walk per request.
    if (streaks_.size() > 256) {
        for (auto it = streaks_.begin(); it != streaks_.end();) {
            it = now - it->second.lastAt > kQuickSeconds ? streaks_.erase(it) : std::next(it);
        }
    }
    if (silenced_.size() > 256) {
        for (auto it = silenced_.begin(); it != silenced_.end();) {
            it = now >= it->second.at ? silenced_.erase(it) : std::next(it);
        }
    }
}

bool PairMutes::shown(const std::string& address, double now) {
    sweep(now);
    auto [it, fresh] = streaks_.try_emplace(address, Streak{now, 0});
    Streak& s = it->second;
    s.count = !fresh && now - s.lastAt < kQuickSeconds && now >= s.lastAt ? s.count + 1 : 1;
    s.lastAt = now;
    if (s.count < kQuickRequestsToMute) return false;
    streaks_.erase(it);
    // A block the owner chose is never shortened by a mute.
    auto& until = silenced_[address];
    if (until.state != State::Blocked || now >= until.at) until = Until{now + kMuteSeconds, State::Muted};
    return true;
}

void PairMutes::block(const std::string& address, double now) {
    sweep(now);
    silenced_[address] = Until{now + kBlockSeconds, State::Blocked};
    streaks_.erase(address);
}

void StrangerBudget::refill(double now) {
    // The account starts full, so the first refill (from time 0) changes nothing.
    if (now > at_) tokens_ = std::min(burst_, tokens_ + (now - at_) * perSecond_);
    at_ = std::max(at_, now);
}

bool StrangerBudget::spend(Id id, double now) {
    refill(now);
    // A message its turn promised was paid for when the turn came.
    if (granted_.erase(id) == 0) tokens_ -= 1;
    // While others wait, anyone who comes waits behind them however the account stands.
    if (tokens_ >= 0 && line_.empty()) return true;
    if (waiting_.insert(id).second) line_.push_back(id);
    return false;
}

std::vector<StrangerBudget::Id> StrangerBudget::due(double now) {
    refill(now);
    std::vector<Id> out;
    // Each turn is paid for now, so one look never lets more go than the account holds.
    while (!line_.empty() && tokens_ >= 1 && out.size() < kMostPerTick) {
        const Id id = line_.front();
        line_.pop_front();
        waiting_.erase(id);
        granted_.insert(id);
        tokens_ -= 1;
        out.push_back(id);
    }
    return out;
}

void StrangerBudget::forget(Id id) {
    granted_.erase(id);
    if (waiting_.erase(id) == 0) return;
    line_.erase(std::find(line_.begin(), line_.end(), id));
}

}  // namespace kestrovane
