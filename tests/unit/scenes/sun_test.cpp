// Sun times against published tables, and the default place from the system's time zone.
#include "scenes/sun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::TempDir;

double utc(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<double>(timegm(&tm));
}

struct Published {
    const char* where;
    Location place;
    int year, month, day;
    // UTC hour and minute of the published local time (the hour may run past either end of the day).
    int riseHour, riseMinute, setHour, setMinute;
};

// Each row: the source, its local times, and those times in UTC. Every source gives the moment
// the sun's upper limb meets a level horizon, the convention the algorithm follows.
const std::vector<Published> kPublished = {
    // National Astronomical Observatory of Japan, Tokyo (Azabu, 35°39'29"N 139°44'29"E), as quoted at
    // 170times.jp/yesterday/archive/2017/02: 1 January 2017 06:51 / 16:39 JST (UTC+9), so the
    // sunrise falls on 31 December in UTC.
    {"Tokyo, 1 January", {35.6581, 139.7414}, 2017, 1, 1, 21 - 24, 51, 7, 39},
    // Same source: 1 February 2017 06:41 / 17:08 JST.
    {"Tokyo, 1 February", {35.6581, 139.7414}, 2017, 2, 1, 21 - 24, 41, 8, 8},
    // U.S. Naval Observatory, Washington, D.C. (W77.0, N38.9), 20 March 2002, as quoted at
    // stevekluge.com/astronomy/equinoxsunrise.html: 6:12 a.m. / 6:21 p.m. EST (UTC-5).
    {"Washington, 20 March", {38.9, -77.0}, 2002, 3, 20, 11, 12, 23, 21},
    // Skyline News (skylinenews.world/?p=15519), Washington, D.C., Monday 13 January 2025:
    // 7:26 a.m. / 5:08 p.m. EST.
    {"Washington, 13 January", {38.9, -77.0}, 2025, 1, 13, 12, 26, 22, 8},
    // Paul Schlyter, stjarnhimlen.se/2001/sundsvall.html, Sundsvall (62.392°N 17.290°E), far enough
    // north that the sun skims the horizon: 1 January 2001 9:18 / 14:31 CET (UTC+1).
    {"Sundsvall, 1 January", {62.392, 17.290}, 2001, 1, 1, 8, 18, 13, 31},
    // Same table: 14 January 2001 9:01 / 15:00 CET.
    {"Sundsvall, 14 January", {62.392, 17.290}, 2001, 1, 14, 8, 1, 14, 0},
};

TEST(SunTimes, AgreeWithPublishedTablesWithinTwoMinutes) {
    for (const Published& p : kPublished) {
        const SunTimes got = sunTimes(p.year, p.month, p.day, p.place);
        ASSERT_TRUE(got.sunrise && got.sunset) << p.where;
        const double rise = utc(p.year, p.month, p.day, 0, 0) + (p.riseHour * 60 + p.riseMinute) * 60.0;
        EXPECT_LE(std::abs(*got.sunrise - rise), 120.0)
            << p.where << " sunrise off by " << (*got.sunrise - rise) << " s";
        const double want = utc(p.year, p.month, p.day, 0, 0) + (p.setHour * 60 + p.setMinute) * 60.0;
        EXPECT_LE(std::abs(*got.sunset - want), 120.0) << p.where << " sunset off by " << (*got.sunset - want) << " s";
    }
}

TEST(SunTimes, PolarDaysHaveNoSunriseOrSunset) {
    const Location tromso{69.65, 18.96};
    const SunTimes winter = sunTimes(2025, 12, 21, tromso);  // polar night
    EXPECT_FALSE(winter.sunrise.has_value());
    EXPECT_FALSE(winter.sunset.has_value());
    const SunTimes summer = sunTimes(2025, 6, 21, tromso);  // midnight sun
    EXPECT_FALSE(summer.sunrise.has_value());
    EXPECT_FALSE(summer.sunset.has_value());
    // South of the circle on the same day the sun rises.
    EXPECT_TRUE(sunTimes(2025, 12, 21, Location{59.91, 10.75}).sunrise.has_value());
}

