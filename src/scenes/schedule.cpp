#include "scenes/schedule.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "scenes/scene.h"

namespace kestrovane {

namespace {

using json = nlohmann::json;

constexpr int kLookDays = 8;

struct LocalDate {
    int year, month, day, weekday;
};

// The local calendar date `offset` days from the date of `t`.
LocalDate localDate(double t, int offset) {
    const auto secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    // Noon is on the same date whatever the daylight-saving shift.
    tm.tm_mday += offset;
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday};
}

std::optional<double> eventOn(const ScheduleRule& rule, const LocalDate& date, const std::optional<Location>& where) {
    if ((rule.days & (1u << date.weekday)) == 0) return std::nullopt;
    if (rule.at == ScheduleRule::At::clock) {
        std::tm tm{};
        tm.tm_year = date.year - 1900;
        tm.tm_mon = date.month - 1;
        tm.tm_mday = date.day;
        tm.tm_hour = rule.minutes / 60;
        tm.tm_min = rule.minutes % 60;
        tm.tm_isdst = -1;
        // A time the clocks skip (02:30 on the night they go forward) comes out as the same span
        // after the jump, which is when the rule would be expected.
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        return static_cast<double>(t);
    }
    if (!where) return std::nullopt;
    const SunTimes sun = sunTimes(date.year, date.month, date.day, *where);
    const auto base = rule.at == ScheduleRule::At::sunrise ? sun.sunrise : sun.sunset;
    if (!base) return std::nullopt;
    // Whole minutes, as a person reading a table would expect the rule to fire.
    return std::round(*base / 60.0) * 60.0 + rule.minutes * 60.0;
}

std::vector<ScheduleEvent> eventsAround(const std::vector<ScheduleRule>& rules, const std::optional<Location>& where,
                                        double t) {
    std::vector<ScheduleEvent> events;
    for (int offset = -kLookDays; offset <= kLookDays; ++offset) {
        const LocalDate date = localDate(t, offset);
        for (std::size_t i = 0; i < rules.size(); ++i) {
            if (!rules[i].valid()) continue;
            if (const auto at = eventOn(rules[i], date, where)) events.push_back({*at, i});
        }
    }
    std::sort(events.begin(), events.end(), [](const ScheduleEvent& a, const ScheduleEvent& b) {
        return a.at != b.at ? a.at < b.at : a.rule < b.rule;
    });
    // A sun rule shifted across midnight can meet the same moment from two dates only in theory;
    // keep one event per rule and moment.
    events.erase(std::unique(events.begin(), events.end()), events.end());
    return events;
}

}  // namespace

bool ScheduleRule::valid() const {
    if (scene.empty() || (days & 0x7F) == 0 || (days & 0x80) != 0) return false;
    if (at == At::clock) return minutes >= 0 && minutes < 24 * 60;
    return minutes >= -720 && minutes <= 720;
}

std::vector<ScheduleEvent> eventsBetween(const std::vector<ScheduleRule>& rules, const std::optional<Location>& where,
                                         double after, double until) {
    std::vector<ScheduleEvent> out;
    if (until <= after) return out;
    for (const ScheduleEvent& e : eventsAround(rules, where, until)) {
        if (e.at > after && e.at <= until) out.push_back(e);
    }
    return out;
}

std::optional<ScheduleEvent> nextEvent(const std::vector<ScheduleRule>& rules, const std::optional<Location>& where,
                                       double now) {
    for (const ScheduleEvent& e : eventsAround(rules, where, now)) {
        if (e.at > now) return e;
    }
    return std::nullopt;
}

std::optional<ScheduleEvent> inForceAt(const std::vector<ScheduleRule>& rules, const std::optional<Location>& where,
                                       double now) {
    std::optional<ScheduleEvent> last;
    for (const ScheduleEvent& e : eventsAround(rules, where, now)) {
        if (e.at <= now) last = e;
    }
    return last;
}

std::string describeWhen(const ScheduleRule& rule) {
    if (rule.at == ScheduleRule::At::clock) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d", rule.minutes / 60, rule.minutes % 60);
        return text;
    }
    std::string out = rule.at == ScheduleRule::At::sunrise ? "sunrise" : "sunset";
    if (rule.minutes > 0) out += "+" + std::to_string(rule.minutes);
    if (rule.minutes < 0) out += std::to_string(rule.minutes);
    return out;
}

