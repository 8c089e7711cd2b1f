/*
 * Tests the sound controls against real sockets and real PulseAudio servers, not against a fake.
 * Each test builds a PulseRig and drives it at two levels: MacControls in whole percent, and
 * PulseAudioSystem by device, element and fractions of 1. Two tests need no server and check that
 * calls fail cleanly. The PulseServerTest ones run only when an environment variable is set; most
 * share one server and cross-check it with pactl, so each sets the state it later checks. The last
 * starts, kills and restarts a server of its own.
 */
#include "host/pulse_audio.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "host/mac_controls.h"
#include "support/temp_dir.h"
#include "unit/host/child_process.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;

class NoPower final : public PowerBackend {
public:
    std::uint32_t createAssertion(std::string_view) override { return 0; }
    void releaseAssertion(std::uint32_t) override {}
    void declareUserActivity(std::string_view) override {}
};
class NoSleep final : public DisplaySleeper {
public:
    void sleepDisplays() override {}
};

// MacControls over a real PulseAudioSystem.
struct PulseRig {
    // With nullopt no server is named here, which the shared-server tests use; tests with their
    // own socket pass a "unix:" address.
    explicit PulseRig(std::optional<std::string> server) : audio(std::move(server)) {}
    test::TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    PulseAudioSystem audio;
    NoPower power;
    NoSleep sleeper;
    // Must stay last: members are built in declaration order, and this one takes references to
    // four of those above. Likewise defaults needs dir before it.
    MacControls controls{audio, power, sleeper, defaults};
};

// Checks both levels, since a failure must show as an empty value or false at each. Device 0 is
// passed by hand because there is no default device to ask for.
void expectNoAudio(PulseRig& rig) {
    EXPECT_EQ(rig.audio.defaultOutputDevice(), std::nullopt);
    EXPECT_EQ(rig.controls.volume(), std::nullopt);
    EXPECT_EQ(rig.controls.muted(), std::nullopt);
    EXPECT_FALSE(rig.controls.setVolume(40));
    EXPECT_FALSE(rig.controls.setMuted(true));
    EXPECT_FALSE(rig.audio.has(0, {AudioSelector::volumeScalar, AudioScope::output, 0}));
    EXPECT_FALSE(rig.audio.setFloat(0, {AudioSelector::volumeScalar, AudioScope::output, 0}, 0.5F));
}

TEST(PulseAudio, NoServerMeansNoValues) {
    PulseRig rig(std::string("unix:/nonexistent/kestrovane/pulse/native"));
    expectNoAudio(rig);
    expectNoAudio(rig);  // every call tries again, and fails the same way
}

TEST(PulseAudio, ServerThatNeverAnswersDoesNotHangTheCaller) {
    // A socket that takes connections into its backlog and never speaks: every call must give up at
    // its deadline instead of waiting for the handshake.
    test::TempDir dir;
    const std::string path = (dir / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating zero: copy() writes none, so it comes
    // from the zeroed addr.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Nothing ever calls accept(), yet a client's connect() succeeds because the kernel queues it
    // in the backlog. The client therefore gets as far as waiting for a reply.
    ASSERT_EQ(::listen(listener, 8), 0);
    {
        // The inner scope destroys the rig while the listener is still open, so its teardown also
        // faces a silent peer.
        PulseRig rig("unix:" + path);
        EXPECT_EQ(rig.controls.volume(), std::nullopt);
        EXPECT_FALSE(rig.controls.setMuted(true));
    }
    ::close(listener);
}

// pactl's answer about the default sink, as one line.
std::string pactl(const std::string& what) {
    test::ChildProcess p({"/usr/bin/pactl", what, "@DEFAULT_SINK@"});
    std::string all;
    while (auto line = p.readLine()) all += *line + "\n";
    return all;
}

class PulseServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the variable's presence counts, not its value. Skipping in SetUp keeps the test
        // body from running at all.
        if (std::getenv("KESTROVANE_TEST_PULSE") == nullptr) {
            GTEST_SKIP() << "no test PulseAudio server (run scripts/services/pulse start and eval its output)";
        }
    }
};

