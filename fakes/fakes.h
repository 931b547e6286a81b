#pragma once

// Fakes for unit tests: an in-memory serial port, a scheduler drained by
// hand, and a view that records what the read loop shows.

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/loop_view.h"
#include "acquisition/wire_format.h"
#include "display/display_controls.h"
#include "platform/device_watch.h"
#include "platform/graph.h"
#include "platform/scheduler.h"
#include "platform/serial_port.h"
#include "state/monitor_state.h"
#include "state/start_values.h"

namespace kalvex::testing {

// The record as the window's load handler leaves it.
inline MonitorState startedState()
{
    MonitorState s = stateAtStart();
    s.ch1On = s.ch2On = s.ch3On = 1;
    return s;
}

class FakePort final : public SerialPort {
public:
    // Appends to the receive buffer and tells the listener, as readyRead would.
    void feed(const std::vector<std::uint8_t>& bytes)
    {
        rx.insert(rx.end(), bytes.begin(), bytes.end());
        if (listener_ && open_) listener_->bytesArrived();
    }
    void lose(const PortLoss& loss = {})
    {
        if (listener_) listener_->portLost(loss);
    }
    // Still there, but a read failed for `reason`.
    void lose(const std::string& reason) { lose({PortLoss::Cause::Failed, reason}); }

    void setListener(SerialListener* listener) override { listener_ = listener; }
    void setCommPort(int number) override
    {
        number_ = number;
        log("port " + std::to_string(number));
    }
    int commPort() const override { return number_; }
    std::string deviceFor(int number) const override
    {
        return number <= static_cast<int>(devices.size()) ? devices[number - 1] : std::string();
    }
    bool open() override
    {
        log("open");
        open_ = opens;
        return opens;
    }
    void close() override
    {
        if (open_) log("close");
        open_ = false;
        rx.clear();
    }
    bool isOpen() const override { return open_; }
    std::string errorText() const override { return open_ ? "" : "Permission denied"; }
    OpenFailure openFailure() const override { return open_ ? OpenFailure{} : failure; }
    void setInputMode(InputMode mode) override { log(mode == InputMode::Text ? "text" : "binary"); }
    void setInputLen(int count) override
    {
        inputLen_ = count;
        if (logging) log("len " + std::to_string(count));
    }
    int inBufferCount() const override { return static_cast<int>(rx.size()); }
    int input(std::span<std::uint8_t> into) override
    {
        int limit = std::min(inputLen_, static_cast<int>(into.size()));
        if (shortRead && shortRead->first == inputLen_)
            limit = std::min(limit, std::exchange(shortRead, std::nullopt)->second);
        int got = 0;
        while (got < limit && !rx.empty()) {
            into[static_cast<std::size_t>(got++)] = rx.front();
            rx.pop_front();
        }
        if (logging) log("read " + std::to_string(got));
        return got;
    }
    void output(std::string_view text) override
    {
        written += text;
        log("write " + std::string(text));
    }

    std::deque<std::uint8_t> rx;
    std::string written;
    std::vector<std::string> ops;
    std::vector<std::string> devices{"/dev/fake1", "/dev/fake2"};
    bool opens = true;
    OpenFailure failure;  // why it does not open, when it does not
    bool logging = true;  // off where the log would be what is measured
    // The next read asked for `first` bytes gives only `second`, as a driver may.
    std::optional<std::pair<int, int>> shortRead;

private:
    void log(std::string op)
    {
        if (logging) ops.push_back(std::move(op));
    }

