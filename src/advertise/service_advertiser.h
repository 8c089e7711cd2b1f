#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovane {

// What the helper announces on the local network: one DNS-SD service instance in the default domain.
struct ServiceDescription {
    std::string instanceName;  // the computer name
    std::string type;          // "_kestrovane._tcp"
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // key/value entries, in this order

    friend bool operator==(const ServiceDescription&, const ServiceDescription&) = default;
};

// Keeps one service advertised for as long as it is published. Implementations keep trying on their own
// (for instance when the responder restarts); callers only say what should be visible.
class ServiceAdvertiser {
public:
    virtual ~ServiceAdvertiser() = default;

    // Replaces any earlier publication.
    virtual void publish(const ServiceDescription& description) = 0;
    virtual void withdraw() = 0;
    // Receives each registration change as a short text ("registered ...", "name collision, renamed to ...",
    // "daemon not running", ...). It may be called on the advertiser's own thread: hand the text on, do not
    // wait there for a thread that is itself calling into the advertiser.
    virtual void setObserver(std::function<void(const std::string& change)> observer) = 0;
    // The name the responder answers to for this computer ("desk.local", or "desk-2.local" after a
    // collision), empty while it is not known. Phones that found the service may reach the computer
    // by it. Any thread.
    virtual std::string hostName() const { return {}; }
};

// A DNS label holds at most 63 bytes, so a longer computer name would make the registration fail outright.
// Returns the name cut at the last whole UTF-8 character that fits.
std::string fitServiceInstanceName(std::string_view name);

}  // namespace kestrovane
