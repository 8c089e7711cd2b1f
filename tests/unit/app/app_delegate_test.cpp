/*
 * Checks what an AppDelegate does at launch, on screen changes and on wake, and when. A Recorder
 * supplies the delegate's actions, which log their names instead of touching the system, and owns
 * the ManualQueue on which the delegate schedules delayed work. Nothing delayed runs until a test
 * advances that queue, so due times can be checked to the millisecond without waiting. Preferences
 * live in a file in a temporary directory; opening it again stands for a second launch. Delegates
 * are declared after the recorder and preferences they refer to, and so are destroyed first.
 */
#include "app/app_delegate.h"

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

// Records every action the delegate takes, with the virtual time it was taken at.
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

    // The callbacks hold this and, with a login item, a reference to defaults, so both must
    // outlive the delegate and the recorder must not move. Passing false leaves registerLoginItem
    // empty, as in a shell that has no login item.
    AppDelegate::Actions actions(Defaults& defaults, bool withLoginItem = true) {
        AppDelegate::Actions a;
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
            // Succeeds even with startFails set, so listening tells a restart from a start that
            // failed.
            listening = true;
        };
        a.setKeepAwake = [this](bool on) { calls.push_back(on ? "keepAwake(true)" : "keepAwake(false)"); };
        a.observeSystemEvents = [this] { calls.push_back("observe"); };
        if (withLoginItem) {
            a.registerLoginItem = [this, &defaults] {
                calls.push_back("register");
                // Reads the flag at the moment of registration; looking after launch could not
                // tell whether it was written before or after.
                didFirstRunAtRegistration = defaults.boolean(AppDelegate::didFirstRunKey);
                return registrationSucceeds;
            };
        }
        return a;
    }

    long count(const std::string& name) const { return std::count(calls.begin(), calls.end(), name); }

    // The manual queue moves its clock to the end of an advance before running what fell due, so
    // go in small steps where the time of each action matters.
    void advanceInSteps(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
        // A total that is not a multiple of the step is overrun: 250 ms in 100 ms steps moves the
        // clock 300 ms.
        for (auto t = 0ms; t < total; t += step) queue.advance(step);
    }
};

class AppDelegateTest : public ::testing::Test {
protected:
    std::unique_ptr<Defaults> openDefaults() { return std::make_unique<Defaults>(dir_ / "defaults.json"); }

    test::TempDir dir_;
    Recorder rec_;
};

TEST_F(AppDelegateTest, FirstLaunchRunsTheStartUpStepsInOrder) {
    auto defaults = openDefaults();
    // With nothing stored the keep-awake step would not appear, so this makes the full sequence
    // visible.
    defaults->setBool("keepAwake", true);
    EXPECT_EQ(AppDelegate::shared(), nullptr);
    {
        AppDelegate delegate(rec_.actions(*defaults), *defaults, rec_.queue);
        EXPECT_EQ(AppDelegate::shared(), nullptr) << "absent until start-up";
        delegate.applicationDidFinishLaunching();

        EXPECT_EQ(AppDelegate::shared(), &delegate);
        EXPECT_EQ(rec_.calls, (std::vector<std::string>{"refresh", "start", "keepAwake(true)", "observe", "register"}));
        EXPECT_EQ(rec_.queue.pendingDelayed(), 0U) << "start-up schedules nothing";
    }
    EXPECT_EQ(AppDelegate::shared(), nullptr) << "cleared when the delegate goes";
}

TEST_F(AppDelegateTest, KeepAwakeIsRestoredOnlyWhenStoredTrue) {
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
        // Each case has its own directory and recorder, so neither a stored value nor a logged
        // call carries over to the next.
        test::TempDir dir;
        Defaults defaults(dir / "defaults.json");
        if (c.stored) {
            if (const bool* b = std::get_if<bool>(&*c.stored)) defaults.setBool("keepAwake", *b);
            if (const auto* s = std::get_if<std::string>(&*c.stored)) defaults.setString("keepAwake", *s);
        }
        Recorder rec;
        AppDelegate delegate(rec.actions(defaults), defaults, rec.queue);
        delegate.applicationDidFinishLaunching();
        EXPECT_EQ(rec.count("keepAwake(true)"), c.restored ? 1 : 0) << c.what;
        EXPECT_EQ(rec.count("keepAwake(false)"), 0) << c.what << ": keep-awake is never switched off at start-up";
    }
}

TEST_F(AppDelegateTest, LoginItemIsRegisteredOnlyOnTheFirstLaunchEvenWhenThatFails) {
    {
        auto defaults = openDefaults();
        rec_.registrationSucceeds = false;
        AppDelegate delegate(rec_.actions(*defaults), *defaults, rec_.queue);
        delegate.applicationDidFinishLaunching();
        EXPECT_EQ(rec_.count("register"), 1);
        EXPECT_EQ(rec_.didFirstRunAtRegistration, true) << "the flag is written before the attempt";
    }
    // The second launch reads the flag from disk; the login item is off (the first attempt failed,
    // or the user turned it off), and still nothing is registered.
    auto defaults = openDefaults();
    EXPECT_EQ(defaults->boolean(AppDelegate::didFirstRunKey), true);
    Recorder second;
    AppDelegate delegate(second.actions(*defaults), *defaults, second.queue);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(second.count("register"), 0);
    EXPECT_EQ(second.calls, (std::vector<std::string>{"refresh", "start", "observe"}));
}

