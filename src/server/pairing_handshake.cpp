// The computer's side of pairing a phone: challenge, the user's decision, and the signed result.

#include "pairing/pair_crypto.h"
#include "pairing/pair_store.h"
#include "server/server.h"

namespace kestrovane {

namespace {
constexpr const char* kRefused = "Mac で許可されませんでした";
}

void Server::handlePairRequest(const Envelope& e, const ConnectionPtr& connection, const SessionPtr& session) {
    std::optional<Bytes> phonePub = e.pub ? base64Decode(*e.pub) : std::nullopt;
    if (!e.deviceId || !phonePub || phonePub->size() != 32) {
        fail("組み合わせの情報が足りません", std::nullopt, connection);
        return;
    }
    auto priv = PairCrypto::PrivateKey::generate();
    const Bytes macPub = priv.publicKey();
    session->pairPriv.emplace(std::move(priv));
    session->pairDevice = PairDevice{*e.deviceId, e.deviceName.value_or("iPhone"), *phonePub};

    Envelope challenge("pairChallenge");
    challenge.macId = context_->store.macId();
    challenge.macName = computerName_();
    challenge.pub = base64Encode(macPub);
    send(challenge, connection);

    const std::string code = PairCrypto::code(*phonePub, macPub);
    const std::string name = session->pairDevice->name;
    std::weak_ptr<bool> alive = alive_;
    mainQueue_.post([this, alive, connection, session, code, name] {
        PendingPair pending;
        pending.id = makeUuid();
        pending.deviceName = name;
        pending.code = code;
        pending.decide = [this, alive, connection, session](bool approve) {
            // Main queue. A pending pair replaced by a newer request is never decided.
            if (alive.lock())
                queue_.post([this, approve, connection, session] { finishPair(approve, connection, session); });
            published_.pendingPair.reset();
            notifyObserver();
        };
        published_.pendingPair = std::move(pending);
        notifyObserver();
        if (context_->showPairWindow) context_->showPairWindow();
    });
}

void Server::finishPair(bool approve, const ConnectionPtr& connection, const SessionPtr& session) {
    if (approve && session->pairPriv && session->pairDevice) {
        const PairDevice device = *session->pairDevice;
        const std::string macId = context_->store.macId();
        std::optional<Bytes> key;
        try {
            key = PairCrypto::deriveKey(*session->pairPriv, device.pub, device.id, macId);
        } catch (const PairCryptoError&) {
            key.reset();
        }
        // A key that did not reach the secret store would leave a phone that believes it is paired
        // but whose every request is refused: tell it the pairing did not happen instead.
        if (key && context_->store.add(PairedDevice{device.id, device.name, context_->clock.now()}, *key)) {
            Envelope result("pairResult");
            result.ok = true;
            result.macId = macId;
            result.macName = computerName_();
            result.mac = PairCrypto::sign(*key, {"pairResult", device.id, macId});
            send(result, connection);
            session->pairPriv.reset();
            session->pairDevice.reset();
            return;
        }
    }
    Envelope result("pairResult");
    result.ok = false;
    result.message = kRefused;
    send(result, connection);
}

}  // namespace kestrovane
