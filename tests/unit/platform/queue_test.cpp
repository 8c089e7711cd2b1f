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

TEST(AsioQueue, FinishesWithinSaysWhetherEverythingPostedHasRun) {
    AsioQueue q("test", AsioQueue::Mode::OwnThread);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) q.post([&] { ++ran; });
    EXPECT_TRUE(q.finishesWithin(std::chrono::seconds(10)));
    EXPECT_EQ(ran.load(), 10);
    // A task that hangs (a keyring that never answers): the wait gives up, and the queue carries on
    // once the task is let go.
    std::promise<void> release;
    auto released = release.get_future().share();
    q.post([released] { released.wait(); });
    EXPECT_FALSE(q.finishesWithin(std::chrono::milliseconds(20)));
    release.set_value();
    q.post([&] { ++ran; });
    EXPECT_TRUE(q.finishesWithin(std::chrono::seconds(10)));
    EXPECT_EQ(ran.load(), 11);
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
