#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/asio_queue.h"

namespace kestrovane {
namespace {

TEST(AsioQueue, RunsTasksInOrderOnItsOwnThread) {
    AsioQueue q("test", AsioQueue::Mode::OwnThread);
    std::vector<int> seen;
    std::thread::id ran;
    for (int i = 0; i < 100; ++i)
        q.post([&, i] {
            seen.push_back(i);
            ran = std::this_thread::get_id();
        });
    bool current = false;
    q.sync([&] { current = q.isCurrent(); });
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_NE(ran, std::this_thread::get_id());
    EXPECT_TRUE(current);
    EXPECT_FALSE(q.isCurrent());
}

TEST(AsioQueue, CallerRunsModeRunsOnTheCallingThreadUntilStopped) {
    AsioQueue q("main", AsioQueue::Mode::CallerRuns);
    std::vector<int> order;
    q.post([&] { order.push_back(1); });
    q.postAfter(std::chrono::milliseconds(1), [&] {
        order.push_back(3);
        q.stop();
    });
    q.post([&] { order.push_back(2); });
    q.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(AsioQueue, DelayedTaskDoesNotRunAfterTheQueueIsGone) {
    std::atomic<bool> ran{false};
    {
        AsioQueue q("short", AsioQueue::Mode::OwnThread);
        q.postAfter(std::chrono::hours(1), [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrovane
