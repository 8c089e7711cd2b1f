#pragma once

// The four codecs of every wire record, generated from its member table (field_table.h). Internal
// to kv_protocol.
//
// - toTree / fromTree: the record as a nlohmann::json value, for embedding it in other documents;
//   the tree's compact dump is the reference text.
// - appendRecord: the same text written straight into a buffer, members in byte order of their
//   names (the tree dump's order), absent optionals left out.
// - quickRead: envelopes and commands, whose members are all strings, integers and booleans, read
//   from a flat object without building a tree; anything outside that subset goes to the full parser.
//
// Reading is strict: see wire.h.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/field_table.h"
#include "protocol/flat_json.h"
#include "protocol/json_read.h"
#include "protocol/json_write.h"

namespace kestrovane::codec {

using fields::Kind;
using fields::Presence;

// Tree writer

template <typename T>
nlohmann::json toTree(const T& record);

template <typename V>
nlohmann::json treeValue(const V& value) {
    constexpr Kind kind = fields::kindOf<V>();
    if constexpr (kind == Kind::list) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& element : value) array.push_back(treeValue(element));
        return array;
    } else if constexpr (kind == Kind::integerMap) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, element] : value) object[key] = element;
        return object;
    } else if constexpr (kind == Kind::record) {
        return toTree(value);
    } else {
        return nlohmann::json(value);
    }
}

template <typename T>
nlohmann::json toTree(const T& record) {
    nlohmann::json object = nlohmann::json::object();
    fields::forEach<T>([&](const auto& field) {
        const auto& member = record.*field.member;
        if constexpr (fields::isOptional<decltype(field)>) {
            if (member) object[std::string(field.name)] = treeValue(*member);
        } else {
            object[std::string(field.name)] = treeValue(member);
        }
    });
    return object;
}

// Tree reader

template <typename T>
std::optional<T> fromTree(const nlohmann::json& json);

// Reads `json` into `out`; false when it is not of the value's kind (for an integer: not a JSON
// integer within the signed 64-bit range), or any element of a list or map is not.
template <typename V>
bool readValue(const nlohmann::json& json, V& out) {
    constexpr Kind kind = fields::kindOf<V>();
    if constexpr (kind == Kind::string) {
        if (!json.is_string()) return false;
        out = json.get_ref<const std::string&>();
        return true;
    } else if constexpr (kind == Kind::boolean) {
        if (!json.is_boolean()) return false;
        out = json.get<bool>();
        return true;
    } else if constexpr (kind == Kind::integer) {
        const auto value = json_read::asInteger(json);
        if (!value) return false;
        out = *value;
        return true;
    } else if constexpr (kind == Kind::list) {
        if (!json.is_array()) return false;
        out.clear();
        out.reserve(json.size());
        for (const auto& element : json) {
            if constexpr (fields::kindOf<typename V::value_type>() == Kind::record) {
                auto record = fromTree<typename V::value_type>(element);
                if (!record) return false;
                out.push_back(std::move(*record));
            } else {
                typename V::value_type value{};
                if (!readValue(element, value)) return false;
                out.push_back(std::move(value));
            }
        }
        return true;
    } else if constexpr (kind == Kind::integerMap) {
        if (!json.is_object()) return false;
        out.clear();
        for (const auto& [key, element] : json.items()) {
            const auto value = json_read::asInteger(element);
            if (!value) return false;
            out.emplace(key, *value);
        }
        return true;
    } else {
        auto record = fromTree<V>(json);
        if (!record) return false;
        out = std::move(*record);
        return true;
    }
}

template <typename T>
std::optional<T> fromTree(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    T record;
    const bool good = fields::allOf<T>([&](const auto& field) {
        const auto it = json.find(field.name);
        if (it == json.end() || it->is_null()) return field.presence == Presence::optional;
        auto& member = record.*field.member;
        if constexpr (fields::isOptional<decltype(field)>) {
            return readValue(*it, member.emplace());
        } else {
            return readValue(*it, member);
        }
    });
    if (!good) return std::nullopt;
    return record;
}

// Direct writer

// Lets the caller write one member's value itself: called with each present member's field and
// the buffer (its key already written); returns true when it wrote the value.
struct NoOverride {
    template <typename F>
    constexpr bool operator()(const F&, std::string&) const {
        return false;
    }
};

template <typename T, typename Override = NoOverride>
void appendRecord(std::string& out, const T& record, Override&& override = {});

template <typename V>
void appendValue(std::string& out, const V& value) {
    constexpr Kind kind = fields::kindOf<V>();
    if constexpr (kind == Kind::string) {
        json_write::string(out, value);
    } else if constexpr (kind == Kind::boolean) {
        json_write::boolean(out, value);
    } else if constexpr (kind == Kind::integer) {
        json_write::integer(out, value);
    } else if constexpr (kind == Kind::list) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            appendValue(out, element);
        }
        out += ']';
    } else if constexpr (kind == Kind::integerMap) {
        out += '{';
        bool first = true;
        for (const auto& [key, element] : value) {
            if (!first) out += ',';
            first = false;
            json_write::string(out, key);
            out += ':';
            json_write::integer(out, element);
        }
        out += '}';
    } else {
        appendRecord(out, value);
    }
}

// Writes the members at wire positions [From, To); `first` says whether none has been written yet
// in this object and is kept up to date.
template <typename T, std::size_t From, std::size_t To, typename Override>
void appendMembers(std::string& out, const T& record, bool& first, Override& override) {
    fields::forEachInWireOrder<T, From, To>([&](const auto& field, auto key) {
        const auto& member = record.*field.member;
        if constexpr (fields::isOptional<decltype(field)>) {
            if (!member) return;
        }
        out += first ? key.withoutComma : key.withComma;
        first = false;
        if (override(field, out)) return;
        if constexpr (fields::isOptional<decltype(field)>) {
            appendValue(out, *member);
        } else {
            appendValue(out, member);
        }
    });
}

