#pragma once

#include <cstdint>
#include <string>

#include "platform/serial_port.h"

namespace kalvex {

struct PortFailure {
    // Back: a lost port's device came back and reading goes on.
    enum class Kind { OpenFailed, Lost, Back };
    Kind kind = Kind::OpenFailed;
    int portNumber = 0;
    std::string device;
    std::string reason;       // the system's words, for OpenFailed
    OpenFailure openFailure;  // for OpenFailed
    PortLoss loss;            // for Lost
    // OpenFailed while a lost or absent device is awaited: the wait goes on.
    bool awaited = false;
};

// What the read loop shows of the line. The window maps each to a control;
// the recorder says what the operator must know and shows the rest nowhere.
class LoopView {
public:
    virtual ~LoopView() = default;
    // The bytes waiting in the port's receive buffer.
    virtual void showBytesWaiting(int count) = 0;
    // The count of bytes waiting may have moved: bytes came, the loop read,
    // or a port opened or closed. Nothing else moves it, so the count needs
    // showing again only after this.
    virtual void bytesWaitingMayChange() = 0;
    virtual void showRate(int samplesPerSecond) = 0;
    // The date and time line of the frame being handled.
    virtual void showFrameTime(const std::string& line) = 0;
    virtual void showFrameCount(std::int32_t frames) = 0;
    // A port opened: the channel choice can no longer change.
    virtual void lockChannelChoice() = 0;
    // DC removal goes off, as if the operator had turned it off.
    virtual void turnDcRemovalOff() = 0;
    // The first header was read: frames are being read.
    virtual void showReadingRuns() = 0;
    // The one way a port failure reaches the operator.
    virtual void reportPortFailure(const PortFailure& failure) = 0;
};

}  // namespace kalvex
