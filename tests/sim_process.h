/*
 * Runs the simulator binary as a child process with the given arguments and keeps the first line
 * it prints on stdout, trimmed, as the device path. The process is killed and reaped when the
 * object goes. Construction waits up to 10 s for the start and then for that line; if either wait
 * fails, device() is left empty.
 */
#pragma once

#include <QProcess>
#include <QStringList>
#include <string>

#include "qt_helpers.h"

namespace kalvex::testing {

// The simulator on a fresh pseudo-terminal; gone with the test.
class Simulator {
public:
    explicit Simulator(const QStringList& args)
    {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(QStringLiteral(KALVEX_SIM_PATH), args);
        if (process_.waitForStarted(10000) && waitFor([&] { return process_.canReadLine(); }))
            device_ = QString::fromUtf8(process_.readLine()).trimmed().toStdString();
    }
    ~Simulator() { stop(); }
    void stop()
    {
        process_.kill();
        process_.waitForFinished(10000);
    }
    const std::string& device() const { return device_; }
    bool running() const { return process_.state() != QProcess::NotRunning; }

private:
    QProcess process_;
    std::string device_;
};

}  // namespace kalvex::testing
