#include "scenes/sun.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <numbers>
#include <sstream>

namespace kestrovane {

namespace {

constexpr double kPi = std::numbers::pi;
double rad(double deg) {
    return deg * kPi / 180.0;
}
double deg(double r) {
    return r * 180.0 / kPi;
}

double julianDay(int year, int month, int day) {
    if (month <= 2) {
        year -= 1;
        month += 12;
    }
    const double a = std::floor(year / 100.0);
    const double b = 2 - a + std::floor(a / 4);
    return std::floor(365.25 * (year + 4716)) + std::floor(30.6001 * (month + 1)) + day + b - 1524.5;
}

double centuries(double jd) {
    return (jd - 2451545.0) / 36525.0;
}

double geomMeanLongSun(double t) {
    double l0 = 280.46646 + t * (36000.76983 + t * 0.0003032);
    l0 = std::fmod(l0, 360.0);
    return l0 < 0 ? l0 + 360.0 : l0;
}

double geomMeanAnomalySun(double t) {
    return 357.52911 + t * (35999.05029 - 0.0001537 * t);
}

double eccentricityEarthOrbit(double t) {
    return 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
}

double sunEqOfCenter(double t) {
    const double m = rad(geomMeanAnomalySun(t));
    return std::sin(m) * (1.914602 - t * (0.004817 + 0.000014 * t)) + std::sin(2 * m) * (0.019993 - 0.000101 * t) +
           std::sin(3 * m) * 0.000289;
}

double sunApparentLong(double t) {
    const double trueLong = geomMeanLongSun(t) + sunEqOfCenter(t);
    return trueLong - 0.00569 - 0.00478 * std::sin(rad(125.04 - 1934.136 * t));
}

double obliquityCorrection(double t) {
    const double seconds = 21.448 - t * (46.8150 + t * (0.00059 - t * 0.001813));
    const double e0 = 23.0 + (26.0 + seconds / 60.0) / 60.0;
    return e0 + 0.00256 * std::cos(rad(125.04 - 1934.136 * t));
}

double sunDeclination(double t) {
    return deg(std::asin(std::sin(rad(obliquityCorrection(t))) * std::sin(rad(sunApparentLong(t)))));
}

// Minutes by which true solar time runs ahead of mean solar time.
double equationOfTime(double t) {
    const double epsilon = obliquityCorrection(t);
    const double l0 = rad(geomMeanLongSun(t));
    const double e = eccentricityEarthOrbit(t);
    const double m = rad(geomMeanAnomalySun(t));
    double y = std::tan(rad(epsilon) / 2.0);
    y *= y;
    const double value = y * std::sin(2 * l0) - 2 * e * std::sin(m) + 4 * e * y * std::sin(m) * std::cos(2 * l0) -
                         0.5 * y * y * std::sin(4 * l0) - 1.25 * e * e * std::sin(2 * m);
    return deg(value) * 4.0;
}

// The hour angle of sunrise in radians; absent when the sun stays above or below the horizon.
std::optional<double> hourAngleSunrise(double latitude, double declination) {
    const double lat = rad(latitude);
    const double dec = rad(declination);
    const double arg = std::cos(rad(90.833)) / (std::cos(lat) * std::cos(dec)) - std::tan(lat) * std::tan(dec);
    if (arg < -1.0 || arg > 1.0) return std::nullopt;
    return std::acos(arg);
}

// Minutes after 00:00 UTC of the Julian day `jd` (may be negative or past 1440).
std::optional<double> riseOrSetUTC(bool rise, double jd, const Location& where) {
    auto at = [&](double t) -> std::optional<double> {
        const auto ha = hourAngleSunrise(where.latitude, sunDeclination(t));
        if (!ha) return std::nullopt;
        const double delta = where.longitude + deg(rise ? *ha : -*ha);
        return 720.0 - 4.0 * delta - equationOfTime(t);
    };
    const auto first = at(centuries(jd));
    if (!first) return std::nullopt;
    // Once more with the sun where it is at that moment rather than at midnight.
    return at(centuries(jd + *first / 1440.0));
}

double unixDay(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    return static_cast<double>(timegm(&tm));
}

std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// "DDMM" or "DDMMSS" (degreeDigits 2) and "DDDMM" or "DDDMMSS" (3) after the sign.
std::optional<double> parseAngle(std::string_view digits, int degreeDigits, bool negative) {
    if (digits.size() != static_cast<std::size_t>(degreeDigits + 2) &&
        digits.size() != static_cast<std::size_t>(degreeDigits + 4))
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(digits.substr(at, n))); };
    const int degrees = number(0, degreeDigits);
    const int minutes = number(degreeDigits, 2);
    const int seconds = digits.size() > static_cast<std::size_t>(degreeDigits + 2) ? number(degreeDigits + 2, 2) : 0;
    if (minutes >= 60 || seconds >= 60) return std::nullopt;
    const double value = degrees + minutes / 60.0 + seconds / 3600.0;
    return negative ? -value : value;
}

