#pragma once

#include <chrono>
#include <functional>

namespace kestrovane {

// A serial queue: tasks run one at a time, in the order they were posted, on the queue's thread.
// Each piece of state of the program belongs to exactly one queue; results cross queues by posting
// copied values.
class SerialQueue {
public:
    using Task = std::function<void()>;

    virtual ~SerialQueue() = default;

    virtual void post(Task task) = 0;
    virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
    // True when called from a task of this queue.
    virtual bool isCurrent() const = 0;

    // Runs task on the queue and waits for it. Never call it from the queue itself.
    void sync(const Task& task);
    // Waits at most `bound` for everything posted so far to have run; false when it has not (a task
    // still hangs), and the queue then goes on as before. Never call it from the queue itself.
    bool finishesWithin(std::chrono::milliseconds bound);
};

}  // namespace kestrovane