TEST(ZoneCoordinates, ParseBothPrecisionsAndRefuseTheRest) {
    struct Case {
        const char* text;
        std::optional<Location> want;
    };
    const std::vector<Case> cases = {
        {"+513030-0000731", Location{51 + 30 / 60.0 + 30 / 3600.0, -(7 / 60.0 + 31 / 3600.0)}},  // Europe/London
        {"+3541+13946", Location{35 + 41 / 60.0, 139 + 46 / 60.0}},                              // Asia/Tokyo
        {"-3352+15113", Location{-(33 + 52 / 60.0), 151 + 13 / 60.0}},                           // Australia/Sydney
        {"+404251-0740023", Location{40 + 42 / 60.0 + 51 / 3600.0, -(74 + 0 / 60.0 + 23 / 3600.0)}},
        {"", std::nullopt},
        {"3541+13946", std::nullopt},   // no sign
        {"+3541", std::nullopt},        // no longitude
        {"+354+13946", std::nullopt},   // short latitude
        {"+3541+1394", std::nullopt},   // short longitude
        {"+3561+13946", std::nullopt},  // 61 minutes
        {"+9900+00000", std::nullopt},  // beyond the pole
        {"+35a1+13946", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parseZoneCoordinates(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_NEAR(got->latitude, c.want->latitude, 1e-9) << c.text;
            EXPECT_NEAR(got->longitude, c.want->longitude, 1e-9) << c.text;
        }
    }
}

// A few lines in the form of zone1970.tab: comments, several country codes, a comment column.
const char* kTable =
    "# tzdb timezone descriptions\n"
    "#codes\tcoordinates\tTZ\tcomments\n"
    "GB,GG,IM,JE\t+513030-0000731\tEurope/London\n"
    "JP\t+353916+1394441\tAsia/Tokyo\n"
    "US\t+404251-0740023\tAmerica/New_York\tEastern (most areas)\n"
    "broken line without tabs\n";

TEST(ZoneTable, FindsAZoneByName) {
    const auto tokyo = zoneLocation(kTable, "Asia/Tokyo");
    ASSERT_TRUE(tokyo.has_value());
    EXPECT_NEAR(tokyo->latitude, 35.654, 0.001);
    EXPECT_NEAR(tokyo->longitude, 139.745, 0.001);
    EXPECT_TRUE(zoneLocation(kTable, "America/New_York").has_value()) << "a comment column follows";
    EXPECT_FALSE(zoneLocation(kTable, "Etc/UTC").has_value());
    EXPECT_FALSE(zoneLocation(kTable, "Europe").has_value()) << "names match whole";
}

class SystemZoneTest : public ::testing::Test {
protected:
    void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    ZoneFiles files() {
        ZoneFiles f;
        f.timezoneFile = dir / "etc" / "timezone";
        f.localtime = dir / "etc" / "localtime";
        f.tables[0] = dir / "zoneinfo" / "zone1970.tab";
        f.tables[1] = dir / "zoneinfo" / "zone.tab";
        f.useTZ = false;
        return f;
    }
    TempDir dir;
};

TEST_F(SystemZoneTest, NameFromTheTimezoneFileElseFromTheLocaltimeLink) {
    EXPECT_FALSE(systemZoneName(files()).has_value()) << "neither file";

    std::filesystem::create_directories(dir / "etc");
    std::filesystem::create_symlink("../usr/share/zoneinfo/posix/Asia/Tokyo", dir / "etc" / "localtime");
    EXPECT_EQ(systemZoneName(files()), "Asia/Tokyo") << "posix/ is a copy of the same zones";

    write(dir / "etc" / "timezone", "Europe/London\n");
    EXPECT_EQ(systemZoneName(files()), "Europe/London") << "the timezone file comes first";

    write(dir / "zoneinfo" / "zone.tab", kTable);
    const auto where = defaultLocation(files());
    ASSERT_TRUE(where.has_value()) << "zone.tab serves when zone1970.tab is missing";
    EXPECT_NEAR(where->latitude, 51.508, 0.001);

    write(dir / "etc" / "timezone", "Etc/UTC\n");
    EXPECT_FALSE(defaultLocation(files()).has_value()) << "UTC has no place";
}

TEST(SystemZone, TheRealZoneTableNamesTheBigCities) {
    const std::filesystem::path table = "/usr/share/zoneinfo/zone1970.tab";
    if (!std::filesystem::exists(table)) GTEST_SKIP() << "no time-zone database on this machine";
    std::ifstream in(table);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const auto london = zoneLocation(text, "Europe/London");
    const auto sydney = zoneLocation(text, "Australia/Sydney");
    ASSERT_TRUE(london && sydney);
    EXPECT_NEAR(london->latitude, 51.5, 0.1);
    EXPECT_NEAR(london->longitude, -0.12, 0.1);
    EXPECT_NEAR(sydney->latitude, -33.87, 0.1);
    EXPECT_NEAR(sydney->longitude, 151.2, 0.1);
}

}  // namespace
}  // namespace kestrovane
