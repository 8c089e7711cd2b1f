#pragma once

// The member tables of the wire records: the one place where each JSON name is tied to its member
// and marked required or optional. Internal to kv_protocol. A record's table must come before the
// table of any record that holds it.

#include <tuple>

#include "protocol/field_table.h"
#include "protocol/vcp_feature.h"
#include "protocol/wire.h"

namespace kestrovane::fields {

// One member per line, in the documented order: kept out of the formatter, which would pack them.
// clang-format off

template <>
struct Table<VCPFeature> {
    static constexpr auto members = std::tuple{
        required("code", &VCPFeature::code),
        required("values", &VCPFeature::values),
    };
};

template <>
struct Table<DisplayState> {
    static constexpr auto members = std::tuple{
        required("id", &DisplayState::id),
        required("name", &DisplayState::name),
        required("features", &DisplayState::features),
        required("values", &DisplayState::values),
        required("maxes", &DisplayState::maxes),
        optional("macInput", &DisplayState::macInput),
        optional("status", &DisplayState::status),
        optional("reason", &DisplayState::reason),
        optional("keepSettings", &DisplayState::keepSettings),
    };
};

template <>
struct Table<ScheduleRuleState> {
    static constexpr auto members = std::tuple{
        required("when", &ScheduleRuleState::when),
        required("days", &ScheduleRuleState::days),
        required("scene", &ScheduleRuleState::scene),
    };
};

template <>
struct Table<NextScheduleState> {
    static constexpr auto members = std::tuple{
        required("at", &NextScheduleState::at),
        required("scene", &NextScheduleState::scene),
    };
};

template <>
struct Table<HostState> {
    static constexpr auto members = std::tuple{
        required("macId", &HostState::macId),
        required("macName", &HostState::macName),
        required("displays", &HostState::displays),
        optional("volume", &HostState::volume),
        optional("muted", &HostState::muted),
        required("keepAwake", &HostState::keepAwake),
        required("appVersion", &HostState::appVersion),
        optional("scenes", &HostState::scenes),
        optional("schedules", &HostState::schedules),
        optional("nextSchedule", &HostState::nextSchedule),
    };
};

template <>
struct Table<Reply> {
    static constexpr auto members = std::tuple{
        required("ok", &Reply::ok),
        optional("message", &Reply::message),
        optional("state", &Reply::state),
        optional("keySeed", &Reply::keySeed),
        optional("skipped", &Reply::skipped),
    };
};

template <>
struct Table<Command> {
    static constexpr auto members = std::tuple{
        required("op", &Command::op),
        optional("display", &Command::display),
        optional("code", &Command::code),
        optional("value", &Command::value),
        optional("on", &Command::on),
        optional("name", &Command::name),
        optional("when", &Command::when),
        optional("days", &Command::days),
        optional("to", &Command::to),
    };
};

template <>
struct Table<Envelope> {
    static constexpr auto members = std::tuple{
        required("type", &Envelope::type),
        optional("deviceId", &Envelope::deviceId),
        optional("deviceName", &Envelope::deviceName),
        optional("macId", &Envelope::macId),
        optional("macName", &Envelope::macName),
        optional("pub", &Envelope::pub),
        optional("ok", &Envelope::ok),
        optional("id", &Envelope::id),
        optional("ts", &Envelope::ts),
        optional("nonce", &Envelope::nonce),
        optional("body", &Envelope::body),
        optional("mac", &Envelope::mac),
        optional("message", &Envelope::message),
    };
};

// clang-format on

static_assert(namesAreSound<VCPFeature>());
static_assert(namesAreSound<DisplayState>());
static_assert(namesAreSound<ScheduleRuleState>());
static_assert(namesAreSound<NextScheduleState>());
static_assert(namesAreSound<HostState>());
static_assert(namesAreSound<Reply>());
static_assert(namesAreSound<Command>());
static_assert(namesAreSound<Envelope>());

}  // namespace kestrovane::fields
