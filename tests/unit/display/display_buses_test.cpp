// A refresh across several buses: one worker per bus, the caches still owned by the queue, and one
// line about what was found whenever the picture changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "display/display_service.h"
#include "platform/asio_queue.h"
#include "platform/defaults.h"
#include "sim/simulated_monitor.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using test::ManualQueue;
using test::RecordingSleeper;
using test::TempDir;

// Everything the buses of one test share: a meeting point that opens when `expected` buses have
// each begun a transaction. Bounded, so a refresh that talks to one bus after another fails the
// test instead of hanging it.
struct Meeting {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    int expected = 0;
    bool allMet = false;

    void arrive() {
        std::unique_lock lock(mutex);
        ++arrived;
        cv.notify_all();
        allMet = cv.wait_for(lock, std::chrono::seconds(30), [this] { return arrived >= expected; });
    }
};

// A simulated monitor's bus that notes the threads its transactions ran on and whether two of
// them ever overlapped.
class WatchedBus final : public I2CTransport {
public:
    WatchedBus(SimMonitorConfig config, Meeting* meeting) : sim_(std::move(config)), meeting_(meeting) {}

    int write(std::uint32_t chip, std::uint32_t dataAddress, const std::uint8_t* bytes, std::uint32_t length) override {
        Enter enter(*this);
        if (meeting_ && !met_.exchange(true)) meeting_->arrive();
        return sim_.write(chip, dataAddress, bytes, length);
    }
    int read(std::uint32_t chip, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) override {
        Enter enter(*this);
        return sim_.read(chip, offset, buffer, length);
    }

    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    bool overlapped() const { return overlapped_; }
    // Meets at the next transaction again; call while the bus is idle.
    void arm(Meeting* meeting) {
        meeting_ = meeting;
        met_ = false;
    }

private:
    struct Enter {
        explicit Enter(WatchedBus& bus) : bus_(bus) {
            if (bus_.busy_.exchange(true)) bus_.overlapped_ = true;
            std::lock_guard lock(bus_.mutex_);
            bus_.threads_.insert(std::this_thread::get_id());
        }
        ~Enter() { bus_.busy_ = false; }
        WatchedBus& bus_;
    };

    SimulatedMonitor sim_;
    Meeting* meeting_;
    std::atomic<bool> met_{false};
    std::atomic<bool> busy_{false};
    std::atomic<bool> overlapped_{false};
    mutable std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

SimMonitorConfig monitor(const std::string& name) {
    SimMonitorConfig config;
    config.name = name;
    config.capabilities = "(prot(monitor)vcp(10 12 60(0F 11)))";
    config.values = {{0x10, {40, 100}}, {0x12, {50, 100}}, {0x60, {0x0F, 0x11}}};
    return config;
}

class DisplayBusesTest : public ::testing::Test {
protected:
    std::vector<std::shared_ptr<DDCDisplay>> discover() {
        std::vector<std::shared_ptr<DDCDisplay>> result;
        for (std::size_t i = 0; i < buses.size(); ++i) {
            result.push_back(std::make_shared<DDCDisplay>(
                DisplayInfo{"id" + std::to_string(i), "Monitor " + std::to_string(i), 0, 0, 0}, buses[i], sleeper));
        }
        return result;
    }

    std::vector<DisplayState> statesAfterRefresh(DisplayService& service) {
        std::promise<std::vector<DisplayState>> got;
        service.refresh(false);
        service.states([&](std::vector<DisplayState> s) { got.set_value(std::move(s)); });
        // The meeting point is bounded, so this ends even when the buses are not run side by side.
        return got.get_future().get();
    }

    TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    RecordingSleeper sleeper;
    Meeting meeting;
    std::vector<std::shared_ptr<I2CTransport>> buses;
};

TEST_F(DisplayBusesTest, EachBusIsRefreshedByAWorkerOfItsOwnAtTheSameTime) {
    meeting.expected = 3;
    std::vector<std::shared_ptr<WatchedBus>> watched;
    for (int i = 0; i < 3; ++i) {
        watched.push_back(std::make_shared<WatchedBus>(monitor("m" + std::to_string(i)), &meeting));
        buses.push_back(watched.back());
    }
    AsioQueue queue("ddc", AsioQueue::Mode::OwnThread);
    DisplayService service([this] { return discover(); }, defaults, queue);
    const auto states = statesAfterRefresh(service);

    EXPECT_TRUE(meeting.allMet) << "the three buses were not talked to at the same time";
    ASSERT_EQ(states.size(), 3u);
    std::set<std::thread::id> all;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(states[i].id, "id" + std::to_string(i)) << "list order is kept";
        EXPECT_EQ(states[i].values.at("16"), 40);
        const std::set<std::thread::id> threads = watched[i]->threads();
        EXPECT_EQ(threads.size(), 1u) << "one bus, one worker";
        EXPECT_FALSE(watched[i]->overlapped());
        all.insert(threads.begin(), threads.end());
    }
    EXPECT_EQ(all.size(), 3u);
}

TEST_F(DisplayBusesTest, DisplaysSharingABusWaitForEachOther) {
    // Two displays on one bus and one on another: the shared bus never sees two transactions at
    // once, and the other bus still runs beside it.
    meeting.expected = 2;
    auto shared = std::make_shared<WatchedBus>(monitor("shared"), &meeting);
    auto alone = std::make_shared<WatchedBus>(monitor("alone"), &meeting);
    buses = {shared, alone, shared};
    AsioQueue queue("ddc", AsioQueue::Mode::OwnThread);
    DisplayService service([this] { return discover(); }, defaults, queue);
    const auto states = statesAfterRefresh(service);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_TRUE(meeting.allMet);
    EXPECT_FALSE(shared->overlapped());
    EXPECT_EQ(shared->threads().size(), 1u);
    EXPECT_NE(*shared->threads().begin(), *alone->threads().begin());
}

