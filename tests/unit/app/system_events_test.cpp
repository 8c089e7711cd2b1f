#include "app/system_events.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/asio_queue.h"
#include "support/temp_dir.h"
#include "unit/host/child_process.h"
#include "unit/host/private_bus.h"

namespace kestrovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the monitor handed to its queue, with whether it arrived on that queue.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> values;
    bool allOnQueue = true;

    void add(bool v, bool onQueue) {
        std::lock_guard lock(mutex);
        values.push_back(v);
        allOnQueue = allOnQueue && onQueue;
        changed.notify_all();
    }
    // Bounded wait: the signals cross two processes and a bus.
    std::vector<bool> waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return values.size() >= n; });
        return values;
    }
};

class LogindSleepMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::havePythonDbus())
            GTEST_SKIP() << "needs /usr/bin/dbus-daemon and /usr/bin/python3 with python3-dbus";
        auto bus = test::startPrivateBus(dir_.path());
        ASSERT_TRUE(bus.has_value()) << "private dbus-daemon did not start";
        bus_ = std::move(bus->process);
        address_ = bus->address;
    }

    void startFakeLogind() {
        fake_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", KV_APP_TEST_DIR "/fake_logind_sleep.py", "--bus", address_});
        ASSERT_EQ(fake_->readLine(), std::string("ready")) << "fake logind did not start";
    }

    std::unique_ptr<LogindSleepMonitor> makeMonitor() {
        return std::make_unique<LogindSleepMonitor>(
            queue_, [this](bool start) { received_.add(start, queue_.isCurrent()); },
            LogindSleepMonitor::Options{.systemBus = address_});
    }

    void TearDown() override {
        if (fake_) fake_->stop();
        if (bus_) bus_->stop();
    }

    test::TempDir dir_;
    std::unique_ptr<test::ChildProcess> bus_;
    std::unique_ptr<test::ChildProcess> fake_;
    std::string address_;
    Received received_;
    AsioQueue queue_{"main", AsioQueue::Mode::OwnThread};
};

TEST_F(LogindSleepMonitorTest, SleepThenWakeArriveInOrderOnTheQueue) {
    startFakeLogind();
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->active());

    fake_->signal(SIGUSR1);
    EXPECT_EQ(received_.waitFor(2), (std::vector<bool>{true, false}));
    fake_->signal(SIGUSR1);
    EXPECT_EQ(received_.waitFor(4), (std::vector<bool>{true, false, true, false}));
    EXPECT_TRUE(received_.allOnQueue);

    monitor.reset();  // stops its thread; a hang here fails the test by its time-out
}

TEST_F(LogindSleepMonitorTest, StaysIdleWithoutLogindOrWithoutABus) {
    auto noLogind = makeMonitor();
    EXPECT_FALSE(noLogind->active()) << "the bus answers but nobody owns org.freedesktop.login1";

    LogindSleepMonitor noBus(
        queue_, [this](bool start) { received_.add(start, true); },
        LogindSleepMonitor::Options{.systemBus = "unix:path=" + (dir_ / "no-such-bus").string()});
    EXPECT_FALSE(noBus.active());
}

TEST_F(LogindSleepMonitorTest, ABusThatGoesAwayEndsTheWatchQuietly) {
    startFakeLogind();
    auto monitor = makeMonitor();
    ASSERT_TRUE(monitor->active());
    fake_->stop();
    bus_->stop();
    monitor.reset();
    EXPECT_TRUE(received_.waitFor(0).empty());
}

TEST(UdevDrmMonitor, WithoutAUdevDaemonItStaysIdle) {
    test::TempDir dir;
    AsioQueue queue("main", AsioQueue::Mode::OwnThread);
    int events = 0;
    UdevDrmMonitor idle(
        queue, [&events](const std::string&) { ++events; }, UdevDrmMonitor::Options{.udevRunDir = dir / "udev"});
    EXPECT_FALSE(idle.active());

    // The machine's own udev, whatever it is: making and ending the monitor must not block.
    const bool udevRuns = fs::exists("/run/udev/control");
    {
        UdevDrmMonitor system(queue, [&events](const std::string&) { ++events; });
        if (!udevRuns) {
            EXPECT_FALSE(system.active());
        }
    }
}

}  // namespace
}  // namespace kestrovane
