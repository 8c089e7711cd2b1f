#include "display/display_service.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <map>
#include <utility>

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
    const Kind kind = error == DDCDisplay::VCPError::unsupported ? Kind::refused : Kind::noReply;
    return {kind, describe(error)};
}

std::string describe(DDCDisplay::VCPError error) {
    switch (error) {
        case DDCDisplay::VCPError::noReply:
            return ErrorText::kMonitorNoReply;
        case DDCDisplay::VCPError::unsupported:
            return ErrorText::kMonitorUnsupported;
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
        publish();
        if (completion) completion();
    });
}

struct DisplayService::DisplayWork {
    std::shared_ptr<DDCDisplay> display;
    // Known features (memory or store); absent: the bus is asked.
    std::optional<std::vector<VCPFeature>> known;
    Values values;
    Values maxes;
    // What the bus said.
    std::vector<VCPFeature> features;
    bool fromCapabilities = false;
    bool tried = false;     // at least one DDC/CI request went out
    bool answered = false;  // and at least one got an answer (an "unsupported" answer counts)
};

std::vector<MonitorOutcome> DisplayService::refreshNow(bool full) {
    displays_ = discover_ ? discover_() : std::vector<std::shared_ptr<DDCDisplay>>{};
    for (const auto& display : displays_) {
        if (!display) continue;
        // What was learned about this monitor carries over from the last discovery, and a monitor
        // that had stopped answering is asked again: this refresh may follow a hot-plug or a wake.
        display->useLink(linkFor(display->info().id));
        display->link().tryAgain();
    }

    std::vector<DisplayWork> work;
    for (const auto& display : displays_) {
        if (display) work.push_back(plan(display, full));
    }

    // One worker per bus; the displays of one bus (if a source ever shares one) stay in list
    // order on the same worker, so each bus still sees one transaction at a time. The queue's
    // thread waits for all of them, so nothing queued after this refresh can see it half done.
    std::vector<std::vector<DisplayWork*>> byBus;
    std::map<const void*, std::size_t> busIndex;
    for (DisplayWork& item : work) {
        const auto [it, added] = busIndex.try_emplace(item.display->bus(), byBus.size());
        if (added) byBus.emplace_back();
        byBus[it->second].push_back(&item);
    }
    auto runBus = [](const std::vector<DisplayWork*>& items) {
        for (DisplayWork* item : items) talk(*item);
    };
    if (parallelBuses_ && byBus.size() > 1) {
        std::vector<std::future<void>> workers;
        workers.reserve(byBus.size() - 1);
        for (std::size_t i = 1; i < byBus.size(); ++i)
            workers.push_back(std::async(std::launch::async, runBus, byBus[i]));
        // The first bus runs here rather than idle-waiting; every worker is waited for even if one
        // throws, since each holds references into `work`.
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

    std::vector<MonitorOutcome> outcomes;
    outcomes.reserve(work.size());
    for (DisplayWork& item : work) outcomes.push_back(merge(item));
    return outcomes;
}

DisplayService::DisplayWork DisplayService::plan(const std::shared_ptr<DDCDisplay>& display, bool full) {
    DisplayWork work;
    work.display = display;
    const std::string& id = display->info().id;
    if (auto it = values_.find(id); it != values_.end()) work.values = it->second;
    if (auto it = maxes_.find(id); it != maxes_.end()) work.maxes = it->second;
    if (full) return work;
    if (auto it = features_.find(id); it != features_.end()) {
        work.known = it->second;
    } else if (auto data = defaults_.data(capsKey(id))) {
        std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
        // Undecodable: behave as if nothing were stored, so a good read replaces it.
        if (auto decoded = decodeFeatures(text)) work.known = std::move(*decoded);
    }
    return work;
}

void DisplayService::talk(DisplayWork& work) {
    DDCDisplay& display = *work.display;
    auto get = [&work, &display](std::int64_t code) {
        // A monitor that has stopped answering is not asked again in this refresh: each question
        // would cost the full attempts and their pauses for nothing.
        if (!display.link().answering()) return DDCDisplay::GetResult{DDCDisplay::VCPError::noReply, {}};
        work.tried = true;
        auto result = display.get(static_cast<std::uint8_t>(code));
        if (result.ok() || result.error == DDCDisplay::VCPError::unsupported) work.answered = true;
        return result;
    };

    std::optional<std::string> capabilities;
    if (!work.known) {
        work.tried = true;
        capabilities = display.capabilities();
    }
    if (work.known) {
        work.features = *work.known;
    } else if (capabilities) {
        work.answered = true;
        work.fromCapabilities = true;
        // std::map already iterates in ascending code order.
        for (auto& [code, values] : CapabilityParser::parse(*capabilities)) {
            work.features.push_back({code, std::move(values)});
        }
    } else {
        // No capability string: find out by trying the basic controls. Kept in memory only, so a
        // later start tries the capability string again and an older stored list stays as it was.
        for (std::int64_t code : probe) {
            if (get(code).ok()) work.features.push_back({code, {}});
        }
    }

    for (std::int64_t code : watched) {
        if (!fitsDDC(code) || !hasCode(work.features, code)) continue;
        const auto result = get(code);
        if (!result.ok()) continue;  // the earlier entry, if any, stays
        // Some monitors put a port number in the high byte of the input source.
        work.values[codeText(code)] = code == VCP::input ? (result.reading.cur & 0xFF) : result.reading.cur;
        work.maxes[codeText(code)] = result.reading.max;
    }
}

MonitorOutcome DisplayService::merge(DisplayWork& work) {
    const DisplayInfo& info = work.display->info();
    features_[info.id] = work.features;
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

void DisplayService::set(std::string display, std::int64_t code, std::int64_t value,
                         std::function<void(std::optional<DisplayError>)> completion) {
    ++unsettled_;
    queue_.post([this, display = std::move(display), code, value, completion = std::move(completion)] {
        SettleAtEnd settle(unsettled_);
        auto error = setNow(display, code, value);
        publish();
        if (completion) completion(std::move(error));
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

std::optional<DisplayError> DisplayService::setNow(const std::string& id, std::int64_t code, std::int64_t value) {
    const auto it =
        std::find_if(displays_.begin(), displays_.end(), [&id](const auto& d) { return d && d->info().id == id; });
    if (it == displays_.end()) return DisplayError::notFound();

    // The input source is always allowed: many monitors leave it out of their capability string.
    const auto features = features_.find(id);
    const bool listed = features != features_.end() && hasCode(features->second, code);
    if (!fitsDDC(code) || (!listed && code != VCP::input)) return DisplayError::unsupported();

    // A VCP value is 16 bits on the wire: anything wider would reach the monitor truncated, and the
    // cache would then claim a value the monitor never got. For a continuous control the monitor's
    // own maximum is the limit too (0 means it did not say).
    if (value < 0 || value > 0xFFFF) return DisplayError::outOfRange();
    const bool continuous =
        listed && std::find_if(features->second.begin(), features->second.end(), [code](const VCPFeature& f) {
                      return f.code == code;
                  })->values.empty();
    if (continuous) {
        if (const auto m = maxes_.find(id); m != maxes_.end()) {
            if (const auto max = m->second.find(codeText(code));
                max != m->second.end() && max->second > 0 && value > max->second) {
                return DisplayError::outOfRange();
            }
        }
    }

    // Tried even when the monitor has stopped answering: someone asked for this write now, it
    // costs two attempts, and a monitor that takes it is answering again.
    DDCDisplay& display = **it;
    // Reading back to learn the write pause only makes sense where the monitor reports what was
    // written: continuous controls, and never the input source (the monitor may be gone to
    // another computer by then).
    const auto error = display.set(static_cast<std::uint8_t>(code), value, continuous && code != VCP::input);
    keepLearned(id);
    if (error) return DisplayError::fromVCP(*error);
    // A monitor seen to ignore writes to this code keeps its value; so does the cache.
    if (!display.link().ignoresWrites(static_cast<std::uint8_t>(code))) values_[id][codeText(code)] = value;
    return std::nullopt;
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
