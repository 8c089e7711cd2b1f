// Monitor writes of the local user: one in flight per control, the latest value wins, every caller
// hears back.

#include "ctl/control_writer.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/asio_queue.h"

namespace kestrovane {
namespace {

// Holds every command the writer runs until the test finishes it, as a slow monitor would.
struct Held {
    struct Call {
        Command command;
        std::function<void(Reply)> done;
    };
    std::deque<Call> calls;

    ControlWriter::Run run() {
        return [this](const Command& c, std::function<void(Reply)> done) { calls.push_back({c, std::move(done)}); };
    }
    void finishFirst(bool ok = true) {
        auto call = std::move(calls.front());
        calls.pop_front();
        Reply r;
        r.ok = ok;
        call.done(r);
    }
};

struct WriterTest : ::testing::Test {
    AsioQueue queue{"ctl-test", AsioQueue::Mode::OwnThread};
    Held held;
    ControlWriter writer{queue, held.run()};
    std::vector<std::string> heard;

    void write(const std::string& display, std::int64_t code, std::int64_t value) {
        queue.sync([&] {
            writer.write(display, code, value, [this, value](const Reply& r) {
                heard.push_back(std::to_string(value) + (r.ok ? " ok" : " failed"));
            });
        });
    }
    void finishFirst(bool ok = true) {
        queue.sync([&] { held.finishFirst(ok); });
        // The reply is handed back through the queue. A task posted from inside a running task
        // joins the queue only once that task has returned, so a task posted from here now may
        // still overtake it; the second one cannot.
        queue.sync([] {});
        queue.sync([] {});
    }
    ~WriterTest() override {
        queue.sync([this] { queue.stop(); });
    }
};

TEST_F(WriterTest, ValuesThatArriveDuringAWriteReplaceEachOther) {
    write("a", 16, 10);
    write("a", 16, 20);
    write("a", 16, 30);
    ASSERT_EQ(held.calls.size(), 1u);  // one write in flight
    EXPECT_EQ(held.calls.front().command.op, "set");
    EXPECT_EQ(held.calls.front().command.value, 10);
    queue.sync([&] { EXPECT_EQ(writer.intended("a", 16), 30); });

    finishFirst();
    ASSERT_EQ(held.calls.size(), 1u);
    EXPECT_EQ(held.calls.front().command.value, 30);  // 20 was never sent
    finishFirst(false);
    EXPECT_TRUE(held.calls.empty());
    // Each caller hears once: the replaced value with the reply of the write that replaced it.
    EXPECT_EQ(heard, (std::vector<std::string>{"10 ok", "20 failed", "30 failed"}));
    queue.sync([&] { EXPECT_EQ(writer.intended("a", 16), std::nullopt); });
}

TEST_F(WriterTest, OtherControlsAndMonitorsDoNotWait) {
    write("a", 16, 10);
    write("a", 18, 50);
    write("b", 16, 70);
    ASSERT_EQ(held.calls.size(), 3u);
    EXPECT_EQ(held.calls[1].command.code, 18);
    EXPECT_EQ(held.calls[2].command.display, "b");
}

}  // namespace
}  // namespace kestrovane
