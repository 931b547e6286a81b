#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "acquisition/loop_view.h"
#include "acquisition/wire_format.h"
#include "platform/device_watch.h"
#include "platform/scheduler.h"
#include "platform/serial_port.h"
#include "state/monitor_state.h"

namespace kalvex {

// The endless read loop as a state machine. It runs when the port reports
// bytes or a posted turn comes up, consumes what it can, and returns to the
// event loop whenever it must wait. Window events therefore run only at the
// top of a turn and while a wait lacks bytes, never between the end of a
// block read and the end of its frame.
class ReadLoop : public SerialListener {
public:
    using BlockHandler = std::function<void(std::span<const std::uint8_t> block, ChannelSet set)>;

    enum class Phase { Idle, FirstHeader, Reading };
    // Turn: a turn is posted, bytes wait for it. The others wait for bytes.
    enum class Step { Turn, Sync, Header, Block };

    ReadLoop(MonitorState& state, SerialPort& port, Scheduler& scheduler, LoopView& view,
             DeviceWatch& watch = noWatch_);
    ~ReadLoop() override;
    ReadLoop(const ReadLoop&) = delete;
    ReadLoop& operator=(const ReadLoop&) = delete;

    // Receives every block read, with the set it was read for.
    void setBlockHandler(BlockHandler handler);

    // An item chosen in the port list. It also ends any wait for a lost
    // device to come back.
    void choosePort(int number);
    // READ DATA: send the request again and restart at the sync search.
    void readData();
    void timer1Tick();
    void timer2Tick();
    // The window is going: close the port; nothing posted runs any more.
    void stop();

    // The header of the frame being handled: what a block handler reads for
    // the frame's date, time and rate code.
    const FrameHeader& lastHeader() const { return lastHeader_; }

    Phase phase() const { return phase_; }
    Step step() const { return step_; }

    void bytesArrived() override;
    // The frames already received are read first; then the loss is
    // reported and the same device is watched for: when its path is back
    // and opens, reading resumes from the first header, the count going on.
    void portLost(const std::string& reason) override;
    bool waitingForDevice() const { return lostPort_ != 0; }

private:
    bool start(int number);
    void tryResume();
    bool drainingFrames() const;
    void finishLoss();
    void postTurn();
    void runTurn(std::uint64_t generation);
    void advance();
    bool consumeSync();
    int waiting() const;
    int take(std::uint8_t* out, int count);
    void giveBack(std::span<const std::uint8_t, kHeaderSize> bytes);
    void shortRead();
    void firstHeader(std::span<const std::uint8_t, kHeaderSize> bytes);
    void frameHeader(std::span<const std::uint8_t, kHeaderSize> bytes);
    void finishFrame();
    void drop();

    MonitorState& state_;
    SerialPort& port_;
    Scheduler& scheduler_;
    LoopView& view_;
    DeviceWatch& watch_;
    static inline NoDeviceWatch noWatch_;
    BlockHandler blockHandler_;
    int lostPort_ = 0;  // the port whose device is awaited, or 0
    // Lost, but whole frames wait in the receive buffer: read them, then close.
    bool losing_ = false;
    std::string lossReason_;
    Phase phase_ = Phase::Idle;
    Step step_ = Step::Turn;
    ChannelSet blockSet_ = ChannelSet::NoBlock;
    int blockLength_ = 0;
    // Reused for every block, so that no frame allocates.
    DataBlock block_;
    std::uint8_t rateCode_ = 0;  // of the first header
    FrameHeader lastHeader_;
    // Bytes read but not used: a false frame start's header, searched again
    // before anything new from the port.
    std::array<std::uint8_t, kHeaderSize> replay_{};
    int replayHead_ = 0;
    int replayCount_ = 0;
    // Bumped whenever the loop restarts, so a turn posted before is void.
    std::uint64_t generation_ = 0;
};

}  // namespace kalvex
