// Scenes applied and saved by name through the display service, and the schedules' timer with an
// injected clock: catch-up at start and wake, each event once.
#include "scenes/scene_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "protocol/error_texts.h"
#include "sim/simulated_monitor.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::FakeClock;
using test::ManualQueue;
using test::RecordingSleeper;
using test::TempDir;

SimMonitorConfig monitor() {
    SimMonitorConfig config;
    config.capabilities = "(vcp(10 12 14(05 06) 60(0F 11)))";
    config.values = {{0x10, {70, 100}}, {0x12, {50, 100}}, {0x14, {6, 12}}, {0x60, {0x0F, 0x11}}};
    return config;
}

TEST(SceneRunnerTest, SavesTheCurrentValuesAndAppliesThemBackByName) {
    TempDir dir;
    Defaults defaults(dir / "defaults.json");
    RecordingSleeper sleeper;
    ManualQueue queue;
    auto sim = std::make_shared<SimulatedMonitor>(monitor());
    DisplayService displays(
        [&] {
            return std::vector<std::shared_ptr<DDCDisplay>>{
                std::make_shared<DDCDisplay>(DisplayInfo{"m", "M", 0, 0, 0}, sim, sleeper)};
        },
        defaults, queue);
    SceneBook book(defaults);
    SceneRunner runner(book, displays, nullptr);
    displays.refresh(false);
    queue.drain();

    std::optional<SceneBook::Result> saved;
    runner.saveCurrent(" Work ", true, [&](SceneBook::Result r) { saved = r; });
    queue.drain();
    ASSERT_EQ(saved, SceneBook::Result::ok);
    EXPECT_EQ(book.find("Work")->monitors.at("m"), (Scene::Values{{0x10, 70}, {0x12, 50}, {0x14, 6}, {0x60, 0x0F}}));

    // Changed by hand, then the scene again: back to what was saved, written once each.
    displays.set("m", 0x10, 20, {});
    displays.set("m", 0x14, 5, {});
    queue.drain();
    std::optional<SceneRunner::Outcome> applied;
    runner.apply("Work", DisplayService::Origin::request, [&](SceneRunner::Outcome o) { applied = std::move(o); });
    queue.drain();
    ASSERT_TRUE(applied.has_value());
    EXPECT_TRUE(applied->ok);
    EXPECT_EQ(applied->displays.writes, 2);
    EXPECT_EQ(sim->currentValue(0x10), 70);
    EXPECT_EQ(sim->currentValue(0x14), 6);

    // An unknown name is answered at once, with the text phones are shown.
    std::optional<SceneRunner::Outcome> unknown;
    runner.apply("Cinema", DisplayService::Origin::request, [&](SceneRunner::Outcome o) { unknown = std::move(o); });
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->message, ErrorText::kNoSuchScene);
}

class ScheduleRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) savedTZ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        ScheduleRule work, night;
        work.minutes = 7 * 60;
        work.scene = "Work";
        night.minutes = 22 * 60;
        night.scene = "Night";
        ASSERT_TRUE(book.setRules({work, night}));
    }
    void TearDown() override {
        if (savedTZ) {
            setenv("TZ", savedTZ->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Wall clock and the queue's timers move together, as they do when nothing sleeps.
    void pass(double seconds) {
        clock.advance(seconds);
        queue.advance(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
    }
    // 11 March 2025 at hh:mm UTC.
    static double at(int hour, int minute) { return 1741651200.0 + hour * 3600.0 + minute * 60.0; }

    std::optional<std::string> savedTZ;
    TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    ScheduleBook book{defaults};
    ManualQueue queue;
    FakeClock clock{at(8, 0)};
    std::vector<std::string> applied;
    ScheduleRunner runner{book, [this](const std::string& s) { applied.push_back(s); }, queue, clock};
};

TEST_F(ScheduleRunnerTest, CatchUpAtStartThenEachEventOnce) {
    runner.catchUp();
    EXPECT_EQ(applied, std::vector<std::string>{"Work"}) << "08:00: this morning's rule is in force";
    EXPECT_EQ(runner.next()->at, at(22, 0));

    // Up to 21:59 nothing; the timers keep looking every minute at most.
    for (int i = 0; i < 13 * 60 + 59; ++i) pass(60);
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_GE(queue.pendingDelayed(), 1u);
    pass(60);
    EXPECT_EQ(applied, (std::vector<std::string>{"Work", "Night"})) << "22:00";
    // The rest of the night: never again until the next event.
    for (int i = 0; i < 8 * 60; ++i) pass(60);
    EXPECT_EQ(applied, (std::vector<std::string>{"Work", "Night"}));
    for (int i = 0; i < 60; ++i) pass(60);
    EXPECT_EQ(applied, (std::vector<std::string>{"Work", "Night", "Work"})) << "07:00 the next day";
}

TEST_F(ScheduleRunnerTest, ALateTimerAppliesOnlyTheLatestEventAndAWakeCatchesUpAgain) {
    clock.set(at(21, 0));
    runner.catchUp();
    ASSERT_EQ(applied, std::vector<std::string>{"Work"});
    // The computer slept from 21:00 to 09:00: the wall clock jumped, the timer fired late.
    clock.set(at(21, 0) + 12 * 3600);
    queue.advance(ScheduleRunner::kLongestWait);
    EXPECT_EQ(applied, (std::vector<std::string>{"Work", "Work"})) << "22:00 and 07:00 passed; 07:00 is the latest";
    // The wake's catch-up applies the scene in force once more (monitors may have reset).
    runner.catchUp();
    EXPECT_EQ(applied.size(), 3u);
    pass(60);
    EXPECT_EQ(applied.size(), 3u);
}

TEST_F(ScheduleRunnerTest, NewRulesDoNotFireForMomentsAlreadyPast) {
    runner.catchUp();
    ScheduleRule past, soon;
    past.minutes = 7 * 60 + 30;  // 07:30, half an hour ago
    past.scene = "Past";
    soon.minutes = 8 * 60 + 5;
    soon.scene = "Soon";
    ASSERT_TRUE(book.setRules({past, soon}));
    runner.rulesChanged();
    for (int i = 0; i < 4; ++i) pass(60);
    EXPECT_EQ(applied, std::vector<std::string>{"Work"});
    pass(60);
    EXPECT_EQ(applied, (std::vector<std::string>{"Work", "Soon"}));
}

}  // namespace
}  // namespace kestrovane
