#include "acquisition/read_loop.h"

#include <string>

namespace kalvex {

ReadLoop::ReadLoop(MonitorState& state, SerialPort& port, Scheduler& scheduler, LoopView& view,
                   DeviceWatch& watch)
    : state_(state),
      port_(port),
      scheduler_(scheduler),
      view_(view),
      source_(port),
      session_(state, port, view, watch)
{
    session_.setListener(this);
}

// --- What the port session tells ---

void ReadLoop::sessionStarted()
{
    phase_ = Phase::FirstHeader;
    postTurn();
}

void ReadLoop::sessionEnded()
{
    ++generation_;
    source_.clear();
    phase_ = Phase::Idle;
    step_ = Step::Turn;
}

void ReadLoop::bytesArrived()
{
    if (phase_ != Phase::Idle && step_ != Step::Turn) advance();
}

bool ReadLoop::framesPending() const
{
    // A posted turn has bytes to work on; a wait has too few for its step.
    return phase_ != Phase::Idle && step_ == Step::Turn;
}

// --- READ DATA and the turns ---

void ReadLoop::readData()
{
    if (state_.portOpen != 1) return;
    session_.sendRequest();
    // Before a new port's first header, its rate is still to be learnt.
    if (phase_ != Phase::FirstHeader) phase_ = Phase::Reading;
    postTurn();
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
    syncMatched_ = 0;
    advance();
    view_.bytesWaitingMayChange();
    session_.readerWaits();
}

void ReadLoop::advance()
{
    for (;;) {
        switch (step_) {
            case Step::Turn:
                return;
            case Step::Sync:
                if (!findSync()) return;
                port_.setInputMode(InputMode::Binary);
                step_ = Step::Header;
                break;
            case Step::Header:
                if (source_.waiting() < kHeaderSize) return;
                readHeader();
                break;
            case Step::Block:
                if (source_.waiting() < blockLength_) return;
                readBlock();
                return;
        }
    }
}

// --- The steps of one frame ---

bool ReadLoop::findSync()
{
    // A character that breaks a partial match may itself begin the sync, so
    // it is looked at again as an "H": "HHDA" and "HDHDA" are found at their
    // last "H". The match so far survives a wait. After every mismatch the
    // search waits for a whole sync and header to be there.
    while (source_.waiting() >= kSyncWait) {
        for (;;) {
            std::uint8_t c = 0;
            // Nothing came although the count said so: wait for the port to
            // report bytes again rather than spin here.
            if (!source_.takeOne(c)) return false;
            if (c == kSync[syncMatched_]) {
                if (++syncMatched_ < kSync.size()) continue;
                syncMatched_ = 0;
                return true;
            }
            syncMatched_ = c == kSync[0] ? 1 : 0;
            break;
        }
        port_.setInputLen(1);
    }
    return false;
}

void ReadLoop::readHeader()
{
    std::array<std::uint8_t, kHeaderSize> bytes;
    if (source_.take(bytes) != kHeaderSize) {
        shortRead();
        return;
    }
    const FrameHeader header = decodeHeader(bytes);
    if (phase_ == Phase::FirstHeader) {
        firstHeader(header);
        return;
    }
    const ChannelSet set = channelSetOf(state_.ch1On, state_.ch2On, state_.ch3On);
    const std::int64_t end = source_.position();
    switch (rate_.judge(header, end, set)) {
        case RateWatch::Verdict::NoFrame:
            if (keepProving_) noteProving(header, end);
            searchOnFrom(bytes);
            return;
        case RateWatch::Verdict::NewRate:
            takeRate(header.rateCode);
            if (keepProving_ && !handProven(set)) return;
            break;
        case RateWatch::Verdict::Frame:
            break;
    }
    proving_.clear();
    source_.stopCapture();
    headerAt_ = end - kSyncWait;
    frameHeader(header);
}

void ReadLoop::noteProving(const FrameHeader& header, std::int64_t end)
{
    if (rate_.chainEnd() != end) return;  // sample data, inside the chain's frame
    if (rate_.chainLength() == 1) {
        // A new chain: its frames can be no longer than the longest there is.
        constexpr std::size_t longest = kSyncWait + 9 * rateFromCode(255);
        proving_.clear();
        source_.startCapture(end, (RateWatch::kFollowedAfter - 1) * longest);
    }
    if (!source_.capturing()) return;
    proving_.push_back({header, end});
}

bool ReadLoop::handProven(ChannelSet set)
{
    const auto length = static_cast<std::size_t>(blockLength(set, state_.blockBytes));
    if (length == 0 || !blockHandler_) return true;
    const std::span<const std::uint8_t> copy = source_.captured();
    const std::uint64_t generation = generation_;
    for (const Proving& p : proving_) {
        const auto at = static_cast<std::size_t>(p.end - source_.captureStart());
        if (at + length > copy.size()) break;
        ++provingHanded_;
        blockHandler_({copy.subspan(at, length), set, p.header, true, p.end - kSyncWait});
        if (generation != generation_) return false;
    }
    return true;
}

void ReadLoop::searchOnFrom(std::span<const std::uint8_t, kHeaderSize> header)
{
    // This "HDA" lay in sample data. The search goes on right after it,
    // through the bytes taken as its header, where the real sync may stand.
    source_.giveBack(header);
    port_.setInputMode(InputMode::Text);
    port_.setInputLen(1);
    step_ = Step::Sync;
    syncMatched_ = 0;
}

void ReadLoop::firstHeader(const FrameHeader& header)
{
    rate_.learn(header.rateCode);
    takeRate(header.rateCode);
    view_.showReadingRuns();
    // Only its rate is used: the block is skipped by the next sync search.
    phase_ = Phase::Reading;
    readData();
}

void ReadLoop::takeRate(std::uint8_t rateCode)
{
    // At rate 1 a block holds one sample, which DC removal would always zero.
    if (rateCode == 0) view_.turnDcRemovalOff();
    const int rate = rateFromCode(rateCode);
    view_.showRate(rate);
    state_.blockValues = 3 * rate;
    state_.blockBytes = 9 * rate;
    // Right after the newest sample, so a later port choice or rate goes on
    // where the strips stand; on the first choice this is -rate.
    state_.stripWritePos = state_.stripCount + 1 - rate;
}

void ReadLoop::frameHeader(const FrameHeader& header)
{
    header_ = header;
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
    view_.showFrameTime(statusLine(texts));

    blockSet_ = channelSetOf(state_.ch1On, state_.ch2On, state_.ch3On);
    if (blockSet_ == ChannelSet::NoBlock) {
        finishFrame();
        return;
    }
    blockLength_ = blockLength(blockSet_, state_.blockBytes);
    step_ = Step::Block;
}

void ReadLoop::readBlock()
{
    block_.resize(static_cast<std::size_t>(blockLength_));
    if (source_.take(block_) != blockLength_) {
        shortRead();
        return;
    }
    // Out of the block step before the frame's work: nothing that work
    // causes may read on as if it were this block.
    step_ = Step::Turn;
    const std::uint64_t generation = generation_;
    const bool waited = source_.waiting() >= kSyncWait + blockLength_;
    if (blockHandler_) blockHandler_({block_, blockSet_, header_, waited, headerAt_});
    // Stopped or restarted meanwhile: that frame is gone.
    if (generation == generation_) finishFrame();
}

void ReadLoop::finishFrame()
{
    ++state_.blockCount;
    view_.showFrameCount(state_.blockCount);
    postTurn();
}

void ReadLoop::shortRead()
{
    // A closed port's loss is reported on its own; an open one starts over at
    // the sync search, the bytes taken being part of no frame.
    if (port_.isOpen()) postTurn();
}

}  // namespace kalvex