TEST_F(PulseServerTest, VolumeRoundTripAgreesWithPactl) {
    PulseRig rig(std::nullopt);
    ASSERT_TRUE(rig.audio.defaultOutputDevice().has_value());

    ASSERT_TRUE(rig.controls.setVolume(37));
    EXPECT_EQ(rig.controls.volume(), 37);
    const std::string reported = pactl("get-sink-volume");
    EXPECT_NE(reported.find("/  37% /"), std::string::npos) << reported;

    // Out-of-range percentages are clamped and still succeed: 150 reads back as 100, and -3 as 0.
    ASSERT_TRUE(rig.controls.setVolume(150));
    EXPECT_EQ(rig.controls.volume(), 100);
    ASSERT_TRUE(rig.controls.setVolume(-3));
    EXPECT_EQ(rig.controls.volume(), 0);
    // From silence the level comes back on every channel.
    ASSERT_TRUE(rig.controls.setVolume(64));
    EXPECT_EQ(rig.controls.volume(), 64);
    const std::string both = pactl("get-sink-volume");
    // 100% is 65536 in the server's units, so 64% is 41943.04, stored as 41943. Scaling the old
    // level of 0 could never get here, so both channels have to be set outright.
    EXPECT_NE(both.find("front-left: 41943 /  64%"), std::string::npos) << both;
    EXPECT_NE(both.find("front-right: 41943 /  64%"), std::string::npos) << both;
}

TEST_F(PulseServerTest, ElementsAreTheSinkAndItsChannels) {
    PulseRig rig(std::nullopt);
    const auto device = rig.audio.defaultOutputDevice();
    ASSERT_TRUE(device.has_value());
    // Element 0 addresses the sink as a whole; 1 and 2 address its channels.
    const auto at = [](std::uint32_t e) { return AudioAddress{AudioSelector::volumeScalar, AudioScope::output, e}; };

    EXPECT_TRUE(rig.audio.has(*device, at(0)));
    EXPECT_TRUE(rig.audio.has(*device, at(1)));
    EXPECT_TRUE(rig.audio.has(*device, at(2)));  // the null sink is stereo
    EXPECT_FALSE(rig.audio.has(*device, at(3)));
    EXPECT_FALSE(rig.audio.has(*device, {AudioSelector::volumeScalar, AudioScope::global, 0}));
    EXPECT_EQ(rig.audio.isSettable(*device, at(0)), true);

    // Sets both channels to 0.5, then the next line lowers only the first to 0.25. These fractions
    // are exact in a float and in 65536 steps, so the checks can compare for equality.
    ASSERT_TRUE(rig.audio.setFloat(*device, at(0), 0.5F));
    ASSERT_TRUE(rig.audio.setFloat(*device, at(1), 0.25F));
    EXPECT_EQ(rig.audio.getFloat(*device, at(1)), 0.25F);
    EXPECT_EQ(rig.audio.getFloat(*device, at(2)), 0.5F);
    EXPECT_EQ(rig.audio.getFloat(*device, at(0)), 0.5F);  // the loudest channel

    // Moving the overall level keeps the balance between the channels.
    ASSERT_TRUE(rig.audio.setFloat(*device, at(0), 1.0F));
    // The loudest channel goes from 0.5 to 1.0, a factor of 2, so the quieter one goes from 0.25
    // to 0.5.
    EXPECT_EQ(rig.audio.getFloat(*device, at(1)), 0.5F);
    EXPECT_EQ(rig.audio.getFloat(*device, at(2)), 1.0F);
    EXPECT_EQ(rig.controls.volume(), 100);

    // A negative level is refused here, whereas MacControls clamps it to 0.
    EXPECT_FALSE(rig.audio.setFloat(*device, at(0), -0.5F));
    EXPECT_FALSE(rig.audio.getFloat(*device + 1000, at(0)).has_value());
}

