#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovane {

// A place on Earth in degrees: north and east positive.
struct Location {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const Location&, const Location&) = default;
};

// Sunrise and sunset of one calendar date at a place, as seconds since 1970-01-01 00:00 UTC. The
// date is the place's own: for a place far east of Greenwich the sunrise comes out on the UTC day
// before. Absent on a day the sun does not rise (polar night) or does not set (midnight sun).
struct SunTimes {
    std::optional<double> sunrise;
    std::optional<double> sunset;
};

// NOAA's solar algorithm: the sun's centre 0.833° below the horizon (refraction and the sun's
// radius), one refinement of the time. Good to about a minute between latitudes ±72°.
SunTimes sunTimes(int year, int month, int day, const Location& where);

// A coordinate pair of the time-zone database's zone tables, ±DDMM±DDDMM or ±DDMMSS±DDDMMSS.
std::optional<Location> parseZoneCoordinates(std::string_view text);
// The coordinates of a zone ("Europe/London") in a zone table (zone1970.tab or zone.tab text).
std::optional<Location> zoneLocation(std::string_view table, std::string_view zone);

// The system's time zone name: TZ when it names a zone, else the first line of `timezoneFile`
// (/etc/timezone), else where the `localtime` link (/etc/localtime) points below "zoneinfo/".
struct ZoneFiles {
    std::filesystem::path timezoneFile = "/etc/timezone";
    std::filesystem::path localtime = "/etc/localtime";
    // Tried in order; the first that names the zone wins.
    std::filesystem::path tables[2] = {"/usr/share/zoneinfo/zone1970.tab", "/usr/share/zoneinfo/zone.tab"};
    bool useTZ = true;
};
std::optional<std::string> systemZoneName(const ZoneFiles& files = {});
// Where the sun times are computed for when the user has set no place: the system zone's
// coordinates in the zone table. Absent for zones the table does not list (UTC, for one).
std::optional<Location> defaultLocation(const ZoneFiles& files = {});

}  // namespace kestrovane
