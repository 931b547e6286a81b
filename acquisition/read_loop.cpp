#include "acquisition/read_loop.h"

#include <string>

namespace kalvex {

ReadLoop::ReadLoop(MonitorState& state, SerialPort& port, Scheduler& scheduler, LoopView& view)
    : state_(state), port_(port), scheduler_(scheduler), view_(view)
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
    // A second choice leaves the old port behind and starts over on the new one.
    if (port_.isOpen()) {
        drop();
        port_.close();
        state_.portOpen = 0;
    }
    port_.setCommPort(number);
    if (!port_.open()) {
        view_.reportPortFailure(
            {PortFailure::Kind::OpenFailed, number, port_.deviceFor(number), port_.errorText()});
        return;
    }
    view_.disableFrame3();
    state_.portOpen = 1;
    port_.setInputMode(InputMode::Text);
    port_.output(std::string(1, kRequestChar));
    phase_ = Phase::FirstHeader;
    postTurn();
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
    drop();
    port_.close();
}

void ReadLoop::bytesArrived()
{
    if (phase_ == Phase::Idle || step_ == Step::Turn) return;
    advance();
}

void ReadLoop::portLost(const std::string& reason)
{
    if (!port_.isOpen()) return;
    drop();
    port_.close();
    state_.portOpen = 0;
    view_.reportPortFailure(
        {PortFailure::Kind::Lost, port_.commPort(), port_.deviceFor(port_.commPort()), reason});
}

void ReadLoop::drop()
{
    ++generation_;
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
                if (port_.inBufferCount() < kHeaderSize) return;
                port_.setInputLen(kHeaderSize);
                const std::vector<std::uint8_t> bytes = port_.input();
                if (bytes.size() != kHeaderSize)
                    return;  // port gone under us; its loss is reported
                const std::span<const std::uint8_t, kHeaderSize> header(bytes.data(), kHeaderSize);
                if (phase_ == Phase::FirstHeader) {
                    firstHeader(header);
                    return;
                }
                frameHeader(header);
                break;
            }
            case Step::Block: {
                if (port_.inBufferCount() < blockLength_) return;
                port_.setInputLen(blockLength_);
                const DataBlock block = port_.input();
                if (static_cast<int>(block.size()) != blockLength_) return;
                if (blockHandler_) blockHandler_(block, blockSet_);
                finishFrame();
                return;
            }
        }
    }
}

bool ReadLoop::consumeSync()
{
    // No backtracking: a character that breaks a partial match is dropped,
    // and every new attempt waits for a whole sync and header to be there.
    while (port_.inBufferCount() >= kSyncWait) {
        if (nextCharIs(kSync[0]) && nextCharIs(kSync[1]) && nextCharIs(kSync[2])) return true;
        port_.setInputLen(1);
    }
    return false;
}

bool ReadLoop::nextCharIs(std::uint8_t expected)
{
    const std::vector<std::uint8_t> c = port_.input();
    return c.size() == 1 && c[0] == expected;
}

void ReadLoop::firstHeader(std::span<const std::uint8_t, kHeaderSize> bytes)
{
    const FrameHeader header = decodeHeader(bytes);
    // At rate 1 a block holds one sample, which DC removal would always zero.
    if (header.rateCode == 0) view_.untickCheck2();
    const int rate = rateFromCode(header.rateCode);
    view_.setText2(std::to_string(rate));
    state_.blockValues = 3 * rate;
    state_.blockBytes = 9 * rate;
    state_.stripWritePos = -rate;
    view_.showReading();
    readData();
}

void ReadLoop::frameHeader(std::span<const std::uint8_t, kHeaderSize> bytes)
{
    const FrameHeader header = decodeHeader(bytes);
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
