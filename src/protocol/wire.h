#pragma once

// The messages exchanged with the phone and their JSON text. Pure values and pure functions: no I/O.
//
// Reading is strict: a required field must be present with the right JSON type, integers must be JSON
// integers within the signed 64-bit range, booleans must be true/false, and any mismatch fails the whole
// document. A missing key and null both mean absent for optional fields; unknown keys are ignored. The
// top-level document must be an object. Decoding never throws.
//
// Writing is compact, never writes null or an absent optional, and writes non-ASCII text as UTF-8.
// Strings that are not valid UTF-8 have their bad bytes replaced by U+FFFD rather than failing.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/vcp_feature.h"

namespace kestrovane {

namespace Wire {
inline constexpr std::string_view serviceType = "_kestrovane._tcp";
inline constexpr int version = 1;
}  // namespace Wire

// One WebSocket message in either direction. Only `type` is required; each message type sets its own keys.
// In the wire names "mac" means two different things: `macId` and `macName` are the computer's
// identifier and name, while `mac` alone is the HMAC-SHA256 signature.
struct Envelope {
    std::string type;
    std::optional<std::string> deviceId;
    std::optional<std::string> deviceName;
    std::optional<std::string> macId;
    std::optional<std::string> macName;
    std::optional<std::string> pub;
    std::optional<bool> ok;
    std::optional<std::string> id;
    std::optional<std::int64_t> ts;
    std::optional<std::string> nonce;
    std::optional<std::string> body;
    std::optional<std::string> mac;  // Base64 of the HMAC-SHA256 signature, not the computer
    std::optional<std::string> message;

    explicit Envelope(std::string type_ = {}) : type(std::move(type_)) {}

    bool operator==(const Envelope&) const = default;
};

// The command carried as JSON text in the body of a "req".
struct Command {
    std::string op;
    std::optional<std::string> display;
    std::optional<std::int64_t> code;
    std::optional<std::int64_t> value;
    std::optional<bool> on;
    // A scene's name (sceneSave, sceneApply, sceneDelete, sceneRename, scheduleAdd).
    std::optional<std::string> name = std::nullopt;
    // The name a scene is given (sceneRename).
    std::optional<std::string> to = std::nullopt;
    // A schedule rule (scheduleAdd): "07:30", "sunrise", "sunset-30"; `days` one bit per weekday,
    // Sunday as bit 0, every day when absent.
    std::optional<std::string> when = std::nullopt;
    std::optional<std::int64_t> days = std::nullopt;

    bool operator==(const Command&) const = default;
};

struct DisplayState {
    std::string id;
    std::string name;
    std::vector<VCPFeature> features;
    // Keyed by the decimal text of the VCP code ("16" for brightness).
    std::map<std::string, std::int64_t> values;
    std::map<std::string, std::int64_t> maxes;
    // The input source remembered as this computer's own on the display.
    std::optional<std::int64_t> macInput;
    // Present only when something is wrong with the display: "noReply" when it stopped answering
    // (it is asked again at the next refresh), with `reason`, a text to show the user.
    std::optional<std::string> status;
    std::optional<std::string> reason;
    // Whether the helper writes back the values last set through it when the monitor appears
    // (after standby, a hot-plug, a restart). The helper always sends it; absent from older helpers.
    std::optional<bool> keepSettings;

    // True when some feature has this code.
    bool has(std::int64_t code) const;
    // The values of the first feature with this code; empty when there is none.
    std::vector<std::int64_t> choices(std::int64_t code) const;
    // The current value read for this code, if any.
    std::optional<std::int64_t> value(std::int64_t code) const;
    // The maximum reported for this code; 100 when none was reported.
    std::int64_t maxValue(std::int64_t code) const;

    bool operator==(const DisplayState&) const = default;
};

// One schedule rule as phones see it: at `when` on `days`, apply `scene`.
struct ScheduleRuleState {
    std::string when;
    std::int64_t days = 0x7F;
    std::string scene;

    bool operator==(const ScheduleRuleState&) const = default;
};

// The next time a schedule applies a scene: `at` in whole seconds since 1970-01-01 00:00 UTC.
struct NextScheduleState {
    std::int64_t at = 0;
    std::string scene;

