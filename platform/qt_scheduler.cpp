/*
 * Queues each task to run later in the event loop of context's thread.
 */
#include "platform/qt_scheduler.h"

namespace kalvex {

void QtScheduler::post(std::function<void()> task)
{
    QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

}  // namespace kalvex
