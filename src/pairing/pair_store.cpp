#include "pairing/pair_store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "pairing/pair_crypto.h"
#include "platform/log.h"

namespace kestrovane {

using json = nlohmann::json;

namespace {

constexpr std::string_view kMacIdKey = "macId";
constexpr std::string_view kDevicesKey = "pairedDevices";

struct SharedDependencies {
    std::mutex mutex;
    Defaults* defaults = nullptr;
    SecretStore* secrets = nullptr;
    SerialQueue* mainQueue = nullptr;
};

SharedDependencies& sharedDependencies() {
    static SharedDependencies deps;
    return deps;
}

}  // namespace

std::string makeUuid() {
    std::array<std::uint8_t, 16> b{};
    // An identifier from a failed generator could collide with another computer's.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random generator failed");
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string PairStore::encodeDevices(const std::vector<PairedDevice>& devices) {
    json list = json::array();
    for (const auto& d : devices) {
        list.push_back({{"id", d.id}, {"name", d.name}, {"pairedAt", d.pairedAt - kReferenceEpoch}});
    }
    return list.dump();
}

std::optional<std::vector<PairedDevice>> PairStore::decodeDevices(std::string_view text) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<PairedDevice> out;
    out.reserve(doc.size());
    for (const auto& item : doc) {
        if (!item.is_object()) return std::nullopt;
        const auto id = item.find("id");
        const auto name = item.find("name");
        const auto at = item.find("pairedAt");
        if (id == item.end() || !id->is_string()) return std::nullopt;
        if (name == item.end() || !name->is_string()) return std::nullopt;
        if (at == item.end() || !at->is_number()) return std::nullopt;
        out.push_back({id->get<std::string>(), name->get<std::string>(), at->get<double>() + kReferenceEpoch});
    }
    return out;
}

PairStore::PairStore(Defaults& defaults, SecretStore& secrets, SerialQueue& mainQueue)
    : defaults_(defaults), secrets_(secrets), main_(mainQueue) {
    auto stored = defaults_.string(kMacIdKey);
    if (stored && !stored->empty()) {
        macId_ = std::move(*stored);
    } else {
        macId_ = makeUuid();
        if (!defaults_.setString(kMacIdKey, macId_)) {
            say("pair: the computer's identifier could not be saved; it will change at the next start",
                Priority::error);
        }
    }
    if (const auto data = defaults_.data(kDevicesKey)) {
        const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
        if (auto list = decodeDevices(text)) {
            devices_ = std::move(*list);
        } else {
            // The bytes stay as they are until the next change is saved; the keys of the lost
            // entries still authenticate their phones.
            listTrusted_ = false;
            say("pair: the list of paired phones cannot be read; starting with an empty list", Priority::error);
        }
    } else {
        // No list: either no phone was ever paired, or the settings were lost (deleted by the user,
        // kept aside as unreadable). Keys are only ever listed by a saved list, so without one a
        // stored key cannot be told to be a leftover: every key keeps working until a list exists.
        listTrusted_ = false;
    }
    // Until loadKeys has read them, the listed phones are told to wait rather than to pair again.
    for (const auto& d : devices_) loading_.insert(d.id);
}

void PairStore::setSharedDependencies(Defaults& defaults, SecretStore& secrets, SerialQueue& mainQueue) {
    auto& deps = sharedDependencies();
    std::lock_guard lock(deps.mutex);
    deps.defaults = &defaults;
    deps.secrets = &secrets;
    deps.mainQueue = &mainQueue;
}

PairStore& PairStore::shared() {
    // A mutex and a pointer rather than std::call_once: libstdc++'s call_once can leave the flag
    // stuck after the callable throws (GCC bug 66146), which would hang every later call. Here a
    // throw leaves the store unmade, so a call after setSharedDependencies still succeeds.
    static std::mutex mutex;
    static std::unique_ptr<PairStore> instance;
    std::lock_guard once(mutex);
    if (!instance) {
        auto& deps = sharedDependencies();
        std::lock_guard lock(deps.mutex);
        if (deps.defaults == nullptr || deps.secrets == nullptr || deps.mainQueue == nullptr) {
            throw std::logic_error("PairStore::shared() used before setSharedDependencies()");
        }
        instance = std::make_unique<PairStore>(*deps.defaults, *deps.secrets, *deps.mainQueue);
    }
    return *instance;
}

void PairStore::setObserver(std::function<void()> observer) {
    observer_ = std::move(observer);
}

bool PairStore::add(const PairedDevice& device, const Bytes& key) {
    std::unique_lock pairing(pairingMutex_);
    {
        std::lock_guard lock(keysMutex_);
        addedSinceStart_.insert(device.id);
        // Whatever loadKeys still reads for this id belongs to the earlier pairing.
        loading_.erase(device.id);
    }
    // Remove first so that no item of an earlier pairing survives beside the new one.
    secrets_.remove(device.id);
    const bool stored = secrets_.add(device.id, key);
    std::optional<PhoneKey> older;
    if (!stored) {
        if (const auto bytes = secrets_.get(device.id)) older = PhoneKey::decode(*bytes);
    }
    pairing.unlock();
    {
        std::lock_guard lock(keysMutex_);
        if (stored) {
            keys_.insert_or_assign(device.id, PhoneKey(key));
        } else if (older) {
            keys_.insert_or_assign(device.id, *older);
        } else {
            keys_.erase(device.id);
        }
    }
    if (stored) {
        main_.post([this, device] {
            dropFromList(device.id);
            devices_.push_back(device);
            save();
            changed();
        });
    } else {
        // Listing a phone whose key is missing would show it as paired while every request of it
        // fails. Keep an older entry only while its old key is still there to back it.
        say("pair: the key of a new phone could not be stored; it is not listed as paired", Priority::error);
        if (!older) {
            main_.post([this, id = device.id] {
                const auto before = devices_.size();
                dropFromList(id);
                if (devices_.size() == before) return;
                save();
                changed();
            });
        }
    }
    return stored;
}

PairStore::KeyLookup PairStore::lookupKey(const std::string& id) const {
    std::lock_guard lock(keysMutex_);
    if (const auto it = keys_.find(id); it != keys_.end()) return {it->second.current(), false, it->second.previous()};
    return {std::nullopt, loading_.contains(id), std::nullopt};
}

PairStore::KeyUse PairStore::useKey(const std::string& id, KeySlot slot) {
    PhoneKey::Use use;
    {
        std::lock_guard lock(keysMutex_);
        const auto it = keys_.find(id);
        if (it == keys_.end()) return KeyUse::Unknown;
        use = it->second.use(slot);
        if (!use.accepted) keys_.erase(it);
    }
    if (use.changed) {
        // Not waited for: should it be lost, the previous key stays accepted a little longer, until
        // the phone's next request confirms the current one again.
        onWriteQueue([this, id] { storeKnownKey(id); });
    }
    if (use.accepted) return KeyUse::Accepted;
    // Which holder is the real phone cannot be told: the pairing ends for both. The entry stays
    // listed, saying why, until the phone pairs again or the user removes it.
    main_.post([this, id] { markUsedElsewhere(id); });
    onWriteQueue([this, id] {
        std::lock_guard pairing(pairingMutex_);
        {
            // Paired again meanwhile: that key is the new pairing's.
            std::lock_guard lock(keysMutex_);
            if (keys_.contains(id)) return;
        }
        if (!secrets_.remove(id)) keyDeleted(false);
    });
    return KeyUse::UsedElsewhere;
}

void PairStore::rollKey(const std::string& id, KeySlot slot, SerialQueue& replyQueue,
                        std::function<void(std::optional<Bytes> seed)> done) {
    std::optional<Bytes> seed;
    try {
        Bytes fresh(PhoneKey::kSeedSize);
        if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) throw PairCryptoError("no randomness");
        std::lock_guard lock(keysMutex_);
        if (const auto it = keys_.find(id); it != keys_.end()) seed = it->second.roll(slot, fresh);
    } catch (const PairCryptoError& e) {
        say(std::string("keys: a phone's key could not be moved on (") + e.what() + ")", Priority::error);
    }
    if (!seed) {
        replyQueue.post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    // The phone learns the seed only once the key it leads to is stored: after a crash the phone
    // then holds a key we still know.
    onWriteQueue([this, id, seed = std::move(*seed), &replyQueue, done = std::move(done)]() mutable {
        const bool stored = storeKnownKey(id);
        replyQueue.post([done = std::move(done), seed = std::move(seed), stored]() mutable {
            done(stored ? std::optional<Bytes>(std::move(seed)) : std::nullopt);
        });
    });
}

bool PairStore::storeKnownKey(const std::string& id) {
    std::lock_guard pairing(pairingMutex_);
    Bytes stored;
    {
        std::lock_guard lock(keysMutex_);
        const auto it = keys_.find(id);
        if (it == keys_.end()) return false;
        stored = it->second.encode();
    }
    // Written as memory holds it now, so writes that pile up can only bring the store up to date.
    bool ok = false;
    try {
        ok = secrets_.add(id, stored);
    } catch (const std::exception& e) {
        say(std::string("keys: storing a phone's key failed (") + e.what() + ")", Priority::error);
    }
    if (!ok) say("keys: a phone's next key could not be stored", Priority::error);
    return ok;
}

void PairStore::onWriteQueue(std::function<void()> work) {
    if (writeQueue_ != nullptr) {
        writeQueue_->post(std::move(work));
    } else {
        work();
    }
}

void PairStore::setUsedElsewhereObserver(std::function<void(const PairedDevice&)> observer) {
    usedElsewhereObserver_ = std::move(observer);
}

void PairStore::markUsedElsewhere(const std::string& id) {
    {
        std::lock_guard lock(keysMutex_);
        if (keys_.contains(id)) return;  // paired again meanwhile
    }
    const auto it = std::find_if(devices_.begin(), devices_.end(), [&](const PairedDevice& d) { return d.id == id; });
    if (it == devices_.end()) return;  // removed meanwhile
    it->usedElsewhere = true;
    const PairedDevice device = *it;
    changed();
    if (usedElsewhereObserver_) usedElsewhereObserver_(device);
}

void PairStore::loadKeys() {
    std::set<std::string, std::less<>> listed;
    {
        std::lock_guard lock(keysMutex_);
        listed = loading_;
    }
    const std::optional<std::vector<std::string>> stored = secrets_.accounts();
    std::vector<std::string> toRead(listed.begin(), listed.end());
    std::size_t keptUnlisted = 0;
    if (stored) {
        for (const auto& account : *stored) {
            if (listed.contains(account)) continue;
            if (!listTrusted_) {
                // Which phones are paired is unknown: every stored key keeps opening the door.
                std::lock_guard lock(keysMutex_);
                if (!addedSinceStart_.contains(account)) {
                    loading_.insert(account);
                    toRead.push_back(account);
                    ++keptUnlisted;
                }
                continue;
            }
            // A key that no listed phone owns: a pairing cut off between storing the key and
            // listing the phone. Its phone never got an answer, and nobody could remove it.
            std::lock_guard pairing(pairingMutex_);
            {
                std::lock_guard lock(keysMutex_);
                if (addedSinceStart_.contains(account)) continue;
            }
            if (secrets_.remove(account)) {
                say("pair: removed the key of a phone that was never listed (an interrupted pairing)");
            }
        }
    } else {
        say("pair: the stored keys cannot be listed; keys of unlisted phones are left alone");
    }
    if (keptUnlisted > 0) {
        say("pair: no list of paired phones was read; " + std::to_string(keptUnlisted) +
            " stored key(s) of unlisted phones are kept and still accepted");
    }

    std::vector<std::string> missing;
    for (const auto& id : toRead) {
        std::optional<Bytes> key;
        // Absent from the listing means absent: no need to ask for it.
        if (!stored || std::find(stored->begin(), stored->end(), id) != stored->end()) key = secrets_.get(id);
        std::lock_guard lock(keysMutex_);
        // Added or removed meanwhile: that decision is newer than what was read here.
        if (!loading_.erase(id)) continue;
        // A stored form we cannot read is as good as none: the phone pairs again.
        const std::optional<PhoneKey> known = key ? PhoneKey::decode(*key) : std::nullopt;
        if (known) {
            keys_.insert_or_assign(id, *known);
        } else {
            missing.push_back(id);
        }
    }
    if (missing.empty()) return;
    say("pair: " + std::to_string(missing.size()) + " listed phone(s) have no readable key and must pair again");
    main_.post([this, missing = std::move(missing)] {
        bool any = false;
        for (auto& d : devices_) {
            if (std::find(missing.begin(), missing.end(), d.id) == missing.end()) continue;
            {
                std::lock_guard lock(keysMutex_);
                if (keys_.contains(d.id)) continue;  // paired again meanwhile
            }
            any = any || !d.keyMissing;
            d.keyMissing = true;
        }
        if (any) changed();
    });
}

void PairStore::addLater(const PairedDevice& device, const Bytes& key, SerialQueue& replyQueue,
                         std::function<void(bool stored)> done) {
    auto work = [this, device, key, &replyQueue, done = std::move(done)]() mutable {
        bool stored = false;
        try {
            stored = add(device, key);
        } catch (const std::exception& e) {
            say(std::string("pair: storing the phone failed (") + e.what() + ")", Priority::error);
        }
        replyQueue.post([done = std::move(done), stored] { done(stored); });
    };
    if (writeQueue_ != nullptr) {
        writeQueue_->post(std::move(work));
    } else {
        work();
    }
}

void PairStore::remove(const std::string& id) {
    {
        std::lock_guard lock(keysMutex_);
        keys_.erase(id);
        loading_.erase(id);
    }
    // Off the list at once, and truly so: only listed phones' keys are ever read, so the key
    // opens nothing from now on, whether the keyring deletes it now, later, or never (the next
    // start deletes a key no listed phone owns). A stop that cannot wait for the keyring loses
    // nothing either.
    dropFromList(id);
    save();
    changed();
    if (writeQueue_ == nullptr) {
        keyDeleted(secrets_.remove(id));
        return;
    }
    writeQueue_->post([this, id] { keyDeleted(secrets_.remove(id)); });
}

void PairStore::keyDeleted(bool deleted) {
    if (!deleted) {
        say("pair: the keyring did not delete the key of a removed phone; it opens nothing, and the next start "
            "deletes it",
            Priority::error);
    }
}

void PairStore::dropFromList(const std::string& id) {
    std::erase_if(devices_, [&](const PairedDevice& d) { return d.id == id; });
}

void PairStore::save() {
    const std::string text = encodeDevices(devices_);
    if (!defaults_.setData(kDevicesKey, toBytes(text)))
        say("pair: the list of paired phones could not be saved", Priority::error);
}

void PairStore::changed() {
    if (observer_) observer_();
}

}  // namespace kestrovane