TEST_F(PulseServerTest, MuteRoundTrip) {
    PulseRig rig(std::nullopt);
    // Alternating makes every call after the first a real change, in both directions, and leaves
    // the sink unmuted.
    for (bool on : {true, false, true, false}) {
        ASSERT_TRUE(rig.controls.setMuted(on));
        EXPECT_EQ(rig.controls.muted(), on);
        EXPECT_NE(pactl("get-sink-mute").find(on ? "Mute: yes" : "Mute: no"), std::string::npos);
    }
}

TEST_F(PulseServerTest, ReadsAndWritesFromTwoThreadsShareOneConnection) {
    // State reports read on one thread while commands write on another.
    PulseRig rig(std::nullopt);
    std::atomic<int> readFailures{0};
    std::thread reader([&] {
        for (int i = 0; i < 30; ++i) {
            // Checks only that a value arrives, not which one, as the other thread keeps changing
            // it.
            if (!rig.controls.volume() || !rig.controls.muted()) readFailures.fetch_add(1);
        }
    });
    int writeFailures = 0;
    for (int i = 0; i < 30; ++i) {
        if (!rig.controls.setVolume(i) || !rig.controls.setMuted(i % 2 == 0)) ++writeFailures;
    }
    reader.join();
    EXPECT_EQ(readFailures.load(), 0);
    EXPECT_EQ(writeFailures, 0);
    // The last pass has i = 29, which sets volume 29 and, 29 being odd, unmutes.
    EXPECT_EQ(rig.controls.volume(), 29);
    EXPECT_EQ(rig.controls.muted(), false);
}

TEST_F(PulseServerTest, ServerThatGoesAwayAndComesBack) {
    // A server of this test's own, so killing it disturbs nothing else.
    test::TempDir dir;
    const fs::path runtime = dir / "runtime";
    const fs::path home = dir / "home";
    fs::create_directories(runtime);
    fs::create_directories(home);
    ::chmod(runtime.c_str(), 0700);
    const std::string socket = (runtime / "native").string();
    const auto startServer = [&] {
        // env replaces itself with pulseaudio, and --daemonize=no keeps that in the foreground, so
        // the signal sent below hits the server itself. With -n no default script is loaded,
        // leaving just the two modules named here.
        return std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string(), "/usr/bin/pulseaudio",
            "--daemonize=no", "--system=no", "--disallow-exit", "--exit-idle-time=-1", "--use-pid-file=no", "-n",
            "--log-target=stderr", "--log-level=0", "--load=module-null-sink sink_name=gone",
            "--load=module-native-protocol-unix socket=" + socket});
    };
    // Built before any server runs and kept throughout, so the same object has to connect late and
    // then reconnect.
    PulseRig rig("unix:" + socket);
    // Bounded wait for the new server to answer; each try is itself bounded.
    const auto eventuallyAnswers = [&] {
        // At most 100 tries with 50 ms pauses, so about 5 s plus the time the calls take.
        for (int i = 0; i < 100; ++i) {
            if (rig.controls.volume().has_value()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    auto server = startServer();
    ASSERT_TRUE(eventuallyAnswers()) << "private pulseaudio did not start";
    ASSERT_TRUE(rig.controls.setVolume(21));
    EXPECT_EQ(rig.controls.volume(), 21);

    // SIGKILL gives the server no chance to tell its clients; the rig must notice the lost
    // connection and not report the 21 it read before.
    server->stop(SIGKILL);
    expectNoAudio(rig);

    // Listens on the same socket path, so the rig's address remains valid.
    server = startServer();
    ASSERT_TRUE(eventuallyAnswers()) << "no reconnection after the server came back";
    EXPECT_TRUE(rig.controls.setMuted(true));
    EXPECT_EQ(rig.controls.muted(), true);
    server->stop();
}

}  // namespace
}  // namespace kestrovane
