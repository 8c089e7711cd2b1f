// The published snapshot that state reports are written from off the display queue: it must give
// the same text as the states themselves, and must never be taken as current while a refresh or
// set is still queued or running.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ddc/ddc_display.h"
#include "display/display_service.h"
#include "platform/defaults.h"
#include "protocol/wire.h"
#include "sim/simulated_monitor.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

const std::string kCaps = "(prot(monitor)vcp(10 12 14(01 05 08) 60(0F 11 12) DC(00 02)))";

class DisplaySnapshotTest : public ::testing::Test {
protected:
    void plug(const std::string& id, std::string name, std::optional<std::string> caps) {
        SimMonitorConfig config;
        config.name = name;
        config.capabilities = std::move(caps);
        config.values = {{0x10, {70, 100}}, {0x12, {75, 100}}, {0x14, {5, 12}}, {0x60, {0x0F, 0x12}}, {0xDC, {2, 5}}};
        plugged.push_back(
            {DisplayInfo{id, std::move(name), 0x10AC, 0xA0C3, 0}, std::make_shared<SimulatedMonitor>(config)});
    }

    // The text the snapshot path writes, read off the queue as the server does.
    std::string snapshotText() {
        std::string out;
        service.appendDisplays(out, *service.published());
        return out;
    }

    // The reference: the states from the queue, encoded whole.
    std::string statesText() {
        std::optional<std::vector<DisplayState>> got;
        service.states([&](std::vector<DisplayState> s) { got = std::move(s); });
        queue.drain();
        std::string out = "[";
        for (const auto& state : got.value()) {
            if (out.size() > 1) out += ',';
            out += encode(state);
        }
        return out + "]";
    }

    test::TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    test::RecordingSleeper sleeper;
    test::ManualQueue queue;
    struct Plug {
        DisplayInfo info;
        std::shared_ptr<SimulatedMonitor> sim;
    };
    std::vector<Plug> plugged;
    DisplayService service{[this] {
                               std::vector<std::shared_ptr<DDCDisplay>> result;
                               for (const auto& p : plugged)
                                   result.push_back(std::make_shared<DDCDisplay>(p.info, p.sim, sleeper));
                               return result;
                           },
                           defaults, queue};
};

TEST_F(DisplaySnapshotTest, SnapshotTextEqualsTheStatesAfterEveryKindOfChange) {
    EXPECT_EQ(snapshotText(), "[]") << "before the first refresh";
    EXPECT_EQ(snapshotText(), statesText());

    plug("a", "DELL \"U2415\" \\ 山田", kCaps);
    plug("b", "no caps", std::nullopt);
    service.refresh(false);
    queue.drain();
    EXPECT_NE(snapshotText(), "[]");
    EXPECT_EQ(snapshotText(), statesText()) << "after a refresh";

    service.set("a", 0x10, 33, {});
    queue.drain();
    EXPECT_NE(snapshotText().find("\"16\":33"), std::string::npos);
    EXPECT_EQ(snapshotText(), statesText()) << "after a set";

    service.set("a", 0x62, 1, {});  // not listed: refused, nothing changes
    service.set("missing", 0x10, 1, {});
    queue.drain();
    EXPECT_EQ(snapshotText(), statesText()) << "after refused sets";

    // The input memory lives in the store and is read on every report, without a republish.
    defaults.setInteger(DisplayService::macInputKey("b"), 17);
    EXPECT_NE(snapshotText().find("\"macInput\":17"), std::string::npos);
    EXPECT_EQ(snapshotText(), statesText()) << "after a new input memory";

    plugged.erase(plugged.begin());
    service.refresh(true);
    queue.drain();
    EXPECT_EQ(snapshotText(), statesText()) << "after a monitor left";
}

TEST_F(DisplaySnapshotTest, UnsettledFromQueueingUntilTheChangesCompletionHasRun) {
    plug("a", "one", kCaps);
    EXPECT_TRUE(service.settled());

    std::vector<bool> settledInCompletion;
    service.refresh(false, [&] { settledInCompletion.push_back(service.settled()); });
    EXPECT_FALSE(service.settled()) << "a queued refresh";
    queue.drain();
    EXPECT_TRUE(service.settled());

    service.set("a", 0x10, 40, [&](std::optional<DisplayError>) { settledInCompletion.push_back(service.settled()); });
    service.set("a", 0x10, 41, [&](std::optional<DisplayError>) { settledInCompletion.push_back(service.settled()); });
    EXPECT_FALSE(service.settled()) << "queued sets";
    queue.drain();
    EXPECT_TRUE(service.settled());
    // Inside a completion the change is not settled yet, so no report read off the queue can go
    // out before the answer that completion sends.
    EXPECT_EQ(settledInCompletion, (std::vector<bool>{false, false, false}));
}

TEST_F(DisplaySnapshotTest, SnapshotWaitsForChangesQueuedBeforeIt) {
    plug("a", "one", kCaps);
    service.refresh(false);
    queue.drain();

    service.set("a", 0x10, 55, {});
    DisplayService::SnapshotPtr got;
    service.snapshot([&](DisplayService::SnapshotPtr s) {
        EXPECT_TRUE(queue.isCurrent());
        got = std::move(s);
    });
    EXPECT_EQ(got, nullptr) << "snapshot must only queue its work";
    queue.drain();
    ASSERT_NE(got, nullptr);
    std::string out;
    service.appendDisplays(out, *got);
    EXPECT_NE(out.find("\"16\":55"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrovane
