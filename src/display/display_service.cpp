#include "display/display_service.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <future>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "capabilities/capability_parser.h"
#include "capabilities/vcp.h"
#include "platform/asio_queue.h"
#include "platform/log.h"
#include "protocol/error_texts.h"

namespace kestrovane {

namespace {

// Counts a queued change as settled when its task ends, however it ends.
class SettleAtEnd {
public:
    explicit SettleAtEnd(std::atomic<int>& unsettled) : unsettled_(unsettled) {}
    ~SettleAtEnd() { --unsettled_; }
    SettleAtEnd(const SettleAtEnd&) = delete;
    SettleAtEnd& operator=(const SettleAtEnd&) = delete;

private:
    std::atomic<int>& unsettled_;
};

// Only 8-bit codes may reach the DDC layer. A wider one can only come from an edited "caps." entry
// (or a monitor listing nonsense), and truncating it would touch an unrelated feature.
bool fitsDDC(std::int64_t code) {
    return code >= 0 && code <= 0xFF;
}

std::string codeText(std::int64_t code) {
    return std::to_string(code);
}

bool hasCode(const std::vector<VCPFeature>& features, std::int64_t code) {
    return std::any_of(features.begin(), features.end(), [code](const VCPFeature& f) { return f.code == code; });
}

}  // namespace

DisplayError DisplayError::notFound() {
    return {Kind::notFound, ErrorText::kMonitorNotFound};
}

DisplayError DisplayError::unsupported() {
    return {Kind::unsupported, ErrorText::kMonitorUnsupported};
}

DisplayError DisplayError::outOfRange() {
    return {Kind::outOfRange, ErrorText::kMonitorValueOutOfRange};
}

DisplayError DisplayError::fromVCP(DDCDisplay::VCPError error) {
    switch (error) {
        case DDCDisplay::VCPError::noReply:
            break;
        case DDCDisplay::VCPError::unsupported:
            return {Kind::refused, describe(error)};
        case DDCDisplay::VCPError::notTaken:
            return {Kind::notTaken, describe(error)};
    }
    return {Kind::noReply, describe(error)};
}

std::string describe(DDCDisplay::VCPError error) {
    switch (error) {
        case DDCDisplay::VCPError::noReply:
            return ErrorText::kMonitorNoReply;
        case DDCDisplay::VCPError::unsupported:
            return ErrorText::kMonitorUnsupported;
        case DDCDisplay::VCPError::notTaken:
            return ErrorText::kMonitorKeptItsValue;
    }
    return ErrorText::kMonitorNoReply;
}

namespace {

DDCLink::Pace paceFromSettings(const Defaults& defaults) {
    return defaults.string(DisplayService::kPaceSettingKey) == "fixed" ? DDCLink::Pace::fixed : DDCLink::Pace::learned;
}

}  // namespace

DisplayService::DisplayService(Discover discover, Defaults& defaults)
    : discover_(std::move(discover)),
      defaults_(defaults),
      pace_(paceFromSettings(defaults)),
      ownQueue_(std::make_unique<AsioQueue>("ddc", AsioQueue::Mode::OwnThread)),
      queue_(*ownQueue_) {}

DisplayService::DisplayService(Discover discover, Defaults& defaults, SerialQueue& queue)
    : discover_(std::move(discover)), defaults_(defaults), pace_(paceFromSettings(defaults)), queue_(queue) {}

void DisplayService::setPace(DDCLink::Pace pace) {
    pace_ = pace;
}

std::shared_ptr<DDCLink> DisplayService::linkFor(const std::string& id) {
    auto& link = links_[id];
    if (!link) {
        link = std::make_shared<DDCLink>(pace_.load());
        if (auto data = defaults_.data(paceKey(id))) {
            // A damaged entry is ignored: the monitor is simply learned again from the fixed pace.
            link->restore(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        }
    }
    link->setPace(pace_.load());
    return link;
}

void DisplayService::keepLearned(const std::string& id) {
    const auto it = links_.find(id);
    if (it == links_.end() || !it->second->takeChanged()) return;
    const std::string json = it->second->save();
    defaults_.setData(paceKey(id), Bytes(json.begin(), json.end()));
}

void DisplayService::linkDetails(std::function<void(std::vector<LinkDetails>)> completion) {
    queue_.post([this, completion = std::move(completion)] {
        std::vector<LinkDetails> result;
        for (const auto& display : displays_) {
            if (!display) continue;
            const DDCLink& link = display->link();
            LinkDetails d;
            d.id = display->info().id;
            d.name = display->info().name;
            d.pace = link.pace();
            d.replyWaitMicros = link.replyWait();
            d.writePauseMicros = link.writePause();
            d.checksums = link.checksums();
            d.ignoredWrites.assign(link.ignoredWrites().begin(), link.ignoredWrites().end());
            d.faults = link.faults();
            d.transactions = link.transactions();
            d.answering = link.answering();
            if (const auto w = writes_.find(d.id); w != writes_.end()) d.writes = w->second;
            d.keepSettings = keepsSettings(d.id);
            result.push_back(std::move(d));
        }
        if (completion) completion(std::move(result));
    });
}

DisplayService::~DisplayService() = default;

void DisplayService::refresh(bool full, std::function<void()> completion) {
    ++unsettled_;
    queue_.post([this, full, completion = std::move(completion)] {
        // Settled only after the completion: a report read off the queue from the snapshot must
        // not overtake the answer this completion is about to send.
        SettleAtEnd settle(unsettled_);
        // The caller waits for completion (a reply to the phone hangs on it), so it runs even if
        // something unexpected escaped the refresh; refresh failures are never reported.
        try {
            announce(refreshNow(full));
        } catch (...) {
        }
        // Stored before the completion: whoever waits for a refresh may end the service as soon as
        // it completes.
        storeChanges();
        publish();
        if (completion) completion();
    });
}

void DisplayService::refreshOwn(bool full) {
    queue_.post([this, full] {
        if (asleep_.load()) {
            waiting_.push_back([this, full] { refresh(full); });
        } else {
            refresh(full);
        }
    });
}

struct DisplayService::DisplayWork {
    std::shared_ptr<DDCDisplay> display;
    // Known features (memory or store); absent when nothing is known yet.
    std::optional<std::vector<VCPFeature>> known;
    bool readCapabilities = false;  // a full refresh, or nothing known
    // The monitor is marked as not answering: this refresh asks it one value (after the
    // capability string, where that is read), which either finds it back or keeps the mark.
    bool retry = false;
    Values values;
    Values maxes;
    // What the bus said.
    std::vector<VCPFeature> features;
    bool fromCapabilities = false;
    // The features are worth keeping: read, known before, or found by a probe the monitor answered.
    bool featuresKnown = false;
    bool tried = false;     // at least one DDC/CI request went out
    bool answered = false;  // and at least one got an answer (an "unsupported" answer counts)
};

std::vector<MonitorOutcome> DisplayService::refreshNow(bool full) {
    displays_ = discover_ ? discover_() : std::vector<std::shared_ptr<DDCDisplay>>{};
    for (const auto& display : displays_) {
        if (!display) continue;
        // What was learned about this monitor carries over from the last discovery, the mark of
        // one that stopped answering too: it goes only when the monitor answers (see talk).
        display->useLink(linkFor(display->info().id));
    }

    std::vector<DisplayWork> work;
    for (const auto& display : displays_) {
        if (display) work.push_back(plan(display, full));
    }

    // One worker per bus; the displays of one bus (if a source ever shares one) stay in list
    // order on the same worker, so each bus still sees one transaction at a time. The queue's
    // thread waits for all of them, so nothing queued after this refresh can see it half done.
    std::vector<std::pair<const void*, std::function<void()>>> jobs;
    for (DisplayWork& item : work) jobs.emplace_back(item.display->bus(), [&item] { talk(item); });
    onBuses(jobs);

    std::vector<MonitorOutcome> outcomes;
    outcomes.reserve(work.size());
    for (DisplayWork& item : work) outcomes.push_back(merge(item));

    // Monitors that appeared since the last refresh (all of them at the first, and after a wake)
    // get their kept values back. While the displays sleep nothing is written, and the monitors
    // count as not yet seen, so the first refresh after the wake restores them.
    if (!asleep_.load()) {
        std::vector<std::string> appeared;
        std::set<std::string> now;
        for (const auto& display : displays_) {
            if (!display) continue;
            const std::string& id = display->info().id;
            now.insert(id);
            if (restoreAll_ || present_.count(id) == 0) appeared.push_back(id);
        }
        restoreAll_ = false;
        present_ = std::move(now);
        restore(appeared);
    }
    return outcomes;
}

void DisplayService::onBuses(std::vector<std::pair<const void*, std::function<void()>>>& jobs) const {
    std::vector<std::vector<std::function<void()>*>> byBus;
    std::map<const void*, std::size_t> busIndex;
    for (auto& [bus, job] : jobs) {
        const auto [it, added] = busIndex.try_emplace(bus, byBus.size());
        if (added) byBus.emplace_back();
        byBus[it->second].push_back(&job);
    }
    auto runBus = [](const std::vector<std::function<void()>*>& items) {
        for (auto* item : items) (*item)();
    };
    if (parallelBuses_ && byBus.size() > 1) {
        std::vector<std::future<void>> workers;
        workers.reserve(byBus.size() - 1);
        for (std::size_t i = 1; i < byBus.size(); ++i)
            workers.push_back(std::async(std::launch::async, runBus, byBus[i]));
        // The first bus runs here rather than idle-waiting; every worker is waited for even if one
        // throws, since each holds references into the jobs.
        std::exception_ptr failure;
        try {
            runBus(byBus[0]);
        } catch (...) {
            failure = std::current_exception();
        }
        for (auto& worker : workers) {
            try {
                worker.get();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    } else {
        for (const auto& items : byBus) runBus(items);
    }
}

DisplayService::DisplayWork DisplayService::plan(const std::shared_ptr<DDCDisplay>& display, bool full) {
    DisplayWork work;
    work.display = display;
    work.retry = !display->link().answering();
    const std::string& id = display->info().id;
    if (auto it = values_.find(id); it != values_.end()) work.values = it->second;
    if (auto it = maxes_.find(id); it != maxes_.end()) work.maxes = it->second;
    // Looked up for a full refresh too: if the monitor has gone silent, what was known is what
    // it keeps rather than an empty list.
    if (auto it = features_.find(id); it != features_.end()) {
        work.known = it->second;
    } else if (auto data = defaults_.data(capsKey(id))) {
        std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
        // Undecodable: behave as if nothing were stored, so a good read replaces it.
        if (auto decoded = decodeFeatures(text)) work.known = std::move(*decoded);
    }
    work.readCapabilities = full || !work.known;
    return work;
}

void DisplayService::talk(DisplayWork& work) {
    DDCDisplay& display = *work.display;
    auto get = [&work, &display](std::int64_t code) {
        // A monitor that does not answer is asked once in this refresh (the retry, if it was
        // already marked), not again for every code: each question would cost the full attempts
        // and their pauses for nothing.
        if (!display.link().answering()) {
            if (!work.retry) return DDCDisplay::GetResult{DDCDisplay::VCPError::noReply, {}};
            work.retry = false;
        }
        work.tried = true;
        auto result = display.get(static_cast<std::uint8_t>(code));
        if (result.ok() || result.error == DDCDisplay::VCPError::unsupported) work.answered = true;
        return result;
    };

    std::optional<std::string> capabilities;
    if (work.readCapabilities) {
        work.tried = true;
        capabilities = display.capabilities();
    }
    if (capabilities) {
        work.answered = true;
        work.fromCapabilities = true;
        work.featuresKnown = true;
        // std::map already iterates in ascending code order.
        for (auto& [code, values] : CapabilityParser::parse(*capabilities)) {
            work.features.push_back({code, std::move(values)});
        }
    } else if (work.known && !work.readCapabilities) {
        work.features = *work.known;
        work.featuresKnown = true;
    } else {
        // No capability string: find out by trying the basic controls. Kept in memory only, so a
        // later start tries the capability string again and an older stored list stays as it was.
        bool probeAnswered = false;
        for (std::int64_t code : probe) {
            const auto result = get(code);
            if (result.ok()) work.features.push_back({code, {}});
            if (result.ok() || result.error == DDCDisplay::VCPError::unsupported) probeAnswered = true;
        }
        if (probeAnswered) {
            work.featuresKnown = true;
        } else if (work.known) {
            // Silence says nothing about what the monitor has: it keeps its controls, and a set
            // to one of them can still find it back.
            work.features = *work.known;
            work.featuresKnown = true;
        }
        // Otherwise nothing is known yet, and the next refresh (a hot-plug, a wake) asks again.
    }

    for (std::int64_t code : watched) {
        if (!fitsDDC(code) || !hasCode(work.features, code)) continue;
        const auto result = get(code);
        if (!result.ok()) continue;  // the earlier entry, if any, stays
        // Some monitors put a port number in the high byte of the input source.
        work.values[codeText(code)] = code == VCP::input ? (result.reading.cur & 0xFF) : result.reading.cur;
        work.maxes[codeText(code)] = result.reading.max;
    }
    // A marked monitor with nothing above to ask (no watched code among its features) is still
    // asked once, or only a set could ever clear its mark. Brightness: any answer will do, an
    // "unsupported" one too, and the value is not kept.
    if (work.retry && !display.link().answering()) get(probe.front());
}

MonitorOutcome DisplayService::merge(DisplayWork& work) {
    const DisplayInfo& info = work.display->info();
    if (work.featuresKnown) features_[info.id] = work.features;
    if (work.fromCapabilities) {
        const std::string key = capsKey(info.id);
        try {
            const std::string json = encodeFeatures(work.features);
            defaults_.setData(key, Bytes(json.begin(), json.end()));
        } catch (...) {
            defaults_.remove(key);
        }
    }
    values_[info.id] = std::move(work.values);
    maxes_[info.id] = std::move(work.maxes);
    rememberMacInput(info.id);
    keepLearned(info.id);
    // A refresh that had nothing to ask (features known, none of them watched) keeps the verdict
    // of the last one that did.
    if (work.tried) answersDDC_[info.id] = work.answered;
    const auto verdict = answersDDC_.find(info.id);
    return {info.name, verdict == answersDDC_.end() || verdict->second};
}

void DisplayService::announce(const std::vector<MonitorOutcome>& outcomes) {
    std::optional<DiscoveryFacts> facts;
    if (facts_) facts = facts_();
    DiscoveryStatus status = explainDiscovery(facts, outcomes);
    if (lastStatus_ == status) return;
    lastStatus_ = status;
    if (statusSink_) {
        statusSink_(logLine(status));
    } else {
        say(logLine(status));
    }
    std::lock_guard lock(statusMutex_);
    status_ = std::move(status);
}

DiscoveryStatus DisplayService::discoveryStatus() const {
    std::lock_guard lock(statusMutex_);
    return status_;
}

void DisplayService::rememberMacInput(const std::string& id) {
    const std::string key = macInputKey(id);
    if (defaults_.contains(key)) return;
    const auto values = values_.find(id);
    if (values == values_.end()) return;
    const auto input = values->second.find(codeText(VCP::input));
    if (input == values->second.end()) return;
    // A value written by set is cached unmasked; the memory holds only the input number.
    defaults_.setInteger(key, input->second & 0xFF);
}

DisplayState DisplayService::stateOf(const DDCDisplay& display) const {
    const DisplayInfo& info = display.info();
    DisplayState state;
    state.id = info.id;
    state.name = info.name;
    if (auto it = features_.find(info.id); it != features_.end()) state.features = it->second;
    if (auto it = values_.find(info.id); it != values_.end()) state.values = it->second;
    if (auto it = maxes_.find(info.id); it != maxes_.end()) state.maxes = it->second;
    state.keepSettings = keepsSettings(info.id);
    if (!display.link().answering()) {
        state.status = "noReply";
        state.reason = ErrorText::kMonitorStoppedAnswering;
    }
    return state;
}

void DisplayService::states(std::function<void(std::vector<DisplayState>)> completion) {
    queue_.post([this, completion = std::move(completion)] {
        std::vector<DisplayState> result;
        result.reserve(displays_.size());
        for (const auto& display : displays_) {
            if (!display) continue;
            DisplayState state = stateOf(*display);
            state.macInput = defaults_.integer(macInputKey(state.id));
            result.push_back(std::move(state));
        }
        if (completion) completion(std::move(result));
    });
}

void DisplayService::publish() {
    auto snapshot = std::make_shared<Snapshot>();
    try {
        for (const auto& display : displays_) {
            if (!display) continue;
            snapshot->ids.push_back(display->info().id);
            snapshot->texts.push_back(encodeSplit(stateOf(*display)));
        }
    } catch (...) {
        // Out of memory: keep the older snapshot rather than publish half a list. The reports off
        // the queue then lag until the next change; nothing better is possible here.
        return;
    }
    std::lock_guard lock(publishedMutex_);
    published_ = std::move(snapshot);
}

DisplayService::SnapshotPtr DisplayService::published() const {
    std::lock_guard lock(publishedMutex_);
    return published_;
}

void DisplayService::snapshot(std::function<void(SnapshotPtr)> completion) {
    queue_.post([this, completion = std::move(completion)] {
        if (completion) completion(published());
    });
}

void DisplayService::appendDisplays(std::string& out, const Snapshot& snapshot) const {
    out += '[';
    for (std::size_t i = 0; i < snapshot.texts.size(); ++i) {
        if (i > 0) out += ',';
        appendJson(out, snapshot.texts[i], defaults_.integer(macInputKey(snapshot.ids[i])));
    }
    out += ']';
}

void DisplayService::change(std::function<void()> task) {
    ++unsettled_;
    queue_.post([this, task = std::move(task)] {
        SettleAtEnd settle(unsettled_);
        task();
    });
}

void DisplayService::rememberInput(std::string id, std::int64_t value, std::function<void(bool)> completion) {
    ++unsettled_;
    queue_.post([this, id = std::move(id), value, completion = std::move(completion)] {
        SettleAtEnd settle(unsettled_);
        const bool stored = defaults_.setInteger(macInputKey(id), value);
        if (completion) completion(stored);
    });
}

void DisplayService::set(std::string display, std::int64_t code, std::int64_t value,
                         std::function<void(std::optional<DisplayError>)> completion) {
    change([this, display = std::move(display), code, value, completion = std::move(completion)] {
        auto error = setNow(display, code, value);
        publish();
        if (completion) completion(std::move(error));
        storeChanges();
    });
}

std::shared_ptr<DDCDisplay> DisplayService::current(const std::string& id) const {
    const auto it =
        std::find_if(displays_.begin(), displays_.end(), [&id](const auto& d) { return d && d->info().id == id; });
    return it == displays_.end() ? nullptr : *it;
}

bool DisplayService::cacheShows(const std::string& id, std::int64_t code, std::int64_t value) const {
    const auto values = values_.find(id);
    if (values == values_.end()) return false;
    const auto cached = values->second.find(codeText(code));
    return cached != values->second.end() && cached->second == value;
}

std::optional<DisplayError> DisplayService::check(const std::string& id, std::int64_t code, std::int64_t value,
                                                  bool& continuous) const {
    continuous = false;
    // The input source is always allowed: many monitors leave it out of their capability string.
    const auto features = features_.find(id);
    const VCPFeature* feature = nullptr;
    if (features != features_.end()) {
        const auto found = std::find_if(features->second.begin(), features->second.end(),
                                        [code](const VCPFeature& f) { return f.code == code; });
        if (found != features->second.end()) feature = &*found;
    }
    if (!fitsDDC(code) || (!feature && code != VCP::input)) return DisplayError::unsupported();

    // A VCP value is 16 bits on the wire: anything wider would reach the monitor truncated, and the
    // cache would then claim a value the monitor never got. For a continuous control the monitor's
    // own maximum is the limit too (0 means it did not say).
    if (value < 0 || value > 0xFFFF) return DisplayError::outOfRange();
    continuous = feature && feature->values.empty();
    if (continuous) {
        if (const auto m = maxes_.find(id); m != maxes_.end()) {
            if (const auto max = m->second.find(codeText(code));
                max != m->second.end() && max->second > 0 && value > max->second) {
                return DisplayError::outOfRange();
            }
        }
    }
    return std::nullopt;
}

std::optional<DisplayError> DisplayService::setNow(const std::string& id, std::int64_t code, std::int64_t value) {
    const auto found = current(id);
    if (!found) return DisplayError::notFound();
    bool continuous = false;
    if (auto refused = check(id, code, value, continuous)) return refused;

    if (code != VCP::input && cacheShows(id, code, value)) {
        remember(id, code, value, continuous);
        return std::nullopt;
    }

    // Tried even when the monitor has stopped answering: someone asked for this write now, it
    // costs two attempts, and a monitor that takes it is answering again.
    DDCDisplay& display = *found;
    // Reading back to learn the write pause only makes sense where the monitor reports what was
    // written: continuous controls, and never the input source (the monitor may be gone to
    // another computer by then).
    ++writes_[id];
    int kept = 0;
    const auto error = display.set(static_cast<std::uint8_t>(code), value, continuous && code != VCP::input, &kept);
    if (error == DDCDisplay::VCPError::notTaken) {
        // The monitor kept its own value: the cache shows that, and nothing is kept to write back.
        values_[id][codeText(code)] = kept;
        return DisplayError::fromVCP(*error);
    }
    if (error) return DisplayError::fromVCP(*error);
    values_[id][codeText(code)] = value;
    remember(id, code, value, continuous);
    return std::nullopt;
}

struct DisplayService::WriteWork {
    std::shared_ptr<DDCDisplay> display;
    struct Write {
        std::int64_t code = 0;
        std::int64_t value = 0;
        bool continuous = false;
        std::optional<DDCDisplay::VCPError> error;
        bool sent = false;
        int kept = 0;  // what the monitor kept instead, when the error is notTaken
    };
    std::vector<Write> writes;
};

void DisplayService::runWrites(std::vector<WriteWork>& work, BatchResult& result) {
    std::vector<std::pair<const void*, std::function<void()>>> jobs;
    for (WriteWork& item : work) {
        if (item.writes.empty()) continue;
        jobs.emplace_back(item.display->bus(), [&item] {
            DDCDisplay& display = *item.display;
            for (auto& write : item.writes) {
                write.sent = true;
                write.error = display.set(static_cast<std::uint8_t>(write.code), write.value,
                                          write.continuous && write.code != VCP::input, &write.kept);
                // The monitor may have gone to another computer or stopped answering: the rest of
                // its writes would cost their attempts for nothing.
                if (write.error == DDCDisplay::VCPError::noReply) break;
            }
        });
    }
    onBuses(jobs);

    for (WriteWork& item : work) {
        const std::string& id = item.display->info().id;
        bool failed = false;
        for (const auto& write : item.writes) {
            if (!write.sent) continue;
            ++writes_[id];
            ++result.writes;
            if (write.error == DDCDisplay::VCPError::notTaken) values_[id][codeText(write.code)] = write.kept;
            if (write.error) {
                if (!failed) result.failed.emplace_back(id, DisplayError::fromVCP(*write.error));
                failed = true;
                continue;
            }
            values_[id][codeText(write.code)] = write.value;
            remember(id, write.code, write.value, write.continuous);
        }
    }
}

DisplayService::BatchResult DisplayService::applyNow(const Targets& targets) {
    BatchResult result;
    std::vector<WriteWork> work;
    for (const auto& [id, values] : targets) {
        const auto display = current(id);
        if (!display) {
            result.skipped.push_back(id);
            continue;
        }
        WriteWork item;
        item.display = display;
        std::optional<WriteWork::Write> input;
        for (const auto& [code, value] : values) {
            bool continuous = false;
            if (check(id, code, value, continuous)) continue;
            // Already so: a request for the same value still counts as the one last set.
            if (cacheShows(id, code, value)) {
                remember(id, code, value, continuous);
                continue;
            }
            WriteWork::Write write{code, value, continuous, std::nullopt, false};
            // Last: a monitor that switches away from this computer may not hear what follows.
            if (code == VCP::input) {
                input = write;
            } else {
                item.writes.push_back(write);
            }
        }
        if (input) item.writes.push_back(*input);
        work.push_back(std::move(item));
    }
    runWrites(work, result);
    return result;
}

void DisplayService::apply(Targets targets, Origin origin, std::function<void(BatchResult)> completion) {
    change([this, targets = std::move(targets), origin, completion = std::move(completion)]() mutable {
        if (origin == Origin::own && asleep_.load()) {
            // Held until the wake, then queued as a change of its own; not pending meanwhile, so
            // reports do not wait for a wake that may be hours away.
            waiting_.push_back([this, targets = std::move(targets), completion = std::move(completion)] {
                BatchResult result = applyNow(targets);
                publish();
                if (completion) completion(std::move(result));
                storeChanges();
            });
            return;
        }
        BatchResult result = applyNow(targets);
        publish();
        if (completion) completion(std::move(result));
        storeChanges();
    });
}

DisplayService::BatchResult DisplayService::setAllNow(std::int64_t code, std::int64_t percent) {
    BatchResult result;
    if (percent < 0 || percent > 100 || !fitsDDC(code)) {
        result.error = DisplayError::outOfRange();
        return result;
    }
    if (displays_.empty()) {
        result.error = DisplayError::notFound();
        return result;
    }
    std::vector<WriteWork> work;
    for (const auto& display : displays_) {
        if (!display) continue;
        const std::string& id = display->info().id;
        const auto features = features_.find(id);
        if (features == features_.end()) continue;
        const bool continuous = std::any_of(features->second.begin(), features->second.end(),
                                            [code](const VCPFeature& f) { return f.code == code && f.values.empty(); });
        if (!continuous || code == VCP::input) continue;
        std::int64_t max = 100;  // a monitor that never said is taken as the usual 0-100
        if (const auto m = maxes_.find(id); m != maxes_.end()) {
            if (const auto v = m->second.find(codeText(code)); v != m->second.end() && v->second > 0) max = v->second;
        }
        const auto value = static_cast<std::int64_t>(std::llround(static_cast<double>(percent) * max / 100.0));
        WriteWork item;
        item.display = display;
        if (cacheShows(id, code, value)) {
            remember(id, code, value, true);
        } else {
            item.writes.push_back({code, value, true, std::nullopt, false});
        }
        work.push_back(std::move(item));
    }
    if (work.empty()) {
        result.error = DisplayError::unsupported();
        return result;
    }
    runWrites(work, result);
    return result;
}

void DisplayService::setAll(std::int64_t code, std::int64_t percent, std::function<void(BatchResult)> completion) {
    change([this, code, percent, completion = std::move(completion)] {
        BatchResult result = setAllNow(code, percent);
        publish();
        if (completion) completion(std::move(result));
        storeChanges();
    });
}

bool DisplayService::keepsSettings(const std::string& id) const {
    return defaults_.boolean(keepSettingsKey(id)).value_or(true);
}

void DisplayService::setKeepSettings(std::string display, bool on,
                                     std::function<void(std::optional<DisplayError>)> completion) {
    change([this, display = std::move(display), on, completion = std::move(completion)] {
        std::optional<DisplayError> error;
        if (!current(display)) {
            error = DisplayError::notFound();
        } else if (keepsSettings(display) != on) {
            // On is the default: only "off" needs a key.
            if (on) {
                defaults_.remove(keepSettingsKey(display));
            } else {
                defaults_.setBool(keepSettingsKey(display), false);
            }
        }
        publish();
        if (completion) completion(std::move(error));
    });
}

std::map<std::int64_t, std::int64_t>& DisplayService::keptFor(const std::string& id) {
    auto [it, added] = kept_.try_emplace(id);
    if (added) {
        if (const auto data = defaults_.data(keptKey(id))) {
            // A damaged entry is as good as none: the next write makes a new one.
            const auto doc = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
            if (doc.is_object()) {
                for (const auto& [codeText, value] : doc.items()) {
                    if (!value.is_number_integer()) continue;
                    try {
                        const auto code = std::stoll(codeText);
                        if (fitsDDC(code) && code != VCP::input) it->second[code] = value.get<std::int64_t>();
                    } catch (...) {
                    }
                }
            }
        }
    }
    return it->second;
}

void DisplayService::remember(const std::string& id, std::int64_t code, std::int64_t value, bool continuous) {
    // Only continuous controls: a listed one (a preset, a picture mode) is a choice the user makes
    // for the moment, and the input source belongs to whichever computer is showing.
    if (!continuous || code == VCP::input) return;
    auto& kept = keptFor(id);
    const auto it = kept.find(code);
    if (it != kept.end() && it->second == value) return;
    kept[code] = value;
    keptDirty_.insert(id);
}

void DisplayService::storeChanges() {
    // After the answer has gone: the file writes (each with its fsync) are no part of what the
    // user waits for, and a crash in between loses no more than the memory of that one change.
    for (const auto& display : displays_) {
        if (display) keepLearned(display->info().id);
    }
    const std::set<std::string> dirty = std::move(keptDirty_);
    keptDirty_.clear();
    for (const std::string& id : dirty) {
        nlohmann::json doc = nlohmann::json::object();
        for (const auto& [code, value] : keptFor(id)) doc[codeText(code)] = value;
        const std::string text = doc.dump();
        defaults_.setData(keptKey(id), Bytes(text.begin(), text.end()));
    }
}

void DisplayService::kept(std::string display, std::function<void(std::map<std::int64_t, std::int64_t>)> completion) {
    queue_.post([this, display = std::move(display), completion = std::move(completion)] {
        if (completion) completion(keptFor(display));
    });
}

void DisplayService::restore(const std::vector<std::string>& ids) {
    std::vector<WriteWork> work;
    for (const std::string& id : ids) {
        const auto display = current(id);
        if (!display || !keepsSettings(id) || !display->link().answering()) continue;
        const auto& kept = keptFor(id);
        if (kept.empty()) continue;
        const auto values = values_.find(id);
        WriteWork item;
        item.display = display;
        for (const auto& [code, value] : kept) {
            bool continuous = false;
            if (check(id, code, value, continuous) || !continuous) continue;
            // Only where the monitor told us something else: a value never read is not known to differ.
            if (values == values_.end()) continue;
            const auto reported = values->second.find(codeText(code));
            if (reported == values->second.end() || reported->second == value) continue;
            item.writes.push_back({code, value, true, std::nullopt, false});
        }
        if (!item.writes.empty()) work.push_back(std::move(item));
    }
    if (work.empty()) return;
    BatchResult ignored;
    runWrites(work, ignored);
}

void DisplayService::setAsleep(bool asleep) {
    asleep_ = asleep;
    if (asleep) return;
    // Awake again (also when the going to sleep was never heard of: a wake is reason enough to
    // think the monitors reset): the next refresh writes back every monitor's kept values, and
    // the work that waited runs now, in the order it was asked for.
    queue_.post([this] {
        restoreAll_ = true;
        if (asleep_.load()) return;
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& task : waiting) change(std::move(task));
    });
}

std::vector<std::string> DisplayService::displayNames() {
    auto collect = [this] {
        std::vector<std::string> names;
        names.reserve(displays_.size());
        for (const auto& display : displays_) {
            if (display) names.push_back(display->info().name);
        }
        return names;
    };
    // Called from a task of the queue itself, waiting for the queue would never end; the state
    // already belongs to this thread, so read it directly.
    if (queue_.isCurrent()) return collect();
    std::vector<std::string> names;
    queue_.sync([&] { names = collect(); });
    return names;
}

}  // namespace kestrovane
