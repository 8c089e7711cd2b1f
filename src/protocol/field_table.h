#pragma once

// The member table of a wire record: for each member its JSON name, where it lives in the C++
// value, and whether it is required. Every codec of the record (tree writer, tree reader, direct
// writer, quick reader) is generated from this one table, so a member is named exactly once.
// Internal to kv_protocol.
//
// A table is a specialisation of Table<Record> with a tuple `members` built from required(...) and
// optional(...); a required member holds its value directly, an optional one in a std::optional.
// What the value is on the wire (its Kind) follows from its C++ type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrovane::fields {

template <typename Record>
struct Table;

template <typename T>
concept Record = requires {
    Table<T>::members;
};

enum class Presence { required, optional };

enum class Kind {
    string,      // std::string: a JSON string
    integer,     // std::int64_t: a JSON integer
    boolean,     // bool: true or false
    list,        // std::vector of any kind: a JSON array
    integerMap,  // std::map<std::string, std::int64_t>: a JSON object of integers
    record,      // a type with a Table: a JSON object
};

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

template <typename V>
constexpr Kind kindOf() {
    if constexpr (std::is_same_v<V, std::string>) {
        return Kind::string;
    } else if constexpr (std::is_same_v<V, bool>) {
        return Kind::boolean;
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
        return Kind::integer;
    } else if constexpr (IsList<V>::value) {
        return Kind::list;
    } else if constexpr (std::is_same_v<V, std::map<std::string, std::int64_t>>) {
        return Kind::integerMap;
    } else {
        static_assert(Record<V>,
                      "a member's type must be one of the wire kinds, or a record whose table is declared first");
        return Kind::record;
    }
}

template <typename T>
struct Unwrapped {
    static constexpr bool isOptional = false;
    using Value = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
    static constexpr bool isOptional = true;
    using Value = T;
};

template <typename Owner, typename Member, Presence P>
struct Field {
    using Value = typename Unwrapped<Member>::Value;
    static constexpr Presence presence = P;
    static constexpr Kind kind = kindOf<Value>();

    std::string_view name;
    Member Owner::*member;
};

// Present on every written record; reading fails when it is missing, null or of the wrong kind.
template <typename Owner, typename Member>
constexpr auto required(std::string_view name, Member Owner::*member) {
    static_assert(!Unwrapped<Member>::isOptional, "a required member holds its value, not a std::optional");
    return Field<Owner, Member, Presence::required>{name, member};
}

// Left out when absent, never written as null; on reading, missing and null both mean absent.
template <typename Owner, typename Value>
constexpr auto optional(std::string_view name, std::optional<Value> Owner::*member) {
    return Field<Owner, std::optional<Value>, Presence::optional>{name, member};
}

template <typename F>
inline constexpr bool isOptional = std::remove_cvref_t<F>::presence == Presence::optional;

template <typename T>
inline constexpr std::size_t memberCount = std::tuple_size_v<std::remove_cvref_t<decltype(Table<T>::members)>>;

template <typename T>
constexpr std::array<std::string_view, memberCount<T>> namesOf() {
    return std::apply([](const auto&... field) { return std::array<std::string_view, memberCount<T>>{field.name...}; },
                      Table<T>::members);
}

// Positions (in declared order) of the members sorted by the bytes of their names: the order in
// which the tree dump writes an object, and so the order of every written text.
template <typename T>
constexpr std::array<std::size_t, memberCount<T>> sortedByName() {
    const auto names = namesOf<T>();
    std::array<std::size_t, memberCount<T>> order{};
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::size_t at = i;
        while (at > 0 && names[i] < names[order[at - 1]]) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = i;
    }
    return order;
}

template <typename T>
inline constexpr auto wireOrder = sortedByName<T>();

// Names are written without escaping and looked up by exact bytes, so they must be plain ASCII
// letters and digits, non-empty and distinct. Checked once per table with a static_assert.
template <typename T>
constexpr bool namesAreSound() {
    const auto names = namesOf<T>();
    for (std::string_view name : names) {
        if (name.empty()) return false;
        for (char c : name)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    const auto order = wireOrder<T>;
    for (std::size_t i = 1; i < order.size(); ++i)
        if (names[order[i - 1]] == names[order[i]]) return false;
    return true;
}

// Bit i set when the member declared at position i is required.
template <typename T>
constexpr std::uint64_t requiredMask() {
    static_assert(memberCount<T> <= 64);
    std::uint64_t mask = 0;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) { ((mask |= (field.presence == Presence::required ? 1ull << i : 0), ++i), ...); },
        Table<T>::members);
    return mask;
}

// True when `field` describes the member `Member`, whatever its type.
template <auto Member, typename F>
constexpr bool is(const F& field) {
    if constexpr (std::is_same_v<decltype(field.member), decltype(Member)>) {
        return field.member == Member;
    } else {
        return false;
    }
}

// Position of `Member` in its record's wire order.
template <typename T, auto Member>
constexpr std::size_t wirePositionOf() {
    std::size_t declared = memberCount<T>;
    std::size_t i = 0;
    std::apply([&](const auto&... field) { ((declared = is<Member>(field) ? i : declared, ++i), ...); },
               Table<T>::members);
    for (std::size_t at = 0; at < memberCount<T>; ++at)
        if (wireOrder<T>[at] == declared) return at;
    return memberCount<T>;
}

// Calls f(field) for each member in declared order.
template <typename T, typename F>
constexpr void forEach(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, Table<T>::members);
}

// Calls f(field) for each member in declared order while it returns true; true when all did.
template <typename T, typename F>
constexpr bool allOf(F&& f) {
    return std::apply([&](const auto&... field) { return (f(field) && ...); }, Table<T>::members);
}

// The text written before a member's value, `,"name":`, made once at compile time; the comma is
// left off for the first member of an object.
template <typename T, std::size_t Declared>
struct KeyText {
    static constexpr std::string_view name = std::get<Declared>(Table<T>::members).name;
    static constexpr std::array<char, name.size() + 4> text = [] {
        std::array<char, name.size() + 4> out{};
        out[0] = ',';
        out[1] = '"';
        for (std::size_t i = 0; i < name.size(); ++i) out[i + 2] = name[i];
        out[name.size() + 2] = '"';
        out[name.size() + 3] = ':';
        return out;
    }();
    static constexpr std::string_view withComma{text.data(), text.size()};
    static constexpr std::string_view withoutComma{text.data() + 1, text.size() - 1};
};

template <typename T, std::size_t Declared, typename F>
void callWithKey(F& f) {
    f(std::get<Declared>(Table<T>::members), KeyText<T, Declared>());
}

template <typename T, std::size_t From, typename F, std::size_t... I>
void forEachAt(F& f, std::index_sequence<I...>) {
    (callWithKey<T, wireOrder<T>[From + I]>(f), ...);
}

// Calls f(field, keyText) for the members at wire positions [From, To), in wire order, where
// keyText is the member's KeyText type.
template <typename T, std::size_t From = 0, std::size_t To = memberCount<T>, typename F>
void forEachInWireOrder(F&& f) {
    forEachAt<T, From>(f, std::make_index_sequence<To - From>{});
}

}  // namespace kestrovane::fields
