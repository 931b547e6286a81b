#pragma once

#include <string>

#include "acquisition/loop_view.h"
#include "platform/device_watch.h"
#include "platform/serial_port.h"
#include "state/monitor_state.h"

namespace kalvex {

// What a port session tells the reader of its bytes.
class SessionListener {
public:
    // Open, the request sent: look for the first header.
    virtual void sessionStarted() = 0;
    // Closing or closed: whatever the reader was in the middle of is void.
    virtual void sessionEnded() = 0;
    virtual void bytesArrived() = 0;
    // A turn is due that may still find whole frames already received.
    virtual bool framesPending() const = 0;

protected:
    ~SessionListener() = default;
};

// The port's life: a choice in the port list, the request character, a
// loss (frames already received are read first, then the port closes and
// the same device is watched for), and the resume when it is back.
class PortSession : public SerialListener {
public:
    PortSession(MonitorState& state, SerialPort& port, LoopView& view, DeviceWatch& watch);
    ~PortSession() override;
    PortSession(const PortSession&) = delete;
    PortSession& operator=(const PortSession&) = delete;

    void setListener(SessionListener* listener) { listener_ = listener; }

    // Also ends any wait for a lost device to come back.
    void choosePort(int number);
    // Waits for the device behind `number` as for a lost one, and opens it
    // when it comes: for a device that was not there when chosen.
    void awaitDevice(int number);
    void sendRequest();
    void timer1Tick();
    void timer2Tick();
    // The program is going: close the port, watch nothing.
    void stop();
    // The reader has done what it could with the bytes there: a loss waiting
    // for it completes unless whole frames may still be read.
    void readerWaits();

    bool waitingForDevice() const { return lostPort_ != 0; }
    // A device that comes back held by another program (a recorder took it
    // meanwhile) is told as a first open refused is. Off (the monitors),
    // the wait then ends: the operator chooses the port again. On (the
    // recorder), the wait goes on, and the refusal is told once a wait.
    void keepAwaitingATakenDevice(bool keep) { keepAwaitingTaken_ = keep; }

    void bytesArrived() override;
    void portLost(const PortLoss& loss) override;

private:
    bool start(int number);
    void tryResume();
    void resumeRefused(int number);
    void finishLoss();
    void end();

    MonitorState& state_;
    SerialPort& port_;
    LoopView& view_;
    DeviceWatch& watch_;
    SessionListener* listener_ = nullptr;
    int lostPort_ = 0;  // the port whose device is awaited, or 0
    // Lost, but whole frames wait in the receive buffer: read them, then close.
    bool losing_ = false;
    PortLoss loss_;
    bool keepAwaitingTaken_ = false;
    bool takenTold_ = false;  // this wait's refusal was told
};

}  // namespace kalvex
