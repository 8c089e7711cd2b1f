#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/connection.h"

namespace kestrovane {

class AsioQueue;

// The listening socket: opened, bound and listening on one address and port, then accepting until
// it is cancelled. Runs on the server queue. Each accepted socket is handed over with its TCP
// options set; what a connection becomes, and every report about the listener, is the owner's.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // After running out of descriptors the listener waits this long before it accepts again.
    static constexpr std::chrono::milliseconds kAcceptBackoff{200};

    // Called on the server queue, never after cancel().
    struct Events {
        std::function<void(AcceptedSocket)> accepted;
        // Out of descriptors or memory: accepting waits kAcceptBackoff, then tries again.
        std::function<void(const std::string& reason)> backingOff;
        // Accepting failed in a way waiting will not mend; nothing more is accepted.
        std::function<void(const std::string& description)> failed;
    };

    // How open() went.
    struct Opened {
        // Listening on this port (the one the system chose for port 0).
        std::uint16_t port = 0;
        // Set when it is not listening.
        std::optional<std::string> error;
        // The socket could not even be made (no such address, no such family): not worth retrying.
        bool refused = false;
        bool addressInUse = false;
    };

    Listener(AsioQueue& queue, Events events);
    ~Listener();

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Opens the socket on `bindAddress` (an IPv6 address that this machine cannot use falls back
    // to every IPv4 address), binds it to `port` and listens.
    Opened open(const std::string& bindAddress, std::uint16_t port);
    // Accepts until cancelled or failed.
    void accept();
    // Closes the socket; no event comes afterwards.
    void cancel();

private:
    struct Socket;

    AsioQueue& queue_;
    Events events_;
    std::unique_ptr<Socket> socket_;
    bool ipv6_ = false;
    bool cancelled_ = false;
};

}  // namespace kestrovane
