#include "discovery/backlight.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <system_error>

#include "platform/clock.h"
#include "platform/log.h"

namespace kestrovane {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kBrightness = 0x10;

// The first line of a sysfs attribute as a non-negative number; absent when unreadable.
std::optional<std::uint32_t> readNumber(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string readType(const fs::path& folder) {
    std::ifstream in(folder / "type");
    std::string text;
    std::getline(in, text);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Lower is preferred; an unknown type comes last.
int typeRank(const std::string& type) {
    if (type == "firmware") return 0;
    if (type == "platform") return 1;
    if (type == "raw") return 2;
    return 3;
}

}  // namespace

// ---- LogindBacklightWriter ----

LogindBacklightWriter::LogindBacklightWriter() : LogindBacklightWriter(Options{}) {}

LogindBacklightWriter::LogindBacklightWriter(Options options) : options_(std::move(options)) {}

LogindBacklightWriter::~LogindBacklightWriter() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

sd_bus* LogindBacklightWriter::bus() {
    if (bus_ != nullptr && sd_bus_is_open(bus_) > 0) return bus_;
    if (bus_ != nullptr) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
    sd_bus* bus = nullptr;
    if (!options_.systemBus) {
        if (sd_bus_open_system(&bus) < 0) return nullptr;
    } else {
        if (sd_bus_new(&bus) < 0) return nullptr;
        if (sd_bus_set_address(bus, options_.systemBus->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0) {
            sd_bus_unref(bus);
            return nullptr;
        }
    }
    bus_ = bus;
    return bus_;
}

bool LogindBacklightWriter::setBrightness(const std::string& name, std::uint32_t value, std::string* why) {
    std::lock_guard lock(mutex_);
    sd_bus* connection = bus();
    if (connection == nullptr) {
        if (why) *why = "the system bus cannot be reached, so logind cannot be asked";
        return false;
    }
    sd_bus_message* request = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal clang refuses in C++
    int r = sd_bus_message_new_method_call(connection, &request, "org.freedesktop.login1",
                                           "/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session",
                                           "SetBrightness");
    if (r >= 0) r = sd_bus_message_append(request, "ssu", "backlight", name.c_str(), value);
    if (r >= 0) r = sd_bus_call(connection, request, options_.callTimeoutMicros, &error, &reply);
    if (r < 0 && why) {
        *why = error.message != nullptr ? std::string("logind: ") + error.message
                                        : std::string("logind did not answer SetBrightness");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
    return r >= 0;
}

// ---- BacklightDisplay ----

BacklightDisplay::BacklightDisplay(DisplayInfo info, fs::path folder, std::shared_ptr<BacklightWriter> writer)
    : DDCDisplay(std::move(info), nullptr, RealSleeper::instance()),
      folder_(std::move(folder)),
      device_(folder_.filename().string()),
      writer_(std::move(writer)) {}

DDCDisplay::GetResult BacklightDisplay::get(std::uint8_t code) {
    if (code != kBrightness) return {VCPError::unsupported, {}};
    const auto max = readNumber(folder_ / "max_brightness");
    // `brightness` is what was last asked for, the value a write is compared with; some drivers
    // give `actual_brightness` only to the privileged, others the reverse.
    auto cur = readNumber(folder_ / "brightness");
    if (!cur) cur = readNumber(folder_ / "actual_brightness");
    if (!max || !cur) return {VCPError::noReply, {}};
    const auto clamp16 = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 0xFFFF)); };
    return {std::nullopt, {clamp16(*cur), clamp16(*max)}};
}

std::optional<VCPError> BacklightDisplay::set(std::uint8_t code, std::int64_t value, bool, int*) {
    if (code != kBrightness) return VCPError::unsupported;
    if (!writer_ || value < 0 || value > 0xFFFF) return VCPError::noReply;
    std::string why;
    if (!writer_->setBrightness(device_, static_cast<std::uint32_t>(value), &why)) {
        // Once per run: a slider dragged on a machine without a session would repeat it each step.
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) say("monitors: the built-in display's brightness was not set: " + why);
        return VCPError::noReply;
    }
    return std::nullopt;
}

// ---- BacklightSource ----

BacklightSource::BacklightSource(Options options) : options_(std::move(options)) {}

std::optional<std::string> BacklightSource::chosen() const {
    struct Candidate {
        int rank;
        std::string name;
        bool operator<(const Candidate& o) const { return rank != o.rank ? rank < o.rank : name < o.name; }
    };
    std::vector<Candidate> found;
    std::error_code ec;
    for (fs::directory_iterator it(options_.root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto max = readNumber(it->path() / "max_brightness");
        if (!max || *max == 0) continue;
        found.push_back({typeRank(readType(it->path())), it->path().filename().string()});
    }
    if (found.empty()) return std::nullopt;
    return std::min_element(found.begin(), found.end())->name;
}

std::vector<std::shared_ptr<DDCDisplay>> BacklightSource::displays() const {
    std::vector<std::shared_ptr<DDCDisplay>> result;
    const auto device = chosen();
    if (!device) return result;
    DisplayInfo info{idFor(*device), options_.name.empty() ? "Display" : options_.name, 0, 0, 0};
    result.push_back(std::make_shared<BacklightDisplay>(std::move(info), options_.root / *device, options_.writer));
    return result;
}

}  // namespace kestrovane
