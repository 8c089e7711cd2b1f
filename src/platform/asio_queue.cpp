/*
 * Runs tasks one at a time through an Asio io_context, on an owned thread or inside the caller's
 * run(); sync() and finishesWithin() block on a promise that a posted task fulfils.
 */
#include "platform/asio_queue.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>

namespace kestrovane {

void SerialQueue::sync(const Task& task) {
    std::promise<void> done;
    post([&] {
        task();
        done.set_value();
    });
    // Called from the queue's own thread this would wait forever, since that thread has to run the
    // task.
    done.get_future().wait();
}

bool SerialQueue::finishesWithin(std::chrono::milliseconds bound) {
    // Shared: a task that hangs past the bound still finds it when it is finally let go.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([done] { done->set_value(); });
    return finished.wait_for(bound) == std::future_status::ready;
}

AsioQueue::AsioQueue(std::string label, Mode mode) : label_(std::move(label)) {
    // Without this guard io_.run() would return as soon as no work is pending.
    work_.emplace(io_.get_executor());
    if (mode == Mode::OwnThread) {
        thread_ = std::thread([this] {
            // Linux refuses thread names over 15 bytes.
            pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
            io_.run();
        });
    }
}

AsioQueue::~AsioQueue() {
    stop();
    join();
}

void AsioQueue::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AsioQueue::post(Task task) {
    boost::asio::post(io_, std::move(task));
}

void AsioQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    // The handler holds the timer, because destroying it would cancel the wait.
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
        if (!ec) task();
    });
}

bool AsioQueue::isCurrent() const {
    return const_cast<boost::asio::io_context&>(io_).get_executor().running_in_this_thread();
}

void AsioQueue::run() {
    io_.run();
}

void AsioQueue::stop() {
    work_.reset();
    // Makes run() return without starting tasks still queued.
    io_.stop();
}

}  // namespace kestrovane
