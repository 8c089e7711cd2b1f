#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ddc/ddc_display.h"
#include "discovery/discovery_status.h"
#include "platform/defaults.h"
#include "platform/serial_queue.h"
#include "protocol/vcp_feature.h"
#include "protocol/wire.h"

namespace kestrovane {

// Why a display write did not happen: what went wrong, and the user-facing text that goes
// straight into the reply to the phone.
struct DisplayError {
    enum class Kind {
        notFound,     // no current display has that id
        unsupported,  // the display does not list that code
        outOfRange,   // a value the display cannot take
        noReply,      // the monitor did not answer the write
        refused,      // the monitor answered that it does not support the code
        notTaken,     // the monitor took the write but kept another value (read back)
    };
    Kind kind = Kind::noReply;
    std::string description;

    static DisplayError notFound();
    static DisplayError unsupported();
    static DisplayError outOfRange();
    // What the DDC layer reported, kept apart from the service's own refusals.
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
// so the slow capability read happens once per monitor), "macInput." + id (the input source
// the computer itself uses on that monitor, an integer), "kept." + id (the values last set
// through the helper for the monitor's continuous controls, compact JSON {"16":70}) and
// "keepSettings." + id (false when those values are not to be written back; absent means on).
//
// Monitors reset themselves after standby or a hot-plug, so a monitor that appears (at the first
// refresh, in a refresh after a hot-plug, or in the first refresh after the displays wake) gets
// its kept values written back, each once, where they differ from what it reports. While the
// displays sleep the helper's own work (that write-back, a schedule's scene) sends no DDC/CI at
// all, since some monitors wake on it; it waits for the wake. A request someone made still runs.
class DisplayService {
public:
    // The displays reachable right now, in their source's order (discoverDisplays over the
    // application's MonitorSource).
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

    // Discovers the displays again and brings every display's features and watched values up to date.
    // With `full` false, features already known (in memory or in the store) are reused; with
    // `full` true every capability string is read again; a monitor that answers neither it nor the
    // probe keeps the features it had. A monitor marked as not answering is asked once, and only
    // an answer clears the mark. `completion` runs on the queue after every display has been
    // handled; failures are never reported.
    void refresh(bool full, std::function<void()> completion = {});
    // A refresh the helper does on its own (at start, after a screen change, at the wake): while
    // the displays sleep it sends nothing and is held until they wake, since DDC/CI traffic wakes
    // some monitors.
    void refreshOwn(bool full);
    // One state per current display, in list order, from the caches only (no DDC traffic).
    void states(std::function<void(std::vector<DisplayState>)> completion);
    // Writes one VCP value and caches it as written. Where the write was read back and the monitor
    // kept another value, the cache shows the monitor's and the error is notTaken. A value the cache already
    // shows is not written again (monitors' settings memory wears), except the input source,
    // which other computers and the monitor's own buttons change behind the cache's back.
    void set(std::string display, std::int64_t code, std::int64_t value,
             std::function<void(std::optional<DisplayError>)> completion);

    // Values per monitor id: VCP code -> value.
    using Targets = std::map<std::string, std::map<std::int64_t, std::int64_t>>;
    // Who asked: someone (a phone, the page, the panel, the local user), or the helper itself (a
    // schedule), whose work waits while the displays sleep.
    enum class Origin { request, own };
    // What a write to several monitors did.
    struct BatchResult {
        std::optional<DisplayError> error;                         // refused as a whole; nothing written
        std::vector<std::string> skipped;                          // named monitors not connected, in id order
        std::vector<std::pair<std::string, DisplayError>> failed;  // the first failure of each monitor
        int writes = 0;                                            // DDC/CI writes sent
    };
    // Writes the values of each named monitor that differ from the cache, each control at most
    // once and the input source last; monitors on different buses at the same time. Controls a
    // monitor does not list, and values it cannot take, are left out. `completion` runs on the
    // queue after every write.
    void apply(Targets targets, Origin origin, std::function<void(BatchResult)> completion);
    // Sets `code` on every current monitor that has it as a continuous control to the same share
    // of its own maximum: round(percent x max / 100), percent 0-100. Completion after every write;
    // `error` when no monitor has the control or the percentage is out of range.
    void setAll(std::int64_t code, std::int64_t percent, std::function<void(BatchResult)> completion);
    // Turns writing back the kept values of one current monitor on or off (stored at once).
    void setKeepSettings(std::string display, bool on, std::function<void(std::optional<DisplayError>)> completion);
    // The kept values of a monitor id (code -> value); completion on the queue.
    void kept(std::string display, std::function<void(std::map<std::int64_t, std::int64_t>)> completion);
    // Whether the displays sleep (the computer going to sleep, and back). Any thread. Every call
    // with false (a wake) lets the next refresh write back every current monitor's kept values
    // and runs the helper's own work that waited.
    void setAsleep(bool asleep);
    bool asleep() const { return asleep_.load(); }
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
    // The published snapshot when it already shows every refresh and set asked for before this
    // call (on the queue, or with nothing queued or running); null when the caller has to wait
    // for snapshot() instead. Any thread.
    SnapshotPtr publishedIfCurrent() const { return queue_.isCurrent() || settled() ? published() : nullptr; }
    // Appends the JSON array of the states() of a snapshot, each with its current input memory.
    void appendDisplays(std::string& out, const Snapshot& snapshot) const;