    bool operator==(const NextScheduleState&) const = default;
};

// The computer's state, sent with every reply ("Mac" in the wire names means the computer).
struct HostState {
    std::string macId;
    std::string macName;
    std::vector<DisplayState> displays;
    std::optional<std::int64_t> volume;
    std::optional<bool> muted;
    bool keepAwake = false;
    std::string appVersion;
    // The saved scenes' names in saved order. The helper always sends it (empty when none);
    // absent from older helpers.
    std::optional<std::vector<std::string>> scenes = std::nullopt;
    // The schedule rules in order (scheduleDelete counts from 0 in this list), always sent by the
    // helper; and the next event, absent when no rule has one in the next days.
    std::optional<std::vector<ScheduleRuleState>> schedules = std::nullopt;
    std::optional<NextScheduleState> nextSchedule = std::nullopt;

    bool operator==(const HostState&) const = default;
};

// The answer to a command, carried as JSON text in the body of a "res".
struct Reply {
    bool ok = false;
    std::optional<std::string> message;
    std::optional<HostState> state;
    // Only in the answer to "rollKey": Base64 of the 32-byte seed the phone's next key is derived
    // with (see PhoneKey). Absent when the key stays as it is.
    std::optional<std::string> keySeed = std::nullopt;
    // Only in the answer to "sceneApply": the ids of the scene's monitors that are not connected
    // and were left out (the answer is still ok, with a message saying so).
    std::optional<std::vector<std::string>> skipped = std::nullopt;

    bool operator==(const Reply&) const = default;
};

// Each record's members are declared once, in protocol/wire_tables.h; every function below follows
// that table.

// UTF-8 JSON text of each record, with the members in byte order of their names. Written directly,
// without a JSON tree; the text is the same as dumpCompact(toJson(record)).
std::string encode(const Envelope& envelope);

// Writes envelopes exactly as encode() does, keeping the escaped text of the last long body: the
// state that answers one request is most often the state that answers the next (and each
// watcher's push carries the same), and comparing it costs a fraction of escaping it again. A body
// that differs is escaped and kept instead. Not thread-safe.
class EnvelopeWriter {
public:
    std::string encode(const Envelope& envelope);

    // Bodies shorter than this are escaped each time: comparing would save too little.
    static constexpr std::size_t kKeptFrom = 512;

private:
    std::string body_;
    std::string escaped_;  // body_ as a JSON string, quotes included
};

std::string encode(const Command& command);
std::string encode(const Reply& reply);
std::string encode(const HostState& state);
std::string encode(const DisplayState& state);

// The same texts appended to `out`, for building one message in one buffer.
void appendJson(std::string& out, const Envelope& envelope);
void appendJson(std::string& out, const Command& command);
void appendJson(std::string& out, const Reply& reply);
void appendJson(std::string& out, const HostState& state);
void appendJson(std::string& out, const DisplayState& state);
void appendJson(std::string& out, const VCPFeature& feature);

// A display's text in the two pieces around its optional "macInput" member, which is kept elsewhere
// and changes on its own: the pieces can be kept while the display is unchanged and joined with
// the current input memory on each report. `state.macInput` itself is ignored.
struct DisplayStateText {
    std::string beforeMacInput;
    std::string afterMacInput;
};
DisplayStateText encodeSplit(const DisplayState& state);
// Appends the same text as appendJson of the display with this macInput.
void appendJson(std::string& out, const DisplayStateText& text, std::optional<std::int64_t> macInput);

// Appends a reply whose state's "displays" array is written by `writeDisplays` (which must append
// one JSON array) instead of from `reply.state->displays`.
void appendJson(std::string& out, const Reply& reply, const std::function<void(std::string&)>& writeDisplays);

std::optional<Envelope> decodeEnvelope(std::string_view utf8);
std::optional<Command> decodeCommand(std::string_view utf8);
std::optional<Reply> decodeReply(std::string_view utf8);
std::optional<HostState> decodeMacState(std::string_view utf8);
std::optional<DisplayState> decodeDisplayState(std::string_view utf8);

// The same mappings on JSON values, for embedding records in other documents.
// Include <nlohmann/json.hpp> to work with the returned values.
nlohmann::json toJson(const Envelope& envelope);
nlohmann::json toJson(const Command& command);
nlohmann::json toJson(const Reply& reply);
nlohmann::json toJson(const HostState& state);
nlohmann::json toJson(const DisplayState& state);

std::optional<Envelope> envelopeFromJson(const nlohmann::json& json);
std::optional<Command> commandFromJson(const nlohmann::json& json);
std::optional<Reply> replyFromJson(const nlohmann::json& json);
std::optional<HostState> macStateFromJson(const nlohmann::json& json);
std::optional<DisplayState> displayStateFromJson(const nlohmann::json& json);

// Compact UTF-8 text of any JSON value, with invalid UTF-8 in strings replaced rather than throwing.
std::string dumpCompact(const nlohmann::json& json);

}  // namespace kestrovane
