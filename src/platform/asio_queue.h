#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/serial_queue.h"

namespace kestrovane {

// A serial queue on an Asio io_context with a single thread running it. Either the queue owns a
// thread ("server", "ddc") or the caller runs it on its own thread (the headless main queue).
class AsioQueue final : public SerialQueue {
public:
    enum class Mode { OwnThread, CallerRuns };

    AsioQueue(std::string label, Mode mode);
    ~AsioQueue() override;

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

    // CallerRuns mode: runs tasks on the calling thread until stop().
    void run();
    // Lets run() return (or the owned thread end) once the current task is done.
    void stop();
    // After stop(): waits for the owned thread to end. Never from the queue itself.
    void join();

    const std::string& label() const { return label_; }
    boost::asio::io_context& context() { return io_; }

private:
    std::string label_;
    boost::asio::io_context io_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

}  // namespace kestrovane
