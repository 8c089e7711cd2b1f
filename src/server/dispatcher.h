#pragma once

#include <memory>

#include "platform/serial_queue.h"
#include "protocol/wire.h"
#include "server/connection.h"
#include "server/nonce_cache.h"
#include "server/pairing_session.h"
#include "server/request_handler.h"

namespace kestrovane {

class CommandRunner;
class PairingHandshake;
class PairStore;
class ServerFront;

// Where the network front hands every decoded envelope: the request handler answers greetings and
// signed requests (through the command runner), pairing requests go to the pairing handshake, and
// the front hears of each connection that proved itself. Owns the replay cache. Server queue only.
class Dispatcher {
public:
    // `queue` is the server queue, where a rolled key's seed comes back to be signed into the reply.
    Dispatcher(ServerFront& front, SerialQueue& queue, CommandRunner& commands, PairingHandshake& pairing,
               PairStore& store, const Clock& clock, std::function<std::string()> computerName);

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void handle(const Envelope& envelope, const ConnectionPtr& connection,
                const std::shared_ptr<PairingSession>& session);

private:
    ServerFront& front_;
    PairingHandshake& pairing_;
    // The replay cache: each nonce with the time its request passed the signature and clock checks.
    NonceCache seenNonces_{RequestHandler::kNonceRetentionSeconds};
    RequestHandler requests_;
};

}  // namespace kestrovane
