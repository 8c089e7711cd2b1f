#include "host/dbus_power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_volume.h"
#include "host/host_controls.h"
#include "support/temp_dir.h"
#include "unit/host/child_process.h"
#include "unit/host/private_bus.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* reason = "リモコンの設定で画面を消さない";
constexpr const char* unreachableBus = "unix:path=/nonexistent/kestrovane/bus";

// A private dbus-daemon and the fake logind / ScreenSaver services on it, all stopped at the end.
class DBusPowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::havePythonDbus())
            GTEST_SKIP() << "needs /usr/bin/dbus-daemon and /usr/bin/python3 with python3-dbus";
        auto bus = test::startPrivateBus(dir_.path());
        ASSERT_TRUE(bus.has_value()) << "private dbus-daemon did not start";
        bus_ = std::move(bus->process);
        address_ = bus->address;
    }

    void startFake(bool logind, bool screenSaver, bool sessionManager = false, bool mutter = false, bool kde = false) {
        std::vector<std::string> argv{"/usr/bin/python3", KV_FAKES_DIR "/fake_power_services.py", "--log", log()};
        if (logind) argv.insert(argv.end(), {"--logind-bus", address_});
        if (screenSaver) argv.insert(argv.end(), {"--screensaver-bus", address_});
        if (sessionManager) argv.insert(argv.end(), {"--session-manager-bus", address_});
        if (mutter) argv.insert(argv.end(), {"--mutter-bus", address_});
        if (kde) argv.insert(argv.end(), {"--kglobalaccel-bus", address_});
        fake_ = std::make_unique<test::ChildProcess>(argv);
        ASSERT_EQ(fake_->readLine(), std::string("ready")) << "fake power services did not start";
    }

    std::string log() const { return (dir_ / "calls.jsonl").string(); }

    std::vector<json> calls() const {
        std::vector<json> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    std::vector<json> callsNamed(const std::string& name) const {
        std::vector<json> out;
        for (auto& c : calls()) {
            if (c["call"] == name) out.push_back(c);
        }
        return out;
    }
    // Bounded wait for an asynchronous effect in the fake (the hang-up of a closed descriptor).
    bool eventuallyLogged(const std::string& name, std::size_t count = 1) const {
        for (int i = 0; i < 1000; ++i) {
            if (callsNamed(name).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void TearDown() override {
        if (fake_) fake_->stop();
        if (bus_) bus_->stop();
    }

    test::TempDir dir_;
    std::unique_ptr<test::ChildProcess> bus_;
    std::unique_ptr<test::ChildProcess> fake_;
    std::string address_;
};

TEST_F(DBusPowerTest, LogindInhibitorIsHeldByItsDescriptor) {
    startFake(true, false);
    DBusPower power({.systemBus = address_, .sessionBus = address_});

    const auto hold = power.keepAwake(reason);
    ASSERT_TRUE(hold.ok()) << hold.whyNot();
    const PowerControl::HoldId id = *hold;
    EXPECT_NE(id, 0U);
    const auto inhibits = callsNamed("Inhibit");
    ASSERT_EQ(inhibits.size(), 1U);
    EXPECT_EQ(inhibits[0]["what"], "idle");
    EXPECT_EQ(inhibits[0]["who"], "Kestrovane");
    EXPECT_EQ(inhibits[0]["why"], reason);
    EXPECT_EQ(inhibits[0]["mode"], "block");
    EXPECT_TRUE(callsNamed("InhibitorReleased").empty()) << "the descriptor must be kept open";

    power.release(id);
    ASSERT_TRUE(eventuallyLogged("InhibitorReleased"));
    EXPECT_EQ(callsNamed("InhibitorReleased")[0]["n"], inhibits[0]["n"]);

    power.release(id);  // already gone: nothing happens
    power.release(12345);
}

TEST_F(DBusPowerTest, HeldInhibitorsEndWithTheBackend) {
    startFake(true, false);
    {
        DBusPower power({.systemBus = address_, .sessionBus = address_});
        const auto a = power.keepAwake(reason);
        const auto b = power.keepAwake(reason);
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(b.ok());
        EXPECT_NE(*a, 0U);
        EXPECT_NE(*b, 0U);
        EXPECT_NE(*a, *b);
    }
    EXPECT_TRUE(eventuallyLogged("InhibitorReleased", 2));
}

// Only the session's own inhibit stops the screen from blanking, so logind's is the last resort.
TEST_F(DBusPowerTest, SessionInhibitsComeBeforeLogind) {
    startFake(true, true, true);
    DBusPower power({.systemBus = address_, .sessionBus = address_});
    const auto hold = power.keepAwake(reason);
    ASSERT_TRUE(hold.ok()) << hold.whyNot();
    const PowerControl::HoldId id = *hold;
    EXPECT_NE(id, 0U);
    const auto inhibits = callsNamed("SessionManager.Inhibit");
    ASSERT_EQ(inhibits.size(), 1U);
    EXPECT_EQ(inhibits[0]["app_id"], "Kestrovane");
    EXPECT_EQ(inhibits[0]["reason"], reason);
    EXPECT_EQ(inhibits[0]["flags"], 8) << "inhibit idle";
    EXPECT_TRUE(callsNamed("ScreenSaver.Inhibit").empty());
    EXPECT_TRUE(callsNamed("Inhibit").empty());
    power.release(id);
    const auto uninhibits = callsNamed("SessionManager.Uninhibit");
    ASSERT_EQ(uninhibits.size(), 1U);
    EXPECT_EQ(uninhibits[0]["cookie"], inhibits[0]["cookie"]);
}

TEST_F(DBusPowerTest, ScreenSaverIsPreferredOverLogind) {
    startFake(true, true);
    // Once with no system bus at all, once with logind running beside the screensaver.
    for (const std::string& systemBus : {std::string(unreachableBus), address_}) {
        SCOPED_TRACE(systemBus);
        const auto before = callsNamed("ScreenSaver.Inhibit").size();
        DBusPower power({.systemBus = systemBus, .sessionBus = address_});
        const auto hold = power.keepAwake(reason);
        ASSERT_TRUE(hold.ok()) << hold.whyNot();
        const PowerControl::HoldId id = *hold;
        EXPECT_NE(id, 0U);
        const auto inhibits = callsNamed("ScreenSaver.Inhibit");
        ASSERT_EQ(inhibits.size(), before + 1);
        EXPECT_EQ(inhibits.back()["application"], "Kestrovane");
        EXPECT_EQ(inhibits.back()["reason"], reason);

        power.release(id);
        const auto uninhibits = callsNamed("ScreenSaver.UnInhibit");
        ASSERT_FALSE(uninhibits.empty());
        EXPECT_EQ(uninhibits.back()["cookie"], inhibits.back()["cookie"]);
    }
    EXPECT_TRUE(callsNamed("Inhibit").empty()) << "logind only when the session offers nothing";
}

TEST_F(DBusPowerTest, NoServiceMeansNoAssertion) {
    startFake(false, false);
    for (const std::string& bus : {std::string(unreachableBus), address_}) {
        DBusPower power({.systemBus = bus, .sessionBus = bus});
        const auto hold = power.keepAwake(reason);
        EXPECT_FALSE(hold.ok());
        EXPECT_FALSE(hold.whyNot().empty());
        power.release(0);
        const Outcome woken = power.wake("リモコンから画面をつける");
        EXPECT_FALSE(woken.ok()) << "nobody took the user activity";
        EXPECT_FALSE(woken.whyNot().empty());
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(DBusPowerTest, UserActivityIsSimulatedOnTheSessionBus) {
    startFake(true, true);
    DBusPower power({.systemBus = address_, .sessionBus = address_});
    EXPECT_TRUE(power.wake("リモコンから画面をつける").ok());
    EXPECT_TRUE(power.wake("リモコンから画面をつける").ok());
    EXPECT_EQ(callsNamed("ScreenSaver.SimulateUserActivity").size(), 2U);
    EXPECT_TRUE(callsNamed("Inhibit").empty());
}

// A Wayland session has no display-off command; its compositor turns the displays off when asked.
TEST_F(DBusPowerTest, OnWaylandTheCompositorTurnsTheDisplaysOff) {
    struct Case {
        const char* name;
        bool mutter;
        bool kde;
        const char* expectedCall;  // nothing: not done
    };
    const Case cases[] = {
        {"GNOME", true, false, "DisplayConfig.Set"},
        {"GNOME first when both answer", true, true, "DisplayConfig.Set"},
        {"KDE", false, true, "kglobalaccel.invokeShortcut"},
        {"neither", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startFake(false, true, true, c.mutter, c.kde);
        DBusPower::Options options = DBusPower::Options::forSession(std::nullopt, "wayland-0");
        options.systemBus = address_;
        options.sessionBus = address_;
        DBusPower power(options);
        const Outcome slept = power.sleepDisplays();
        const auto logged = calls();
        if (c.expectedCall == nullptr) {
            EXPECT_FALSE(slept.ok());
            EXPECT_FALSE(slept.whyNot().empty());
            EXPECT_TRUE(logged.empty()) << "the session's other services are not asked";
        } else {
            EXPECT_TRUE(slept.ok()) << slept.whyNot();
            ASSERT_EQ(logged.size(), 1U);
            EXPECT_EQ(logged[0]["call"], c.expectedCall);
        }
        if (c.mutter) {
            ASSERT_FALSE(logged.empty());
            EXPECT_EQ(logged[0]["interface"], "org.gnome.Mutter.DisplayConfig");
            EXPECT_EQ(logged[0]["property"], "PowerSaveMode");
            EXPECT_EQ(logged[0]["value"], 3) << "DPMS off";
            EXPECT_EQ(logged[0]["type"], "Int32");
        } else if (c.kde) {
            ASSERT_FALSE(logged.empty());
            EXPECT_EQ(logged[0]["name"], "Turn Off Screen");
        }
        fake_->stop();
        fs::remove(log());
    }
}

TEST_F(DBusPowerTest, OnX11TheCommandIsUsedAndTheBusesAreNotAsked) {
    startFake(false, false, false, true, true);
    DBusPower::Options options = DBusPower::Options::forSession(":0", std::nullopt);
    EXPECT_EQ(options.displaySleepCommand, (std::vector<std::string>{"/usr/bin/xset", "dpms", "force", "off"}));
    EXPECT_FALSE(options.displaySleepByCompositor);
    options.displaySleepCommand = std::vector<std::string>{"/bin/true"};
    options.sessionBus = address_;
    DBusPower power(options);
    EXPECT_TRUE(power.sleepDisplays().ok());
    EXPECT_TRUE(calls().empty());

    // No display at all: neither a command nor a compositor to ask.
    const auto headless = DBusPower::Options::forSession(std::nullopt, std::nullopt);
    EXPECT_FALSE(headless.displaySleepCommand.has_value());
    EXPECT_FALSE(headless.displaySleepByCompositor);
}

TEST_F(DBusPowerTest, KeepAwakeSwitchHoldsAndReleasesTheInhibitor) {
    startFake(true, false);
    DBusPower power({.systemBus = address_, .sessionBus = address_});
    test::FakeVolume output;
    Defaults defaults(dir_ / "defaults.json");
    HostControls controls(output, power, defaults);

    controls.setKeepAwake(true);
    controls.setKeepAwake(true);
    EXPECT_TRUE(controls.isKeepingAwake());
    EXPECT_EQ(callsNamed("Inhibit").size(), 1U);

    controls.setKeepAwake(false);
    EXPECT_FALSE(controls.isKeepingAwake());
    EXPECT_TRUE(eventuallyLogged("InhibitorReleased"));
    EXPECT_EQ(defaults.boolean("keepAwake"), false);
}

}  // namespace
}  // namespace kestrovane
