#include "pairing/phone_key.h"

#include "pairing/pair_crypto.h"

namespace kestrovane {

PhoneKey::Use PhoneKey::use(KeySlot slot) {
    if (slot == KeySlot::Current) {
        // A key pairing made needs no confirming: nothing is rolled from it yet.
        if (!previous_ || confirmed_) return {};
        confirmed_ = true;
        return {true, true};
    }
    // The previous key after the current one has been used: someone else still holds it.
    if (!previous_ || confirmed_) return {false, false};
    return {};
}

Bytes PhoneKey::roll(KeySlot slot, const Bytes& fresh) {
    if (slot == KeySlot::Previous && previous_) {
        // Our answer to the last roll was lost (or another tab of the same page rolled at the same
        // moment): the same seed again gives the same current key, so nobody is left behind.
        return seed_;
    }
    Bytes next = PairCrypto::nextKey(current_, fresh);
    previous_ = std::move(current_);
    current_ = std::move(next);
    seed_ = fresh;
    confirmed_ = false;
    return seed_;
}

Bytes PhoneKey::encode() const {
    if (!previous_) return current_;
    Bytes out;
    out.reserve(kRolledSize);
    out.push_back(kRolledFormat);
    out.push_back(confirmed_ ? 1 : 0);
    out.insert(out.end(), current_.begin(), current_.end());
    out.insert(out.end(), previous_->begin(), previous_->end());
    out.insert(out.end(), seed_.begin(), seed_.end());
    return out;
}

std::optional<PhoneKey> PhoneKey::decode(const Bytes& stored) {
    if (stored.size() == kKeySize) return PhoneKey(stored);
    if (stored.size() != kRolledSize || stored[0] != kRolledFormat || stored[1] > 1) return std::nullopt;
    const auto at = [&](std::size_t offset) { return stored.begin() + static_cast<std::ptrdiff_t>(offset); };
    PhoneKey key(Bytes(at(2), at(2 + kKeySize)));
    key.previous_ = Bytes(at(2 + kKeySize), at(2 + 2 * kKeySize));
    key.seed_ = Bytes(at(2 + 2 * kKeySize), stored.end());
    key.confirmed_ = stored[1] == 1;
    return key;
}

}  // namespace kestrovane
