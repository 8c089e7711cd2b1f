#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "protocol/wire.h"
#include "server/connection.h"

namespace kestrovane {

// What the parts behind the network front (the dispatcher, the pairing handshake) may ask of it:
// an envelope out to a connection, and what the front's caps need to know of a connection. They
// see connections only as handles to pass back here. Server queue only.
class ServerFront {
public:
    // Sends `envelope` over `connection`; nothing for a connection that is gone (null).
    virtual void send(const Envelope& envelope, const ConnectionPtr& connection) = 0;
    // An "error" envelope with `message`, for the request `id` when there is one.
    virtual void fail(const std::string& message, const std::optional<std::string>& id,
                      const ConnectionPtr& connection) = 0;
    // The connection carried a request that passed its signature check (from phone `deviceId`),
    // or finished pairing: it is a stranger's no more.
    virtual void verified(const ConnectionPtr& connection, const std::optional<std::string>& deviceId) = 0;
    // That request was signed by `deviceId` with `key`; `watch`: it asked for the state to be
    // pushed to its connection from now on (see StatePushes).
    virtual void signedWith(const ConnectionPtr& connection, const std::string& deviceId, const Bytes& key,
                            bool watch) = 0;
    // The connection's pairing request waits for the person (or no longer does): the idle sweep
    // spares it meanwhile. 0 stands for no connection.
    virtual void pairingWaits(std::uint64_t connection, bool waiting) = 0;

protected:
    ~ServerFront() = default;
};

}  // namespace kestrovane
