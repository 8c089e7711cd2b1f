#include "app/app_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using namespace std::chrono_literals;

// Records every action the lifecycle takes, with the virtual time it was taken at.
struct Recorder {
    test::ManualQueue queue;
    std::vector<std::string> calls;
    std::vector<std::chrono::milliseconds> refreshTimes;
    bool registrationSucceeds = true;
    // The flag as the registration saw it, to check that it was written first.
    std::optional<bool> didFirstRunAtRegistration;
    // A stand-in for the server's listener: a start that fails leaves none.
    bool startFails = false;
    bool listening = false;

    AppLifecycle::Actions actions(Defaults& defaults, bool withAutostart = true) {
        AppLifecycle::Actions a;
        a.refresh = [this](bool full) {
            calls.push_back(full ? "refresh(full)" : "refresh");
            refreshTimes.push_back(queue.now());
        };
        a.startServer = [this] {
            calls.push_back("start");
            listening = !startFails;
        };
        a.restartServer = [this] {
            calls.push_back("restart");
            listening = true;
        };
        a.setKeepAwake = [this](bool on) { calls.push_back(on ? "keepAwake(true)" : "keepAwake(false)"); };
        a.observeSystemEvents = [this] { calls.push_back("observe"); };
        if (withAutostart) {
            a.registerAutostart = [this, &defaults] {
                calls.push_back("register");
                didFirstRunAtRegistration = defaults.boolean(AppLifecycle::didFirstRunKey);
                return registrationSucceeds;
            };
        }
        return a;
    }

    long count(const std::string& name) const { return std::count(calls.begin(), calls.end(), name); }

    // The manual queue moves its clock to the end of an advance before running what fell due, so
    // go in small steps where the time of each action matters.
    void advanceInSteps(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
        for (auto t = 0ms; t < total; t += step) queue.advance(step);
    }
};

class AppLifecycleTest : public ::testing::Test {
protected:
    std::unique_ptr<Defaults> openDefaults() { return std::make_unique<Defaults>(dir_ / "defaults.json"); }

    test::TempDir dir_;
    Recorder rec_;
};

TEST_F(AppLifecycleTest, FirstLaunchRunsTheStartUpStepsInOrder) {
    auto defaults = openDefaults();
    defaults->setBool("keepAwake", true);
    EXPECT_EQ(AppLifecycle::shared(), nullptr);
    {
        AppLifecycle lifecycle(rec_.actions(*defaults), *defaults, rec_.queue);
        EXPECT_EQ(AppLifecycle::shared(), nullptr) << "absent until start-up";
        lifecycle.launched();

        EXPECT_EQ(AppLifecycle::shared(), &lifecycle);
        EXPECT_EQ(rec_.calls, (std::vector<std::string>{"refresh", "start", "keepAwake(true)", "observe", "register"}));
        EXPECT_EQ(rec_.queue.pendingDelayed(), 0U) << "start-up schedules nothing";
    }
    EXPECT_EQ(AppLifecycle::shared(), nullptr) << "cleared when the lifecycle goes";
}

TEST_F(AppLifecycleTest, KeepAwakeIsRestoredOnlyWhenStoredTrue) {
    struct Case {
        const char* what;
        std::optional<Defaults::Value> stored;
        bool restored;
    };
    const std::vector<Case> cases = {
        {"true", Defaults::Value{true}, true},
        {"false", Defaults::Value{false}, false},
        {"absent", std::nullopt, false},
        {"not a boolean", Defaults::Value{std::string("true")}, false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        Defaults defaults(dir / "defaults.json");
        if (c.stored) {
            if (const bool* b = std::get_if<bool>(&*c.stored)) defaults.setBool("keepAwake", *b);
            if (const auto* s = std::get_if<std::string>(&*c.stored)) defaults.setString("keepAwake", *s);
        }
        Recorder rec;
        AppLifecycle lifecycle(rec.actions(defaults), defaults, rec.queue);
        lifecycle.launched();
        EXPECT_EQ(rec.count("keepAwake(true)"), c.restored ? 1 : 0) << c.what;
        EXPECT_EQ(rec.count("keepAwake(false)"), 0) << c.what << ": keep-awake is never switched off at start-up";
    }
}

TEST_F(AppLifecycleTest, AutostartIsRegisteredOnlyOnTheFirstLaunchEvenWhenThatFails) {
    {
        auto defaults = openDefaults();
        rec_.registrationSucceeds = false;
        AppLifecycle lifecycle(rec_.actions(*defaults), *defaults, rec_.queue);
        lifecycle.launched();
        EXPECT_EQ(rec_.count("register"), 1);
        EXPECT_EQ(rec_.didFirstRunAtRegistration, true) << "the flag is written before the attempt";
    }
    // The second launch reads the flag from disk; the login item is off (the first attempt failed,
    // or the user turned it off), and still nothing is registered.
    auto defaults = openDefaults();
    EXPECT_EQ(defaults->boolean(AppLifecycle::didFirstRunKey), true);
    Recorder second;
    AppLifecycle lifecycle(second.actions(*defaults), *defaults, second.queue);
    lifecycle.launched();
    EXPECT_EQ(second.count("register"), 0);
    EXPECT_EQ(second.calls, (std::vector<std::string>{"refresh", "start", "observe"}));
}

TEST_F(AppLifecycleTest, AShellWithoutAutostartLeavesTheFirstRunToOneThatHasIt) {
    auto defaults = openDefaults();
    {
        AppLifecycle headless(rec_.actions(*defaults, false), *defaults, rec_.queue);
        headless.launched();
        EXPECT_FALSE(defaults->contains(AppLifecycle::didFirstRunKey));
    }
    Recorder tray;
    AppLifecycle lifecycle(tray.actions(*defaults), *defaults, tray.queue);
    lifecycle.launched();
    EXPECT_EQ(tray.count("register"), 1);
    EXPECT_EQ(defaults->boolean(AppLifecycle::didFirstRunKey), true);
}

TEST_F(AppLifecycleTest, AScreenChangeRefreshesOnceTwoSecondsLater) {
    auto defaults = openDefaults();
    defaults->setBool(AppLifecycle::didFirstRunKey, true);
    AppLifecycle lifecycle(rec_.actions(*defaults), *defaults, rec_.queue);
    lifecycle.launched();
    rec_.calls.clear();
    rec_.refreshTimes.clear();

    lifecycle.screensChanged();
    rec_.queue.advance(1999ms);
    EXPECT_TRUE(rec_.calls.empty());
    rec_.queue.advance(1ms);
    EXPECT_EQ(rec_.calls, std::vector<std::string>{"refresh"});
    rec_.queue.advance(60s);
    EXPECT_EQ(rec_.calls, std::vector<std::string>{"refresh"}) << "exactly one refresh";
}

TEST_F(AppLifecycleTest, QuickScreenChangesAreNotCoalesced) {
    auto defaults = openDefaults();
    AppLifecycle lifecycle(rec_.actions(*defaults, false), *defaults, rec_.queue);

    lifecycle.screensChanged();
    rec_.advanceInSteps(300ms);
    lifecycle.screensChanged();
    rec_.advanceInSteps(300ms);
    lifecycle.screensChanged();
    rec_.advanceInSteps(10s);

    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"refresh", "refresh", "refresh"}));
    EXPECT_EQ(rec_.refreshTimes, (std::vector<std::chrono::milliseconds>{2000ms, 2300ms, 2600ms}))
        << "each 2.0 s after its own notification";
}

