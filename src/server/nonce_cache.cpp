#include "server/nonce_cache.h"

#include <openssl/sha.h>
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
    Key key{};
    bool digest = false;
    if (const auto raw = sixteenBytes(nonce)) {
        key = *raw;
    } else {
        std::uint8_t full[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), full);
        std::memcpy(key.data(), full, key.size());
        digest = true;
    }
    KeyTable& table = digest ? digests_ : raw_;
    if (table.contains(key)) return false;
    table.insert(key);
    insertByTime(queue_, Entry{now, key, digest});
    return true;
}

std::size_t NonceCache::bytesHeld() const {
    return (raw_.cells.capacity() + digests_.cells.capacity()) * sizeof(Key) + queue_.size() * sizeof(Entry);
}

void NonceCache::forgetOld(double now) {
    while (!queue_.empty() && now - queue_.front().time >= retention_) {
        (queue_.front().digest ? digests_ : raw_).erase(queue_.front().key);
        queue_.pop_front();
    }
    // Give the tables' memory back after a burst (the queue frees its own as it drains).
    raw_.shrinkIfSparse();
    digests_.shrinkIfSparse();
}

void NonceCache::KeyTable::shrinkIfSparse() {
    if (cells.size() > kMinCapacity && count * 8 < cells.size()) resize(cells.size() / 2);
}

std::size_t NonceCache::KeyTable::findSlot(const Key& key) const {
    const std::size_t mask = cells.size() - 1;
    std::size_t i = hashOf(key) & mask;
    while (!isZero(cells[i]) && cells[i] != key) i = (i + 1) & mask;
    return i;
}

bool NonceCache::KeyTable::contains(const Key& key) const {
    if (isZero(key)) return zeroKey;
    if (cells.empty()) return false;
    return !isZero(cells[findSlot(key)]);
}

void NonceCache::KeyTable::insert(const Key& key) {
    if (isZero(key)) {
        zeroKey = true;
        return;
    }
    // At most three quarters full, so every probe ends at an empty slot soon.
    if ((count + 1) * 4 > cells.size() * 3) resize(std::max(kMinCapacity, cells.size() * 2));
    cells[findSlot(key)] = key;
    ++count;
}

void NonceCache::KeyTable::erase(const Key& key) {
    if (isZero(key)) {
        zeroKey = false;
        return;
    }
    if (cells.empty()) return;
    const std::size_t mask = cells.size() - 1;
    std::size_t hole = findSlot(key);
    if (isZero(cells[hole])) return;
    // Backward shift: pull later members of the probe run into the hole when their home slot
    // does not lie cyclically between the hole and where they are.
    std::size_t j = hole;
    for (;;) {
        j = (j + 1) & mask;
        if (isZero(cells[j])) break;
        const std::size_t home = hashOf(cells[j]) & mask;
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        cells[hole] = cells[j];
        hole = j;
    }
    cells[hole] = Key{};
    --count;
}

void NonceCache::KeyTable::resize(std::size_t capacity) {
    std::vector<Key> old = std::move(cells);
    cells.assign(capacity, Key{});
    for (const Key& key : old)
        if (!isZero(key)) cells[findSlot(key)] = key;
}

}  // namespace kestrovane
