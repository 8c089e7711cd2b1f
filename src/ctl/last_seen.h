#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovane {

// When each phone last sent a request that passed its signature check, since the helper started.
// Kept in memory only: writing the settings file on every request would cost more than the
// answer to "when did this phone last talk to us?" is worth. Any thread.
class LastSeen {
public:
    void seen(const std::string& deviceId, double at) {
        std::lock_guard lock(mutex_);
        times_[deviceId] = at;
    }
    std::optional<double> when(const std::string& deviceId) const {
        std::lock_guard lock(mutex_);
        const auto it = times_.find(deviceId);
        if (it == times_.end()) return std::nullopt;
        return it->second;
    }
    void forget(const std::string& deviceId) {
        std::lock_guard lock(mutex_);
        times_.erase(deviceId);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, double> times_;
};

}  // namespace kestrovane
