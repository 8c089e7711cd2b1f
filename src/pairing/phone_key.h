#pragma once

#include <cstddef>
#include <optional>

#include "platform/bytes.h"

namespace kestrovane {

// Which of a phone's keys a signed request was made with.
enum class KeySlot {
    Current,
    Previous,
};

// The key of one paired phone, and the rules that make a copied key of the phone page useless.
//
// A phone that never asks to move on (every native app) keeps the key pairing made, for good, and
// it is stored as those 32 bytes, exactly as before. The page moves to a new key on each
// connection (the "rollKey" command): the next key is derived from the current one and a fresh
// seed of ours, so only a holder of the current key can follow. We keep the current key, the one
// before it and whether the current one has been used yet:
//
//   - a request signed with the current key confirms it;
//   - a request signed with the previous key while the current one is unconfirmed is accepted:
//     the phone has not got (or not kept) our answer to its roll, and may roll again from there,
//     which gives the same seed and so the same key again (two tabs of one page rolling at once
//     end up with one key);
//   - a request signed with the previous key once the current one has been used means that two
//     holders share the pairing: the copy and the real page. Which one is which cannot be told,
//     so the pairing ends for both.
//
// A pure value: no locking, storing or randomness of its own.
class PhoneKey {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kSeedSize = 32;

    // A key as pairing made it.
    explicit PhoneKey(Bytes key) : current_(std::move(key)) {}

    const Bytes& current() const { return current_; }
    // Present once the phone has moved on from the key pairing made.
    const std::optional<Bytes>& previous() const { return previous_; }
    bool confirmed() const { return confirmed_; }

    struct Use {
        bool accepted = true;  // false: two holders; the pairing must end
        bool changed = false;  // the state to store changed (the current key is now confirmed)
    };
    // A request signed with `slot` passed the signature, clock and replay checks.
    Use use(KeySlot slot);

    // Answers a "rollKey" request signed with `slot`, which use() has accepted, and returns the
    // seed the phone derives its next key with: `fresh` when it rolls from the current key, the
    // seed of the current key again when it rolls from the previous one. Throws PairCryptoError
    // when the next key cannot be derived; nothing changes then.
    Bytes roll(KeySlot slot, const Bytes& fresh);

    // The stored form: the 32 bytes of the key for a phone that never rolled (as every stored key
    // was before rolling existed); once it has rolled, 98 bytes: the format byte 1, a flags byte
    // (bit 0: the current key is confirmed), the current key, the previous key and the seed that
    // made the current key from the previous one.
    Bytes encode() const;
    // Absent for anything that is not one of the two forms.
    static std::optional<PhoneKey> decode(const Bytes& stored);

    bool operator==(const PhoneKey&) const = default;

private:
    static constexpr std::uint8_t kRolledFormat = 1;
    static constexpr std::size_t kRolledSize = 2 + kKeySize + kKeySize + kSeedSize;

    Bytes current_;
    std::optional<Bytes> previous_;
    Bytes seed_;
    bool confirmed_ = false;
};

}  // namespace kestrovane
