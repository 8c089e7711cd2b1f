// The laptop's built-in panel: which backlight folder is taken, how it reads and writes, what the
// display service makes of it, and logind's SetBrightness as the fake logind on a private bus
// receives it.

#include "discovery/backlight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display/display_service.h"
#include "platform/defaults.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "unit/host/child_process.h"
#include "unit/host/private_bus.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// What logind was asked; `fails` makes every call fail.
class RecordingWriter final : public BacklightWriter {
public:
    bool setBrightness(const std::string& name, std::uint32_t value, std::string* why) override {
        calls.emplace_back(name, value);
        if (fails && why) *why = "no session";
        return !fails;
    }
    std::vector<std::pair<std::string, std::uint32_t>> calls;
    bool fails = false;
};

// A /sys/class/backlight under a temporary folder.
class BacklightTree {
public:
    fs::path root() const { return dir_ / "sys" / "class" / "backlight"; }

    // A backlight folder; an absent value leaves its file out.
    void add(const std::string& name, std::optional<std::string> type, std::optional<std::string> max,
             std::optional<std::string> brightness, std::optional<std::string> actual = std::nullopt) {
        const fs::path folder = root() / name;
        fs::create_directories(folder);
        if (type) writeText(folder / "type", *type + "\n");
        if (max) writeText(folder / "max_brightness", *max + "\n");
        if (brightness) writeText(folder / "brightness", *brightness + "\n");
        if (actual) writeText(folder / "actual_brightness", *actual + "\n");
    }

    BacklightSource source(std::shared_ptr<BacklightWriter> writer = nullptr) const {
        return BacklightSource({root(), "内蔵ディスプレイ", std::move(writer)});
    }

private:
    test::TempDir dir_;
};

TEST(BacklightSource, TakesOneBacklightByTheKernelsOrderOfPreference) {
    struct Folder {
        std::string name, type, max;
    };
    struct Case {
        const char* what;
        std::vector<Folder> folders;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"none at all", {}, std::nullopt},
        {"the graphics driver's only", {{"intel_backlight", "raw", "19393"}}, "intel_backlight"},
        {"firmware before raw (an older ACPI laptop offers both)",
         {{"intel_backlight", "raw", "19393"}, {"acpi_video0", "firmware", "100"}},
         "acpi_video0"},
        {"platform before raw",
         {{"amdgpu_bl0", "raw", "255"}, {"thinkpad_screen", "platform", "15"}},
         "thinkpad_screen"},
        {"by name within one type", {{"amdgpu_bl1", "raw", "255"}, {"amdgpu_bl0", "raw", "255"}}, "amdgpu_bl0"},
        {"a zero maximum is no backlight",
         {{"acpi_video0", "firmware", "0"}, {"intel_backlight", "raw", "937"}},
         "intel_backlight"},
        {"an unreadable maximum is no backlight", {{"acpi_video0", "firmware", "lots"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        BacklightTree tree;
        fs::create_directories(tree.root());
        for (const Folder& f : c.folders) tree.add(f.name, f.type, f.max, "1");
        EXPECT_EQ(tree.source().chosen(), c.chosen) << c.what;
        const auto displays = tree.source().displays();
        ASSERT_EQ(displays.size(), c.chosen ? 1u : 0u) << c.what;
        if (c.chosen) {
            EXPECT_EQ(displays[0]->info().id, "backlight-" + *c.chosen) << c.what;
            EXPECT_EQ(displays[0]->info().name, "内蔵ディスプレイ") << c.what;
        }
    }
    // A machine without the class folder at all (a desktop) has none either.
    EXPECT_FALSE(BacklightSource({"/nonexistent/sys/class/backlight", "x", nullptr}).chosen());
}

TEST(BacklightSource, IdsCannotBeMistakenForMonitorsIds) {
    EXPECT_TRUE(BacklightSource::isBacklightId(BacklightSource::idFor("intel_backlight")));
    for (const char* monitor : {"10ac-a0c3-00000001", "unknown-0", "0000-0000-00000000-1"})
        EXPECT_FALSE(BacklightSource::isBacklightId(monitor)) << monitor;
}

TEST(BacklightDisplay, ReadsBrightnessAndWritesOnlyThroughTheWriter) {
    BacklightTree tree;
    tree.add("intel_backlight", "raw", "19393", "9000", "8990");
    auto writer = std::make_shared<RecordingWriter>();
    auto display = tree.source(writer).displays().at(0);

    const auto read = display->get(0x10);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.reading, (DDCDisplay::Reading{9000, 19393}));
    EXPECT_EQ(display->get(0x12).error, VCPError::unsupported);
    EXPECT_EQ(display->capabilities(), std::string(BacklightDisplay::kCapabilities));

    EXPECT_EQ(display->set(0x10, 300, true), std::nullopt);
    ASSERT_EQ(writer->calls.size(), 1u);
    EXPECT_EQ(writer->calls[0], (std::pair<std::string, std::uint32_t>{"intel_backlight", 300}));
    EXPECT_EQ(display->set(0x12, 3), VCPError::unsupported);
    EXPECT_EQ(writer->calls.size(), 1u);

    writer->fails = true;
    EXPECT_EQ(display->set(0x10, 301), VCPError::noReply);
    // It never touched a DDC/CI link.
    EXPECT_EQ(display->link().transactions(), 0u);
}

TEST(BacklightDisplay, FallsBackToActualBrightnessAndSaysNoReplyWhenTheFolderIsGone) {
    BacklightTree tree;
    tree.add("acpi_video0", "firmware", "100", std::nullopt, "42");
    auto display = tree.source().displays().at(0);
    EXPECT_EQ(display->get(0x10).reading, (DDCDisplay::Reading{42, 100}));
    fs::remove_all(tree.root() / "acpi_video0");
    EXPECT_EQ(display->get(0x10).error, VCPError::noReply);
}

// The display service treats the panel like any monitor: brightness with its maximum in the
// state, a set within the maximum reaches logind, one above it does not.
TEST(BacklightDisplay, TheDisplayServiceShowsAndSetsIt) {
    BacklightTree tree;
    tree.add("intel_backlight", "raw", "937", "400");
    auto writer = std::make_shared<RecordingWriter>();
    const BacklightSource source = tree.source(writer);
    test::TempDir dir;
    Defaults defaults(dir / "defaults.json");
    test::ManualQueue queue;
    DisplayService service([&source] { return source.displays(); }, defaults, queue);

    service.refresh(false);
    queue.drain();
    std::vector<DisplayState> states;
    service.states([&](std::vector<DisplayState> s) { states = std::move(s); });
    queue.drain();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].id, "backlight-intel_backlight");
    ASSERT_EQ(states[0].features.size(), 1u);
    EXPECT_EQ(states[0].features[0].code, 16);
    EXPECT_TRUE(states[0].features[0].values.empty());
    EXPECT_EQ(states[0].values, (DisplayService::Values{{"16", 400}}));
    EXPECT_EQ(states[0].maxes, (DisplayService::Values{{"16", 937}}));
    EXPECT_FALSE(states[0].status.has_value());

    std::vector<std::optional<DisplayError>> answers;
    auto set = [&](std::int64_t code, std::int64_t value) {
        service.set("backlight-intel_backlight", code, value, [&](auto e) { answers.push_back(std::move(e)); });
        queue.drain();
        return answers.back();
    };
    EXPECT_EQ(set(16, 500), std::nullopt);
    EXPECT_EQ(set(16, 938)->kind, DisplayError::Kind::outOfRange);
    EXPECT_EQ(set(18, 50)->kind, DisplayError::Kind::unsupported);
    ASSERT_EQ(writer->calls.size(), 1u);
    EXPECT_EQ(writer->calls[0].second, 500u);
}

