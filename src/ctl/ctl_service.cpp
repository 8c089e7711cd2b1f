#include "ctl/ctl_service.h"

#include <algorithm>
#include <cctype>

#include "ctl/control_writer.h"
#include "ctl/ctl_resolve.h"
#include "ctl/last_seen.h"
#include "pairing/pair_store.h"
#include "server/server.h"

namespace kestrovane {

using nlohmann::json;

namespace {

std::string folded(const std::string& text) {
    std::string out;
    for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

json replyJson(const Reply& reply) {
    json out = {{"ok", reply.ok}};
    if (reply.message) out["message"] = *reply.message;
    if (reply.skipped) out["skipped"] = *reply.skipped;
    if (reply.state) out["state"] = toJson(*reply.state);
    return out;
}

std::string stringField(const json& request, const char* key) {
    const auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> integerField(const json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

CtlService::CtlService(Dependencies deps) : d_(std::move(deps)), gate_(d_.steadyClock) {}

CtlService::~CtlService() = default;

json CtlService::refusal(const std::string& message) {
    return {{"ok", false}, {"message", message}};
}

void CtlService::handle(const json& request, Answer answer) {
    const std::string op = request.is_object() ? stringField(request, "op") : std::string();
    if (op == "phones") return phones(std::move(answer));
    if (op == "phonesRemove") return removePhone(stringField(request, "phone"), std::move(answer));
    if (op == "pending") return pending(std::move(answer));
    if (op == "decide") {
        const auto code =
            request.contains("code") ? std::optional<std::string>(stringField(request, "code")) : std::nullopt;
        return decide(request.value("approve", false), code, std::move(answer));
    }
    if (op == "monitors") {
        return withState([answer = std::move(answer)](HostState s) { answer({{"ok", true}, {"state", toJson(s)}}); });
    }
    if (op == "get") return get(request, std::move(answer));
    if (op == "set") return set(request, std::move(answer));
    if (op == "all") return all(request, std::move(answer));
    if (op == "scenes") {
        return withState([answer = std::move(answer)](HostState s) {
            answer({{"ok", true}, {"scenes", s.scenes.value_or(std::vector<std::string>{})}});
        });
    }
    if (op == "sceneApply") return applyScene(stringField(request, "name"), std::move(answer));
    if (op == "refresh") return refresh(request.value("full", false), std::move(answer));
    if (op == "status") return status(std::move(answer));
    answer(refusal("unknown request \"" + op + "\" (is the helper older than this command?)"));
}

void CtlService::onMain(std::function<json()> work, Answer answer) {
    // The paired phones and the pending pair belong to the main queue; the answer comes back here.
    d_.mainQueue.post(
        [this, alive = std::weak_ptr<bool>(alive_), work = std::move(work), answer = std::move(answer)]() mutable {
            if (!alive.lock()) return;
            json result = work();
            d_.queue.post(
                [answer = std::move(answer), result = std::move(result)]() mutable { answer(std::move(result)); });
        });
}

void CtlService::phones(Answer answer) {
    onMain(
        [this] {
            json list = json::array();
            for (const PairedDevice& device : d_.store.devices()) {
                json p = {{"id", device.id}, {"name", device.name}, {"pairedAt", device.pairedAt}};
                if (const auto seen = d_.lastSeen.when(device.id)) p["lastSeen"] = *seen;
                if (device.keyMissing) p["keyMissing"] = true;
                if (device.usedElsewhere) p["usedElsewhere"] = true;
                list.push_back(std::move(p));
            }
            return json{{"ok", true}, {"phones", std::move(list)}};
        },
        std::move(answer));
}

void CtlService::removePhone(const std::string& who, Answer answer) {
    onMain(
        [this, who] {
            const auto devices = d_.store.devices();
            std::vector<PairedDevice> found;
            for (const auto& device : devices) {
                if (device.id == who) found = {device};
            }
            if (found.empty()) {
                for (const auto& device : devices) {
                    if (folded(device.name) == folded(who)) found.push_back(device);
                }
            }
            if (found.empty()) return refusal("no paired phone is called \"" + who + "\"");
            if (found.size() > 1) {
                std::string ids;
                for (const auto& device : found) ids += (ids.empty() ? "" : ", ") + device.id;
                return refusal("several paired phones are called \"" + who + "\"; give its id (" + ids + ")");
            }
            // As the panel's remove button does: the phone is off the list, and its key out of
            // memory, before this returns; the keyring entry follows on the keys' own thread.
            d_.store.remove(found.front().id);
            return json{{"ok", true}, {"removed", {{"id", found.front().id}, {"name", found.front().name}}}};
        },
        std::move(answer));
}

void CtlService::pending(Answer answer) {
    onMain(
        [this] {
            const auto& p = d_.server.published().pendingPair;
            gate_.shown(ApprovalGate::of(p));
            if (!p) return json{{"ok", true}};
            return json{{"ok", true}, {"pending", {{"id", p->id}, {"name", p->deviceName}, {"code", p->code}}}};
        },
        std::move(answer));
}

void CtlService::decide(bool approve, const std::optional<std::string>& code, Answer answer) {
    onMain(
        [this, approve, code] {
            const auto& p = d_.server.published().pendingPair;
            if (!p) return refusal("no pairing request is waiting");
            json shown = {{"id", p->id}, {"name", p->deviceName}, {"code", p->code}};
            if (approve && !code) {
                gate_.shown(ApprovalGate::of(p));
                json out = refusal("give the code the phone shows: approve only when it is the same as this one");
                out["pending"] = shown;
                return out;
            }
            if (code && *code != p->code) {
                gate_.shown(ApprovalGate::of(p));
                json out = refusal("the waiting request has another code; nothing was decided");
                out["pending"] = shown;
                return out;
            }
            // A refusal harms nobody and is never held back; an approval counts only for a
            // request that has been before the person, unchanged, for a second.
            if (approve) {
                const auto verdict = gate_.check(ApprovalGate::of(p), gate_.now(), true);
                if (verdict != ApprovalGate::Verdict::Apply) {
                    gate_.shown(ApprovalGate::of(p));
                    json out = refusal(
                        "this request was not shown to you for a second yet; compare the code and approve again");
                    out["pending"] = shown;
                    return out;
                }
            }
            auto decideNow = p->decide;
            if (decideNow) decideNow(approve);
            return json{{"ok", true}, {"decided", approve ? "approved" : "refused"}, {"pending", shown}};
        },
        std::move(answer));
}

void CtlService::withState(std::function<void(HostState)> then) {
    d_.server.state([this, alive = std::weak_ptr<bool>(alive_), then = std::move(then)](HostState s) mutable {
        if (!alive.lock()) return;
        d_.queue.post([then = std::move(then), s = std::move(s)]() mutable { then(std::move(s)); });
    });
}

void CtlService::get(const json& request, Answer answer) {
    const std::string monitor = stringField(request, "monitor");
    const auto code = integerField(request, "control");
    if (!code) return answer(refusal("no control given"));
    withState([monitor, code = *code, answer = std::move(answer)](HostState state) {
        const auto which = ctl::resolveMonitor(state.displays, monitor);
        if (const auto* no = std::get_if<ctl::Refusal>(&which)) return answer(refusal(no->message));
        const DisplayState& d = state.displays[std::get<std::size_t>(which)];
        const auto value = d.value(code);
        if (!value) return answer(refusal("「" + d.name + "」 has not reported this control"));
        json out = {{"ok", true}, {"monitor", d.id}, {"name", d.name}, {"control", code}, {"value", *value}};
        if (d.choices(code).empty()) {
            out["max"] = d.maxValue(code);
        } else if (const auto label = ctl::valueLabel(code, *value); !label.empty()) {
            out["label"] = label;
        }
        answer(std::move(out));
    });
}

void CtlService::set(const json& request, Answer answer) {
    const std::string monitor = stringField(request, "monitor");
    const auto code = integerField(request, "control");
    const auto valueRequest = request.find("value");
    if (!code || valueRequest == request.end() || !valueRequest->is_object())
        return answer(refusal("no control or value given"));
    withState([this, monitor, code = *code, valueRequest = *valueRequest,
               answer = std::move(answer)](HostState state) mutable {
        const auto which = ctl::resolveMonitor(state.displays, monitor);
        if (const auto* no = std::get_if<ctl::Refusal>(&which)) return answer(refusal(no->message));
        const DisplayState& d = state.displays[std::get<std::size_t>(which)];
        const auto value = ctl::resolveValue(d, code, valueRequest, d_.writer.intended(d.id, code));
        if (const auto* no = std::get_if<ctl::Refusal>(&value)) return answer(refusal(no->message));
        const std::int64_t v = std::get<std::int64_t>(value);
        d_.writer.write(d.id, code, v, [answer = std::move(answer), id = d.id, name = d.name, code, v](const Reply& r) {
            json out = replyJson(r);
            out["monitor"] = id;
            out["name"] = name;
            out["control"] = code;
            out["value"] = v;
            answer(std::move(out));
        });
    });
}

void CtlService::all(const json& request, Answer answer) {
    const auto code = integerField(request, "control");
    const auto valueRequest = request.find("value");
    if (!code || valueRequest == request.end() || !valueRequest->is_object())
        return answer(refusal("no control or value given"));
    const bool relative = valueRequest->contains("by");
    const auto percent = integerField(*valueRequest, relative ? "by" : "to");
    if (!percent) return answer(refusal("no percentage given"));
    withState([this, code = *code, relative, percent = *percent, answer = std::move(answer)](HostState state) mutable {
        struct Gather {
            std::size_t left = 0;
            bool ok = true;
            std::vector<std::string> messages;
            json monitors = json::array();
            std::optional<Reply> last;
            Answer answer;
        };
        auto gather = std::make_shared<Gather>();
        gather->answer = std::move(answer);
        std::vector<std::pair<const DisplayState*, std::int64_t>> writes;
        for (const DisplayState& d : state.displays) {
            if (const auto v = ctl::shareValue(d, code, percent, relative, d_.writer.intended(d.id, code))) {
                writes.emplace_back(&d, *v);
            }
        }
        if (writes.empty()) return gather->answer(refusal("no monitor has this control with a known value"));
        gather->left = writes.size();
        for (const auto& [d, v] : writes) {
            d_.writer.write(d->id, code, v, [gather, id = d->id, name = d->name, v = v](const Reply& r) {
                gather->monitors.push_back({{"monitor", id}, {"name", name}, {"value", v}, {"ok", r.ok}});
                if (!r.ok) {
                    gather->ok = false;
                    gather->messages.push_back("「" + name + "」: " + r.message.value_or("failed"));
                }
                gather->last = r;
                if (--gather->left > 0) return;
                json out = replyJson(*gather->last);
                out["ok"] = gather->ok;
                out.erase("message");
                if (!gather->messages.empty()) {
                    std::string text;
                    for (const auto& m : gather->messages) text += (text.empty() ? "" : "; ") + m;
                    out["message"] = text;
                }
                out["monitors"] = gather->monitors;
                gather->answer(std::move(out));
            });
        }
    });
}

void CtlService::refresh(bool full, Answer answer) {
    Command command;
    command.op = "refresh";
    command.on = full;
    d_.server.run(command, [this, alive = std::weak_ptr<bool>(alive_), answer = std::move(answer)](Reply r) mutable {
        if (!alive.lock()) return;
        d_.queue.post([answer = std::move(answer), r = std::move(r)] { answer(replyJson(r)); });
    });
}

void CtlService::applyScene(const std::string& name, Answer answer) {
    if (name.empty()) return answer(refusal("no scene given"));
    Command command;
    command.op = "sceneApply";
    command.name = name;
    // The phone's own command: the scene book's name rules, writes only where the cache differs,
    // monitors that are not connected left out and named.
    d_.server.run(command, [this, alive = std::weak_ptr<bool>(alive_), name, answer = std::move(answer)](Reply r) {
        if (!alive.lock()) return;
        d_.queue.post([answer = std::move(answer), name, r = std::move(r)] {
            json out = replyJson(r);
            out["scene"] = name;
            answer(std::move(out));
        });
    });
}

void CtlService::status(Answer answer) {
    onMain(
        [this] {
            const auto& s = d_.server.published();
            json out = {{"ok", true},
                        {"running", s.running},
                        {"port", d_.server.port()},
                        {"connected", s.connectedCount},
                        {"phones", d_.store.devices().size()},
                        {"version", d_.appVersion}};
            if (s.lastError) out["lastError"] = *s.lastError;
            if (s.pendingPair) out["pending"] = s.pendingPair->deviceName;
            if (d_.moreStatus) d_.moreStatus(out);
            return out;
        },
        [this, answer = std::move(answer)](json out) mutable {
            withState([out = std::move(out), answer = std::move(answer)](HostState state) mutable {
                out["state"] = toJson(state);
                answer(std::move(out));
            });
        });
}

}  // namespace kestrovane
