/*
 * Gives each task its own started QTimer, kept in the vector so it repeats until destruction.
 */
#include "record/qt_timers.h"

namespace kalvex::record {

void QtTimers::every(std::chrono::milliseconds period, std::function<void()> task)
{
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, std::move(task));
    timer->start(period);
    timers_.push_back(std::move(timer));
}

}  // namespace kalvex::record
