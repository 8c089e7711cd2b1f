// The request path writes each reply's text straight from the display service's published
// snapshot. It must be the very text of the reply that run() builds, for every command, and a
// report must still come after every display change asked for before it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "server/server.h"
#include "sim/simulated_source.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using namespace std::chrono_literals;

using test::FakeVolume;
using test::RecordingPower;

SimMonitorConfig monitor(std::string name, std::int64_t serial) {
    SimMonitorConfig m;
    m.name = std::move(name);
    m.vendor = 0x10ac;
    m.product = 0xa0b8;
    m.serial = serial;
    m.capabilities = "(vcp(10 12 14(01 05 08) 60(0F 11)))";
    m.values = {{0x10, {30, 100}}, {0x12, {50, 100}}, {0x14, {5, 12}}, {0x60, {0x0F, 0x12}}};
    return m;
}

struct Bench {
    Bench()
        : defaults(dir / "defaults.json"),
          secrets(dir / "secrets.json"),
          main("main", AsioQueue::Mode::OwnThread),
          store(defaults, secrets, main),
          source(std::vector<SimMonitorConfig>{monitor("DELL \"U2415\"", 1), monitor("EIZO 山田", 2)}),
          displays([this] { return discoverDisplays(source, sleeper); }, defaults),
          controls(output, power, defaults),
          clock(1'700'000'000.0),
          server(
              {0, false, "127.0.0.1"}, main, nullptr, [this] { return store.macId(); },
              [] { return std::string("Study"); }) {
        server.attach(Server::Context{store, displays, controls, clock, "2.5", {}});
        displays.refresh(false);
    }
    ~Bench() {
        // The display queue hands reports back to the server queue: let it finish handing over
        // before the server and its queue go away (the application stops them in the same order).
        server.queue().sync([] {});
        displays.queue().sync([] {});
        server.queue().sync([] {});
        main.sync([this] { main.stop(); });
    }

    // Both are started on the server queue, as the dispatcher does.
    std::string text(const std::string& body) {
        std::promise<std::string> done;
        server.queue().sync([&] {
            server.runForText(decodeCommand(body).value(), [&](std::string t) { done.set_value(std::move(t)); });
        });
        auto future = done.get_future();
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no reply text");
        return future.get();
    }
    Reply reply(const std::string& body) {
        std::promise<Reply> done;
        server.queue().sync(
            [&] { server.run(decodeCommand(body).value(), [&](Reply r) { done.set_value(std::move(r)); }); });
        auto future = done.get_future();
        if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no reply");
        return future.get();
    }
    std::string firstDisplayId() { return reply(R"({"op":"state"})").state.value().displays.at(0).id; }

    test::TempDir dir;
    Defaults defaults;
    FileSecretStore secrets;
    AsioQueue main;
    PairStore store;
    SimulatedMonitorSource source;
    test::RecordingSleeper sleeper;
    DisplayService displays;
    FakeVolume output;
    RecordingPower power;
    HostControls controls;
    test::FakeClock clock;
    Server server;
};

TEST(ReplyText, EveryCommandsTextIsTheEncodedReplyOfRun) {
    Bench b;
    const std::string id = b.firstDisplayId();
    // Each command runs twice (text first, then run()); all of them give the same state twice.
    const std::string bodies[] = {
        R"({"op":"state"})",
        R"({"op":"set","display":")" + id + R"(","code":16,"value":64})",
        R"({"op":"set","display":")" + id + R"(","code":16})",
        R"({"op":"set","display":")" + id + R"(","code":98,"value":1})",
        R"({"op":"set","display":"nobody","code":16,"value":1})",
        R"({"op":"macInput","display":")" + id + R"(","value":17})",
        R"({"op":"macInput","display":")" + id + R"("})",
        R"({"op":"macVolume","value":35})",
        R"({"op":"macMute"})",
        R"({"op":"keepAwake","on":true})",
        R"({"op":"displayWake"})",
        R"({"op":"refresh"})",
        R"({"op":"refresh","on":true})",
        R"({"op":"State"})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        const std::string text = b.text(body);
        EXPECT_EQ(text, encode(b.reply(body)));
        EXPECT_TRUE(decodeReply(text).has_value());
    }
    const auto last = decodeReply(b.text(R"({"op":"state"})")).value();
    EXPECT_EQ(last.state->displays.at(0).values.at("16"), 64);
    EXPECT_EQ(last.state->displays.at(0).macInput, 17);
    EXPECT_EQ(last.state->appVersion, "2.5");
}

TEST(ReplyText, TheComputersPartIsReadOnTheServerQueueEvenWhenAMonitorChangeEndsTheCommand) {
    Bench b;
    const std::string id = b.firstDisplayId();
    // A sound server that hangs must hold up only the server queue, never every monitor: the
    // volume and mute of a reply are read there, also after a set or a refresh, whose answer
    // comes from the display queue.
    std::atomic<int> elsewhere{0};
    b.output.onRead = [&] {
        if (!b.server.queue().isCurrent()) ++elsewhere;
    };
    for (const std::string& body : {R"({"op":"set","display":")" + id + R"(","code":16,"value":41})",
                                    std::string(R"({"op":"refresh","on":true})"), std::string(R"({"op":"refresh"})")}) {
        SCOPED_TRACE(body);
        const auto reply = decodeReply(b.text(body)).value();
        EXPECT_TRUE(reply.ok);
        EXPECT_TRUE(reply.state->volume.has_value());
    }
    b.server.queue().sync([] {});
    b.output.onRead = nullptr;
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(ReplyText, AStateAskedForRightAfterASetShowsIt) {
    Bench b;
    const std::string id = b.firstDisplayId();
    for (int value = 10; value < 30; ++value) {
        std::promise<std::string> setText;
        std::promise<std::string> stateText;
        // The set is still queued or running on the display queue when the state is asked for.
        b.server.queue().sync([&] {
            const auto set =
                R"({"op":"set","display":")" + id + R"(","code":16,"value":)" + std::to_string(value) + "}";
            b.server.runForText(decodeCommand(set).value(), [&](std::string t) { setText.set_value(std::move(t)); });
            b.server.runForText(decodeCommand(R"({"op":"state"})").value(),
                                [&](std::string t) { stateText.set_value(std::move(t)); });
        });
        auto stateFuture = stateText.get_future();
        ASSERT_EQ(stateFuture.wait_for(10s), std::future_status::ready);
        const auto state = decodeReply(stateFuture.get()).value();
        EXPECT_EQ(state.state->displays.at(0).values.at("16"), value);
        setText.get_future().wait();
    }
}

// The input memory is written on the display queue: a report asked for right after it, before its
// answer came back, still shows it.
TEST(ReplyText, AStateAskedForRightAfterAnInputMemoryShowsIt) {
    Bench b;
    const std::string id = b.firstDisplayId();
    for (int value = 1; value < 16; ++value) {
        std::promise<std::string> inputText;
        std::promise<std::string> stateText;
        b.server.queue().sync([&] {
            const auto input = R"({"op":"macInput","display":")" + id + R"(","value":)" + std::to_string(value) + "}";
            b.server.runForText(decodeCommand(input).value(),
                                [&](std::string t) { inputText.set_value(std::move(t)); });
            b.server.runForText(decodeCommand(R"({"op":"state"})").value(),
                                [&](std::string t) { stateText.set_value(std::move(t)); });
        });
        auto stateFuture = stateText.get_future();
        ASSERT_EQ(stateFuture.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(decodeReply(stateFuture.get()).value().state->displays.at(0).macInput, value);
        auto inputFuture = inputText.get_future();
        ASSERT_EQ(inputFuture.wait_for(10s), std::future_status::ready);
        const auto answered = decodeReply(inputFuture.get()).value();
        EXPECT_TRUE(answered.ok);
        EXPECT_EQ(answered.state->displays.at(0).macInput, value);
    }
}

// An answer of ok must mean the change happened or was kept; otherwise the phone hears what failed
// and the state shows what is true.
TEST(ReplyText, ChangesThatDidNotHappenAreNotAnsweredOk) {
    Bench b;
    const std::string id = b.firstDisplayId();

    b.power.keepAwakeWorks = false;
    auto r = b.reply(R"({"op":"keepAwake","on":true})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, std::optional<std::string>(ErrorText::kKeepAwakeFailed));
    EXPECT_FALSE(r.state->keepAwake);
    b.power.keepAwakeWorks = true;
    r = b.reply(R"({"op":"keepAwake","on":true})");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.state->keepAwake);

    b.power.sleepWorks = false;
    r = b.reply(R"({"op":"displaySleep"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, std::optional<std::string>(ErrorText::kDisplaySleepFailed));
    b.power.sleepWorks = true;
    EXPECT_TRUE(b.reply(R"({"op":"displaySleep"})").ok);

    EXPECT_TRUE(b.reply(R"({"op":"macInput","display":")" + id + R"(","value":17})").ok);
    // Nothing can be written where the settings live any more: a file stands where the folder was.
    std::filesystem::remove_all(b.dir.path());
    std::ofstream(b.dir.path()) << "in the way";
    r = b.reply(R"({"op":"macInput","display":")" + id + R"(","value":18})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, std::optional<std::string>(ErrorText::kMacInputNotSaved));
    // The state shows the input that is remembered, not the one that could not be saved.
    ASSERT_TRUE(r.state.has_value());
    EXPECT_EQ(r.state->displays.at(0).id, id);
    EXPECT_EQ(r.state->displays.at(0).macInput, std::optional<std::int64_t>(17));
}

}  // namespace
}  // namespace kestrovane
