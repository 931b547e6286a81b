#pragma once

#include <string>

#include "platform/serial_port.h"

namespace kalvex {

struct PortFailure {
    // Back: a lost port's device came back and reading goes on.
    enum class Kind { OpenFailed, Lost, Back };
    Kind kind = Kind::OpenFailed;
    int portNumber = 0;
    std::string device;
    std::string reason;
    OpenFailure openFailure;  // for OpenFailed
};

// What the read loop changes on the window, named after the controls.
class LoopView {
public:
    virtual ~LoopView() = default;
    virtual void setText1(const std::string& text) = 0;  // bytes waiting
    // The count of bytes waiting may have moved: bytes came, the loop read,
    // or a port opened or closed. Nothing else moves it, so Text1 needs a
    // refresh only after this.
    virtual void bytesWaitingMayChange() = 0;
    virtual void setText2(const std::string& text) = 0;  // sample rate
    virtual void setText3(const std::string& text) = 0;  // date/time line
    virtual void setText4(const std::string& text) = 0;  // frames handled
    // Fixes the channel selection: the boxes inside can no longer change.
    virtual void disableFrame3() = 0;
    // Unticks REMOVE DC; its click handler runs as for the operator's click.
    virtual void untickCheck2() = 0;
    // READ DATA enabled with a green face, EXIT red.
    virtual void showReading() = 0;
    // The one way a port failure reaches the operator.
    virtual void reportPortFailure(const PortFailure& failure) = 0;
};

}  // namespace kalvex