    // Where the search for monitors looked and what stopped it (MonitorSource::facts), asked right
    // after each discovery on the queue; absent (the default) for sources without buses, such as the simulator.
    using Facts = std::function<std::optional<DiscoveryFacts>()>;
    // Set both before the first refresh. The line sink gets one line whenever a refresh leaves a
    // different picture than the one before (default: standard output).
    void setDiscoveryFacts(Facts facts) { facts_ = std::move(facts); }
    void setStatusSink(std::function<void(const std::string&)> sink) { statusSink_ = std::move(sink); }
    // What the last refresh found, or why it found nothing. Any thread.
    DiscoveryStatus discoveryStatus() const;

    // Monitors on different buses are refreshed at the same time, each bus by a worker of its own
    // (on by default). Off, every transaction runs on the queue's thread one after the other;
    // the benchmark compares the two.
    void setParallelBuses(bool on) { parallelBuses_ = on; }

    // How DDC/CI pauses are chosen for every monitor: learned per monitor (the default), or the
    // fixed nominal pauses exactly (the settings key "ddcPace" = "fixed", or --ddc-pace=fixed,
    // which calls this). Takes effect at the next refresh.
    void setPace(DDCLink::Pace pace);
    DDCLink::Pace pace() const { return pace_.load(); }

    // What the service knows about talking to one current monitor, for the tray's details.
    struct LinkDetails {
        std::string id;
        std::string name;
        DDCLink::Pace pace = DDCLink::Pace::fixed;
        std::uint32_t replyWaitMicros = 0;  // after a VCP read request, before its reply is fetched
        std::uint32_t writePauseMicros = 0;
        ChecksumStyle checksums = ChecksumStyle::unknown;  // unchecked: the check is off for it
        std::vector<int> ignoredWrites;                    // codes whose writes it was seen to ignore
        ReplyFaultCounts faults;                           // failed attempts by kind, since start
        std::uint64_t transactions = 0;
        std::uint64_t writes = 0;  // VCP writes the helper sent it since start (settings memory wears)
        bool answering = true;
        bool keepSettings = true;
    };
    // One entry per current display, in list order; completion on the queue.
    void linkDetails(std::function<void(std::vector<LinkDetails>)> completion);

    // Names of the current displays. Waits for everything queued before it, which can take a
    // while: call it from a background thread, never from the user-interface thread.
    std::vector<std::string> displayNames();

    // Remembers `value` as the input the computer is on for monitor `id` (its "macInput." key), on
    // the queue after everything asked before it, so a report asked for after this call shows it.
    // `completion` runs on the queue: whether the settings file took the value.
    void rememberInput(std::string id, std::int64_t value, std::function<void(bool stored)> completion);

    Defaults& defaults() { return defaults_; }
    SerialQueue& queue() { return queue_; }

