#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    bool operator==(const PairedDevice&) const = default;
};

// The paired phones and this computer's identifier. Pair keys live in a SecretStore, one per
// phone id; the list shown to the user lives in the defaults under "pairedDevices".
//
// Threads: macId from any thread; keyFor and add from the server queue; devices, setObserver and
// remove on the main queue, where add also moves its list update.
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

    // Replaces the phone's key and returns whether the new key is stored. The list update follows
    // on the main queue: on success the phone is listed once, at the end, with its new name and
    // time; on failure the phone keeps its entry only while an older key of it is still stored.
    bool add(const PairedDevice& device, const Bytes& key);
    // The phone's key, or absent when none is stored or the store cannot be read.
    std::optional<Bytes> keyFor(const std::string& id);
    // Deletes the phone's key and its entry. When the key cannot be deleted the phone stays
    // listed, since it can still sign requests. Main queue only.
    void remove(const std::string& id);

    // The stored form of the list: a JSON array of {"id","name","pairedAt"} with pairedAt in
    // seconds since 2001-01-01 UTC. decodeDevices is absent unless every element is complete.
    static std::string encodeDevices(const std::vector<PairedDevice>& devices);
    static std::optional<std::vector<PairedDevice>> decodeDevices(std::string_view json);

    // Seconds from 1970-01-01 to 2001-01-01 (UTC), the epoch of the stored times.
    static constexpr double kReferenceEpoch = 978'307'200.0;

private:
    void dropFromList(const std::string& id);
    void save();
    void changed();

    Defaults& defaults_;
    SecretStore& secrets_;
    SerialQueue& main_;
    std::string macId_;
    std::vector<PairedDevice> devices_;
    std::function<void()> observer_;
};

// A new random (version 4) UUID in canonical upper-case form.
std::string makeUuid();

}  // namespace kestrovane