TEST_F(AppLifecycleTest, WakeRefreshesThenRestartsTheServerThreeSecondsLater) {
    auto defaults = openDefaults();
    rec_.startFails = true;
    AppLifecycle lifecycle(rec_.actions(*defaults, false), *defaults, rec_.queue);
    lifecycle.launched();
    ASSERT_FALSE(rec_.listening) << "the start-up start failed";
    rec_.calls.clear();
    rec_.refreshTimes.clear();

    lifecycle.woke();
    rec_.queue.advance(2999ms);
    EXPECT_TRUE(rec_.calls.empty());
    rec_.queue.advance(1ms);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"refresh", "restart"}));
    EXPECT_TRUE(rec_.listening) << "a wake after a failed start still starts the server";
    EXPECT_EQ(rec_.refreshTimes, std::vector<std::chrono::milliseconds>{3000ms});

    lifecycle.woke();
    lifecycle.screensChanged();
    rec_.queue.advance(10s);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"refresh", "restart", "refresh", "refresh", "restart"}))
        << "the screen change (due at +2 s) runs before the second wake's work (due at +3 s)";
}

TEST_F(AppLifecycleTest, SleepQuietsTheDisplaysAndTheWakeRestoresThenCatchesUp) {
    auto defaults = openDefaults();
    auto actions = rec_.actions(*defaults, false);
    actions.displaysAsleep = [this](bool asleep) { rec_.calls.push_back(asleep ? "asleep" : "awake"); };
    actions.catchUpSchedules = [this] { rec_.calls.push_back("catchUp"); };
    AppLifecycle lifecycle(std::move(actions), *defaults, rec_.queue);
    lifecycle.launched();
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"refresh", "catchUp", "start", "observe"}));
    rec_.calls.clear();

    lifecycle.willSleep();
    EXPECT_EQ(rec_.calls, std::vector<std::string>{"asleep"}) << "at once: the displays go dark now";
    lifecycle.woke();
    rec_.queue.advance(2999ms);
    EXPECT_EQ(rec_.calls.size(), 1u) << "the monitors get their 3 s to come back first";
    rec_.queue.advance(1ms);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"asleep", "awake", "refresh", "restart", "catchUp"}));
}

TEST_F(AppLifecycleTest, DelayedWorkOfAGoneLifecycleDoesNothing) {
    auto defaults = openDefaults();
    {
        AppLifecycle lifecycle(rec_.actions(*defaults, false), *defaults, rec_.queue);
        lifecycle.screensChanged();
        lifecycle.woke();
    }
    rec_.queue.advance(10s);
    EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(AppLifecycleTest, ShowPairWindowGoesThroughTheShellsHook) {
    auto defaults = openDefaults();
    AppLifecycle lifecycle(rec_.actions(*defaults, false), *defaults, rec_.queue);
    lifecycle.showPairWindow();  // no hook yet: nothing to show it with

    int shown = 0;
    lifecycle.setPairWindowHook([&shown] { ++shown; });
    lifecycle.launched();
    ASSERT_NE(AppLifecycle::shared(), nullptr);
    AppLifecycle::shared()->showPairWindow();
    AppLifecycle::shared()->showPairWindow();
    EXPECT_EQ(shown, 2);
}

}  // namespace
}  // namespace kestrovane
