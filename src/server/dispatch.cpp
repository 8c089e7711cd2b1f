// Dispatch of decoded envelopes: the greeting, pairing, and the authentication of signed requests.

#include <cmath>

#include "pairing/pair_crypto.h"
#include "pairing/pair_store.h"
#include "protocol/error_texts.h"
#include "server/server.h"

namespace kestrovane {

void Server::attach(Context context) {
    context_.emplace(std::move(context));
    handler_ = [this](const Envelope& e, const ConnectionPtr& c, const SessionPtr& s) { handle(e, c, s); };
}

void Server::handle(const Envelope& envelope, const ConnectionPtr& connection, const SessionPtr& session) {
    if (envelope.type == "hello") {
        greet(envelope, connection);
    } else if (envelope.type == "pairRequest") {
        handlePairRequest(envelope, connection, session);
    } else if (envelope.type == "req") {
        handleRequest(envelope, connection);
    } else {
        fail(ErrorText::kUnknownType, std::nullopt, connection);
    }
}

void Server::greet(const Envelope& envelope, const ConnectionPtr& connection) {
    Envelope answer("hello");
    answer.macId = context_->store.macId();
    answer.macName = computerName_();
    // A listed phone whose key is still being read counts as paired: its requests are told to wait.
    if (envelope.deviceId) {
        const auto found = context_->store.lookupKey(*envelope.deviceId);
        answer.ok = found.key.has_value() || found.loading;
    } else {
        answer.ok = false;
    }
    send(answer, connection);
}

bool Server::rememberNonce(const std::string& nonce, double now) {
    // Forgets what is old enough that its request can no longer pass the clock check.
    return seenNonces_.remember(nonce, now);
}

void Server::handleRequest(const Envelope& e, const ConnectionPtr& connection) {
    const auto& id = e.id;
    const PairStore::KeyLookup found = e.deviceId ? context_->store.lookupKey(*e.deviceId) : PairStore::KeyLookup{};
    const std::optional<Bytes>& key = found.key;
    if (!key) {
        // Still being read from the keyring: pairing again would not help, waiting will.
        fail(found.loading ? ErrorText::kKeyLoading
                           : ErrorText::kPairAgain,
             id, connection);
        return;
    }
    if (!e.id || !e.ts || !e.nonce || !e.body) {
        fail(ErrorText::kBadSignature, id, connection);
        return;
    }
    if (!PairCrypto::verify(*key, {*e.deviceId, *e.id, std::to_string(*e.ts), *e.nonce, *e.body}, e.mac)) {
        fail(ErrorText::kBadSignature, id, connection);
        return;
    }
    const double now = context_->clock.now();
    if (!(std::fabs(now - static_cast<double>(*e.ts)) < kClockWindowSeconds)) {
        fail(ErrorText::kClockSkew, id, connection);
        return;
    }
    // From here on the nonce is used, whatever happens next.
    if (!rememberNonce(*e.nonce, now)) {
        fail(ErrorText::kReplayed, id, connection);
        return;
    }
    // A fresh signed request: its connection belongs to a paired phone (a replayed capture does
    // not count).
    noteVerified(connection);
    const auto command = decodeCommand(*e.body);
    if (!command) {
        fail(ErrorText::kUnreadableCommand, id, connection);
        return;
    }
    runForText(*command, [this, key = *key, requestId = *e.id, connection](std::string text) {
        auto answer = [this, key, requestId, connection, text = std::move(text)]() mutable {
            if (text.empty()) text = "{}";
            Envelope reply("res");
            reply.id = requestId;
            reply.mac = PairCrypto::sign(key, {"res", requestId, text});
            reply.body = std::move(text);
            send(reply, connection);
        };
        // A report built from the published snapshot is ready at once, on this queue.
        if (queue_.isCurrent()) {
            answer();
        } else {
            queue_.post(std::move(answer));
        }
    });
}

}  // namespace kestrovane