    SerialListener* listener_ = nullptr;
    int number_ = 0;
    int inputLen_ = 1;
    bool open_ = false;
};

// Records what is asked of a graph; reads give the last value written.
class FakeGraph final : public Graph {
public:
    void plot(std::span<const double> values) override
    {
        plotted.assign(values.begin(), values.end());
        ++plots;
        log("plot");
    }
    void setTimeMinimum(double v) override
    {
        timeMinimum = v;
        log("tmin " + num(v));
    }
    void setTimeMaximum(double v) override
    {
        timeMaximum = v;
        log("tmax " + num(v));
    }
    void setValueMaximum(double v) override
    {
        valueMax = v;
        autoscale = false;
        log("vmax " + num(v));
    }
    void setValueMinimum(double v) override
    {
        valueMin = v;
        autoscale = false;
        log("vmin " + num(v));
    }
    double valueMaximum() const override { return valueMax; }
    double valueMinimum() const override { return valueMin; }
    void setValueAutoscale() override
    {
        autoscale = true;
        log("autoscale");
    }

    std::vector<double> plotted;
    int plots = 0;
    double timeMinimum = 0, timeMaximum = 10, valueMin = 0, valueMax = 10;
    bool autoscale = true;
    std::vector<std::string> ops;
    bool logging = true;

private:
    static std::string num(double v)
    {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }
    void log(std::string op)
    {
        if (logging) ops.push_back(std::move(op));
    }
};

// Records the watched device; a test says when it may be back.
class FakeDeviceWatch final : public DeviceWatch {
public:
    void watch(const std::string& d, std::function<void()> mayBeBack) override
    {
        device = d;
        mayBeBack_ = std::move(mayBeBack);
    }
    void cancel() override
    {
        device.clear();
        mayBeBack_ = nullptr;
    }
    bool watching() const { return static_cast<bool>(mayBeBack_); }
    void appear()
    {
        if (mayBeBack_) {
            const auto call = mayBeBack_;
            call();
        }
    }
    std::string device;

private:
    std::function<void()> mayBeBack_;
};

class ManualScheduler final : public Scheduler {
public:
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    // Runs what is posted, and what that posts, until nothing is left.
    void drain()
    {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    std::deque<std::function<void()>> tasks;
};

// Keeps what the read loop shows, as the window's boxes would read it.
class FakeView final : public LoopView {
public:
    explicit FakeView(MonitorState& state) : state_(state) {}
    void showBytesWaiting(int count) override { bytesWaiting = std::to_string(count); }
    void bytesWaitingMayChange() override { ++countChanges; }
    void showRate(int samplesPerSecond) override { rate = std::to_string(samplesPerSecond); }
    void showFrameTime(const std::string& line) override { frameTime = line; }
    void showFrameCount(std::int32_t frames) override { frameCount = std::to_string(frames); }
    void lockChannelChoice() override { channelsLocked = true; }
    void turnDcRemovalOff() override
    {
        removeDcTicked = false;
        removeDcClicked(state_, false);
    }
    void showReadingRuns() override { ++readingShown; }
    void reportPortFailure(const PortFailure& f) override { failures.push_back(f); }

    // Empty until shown.
    std::string bytesWaiting, rate, frameTime, frameCount;
    bool channelsLocked = false;
    bool removeDcTicked = true;
    int readingShown = 0;
    int countChanges = 0;
    std::vector<PortFailure> failures;

private:
    MonitorState& state_;
};

// One frame as the digitizer sends it.
inline std::vector<std::uint8_t> frame(std::uint8_t rateCode, std::uint8_t hour,
                                       std::uint8_t minute, std::uint8_t second,
                                       const std::vector<std::uint8_t>& block = {},
                                       std::uint8_t date6 = 0x1E, std::uint8_t date7 = 0x6F)
{
    std::vector<std::uint8_t> bytes{'H',   'D',   'A',  0,      0,      0, 0, 0, rateCode,
                                    date6, date7, hour, minute, second, 0, 0, 0, 0};
    bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

// A block whose bytes tell frames apart and never spell a sync.
inline std::vector<std::uint8_t> pattern(int length, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        bytes[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(0x80 + (seed * 7 + i) % 0x70);
    return bytes;
}

}  // namespace kalvex::testing
