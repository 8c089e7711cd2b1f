#include "server/pairing_handshake.h"

#include <chrono>
#include <exception>

#include "pairing/pair_crypto.h"
#include "pairing/pair_store.h"
#include "platform/log.h"
#include "protocol/error_texts.h"
#include "server/server_front.h"
#include "server/shown_text.h"

namespace kestrovane {

PairingHandshake::PairingHandshake(ServerFront& front, SerialQueue& queue, SerialQueue& mainQueue,
                                   ServerStatusModel& status, Context context)
    : front_(front), queue_(queue), mainQueue_(mainQueue), status_(status), context_(std::move(context)) {}

void PairingHandshake::request(const Envelope& e, const ConnectionPtr& connection, const SessionPtr& session) {
    // Read just before its connection closed: showing it would replace a request someone can
    // still answer.
    if (!session->requested()) return;
    std::optional<Bytes> phonePub = e.pub ? base64Decode(*e.pub) : std::nullopt;
    if (!e.deviceId || !phonePub || phonePub->size() != 32) {
        front_.fail(ErrorText::kPairIncomplete, std::nullopt, connection);
        return;
    }
    const double t = now();
    // An address the owner blocked, or one that flooded the screen, is told so and nothing is shown.
    switch (mutes_.state(session->peer, t)) {
        case PairMutes::State::Heard:
            break;
        case PairMutes::State::Muted:
            refuse(connection, ErrorText::kPairMuted);
            return;
        case PairMutes::State::Blocked:
            refuse(connection, ErrorText::kPairRefused);
            return;
    }
    // A host that keeps asking is not heard for a while when it would replace another host's
    // request: its phone gets no challenge, as a phone whose request was replaced gets no result,
    // and the request before the owner stays.
    const auto waiting = waiting_ ? waiting_->session.lock() : nullptr;
    const bool replacesAnother = waiting && waiting->peer != session->peer;
    if (!limiter_.allow(session->peer, t, replacesAnother)) {
        if (t - lastLimitReport_ >= ConnectionRegistry::kReportEverySeconds) {
            lastLimitReport_ = t;
            say("pair: requests from " + session->peer + " come too often; not shown");
        }
        return;
    }
    // One request after another, each before the owner could read the last: a flood.
    if (mutes_.shown(session->peer, t)) {
        mute(connection, session);
        return;
    }
    challenge(e, *phonePub, connection, session);
}

void PairingHandshake::challenge(const Envelope& e, const Bytes& phonePub, const ConnectionPtr& connection,
                                 const SessionPtr& session) {
    auto priv = PairCrypto::PrivateKey::generate();
    const Bytes macPub = priv.publicKey();
    const std::string pendingId = makeUuid();
    const std::string deviceName = e.deviceName.value_or("iPhone");
    session->challenged(pendingId, std::move(priv), PairDevice{*e.deviceId, deviceName, phonePub});

    Envelope challenge("pairChallenge");
    challenge.macId = context_.store.macId();
    challenge.macName = context_.computerName();
    challenge.pub = base64Encode(macPub);
    front_.send(challenge, connection);

    const std::string code = PairCrypto::code(phonePub, macPub);
    // The name as the person will see it; the store keeps the one the phone sent.
    const std::string name = shownText(deviceName);
    // One pairing waits at a time: a new request replaces the one before.
    endWait();
    const std::uint64_t connectionId = connection ? connection->id() : 0;
    waiting_ = WaitingPair{session, pendingId, connectionId, connection, session->peer};
    if (connectionId != 0) front_.pairingWaits(connectionId, true);

    // The main queue holds the connection weakly: a stopped server leaves no socket to it.
    mainQueue_.post([this, alive = std::weak_ptr<bool>(alive_), weakConnection = std::weak_ptr<Connection>(connection),
                     session, code, name, pendingId] {
        if (!alive.lock()) return;
        show(weakConnection, session, pendingId, code, name);
    });
}

void PairingHandshake::show(const std::weak_ptr<Connection>& connection, const SessionPtr& session,
                            const std::string& pendingId, const std::string& code, const std::string& name) {
    // Only the pair pending now can be decided: one that was replaced or withdrawn since never is,
    // whoever still holds its action. `block` refuses it and blocks its address.
    auto decision = [this, alive = std::weak_ptr<bool>(alive_), connection, session, pendingId](bool approve,
                                                                                                bool block) {
        if (!alive.lock()) return;
        auto& shown = status_.mutableCurrent().pendingPair;
        if (!shown || shown->id != pendingId) return;
        queue_.post([this, approve, block, connection, session, pendingId] {
            if (block) {
                mutes_.block(session->peer, now());
                say("pair: requests from " + session->peer + " are refused for an hour");
            }
            // Several phones paired from one address one after another are no flood.
            if (approve) mutes_.approved(session->peer);
            decided(approve, connection.lock(), session, pendingId);
        });
        shown.reset();
        status_.notify();
    };
    PendingPair pending;
    pending.id = pendingId;
    pending.deviceName = name;
    pending.code = code;
    pending.from = session->peer;
    pending.decide = [decision](bool approve) { decision(approve, false); };
    pending.refuseAndBlock = [decision] { decision(false, true); };
    status_.mutableCurrent().pendingPair = std::move(pending);
    status_.notify();
    if (context_.showPairWindow) context_.showPairWindow();
}

void PairingHandshake::decided(bool approve, const ConnectionPtr& connection, const SessionPtr& session,
                               const std::string& pendingId) {
    endWait(pendingId);
    const std::string macId = context_.store.macId();
    const PairDecision decision = session->decided(approve, pendingId, macId);
    switch (decision.outcome) {
        case PairDecision::Outcome::Gone:
            say("pair: the phone closed its connection before the decision; nothing was stored");
            return;
        case PairDecision::Outcome::Stale:
            say("pair: a decision came for a pairing that no longer waits; ignored");
            return;
        case PairDecision::Outcome::Refuse:
            refuse(connection, ErrorText::kPairRefused);
            return;
        case PairDecision::Outcome::Store:
            store(decision, connection, session, macId);
            return;
    }
}

void PairingHandshake::store(const PairDecision& decision, const ConnectionPtr& connection, const SessionPtr& session,
                             const std::string& macId) {
    // The keyring is written on its own thread: one that hangs holds up this phone's result, never
    // the server. A key that did not reach it would leave a phone that believes it is paired but
    // whose every request is refused: the phone is told the pairing did not happen instead.
    const PairDevice& device = decision.device;
    context_.store.addLater(
        PairedDevice{device.id, device.name, context_.clock.now()}, decision.key, queue_,
        [this, alive = std::weak_ptr<bool>(alive_), weakConnection = std::weak_ptr<Connection>(connection), session,
         deviceId = device.id, macId, key = decision.key](bool stored) {
            if (!alive.lock()) return;
            session->keyStored();
            const ConnectionPtr conn = weakConnection.lock();
            if (!stored) return refuse(conn, ErrorText::kPairRefused);
            try {
                Envelope result("pairResult");
                result.ok = true;
                result.macId = macId;
                result.macName = context_.computerName();
                result.mac = PairCrypto::sign(key, {"pairResult", deviceId, macId});
                front_.send(result, conn);
                front_.verified(conn, std::nullopt);
            } catch (const std::exception& e) {
                say(std::string("pair: answering the phone failed (") + e.what() + ")");
            }
        });
}

void PairingHandshake::mute(const ConnectionPtr& connection, const SessionPtr& session) {
    const std::string& from = session->peer;
    const int minutes = static_cast<int>(PairMutes::kMuteSeconds / 60);
    say("pair: " + from +
        " kept asking to pair, each request taking the place of the last; its requests are refused for " +
        std::to_string(minutes) + " minutes");
    refuse(connection, ErrorText::kPairMuted);
    // Its request before the owner goes too: nobody could have read a code that changed so fast.
    std::optional<std::string> withdrawn;
    if (waiting_ && waiting_->from == from) {
        withdrawn = waiting_->id;
        const auto waitingSession = waiting_->session.lock();
        const ConnectionPtr waitingConnection = waiting_->handle.lock();
        endWait();
        if (waitingSession) waitingSession->withdrawn();
        // Asked again on the same connection, it has its answer already.
        if (waitingSession != session) refuse(waitingConnection, ErrorText::kPairMuted);
    }
    // One change on main: the owner is told in the same moment the request leaves the screen.
    status_.post([serial = ++muteSerial_, from, minutes, withdrawn](ServerStatus& p) {
        p.pairMuted = PairMuted{serial, from, minutes};
        if (withdrawn && p.pendingPair && p.pendingPair->id == *withdrawn) p.pendingPair.reset();
    });
}

void PairingHandshake::connectionClosed(const SessionPtr& session) {
    session->closed();
    if (!waiting_ || waiting_->session.lock() != session) return;
    // Its phone is gone: nobody could finish this pairing, so the person is not asked any more.
    const std::string pendingId = waiting_->id;
    endWait();
    withdrawShown(pendingId);
}

void PairingHandshake::stop() {
    alive_.reset();
    endWait();
}

void PairingHandshake::withdrawShown(const std::string& pendingId) {
    mainQueue_.post([this, alive = std::weak_ptr<bool>(alive_), pendingId] {
        if (!alive.lock()) return;
        auto& shown = status_.mutableCurrent().pendingPair;
        if (shown && shown->id == pendingId) {
            shown.reset();
            status_.notify();
        }
    });
}

void PairingHandshake::endWait(const std::optional<std::string>& id) {
    if (!waiting_ || (id && waiting_->id != *id)) return;
    if (waiting_->connection != 0) front_.pairingWaits(waiting_->connection, false);
    waiting_.reset();
}

void PairingHandshake::refuse(const ConnectionPtr& connection, const char* message) {
    Envelope result("pairResult");
    result.ok = false;
    result.message = message;
    front_.send(result, connection);
}

double PairingHandshake::now() const {
    if (context_.pairingClock != nullptr) return context_.pairingClock->now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace kestrovane
