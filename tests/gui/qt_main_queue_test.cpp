#include "gui/qt_main_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>
#include <vector>

namespace kestrovane {
namespace {

void drain() {
    // Two rounds: a delayed task posted from another thread first hops to the main thread.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

TEST(QtMainQueue, RunsPostedTasksLaterInOrderOnTheMainThread) {
    QtMainQueue queue;
    std::vector<int> ran;
    queue.post([&] { ran.push_back(1); });
    queue.post([&] { ran.push_back(2); });
    queue.postAfter(std::chrono::milliseconds(0), [&] { ran.push_back(3); });
    EXPECT_TRUE(ran.empty()) << "a post must not run inside the caller";
    drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(QtMainQueue, TasksFromOtherThreadsRunOnTheMainThread) {
    QtMainQueue queue;
    EXPECT_TRUE(queue.isCurrent());
    std::atomic<bool> currentThere{true};
    int onMain = 0;
    std::thread worker([&] {
        currentThere = queue.isCurrent();
        queue.post([&] { onMain += queue.isCurrent() ? 1 : 100; });
        queue.postAfter(std::chrono::milliseconds(0), [&] { onMain += queue.isCurrent() ? 1 : 100; });
    });
    worker.join();
    EXPECT_FALSE(currentThere.load());
    drain();
    EXPECT_EQ(onMain, 2);
}

TEST(QtMainQueue, SyncFromAnotherThreadWaitsForTheMainLoop) {
    QtMainQueue queue;
    std::atomic<bool> done{false};
    int value = 0;
    std::thread worker([&] {
        queue.sync([&] { value = 7; });
        done = true;
    });
    // The worker blocks until the main loop runs its task.
    for (int i = 0; i < 100000 && !done.load(); ++i) QCoreApplication::processEvents();
    worker.join();
    EXPECT_EQ(value, 7);
}

TEST(QtMainQueue, TasksPendingWhenTheQueueEndsAreDropped) {
    int ran = 0;
    {
        QtMainQueue queue;
        queue.post([&] { ++ran; });
    }
    drain();
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace kestrovane
