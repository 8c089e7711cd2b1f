#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults.h"
#include "scenes/sun.h"

namespace kestrovane {

// One rule: at a time of day, or at sunrise or sunset shifted by some minutes, on chosen days of
// the week, apply a named scene. Times are the computer's local time (the C library's zone).
struct ScheduleRule {
    enum class At { clock, sunrise, sunset };
    At at = At::clock;
    // clock: minutes after local midnight, 0-1439; sunrise/sunset: the shift, -720..720.
    int minutes = 0;
    // Bit n set: the rule runs on weekday n, 0 = Sunday ... 6 = Saturday (as struct tm counts).
    std::uint8_t days = 0x7F;
    std::string scene;

    bool valid() const;
    friend bool operator==(const ScheduleRule&, const ScheduleRule&) = default;
};

// The moment one rule fires, as seconds since 1970-01-01 00:00 UTC.
struct ScheduleEvent {
    double at = 0;
    std::size_t rule = 0;  // index into the rules
    friend bool operator==(const ScheduleEvent&, const ScheduleEvent&) = default;
};

// The events of the rules with at > after and at <= until, in time order (rule order for the same
// moment). Sun rules need `where`; without it they have no events. Looks at most 8 days around.
std::vector<ScheduleEvent> eventsBetween(const std::vector<ScheduleRule>& rules, const std::optional<Location>& where,
                                         double after, double until);
// The first event after `now`, within the next 8 days.
std::optional<ScheduleEvent> nextEvent(const std::vector<ScheduleRule>& rules, const std::optional<Location>& where,
                                       double now);
// The rule in force at `now`: the one whose last event (within the past 8 days) is the latest at
// or before `now`; at the same moment the later rule in the list wins, as it would have run last.
std::optional<ScheduleEvent> inForceAt(const std::vector<ScheduleRule>& rules, const std::optional<Location>& where,
                                       double now);

// Text forms for the settings file and the wire: "07:30", "sunrise", "sunset-30", "sunset+15".
std::string describeWhen(const ScheduleRule& rule);
bool parseWhen(std::string_view text, ScheduleRule& rule);

// The stored form: {"rules":[{"when":"sunset-30","days":127,"scene":"Night"}],
// "location":{"latitude":51.5,"longitude":-0.12}} (location only when the user set one).
struct ScheduleSettings {
    std::vector<ScheduleRule> rules;
    std::optional<Location> location;  // absent: from the system's time zone
    friend bool operator==(const ScheduleSettings&, const ScheduleSettings&) = default;
};
std::string encodeSchedules(const ScheduleSettings& settings);
std::optional<ScheduleSettings> decodeSchedules(std::string_view text);

// The rules and the user's place, in the settings file under "schedules". Safe from any thread.
// An entry that cannot be read is copied to "schedules.unreadable" and the rules start empty.
class ScheduleBook {
public:
    static constexpr const char* kKey = "schedules";
    static constexpr const char* kUnreadableKey = "schedules.unreadable";

    explicit ScheduleBook(Defaults& defaults);

    ScheduleSettings settings() const;
    // Replaces every rule; false when a rule is not valid or the file could not be written.
    bool setRules(std::vector<ScheduleRule> rules);
    bool setLocation(std::optional<Location> location);
    // The user's place, else the system time zone's (read once, on first need).
    std::optional<Location> location() const;

private:
    bool store(ScheduleSettings next);

    Defaults& defaults_;
    mutable std::mutex mutex_;
    ScheduleSettings settings_;
    mutable std::optional<std::optional<Location>> zoneLocation_;
};

}  // namespace kestrovane
