#include "host/host_controls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_volume.h"
#include "fakes/recording_power.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::FakeVolume;
using test::RecordingPower;

struct Rig {
    test::TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    FakeVolume output;
    RecordingPower power;
    HostControls controls{output, power, defaults};
};

TEST(MacControlsVolume, RoundsHalvesAwayFromZeroAndNeverGuesses) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Available<double> level;
        std::optional<int> expected;
    };
    const std::vector<Case> cases = {
        {"whole percent", 64.0, 64},
        {"silence", 0.0, 0},
        {"12.5 rounds up", 12.5, 13},
        {"37.5 rounds up", 37.5, 38},
        {"just below a half rounds down", 37.4999, 37},
        {"a raw level a hair below a written 37", 36.99951171875, 37},
        {"above full scale is not clamped", 150.0, 150},
        {"negative halves round away from zero", -12.5, -13},
        {"NaN is no reading", nan, std::nullopt},
        {"infinity is no reading", inf, std::nullopt},
        {"an absurd level is no reading", 1e30, std::nullopt},
        {"an unreadable output is nothing", Unavailable{"no sound server found"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.output.level = c.level;
        EXPECT_EQ(rig.controls.volume(), c.expected);
        const Available<int> reading = rig.controls.volumeReading();
        EXPECT_EQ(reading.value(), c.expected);
        EXPECT_EQ(reading.whyNot().empty(), c.expected.has_value()) << "a missing volume always says why";
        EXPECT_TRUE(rig.output.volumeWrites.empty());
    }
}

TEST(MacControlsVolume, TheOutputsReasonReachesTheCallerAndEveryReadAsksAgain) {
    Rig rig;
    rig.output.level = Unavailable{"the sound server has no default output"};
    EXPECT_EQ(rig.controls.volumeReading().whyNot(), "the sound server has no default output");
    // The user plugged in headphones: nothing was kept from the read before.
    rig.output.level = 20.0;
    EXPECT_EQ(rig.controls.volume(), 20);
    rig.output.level = 45.0;
    EXPECT_EQ(rig.controls.volume(), 45);
    EXPECT_EQ(rig.output.reads, 3);
}

TEST(MacControlsSetVolume, ClampsToWholePercentWithinTheScale) {
    struct Case {
        const char* name;
        std::int64_t percent;
        double written;
    };
    const std::vector<Case> cases = {
        {"37", 37, 37.0},
        {"0", 0, 0.0},
        {"100", 100, 100.0},
        {"150 clamps to 100", 150, 100.0},
        {"-5 clamps to 0", -5, 0.0},
        {"a huge value clamps to 100", std::int64_t{1} << 40, 100.0},
        {"the smallest value clamps to 0", std::numeric_limits<std::int64_t>::min(), 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        EXPECT_TRUE(rig.controls.setVolume(c.percent));
        EXPECT_EQ(rig.output.volumeWrites, std::vector<double>{c.written});
        EXPECT_EQ(rig.controls.volume(), static_cast<int>(c.written)) << "read back as written";
    }
}

TEST(MacControlsSetVolume, AnOutputThatRefusesIsFalse) {
    Rig rig;
    rig.output.volumeWrite = Unavailable{"the sound server refused the volume"};
    EXPECT_FALSE(rig.controls.setVolume(30));
    EXPECT_EQ(rig.output.volumeWrites, std::vector<double>{30.0});
    EXPECT_EQ(rig.controls.volume(), 50) << "the level stays where it was";
    rig.output.volumeWrite = Unavailable{"no sound server found"};
    rig.output.level = Unavailable{"no sound server found"};
    EXPECT_FALSE(rig.controls.setVolume(30));
}

TEST(MacControlsMute, ReadsAndWritesTheOutputsMute) {
    struct Case {
        const char* name;
        Available<bool> mute;
        Outcome write;
        std::optional<bool> muted;
        bool setResult;
    };
    const std::vector<Case> cases = {
        {"muted", true, Done{}, true, true},
        {"not muted", false, Done{}, false, true},
        {"unreadable mute is nothing, not false", Unavailable{"no sound server found"}, Done{}, std::nullopt, true},
        {"write refused", false, Unavailable{"the sound server refused the mute"}, false, false},
        {"no output at all", Unavailable{"the sound server has no default output"},
         Unavailable{"the sound server has no default output"}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.output.mute = c.mute;
        rig.output.muteWrite = c.write;
        EXPECT_EQ(rig.controls.muted(), c.muted);
        EXPECT_EQ(rig.controls.mutedReading().whyNot().empty(), c.muted.has_value());
        for (bool on : {true, false}) EXPECT_EQ(rig.controls.setMuted(on), c.setResult);
        EXPECT_EQ(rig.output.muteWrites, (std::vector<bool>{true, false}));
    }
}

TEST(MacControlsKeepAwake, HoldsOneAssertionAndStoresOnlyRealChanges) {
    Rig rig;
    EXPECT_FALSE(rig.controls.isKeepingAwake());

    rig.controls.setKeepAwake(true);
    EXPECT_TRUE(rig.controls.isKeepingAwake());
    EXPECT_EQ(rig.power.keepAwakeReasons, std::vector<std::string>{"リモコンの設定で画面を消さない"});
    EXPECT_EQ(rig.defaults.boolean("keepAwake"), true);

    // A second "on" must neither create nor store: a marker in the store survives it.
    rig.defaults.setString("keepAwake", "untouched");
    rig.controls.setKeepAwake(true);
    EXPECT_EQ(rig.power.keepAwakeReasons.size(), 1U);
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
    rig.power.keepAwakeWorks = false;
    EXPECT_FALSE(rig.controls.setKeepAwake(true)) << "no inhibitor was taken";
    EXPECT_FALSE(rig.controls.isKeepingAwake());
    EXPECT_EQ(rig.defaults.boolean("keepAwake"), true);

    // Nothing is held, so nothing is released; but the user's "off" is stored, or the next start
    // would turn keep-awake on again.
    EXPECT_TRUE(rig.controls.setKeepAwake(false)) << "off is off, held or not";
    EXPECT_TRUE(rig.power.released.empty());
    EXPECT_EQ(rig.defaults.boolean("keepAwake"), false);

    rig.power.keepAwakeWorks = true;  // the next "on" tries again
    EXPECT_TRUE(rig.controls.setKeepAwake(true));
    EXPECT_TRUE(rig.controls.setKeepAwake(true)) << "already held";
    EXPECT_TRUE(rig.controls.isKeepingAwake());
    EXPECT_EQ(rig.power.keepAwakeReasons.size(), 2U);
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
    EXPECT_EQ(rig.power.keepAwakeReasons.size(), 100U);
    EXPECT_EQ(rig.power.released.size(), 100U);
}

TEST(HostControls, SleepAndWakeGoToThePowerControl) {
    Rig rig;
    EXPECT_TRUE(rig.controls.displaySleep());
    rig.power.sleepWorks = false;
    EXPECT_FALSE(rig.controls.displaySleep()) << "a session without a way to sleep the displays";
    EXPECT_EQ(rig.power.sleeps, 2);

    EXPECT_TRUE(rig.controls.declareUserActivity());
    rig.power.wakeWorks = false;
    EXPECT_FALSE(rig.controls.declareUserActivity()) << "nobody took the user activity";
    EXPECT_EQ(rig.power.wakeReasons,
              (std::vector<std::string>{"リモコンから画面をつける", "リモコンから画面をつける"}));
    EXPECT_TRUE(rig.power.keepAwakeReasons.empty());
}

}  // namespace
}  // namespace kestrovane
