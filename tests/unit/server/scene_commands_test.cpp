// The scene, all-monitors, keep-settings and schedule commands, as a phone sends them: what they
// change on the simulated monitors, what the state then shows, and the text of every refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "discovery/monitor_source.h"
#include "display/display_service.h"
#include "fakes/fake_volume.h"
#include "fakes/recording_power.h"
#include "host/host_controls.h"
#include "pairing/file_secret_store.h"
#include "pairing/pair_store.h"
#include "platform/asio_queue.h"
#include "platform/defaults.h"
#include "protocol/error_texts.h"
#include "scenes/scene.h"
#include "scenes/scene_runner.h"
#include "scenes/schedule.h"
#include "server/server.h"
#include "sim/simulated_source.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using namespace std::chrono_literals;

// Brightness up to `max`, contrast, and a colour preset.
SimMonitorConfig monitor(std::string name, std::int64_t serial, std::int64_t max) {
    SimMonitorConfig m;
    m.name = std::move(name);
    m.vendor = 0x10ac;
    m.product = 0xa0b8;
    m.serial = serial;
    m.capabilities = "(vcp(10 12 14(01 05 08)))";
    m.values = {{0x10, {max / 2, max}}, {0x12, {50, 100}}, {0x14, {5, 12}}};
    return m;
}

struct Bench {
    Bench()
        : defaults(dir / "defaults.json"),
          secrets(dir / "secrets.json"),
          main("main", AsioQueue::Mode::OwnThread),
          store(defaults, secrets, main),
          source(std::vector<SimMonitorConfig>{monitor("Wide", 1, 100), monitor("Small", 2, 50)}),
          displays([this] { return discoverDisplays(source, sleeper); }, defaults),
          controls(output, power, defaults),
          clock(1'700'000'000.0),
          scenes(defaults),
          scheduleBook(defaults),
          sceneRunner(scenes, displays, &controls),
          server(
              {0, false, "127.0.0.1"}, main, nullptr, [this] { return store.macId(); },
              [] { return std::string("Study"); }) {
        Server::Context context{store, displays, controls, clock, "2.5", {}};
        context.scenes = &sceneRunner;
        context.scheduleBook = &scheduleBook;
        context.schedulesChanged = [this] { ++schedulesChanged; };
        server.attach(std::move(context));
        displays.refresh(false);
    }
    ~Bench() {
        server.queue().sync([] {});
        displays.queue().sync([] {});
        server.queue().sync([] {});
        main.sync([this] { main.stop(); });
    }

    // The request path's text, checked against run()'s reply to the same command, as a phone
    // would get either.
    Reply reply(const std::string& body) {
        std::promise<std::string> done;
        server.queue().sync([&] {
            server.runForText(decodeCommand(body).value(), [&](std::string t) { done.set_value(std::move(t)); });
        });
        auto future = done.get_future();
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no reply");
        const auto reply = decodeReply(future.get());
        if (!reply) throw std::runtime_error("reply does not decode");
        return *reply;
    }
    HostState state() { return reply(R"({"op":"state"})").state.value(); }
    const DisplayState& display(const HostState& s, const std::string& name) {
        for (const auto& d : s.displays)
            if (d.name == name) return d;
        throw std::runtime_error("no display " + name);
    }

    test::TempDir dir;
    Defaults defaults;
    FileSecretStore secrets;
    AsioQueue main;
    PairStore store;
    SimulatedMonitorSource source;
    test::RecordingSleeper sleeper;
    DisplayService displays;
    test::FakeVolume output;
    test::RecordingPower power;
    HostControls controls;
    test::FakeClock clock;
    SceneBook scenes;
    ScheduleBook scheduleBook;
    SceneRunner sceneRunner;
    Server server;
    std::atomic<int> schedulesChanged{0};
};

std::string setBrightness(const std::string& id, int value) {
    return R"({"op":"set","display":")" + id + R"(","code":16,"value":)" + std::to_string(value) + "}";
}

TEST(SceneCommands, SaveApplyAndDeleteAScene) {
    Bench b;
    EXPECT_EQ(b.state().scenes, std::vector<std::string>{});
    const std::string wide = b.display(b.state(), "Wide").id;
    ASSERT_TRUE(b.reply(setBrightness(wide, 70)).ok);

    const Reply saved = b.reply(R"({"op":"sceneSave","name":"  Work  ","on":false})");
    EXPECT_TRUE(saved.ok);
    EXPECT_FALSE(saved.message.has_value());
    EXPECT_EQ(saved.state->scenes, std::vector<std::string>{"Work"});
    ASSERT_TRUE(b.reply(R"({"op":"sceneSave","name":"Night"})").ok);

    ASSERT_TRUE(b.reply(setBrightness(wide, 10)).ok);
    const Reply applied = b.reply(R"({"op":"sceneApply","name":"Work"})");
    EXPECT_TRUE(applied.ok);
    EXPECT_FALSE(applied.skipped.has_value());
    EXPECT_EQ(b.display(*applied.state, "Wide").values.at("16"), 70);

    const Reply deleted = b.reply(R"({"op":"sceneDelete","name":"Work"})");
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.state->scenes, std::vector<std::string>{"Night"});
    const Reply gone = b.reply(R"({"op":"sceneApply","name":"Work"})");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.message, ErrorText::kNoSuchScene);
}

