#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pairing/pair_crypto.h"
#include "pairing/pair_store.h"
#include "platform/clock.h"
#include "protocol/wire.h"
#include "server/nonce_cache.h"

namespace kestrovane {

// What one decoded envelope asks for, answered without sockets or threads of its own: the
// greeting, the authentication of signed requests (key, signature, clock window, replay cache) and
// the signed answer to each. Everything it consults is handed in, so tests drive it with a fake
// clock, a table of keys and a command runner that answers at once. Pairing is only recognised
// here; its handshake keeps per-connection state (PairingSession) and lives in PairingHandshake.
//
// Not thread-safe: the server calls it on its own queue. The runner may complete on any thread;
// the signed answer then goes to `respond` on that thread.
class RequestHandler {
public:
    using Respond = std::function<void(Envelope)>;
    // What the handler itself puts into a command's reply.
    struct ReplyExtras {
        // Base64 of the seed of the phone's next key (the answer to "rollKey").
        std::optional<std::string> keySeed;
        // The reply fails with this message instead of running the command.
        std::optional<std::string> failure;
    };
    // Carries out one authenticated command; completion runs once, on any thread, with the
    // reply's JSON text (empty stands for "{}").
    using Runner = std::function<void(const Command&, const ReplyExtras&, std::function<void(std::string)>)>;
    // Moves the phone to its next key (PairStore::rollKey); completion runs once, on any thread,
    // with the seed, or nothing when the key stays as it is.
    using Roller =
        std::function<void(const std::string& deviceId, KeySlot slot, std::function<void(std::optional<Bytes> seed)>)>;

    struct Dependencies {
        std::function<PairStore::KeyLookup(const std::string& deviceId)> lookupKey;
        const Clock& clock;
        NonceCache& nonces;
        Runner run;
        std::function<std::string()> macId;
        std::function<std::string()> macName;
        // The rules of a phone's keys for an accepted request (PairStore::useKey).
        std::function<PairStore::KeyUse(const std::string& deviceId, KeySlot slot)> useKey;
        Roller rollKey;
    };

    // The command with which a phone moves to its next key.
    static constexpr std::string_view kRollKeyOp = "rollKey";
    // The command with which a connection asks to be sent the state whenever it changes; answered
    // as "state" is.
    static constexpr std::string_view kWatchOp = "watch";

    // Who signed the last request that was routed Verified, with which key, and whether it asked
    // for pushes (kWatchOp).
    struct Signer {
        std::string deviceId;
        Bytes key;
        bool watch = false;
    };

    // A request is accepted only when its timestamp lies less than this from our clock.
    static constexpr double kClockWindowSeconds = 300;
    // A nonce is remembered this long, so a captured request can never run twice: by the time it is
    // forgotten, the request's timestamp is outside the clock window.
    static constexpr double kNonceRetentionSeconds = 600;

    enum class Route {
        Answered,  // the answer went (or will go) to respond
        Verified,  // a fresh signed request: its connection belongs to a paired phone; answered too
        Pairing,   // a pairing request, for the pairing session; nothing was answered
    };

    explicit RequestHandler(Dependencies deps) : deps_(std::move(deps)) {}

    Route handle(const Envelope& envelope, const Respond& respond);
    // Set by handle() whenever it returns Route::Verified.
    const Signer& lastSigner() const { return signer_; }

    // The refusal every envelope gets that this helper does not serve.
    static Envelope error(const std::string& message, const std::optional<std::string>& id);

private:
    Envelope greet(const Envelope& envelope) const;
    Route request(const Envelope& envelope, const Respond& respond);
    using MacPtr = std::shared_ptr<const PairCrypto::MacKey>;
    // A phone's keys made ready for HMAC (PairCrypto::MacKey), kept from one request to the next:
    // setting a key up costs more than the MAC of a request. Looked up by the phone's id and
    // checked against the key the store gives, so a key that moved on is never used.
    struct PhoneMacs {
        MacPtr current;
        MacPtr previous;
    };
    static constexpr std::size_t kMostReadyKeys = 256;

    static const MacPtr& ready(MacPtr& slot, const Bytes& key);
    void answer(const Command& command, const ReplyExtras& extras, const MacPtr& mac, const std::string& requestId,
                const Respond& respond);

    Dependencies deps_;
    Signer signer_;
    std::unordered_map<std::string, PhoneMacs> macs_;
};

}  // namespace kestrovane
