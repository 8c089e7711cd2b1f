#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "advertise/service_advertiser.h"

namespace kestrovane {

// A ServiceAdvertiser for tests: remembers every call and what is currently published, and lets the test
// play registration changes to the observer. Safe to use from several threads.
class RecordingAdvertiser final : public ServiceAdvertiser {
public:
    void publish(const ServiceDescription& description) override {
        std::lock_guard lock(mutex_);
        published_ = description;
        history_.push_back(description);
    }

    void withdraw() override {
        std::lock_guard lock(mutex_);
        published_.reset();
        ++withdrawals_;
    }

    void setObserver(std::function<void(const std::string&)> observer) override {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }

    std::string hostName() const override {
        std::lock_guard lock(mutex_);
        return hostName_;
    }
    void setHostName(std::string name) {
        std::lock_guard lock(mutex_);
        hostName_ = std::move(name);
    }

    // What a real advertiser would currently show on the network, if anything.
    std::optional<ServiceDescription> published() const {
        std::lock_guard lock(mutex_);
        return published_;
    }

    // Every description passed to publish(), oldest first.
    std::vector<ServiceDescription> publications() const {
        std::lock_guard lock(mutex_);
        return history_;
    }

    int withdrawals() const {
        std::lock_guard lock(mutex_);
        return withdrawals_;
    }

    bool hasObserver() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(observer_);
    }

    // Delivers a registration change as the real advertiser would; does nothing without an observer.
    void report(const std::string& change) {
        std::function<void(const std::string&)> observer;
        {
            std::lock_guard lock(mutex_);
            observer = observer_;
        }
        if (observer) observer(change);
    }

private:
    mutable std::mutex mutex_;
    std::optional<ServiceDescription> published_;
    std::vector<ServiceDescription> history_;
    int withdrawals_ = 0;
    std::string hostName_;
    std::function<void(const std::string&)> observer_;
};

}  // namespace kestrovane