TEST_F(DisplayBusesTest, SerialRefreshKeepsEveryTransactionOnTheQueue) {
    std::vector<std::shared_ptr<WatchedBus>> watched;
    for (int i = 0; i < 3; ++i) {
        watched.push_back(std::make_shared<WatchedBus>(monitor("m" + std::to_string(i)), nullptr));
        buses.push_back(watched.back());
    }
    AsioQueue queue("ddc", AsioQueue::Mode::OwnThread);
    DisplayService service([this] { return discover(); }, defaults, queue);
    service.setParallelBuses(false);
    std::thread::id queueThread;
    queue.sync([&] { queueThread = std::this_thread::get_id(); });
    ASSERT_EQ(statesAfterRefresh(service).size(), 3u);
    for (const auto& bus : watched) EXPECT_EQ(bus->threads(), std::set<std::thread::id>{queueThread});
}

TEST_F(DisplayBusesTest, AScenesWritesRunOnEveryBusAtTheSameTime) {
    std::vector<std::shared_ptr<WatchedBus>> watched;
    for (int i = 0; i < 3; ++i) {
        watched.push_back(std::make_shared<WatchedBus>(monitor("m" + std::to_string(i)), nullptr));
        buses.push_back(watched.back());
    }
    AsioQueue queue("ddc", AsioQueue::Mode::OwnThread);
    DisplayService service([this] { return discover(); }, defaults, queue);
    ASSERT_EQ(statesAfterRefresh(service).size(), 3u);

    meeting.expected = 3;
    for (auto& bus : watched) bus->arm(&meeting);
    DisplayService::Targets targets;
    for (int i = 0; i < 3; ++i) targets["id" + std::to_string(i)] = {{16, 10 + i}, {18, 20 + i}};
    std::promise<DisplayService::BatchResult> done;
    service.apply(targets, DisplayService::Origin::request,
                  [&](DisplayService::BatchResult r) { done.set_value(std::move(r)); });
    const auto result = done.get_future().get();
    EXPECT_TRUE(meeting.allMet) << "the three buses were not written to at the same time";
    EXPECT_EQ(result.writes, 6);
    for (const auto& bus : watched) EXPECT_FALSE(bus->overlapped());

    std::promise<std::vector<DisplayState>> states;
    service.states([&](std::vector<DisplayState> s) { states.set_value(std::move(s)); });
    const auto after = states.get_future().get();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i].values.at("18"), 20 + i);
}

// --- the line about what was found ---

class StatusLineTest : public ::testing::Test {
protected:
    StatusLineTest() {
        service.setStatusSink([this](const std::string& line) { lines.push_back(line); });
        service.setDiscoveryFacts([this] { return facts; });
    }

    std::vector<std::shared_ptr<DDCDisplay>> discover() {
        std::vector<std::shared_ptr<DDCDisplay>> result;
        for (const auto& [name, sim] : plugged) {
            result.push_back(std::make_shared<DDCDisplay>(DisplayInfo{name, name, 0, 0, 0}, sim, sleeper));
        }
        return result;
    }

    void refresh(bool full = false) {
        service.refresh(full);
        queue.drain();
    }

    TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    RecordingSleeper sleeper;
    ManualQueue queue;
    std::vector<std::pair<std::string, std::shared_ptr<SimulatedMonitor>>> plugged;
    std::optional<DiscoveryFacts> facts = DiscoveryFacts{};
    std::vector<std::string> lines;
    DisplayService service{[this] { return discover(); }, defaults, queue};
};

TEST_F(StatusLineTest, OneLineWheneverThePictureChanges) {
    facts->connectors = 2;
    refresh();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no monitor answered on any display connector"), std::string::npos) << lines[0];
    EXPECT_EQ(service.discoveryStatus().kind, DiscoveryStatus::Kind::noneConnected);

    refresh();
    EXPECT_EQ(lines.size(), 1u) << "the same picture is not told twice";

    plugged.emplace_back("DELL U2415", std::make_shared<SimulatedMonitor>(monitor("DELL U2415")));
    SimMonitorConfig off = monitor("EV2450");
    off.silent = true;  // gives its EDID, answers no DDC/CI
    plugged.emplace_back("EV2450", std::make_shared<SimulatedMonitor>(off));
    refresh();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "monitors: 1 monitor: DELL U2415; answering no DDC/CI: EV2450 (turn DDC/CI on in the monitor's own "
              "menu)");
    // The next non-full refresh sends the silent monitor nothing (its probe found no features):
    // it is still the monitor that did not answer.
    refresh();
    EXPECT_EQ(lines.size(), 2u);

    plugged.clear();
    facts->deniedNodes = 1;
    facts->deniedExample = "/dev/i2c-5";
    refresh();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("no permission to open /dev/i2c-5"), std::string::npos) << lines[2];
    const DiscoveryStatus status = service.discoveryStatus();
    EXPECT_EQ(status.kind, DiscoveryStatus::Kind::noPermission);
    EXPECT_EQ(status.path, "/dev/i2c-5");
}

TEST_F(StatusLineTest, AMonitorWithKnownFeaturesThatIsNotAskedCountsAsAnswering) {
    // Nothing watched is listed, so a non-full refresh sends no DDC/CI at all: no reason to blame
    // the monitor's menu.
    SimMonitorConfig config = monitor("Quiet");
    config.capabilities = "(prot(monitor)vcp(02 04))";
    plugged.emplace_back("Quiet", std::make_shared<SimulatedMonitor>(config));
    refresh();
    refresh();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "monitors: 1 monitor: Quiet");
}

}  // namespace
}  // namespace kestrovane
