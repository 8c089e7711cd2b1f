// Schedules: the next event and the rule in force, in the computer's own time zone (TZ set by
// each test), and their stored form.
#include "scenes/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::TempDir;

constexpr std::uint8_t kWeekdays = 0b0111110;  // Monday to Friday
constexpr std::uint8_t kEveryDay = 0x7F;
constexpr std::uint8_t kFriday = 1u << 5;

// Sets TZ for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
protected:
    void zone(const char* name) {
        setenv("TZ", name, 1);
        tzset();
    }
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Local wall-clock time in the zone set.
    static double local(int year, int month, int day, int hour, int minute) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = -1;
        return static_cast<double>(std::mktime(&tm));
    }
    static double utc(int year, int month, int day, int hour, int minute) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        return static_cast<double>(timegm(&tm));
    }

private:
    std::optional<std::string> saved_;
};

ScheduleRule rule(const char* when, std::uint8_t days, std::string scene) {
    ScheduleRule r;
    EXPECT_TRUE(parseWhen(when, r)) << when;
    r.days = days;
    r.scene = std::move(scene);
    return r;
}

using ScheduleTest = ZoneTest;

TEST_F(ScheduleTest, NextClockEventSkipsDaysTheRuleDoesNotRunOn) {
    zone("Europe/London");
    const std::vector<ScheduleRule> rules = {rule("07:30", kWeekdays, "Work")};
    // Monday 10 March 2025, 06:00: today at 07:30.
    EXPECT_EQ(nextEvent(rules, std::nullopt, local(2025, 3, 10, 6, 0)), (ScheduleEvent{local(2025, 3, 10, 7, 30), 0}));
    // Exactly at the event: that one is past, the next is Tuesday's.
    EXPECT_EQ(nextEvent(rules, std::nullopt, local(2025, 3, 10, 7, 30))->at, local(2025, 3, 11, 7, 30));
    // Friday after the event: Saturday and Sunday are skipped.
    EXPECT_EQ(nextEvent(rules, std::nullopt, local(2025, 3, 14, 8, 0))->at, local(2025, 3, 17, 7, 30));
    // No day chosen: never.
    EXPECT_FALSE(nextEvent({rule("07:30", 0, "Work")}, std::nullopt, local(2025, 3, 14, 8, 0)).has_value());
}

TEST_F(ScheduleTest, ClockRulesFollowTheLocalClockAcrossDaylightSaving) {
    zone("Europe/London");
    const std::vector<ScheduleRule> rules = {rule("07:30", kEveryDay, "Morning")};
    // Clocks go forward on Sunday 30 March 2025: 07:30 BST is 06:30 UTC, the day before 07:30 GMT.
    EXPECT_EQ(nextEvent(rules, std::nullopt, utc(2025, 3, 29, 8, 0))->at, utc(2025, 3, 30, 6, 30));
    EXPECT_EQ(nextEvent(rules, std::nullopt, utc(2025, 3, 28, 8, 0))->at, utc(2025, 3, 29, 7, 30));

    zone("America/New_York");
    // The same rule in another zone is another moment.
    EXPECT_EQ(nextEvent(rules, std::nullopt, utc(2025, 1, 15, 0, 0))->at, utc(2025, 1, 15, 12, 30));
}

TEST_F(ScheduleTest, SunRulesUseTheLocalDateAndTheirShift) {
    zone("Asia/Tokyo");
    const Location tokyo{35.6581, 139.7414};
    const std::vector<ScheduleRule> rules = {rule("sunrise", kEveryDay, "Day"),
                                             rule("sunset-30", kEveryDay, "Evening")};
    // Just after midnight on 1 January 2017 JST (still 31 December in UTC): the next sunrise is the
    // morning of 1 January, 06:51 JST by the observatory's table.
    const double newYear = local(2017, 1, 1, 0, 30);
    const auto first = nextEvent(rules, tokyo, newYear);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rule, 0u);
    EXPECT_LE(std::abs(first->at - local(2017, 1, 1, 6, 51)), 120.0);
    // Then 30 minutes before the 16:39 sunset.
    const auto second = nextEvent(rules, tokyo, first->at);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->rule, 1u);
    EXPECT_LE(std::abs(second->at - local(2017, 1, 1, 16, 9)), 120.0);
    EXPECT_EQ(std::fmod(second->at, 60.0), 0.0) << "whole minutes";
    // Without a place, sun rules have no events.
    EXPECT_FALSE(nextEvent(rules, std::nullopt, newYear).has_value());
}

