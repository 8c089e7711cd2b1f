#include "host/pulse_volume.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "fakes/recording_power.h"
#include "host/host_controls.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "unit/host/child_process.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;

// HostControls over a real PulseVolume.
struct PulseRig {
    explicit PulseRig(std::optional<std::string> server, const Clock& clock = SystemClock::instance(),
                      double retryDelaySeconds = PulseVolume::defaultRetryDelaySeconds)
        : output(std::move(server), clock, retryDelaySeconds) {}
    test::TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    PulseVolume output;
    test::RecordingPower power;
    HostControls controls{output, power, defaults};
};

void expectNoAudio(PulseRig& rig) {
    const Available<double> level = rig.output.volume();
    EXPECT_FALSE(level.ok());
    EXPECT_FALSE(level.whyNot().empty()) << "no volume without a reason";
    EXPECT_EQ(rig.controls.volume(), std::nullopt);
    EXPECT_EQ(rig.controls.muted(), std::nullopt);
    EXPECT_FALSE(rig.controls.setVolume(40));
    EXPECT_FALSE(rig.controls.setMuted(true));
    const Outcome set = rig.output.setVolume(50.0);
    EXPECT_FALSE(set.ok());
    EXPECT_FALSE(set.whyNot().empty());
}

TEST(PulseAudio, NoServerMeansNoValues) {
    test::FakeClock clock;
    PulseRig rig(std::string("unix:/nonexistent/kestrovane/pulse/native"), clock);
    expectNoAudio(rig);  // the first call tries, the others wait for the retry delay
    EXPECT_EQ(rig.output.muted().whyNot(), "could not connect to the sound server")
        << "the calls that wait give the reason of the attempt that failed";
    clock.advance(PulseVolume::defaultRetryDelaySeconds);
    expectNoAudio(rig);  // tries again, and fails the same way
}

