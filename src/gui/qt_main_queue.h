#pragma once

#include <QObject>
#include <memory>

#include "platform/serial_queue.h"

namespace kestrovane {

// The main queue of the tray helper: tasks run on the Qt event loop of the application thread, in
// the order they were posted. Must be made after the QApplication and destroyed before it; tasks
// still pending when it is destroyed are dropped.
class QtMainQueue final : public SerialQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

private:
    // Lives on the application thread; queued calls and timers bound to it die with it.
    std::unique_ptr<QObject> context_;
};

}  // namespace kestrovane