TEST_F(ScheduleTest, TheSceneInForceIsTheOneWhoseLastEventIsLatest) {
    zone("Europe/London");
    const std::vector<ScheduleRule> rules = {
        rule("07:00", kWeekdays, "Work"),
        rule("22:00", kFriday, "Night"),
        rule("12:00", kEveryDay, "Noon"),
    };
    struct Case {
        const char* what;
        double now;
        std::optional<std::size_t> rule;
    };
    const std::vector<Case> cases = {
        {"Tuesday 08:00: this morning's Work", local(2025, 3, 11, 8, 0), 0},
        {"Tuesday 06:59: yesterday's Noon", local(2025, 3, 11, 6, 59), 2},
        {"Tuesday 07:00: the event itself counts", local(2025, 3, 11, 7, 0), 0},
        {"Saturday 03:00: Friday's Night, the latest before", local(2025, 3, 15, 3, 0), 1},
        {"Monday 06:00: Sunday's Noon", local(2025, 3, 17, 6, 0), 2},
    };
    for (const Case& c : cases) {
        const auto got = inForceAt(rules, std::nullopt, c.now);
        ASSERT_EQ(got.has_value(), c.rule.has_value()) << c.what;
        EXPECT_EQ(got->rule, *c.rule) << c.what;
        EXPECT_LE(got->at, c.now) << c.what;
    }
    // Two rules at the same moment: the later in the list runs last, so it is in force.
    const std::vector<ScheduleRule> tie = {rule("07:00", kEveryDay, "A"), rule("07:00", kEveryDay, "B")};
    EXPECT_EQ(inForceAt(tie, std::nullopt, local(2025, 3, 11, 9, 0))->rule, 1u);
    EXPECT_FALSE(inForceAt({}, std::nullopt, local(2025, 3, 11, 9, 0)).has_value());
}

TEST_F(ScheduleTest, EachEventFallsIntoExactlyOneWindow) {
    zone("Europe/London");
    const std::vector<ScheduleRule> rules = {rule("07:30", kEveryDay, "Work"), rule("sunset", kEveryDay, "Evening")};
    const Location london{51.51, -0.13};
    // Walk a week in uneven steps, as timers that fire late would: every event is seen once.
    const double start = local(2025, 3, 24, 0, 0);
    double t = start;
    std::vector<ScheduleEvent> seen;
    for (const double step : {3000.0, 86400.0 * 1.3, 7.0, 40000.0, 86400.0 * 2, 123456.0, 200000.0}) {
        for (const ScheduleEvent& e : eventsBetween(rules, london, t, t + step)) seen.push_back(e);
        t += step;
    }
    const auto all = eventsBetween(rules, london, start, t);
    EXPECT_EQ(seen, all);
    EXPECT_GE(all.size(), 14u);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].at, all[i].at);
}

TEST(ScheduleWhen, TextFormsRoundTripAndBadOnesAreRefused) {
    for (const char* text : {"00:00", "07:30", "23:59", "sunrise", "sunset", "sunrise+15", "sunset-30", "sunset-720"}) {
        ScheduleRule r;
        ASSERT_TRUE(parseWhen(text, r)) << text;
        EXPECT_EQ(describeWhen(r), text);
    }
    for (const char* text :
         {"", "7:30", "24:00", "07:60", "07-30", "sunrise+", "sunset*5", "sunset+721", "noon", "sunrise+0015"}) {
        ScheduleRule r;
        EXPECT_FALSE(parseWhen(text, r)) << text;
    }
}

TEST(ScheduleBookTest, RulesAndPlaceSurviveARestartAndADamagedEntryIsKeptAside) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    {
        Defaults defaults(file);
        ScheduleBook book(defaults);
        EXPECT_TRUE(book.settings().rules.empty());
        EXPECT_TRUE(book.setRules({rule("07:30", kWeekdays, " Work "), rule("sunset-30", kEveryDay, "Night")}));
        EXPECT_FALSE(book.setRules({rule("07:30", kWeekdays, "")})) << "a rule needs a scene";
        EXPECT_TRUE(book.setLocation(Location{51.51, -0.13}));
        EXPECT_FALSE(book.setLocation(Location{91, 0}));
    }
    {
        Defaults defaults(file);
        ScheduleBook book(defaults);
        const ScheduleSettings s = book.settings();
        ASSERT_EQ(s.rules.size(), 2u);
        EXPECT_EQ(s.rules[0].scene, "Work") << "the name is kept trimmed";
        EXPECT_EQ(s.rules[1], rule("sunset-30", kEveryDay, "Night"));
        EXPECT_EQ(book.location(), (Location{51.51, -0.13}));
        const std::string damaged = R"({"rules":[{"when":"25:00","days":1,"scene":"x"}]})";
        defaults.setData(ScheduleBook::kKey, Bytes(damaged.begin(), damaged.end()));
    }
    Defaults defaults(file);
    ScheduleBook book(defaults);
    EXPECT_TRUE(book.settings().rules.empty());
    ASSERT_TRUE(defaults.data(ScheduleBook::kUnreadableKey).has_value());
    EXPECT_TRUE(book.setRules({rule("08:00", kEveryDay, "Work")}));
}

}  // namespace
}  // namespace kestrovane
