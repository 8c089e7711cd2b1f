#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/phone_key.h"
#include "pairing/secret_store.h"
#include "platform/bytes.h"
#include "platform/defaults.h"
#include "platform/serial_queue.h"

namespace kestrovane {

// One paired phone.
struct PairedDevice {
    std::string id;    // the phone's deviceId from its pairing request
    std::string name;  // the phone's display name
    double pairedAt;   // when the user approved it, seconds since 1970-01-01 UTC
    // Not stored: set at start when the phone is listed but its key is gone, so it has to pair
    // again before anything it sends is accepted.
    bool keyMissing = false;
    // Not stored: set when two holders were found using the phone's pairing (a copy of the phone
    // page's key beside the page itself); its key is gone, so it has to pair again. After a
    // restart such a phone shows as keyMissing.
    bool usedElsewhere = false;

    bool operator==(const PairedDevice&) const = default;
};

// The paired phones and this computer's identifier. Pair keys live in a SecretStore, one per
// phone id; the list shown to the user lives in the defaults under "pairedDevices".
//
// Keys are read from the secret store once, by loadKeys() off the server and main threads, and
// then answered from memory: a desktop keyring is a D-Bus round trip away (and may be locked or
// hang), which no signed request should wait for. An id that is not paired is answered without
// asking the secret store at all.
//
// Threads: macId, lookupKey and keyFor from any thread; add and loadKeys on the write queue (a
// thread of their own, see setWriteQueue), never on the server or main queue, because a keyring
// can hang; devices, setObserver and remove on the main queue, where add and loadKeys move their
// list updates. The keys in memory are shared under one mutex.
class PairStore {
public:
    PairStore(Defaults& defaults, SecretStore& secrets, SerialQueue& mainQueue);

    PairStore(const PairStore&) = delete;
    PairStore& operator=(const PairStore&) = delete;

    // The application hands over its stores once at start-up, before anything calls shared().
    static void setSharedDependencies(Defaults& defaults, SecretStore& secrets, SerialQueue& mainQueue);
    // The single store, made on first use. Throws std::logic_error when no dependencies were given.
    static PairStore& shared();

    // Upper-case UUID, made once and kept under "macId".
    const std::string& macId() const { return macId_; }

    // Oldest first. Main queue only.
    std::vector<PairedDevice> devices() const { return devices_; }
    // Called on the main queue after every change of the list. Main queue only.
    void setObserver(std::function<void()> observer);

    // The queue that writes and deletes keys in the secret store, which the application also
    // gives loadKeys to. Without one (tests) remove() deletes on the calling thread. Set once, at
    // start-up; the queue must outlive every call that can reach it.
    void setWriteQueue(SerialQueue* queue) { writeQueue_ = queue; }

    // add() on the write queue (on the calling thread without one); `done` gets whether the key
    // is stored, on `replyQueue`.
    void addLater(const PairedDevice& device, const Bytes& key, SerialQueue& replyQueue,
                  std::function<void(bool stored)> done);

    // Replaces the phone's key and returns whether the new key is stored. The list update follows
    // on the main queue: on success the phone is listed once, at the end, with its new name and
    // time; on failure the phone keeps its entry only while an older key of it is still stored.
    bool add(const PairedDevice& device, const Bytes& key);
    struct KeyLookup {
        std::optional<Bytes> key;
        // True while the phone's key is still being read from the secret store (it is listed, and
        // loadKeys has not got to it yet, or the store is slow to answer).
        bool loading = false;
        // The key before the current one, for a phone that moves to a new key on each connection
        // (see PhoneKey); absent for one that keeps the key pairing made.
        std::optional<Bytes> previous;
    };
    // The phone's key from memory. Never waits for the secret store.
    KeyLookup lookupKey(const std::string& id) const;
    // The phone's key, or absent when none is known (yet).
    std::optional<Bytes> keyFor(const std::string& id) const { return lookupKey(id).key; }

