// The computer's side of pairing a phone: challenge, the user's decision, and the signed result.

#include "pairing/pair_crypto.h"
#include "pairing/pair_store.h"
#include "platform/log.h"
#include "protocol/error_texts.h"
#include "server/server.h"
#include "server/shown_text.h"

namespace kestrovane {

void Server::handlePairRequest(const Envelope& e, const ConnectionPtr& connection, const SessionPtr& session) {
    // Read just before its connection closed: nobody could take the challenge or the result, and
    // showing it would replace a request someone can still answer.
    if (session->ended) return;
    std::optional<Bytes> phonePub = e.pub ? base64Decode(*e.pub) : std::nullopt;
    if (!e.deviceId || !phonePub || phonePub->size() != 32) {
        fail(ErrorText::kPairIncomplete, std::nullopt, connection);
        return;
    }
    const double now = pairNow();
    // An address the owner blocked, or one that flooded the screen, is told so and nothing is shown.
    switch (pairMutes_.state(session->peer, now)) {
        case PairMutes::State::Heard:
            break;
        case PairMutes::State::Muted:
            refusePair(connection, ErrorText::kPairMuted);
            return;
        case PairMutes::State::Blocked:
            refusePair(connection, ErrorText::kPairRefused);
            return;
    }
    // A host that keeps asking is not heard for a while when it would replace another host's
    // request: its phone gets no challenge, as a phone whose request was replaced gets no result,
    // and the request before the owner stays.
    const auto waiting = waiting_ ? waiting_->session.lock() : nullptr;
    const bool replacesAnother = waiting && waiting->peer != session->peer;
    if (!pairLimiter_.allow(session->peer, now, replacesAnother)) {
        if (now - lastPairLimitReport_ >= ConnectionRegistry::kReportEverySeconds) {
            lastPairLimitReport_ = now;
            say("pair: requests from " + session->peer + " come too often; not shown");
        }
        return;
    }
    // One request after another, each before the owner could read the last: a flood.
    if (pairMutes_.shown(session->peer, now)) {
        mutePairing(connection, session);
        return;
    }
    auto priv = PairCrypto::PrivateKey::generate();
    const Bytes macPub = priv.publicKey();
    const std::string pendingId = makeUuid();
    session->pairStep = PairStep::Challenged;
    session->pairId = pendingId;
    session->pairPriv.emplace(std::move(priv));
    session->pairDevice = PairDevice{*e.deviceId, e.deviceName.value_or("iPhone"), *phonePub};

    Envelope challenge("pairChallenge");
    challenge.macId = context_->store.macId();
    challenge.macName = computerName_();
    challenge.pub = base64Encode(macPub);
    send(challenge, connection);

    const std::string code = PairCrypto::code(*phonePub, macPub);
    // The name as the person will see it; the store keeps the one the phone sent.
    const std::string name = shownText(session->pairDevice->name);
    // One pairing waits at a time: a new request replaces the one before.
    endWait();
    waiting_ = WaitingPair{session, pendingId, idOf(connection), session->peer};
    if (waiting_->connection != 0) registry_.pairing(waiting_->connection, true);

    std::weak_ptr<bool> alive = alive_;
    // The main queue holds the connection weakly: a stopped server leaves no socket to it.
    std::weak_ptr<Connection> weakConnection = connection;
    mainQueue_.post([this, alive, weakConnection, session, code, name, pendingId, from = session->peer] {
        if (!alive.lock()) return;
        // Main queue. Only the pair pending now can be decided: one that was replaced or withdrawn
        // since never is, whoever still holds its action. `block` refuses it and blocks its address.
        auto decision = [this, alive, weakConnection, session, pendingId](bool approve, bool block) {
            if (!alive.lock()) return;
            auto& shown = status_.mutableCurrent().pendingPair;
            if (!shown || shown->id != pendingId) return;
            queue_.post([this, approve, block, weakConnection, session, pendingId] {
                if (block) {
                    pairMutes_.block(session->peer, pairNow());
                    say("pair: requests from " + session->peer + " are refused for an hour");
                }
                // Several phones paired from one address one after another are no flood.
                if (approve) pairMutes_.approved(session->peer);
                finishPair(approve, weakConnection.lock(), session, pendingId);
            });
            shown.reset();
            notifyObserver();
        };
        PendingPair pending;
        pending.id = pendingId;
        pending.deviceName = name;
        pending.code = code;
        pending.from = from;
        pending.decide = [decision](bool approve) { decision(approve, false); };
        pending.refuseAndBlock = [decision] { decision(false, true); };
        status_.mutableCurrent().pendingPair = std::move(pending);
        notifyObserver();
        if (context_->showPairWindow) context_->showPairWindow();
    });
}

void Server::mutePairing(const ConnectionPtr& connection, const SessionPtr& session) {
    const std::string& from = session->peer;
    const int minutes = static_cast<int>(PairMutes::kMuteSeconds / 60);
    say("pair: " + from +
        " kept asking to pair, each request taking the place of the last; its requests are refused for " +
        std::to_string(minutes) + " minutes");
    refusePair(connection, ErrorText::kPairMuted);
    // Its request before the owner goes too: nobody could have read a code that changed so fast.
    std::optional<std::string> withdrawn;
    if (waiting_ && waiting_->from == from) {
        withdrawn = waiting_->id;
        const auto waitingSession = waiting_->session.lock();
        const auto it = conns_.find(waiting_->connection);
        const ConnectionPtr waitingConnection = it == conns_.end() ? nullptr : it->second;
        endWait();
        if (waitingSession) waitingSession->pairStep = PairStep::None;
        // Asked again on the same connection, it has its answer already.
        if (waitingSession != session) refusePair(waitingConnection, ErrorText::kPairMuted);
    }
    // One change on main: the owner is told in the same moment the request leaves the screen.
    publishOnMain([serial = ++muteSerial_, from, minutes, withdrawn](Published& p) {
        p.pairMuted = PairMuted{serial, from, minutes};
        if (withdrawn && p.pendingPair && p.pendingPair->id == *withdrawn) p.pendingPair.reset();
    });
}

void Server::withdrawShown(const std::string& pendingId) {
    std::weak_ptr<bool> alive = alive_;
    mainQueue_.post([this, alive, pendingId] {
        if (!alive.lock()) return;
        auto& shown = status_.mutableCurrent().pendingPair;
        if (shown && shown->id == pendingId) {
            shown.reset();
            notifyObserver();
        }
    });
}

double Server::pairNow() const {
    return context_ && context_->pairingClock ? context_->pairingClock->now() : steadyNow();
}

void Server::sessionEnded(const SessionPtr& session) {
    session->ended = true;
    if (!waiting_ || waiting_->session.lock() != session) return;
    // Its phone is gone: nobody could finish this pairing, so the person is not asked any more.
    const std::string pendingId = waiting_->id;
    endWait();
    withdrawShown(pendingId);
}

void Server::finishPair(bool approve, const ConnectionPtr& connection, const SessionPtr& session,
                        const std::string& pendingId) {
    endWait(pendingId);
    // A phone that has gone cannot receive its result; a key stored for it would belong to a
    // device nobody holds.
    if (session->ended) {
        say("pair: the phone closed its connection before the decision; nothing was stored");
        return;
    }
    if (session->pairStep != PairStep::Challenged || session->pairId != pendingId) {
        // Decided once already, or replaced by a newer request on the same connection: a decision
        // counts only for the very challenge whose code the person saw.
        say("pair: a decision came for a pairing that no longer waits; ignored");
        return;
    }
    session->pairStep = PairStep::None;
    if (approve && session->pairPriv && session->pairDevice) {
        const PairDevice device = *session->pairDevice;
        const std::string macId = context_->store.macId();
        std::optional<Bytes> key;
        try {
            key = PairCrypto::deriveKey(*session->pairPriv, device.pub, device.id, macId);
        } catch (const PairCryptoError&) {
            key.reset();
        }
        session->pairPriv.reset();
        session->pairDevice.reset();
        if (key) {
            session->pairStep = PairStep::Storing;
            // The keyring is written on its own thread: one that hangs holds up this phone's
            // result, never the server. A key that did not reach it would leave a phone that
            // believes it is paired but whose every request is refused: the phone is told the
            // pairing did not happen instead.
            std::weak_ptr<Connection> weakConnection = connection;
            std::weak_ptr<bool> alive = alive_;
            context_->store.addLater(
                PairedDevice{device.id, device.name, context_->clock.now()}, *key, queue_,
                [this, alive, weakConnection, session, deviceId = device.id, macId, key = *key](bool stored) {
                    if (!alive.lock()) return;
                    // A new challenge on the same connection meanwhile has a step of its own.
                    if (session->pairStep == PairStep::Storing) session->pairStep = PairStep::None;
                    const ConnectionPtr conn = weakConnection.lock();
                    if (!stored) return refusePair(conn, ErrorText::kPairRefused);
                    try {
                        Envelope result("pairResult");
                        result.ok = true;
                        result.macId = macId;
                        result.macName = computerName_();
                        result.mac = PairCrypto::sign(key, {"pairResult", deviceId, macId});
                        send(result, conn);
                        noteVerified(conn);
                    } catch (const std::exception& e) {
                        say(std::string("pair: answering the phone failed (") + e.what() + ")");
                    }
                });
            return;
        }
    }
    refusePair(connection, ErrorText::kPairRefused);
}

void Server::endWait(const std::optional<std::string>& id) {
    if (!waiting_ || (id && waiting_->id != *id)) return;
    if (waiting_->connection != 0) registry_.pairing(waiting_->connection, false);
    waiting_.reset();
}

void Server::refusePair(const ConnectionPtr& connection, const char* message) {
    Envelope result("pairResult");
    result.ok = false;
    result.message = message;
    send(result, connection);
}

}  // namespace kestrovane
