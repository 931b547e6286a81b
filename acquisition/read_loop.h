#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "acquisition/byte_source.h"
#include "acquisition/loop_view.h"
#include "acquisition/port_session.h"
#include "acquisition/rate_watch.h"
#include "acquisition/wire_format.h"
#include "platform/device_watch.h"
#include "platform/scheduler.h"
#include "platform/serial_port.h"
#include "state/monitor_state.h"

namespace kalvex {

// One block as the read loop hands it on.
struct FrameBlock {
    std::span<const std::uint8_t> bytes;
    ChannelSet set = ChannelSet::NoBlock;  // the channels it was read for
    FrameHeader header;                    // its frame's: date, time, rate code
    // It waited on the line: another whole frame was already there behind
    // it, or it is a proving frame handed late.
    bool waited = false;
    // Where its frame's sync "H" stands in the line, in bytes off the port
    // since the loop was made (the positions a LineWatch sees); -1 unknown.
    std::int64_t at = -1;
};

// The endless read loop as a state machine. It runs when the port reports
// bytes or a posted turn comes up, consumes what it can, and returns to the
// event loop whenever it must wait. Window events therefore run only at the
// top of a turn and while a wait lacks bytes, never between the end of a
// block read and the end of its frame.
//
// The port's life is its PortSession's, the bytes come from its ByteSource,
// and its RateWatch says which headers start frames; what the loop shows
// goes to a LoopView, each block to the block handler. A window and the
// recorder differ only in those two.
class ReadLoop : private SessionListener {
public:
    // The block is the caller's only during the call.
    using BlockHandler = std::function<void(const FrameBlock& block)>;

    enum class Phase { Idle, FirstHeader, Reading };
    // Turn: a turn is posted, bytes wait for it. The others wait for bytes.
    enum class Step { Turn, Sync, Header, Block };

    ReadLoop(MonitorState& state, SerialPort& port, Scheduler& scheduler, LoopView& view,
             DeviceWatch& watch = noWatch_);
    ReadLoop(const ReadLoop&) = delete;
    ReadLoop& operator=(const ReadLoop&) = delete;

    // Receives every block read.
    void setBlockHandler(BlockHandler handler) { blockHandler_ = std::move(handler); }
    // The frames that prove a new rate are read only once it is proven:
    // with this on, their blocks are kept meanwhile and handed to the block
    // handler, oldest first, right before the frame that proved the rate.
    // They are not counted as frames. Off, they are skipped.
    void keepProvingFrames(bool keep) { keepProving_ = keep; }
    // Every byte read off the line, once, in order (see ByteSource).
    void watchLine(ByteSource::LineWatch watch) { source_.watchLine(std::move(watch)); }
    // Proving frames handed so far.
    std::uint64_t provingHanded() const { return provingHanded_; }

    // An item chosen in the port list. It also ends any wait for a lost
    // device to come back.
    void choosePort(int number) { session_.choosePort(number); }
    // The device behind `number` is awaited as a lost one is.
    void awaitDevice(int number) { session_.awaitDevice(number); }
    // See PortSession::keepAwaitingATakenDevice.
    void keepAwaitingATakenDevice(bool keep) { session_.keepAwaitingATakenDevice(keep); }
    // READ DATA: send the request again and restart at the sync search;
    // while the first header is awaited, go on awaiting it.
    void readData();
    // The request character alone, for another program sharing the line;
    // nothing while the port is closed.
    void sendRequest()
    {
        if (state_.portOpen == 1) session_.sendRequest();
    }
    void timer1Tick() { session_.timer1Tick(); }
    void timer2Tick() { session_.timer2Tick(); }
    // The window is going: close the port; nothing posted runs any more.
    void stop() { session_.stop(); }

    Phase phase() const { return phase_; }
    Step step() const { return step_; }
    bool waitingForDevice() const { return session_.waitingForDevice(); }

private:
    void sessionStarted() override;
    void sessionEnded() override;
    void bytesArrived() override;
    bool framesPending() const override;

    void postTurn();
    void runTurn(std::uint64_t generation);
    void advance();
    bool findSync();
    void readHeader();
    void readBlock();
    void searchOnFrom(std::span<const std::uint8_t, kHeaderSize> header);
    void noteProving(const FrameHeader& header, std::int64_t end);
    // False when the handler stopped or restarted the loop.
    bool handProven(ChannelSet set);
    void firstHeader(const FrameHeader& header);
    void takeRate(std::uint8_t rateCode);
    void frameHeader(const FrameHeader& header);
    void finishFrame();
    void shortRead();

    MonitorState& state_;
    SerialPort& port_;
    Scheduler& scheduler_;
    LoopView& view_;
    static inline NoDeviceWatch noWatch_;
    ByteSource source_;
    PortSession session_;
    RateWatch rate_;
    BlockHandler blockHandler_;
    Phase phase_ = Phase::Idle;
    Step step_ = Step::Turn;
    ChannelSet blockSet_ = ChannelSet::NoBlock;
    int blockLength_ = 0;
    // Sync characters matched so far by the search.
    std::size_t syncMatched_ = 0;
    // Reused for every block, so that no frame allocates.
    DataBlock block_;
    FrameHeader header_;          // the frame's being read
    std::int64_t headerAt_ = -1;  // its sync's stream position
    bool keepProving_ = false;
    std::uint64_t provingHanded_ = 0;
    struct Proving {
        FrameHeader header;
        std::int64_t end;  // stream position after its header
    };
    std::vector<Proving> proving_;
    // Bumped whenever the loop restarts, so a turn posted before is void.
    std::uint64_t generation_ = 0;
};

}  // namespace kalvex
