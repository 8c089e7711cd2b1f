#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"
#include "platform/defaults.h"
#include "platform/serial_queue.h"
#include "protocol/vcp_feature.h"
#include "protocol/wire.h"

namespace kestrovane {

// Why a display write did not happen. The description is user-facing text that goes straight into
// the reply to the phone.
struct DisplayError {
    std::string domain;
    int code = 0;
    std::string description;
    // Set when the DDC layer refused the write; its case is kept so callers can tell the two
    // apart without parsing text.
    std::optional<DDCDisplay::VCPError> vcpError;

    static constexpr const char* kDomain = "ddc";
    static constexpr const char* kVCPDomain = "DDCDisplay.VCPError";

    static DisplayError notFound();     // "ddc" 404
    static DisplayError unsupported();  // "ddc" 400
    static DisplayError outOfRange();   // "ddc" 416: a value the monitor cannot take
    // The DDC error as it came, with domain kVCPDomain and its case number as code.
    static DisplayError fromVCP(DDCDisplay::VCPError error);

    friend bool operator==(const DisplayError&, const DisplayError&) = default;
};

// User-facing Japanese text for a DDC failure.
std::string describe(DDCDisplay::VCPError error);

// The single owner of the external displays: the current list, each display's supported features
// and the last values read or written. Every DDC transaction of the program and every access to
// this state runs on the serial queue "ddc"; public operations only queue work and return, and
// their completions run on that queue.
//
// Per-display keys in the defaults store: "caps." + id (the feature list as compact UTF-8 JSON,
// so the slow capability read happens once per monitor) and "macInput." + id (the input source
// the computer itself uses on that monitor, an integer).
class DisplayService {
public:
    // The registry walk: the displays reachable right now, in registry order.
    using Discover = std::function<std::vector<std::shared_ptr<DDCDisplay>>()>;
    using Values = std::map<std::string, std::int64_t>;

    // VCP codes whose values are read: brightness, contrast, input, volume, mute, colour preset,
    // picture mode, sharpness.
    static constexpr std::array<std::int64_t, 8> watched{16, 18, 96, 98, 141, 20, 220, 135};
    // Tried one by one when a monitor gives no capability string: brightness, contrast, volume.
    static constexpr std::array<std::int64_t, 3> probe{16, 18, 98};

    // Runs on its own "ddc" thread.
    DisplayService(Discover discover, Defaults& defaults);
    // Runs on a queue the caller owns (tests, tools); the queue must outlive the service and the
    // service must outlive every task it queued.
    DisplayService(Discover discover, Defaults& defaults, SerialQueue& queue);
    ~DisplayService();

    DisplayService(const DisplayService&) = delete;
    DisplayService& operator=(const DisplayService&) = delete;

    // Re-walks the registry and brings every display's features and watched values up to date.
    // With `full` false, features already known (in memory or in the store) are reused; with
    // `full` true every capability string is read again. `completion` runs on the queue after
    // every display has been handled; failures are never reported.
    void refresh(bool full, std::function<void()> completion = {});
    // One state per current display, in list order, from the caches only (no DDC traffic).
    void states(std::function<void(std::vector<DisplayState>)> completion);
    // Writes one VCP value and caches it as written (no read-back).
    void set(std::string display, std::int64_t code, std::int64_t value,
             std::function<void(std::optional<DisplayError>)> completion);
    // The displays' part of a state report as ready text, published on the queue after every
    // refresh and set, so that reports need not copy and encode the caches each time.
    struct Snapshot {
        std::vector<std::string> ids;
        std::vector<DisplayStateText> texts;
    };
    using SnapshotPtr = std::shared_ptr<const Snapshot>;

    // The latest published snapshot. Any thread. On the queue it is always current; elsewhere it
    // shows every refresh and set asked for before the call only while settled() is true.
    SnapshotPtr published() const;
    // True when no refresh or set is queued or running. Any thread.
    bool settled() const { return unsettled_.load() == 0; }
    // The snapshot after everything queued before; completion on the queue.
    void snapshot(std::function<void(SnapshotPtr)> completion);
    // Appends the JSON array of the states() of a snapshot, each with its current input memory.
    void appendDisplays(std::string& out, const Snapshot& snapshot) const;

    // Names of the current displays. Waits for everything queued before it, which can take a
    // while: call it from a background thread, never from the user-interface thread.
    std::vector<std::string> displayNames();

    // Command execution writes "macInput." keys through this handle directly, off the queue.
    Defaults& defaults() { return defaults_; }
    SerialQueue& queue() { return queue_; }

    // The instance the application installed at start-up. Using it before setShared is a
    // programming error and throws std::logic_error.
    static DisplayService& shared();
    static void setShared(DisplayService* service);

    static std::string capsKey(const std::string& id) { return "caps." + id; }
    static std::string macInputKey(const std::string& id) { return "macInput." + id; }

private:
    void refreshNow(bool full);
    void loadFeatures(DDCDisplay& display, bool full);
    void readValues(DDCDisplay& display);
    void rememberMacInput(const std::string& id);
    std::optional<DisplayError> setNow(const std::string& display, std::int64_t code, std::int64_t value);
    // The state of one display from the caches, without its input memory.
    DisplayState stateOf(const DDCDisplay& display) const;
    void publish();

    Discover discover_;
    Defaults& defaults_;

    // State of the "ddc" queue; touched nowhere else.
    std::vector<std::shared_ptr<DDCDisplay>> displays_;
    std::map<std::string, std::vector<VCPFeature>> features_;
    std::map<std::string, Values> values_;
    std::map<std::string, Values> maxes_;

    // Refreshes and sets queued or running; written by whoever queues them and by the queue.
    std::atomic<int> unsettled_{0};
    mutable std::mutex publishedMutex_;
    SnapshotPtr published_ = std::make_shared<const Snapshot>();

    // Declared last so that an owned queue stops (and its thread ends) before the state above
    // goes away.
    std::unique_ptr<SerialQueue> ownQueue_;
    SerialQueue& queue_;
};

}  // namespace kestrovane
