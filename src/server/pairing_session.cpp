#include "server/pairing_session.h"

namespace kestrovane {

bool PairingSession::requested() const {
    if (ended_) return false;
    switch (step_) {
        case PairStep::None:
            return true;
        case PairStep::Challenged:
            // A phone may ask again (a new key, a new code): the newer request replaces this one.
            return true;
        case PairStep::Storing:
            // The approved key still reaches its phone; the new request gets a step of its own.
            return true;
    }
    return false;
}

void PairingSession::challenged(std::string id, PairCrypto::PrivateKey priv, PairDevice device) {
    switch (step_) {
        case PairStep::None:
        case PairStep::Challenged:
        case PairStep::Storing:
            step_ = PairStep::Challenged;
            pendingId_ = std::move(id);
            priv_.emplace(std::move(priv));
            device_ = std::move(device);
            return;
    }
}

PairDecision PairingSession::decided(bool approve, const std::string& id, const std::string& macId) {
    PairDecision decision;
    // A phone that has gone cannot receive its result; a key stored for it would belong to a
    // device nobody holds.
    if (ended_) {
        decision.outcome = PairDecision::Outcome::Gone;
        return decision;
    }
    switch (step_) {
        case PairStep::None:
        case PairStep::Storing:
            // Decided once already: a decision counts once.
            decision.outcome = PairDecision::Outcome::Stale;
            return decision;
        case PairStep::Challenged:
            break;
    }
    // Replaced by a newer request on the same connection: a decision counts only for the very
    // challenge whose code the person saw.
    if (id != pendingId_) {
        decision.outcome = PairDecision::Outcome::Stale;
        return decision;
    }
    step_ = PairStep::None;
    decision.outcome = PairDecision::Outcome::Refuse;
    if (approve && priv_ && device_) {
        try {
            decision.key = PairCrypto::deriveKey(*priv_, device_->pub, device_->id, macId);
            decision.device = *device_;
            decision.outcome = PairDecision::Outcome::Store;
            step_ = PairStep::Storing;
        } catch (const PairCryptoError&) {
            // A phone key the curve rejects: refused like any pairing that cannot be finished.
        }
    }
    forgetRequest();
    return decision;
}

void PairingSession::keyStored() {
    switch (step_) {
        case PairStep::Storing:
            step_ = PairStep::None;
            return;
        case PairStep::None:
        case PairStep::Challenged:
            // A new challenge on the same connection meanwhile has a step of its own.
            return;
    }
}

void PairingSession::withdrawn() {
    switch (step_) {
        case PairStep::Challenged:
            step_ = PairStep::None;
            return;
        case PairStep::None:
        case PairStep::Storing:
            return;
    }
}

void PairingSession::closed() {
    ended_ = true;
    switch (step_) {
        case PairStep::Challenged:
            // Nobody can finish it: the decision that may still come finds the session ended.
            step_ = PairStep::None;
            forgetRequest();
            return;
        case PairStep::None:
        case PairStep::Storing:
            return;
    }
}

void PairingSession::forgetRequest() {
    priv_.reset();
    device_.reset();
}

}  // namespace kestrovane