// A unix socket that takes connections into its backlog and never speaks.
class SilentSocket {
public:
    explicit SilentSocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path_.size() >= sizeof(addr.sun_path)) return;
        path_.copy(addr.sun_path, path_.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    bool listening() const { return fd_ >= 0; }
    // Takes and closes the connections waiting in the backlog; a client's connect() puts its
    // connection there before the call returns, so this counts every attempt made so far.
    int takeConnections() {
        int n = 0;
        while (true) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return n;
            ::close(c);
            ++n;
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(PulseAudio, FailedConnectionIsNotRetriedBeforeTheDelay) {
    test::TempDir dir;
    const std::string path = (dir / "native").string();
    test::FakeClock clock;
    PulseRig rig("unix:" + path, clock);

    // Nothing listens yet: the attempt fails at once and starts the delay.
    EXPECT_EQ(rig.controls.volume(), std::nullopt);
    const double failedAt = clock.now();

    SilentSocket socket(path);
    ASSERT_TRUE(socket.listening());
    for (double later : {0.0, 1.0, PulseVolume::defaultRetryDelaySeconds - 0.01}) {
        clock.set(failedAt + later);
        expectNoAudio(rig);
        EXPECT_EQ(socket.takeConnections(), 0) << "connected again " << later << " s after a failure";
    }

    // After the delay the next call connects (and gives up at its deadline: the socket is silent).
    clock.set(failedAt + PulseVolume::defaultRetryDelaySeconds);
    EXPECT_EQ(rig.controls.muted(), std::nullopt);
    EXPECT_EQ(socket.takeConnections(), 1);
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
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    {
        PulseRig rig("unix:" + path);
        EXPECT_EQ(rig.controls.volume(), std::nullopt);
        EXPECT_FALSE(rig.controls.setMuted(true));
    }
    ::close(listener);
}

// pactl's answer about (or change of) the default sink, as lines joined.
std::string pactl(const std::string& what, const std::vector<std::string>& values = {}) {
    std::vector<std::string> argv{"/usr/bin/pactl", what, "@DEFAULT_SINK@"};
    argv.insert(argv.end(), values.begin(), values.end());
    test::ChildProcess p(argv);
    std::string all;
    while (auto line = p.readLine()) all += *line + "\n";
    return all;
}

// Bounded wait for something the server does by itself (start up, pass on a change made by another
// client); each try is itself bounded.
template <class F>
bool eventually(F&& f) {
    for (int i = 0; i < 100; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class PulseServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("KESTROVANE_TEST_PULSE") == nullptr) {
            GTEST_SKIP() << "no test PulseAudio server (run scripts/services/pulse start and eval its output)";
        }
    }
};

TEST_F(PulseServerTest, VolumeRoundTripAgreesWithPactl) {
    PulseRig rig(std::nullopt);
    ASSERT_TRUE(rig.output.volume().ok()) << rig.output.volume().whyNot();

    ASSERT_TRUE(rig.controls.setVolume(37));
    EXPECT_EQ(rig.controls.volume(), 37);
    const std::string reported = pactl("get-sink-volume");
    EXPECT_NE(reported.find("/  37% /"), std::string::npos) << reported;

    ASSERT_TRUE(rig.controls.setVolume(150));
    EXPECT_EQ(rig.controls.volume(), 100);
    ASSERT_TRUE(rig.controls.setVolume(-3));
    EXPECT_EQ(rig.controls.volume(), 0);
    // From silence the level comes back on every channel.
    ASSERT_TRUE(rig.controls.setVolume(64));
    EXPECT_EQ(rig.controls.volume(), 64);
    const std::string both = pactl("get-sink-volume");
    EXPECT_NE(both.find("front-left: 41943 /  64%"), std::string::npos) << both;
    EXPECT_NE(both.find("front-right: 41943 /  64%"), std::string::npos) << both;
}

TEST_F(PulseServerTest, VolumeIsTheLoudestChannelAndMovesAsAWhole) {
    PulseRig rig(std::nullopt);
    ASSERT_TRUE(rig.output.setVolume(50.0).ok());
    pactl("set-sink-volume", {"25%", "50%"});  // the balance leans right
    ASSERT_TRUE(eventually([&] { return rig.output.volume().value() == 50.0; })) << rig.output.volume().whyNot();

    // Moving the overall level keeps the balance between the channels.
    ASSERT_TRUE(rig.output.setVolume(100.0).ok());
    EXPECT_EQ(rig.output.volume().value(), 100.0);
    EXPECT_EQ(rig.controls.volume(), 100);
    const std::string both = pactl("get-sink-volume");
    EXPECT_NE(both.find("front-left: 32768 /  50%"), std::string::npos) << both;
    EXPECT_NE(both.find("front-right: 65536 / 100%"), std::string::npos) << both;

    for (double wrong : {-0.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        const Outcome refused = rig.output.setVolume(wrong);
        EXPECT_FALSE(refused.ok()) << wrong;
        EXPECT_FALSE(refused.whyNot().empty());
    }
    EXPECT_EQ(rig.output.volume().value(), 100.0) << "a refused level changes nothing";
    pactl("set-sink-volume", {"50%"});  // balanced again for the tests that follow
}

TEST_F(PulseServerTest, MuteRoundTrip) {
    PulseRig rig(std::nullopt);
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
    EXPECT_EQ(rig.controls.volume(), 29);
    EXPECT_EQ(rig.controls.muted(), false);
}

// A server of the test's own with a null sink "first", so stopping or reconfiguring it disturbs
// nothing else.
class PrivateServer {
public:
    PrivateServer() {
        fs::create_directories(runtime_);
        fs::create_directories(home_);
        ::chmod(runtime_.c_str(), 0700);
    }
    std::string address() const { return "unix:" + socket_; }

    void start() {
        process_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + home_.string(), "/usr/bin/pulseaudio",
            "--daemonize=no", "--system=no", "--disallow-exit", "--exit-idle-time=-1", "--use-pid-file=no", "-n",
            "--log-target=stderr", "--log-level=0", "--load=module-null-sink sink_name=first",
            "--load=module-native-protocol-unix socket=" + socket_});
    }
    void stop(int sig = SIGTERM) { process_->stop(sig); }
    void signal(int sig) { process_->signal(sig); }

    // pactl's answer from this server, as lines joined.
    std::string pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/env", "PULSE_SERVER=" + address(), "HOME=" + home_.string(),
                                      "/usr/bin/pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        test::ChildProcess p(argv);
        std::string all;
        while (auto line = p.readLine()) all += *line + "\n";
        return all;
    }

private:
    test::TempDir dir_;
    fs::path runtime_ = dir_ / "runtime";
    fs::path home_ = dir_ / "home";
    std::string socket_ = (runtime_ / "native").string();
    std::unique_ptr<test::ChildProcess> process_;
};

TEST_F(PulseServerTest, ServerThatGoesAwayAndComesBack) {
    PrivateServer server;
    test::FakeClock clock;
    PulseRig rig(server.address(), clock);
    // Each try comes after the retry delay, as a state report would a little later.
    const auto eventuallyAnswers = [&] {
        return eventually([&] {
            clock.advance(PulseVolume::defaultRetryDelaySeconds);
            return rig.controls.volume().has_value();
        });
    };

    server.start();
    ASSERT_TRUE(eventuallyAnswers()) << "private pulseaudio did not start";
    ASSERT_TRUE(rig.controls.setVolume(21));
    EXPECT_EQ(rig.controls.volume(), 21);

    server.stop(SIGKILL);
    // The hang-up reaches the connection's thread a moment later (until then the last values read
    // are still reported, as if the report had been made a moment earlier); from then on nothing.
    ASSERT_TRUE(eventually([&] { return !rig.output.volume().ok(); }));
    expectNoAudio(rig);

    server.start();
    ASSERT_TRUE(eventuallyAnswers()) << "no reconnection after the server came back";
    EXPECT_TRUE(rig.controls.setMuted(true));
    EXPECT_EQ(rig.controls.muted(), true);
    server.stop();
}

