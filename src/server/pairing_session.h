#pragma once

#include <optional>
#include <string>

#include "pairing/pair_crypto.h"
#include "platform/bytes.h"

namespace kestrovane {

// Where the pairing handshake stands on one connection.
enum class PairStep {
    None,        // no pairing asked for (or the last one has been answered)
    Challenged,  // the challenge went out; the person has not decided
    Storing,     // approved: the key is on its way to the keyring, the phone's result waits
};

// The phone that asked to pair on a connection.
struct PairDevice {
    std::string id;
    std::string name;
    Bytes pub;
};

// What the person's decision leads to on the session it was made for.
struct PairDecision {
    enum class Outcome {
        Gone,    // the connection closed before: nobody could take a result, nothing is stored
        Stale,   // decided once already, or replaced by a newer request: ignored
        Refuse,  // refused, or no key could be derived: the phone is told so
        Store,   // approved: `device` and `key` go to the keyring, the session is Storing
    };
    Outcome outcome = Outcome::Stale;
    PairDevice device;
    Bytes key;
};

// The pairing state of one connection: one object per connection, made when it is accepted and
// kept to its end, so a message read just before a close still finds it. Each message and event is
// one method, and each walks the step it finds; nothing here sends, waits or publishes, so tests
// drive it directly. Server queue only.
class PairingSession {
public:
    PairingSession() = default;
    explicit PairingSession(std::string from) : peer(std::move(from)) {}

    // Where the connection comes from (see ConnectionRegistry::addressKey); pairing requests are
    // counted and muted per address.
    std::string peer;

    PairStep step() const { return step_; }
    // Its connection has closed.
    bool ended() const { return ended_; }
    // While Challenged: the id the person's decision must carry (the one whose code they saw).
    const std::string& pendingId() const { return pendingId_; }

    // A pairRequest arrived: whether it may be heard at all (not once the connection has closed:
    // nobody could take the challenge or the result).
    bool requested() const;
    // The challenge for `id` went out, made with our key `priv` for `device`. A request before it
    // on this connection is replaced: a decision for it is stale from now on.
    void challenged(std::string id, PairCrypto::PrivateKey priv, PairDevice device);
    // The person decided on the request `id`. On Store the key for `macId` is derived here and the
    // session is Storing until keyStored().
    PairDecision decided(bool approve, const std::string& id, const std::string& macId);
    // The keyring write of an approval has finished, stored or not.
    void keyStored();
    // The request was taken off the owner's screen without a decision (its address was muted).
    void withdrawn();
    // The connection closed. A decision that comes later is Gone; a key already on its way to the
    // keyring cannot be called back and still ends in keyStored().
    void closed();

private:
    void forgetRequest();

    PairStep step_ = PairStep::None;
    bool ended_ = false;
    std::string pendingId_;
    std::optional<PairCrypto::PrivateKey> priv_;
    std::optional<PairDevice> device_;
};

}  // namespace kestrovane
