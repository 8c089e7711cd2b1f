#include "server/state_pushes.h"

#include <vector>

#include "pairing/pair_crypto.h"
#include "protocol/error_texts.h"
#include "server/connection_limits.h"

namespace kestrovane {

Envelope StatePushes::push(const Bytes& key, std::uint64_t sequence, const std::string& text) {
    Envelope e("push");
    e.id = std::to_string(sequence);
    e.mac = PairCrypto::sign(key, {"push", *e.id, text});
    e.body = text;
    return e;
}

void StatePushes::watch(std::uint64_t connection, const std::string& deviceId, const Bytes& key) {
    if (closing_.contains(connection)) return;
    Watcher& w = watchers_[connection];
    w.deviceId = deviceId;
    w.key = key;
    // The answer to "watch" carries the state already; the first look sends it once more, since
    // a change may have crossed that answer.
    schedule();
}

void StatePushes::signedWith(std::uint64_t connection, const std::string& deviceId, const Bytes& key) {
    const auto found = watchers_.find(connection);
    if (found == watchers_.end()) return;
    if (found->second.deviceId != deviceId) {
        // Another phone on the same connection (the page paired again): pushes follow whoever
        // signed last, and the earlier phone's view is never sent to the new one.
        found->second.deviceId = deviceId;
        found->second.last.reset();
    }
    found->second.key = key;
}

void StatePushes::forget(std::uint64_t connection) {
    watchers_.erase(connection);
    closing_.erase(connection);
}

void StatePushes::schedule() {
    if (scheduled_ || (watchers_.empty() && closing_.empty())) return;
    scheduled_ = true;
    d_.after(kInterval, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        scheduled_ = false;
        look();
    });
}

void StatePushes::look() {
    closeUnpaired();
    if (watchers_.empty()) return schedule();
    // One state is written at a time: while a slow one (waiting for a monitor) is on its way, no
    // other is asked for, and the next look comes kInterval after it arrived.
    if (writing_) return;
    writing_ = true;
    d_.writeState([this, alive = std::weak_ptr<bool>(alive_)](std::string text) {
        if (!alive.lock()) return;
        writing_ = false;
        deliver(std::make_shared<const std::string>(std::move(text)));
        schedule();
    });
}

void StatePushes::deliver(const std::shared_ptr<const std::string>& text) {
    // Sending may end a connection (and forget its watcher) on the spot: walk a copy of the ids.
    std::vector<std::uint64_t> ids;
    for (const auto& entry : watchers_) ids.push_back(entry.first);
    for (auto id : ids) {
        const auto found = watchers_.find(id);
        if (found == watchers_.end()) continue;
        Watcher& w = found->second;
        if (w.last && *w.last == *text) {
            w.last = text;
            continue;
        }
        const auto queued = d_.queued(id);
        if (!queued) {
            watchers_.erase(found);
            continue;
        }
        // A connection that does not take what it is sent gets nothing more for now; the state
        // of a later look reaches it once it has drained.
        if (SendLimits::over(*queued)) continue;
        w.last = text;
        d_.send(id, push(w.key, ++w.sequence, *text));
    }
}

void StatePushes::closeUnpaired() {
    std::vector<std::uint64_t> closing;
    for (auto it = closing_.begin(); it != closing_.end();) {
        const auto queued = d_.queued(it->first);
        if (!queued || *queued == 0 || --it->second <= 0) {
            if (queued) closing.push_back(it->first);
            it = closing_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::uint64_t> unpaired;
    for (const auto& [id, w] : watchers_) {
        if (!d_.paired(w.deviceId)) unpaired.push_back(id);
    }
    for (auto id : unpaired) {
        watchers_.erase(id);
        closing_[id] = kClosingLooks;
    }
    // Closing and sending may call forget() back: done after the walks.
    for (auto id : closing) d_.close(id);
    for (auto id : unpaired) {
        // What the page hears on its next request anyway, and goes back to pairing on.
        Envelope notice("error");
        notice.message = ErrorText::kPairAgain;
        d_.send(id, notice);
    }
}

}  // namespace kestrovane
