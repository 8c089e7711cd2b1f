#pragma once

#include <functional>
#include <memory>
#include <string>

#include "advertise/service_advertiser.h"

namespace kestrovane {

// Advertises through the system's avahi-daemon, over the system D-Bus, from a thread of its own.
// The helper keeps serving whether or not the daemon runs: the registration is made when the daemon
// appears and made again after it restarts; a name collision moves to the next free name and says so.
// Without a system bus at all it waits for the bus socket to appear.
class AvahiAdvertiser final : public ServiceAdvertiser {
public:
    AvahiAdvertiser();
    // Withdraws the service and stops the thread.
    ~AvahiAdvertiser() override;
    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    void publish(const ServiceDescription& description) override;
    void withdraw() override;
    void setObserver(std::function<void(const std::string& change)> observer) override;
    std::string hostName() const override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrovane
