#include "acquisition/read_loop.h"

#include <string>

namespace kalvex {

ReadLoop::ReadLoop(MonitorState& state, SerialPort& port, Scheduler& scheduler, LoopView& view,
                   DeviceWatch& watch)
    : state_(state), port_(port), scheduler_(scheduler), view_(view), watch_(watch)
{
    port_.setListener(this);
}

ReadLoop::~ReadLoop()
{
    port_.setListener(nullptr);
}

void ReadLoop::setBlockHandler(BlockHandler handler)
{
    blockHandler_ = std::move(handler);
}

void ReadLoop::choosePort(int number)
{
    lostPort_ = 0;
    losing_ = false;
    watch_.cancel();
    // A second choice leaves the old port behind and starts over on the new one.
    if (port_.isOpen()) {
        drop();
        port_.close();
        state_.portOpen = 0;
    }
    if (!start(number))
        view_.reportPortFailure({PortFailure::Kind::OpenFailed, number, port_.deviceFor(number),
                                 port_.errorText(), port_.openFailure()});
}

bool ReadLoop::start(int number)
{
    port_.setCommPort(number);
    if (!port_.open()) return false;
    view_.bytesWaitingMayChange();
    view_.disableFrame3();
    state_.portOpen = 1;
    port_.setInputMode(InputMode::Text);
    port_.output(std::string(1, kRequestChar));
    phase_ = Phase::FirstHeader;
    postTurn();
    return true;
}

void ReadLoop::tryResume()
{
    if (lostPort_ == 0 || port_.isOpen()) return;
    const int number = lostPort_;
    if (!start(number)) return;  // not yet: the watch asks again
    lostPort_ = 0;
    watch_.cancel();
    view_.reportPortFailure({PortFailure::Kind::Back, number, port_.deviceFor(number), {}, {}});
}

void ReadLoop::readData()
{
    if (state_.portOpen != 1) return;
    port_.output(std::string(1, kRequestChar));
    phase_ = Phase::Reading;
    postTurn();
}

void ReadLoop::timer1Tick()
{
    view_.setText1(std::to_string(port_.inBufferCount()));
}

void ReadLoop::timer2Tick()
{
    if (state_.portOpen == 1) port_.output(std::string(1, kRequestChar));
}

void ReadLoop::stop()
{
    lostPort_ = 0;
    losing_ = false;
    watch_.cancel();
    drop();
    port_.close();
}

void ReadLoop::bytesArrived()
{
    if (phase_ != Phase::Idle && step_ != Step::Turn) advance();
    view_.bytesWaitingMayChange();
}

void ReadLoop::portLost(const std::string& reason)
{
    if (!port_.isOpen() || losing_) return;
    // What came before the loss is read first: whole frames already in the
    // receive buffer are the digitizer's last, not to be thrown away.
    losing_ = true;
    lossReason_ = reason;
    if (!drainingFrames()) finishLoss();
}

bool ReadLoop::drainingFrames() const
{
    // A posted turn has bytes to work on; a wait has too few for its step.
    return phase_ != Phase::Idle && step_ == Step::Turn;
}

void ReadLoop::finishLoss()
{
    losing_ = false;
    drop();
    port_.close();
    state_.portOpen = 0;
    const int number = port_.commPort();
    const std::string device = port_.deviceFor(number);
    view_.reportPortFailure({PortFailure::Kind::Lost, number, device, lossReason_, {}});
    if (device.empty()) return;
    lostPort_ = number;
    watch_.watch(device, [this] { tryResume(); });
}

void ReadLoop::drop()
{
    view_.bytesWaitingMayChange();
    ++generation_;
    replayCount_ = 0;
    phase_ = Phase::Idle;
    step_ = Step::Turn;
}

void ReadLoop::postTurn()
{
    // Whatever the loop was in the middle of is abandoned: its block, if
    // unread, is skipped by the next sync search.
    const std::uint64_t generation = ++generation_;
    step_ = Step::Turn;
    scheduler_.post([this, generation] { runTurn(generation); });
}

void ReadLoop::runTurn(std::uint64_t generation)
{
    if (generation != generation_ || phase_ == Phase::Idle) return;
    port_.setInputMode(InputMode::Text);
    port_.setInputLen(1);
    step_ = Step::Sync;
    advance();
    view_.bytesWaitingMayChange();
    if (losing_ && !drainingFrames()) finishLoss();
}

void ReadLoop::advance()
{
    for (;;) {
        switch (step_) {
            case Step::Turn:
                return;
            case Step::Sync:
                if (!consumeSync()) return;
                port_.setInputMode(InputMode::Binary);
                step_ = Step::Header;
                break;
            case Step::Header: {
                if (waiting() < kHeaderSize) return;
                std::array<std::uint8_t, kHeaderSize> header;
                if (take(header.data(), kHeaderSize) != kHeaderSize) {
                    shortRead();
                    return;
                }
                if (phase_ == Phase::FirstHeader) {
                    firstHeader(header);
                    return;
                }
                frameHeader(header);
                break;
            }
            case Step::Block: {
                if (waiting() < blockLength_) return;
                block_.resize(static_cast<std::size_t>(blockLength_));
                if (take(block_.data(), blockLength_) != blockLength_) {
                    shortRead();
                    return;
                }
                // Out of the block step before the frame's work: nothing that
                // work causes may read on as if it were this block.
                step_ = Step::Turn;
                const std::uint64_t generation = generation_;
                if (blockHandler_) blockHandler_(block_, blockSet_);
                // Stopped or restarted meanwhile: that frame is gone.
                if (generation == generation_) finishFrame();
                return;
            }
        }
    }
}

int ReadLoop::waiting() const
{
    return replayCount_ + port_.inBufferCount();
}

int ReadLoop::take(std::uint8_t* out, int count)
{
    int taken = 0;
    for (; taken < count && replayCount_ > 0; ++taken, --replayCount_)
        out[taken] = replay_[static_cast<std::size_t>(replayHead_++)];
    if (taken == count) return taken;
    // One read of the rest, as long as asked: a header or block is taken whole.
    port_.setInputLen(count - taken);
    return taken + port_.input({out + taken, static_cast<std::size_t>(count - taken)});
}

void ReadLoop::shortRead()
{
    // A closed port's loss is reported on its own; an open one starts over at
    // the sync search, the bytes taken being part of no frame.
    if (port_.isOpen()) postTurn();
}

bool ReadLoop::consumeSync()
{
    // No backtracking: a character that breaks a partial match is dropped,
    // and every new attempt waits for a whole sync and header to be there.
    while (waiting() >= kSyncWait) {
        bool matched = true;
        for (const std::uint8_t expected : kSync) {
            std::uint8_t c = 0;
            if (replayCount_ > 0) {
                --replayCount_;
                c = replay_[static_cast<std::size_t>(replayHead_++)];
            } else if (port_.input({&c, 1}) != 1) {
                // Nothing came although the count said so: wait for the port
                // to report bytes again rather than spin here.
                return false;
            }
            if (c != expected) {
                matched = false;
                break;
            }
        }
        if (matched) return true;
        port_.setInputLen(1);
    }
    return false;
}

void ReadLoop::giveBack(std::span<const std::uint8_t, kHeaderSize> bytes)
{
    // A header is taken only once the replay is spent or inside it, so what
    // is left of the replay always lies behind these bytes.
    std::array<std::uint8_t, kHeaderSize * 2> joined;
    std::copy(bytes.begin(), bytes.end(), joined.begin());
    std::copy_n(replay_.begin() + replayHead_, replayCount_, joined.begin() + kHeaderSize);
    const int count = std::min<int>(kHeaderSize + replayCount_, kHeaderSize);
    std::copy_n(joined.begin(), count, replay_.begin());
    replayHead_ = 0;
    replayCount_ = count;
}

void ReadLoop::firstHeader(std::span<const std::uint8_t, kHeaderSize> bytes)
{
    const FrameHeader header = decodeHeader(bytes);
    rateCode_ = header.rateCode;
    // At rate 1 a block holds one sample, which DC removal would always zero.
    if (header.rateCode == 0) view_.untickCheck2();
    const int rate = rateFromCode(header.rateCode);
    view_.setText2(std::to_string(rate));
    state_.blockValues = 3 * rate;
    state_.blockBytes = 9 * rate;
    // Right after the newest sample, so a later port choice goes on where the
    // strips stand; on the first choice this is -rate.
    state_.stripWritePos = state_.stripCount + 1 - rate;
    view_.showReading();
    readData();
}

void ReadLoop::frameHeader(std::span<const std::uint8_t, kHeaderSize> bytes)
{
    const FrameHeader header = decodeHeader(bytes);
    if (header.rateCode != rateCode_) {
        // A digitizer keeps its rate: this "HDA" lay in sample data. The
        // search goes on right after it, through the bytes taken as its
        // header, where the real sync may stand.
        giveBack(bytes);
        port_.setInputMode(InputMode::Text);
        port_.setInputLen(1);
        step_ = Step::Sync;
        return;
    }
    lastHeader_ = header;
    state_.dateYear = header.year;
    state_.dateMonth = header.month;
    state_.dateDay = header.day;
    const DateTimeTexts texts = dateTimeTexts(header);
    state_.dayText = texts.day;
    state_.monthText = texts.month;
    state_.yearText = texts.year;
    state_.hourText = texts.hour;
    state_.minuteText = texts.minute;
    state_.secondText = texts.second;
    view_.setText3(statusLine(texts));

    blockSet_ = channelSetOf(state_.ch1On, state_.ch2On, state_.ch3On);
    if (blockSet_ == ChannelSet::NoBlock) {
        finishFrame();
        return;
    }
    blockLength_ = blockLength(blockSet_, state_.blockBytes);
    step_ = Step::Block;
}

void ReadLoop::finishFrame()
{
    ++state_.blockCount;
    view_.setText4(std::to_string(state_.blockCount));
    postTurn();
}

}  // namespace kalvex