std::optional<std::string> readFirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    line = trim(line);
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

SunTimes sunTimes(int year, int month, int day, const Location& where) {
    const double jd = julianDay(year, month, day);
    const double midnight = unixDay(year, month, day);
    SunTimes times;
    if (const auto rise = riseOrSetUTC(true, jd, where)) times.sunrise = midnight + *rise * 60.0;
    if (const auto set = riseOrSetUTC(false, jd, where)) times.sunset = midnight + *set * 60.0;
    return times;
}

std::optional<Location> parseZoneCoordinates(std::string_view text) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    const auto split = text.find_first_of("+-", 1);
    if (split == std::string_view::npos) return std::nullopt;
    const auto lat = parseAngle(text.substr(1, split - 1), 2, text[0] == '-');
    const auto lon = parseAngle(text.substr(split + 1), 3, text[split] == '-');
    if (!lat || !lon || std::abs(*lat) > 90 || std::abs(*lon) > 180) return std::nullopt;
    return Location{*lat, *lon};
}

std::optional<Location> zoneLocation(std::string_view table, std::string_view zone) {
    std::istringstream in{std::string(table)};
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // country code(s) TAB coordinates TAB zone [TAB comment]
        std::istringstream fields(line);
        std::string codes, coordinates, name;
        if (!std::getline(fields, codes, '\t') || !std::getline(fields, coordinates, '\t') ||
            !std::getline(fields, name, '\t'))
            continue;
        if (trim(name) == zone) return parseZoneCoordinates(trim(coordinates));
    }
    return std::nullopt;
}

std::optional<std::string> systemZoneName(const ZoneFiles& files) {
    if (files.useTZ) {
        if (const char* tz = std::getenv("TZ"); tz != nullptr) {
            std::string_view name(tz);
            if (!name.empty() && name[0] == ':') name.remove_prefix(1);
            // A zone name, not a POSIX rule such as "JST-9" or a path of its own.
            if (!name.empty() && name.find('/') != std::string_view::npos && name[0] != '/') return std::string(name);
        }
    }
    if (auto line = readFirstLine(files.timezoneFile)) return line;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(files.localtime, ec);
    if (ec) return std::nullopt;
    const std::string text = target.string();
    const auto at = text.find("zoneinfo/");
    if (at == std::string::npos) return std::nullopt;
    std::string name = text.substr(at + 9);
    // Debian also ships the zones under posix/ and right/.
    for (const char* prefix : {"posix/", "right/"}) {
        if (name.rfind(prefix, 0) == 0) name = name.substr(std::string_view(prefix).size());
    }
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<Location> defaultLocation(const ZoneFiles& files) {
    const auto zone = systemZoneName(files);
    if (!zone) return std::nullopt;
    for (const auto& table : files.tables) {
        std::ifstream in(table);
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        if (auto where = zoneLocation(text.str(), *zone)) return where;
    }
    return std::nullopt;
}

}  // namespace kestrovane
