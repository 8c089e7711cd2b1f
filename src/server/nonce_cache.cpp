#include "server/nonce_cache.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kestrovane {

namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The 16 bytes of a nonce in strict Base64 (24 characters ending in "==", the unused low bits of
// the last character zero); nullopt for any other text.
std::optional<std::array<std::uint8_t, 16>> sixteenBytes(std::string_view text) {
    if (text.size() != 24 || text[22] != '=' || text[23] != '=') return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 22; ++i) {
        const int v = base64Value(text[i]);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out[at++] = static_cast<std::uint8_t>(bits >> count);
            bits &= (1u << count) - 1;
        }
    }
    if (bits != 0) return std::nullopt;  // not the one canonical text of these bytes
    return out;
}

std::size_t hashOf(const std::array<std::uint8_t, 16>& key) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
}

bool isZero(const std::array<std::uint8_t, 16>& key) {
    return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

constexpr std::size_t kMinCapacity = 64;

// Inserts `entry` keeping the queue ascending by time. The clock normally only moves forward, so
// this appends; an injected clock that goes back costs a search and a move.
template <typename Queue, typename Entry>
void insertByTime(Queue& queue, Entry entry) {
    if (queue.empty() || queue.back().time <= entry.time) {
        queue.push_back(std::move(entry));
        return;
    }
    auto at =
        std::upper_bound(queue.begin(), queue.end(), entry.time, [](double t, const auto& e) { return t < e.time; });
    queue.insert(at, std::move(entry));
}

}  // namespace

bool NonceCache::remember(std::string_view nonce, double now) {
    forgetOld(now);
    if (const auto raw = sixteenBytes(nonce)) {
        if (containsRaw(*raw)) return false;
        insertRaw(*raw);
        insertByTime(rawQueue_, RawEntry{now, *raw});
        return true;
    }
    std::string text(nonce);
    if (texts_.contains(text)) return false;
    texts_.insert(text);
    insertByTime(textQueue_, TextEntry{now, std::move(text)});
    return true;
}

void NonceCache::forgetOld(double now) {
    while (!rawQueue_.empty() && now - rawQueue_.front().time >= retention_) {
        eraseRaw(rawQueue_.front().key);
        rawQueue_.pop_front();
    }
    while (!textQueue_.empty() && now - textQueue_.front().time >= retention_) {
        texts_.erase(textQueue_.front().key);
        textQueue_.pop_front();
    }
    // Give the table's memory back after a burst (the queues free theirs as they drain).
    if (slots_.size() > kMinCapacity && rawCount_ * 8 < slots_.size()) resizeRaw(slots_.size() / 2);
}

std::size_t NonceCache::findSlot(const Raw& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hashOf(key) & mask;
    while (!isZero(slots_[i]) && slots_[i] != key) i = (i + 1) & mask;
    return i;
}

bool NonceCache::containsRaw(const Raw& key) const {
    if (isZero(key)) return zeroKey_;
    if (slots_.empty()) return false;
    return !isZero(slots_[findSlot(key)]);
}

void NonceCache::insertRaw(const Raw& key) {
    if (isZero(key)) {
        zeroKey_ = true;
        return;
    }
    // At most three quarters full, so every probe ends at an empty slot soon.
    if ((rawCount_ + 1) * 4 > slots_.size() * 3) resizeRaw(std::max(kMinCapacity, slots_.size() * 2));
    slots_[findSlot(key)] = key;
    ++rawCount_;
}

void NonceCache::eraseRaw(const Raw& key) {
    if (isZero(key)) {
        zeroKey_ = false;
        return;
    }
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = findSlot(key);
    if (isZero(slots_[hole])) return;
    // Backward shift: pull later members of the probe run into the hole when their home slot
    // does not lie cyclically between the hole and where they are.
    std::size_t j = hole;
    for (;;) {
        j = (j + 1) & mask;
        if (isZero(slots_[j])) break;
        const std::size_t home = hashOf(slots_[j]) & mask;
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots_[hole] = slots_[j];
        hole = j;
    }
    slots_[hole] = Raw{};
    --rawCount_;
}

void NonceCache::resizeRaw(std::size_t capacity) {
    std::vector<Raw> old = std::move(slots_);
    slots_.assign(capacity, Raw{});
    for (const Raw& key : old)
        if (!isZero(key)) slots_[findSlot(key)] = key;
}

}  // namespace kestrovane