    static std::string capsKey(const std::string& id) { return "caps." + id; }
    static std::string macInputKey(const std::string& id) { return "macInput." + id; }
    // What was learned about a monitor's pace, as compact JSON (DDCLink::save).
    static std::string paceKey(const std::string& id) { return "pace." + id; }
    static std::string keptKey(const std::string& id) { return "kept." + id; }
    static std::string keepSettingsKey(const std::string& id) { return "keepSettings." + id; }
    // "fixed": every monitor at the nominal pauses.
    static constexpr const char* kPaceSettingKey = "ddcPace";

private:
    struct DisplayWork;
    std::vector<MonitorOutcome> refreshNow(bool full);
    // The part of a refresh that needs the caches: what is already known of one display.
    DisplayWork plan(const std::shared_ptr<DDCDisplay>& display, bool full);
    // The DDC part: runs on the bus's worker and touches nothing but the work item and its display.
    static void talk(DisplayWork& work);
    // Back on the queue: the caches and the store take what the bus said.
    MonitorOutcome merge(DisplayWork& work);
    void announce(const std::vector<MonitorOutcome>& outcomes);
    void rememberMacInput(const std::string& id);
    // The link of a monitor id, made (with what the store kept) on first sight; queue only.
    std::shared_ptr<DDCLink> linkFor(const std::string& id);
    // Saves what a link learned when it changed; queue only.
    void keepLearned(const std::string& id);
    std::optional<DisplayError> setNow(const std::string& display, std::int64_t code, std::int64_t value);
    // Whether a value may be written to a current display; `continuous` tells whether the code is
    // one of its continuous controls.
    std::optional<DisplayError> check(const std::string& id, std::int64_t code, std::int64_t value,
                                      bool& continuous) const;
    std::shared_ptr<DDCDisplay> current(const std::string& id) const;
    bool cacheShows(const std::string& id, std::int64_t code, std::int64_t value) const;
    // One monitor's share of a batch of writes: runs on its bus's worker, touching only itself.
    struct WriteWork;
    // Runs the writes bus by bus (buses side by side), then brings the caches up to date.
    void runWrites(std::vector<WriteWork>& work, BatchResult& result);
    // Runs jobs grouped by bus: one worker per bus, each bus's jobs in order; waits for all.
    void onBuses(std::vector<std::pair<const void*, std::function<void()>>>& jobs) const;
    BatchResult applyNow(const Targets& targets);
    BatchResult setAllNow(std::int64_t code, std::int64_t percent);
    // Writes back the kept values of these displays where they differ from the cache.
    void restore(const std::vector<std::string>& ids);
    bool keepsSettings(const std::string& id) const;
    std::map<std::int64_t, std::int64_t>& keptFor(const std::string& id);
    void remember(const std::string& id, std::int64_t code, std::int64_t value, bool continuous);
    // Writes what changed of the kept values and of the learned paces to the store; called after
    // the task's completion.
    void storeChanges();
    // Queues a task that changes the caches, counted until it ends.
    void change(std::function<void()> task);
    // The state of one display from the caches, without its input memory.
    DisplayState stateOf(const DDCDisplay& display) const;
    void publish();

    Discover discover_;
    Defaults& defaults_;
    Facts facts_;
    std::function<void(const std::string&)> statusSink_;
    bool parallelBuses_ = true;
    std::optional<DiscoveryStatus> lastStatus_;  // queue
    mutable std::mutex statusMutex_;
    DiscoveryStatus status_;

    // State of the "ddc" queue; touched nowhere else.
    std::vector<std::shared_ptr<DDCDisplay>> displays_;
    std::map<std::string, std::vector<VCPFeature>> features_;
    std::map<std::string, Values> values_;
    std::map<std::string, Values> maxes_;
    std::map<std::string, bool> answersDDC_;  // whether the display answered the last DDC/CI it was sent
    std::map<std::string, std::shared_ptr<DDCLink>> links_;
    std::atomic<DDCLink::Pace> pace_{DDCLink::Pace::learned};
    std::map<std::string, std::map<std::int64_t, std::int64_t>> kept_;  // loaded from the store on first need
    std::set<std::string> keptDirty_;
    std::map<std::string, std::uint64_t> writes_;  // VCP writes sent, per monitor id
    std::set<std::string> present_;                // ids the last awake refresh found
    bool restoreAll_ = false;                      // the displays woke: the next refresh restores every monitor
    std::vector<std::function<void()>> waiting_;   // the helper's own work, held while the displays sleep
    std::atomic<bool> asleep_{false};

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