bool parseWhen(std::string_view text, ScheduleRule& rule) {
    auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 3 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    for (const auto& [word, at] : {std::pair{std::string_view("sunrise"), ScheduleRule::At::sunrise},
                                   std::pair{std::string_view("sunset"), ScheduleRule::At::sunset}}) {
        if (text.substr(0, word.size()) != word) continue;
        const std::string_view rest = text.substr(word.size());
        int shift = 0;
        if (!rest.empty()) {
            if ((rest[0] != '+' && rest[0] != '-') || !digits(rest.substr(1))) return false;
            shift = std::stoi(std::string(rest.substr(1))) * (rest[0] == '-' ? -1 : 1);
            if (shift < -720 || shift > 720) return false;
        }
        rule.at = at;
        rule.minutes = shift;
        return true;
    }
    if (text.size() != 5 || text[2] != ':' || !digits(text.substr(0, 2)) || !digits(text.substr(3, 2))) return false;
    const int hours = std::stoi(std::string(text.substr(0, 2)));
    const int minutes = std::stoi(std::string(text.substr(3, 2)));
    if (hours > 23 || minutes > 59) return false;
    rule.at = ScheduleRule::At::clock;
    rule.minutes = hours * 60 + minutes;
    return true;
}

std::string encodeSchedules(const ScheduleSettings& settings) {
    json rules = json::array();
    for (const ScheduleRule& rule : settings.rules) {
        rules.push_back({{"when", describeWhen(rule)}, {"days", rule.days}, {"scene", rule.scene}});
    }
    json out = {{"rules", std::move(rules)}};
    if (settings.location) {
        out["location"] = {{"latitude", settings.location->latitude}, {"longitude", settings.location->longitude}};
    }
    return out.dump();
}

std::optional<ScheduleSettings> decodeSchedules(std::string_view text) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto rules = doc.find("rules");
    if (rules == doc.end() || !rules->is_array()) return std::nullopt;
    ScheduleSettings out;
    for (const json& r : *rules) {
        if (!r.is_object()) return std::nullopt;
        const auto when = r.find("when");
        const auto days = r.find("days");
        const auto scene = r.find("scene");
        if (when == r.end() || !when->is_string() || days == r.end() || !days->is_number_unsigned() ||
            scene == r.end() || !scene->is_string())
            return std::nullopt;
        ScheduleRule rule;
        if (!parseWhen(when->get<std::string>(), rule) || days->get<std::uint64_t>() > 0x7F) return std::nullopt;
        rule.days = static_cast<std::uint8_t>(days->get<std::uint64_t>());
        rule.scene = scene->get<std::string>();
        if (!rule.valid()) return std::nullopt;
        out.rules.push_back(std::move(rule));
    }
    if (const auto where = doc.find("location"); where != doc.end()) {
        const auto lat = where->find("latitude");
        const auto lon = where->find("longitude");
        if (!where->is_object() || lat == where->end() || lon == where->end() || !lat->is_number() || !lon->is_number())
            return std::nullopt;
        const Location place{lat->get<double>(), lon->get<double>()};
        if (std::abs(place.latitude) > 90 || std::abs(place.longitude) > 180) return std::nullopt;
        out.location = place;
    }
    return out;
}

ScheduleBook::ScheduleBook(Defaults& defaults) : defaults_(defaults) {
    if (!defaults_.contains(kKey)) return;
    const auto data = defaults_.data(kKey);
    std::optional<ScheduleSettings> read;
    if (data) read = decodeSchedules(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (read) {
        settings_ = std::move(*read);
        return;
    }
    if (!defaults_.contains(kUnreadableKey)) {
        if (auto value = defaults_.value(kKey)) {
            if (auto* bytes = std::get_if<Bytes>(&*value)) defaults_.setData(kUnreadableKey, *bytes);
        }
    }
    say(std::string("files: the saved schedules cannot be read; kept as \"") + kUnreadableKey +
            "\", starting with none",
        Priority::warning);
}

ScheduleSettings ScheduleBook::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool ScheduleBook::store(ScheduleSettings next) {
    const std::string text = encodeSchedules(next);
    if (!defaults_.setData(kKey, Bytes(text.begin(), text.end()))) return false;
    settings_ = std::move(next);
    return true;
}

bool ScheduleBook::setRules(std::vector<ScheduleRule> rules) {
    for (ScheduleRule& rule : rules) {
        const auto name = sceneName(rule.scene);
        if (!name || !rule.valid()) return false;
        rule.scene = *name;
    }
    std::lock_guard lock(mutex_);
    ScheduleSettings next = settings_;
    next.rules = std::move(rules);
    return store(std::move(next));
}

bool ScheduleBook::setLocation(std::optional<Location> location) {
    if (location && (std::abs(location->latitude) > 90 || std::abs(location->longitude) > 180)) return false;
    std::lock_guard lock(mutex_);
    ScheduleSettings next = settings_;
    next.location = location;
    return store(std::move(next));
}

std::optional<Location> ScheduleBook::location() const {
    std::lock_guard lock(mutex_);
    if (settings_.location) return settings_.location;
    if (!zoneLocation_) zoneLocation_ = defaultLocation();
    return *zoneLocation_;
}

}  // namespace kestrovane
