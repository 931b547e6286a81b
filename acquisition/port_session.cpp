#include "acquisition/port_session.h"

#include <utility>

#include "acquisition/wire_format.h"

namespace kalvex {

PortSession::PortSession(MonitorState& state, SerialPort& port, LoopView& view, DeviceWatch& watch)
    : state_(state), port_(port), view_(view), watch_(watch)
{
    port_.setListener(this);
}

PortSession::~PortSession()
{
    port_.setListener(nullptr);
}

void PortSession::choosePort(int number)
{
    lostPort_ = 0;
    losing_ = false;
    watch_.cancel();
    // A second choice leaves the old port behind and starts over on the new one.
    if (port_.isOpen()) {
        end();
        port_.close();
        state_.portOpen = 0;
    }
    if (!start(number))
        view_.reportPortFailure({PortFailure::Kind::OpenFailed,
                                 number,
                                 port_.deviceFor(number),
                                 port_.errorText(),
                                 port_.openFailure(),
                                 {}});
}

bool PortSession::start(int number)
{
    port_.setCommPort(number);
    if (!port_.open()) return false;
    view_.bytesWaitingMayChange();
    view_.lockChannelChoice();
    state_.portOpen = 1;
    port_.setInputMode(InputMode::Text);
    sendRequest();
    if (listener_) listener_->sessionStarted();
    return true;
}

void PortSession::sendRequest()
{
    port_.output(std::string(1, kRequestChar));
}

void PortSession::tryResume()
{
    if (lostPort_ == 0 || port_.isOpen()) return;
    const int number = lostPort_;
    if (!start(number)) {
        // Anything else may mend by itself (a new node gets its group from
        // udev a moment later): the watch asks again.
        if (port_.openFailure().cause == OpenFailure::Cause::Busy) resumeRefused(number);
        return;
    }
    lostPort_ = 0;
    watch_.cancel();
    view_.reportPortFailure({PortFailure::Kind::Back, number, port_.deviceFor(number), {}, {}, {}});
}

void PortSession::resumeRefused(int number)
{
    PortFailure failure{PortFailure::Kind::OpenFailed, number,
                        port_.deviceFor(number),       port_.errorText(),
                        port_.openFailure(),           {}};
    if (keepAwaitingTaken_) {
        if (std::exchange(takenTold_, true)) return;
        failure.awaited = true;
    } else {
        // Waiting on would take the device the moment its holder lets go,
        // perhaps between a recorder's restarts.
        lostPort_ = 0;
        watch_.cancel();
    }
    view_.reportPortFailure(failure);
}

void PortSession::timer1Tick()
{
    view_.showBytesWaiting(port_.inBufferCount());
}

void PortSession::timer2Tick()
{
    if (state_.portOpen == 1) sendRequest();
}

void PortSession::stop()
{
    lostPort_ = 0;
    losing_ = false;
    watch_.cancel();
    end();
    port_.close();
}

void PortSession::end()
{
    view_.bytesWaitingMayChange();
    if (listener_) listener_->sessionEnded();
}

void PortSession::bytesArrived()
{
    if (listener_) listener_->bytesArrived();
    view_.bytesWaitingMayChange();
}

void PortSession::portLost(const PortLoss& loss)
{
    if (!port_.isOpen() || losing_) return;
    // What came before the loss is read first: whole frames already in the
    // receive buffer are the digitizer's last, not to be thrown away.
    losing_ = true;
    loss_ = loss;
    if (!listener_ || !listener_->framesPending()) finishLoss();
}

void PortSession::readerWaits()
{
    if (losing_ && !(listener_ && listener_->framesPending())) finishLoss();
}

void PortSession::finishLoss()
{
    losing_ = false;
    end();
    port_.close();
    state_.portOpen = 0;
    const int number = port_.commPort();
    const std::string device = port_.deviceFor(number);
    view_.reportPortFailure({PortFailure::Kind::Lost, number, device, {}, {}, loss_});
    awaitDevice(number);
}

void PortSession::awaitDevice(int number)
{
    if (port_.isOpen()) return;
    const std::string device = port_.deviceFor(number);
    if (device.empty()) return;
    lostPort_ = number;
    takenTold_ = false;
    watch_.watch(device, [this] { tryResume(); });
}

}  // namespace kalvex
