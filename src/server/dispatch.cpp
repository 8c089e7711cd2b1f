// Dispatch of decoded envelopes: the request handler answers greetings and signed requests, the
// pairing handshake takes pairing requests.

#include "pairing/pair_store.h"
#include "protocol/error_texts.h"
#include "server/server.h"

namespace kestrovane {

void Server::attach(Context context) {
    context_.emplace(std::move(context));
    Context& ctx = *context_;
    requests_.emplace(RequestHandler::Dependencies{
        [&store = ctx.store](const std::string& id) { return store.lookupKey(id); },
        ctx.clock,
        seenNonces_,
        [this](const Command& command, const RequestHandler::ReplyExtras& extras,
               std::function<void(std::string)> done) {
            auto signHere = [this, done = std::move(done)](std::string text) mutable {
                // The answer is signed and sent on this queue; a report built from the published
                // snapshot is ready at once, here.
                if (queue_.isCurrent()) {
                    done(std::move(text));
                } else {
                    queue_.post([done = std::move(done), text = std::move(text)]() mutable { done(std::move(text)); });
                }
            };
            if (extras.failure) {
                replyText(extras.failure, std::move(signHere));
                return;
            }
            runForText(command, std::move(signHere), extras.keySeed);
        },
        [&store = ctx.store] { return store.macId(); },
        computerName_,
        [&store = ctx.store](const std::string& id, KeySlot slot) { return store.useKey(id, slot); },
        [this, &store = ctx.store](const std::string& id, KeySlot slot,
                                   std::function<void(std::optional<Bytes>)> done) {
            store.rollKey(id, slot, queue_, std::move(done));
        },
    });
    handler_ = [this](const Envelope& e, const ConnectionPtr& c, const SessionPtr& s) { handle(e, c, s); };
}

void Server::handle(const Envelope& envelope, const ConnectionPtr& connection, const SessionPtr& session) {
    // The answer may come back through other queues: they hold the connection weakly, so a
    // stopped server never leaves one (and its socket) to them.
    const auto route = requests_->handle(
        envelope, [this, weak = std::weak_ptr<Connection>(connection)](Envelope reply) { send(reply, weak.lock()); });
    switch (route) {
        case RequestHandler::Route::Pairing:
            handlePairRequest(envelope, connection, session);
            break;
        case RequestHandler::Route::Verified:
            noteVerified(connection);
            if (verifiedObserver_ && envelope.deviceId) verifiedObserver_(*envelope.deviceId);
            break;
        case RequestHandler::Route::Answered:
            break;
    }
}

}  // namespace kestrovane