TEST_F(PulseServerTest, ServerThatComesBackIsUsedOnTheFirstCallAfterTheDelay) {
    PrivateServer server;
    test::FakeClock clock;
    PulseRig rig(server.address(), clock);
    EXPECT_EQ(rig.controls.volume(), std::nullopt);  // not started yet: the delay begins
    const double failedAt = clock.now();

    server.start();
    // Another client with no delay of its own tells when the server is up.
    PulseRig probe(server.address(), clock, 0.0);
    ASSERT_TRUE(eventually([&] { return probe.controls.volume().has_value(); })) << "private pulseaudio did not start";

    clock.set(failedAt + PulseVolume::defaultRetryDelaySeconds - 0.01);
    EXPECT_EQ(rig.controls.volume(), std::nullopt);
    EXPECT_FALSE(rig.controls.setMuted(true));
    clock.set(failedAt + PulseVolume::defaultRetryDelaySeconds);
    EXPECT_TRUE(rig.controls.setMuted(true));
    EXPECT_EQ(rig.controls.muted(), true);
}

TEST_F(PulseServerTest, AServerWithoutAnOutputSaysSo) {
    PrivateServer server;
    server.start();
    PulseRig rig(server.address());
    ASSERT_TRUE(eventually([&] { return rig.controls.volume().has_value(); })) << "private pulseaudio did not start";

    server.pactl({"unload-module", "module-null-sink"});
    ASSERT_TRUE(eventually([&] { return !rig.output.volume().ok(); })) << "the only sink went away";
    EXPECT_EQ(rig.output.volume().whyNot(), "the sound server has no default output");
    EXPECT_EQ(rig.controls.muted(), std::nullopt) << "no output is no mute, not an unmuted one";
    const Outcome set = rig.output.setVolume(30.0);
    EXPECT_FALSE(set.ok());
    EXPECT_EQ(set.whyNot(), "the sound server has no default output");
    EXPECT_FALSE(rig.controls.setMuted(true));

    // A new output is followed without a new connection.
    server.pactl({"load-module", "module-null-sink", "sink_name=later"});
    ASSERT_TRUE(eventually([&] { return rig.output.volume().ok(); })) << rig.output.volume().whyNot();
    EXPECT_TRUE(rig.controls.setVolume(30));
    EXPECT_EQ(rig.controls.volume(), 30);
    EXPECT_NE(server.pactl({"get-sink-volume", "later"}).find("/  30% /"), std::string::npos);
}

TEST_F(PulseServerTest, ReadsFollowChangesMadeByOtherClients) {
    PrivateServer server;
    server.start();
    PulseRig rig(server.address());
    ASSERT_TRUE(eventually([&] { return rig.controls.volume().has_value(); })) << "private pulseaudio did not start";

    // Every write is read back at once, whatever the order of its notification.
    for (int v : {30, 31, 0, 100, 7, 64}) {
        ASSERT_TRUE(rig.controls.setVolume(v));
        EXPECT_EQ(rig.controls.volume(), v);
    }
    for (bool on : {true, false}) {
        ASSERT_TRUE(rig.controls.setMuted(on));
        EXPECT_EQ(rig.controls.muted(), on);
    }

    server.pactl({"set-sink-volume", "first", "55%"});
    EXPECT_TRUE(eventually([&] { return rig.controls.volume() == 55; })) << "volume changed elsewhere";
    server.pactl({"set-sink-mute", "first", "1"});
    EXPECT_TRUE(eventually([&] { return rig.controls.muted() == true; })) << "mute changed elsewhere";

    // Another sink becomes the default: reads and writes move to it.
    server.pactl({"load-module", "module-null-sink", "sink_name=second"});
    server.pactl({"set-sink-volume", "second", "12%"});
    server.pactl({"set-default-sink", "second"});
    EXPECT_TRUE(eventually([&] { return rig.controls.volume() == 12; })) << "default sink changed";
    EXPECT_EQ(rig.controls.muted(), false);
    ASSERT_TRUE(rig.controls.setVolume(44));
    EXPECT_EQ(rig.controls.volume(), 44);
    EXPECT_NE(server.pactl({"get-sink-volume", "second"}).find("/  44% /"), std::string::npos);
    EXPECT_NE(server.pactl({"get-sink-volume", "first"}).find("/  55% /"), std::string::npos);

    // A server that stops answering: reads keep the last known values while nothing says they
    // changed, every call that needs the server gives up at its deadline, and once a write went
    // out the cache is no longer trusted.
    server.signal(SIGSTOP);
    EXPECT_EQ(rig.controls.volume(), 44);
    EXPECT_EQ(rig.controls.muted(), false);
    EXPECT_FALSE(rig.controls.setMuted(true));  // sent, never confirmed
    EXPECT_EQ(rig.controls.muted(), std::nullopt);
    server.signal(SIGCONT);
    EXPECT_TRUE(eventually([&] { return rig.controls.muted().has_value(); })) << "answers again after SIGCONT";
    EXPECT_EQ(rig.controls.volume(), 44);
}

}  // namespace
}  // namespace kestrovane