    enum class KeyUse {
        Accepted,
        UsedElsewhere,  // two holders: the pairing has ended, for both
        Unknown,        // no key in memory (removed meanwhile)
    };
    // A request of the phone signed with its key in `slot` passed every other check: applies the
    // rules of PhoneKey. A confirmed key is stored on the write queue. When the rules find two
    // holders, the phone's key is forgotten at once (nothing either holder sends is accepted from
    // then on), its entry is marked usedElsewhere on the main queue, the observers are told there,
    // and its stored key is deleted on the write queue. Any thread; never waits for the keyring.
    KeyUse useKey(const std::string& id, KeySlot slot);
    // Moves the phone to its next key (PhoneKey::roll) and stores it on the write queue; `done`
    // gets, on `replyQueue`, the seed the phone derives its next key with once that is stored, or
    // nothing when it could not be (no key, no randomness, a keyring that refused). A phone that
    // does not get the seed keeps its key, which is our previous one and still accepted: its next
    // roll gives the same seed again. Any thread.
    void rollKey(const std::string& id, KeySlot slot, SerialQueue& replyQueue,
                 std::function<void(std::optional<Bytes> seed)> done);
    // Called on the main queue, after the list observer, when a phone's pairing was found used
    // from elsewhere. Main queue only.
    void setUsedElsewhereObserver(std::function<void(const PairedDevice&)> observer);

    // Reads the keys of the listed phones into memory, and makes the list and the secret store
    // agree again after a crash: a key no listed phone owns is deleted (a pairing that was cut off
    // before its phone was listed), and a listed phone without a key is marked keyMissing. That
    // needs a list this program saved: when none was read at start (missing, or unreadable),
    // nothing is deleted and every stored key still counts. Blocks on the secret store: run it on
    // a thread of its own, once, at start.
    void loadKeys();
    // Forgets the phone's key and drops its entry at once (nothing it sends is accepted from then
    // on, now or after a restart, since only listed phones' keys are read), tells the observer,
    // then deletes the stored key on the write queue. A key the secret store does not delete is
    // deleted at the next start. Main queue only.
    void remove(const std::string& id);

    // The stored form of the list: a JSON array of {"id","name","pairedAt"} with pairedAt in
    // seconds since 2001-01-01 UTC. decodeDevices is absent unless every element is complete.
    static std::string encodeDevices(const std::vector<PairedDevice>& devices);
    static std::optional<std::vector<PairedDevice>> decodeDevices(std::string_view json);

    // Seconds from 1970-01-01 to 2001-01-01 (UTC), the epoch of the stored times.
    static constexpr double kReferenceEpoch = 978'307'200.0;

private:
    void dropFromList(const std::string& id);
    // Writes the phone's key as memory holds it now; false when it is no longer known or the
    // secret store refused. On the write queue (or the calling thread without one).
    bool storeKnownKey(const std::string& id);
    void onWriteQueue(std::function<void()> work);
    void markUsedElsewhere(const std::string& id);
    void keyDeleted(bool deleted);
    void save();
    void changed();

    Defaults& defaults_;
    SecretStore& secrets_;
    SerialQueue& main_;
    std::string macId_;
    std::vector<PairedDevice> devices_;
    std::function<void()> observer_;
    std::function<void(const PairedDevice&)> usedElsewhereObserver_;
    SerialQueue* writeQueue_ = nullptr;
    // Whether a list was read at start that says which phones are paired; when none was (missing,
    // unreadable, or the settings file was lost) a stored key without an entry cannot be told from
    // a real one.
    bool listTrusted_ = true;

    mutable std::mutex keysMutex_;
    std::map<std::string, PhoneKey, std::less<>> keys_;
    std::set<std::string, std::less<>> loading_;
    // Ids added since start: loadKeys must not take a pairing in progress for a leftover.
    std::set<std::string, std::less<>> addedSinceStart_;
    // Held across the secret-store steps of add and of the deletion of a leftover key, so that the
    // two never interleave.
    std::mutex pairingMutex_;
};

// A new random (version 4) UUID in canonical upper-case form.
std::string makeUuid();

}  // namespace kestrovane
