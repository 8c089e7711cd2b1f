#include "host/mac_controls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "unit/host/fake_audio.h"

namespace kestrovane {
namespace {

using test::FakeAudioSystem;
using test::FakeProperty;

constexpr auto volm = AudioSelector::volumeScalar;
constexpr auto mute = AudioSelector::mute;

class RecordingPower final : public PowerBackend {
public:
    std::uint32_t nextId = 7;  // 0 makes creation fail
    std::vector<std::string> created;
    std::vector<std::uint32_t> released;
    std::vector<std::string> activity;

    std::uint32_t createAssertion(std::string_view name) override {
        created.emplace_back(name);
        return nextId;
    }
    void releaseAssertion(std::uint32_t id) override { released.push_back(id); }
    void declareUserActivity(std::string_view name) override { activity.emplace_back(name); }
};

class RecordingSleeper final : public DisplaySleeper {
public:
    int calls = 0;
    bool works = true;
    bool sleepDisplays() override {
        ++calls;
        return works;
    }
};

struct Rig {
    test::TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    FakeAudioSystem audio;
    RecordingPower power;
    RecordingSleeper sleeper;
    MacControls controls{audio, power, sleeper, defaults};
};

FakeProperty reading(float v) {
    return FakeProperty{.floatValue = v};
}

struct VolumeCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, FakeProperty>> elements;  // 'volm' elements of the device
    std::optional<int> expected;
    std::vector<std::uint32_t> elementsRead;
};

TEST(MacControlsVolume, ReadsMainElementElseAveragesChannels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<VolumeCase> cases = {
        {"main 0.125 rounds half up", {{0, reading(0.125F)}}, 13, {0}},
        {"main wins over differing channels", {{0, reading(0.5F)}, {1, reading(0.9F)}, {2, reading(0.1F)}}, 50, {0}},
        {"channels 0.5 and 0.25 give 37.5 -> 38", {{1, reading(0.5F)}, {2, reading(0.25F)}}, 38, {1, 2}},
        {"channels 0.5 and 0.255", {{1, reading(0.5F)}, {2, reading(0.255F)}}, 38, {1, 2}},
        {"unreadable main falls back to channels",
         {{0, FakeProperty{.readable = false}}, {1, reading(0.2F)}, {2, reading(0.4F)}},
         30,
         {0, 1, 2}},
        {"main present but not declared",
         {{0, FakeProperty{.has = false, .floatValue = 0.9F}}, {1, reading(0.6F)}},
         60,
         {1}},
        {"one readable channel is the mean", {{1, FakeProperty{.readable = false}}, {2, reading(0.7F)}}, 70, {1, 2}},
        {"above full scale is not clamped", {{0, reading(1.5F)}}, 150, {0}},
        {"negative halves round away from zero", {{0, reading(-0.125F)}}, -13, {0}},
        {"no volume property", {}, std::nullopt, {}},
        {"nothing readable",
         {{0, FakeProperty{.readable = false}}, {1, FakeProperty{.readable = false}}},
         std::nullopt,
         {0, 1}},
        {"NaN is no reading", {{0, reading(nan)}}, std::nullopt, {0}},
        {"absurd scalar is no reading", {{0, reading(1e30F)}}, std::nullopt, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const auto& [element, p] : c.elements) rig.audio.set(volm, element, p);
        EXPECT_EQ(rig.controls.volume(), c.expected);
        std::vector<std::uint32_t> read;
        for (const auto& a : rig.audio.reads) read.push_back(a.element);
        EXPECT_EQ(read, c.elementsRead);
        EXPECT_TRUE(rig.audio.writes.empty());
    }
}

TEST(MacControlsVolume, NoDefaultDeviceGivesNothingAndWritesNothing) {
    Rig rig;
    rig.audio.set(volm, 0, reading(0.5F));
    rig.audio.set(mute, 0, FakeProperty{.u32Value = 1});
    rig.audio.device.reset();
    EXPECT_EQ(rig.controls.volume(), std::nullopt);
    EXPECT_EQ(rig.controls.muted(), std::nullopt);
    EXPECT_FALSE(rig.controls.setVolume(50));
    EXPECT_FALSE(rig.controls.setMuted(true));
    EXPECT_TRUE(rig.audio.writes.empty());
}

TEST(MacControlsVolume, LooksUpTheDefaultDeviceOnEveryCall) {
    Rig rig;
    rig.audio.set(volm, 0, reading(0.5F));
    EXPECT_EQ(rig.controls.volume(), 50);
    rig.audio.device = 43;  // the user switched outputs; the old id now has no properties
    EXPECT_EQ(rig.controls.volume(), 50);
    EXPECT_TRUE(rig.controls.setVolume(10));
    EXPECT_EQ(rig.audio.writes.back().device, 43U);
    EXPECT_EQ(rig.audio.defaultDeviceLookups, 3);
}

struct SetVolumeCase {
    const char* name;
    std::int64_t percent;
    std::vector<std::pair<std::uint32_t, FakeProperty>> elements;
    bool expected;
    std::vector<std::uint32_t> elementsWritten;
    float scalar;
};

TEST(MacControlsSetVolume, ClampsAndWritesElementsInOrder) {
    const FakeProperty ok{};
    const FakeProperty rejects{.acceptsWrites = false};
    const FakeProperty readOnly{.settable = false};
    const FakeProperty queryFails{.settable = std::nullopt};
    const FakeProperty undeclared{.has = false};
    const std::vector<SetVolumeCase> cases = {
        {"37 writes 0.37 to the main element only", 37, {{0, ok}, {1, ok}, {2, ok}}, true, {0}, 0.37F},
        {"150 clamps to 1.0", 150, {{0, ok}}, true, {0}, 1.0F},
        {"-5 clamps to 0.0", -5, {{0, ok}}, true, {0}, 0.0F},
        {"a huge value clamps to 1.0", std::int64_t{1} << 40, {{0, ok}}, true, {0}, 1.0F},
        {"main rejects: channels are tried", 50, {{0, rejects}, {1, ok}, {2, ok}}, true, {0, 1, 2}, 0.5F},
        {"only channels settable: both written", 20, {{0, readOnly}, {1, ok}, {2, ok}}, true, {1, 2}, 0.2F},
        {"either channel succeeding is enough", 20, {{1, rejects}, {2, ok}}, true, {1, 2}, 0.2F},
        {"first channel alone", 20, {{1, ok}, {2, rejects}}, true, {1, 2}, 0.2F},
        {"failing settable query skips the element", 80, {{0, queryFails}, {1, ok}}, true, {1}, 0.8F},
        {"undeclared main is skipped", 80, {{0, undeclared}, {2, ok}}, true, {2}, 0.8F},
        {"nothing settable", 50, {{0, readOnly}, {1, readOnly}, {2, readOnly}}, false, {}, 0.0F},
        {"no volume property at all", 50, {}, false, {}, 0.0F},
        {"every write rejected", 50, {{0, rejects}, {1, rejects}, {2, rejects}}, false, {0, 1, 2}, 0.5F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const auto& [element, p] : c.elements) rig.audio.set(volm, element, p);
        EXPECT_EQ(rig.controls.setVolume(c.percent), c.expected);
        std::vector<std::uint32_t> written;
        for (const auto& w : rig.audio.writes) {
            written.push_back(w.address.element);
            EXPECT_EQ(w.address.selector, volm);
            EXPECT_EQ(w.address.scope, AudioScope::output);
            EXPECT_EQ(w.floatValue, c.scalar);  // exactly the 32-bit float percent / 100
        }
        EXPECT_EQ(written, c.elementsWritten);
    }
}

TEST(MacControlsMute, ReadsAndWritesElementZero) {
    struct Case {
        const char* name;
        std::optional<FakeProperty> property;
        std::optional<bool> muted;
        bool setResult;
    };
    const std::vector<Case> cases = {
        {"muted", FakeProperty{.u32Value = 1}, true, true},
        {"any non-zero value is muted", FakeProperty{.u32Value = 7}, true, true},
        {"not muted", FakeProperty{.u32Value = 0}, false, true},
        {"no mute property is nothing, not false", std::nullopt, std::nullopt, false},
        {"unreadable", FakeProperty{.readable = false}, std::nullopt, true},
        {"write rejected", FakeProperty{.acceptsWrites = false}, false, false},
        // Mute is written without asking whether it is settable.
        {"settable query would say no", FakeProperty{.settable = false}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.property) rig.audio.set(mute, 0, *c.property);
        rig.audio.set(mute, 1, FakeProperty{.u32Value = 1});  // channel mutes are never consulted
        EXPECT_EQ(rig.controls.muted(), c.muted);
        for (bool on : {true, false}) {
            rig.audio.writes.clear();
            EXPECT_EQ(rig.controls.setMuted(on), c.setResult);
            if (c.property) {
                ASSERT_EQ(rig.audio.writes.size(), 1U);
                EXPECT_EQ(rig.audio.writes[0].address, (AudioAddress{mute, AudioScope::output, 0}));
                EXPECT_EQ(rig.audio.writes[0].u32Value, on ? 1U : 0U);
            } else {
                EXPECT_TRUE(rig.audio.writes.empty());
            }
        }
    }
}

TEST(MacControlsKeepAwake, HoldsOneAssertionAndStoresOnlyRealChanges) {
    Rig rig;
    EXPECT_FALSE(rig.controls.isKeepingAwake());

    rig.controls.setKeepAwake(true);
    EXPECT_TRUE(rig.controls.isKeepingAwake());
    EXPECT_EQ(rig.power.created, std::vector<std::string>{"リモコンの設定で画面を消さない"});
    EXPECT_EQ(rig.defaults.boolean("keepAwake"), true);

    // A second "on" must neither create nor store: a marker in the store survives it.
    rig.defaults.setString("keepAwake", "untouched");
    rig.controls.setKeepAwake(true);
    EXPECT_EQ(rig.power.created.size(), 1U);
    EXPECT_EQ(rig.defaults.string("keepAwake"), "untouched");

    rig.controls.setKeepAwake(false);
    EXPECT_FALSE(rig.controls.isKeepingAwake());
    EXPECT_EQ(rig.power.released, std::vector<std::uint32_t>{7});
    EXPECT_EQ(rig.defaults.boolean("keepAwake"), false);

    rig.defaults.setString("keepAwake", "untouched");
    rig.controls.setKeepAwake(false);
    EXPECT_EQ(rig.power.released.size(), 1U);
    EXPECT_EQ(rig.defaults.string("keepAwake"), "untouched");

    // The stored choice reaches the disk, so the next run restores it.
    rig.controls.setKeepAwake(true);
    Defaults reopened(rig.defaults.file());
    EXPECT_EQ(reopened.boolean("keepAwake"), true);
}

TEST(MacControlsKeepAwake, FailedCreationStaysOffButStoresTheChoice) {
    Rig rig;
    rig.power.nextId = 0;
    EXPECT_FALSE(rig.controls.setKeepAwake(true)) << "no inhibitor was taken";
    EXPECT_FALSE(rig.controls.isKeepingAwake());
    EXPECT_EQ(rig.defaults.boolean("keepAwake"), true);

    // Nothing is held, so nothing is released; but the user's "off" is stored, or the next start
    // would turn keep-awake on again.
    EXPECT_TRUE(rig.controls.setKeepAwake(false)) << "off is off, held or not";
    EXPECT_TRUE(rig.power.released.empty());
    EXPECT_EQ(rig.defaults.boolean("keepAwake"), false);

    rig.power.nextId = 9;  // the next "on" tries again
    EXPECT_TRUE(rig.controls.setKeepAwake(true));
    EXPECT_TRUE(rig.controls.setKeepAwake(true)) << "already held";
    EXPECT_TRUE(rig.controls.isKeepingAwake());
    EXPECT_EQ(rig.power.created.size(), 2U);
}

TEST(MacControlsKeepAwake, StateIsReadableFromAnotherThreadWhileToggled) {
    Rig rig;
    std::atomic<bool> stop{false};
    std::atomic<int> seenOn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (rig.controls.isKeepingAwake()) seenOn.fetch_add(1);
        }
    });
    for (int i = 0; i < 200; ++i) rig.controls.setKeepAwake(i % 2 == 0);
    stop.store(true);
    reader.join();
    EXPECT_FALSE(rig.controls.isKeepingAwake());
    EXPECT_EQ(rig.power.created.size(), 100U);
    EXPECT_EQ(rig.power.released.size(), 100U);
}

TEST(MacControls, SleepAndWakeGoToTheirBackends) {
    Rig rig;
    EXPECT_TRUE(rig.controls.displaySleep());
    rig.sleeper.works = false;
    EXPECT_FALSE(rig.controls.displaySleep()) << "a session without a way to sleep the displays";
    EXPECT_EQ(rig.sleeper.calls, 2);
    rig.controls.declareUserActivity();
    EXPECT_EQ(rig.power.activity, std::vector<std::string>{"リモコンから画面をつける"});
    EXPECT_TRUE(rig.power.created.empty());

    MacControls::setShared(&rig.controls);
    EXPECT_EQ(&MacControls::shared(), &rig.controls);
    MacControls::setShared(nullptr);
}

}  // namespace
}  // namespace kestrovane
