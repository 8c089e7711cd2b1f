#include "protocol/wire.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "protocol/json_write.h"
#include "protocol/record_codecs.h"
#include "protocol/wire_tables.h"

namespace kestrovane {

namespace {

using json = nlohmann::json;

std::string keyFor(std::int64_t code) {
    return std::to_string(code);
}

template <typename T>
std::string encodeDirect(const T& value, std::size_t reserve) {
    std::string out;
    out.reserve(reserve);
    codec::appendRecord(out, value);
    return out;
}

}  // namespace

std::string dumpCompact(const json& value) {
    // ensure_ascii=false keeps Japanese as UTF-8; replace turns invalid bytes into U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// DisplayState helpers

bool DisplayState::has(std::int64_t code) const {
    return std::any_of(features.begin(), features.end(), [code](const VCPFeature& f) { return f.code == code; });
}

std::vector<std::int64_t> DisplayState::choices(std::int64_t code) const {
    for (const auto& f : features)
        if (f.code == code) return f.values;
    return {};
}

std::optional<std::int64_t> DisplayState::value(std::int64_t code) const {
    auto it = values.find(keyFor(code));
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::int64_t DisplayState::maxValue(std::int64_t code) const {
    auto it = maxes.find(keyFor(code));
    if (it == maxes.end()) return 100;
    return it->second;
}

// JSON values

json toJson(const Envelope& envelope) {
    return codec::toTree(envelope);
}
json toJson(const Command& command) {
    return codec::toTree(command);
}
json toJson(const Reply& reply) {
    return codec::toTree(reply);
}
json toJson(const HostState& state) {
    return codec::toTree(state);
}
json toJson(const DisplayState& state) {
    return codec::toTree(state);
}

std::optional<Envelope> envelopeFromJson(const json& json) {
    return codec::fromTree<Envelope>(json);
}
std::optional<Command> commandFromJson(const json& json) {
    return codec::fromTree<Command>(json);
}
std::optional<Reply> replyFromJson(const json& json) {
    return codec::fromTree<Reply>(json);
}
std::optional<HostState> macStateFromJson(const json& json) {
    return codec::fromTree<HostState>(json);
}
std::optional<DisplayState> displayStateFromJson(const json& json) {
    return codec::fromTree<DisplayState>(json);
}

// Direct text

void appendJson(std::string& out, const VCPFeature& feature) {
    codec::appendRecord(out, feature);
}
void appendJson(std::string& out, const Envelope& envelope) {
    codec::appendRecord(out, envelope);
}
void appendJson(std::string& out, const Command& command) {
    codec::appendRecord(out, command);
}
void appendJson(std::string& out, const DisplayState& state) {
    codec::appendRecord(out, state);
}
void appendJson(std::string& out, const HostState& state) {
    codec::appendRecord(out, state);
}
void appendJson(std::string& out, const Reply& reply) {
    codec::appendRecord(out, reply);
}

void appendJson(std::string& out, const Reply& reply, const std::function<void(std::string&)>& writeDisplays) {
    codec::appendRecord(out, reply, [&](const auto& field, std::string& text) {
        if (!fields::is<&Reply::state>(field)) return false;
        codec::appendRecord(text, *reply.state, [&](const auto& stateField, std::string& stateText) {
            if (!fields::is<&HostState::displays>(stateField)) return false;
            writeDisplays(stateText);
            return true;
        });
        return true;
    });
}

DisplayStateText encodeSplit(const DisplayState& state) {
    DisplayStateText text;
    codec::appendAround<&DisplayState::macInput>(text.beforeMacInput, text.afterMacInput, state);
    return text;
}

void appendJson(std::string& out, const DisplayStateText& text, std::optional<std::int64_t> macInput) {
    codec::joinAround<&DisplayState::macInput, DisplayState>(out, text.beforeMacInput, text.afterMacInput, macInput);
}

std::string encode(const Envelope& envelope) {
    std::size_t size = 96;
    for (const auto* field : {&envelope.body, &envelope.mac, &envelope.message, &envelope.pub})
        if (*field) size += (*field)->size() + (*field)->size() / 8;
    return encodeDirect(envelope, size);
}
std::string EnvelopeWriter::encode(const Envelope& envelope) {
    if (!envelope.body || envelope.body->size() < kKeptFrom) return kestrovane::encode(envelope);
    const std::string& body = *envelope.body;
    if (body != body_) {
        escaped_.clear();
        json_write::string(escaped_, body);
        body_ = body;
    }
    std::size_t size = 96 + escaped_.size();
    for (const auto* field : {&envelope.mac, &envelope.message, &envelope.pub})
        if (*field) size += (*field)->size() + (*field)->size() / 8;
    std::string out;
    out.reserve(size);
    codec::appendRecord(out, envelope, [this](const auto& field, std::string& text) {
        if (!fields::is<&Envelope::body>(field)) return false;
        text += escaped_;
        return true;
    });
    return out;
}

std::string encode(const Command& command) {
    return encodeDirect(command, 128);
}
std::string encode(const Reply& reply) {
    return encodeDirect(reply, reply.state ? 256 + 1024 * reply.state->displays.size() : 64);
}
std::string encode(const HostState& state) {
    return encodeDirect(state, 256 + 1024 * state.displays.size());
}
std::string encode(const DisplayState& state) {
    return encodeDirect(state, 1024);
}

// Reading

std::optional<Envelope> decodeEnvelope(std::string_view utf8) {
    return codec::decode<Envelope>(utf8);
}
std::optional<Command> decodeCommand(std::string_view utf8) {
    return codec::decode<Command>(utf8);
}
std::optional<Reply> decodeReply(std::string_view utf8) {
    return codec::decode<Reply>(utf8);
}
std::optional<HostState> decodeMacState(std::string_view utf8) {
    return codec::decode<HostState>(utf8);
}
std::optional<DisplayState> decodeDisplayState(std::string_view utf8) {
    return codec::decode<DisplayState>(utf8);
}

}  // namespace kestrovane
