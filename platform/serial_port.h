#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex {

enum class InputMode { Text = 0, Binary = 1 };

// A program that has a device open, as the system tells.
struct PortHolder {
    int pid = 0;
    std::string program;
};

// What kept a port from opening, as far as the operator can act on it.
struct OpenFailure {
    enum class Cause {
        Other,       // errorText() says what
        NoDevice,    // no device is behind the port number
        Missing,     // nothing at the device's path
        Permission,  // the user may not open the device
        Busy,        // another program has it open
        NotSerial,   // the path is not a serial device
    };
    Cause cause = Cause::Other;
    // For Permission: the group that owns the device; empty when unknown.
    std::string group;
    // For Busy: the programs that have it open, where the system tells.
    std::vector<PortHolder> holders;
};

// Why an open port can no longer be used. Not the errno left over from the
// failed read: that is often some earlier call's.
struct PortLoss {
    enum class Cause {
        Gone,          // the device went away: unplugged, or its terminal closed
        ShareStopped,  // it was a recorder's share, and that recorder stopped
        Failed,        // still there, but using it failed: `reason` says how
    };
    Cause cause = Cause::Gone;
    std::string reason;
};

// Told by the port from the event loop, never from inside a port call.
class SerialListener {
public:
    virtual ~SerialListener() = default;
    virtual void bytesArrived() = 0;
    // The open port can no longer be used (device unplugged, read error).
    virtual void portLost(const PortLoss& loss) = 0;
};

// The serial component the read loop is written against: port number,
// open/close, input mode, read length, bytes waiting, read and write.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual void setListener(SerialListener* listener) = 0;

    virtual void setCommPort(int number) = 0;
    virtual int commPort() const = 0;
    // The device behind a port number, empty when there is none.
    virtual std::string deviceFor(int number) const = 0;

    // False when the port cannot be opened; errorText() then gives the reason.
    virtual bool open() = 0;
    // Harmless when nothing is open.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual std::string errorText() const = 0;
    // Why the last open() failed.
    virtual OpenFailure openFailure() const { return {}; }

    virtual void setInputMode(InputMode mode) = 0;
    virtual void setInputLen(int count) = 0;
    // Answers at any time, open or not, and never waits.
    virtual int inBufferCount() const = 0;
    // Takes up to the read length, and no more than `into` holds, from the
    // receive buffer in arrival order; gives how many it took. Allocates
    // nothing: the sync search reads one character at a time.
    virtual int input(std::span<std::uint8_t> into) = 0;
    // Queues the text for sending; does not wait for it to go out.
    virtual void output(std::string_view text) = 0;
    // Bytes output() queued that have not yet been handed to the device; 0
    // for a port that keeps no queue of its own.
    virtual std::int64_t bytesToWrite() const { return 0; }
};

}  // namespace kalvex
