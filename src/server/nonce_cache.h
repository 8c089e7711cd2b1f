#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrovane {

// The replay cache of signed requests: every nonce accepted within the retention time, so that a
// captured request can never run twice. Under sustained load it holds one entry per request of
// the last ten minutes, so it is kept compact: the usual nonce (Base64 of 16 random bytes) is
// stored as its 16 bytes in an open-addressing table, with a time-ordered queue beside it for
// forgetting; any other text is kept as it came. Two different texts never count as the same
// nonce: the strict Base64 form has exactly one text per byte string.
//
// Not thread-safe; the server touches it on its own queue only.
class NonceCache {
public:
    explicit NonceCache(double retentionSeconds) : retention_(retentionSeconds) {}

    // Forgets every entry whose age (now minus its time) has reached the retention time, then
    // records `nonce` at `now`. False, and nothing recorded, when the nonce is still remembered.
    bool remember(std::string_view nonce, double now);

    std::size_t size() const { return rawQueue_.size() + textQueue_.size(); }

private:
    using Raw = std::array<std::uint8_t, 16>;
    struct RawEntry {
        double time;
        Raw key;
    };
    struct TextEntry {
        double time;
        std::string key;
    };

    void forgetOld(double now);

    // The raw keys: linear probing over a power-of-two table, the all-zero key marking an empty
    // slot (the all-zero nonce itself is tracked by a flag).
    bool containsRaw(const Raw& key) const;
    void insertRaw(const Raw& key);
    void eraseRaw(const Raw& key);
    void resizeRaw(std::size_t capacity);
    std::size_t findSlot(const Raw& key) const;

    double retention_;
    std::vector<Raw> slots_;
    std::size_t rawCount_ = 0;  // keys in slots_, not counting the zero key
    bool zeroKey_ = false;
    // Ascending by time (equal times in arrival order), so the oldest entries are at the front.
    std::deque<RawEntry> rawQueue_;
    std::unordered_set<std::string> texts_;
    std::deque<TextEntry> textQueue_;
};

}  // namespace kestrovane