TEST_F(AppDelegateTest, AShellWithoutALoginItemLeavesTheFirstRunToOneThatHasIt) {
    auto defaults = openDefaults();
    {
        // Passing false gives a delegate without the registration action. If it set the flag
        // anyway, the later launch with a login item would take itself for a second run and not
        // register.
        AppDelegate headless(rec_.actions(*defaults, false), *defaults, rec_.queue);
        headless.applicationDidFinishLaunching();
        EXPECT_FALSE(defaults->contains(AppDelegate::didFirstRunKey));
    }
    Recorder tray;
    AppDelegate delegate(tray.actions(*defaults), *defaults, tray.queue);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(tray.count("register"), 1);
    EXPECT_EQ(defaults->boolean(AppDelegate::didFirstRunKey), true);
}

TEST_F(AppDelegateTest, AScreenChangeRefreshesOnceTwoSecondsLater) {
    auto defaults = openDefaults();
    defaults->setBool(AppDelegate::didFirstRunKey, true);
    AppDelegate delegate(rec_.actions(*defaults), *defaults, rec_.queue);
    delegate.applicationDidFinishLaunching();
    rec_.calls.clear();
    rec_.refreshTimes.clear();

    delegate.screenParametersChanged();
    // 1999 ms and then 1 ms more bracket the due time: the queue releases a task once its time is
    // at or before the clock, so the refresh falls at exactly 2000 ms.
    rec_.queue.advance(1999ms);
    EXPECT_TRUE(rec_.calls.empty());
    rec_.queue.advance(1ms);
    EXPECT_EQ(rec_.calls, std::vector<std::string>{"refresh"});
    rec_.queue.advance(60s);
    EXPECT_EQ(rec_.calls, std::vector<std::string>{"refresh"}) << "exactly one refresh";
}

TEST_F(AppDelegateTest, QuickScreenChangesAreNotCoalesced) {
    auto defaults = openDefaults();
    AppDelegate delegate(rec_.actions(*defaults, false), *defaults, rec_.queue);

    delegate.screenParametersChanged();
    rec_.advanceInSteps(300ms);
    delegate.screenParametersChanged();
    rec_.advanceInSteps(300ms);
    delegate.screenParametersChanged();
    rec_.advanceInSteps(10s);

    // Changes at 0, 300 and 600 ms fall due at 2000, 2300 and 2600 ms. These are multiples of the
    // 100 ms step, so the recorded times are exact; a single 10 s advance would have stamped the
    // three with the same late time.
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"refresh", "refresh", "refresh"}));
    EXPECT_EQ(rec_.refreshTimes, (std::vector<std::chrono::milliseconds>{2000ms, 2300ms, 2600ms}))
        << "each 2.0 s after its own notification";
}

TEST_F(AppDelegateTest, WakeRefreshesThenRestartsTheServerThreeSecondsLater) {
    auto defaults = openDefaults();
    // Leaves listening false after launch, so the restart on wake is what has to turn it true.
    rec_.startFails = true;
    AppDelegate delegate(rec_.actions(*defaults, false), *defaults, rec_.queue);
    delegate.applicationDidFinishLaunching();
    ASSERT_FALSE(rec_.listening) << "the start-up start failed";
    rec_.calls.clear();
    rec_.refreshTimes.clear();

    delegate.didWake();
    rec_.queue.advance(2999ms);
    EXPECT_TRUE(rec_.calls.empty());
    rec_.queue.advance(1ms);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"refresh", "restart"}));
    EXPECT_TRUE(rec_.listening) << "a wake after a failed start still starts the server";
    EXPECT_EQ(rec_.refreshTimes, std::vector<std::chrono::milliseconds>{3000ms});

    delegate.didWake();
    delegate.screenParametersChanged();
    // One large step is enough here because order is checked, not times. The clock stands at 3000
    // ms, so the wake is due at 6000 and the screen change at 5000, and the queue releases them by
    // due time, not by posting order.
    rec_.queue.advance(10s);
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"refresh", "restart", "refresh", "refresh", "restart"}))
        << "the screen change (due at +2 s) runs before the second wake's work (due at +3 s)";
}

TEST_F(AppDelegateTest, DelayedWorkOfAGoneDelegateDoesNothing) {
    auto defaults = openDefaults();
    {
        AppDelegate delegate(rec_.actions(*defaults, false), *defaults, rec_.queue);
        delegate.screenParametersChanged();
        delegate.didWake();
    }
    // Both tasks are still in the queue after the delegate is gone, and this runs them; they must
    // leave the actions alone.
    rec_.queue.advance(10s);
    EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(AppDelegateTest, ShowPairWindowGoesThroughTheShellsHook) {
    auto defaults = openDefaults();
    AppDelegate delegate(rec_.actions(*defaults, false), *defaults, rec_.queue);
    delegate.showPairWindow();  // no hook yet: nothing to show it with

    int shown = 0;
    delegate.setPairWindowHook([&shown] { ++shown; });
    delegate.applicationDidFinishLaunching();
    // The instance becomes reachable through shared() by the launch call above, not by
    // construction.
    ASSERT_NE(AppDelegate::shared(), nullptr);
    AppDelegate::shared()->showPairWindow();
    AppDelegate::shared()->showPairWindow();
    // The call made before the hook was set is not kept for later.
    EXPECT_EQ(shown, 2);
}

}  // namespace
}  // namespace kestrovane