TEST(SceneCommands, RenameKeepsTheValuesThePlaceAndTheSchedule) {
    Bench b;
    const std::string wide = b.display(b.state(), "Wide").id;
    ASSERT_TRUE(b.reply(setBrightness(wide, 70)).ok);
    ASSERT_TRUE(b.reply(R"({"op":"sceneSave","name":"Work"})").ok);
    ASSERT_TRUE(b.reply(R"({"op":"sceneSave","name":"Night"})").ok);
    ASSERT_TRUE(b.reply(R"({"op":"scheduleAdd","name":"Work","when":"08:30","days":62})").ok);
    ASSERT_TRUE(b.reply(R"({"op":"scheduleAdd","name":"Night","when":"22:00"})").ok);
    b.main.sync([] {});
    const int changesBefore = b.schedulesChanged.load();

    const Reply renamed = b.reply(R"({"op":"sceneRename","name":"Work","to":" Office "})");
    ASSERT_TRUE(renamed.ok) << renamed.message.value_or("");
    EXPECT_EQ(renamed.state->scenes, (std::vector<std::string>{"Office", "Night"}));
    EXPECT_EQ(renamed.state->schedules,
              (std::vector<ScheduleRuleState>{{"08:30", 62, "Office"}, {"22:00", 127, "Night"}}));
    EXPECT_EQ(b.scenes.find("Office")->monitors.at(wide).at(0x10), 70);
    b.main.sync([] {});
    EXPECT_EQ(b.schedulesChanged.load(), changesBefore + 1);

    const Reply taken = b.reply(R"({"op":"sceneRename","name":"Office","to":"Night"})");
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.message, ErrorText::kSceneNameTaken);
    EXPECT_EQ(taken.state->scenes, (std::vector<std::string>{"Office", "Night"}));
    // A rename to its own name changes nothing and is no refusal.
    EXPECT_TRUE(b.reply(R"({"op":"sceneRename","name":"Night","to":"Night"})").ok);
    b.main.sync([] {});
    EXPECT_EQ(b.schedulesChanged.load(), changesBefore + 1);
}

