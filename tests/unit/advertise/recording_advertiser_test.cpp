/*
 * Checks that a RecordingAdvertiser, driven through the ServiceAdvertiser interface, keeps the
 * current publication, the history of publications and the count of withdrawals, and passes
 * reports to its observer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "advertise/recording_advertiser.h"

namespace kestrovane {
namespace {

ServiceDescription description(const std::string& name, std::uint16_t port) {
    return {name, "_kestrovane._tcp", port, {{"v", "1"}, {"id", "ID-" + name}}};
}

// Other areas' tests rely on this fake telling the truth about what would be on the network.
TEST(RecordingAdvertiser, TracksWhatIsPublishedAndDeliversChanges) {
    RecordingAdvertiser advertiser;
    ServiceAdvertiser& base = advertiser;
    EXPECT_FALSE(advertiser.published().has_value());

    base.publish(description("Mac", 49770));
    base.publish(description("Desk", 50000));  // replaces the first
    ASSERT_TRUE(advertiser.published().has_value());
    EXPECT_EQ(*advertiser.published(), description("Desk", 50000));
    EXPECT_EQ(advertiser.publications(), (std::vector{description("Mac", 49770), description("Desk", 50000)}));

    base.withdraw();
    EXPECT_FALSE(advertiser.published().has_value());
    // One, not two: replacing Mac by Desk above does not count as a withdrawal.
    EXPECT_EQ(advertiser.withdrawals(), 1);

    // A report made without an observer is lost rather than queued, which is why changes ends up
    // with one entry.
    advertiser.report("dropped: nobody listens yet");
    std::vector<std::string> changes;
    base.setObserver([&](const std::string& change) { changes.push_back(change); });
    EXPECT_TRUE(advertiser.hasObserver());
    advertiser.report("registered");
    EXPECT_EQ(changes, std::vector<std::string>{"registered"});
}

}  // namespace
}  // namespace kestrovane
