#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "acquisition/wire_format.h"
#include "archive/archive.h"
#include "platform/trace_packer.h"
#include "record/frame_time.h"
#include "record/segment.h"
#include "serve/ring_feed.h"
#include "station/codes.h"

namespace kalvex::record {

struct RecorderConfig {
    std::string archiveRoot;
    StreamCodes codes;
    ChannelSet set = ChannelSet::Ch1Ch2Ch3;
    ClockSource clock = ClockSource::Digitizer;
};

struct RecorderCounts {
    std::uint64_t frames = 0;
    std::int64_t firstSampleTime = 0;
    std::uint64_t gaps = 0;  // breaks in time, lost frames or a clock jump
    std::uint64_t timeFallbacks = 0;
    std::int64_t lastSampleTime = 0;
    int rate = 0;
};

// XX.KALVX.00.EHZ, EHN, EHE at 100 sps: the codes a run is recorded under.
std::string channelsText(const StreamCodes& codes, int carried, int rate);

// A block's 24-bit codes made signed: code - 8388608.
std::int32_t countOf(std::span<const std::uint8_t, 3> wire);

// Frames in, one trace per recorded channel out: segments and gaps from
// the frame times, the split at midnight, records to the archive.
class Recorder {
public:
    using Report = std::function<void(const std::string& message)>;
    // New runs for the first `carried` channels of `codes` at `rate` from `when`.
    using RunsStarted =
        std::function<void(const StreamCodes& codes, int carried, int rate, std::int64_t when)>;

    // Until the first frame tells the rate, the archive's queue is bounded
    // for this one.
    static constexpr int kRateBeforeFrames = 100;

    // Bounds the archive's queue by the rate, now and at each new rate.
    Recorder(RecorderConfig config, PackerFactory packers, Archive& archive, Report report);

    // One block as the read loop hands it, read for `set`, with its header
    // and when it came off the line. A new set starts new runs, as a new
    // rate does. A frame `apart` was not read in turn but cut out of the
    // line's bytes later (its first seconds, before their frames could be
    // told): such frames go into runs and records of their own, so that the
    // records of the frames read in turn are the same whatever could be
    // added before them. Readers join the runs where they follow on.
    void frame(std::span<const std::uint8_t> block, ChannelSet set, const FrameHeader& header,
               const Arrival& arrival, bool apart = false);
    // Partial records out too: at the flush interval and at the end.
    void flush();
    // The ring's packers follow every run from the next one on; nullptr: none.
    void feedRing(RingFeed* feed) { ring_ = feed; }

    const RecorderCounts& counts() const { return counts_; }
    // Records begun and not yet written: the packers hold samples until a
    // record is sure to be full, or the flush.
    std::size_t partialRecords() const;
    const StreamCodes& codes() const { return codes_; }
    void setRunsStarted(RunsStarted started) { runsStarted_ = std::move(started); }

private:
    struct Stream {
        std::unique_ptr<TracePacker> packer;
        // The runs of frames apart have a packer of their own, so that the
        // records of the others keep their numbers.
        std::unique_ptr<TracePacker> apartPacker;
        bool apart = false;  // the run is of frames apart
        std::optional<Segment> segment;
        std::string path;
    };

    void startRate(int rate, ChannelSet set, std::int64_t when, std::int64_t tolerance);
    // One channel's samples onto its trace; true when its run broke there.
    bool carry(int channel, std::span<const std::uint8_t> block, int rate, std::int64_t when,
               std::int64_t tolerance, bool apart);
    FrameTime timeOf(std::span<const std::uint8_t> block, const FrameHeader& header,
                     const Arrival& arrival);
    static TracePacker& packerOf(const Stream& s) { return s.apart ? *s.apartPacker : *s.packer; }
    void start(Stream& s, int channel, std::int64_t when, int rate);
    void close(Stream& s);
    void packOut(Stream& s, bool flush);
    int channelOf(const Stream& s) const { return static_cast<int>(&s - streams_.data()); }

    RecorderConfig config_;
    PackerFactory packers_;
    Archive& archive_;
    Report report_;
    StreamCodes codes_;
    ChannelSet set_ = ChannelSet::NoBlock;  // the set the runs are of
    std::array<Stream, 3> streams_;
    std::vector<std::int32_t> counts1_;
    RecorderCounts counts_;
    HostClock host_;
    RingFeed* ring_ = nullptr;
    RunsStarted runsStarted_;
};

}  // namespace kalvex::record