TEST(SceneCommands, AMonitorNotConnectedIsSkippedAndNamed) {
    Bench b;
    const std::string wide = b.display(b.state(), "Wide").id;
    Scene scene;
    scene.name = "Office";
    scene.monitors[wide] = {{0x10, 25}};
    scene.monitors["unplugged-monitor"] = {{0x10, 90}};
    ASSERT_EQ(b.scenes.save(scene), SceneBook::Result::ok);

    const Reply r = b.reply(R"({"op":"sceneApply","name":"Office"})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, ErrorText::kSceneMonitorsSkipped);
    EXPECT_EQ(r.skipped, std::vector<std::string>{"unplugged-monitor"});
    EXPECT_EQ(b.display(*r.state, "Wide").values.at("16"), 25);
}

TEST(SceneCommands, SetAllGivesEachMonitorTheSameShareOfItsOwnMaximum) {
    Bench b;
    const Reply r = b.reply(R"({"op":"setAll","code":16,"value":40})");
    ASSERT_TRUE(r.ok) << r.message.value_or("");
    EXPECT_EQ(b.display(*r.state, "Wide").values.at("16"), 40);
    EXPECT_EQ(b.display(*r.state, "Small").values.at("16"), 20);
    const Reply odd = b.reply(R"({"op":"setAll","code":16,"value":33})");
    ASSERT_TRUE(odd.ok);
    EXPECT_EQ(b.display(*odd.state, "Small").values.at("16"), 17);  // 16.5 rounds up
    EXPECT_EQ(b.display(*b.reply(R"({"op":"setAll","code":18,"value":100})").state, "Small").values.at("18"), 100);
}

TEST(SceneCommands, KeepSettingsIsInEveryDisplayAndFollowsTheSwitch) {
    Bench b;
    const HostState before = b.state();
    for (const auto& d : before.displays) EXPECT_EQ(d.keepSettings, true) << d.name;
    const std::string small = b.display(before, "Small").id;
    const Reply off = b.reply(R"({"op":"keepSettings","display":")" + small + R"(","on":false})");
    ASSERT_TRUE(off.ok);
    EXPECT_EQ(b.display(*off.state, "Small").keepSettings, false);
    EXPECT_EQ(b.display(*off.state, "Wide").keepSettings, true);
    EXPECT_EQ(b.display(*b.reply(R"({"op":"keepSettings","display":")" + small + R"(","on":true})").state, "Small")
                  .keepSettings,
              true);
}

TEST(SceneCommands, SchedulesAreAddedShownAndDeleted) {
    Bench b;
    HostState s = b.state();
    EXPECT_EQ(s.schedules, std::vector<ScheduleRuleState>{});
    EXPECT_FALSE(s.nextSchedule.has_value());
    ASSERT_TRUE(b.reply(R"({"op":"sceneSave","name":"Night"})").ok);

    const Reply added = b.reply(R"({"op":"scheduleAdd","name":"Night","when":"21:30","days":65})");
    ASSERT_TRUE(added.ok) << added.message.value_or("");
    EXPECT_EQ(added.state->schedules, (std::vector<ScheduleRuleState>{{"21:30", 65, "Night"}}));
    ASSERT_TRUE(added.state->nextSchedule.has_value());
    EXPECT_EQ(added.state->nextSchedule->scene, "Night");
    // Saturday and Sunday only: the next one is within a week, and after now.
    EXPECT_GT(added.state->nextSchedule->at, 1'700'000'000);
    EXPECT_LE(added.state->nextSchedule->at, 1'700'000'000 + 7 * 86'400);
    ASSERT_TRUE(b.reply(R"({"op":"scheduleAdd","name":"Night","when":"sunset-30"})").ok);
    EXPECT_EQ(b.state().schedules->at(1).days, 127);

    const Reply deleted = b.reply(R"({"op":"scheduleDelete","value":0})");
    ASSERT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.state->schedules, (std::vector<ScheduleRuleState>{{"sunset-30", 127, "Night"}}));
    b.main.sync([] {});
    EXPECT_EQ(b.schedulesChanged.load(), 3);
    EXPECT_EQ(b.scheduleBook.settings().rules.size(), 1u);
}

TEST(SceneCommands, BadInputIsRefusedWithItsText) {
    Bench b;
    const std::string wide = b.display(b.state(), "Wide").id;
    ASSERT_TRUE(b.reply(R"({"op":"sceneSave","name":"Work"})").ok);
    const std::string tooLong(41, 'x');
    const std::pair<std::string, const char*> cases[] = {
        {R"({"op":"sceneSave"})", ErrorText::kMissingValue},
        {R"({"op":"sceneSave","name":"   "})", ErrorText::kBadSceneName},
        {R"({"op":"sceneSave","name":")" + tooLong + R"("})", ErrorText::kBadSceneName},
        {R"({"op":"sceneSave","name":"a\u0007b"})", ErrorText::kBadSceneName},
        {R"({"op":"sceneApply"})", ErrorText::kMissingValue},
        {R"({"op":"sceneApply","name":"Play"})", ErrorText::kNoSuchScene},
        {R"({"op":"sceneDelete","name":"Play"})", ErrorText::kNoSuchScene},
        {R"({"op":"setAll","code":16})", ErrorText::kMissingValue},
        {R"({"op":"setAll","code":16,"value":101})", ErrorText::kPercentOutOfRange},
        {R"({"op":"setAll","code":16,"value":-1})", ErrorText::kPercentOutOfRange},
        {R"({"op":"setAll","code":300,"value":50})", ErrorText::kMonitorUnsupported},
        {R"({"op":"setAll","code":98,"value":50})", ErrorText::kMonitorUnsupported},
        {R"({"op":"setAll","code":20,"value":50})", ErrorText::kMonitorUnsupported},  // listed, not continuous
        {R"({"op":"keepSettings","display":")" + wide + R"("})", ErrorText::kMissingValue},
        {R"({"op":"keepSettings","display":"nobody","on":false})", ErrorText::kMonitorNotFound},
        {R"({"op":"scheduleAdd","name":"Work"})", ErrorText::kMissingValue},
        {R"({"op":"scheduleAdd","name":"Work","when":"25:00"})", ErrorText::kBadScheduleRule},
        {R"({"op":"scheduleAdd","name":"Work","when":"noon"})", ErrorText::kBadScheduleRule},
        {R"({"op":"scheduleAdd","name":"Work","when":"07:00","days":0})", ErrorText::kBadScheduleRule},
        {R"({"op":"scheduleAdd","name":"Work","when":"07:00","days":128})", ErrorText::kBadScheduleRule},
        {R"({"op":"scheduleAdd","name":"Play","when":"07:00"})", ErrorText::kNoSuchScene},
        {R"({"op":"scheduleDelete"})", ErrorText::kMissingValue},
        {R"({"op":"scheduleDelete","value":0})", ErrorText::kNoSuchScheduleRule},
        {R"({"op":"scheduleDelete","value":-1})", ErrorText::kNoSuchScheduleRule},
        {R"({"op":"sceneRename","name":"Work"})", ErrorText::kMissingValue},
        {R"({"op":"sceneRename","to":"Home"})", ErrorText::kMissingValue},
        {R"({"op":"sceneRename","name":"Play","to":"Home"})", ErrorText::kNoSuchScene},
        {R"({"op":"sceneRename","name":"Work","to":" "})", ErrorText::kBadSceneName},
        {R"({"op":"sceneRename","name":"Work","to":")" + tooLong + R"("})", ErrorText::kBadSceneName},
        {R"({"op":"sceneFly","name":"Work"})", ErrorText::kUnknownCommand},
    };
    for (const auto& [body, text] : cases) {
        SCOPED_TRACE(body);
        const Reply r = b.reply(body);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, text);
        EXPECT_EQ(r.state->scenes, std::vector<std::string>{"Work"});
        EXPECT_EQ(r.state->schedules, std::vector<ScheduleRuleState>{});
    }
    // Nothing above wrote to a monitor.
    EXPECT_EQ(b.display(b.state(), "Wide").values.at("16"), 50);
}

