#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

// The replay cache of signed requests: every nonce accepted within the retention time, so that a
// captured request can never run twice. Under sustained load it holds one entry per request of
// the last ten minutes, so every entry has one fixed size whatever the nonce's length: the usual
// nonce (Base64 of 16 random bytes) is kept as its 16 bytes, any other text as the first 16 bytes
// of its SHA-256, in a second table so the two forms never meet. Both are open-addressing tables
// with a time-ordered queue beside them for forgetting. Two different usual nonces never count as
// the same (the strict Base64 form has exactly one text per byte string); two other texts would
// only if their digests agreed, which no one can bring about.
//
// Not thread-safe; the server touches it on its own queue only.
class NonceCache {
public:
    explicit NonceCache(double retentionSeconds) : retention_(retentionSeconds) {}

    // Forgets every entry whose age (now minus its time) has reached the retention time, then
    // records `nonce` at `now`. False, and nothing recorded, when the nonce is still remembered.
    bool remember(std::string_view nonce, double now);

    std::size_t size() const { return queue_.size(); }
    // Bytes held by the tables and the queue, for tests and measurements.
    std::size_t bytesHeld() const;

    using Key = std::array<std::uint8_t, 16>;

private:
    // A set of 16-byte keys: linear probing over a power-of-two table, the all-zero key marking an
    // empty slot (the all-zero key itself is tracked by a flag).
    struct KeyTable {
        std::vector<Key> cells;
        std::size_t count = 0;  // keys in cells, not counting the zero key
        bool zeroKey = false;

        bool contains(const Key& key) const;
        void insert(const Key& key);
        void erase(const Key& key);
        void resize(std::size_t capacity);
        std::size_t findSlot(const Key& key) const;
        void shrinkIfSparse();
    };
    struct Entry {
        double time;
        Key key;
        bool digest;  // which table holds it
    };

    void forgetOld(double now);

    double retention_;
    KeyTable raw_;
    KeyTable digests_;
    // Ascending by time (equal times in arrival order), so the oldest entries are at the front.
    std::deque<Entry> queue_;
};

}  // namespace kestrovane
