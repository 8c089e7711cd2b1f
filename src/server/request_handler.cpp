#include "server/request_handler.h"

#include <array>
#include <cmath>
#include <string_view>

#include "pairing/pair_crypto.h"
#include "protocol/error_texts.h"

namespace kestrovane {

Envelope RequestHandler::error(const std::string& message, const std::optional<std::string>& id) {
    Envelope e("error");
    e.message = message;
    e.id = id;
    return e;
}

RequestHandler::Route RequestHandler::handle(const Envelope& envelope, const Respond& respond) {
    if (envelope.type == "hello") {
        respond(greet(envelope));
        return Route::Answered;
    }
    if (envelope.type == "pairRequest") return Route::Pairing;
    if (envelope.type == "req") return request(envelope, respond);
    respond(error(ErrorText::kUnknownType, std::nullopt));
    return Route::Answered;
}

Envelope RequestHandler::greet(const Envelope& envelope) const {
    Envelope answer("hello");
    answer.macId = deps_.macId();
    answer.macName = deps_.macName();
    // A listed phone whose key is still being read counts as paired: its requests are told to wait.
    if (envelope.deviceId) {
        const auto found = deps_.lookupKey(*envelope.deviceId);
        answer.ok = found.key.has_value() || found.loading;
    } else {
        answer.ok = false;
    }
    return answer;
}

RequestHandler::Route RequestHandler::request(const Envelope& e, const Respond& respond) {
    const auto& id = e.id;
    const PairStore::KeyLookup found = e.deviceId ? deps_.lookupKey(*e.deviceId) : PairStore::KeyLookup{};
    if (!found.key) {
        if (e.deviceId) macs_.erase(*e.deviceId);
        // Still being read from the keyring: pairing again would not help, waiting will.
        respond(error(found.loading ? ErrorText::kKeyLoading : ErrorText::kPairAgain, id));
        return Route::Answered;
    }
    if (!e.id || !e.ts || !e.nonce || !e.body) {
        respond(error(ErrorText::kBadSignature, id));
        return Route::Answered;
    }
    // A phone that moves to a new key on each connection may still sign with the key before.
    const std::string ts = std::to_string(*e.ts);
    const std::array<std::string_view, 5> parts{*e.deviceId, *e.id, ts, *e.nonce, *e.body};
    KeySlot slot = KeySlot::Current;
    const Bytes* key = &*found.key;
    // Keys made ready are forgotten when their phone is found unpaired; the bound is for phones
    // removed that never asked again.
    if (macs_.size() >= kMostReadyKeys && !macs_.contains(*e.deviceId)) macs_.clear();
    PhoneMacs& macs = macs_[*e.deviceId];
    const MacPtr* mac = &ready(macs.current, *key);
    if (!(*mac)->verify(parts, e.mac)) {
        if (!found.previous || !ready(macs.previous, *found.previous)->verify(parts, e.mac)) {
            respond(error(ErrorText::kBadSignature, id));
            return Route::Answered;
        }
        slot = KeySlot::Previous;
        key = &*found.previous;
        mac = &macs.previous;
    }
    const double now = deps_.clock.now();
    if (!(std::fabs(now - static_cast<double>(*e.ts)) < kClockWindowSeconds)) {
        respond(error(ErrorText::kClockSkew, id));
        return Route::Answered;
    }
    // From here on the nonce is used, whatever happens next. The cache forgets what is old enough
    // that its request can no longer pass the clock check.
    if (!deps_.nonces.remember(*e.nonce, now)) {
        respond(error(ErrorText::kReplayed, id));
        return Route::Answered;
    }
    // Only a fresh request says who holds which key: a replayed capture was refused above, so it
    // can neither confirm a key nor end a pairing.
    if (deps_.useKey(*e.deviceId, slot) != PairStore::KeyUse::Accepted) {
        // Two holders of one pairing: it has ended, and this one is told as the other will be.
        respond(error(ErrorText::kPairAgain, id));
        return Route::Answered;
    }
    // A fresh signed request: its connection belongs to a paired phone (a replayed capture does
    // not count), even when its command cannot be read.
    const auto command = decodeCommand(*e.body);
    signer_ = Signer{*e.deviceId, *key, command && command->op == kWatchOp};
    if (!command) {
        respond(error(ErrorText::kUnreadableCommand, id));
        return Route::Verified;
    }
    if (command->op == kRollKeyOp) {
        // Answered under the key the request was signed with: the phone verifies with the key it
        // holds and only then derives the next one.
        deps_.rollKey(*e.deviceId, slot,
                      [this, command = *command, mac = *mac, requestId = *e.id, respond](std::optional<Bytes> seed) {
                          ReplyExtras extras;
                          if (seed) {
                              extras.keySeed = base64Encode(*seed);
                          } else {
                              extras.failure = ErrorText::kKeyNotRolled;
                          }
                          answer(command, extras, mac, requestId, respond);
                      });
        return Route::Verified;
    }
    if (signer_.watch) {
        // The pushes are the front's; the answer is the state, as for "state".
        Command state;
        state.op = "state";
        answer(state, {}, *mac, *e.id, respond);
        return Route::Verified;
    }
    answer(*command, {}, *mac, *e.id, respond);
    return Route::Verified;
}

const RequestHandler::MacPtr& RequestHandler::ready(MacPtr& slot, const Bytes& key) {
    // Made again when the phone's key has moved on (a roll, or pairing again).
    if (!slot || !slot->madeFrom(key)) slot = std::make_shared<const PairCrypto::MacKey>(key);
    return slot;
}

void RequestHandler::answer(const Command& command, const ReplyExtras& extras, const MacPtr& mac,
                            const std::string& requestId, const Respond& respond) {
    deps_.run(command, extras, [mac, requestId, respond](std::string text) {
        if (text.empty()) text = "{}";
        Envelope reply("res");
        reply.id = requestId;
        const std::string_view parts[] = {"res", requestId, text};
        reply.mac = mac->sign(parts);
        reply.body = std::move(text);
        respond(std::move(reply));
    });
}

}  // namespace kestrovane