TEST(SceneCommands, WithoutScenesTheirCommandsAreUnknownAndTheListIsEmpty) {
    // ctl's and home automation's tests attach a server without scenes: nothing else changes.
    test::TempDir dir;
    Defaults defaults(dir / "defaults.json");
    FileSecretStore secrets(dir / "secrets.json");
    AsioQueue main("main", AsioQueue::Mode::OwnThread);
    PairStore store(defaults, secrets, main);
    SimulatedMonitorSource source(std::vector<SimMonitorConfig>{monitor("Wide", 1, 100)});
    test::RecordingSleeper sleeper;
    DisplayService displays([&] { return discoverDisplays(source, sleeper); }, defaults);
    test::FakeVolume output;
    test::RecordingPower power;
    HostControls controls(output, power, defaults);
    test::FakeClock clock(1'700'000'000.0);
    Server server(
        {0, false, "127.0.0.1"}, main, nullptr, [&] { return store.macId(); }, [] { return std::string("Study"); });
    server.attach(Server::Context{store, displays, controls, clock, "2.5", {}});
    std::promise<Reply> done;
    server.queue().sync([&] {
        server.run(decodeCommand(R"({"op":"sceneApply","name":"Work"})").value(),
                   [&](Reply r) { done.set_value(std::move(r)); });
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const Reply r = future.get();
    EXPECT_EQ(r.message, ErrorText::kUnknownCommand);
    EXPECT_EQ(r.state->scenes, std::vector<std::string>{});
    EXPECT_FALSE(r.state->schedules.has_value());
    server.queue().sync([] {});
    displays.queue().sync([] {});
    server.queue().sync([] {});
    main.sync([&] { main.stop(); });
}

}  // namespace
}  // namespace kestrovane