// logind's own call, received by the fake logind on a private bus.
class LogindWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::havePythonDbus())
            GTEST_SKIP() << "needs /usr/bin/dbus-daemon and /usr/bin/python3 with python3-dbus";
        auto bus = test::startPrivateBus(dir_.path());
        ASSERT_TRUE(bus.has_value()) << "private dbus-daemon did not start";
        bus_ = std::move(bus->process);
        address_ = bus->address;
    }
    void TearDown() override {
        if (fake_) fake_->stop();
        if (bus_) bus_->stop();
    }
    void startFake(bool refuse) {
        std::vector<std::string> argv{
            "/usr/bin/python3", KV_FAKES_DIR "/fake_power_services.py", "--log", log(), "--logind-bus", address_};
        if (refuse) argv.push_back("--refuse-brightness");
        fake_ = std::make_unique<test::ChildProcess>(argv);
        ASSERT_EQ(fake_->readLine(), std::string("ready"));
    }
    std::string log() const { return (dir_ / "calls.jsonl").string(); }
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    test::TempDir dir_;
    std::unique_ptr<test::ChildProcess> bus_;
    std::unique_ptr<test::ChildProcess> fake_;
    std::string address_;
};

TEST_F(LogindWriterTest, CallsSetBrightnessOnTheCallersSession) {
    startFake(false);
    LogindBacklightWriter writer({.systemBus = address_});
    std::string why;
    ASSERT_TRUE(writer.setBrightness("intel_backlight", 300, &why)) << why;
    ASSERT_TRUE(writer.setBrightness("intel_backlight", 0, &why)) << why;
    const auto got = calls();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["call"], "Session.SetBrightness");
    EXPECT_EQ(got[0]["subsystem"], "backlight");
    EXPECT_EQ(got[0]["name"], "intel_backlight");
    EXPECT_EQ(got[0]["brightness"], 300);
    EXPECT_EQ(got[1]["brightness"], 0);
}

TEST_F(LogindWriterTest, ARefusalOrNoBusIsAFailureWithItsReason) {
    startFake(true);
    LogindBacklightWriter writer({.systemBus = address_});
    std::string why;
    EXPECT_FALSE(writer.setBrightness("intel_backlight", 300, &why));
    EXPECT_NE(why.find("session"), std::string::npos) << why;

    LogindBacklightWriter nowhere({.systemBus = "unix:path=/nonexistent/kestrovane/bus"});
    why.clear();
    EXPECT_FALSE(nowhere.setBrightness("intel_backlight", 300, &why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace kestrovane
