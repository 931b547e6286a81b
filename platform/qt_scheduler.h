#pragma once

#include <QObject>

#include "platform/scheduler.h"

namespace kalvex {

// Posts to Qt's event loop; tasks die with `context`.
class QtScheduler final : public Scheduler {
public:
    explicit QtScheduler(QObject* context) : context_(context) {}
    void post(std::function<void()> task) override;

private:
    QObject* context_;
};

}  // namespace kalvex
