#include "gui/qt_main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <stdexcept>

namespace kestrovane {

QtMainQueue::QtMainQueue() {
    auto* app = QCoreApplication::instance();
    if (!app) throw std::logic_error("QtMainQueue needs a QCoreApplication");
    context_ = std::make_unique<QObject>();
    // Posts from other threads must be delivered on the application thread, whichever thread made
    // this queue.
    context_->moveToThread(app->thread());
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
    // A queued invocation from the main thread itself also waits for the event loop, so a task never
    // runs inside the caller's frame.
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    if (isCurrent()) {
        QTimer::singleShot(delay, context_.get(), std::move(task));
        return;
    }
    // Timers belong to the thread that starts them: start this one from the main thread.
    QObject* context = context_.get();
    post([context, delay, task = std::move(task)]() mutable { QTimer::singleShot(delay, context, std::move(task)); });
}

bool QtMainQueue::isCurrent() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace kestrovane