template <typename T, typename Override>
void appendRecord(std::string& out, const T& record, Override&& override) {
    out += '{';
    bool first = true;
    appendMembers<T, 0, fields::memberCount<T>>(out, record, first, override);
    out += '}';
}

// A record's text in two pieces around one optional member, which the caller joins with the
// member's current value (joinAround). The member's own value in `record` is not written.
template <auto Member, typename T>
void appendAround(std::string& before, std::string& after, const T& record) {
    constexpr std::size_t at = fields::wirePositionOf<T, Member>();
    static_assert(at < fields::memberCount<T>, "the member is not in the record's table");
    // A required member ahead of the gap means the member after it always takes a comma.
    static_assert(
        [] {
            constexpr auto mask = fields::requiredMask<T>();
            for (std::size_t i = 0; i < at; ++i)
                if ((mask >> fields::wireOrder<T>[i]) & 1) return true;
            return false;
        }(),
        "a required member must come before the gap");
    NoOverride none;
    bool first = true;
    before += '{';
    appendMembers<T, 0, at>(before, record, first, none);
    appendMembers<T, at + 1, fields::memberCount<T>>(after, record, first, none);
    after += '}';
}

template <auto Member, typename T, typename V>
void joinAround(std::string& out, std::string_view before, std::string_view after, const std::optional<V>& value) {
    out += before;
    if (value) {
        out += fields::KeyText<T, fields::wireOrder<T>[fields::wirePositionOf<T, Member>()]>::withComma;
        appendValue(out, *value);
    }
    out += after;
}

// Quick reader

template <typename T>
constexpr bool isFlat() {
    bool flat = true;
    fields::forEach<T>([&](const auto& field) {
        flat = flat && (field.kind == Kind::string || field.kind == Kind::integer || field.kind == Kind::boolean);
    });
    return flat;
}

// Takes a flat member's value; null means absent for an optional member and fails a required one.
template <typename F, typename T>
bool take(const F& field, flat_json::Value& value, T& record) {
    using ValueKind = flat_json::Value::Kind;
    if (value.kind == ValueKind::null) return field.presence == Presence::optional;
    auto& member = record.*field.member;
    if constexpr (F::kind == Kind::string) {
        if (value.kind != ValueKind::string) return false;
        member = std::move(value.string);
    } else if constexpr (F::kind == Kind::integer) {
        if (value.kind != ValueKind::integer) return false;
        member = value.integer;
    } else {
        static_assert(F::kind == Kind::boolean);
        if (value.kind != ValueKind::boolean) return false;
        member = value.boolean;
    }
    return true;
}

// Compares with a name known at compile time, so that the comparison is a few inlined loads.
template <typename Key>
bool sameName(std::string_view name) {
    constexpr std::string_view expected = Key::name;
    return name.size() == expected.size() && std::memcmp(name.data(), expected.data(), expected.size()) == 0;
}

struct QuickState {
    std::uint64_t seen = 0;  // bit i: the member declared at i was read
    bool good = true;        // every member read so far had the right kind
};

// Takes the value when the member declared at I has this name; false when it has another.
// `keep` becomes false on a repeated name, which is left to the full parser (it keeps the last).
template <typename T, std::size_t I>
bool takeIfNamed(std::string_view name, flat_json::Value& value, T& record, QuickState& state, bool& keep) {
    if (!sameName<fields::KeyText<T, I>>(name)) return false;
    constexpr std::uint64_t bit = 1ull << I;
    keep = (state.seen & bit) == 0;
    state.seen |= bit;
    state.good = state.good && keep && take(std::get<I>(fields::Table<T>::members), value, record);
    return true;
}

// False to give up on the text.
template <typename T, std::size_t... I>
bool takeMember(std::string_view name, flat_json::Value& value, T& record, QuickState& state,
                std::index_sequence<I...>) {
    bool keep = true;  // unknown members are ignored
    (void)(takeIfNamed<T, I>(name, value, record, state, keep) || ...);
    return keep;
}

// The outer optional is empty when the text is outside what the quick reader takes (the full
// parser then reads it); the inner one is the record, or empty when the document does not decode.
template <typename T>
std::optional<std::optional<T>> quickRead(std::string_view utf8) {
    static_assert(isFlat<T>(), "only records of strings, integers and booleans are read quickly");
    T record;
    QuickState state;
    const bool read = flat_json::read(utf8, [&](std::string_view name, flat_json::Value& value) {
        return takeMember(name, value, record, state, std::make_index_sequence<fields::memberCount<T>>{});
    });
    if (!read) return std::nullopt;
    constexpr std::uint64_t required = fields::requiredMask<T>();
    if (!state.good || (state.seen & required) != required) return std::optional<T>();
    return std::optional<T>(std::move(record));
}

// Whole documents

template <typename T>
std::optional<T> decode(std::string_view utf8) {
    try {
        if constexpr (isFlat<T>()) {
            if (auto quick = quickRead<T>(utf8)) return std::move(*quick);
        }
        auto parsed = json_read::parse(utf8);
        if (!parsed) return std::nullopt;
        return fromTree<T>(*parsed);
    } catch (...) {
        // Only allocation can throw here.
        return std::nullopt;
    }
}

}  // namespace kestrovane::codec
