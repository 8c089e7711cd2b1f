#include "server/dispatcher.h"

#include "pairing/pair_store.h"
#include "server/command_runner.h"
#include "server/pairing_handshake.h"
#include "server/server_front.h"

namespace kestrovane {

Dispatcher::Dispatcher(ServerFront& front, SerialQueue& queue, CommandRunner& commands, PairingHandshake& pairing,
                       PairStore& store, const Clock& clock, std::function<std::string()> computerName)
    : front_(front),
      pairing_(pairing),
      requests_(RequestHandler::Dependencies{
          [&store](const std::string& id) { return store.lookupKey(id); },
          clock,
          seenNonces_,
          [&commands](const Command& command, const RequestHandler::ReplyExtras& extras,
                      std::function<void(std::string)> done) { commands.answer(command, extras, std::move(done)); },
          [&store] { return store.macId(); },
          std::move(computerName),
          [&store](const std::string& id, KeySlot slot) { return store.useKey(id, slot); },
          [&store, &queue](const std::string& id, KeySlot slot, std::function<void(std::optional<Bytes>)> done) {
              store.rollKey(id, slot, queue, std::move(done));
          },
      }) {}

void Dispatcher::handle(const Envelope& envelope, const ConnectionPtr& connection,
                        const std::shared_ptr<PairingSession>& session) {
    // The answer may come back through other queues: they hold the connection weakly, so a
    // stopped server never leaves one (and its socket) to them.
    const auto route = requests_.handle(envelope, [&front = front_, weak = std::weak_ptr<Connection>(connection)](
                                                      Envelope reply) { front.send(reply, weak.lock()); });
    switch (route) {
        case RequestHandler::Route::Pairing:
            pairing_.request(envelope, connection, session);
            break;
        case RequestHandler::Route::Verified: {
            front_.verified(connection, envelope.deviceId);
            const auto& signer = requests_.lastSigner();
            front_.signedWith(connection, signer.deviceId, signer.key, signer.watch);
            break;
        }
        case RequestHandler::Route::Answered:
            break;
    }
}

}  // namespace kestrovane
