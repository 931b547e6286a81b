#include "record/recorder.h"

#include <algorithm>

#include "archive/sds.h"

namespace kalvex::record {

std::int32_t countOf(std::span<const std::uint8_t, 3> wire)
{
    const std::int32_t code = wire[0] | (wire[1] << 8) | (wire[2] << 16);
    return code - 8388608;
}

Recorder::Recorder(RecorderConfig config, PackerFactory packers, Archive& archive, Report report)
    : config_(std::move(config)),
      packers_(std::move(packers)),
      archive_(archive),
      report_(std::move(report)),
      codes_(config_.codes)
{
    archive_.holdAnHour(channelCount(config_.set), kRateBeforeFrames);
}

// XX.KALVX.00.EHZ, EHN, EHE at 100 sps
std::string channelsText(const StreamCodes& codes, int carried, int rate)
{
    std::string text = codes.network + "." + codes.station + "." + codes.location + ".";
    for (int c = 0; c < carried; ++c)
        text += (c ? ", " : "") + codes.channels[static_cast<std::size_t>(c)];
    return text + " at " + std::to_string(rate) + " sps";
}

void Recorder::frame(std::span<const std::uint8_t> block, ChannelSet set, const FrameHeader& header,
                     const Arrival& arrival, bool apart)
{
    const int carried = channelCount(set);
    if (carried == 0) return;
    // A block holds one second: its length tells the rate it was read at.
    const int instants = static_cast<int>(block.size()) / (3 * carried);
    if (instants == 0) return;
    const int rate = instants;
    const FrameTime t = timeOf(block, header, arrival);
    // Host arrival times wander by far more than half a sample; half a
    // frame still tells a lost frame from that wander.
    const std::int64_t tolerance =
        config_.clock == ClockSource::Host || t.fellBack ? kMicrosPerSecond / 2 : halfSample(rate);
    const bool newRate = rate != counts_.rate || set != set_;
    if (newRate) startRate(rate, set, t.micros, tolerance);
    if (t.fellBack) {
        if (counts_.timeFallbacks == 0)
            report_("the digitizer's header gives no valid date or time (" +
                    statusLine(dateTimeTexts(header)) +
                    "): those frames are timed by this computer's clock");
        ++counts_.timeFallbacks;
    }
    bool broke = false;
    for (int c = 0; c < carried; ++c)
        broke = carry(c, block, rate, t.micros, tolerance, apart) || broke;
    if (broke) ++counts_.gaps;
    if (counts_.frames == 0) counts_.firstSampleTime = t.micros;
    ++counts_.frames;
    if (config_.clock == ClockSource::Host || t.fellBack) host_.ended(streams_[0].segment->end());
    // After the frame's records, which the old bound still held.
    if (newRate) archive_.holdAnHour(carried, rate);
}

void Recorder::startRate(int rate, ChannelSet set, std::int64_t when, std::int64_t tolerance)
{
    // A new rate (the read loop started over): new runs, and codes from the
    // new band where the operator gave none. Time missing between the old
    // rate's end and the new one's start is a gap.
    const auto& last = streams_[0].segment;
    if (last && last->end() + tolerance < when) ++counts_.gaps;
    for (Stream& s : streams_) {
        close(s);
        s.segment.reset();
    }
    counts_.rate = rate;
    set_ = set;
    codes_ = withChannels(config_.codes, rate);
    report_("channels " + channelsText(codes_, channelCount(set), rate));
    if (runsStarted_) runsStarted_(codes_, channelCount(set), rate, when);
}

bool Recorder::carry(int channel, std::span<const std::uint8_t> block, int rate, std::int64_t when,
                     std::int64_t tolerance, bool apart)
{
    Stream& s = streams_[static_cast<std::size_t>(channel)];
    if (!s.packer) s.packer = packers_();
    if (apart && !s.apartPacker) s.apartPacker = packers_();
    counts1_.resize(static_cast<std::size_t>(rate));
    for (int j = 0; j < rate; ++j) {
        const auto at = static_cast<std::size_t>(sampleOffset(set_, j, channel + 1));
        counts1_[static_cast<std::size_t>(j)] =
            countOf(std::span<const std::uint8_t, 3>(block.subspan(at, 3)));
    }
    const bool continued = s.segment && s.segment->continuedBy(when, tolerance);
    const bool broke = s.segment && !continued;
    // From frames apart to frames read in turn, or back: a new run, but no
    // break in time unless the frames say one; it starts where the last
    // ended, as the run would have gone on.
    if (!continued || s.apart != apart) {
        const std::int64_t from = continued ? s.segment->end() : when;
        close(s);
        s.apart = apart;
        start(s, channel, from, rate);
    }
    std::span<const std::int32_t> rest(counts1_);
    // Records never span midnight: the new day starts a new run.
    while (!rest.empty()) {
        const std::int64_t take =
            std::min<std::int64_t>(s.segment->roomBeforeMidnight(), std::ssize(rest));
        if (take > 0) {
            packerOf(s).append(rest.first(static_cast<std::size_t>(take)));
            if (ring_) ring_->append(channel, rest.first(static_cast<std::size_t>(take)));
            s.segment->count += take;
            rest = rest.subspan(static_cast<std::size_t>(take));
        }
        if (rest.empty()) break;
        const std::int64_t next = s.segment->timeOf(s.segment->count);
        close(s);
        start(s, channel, next, rate);
    }
    packOut(s, false);
    counts_.lastSampleTime = s.segment->timeOf(s.segment->count - 1);
    return broke;
}

FrameTime Recorder::timeOf(std::span<const std::uint8_t> block, const FrameHeader& header,
                           const Arrival& arrival)
{
    if (config_.clock == ClockSource::Digitizer) {
        if (const auto t = headerTime(header)) {
            // A later frame without a valid time is timed afresh.
            host_.forget();
            return {*t, false};
        }
    }
    const std::int64_t start =
        host_.blockStart(arrival, kSyncWait + static_cast<std::int64_t>(block.size()));
    return frameStart(config_.clock, header, start);
}

void Recorder::start(Stream& s, int channel, std::int64_t when, int rate)
{
    const std::string& chan = codes_.channels[static_cast<std::size_t>(channel)];
    s.segment = Segment{when, 0, rate};
    s.path =
        sdsPath(config_.archiveRoot, codes_.network, codes_.station, codes_.location, chan, when);
    const TraceId id{codes_.network, codes_.station, codes_.location, chan};
    packerOf(s).begin(id, when, rate);
    if (ring_) ring_->begin(channel, id, when, rate);
}

void Recorder::close(Stream& s)
{
    if (s.segment) packOut(s, true);
}

void Recorder::packOut(Stream& s, bool flush)
{
    packerOf(s).pack(flush,
                     [&](std::span<const std::uint8_t> record) { archive_.add(s.path, record); });
    if (ring_) ring_->pack(channelOf(s), flush);
}

std::size_t Recorder::partialRecords() const
{
    std::size_t n = 0;
    for (const Stream& s : streams_) n += s.packer && s.segment && packerOf(s).held() > 0 ? 1 : 0;
    return n;
}

void Recorder::flush()
{
    // The ring's packers are flushed on a clock of their own.
    for (Stream& s : streams_)
        if (s.packer && s.segment)
            packerOf(s).pack(
                true, [&](std::span<const std::uint8_t> record) { archive_.add(s.path, record); });
}

}  // namespace kalvex::record
