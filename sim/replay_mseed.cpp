#include <libmseed.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "sim/replay.h"

namespace kalvex::sim {
namespace {

constexpr hptime_t kSecond = HPTMODULUS;

// Records of one channel in one file, each starting where the one before
// ended: read again from `offset`, they are that channel's next records
// there, until `count` samples.
struct Run {
    std::size_t file = 0;
    off_t offset = 0;
    hptime_t start = 0;
    hptime_t last = 0;  // the time of its last sample
    std::int64_t count = 0;
    std::int64_t base = 0;  // its first sample's index in its piece
};

// Runs that follow each other in time, from any of the files: samples
// without a gap, as libmseed's trace lists join records.
struct Piece {
    hptime_t start = 0;
    hptime_t last = 0;
    std::int64_t count = 0;
    std::vector<Run> runs;
};

struct Channel {
    std::string source;  // NET_STA_LOC_CHAN, as libmseed names it
    std::string name;    // NET.STA.LOC.CHAN
    std::string code;    // CHAN
    std::vector<Run> runs;
    std::optional<Run> open;  // the run going on in the file being read
    std::vector<Piece> pieces;
};

// libmseed's test for a record that continues a trace: it starts a sample
// after the trace's last, within half a sample.
bool continues(hptime_t last, hptime_t start, double rate)
{
    if (!(rate > 0)) return false;
    const auto delta = static_cast<hptime_t>(HPTMODULUS / rate);
    return std::llabs(start - last - delta) <= delta / 2;
}

std::string sourceOf(MSRecord& r)
{
    char source[64] = {};
    return msr_srcname(&r, source, 0) ? source : "";
}

// Z, N, E first, as channels 1, 2 and 3 are recorded; others after, by code.
int orientationRank(const std::string& channel)
{
    const char last = channel.empty() ? ' ' : channel.back();
    return last == 'Z' ? 0 : last == 'N' ? 1 : last == 'E' ? 2 : 3;
}

std::optional<DateTime> wireTime(hptime_t t, std::string& error)
{
    BTime b{};
    const hptime_t whole = t >= 0 ? t - t % kSecond : t - (kSecond + t % kSecond) % kSecond;
    if (ms_hptime2btime(whole, &b) != 0) {
        error = "a time that cannot be read";
        return std::nullopt;
    }
    int month = 0, day = 0;
    ms_doy2md(b.year, b.day, &month, &day);
    if (b.year < 2000 || b.year > 2127) {
        error = "the year " + std::to_string(b.year) + " cannot be carried (2000..2127)";
        return std::nullopt;
    }
    return DateTime{b.year - 2000, month, day, b.hour, b.min, b.sec};
}

// One file's records in order, each unpacked, from an offset.
class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile() { close(); }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    void open(const std::string& path, off_t offset)
    {
        close();
        path_ = path;
        seek_ = offset;
    }
    // MS_NOERROR with the record in record() and its offset in `at`;
    // MS_ENDOFFILE after the last; else libmseed's error.
    int next(off_t& at)
    {
        // libmseed reads to the size it found at the open, and spins for
        // ever on a file cut shorter since.
        struct stat now {};
        shrunk_ = file_ && file_->fp && ::fstat(::fileno(file_->fp), &now) == 0 &&
                  now.st_size < file_->filesize;
        if (shrunk_) return MS_GENERROR;
        // A negative position asks libmseed to start reading there.
        off_t position = seek_ > 0 ? -seek_ : 0;
        seek_ = 0;
        const int rc =
            ms_readmsr_r(&file_, &record_, path_.c_str(), -1, &position, nullptr, 1, 1, 0);
        at = position;
        return rc;
    }
    MSRecord& record() { return *record_; }
    bool shrunk() const { return shrunk_; }
    void close()
    {
        if (file_ || record_) ms_readmsr_r(&file_, &record_, nullptr, 0, nullptr, nullptr, 0, 0, 0);
        file_ = nullptr;
        record_ = nullptr;
    }

private:
    std::string path_;
    off_t seek_ = 0;
    bool shrunk_ = false;
    MSFileParam* file_ = nullptr;
    MSRecord* record_ = nullptr;
};

// libmseed says only "Generic error" after a message of its own; a file
// that cannot be read as a file is told here first, in one line.
std::optional<std::string> unreadable(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return path + ": " + std::strerror(errno);
    struct stat s {};
    const bool folder = ::fstat(::fileno(f), &s) == 0 && S_ISDIR(s.st_mode);
    std::fclose(f);
    if (folder) return path + ": a folder, not a file";
    return std::nullopt;
}

[[noreturn]] void changed(const std::string& file)
{
    throw std::runtime_error(file + " no longer reads as it did when the replay began");
}

// One channel's samples, read back a record at a time where a piece asks.
class ChannelReader {
public:
    ChannelReader(const std::vector<std::string>& files, const Channel& channel)
        : files_(files), channel_(channel)
    {
    }

    // The codes of samples [from, from + n) of piece `p`, which holds them.
    void take(std::size_t p, std::int64_t from, int n, std::uint32_t* out)
    {
        if (p != piece_ || from < base_) seek(p, from);
        std::uint64_t clipped = 0;  // counted when the files were opened
        while (n > 0) {
            const std::int64_t at = from - base_;
            if (at >= static_cast<std::int64_t>(samples_.size())) {
                nextRecord();
                continue;
            }
            const auto k = static_cast<int>(
                std::min<std::int64_t>(n, static_cast<std::int64_t>(samples_.size()) - at));
            for (int i = 0; i < k; ++i)
                out[i] = codeOfCount(samples_[static_cast<std::size_t>(at + i)], clipped);
            out += k;
            from += k;
            n -= k;
        }
    }

private:
    void seek(std::size_t p, std::int64_t from)
    {
        const std::vector<Run>& runs = channel_.pieces[p].runs;
        // The last run that starts at or before `from`; the first starts at 0.
        const auto after =
            std::upper_bound(runs.begin(), runs.end(), from,
                             [](std::int64_t v, const Run& r) { return v < r.base; });
        piece_ = p;
        run_ = static_cast<std::size_t>(after - runs.begin()) - 1;
        startRun();
    }
    void startRun()
    {
        const Run& run = channel_.pieces[piece_].runs[run_];
        file_.open(files_[run.file], run.offset);
        taken_ = 0;
        base_ = run.base;
        samples_.clear();
    }
    void nextRecord()
    {
        const std::vector<Run>& runs = channel_.pieces[piece_].runs;
        base_ += static_cast<std::int64_t>(samples_.size());
        samples_.clear();
        for (;;) {
            if (taken_ == runs[run_].count) {
                if (run_ + 1 == runs.size()) changed(files_[runs[run_].file]);
                ++run_;
                startRun();
            }
            const Run& run = runs[run_];
            off_t at = 0;
            if (file_.next(at) != MS_NOERROR) changed(files_[run.file]);
            MSRecord& r = file_.record();
            if (r.numsamples == 0 || sourceOf(r) != channel_.source) continue;
            if (r.sampletype != 'i' || r.numsamples > run.count - taken_) changed(files_[run.file]);
            const auto* counts = static_cast<const std::int32_t*>(r.datasamples);
            samples_.assign(counts, counts + r.numsamples);
            taken_ += r.numsamples;
            return;
        }
    }

    const std::vector<std::string>& files_;
    const Channel& channel_;
    RecordFile file_;
    std::size_t piece_ = static_cast<std::size_t>(-1);
    std::size_t run_ = 0;
    std::int64_t taken_ = 0;  // samples of the run read so far
    std::int64_t base_ = 0;   // the piece's index of samples_[0]
    std::vector<std::int32_t> samples_;
};

// Channel 1's whole seconds in time order make the frames; another channel
// joins a second where it has samples at the same instant.
class SecondWalk {
public:
    using Place = std::optional<std::pair<std::size_t, std::int64_t>>;  // piece, sample
    struct At {
        hptime_t time = 0;
        std::array<Place, 3> at;
    };

    SecondWalk(const std::vector<Channel>& channels, int perSecond)
        : channels_(channels), perSecond_(perSecond), half_(kSecond / (2 * perSecond))
    {
    }
    void restart()
    {
        piece_ = 0;
        k_ = 0;
        last_.reset();
        from_ = {};
    }
    bool next(At& out)
    {
        const std::vector<Piece>& pieces = channels_[0].pieces;
        for (; piece_ < pieces.size(); ++piece_, k_ = 0) {
            const Piece& p = pieces[piece_];
            while (k_ < p.count / perSecond_) {
                const std::int64_t k = k_++;
                const hptime_t t = p.start + k * kSecond;
                if (last_ && t < *last_ + kSecond - half_) continue;  // an overlap, sent once
                last_ = t;
                out.time = t;
                out.at = {};
                out.at[0] = std::pair{piece_, k * perSecond_};
                for (std::size_t c = 1; c < channels_.size(); ++c) out.at[c] = find(c, t);
                return true;
            }
        }
        return false;
    }

private:
    Place find(std::size_t c, hptime_t t)
    {
        const std::vector<Piece>& pieces = channels_[c].pieces;
        // Times only grow: a piece over before `t` never serves again.
        while (from_[c] < pieces.size() && pieces[from_[c]].last < t) ++from_[c];
        for (std::size_t i = from_[c]; i < pieces.size() && pieces[i].start <= t + half_; ++i) {
            const Piece& q = pieces[i];
            const double offset = double(t - q.start) * perSecond_ / kSecond;
            const auto index = static_cast<std::int64_t>(std::llround(offset));
            const hptime_t sampleAt = q.start + index * kSecond / perSecond_;
            if (index < 0 || index + perSecond_ > q.count || std::llabs(sampleAt - t) > half_)
                continue;
            return std::pair{i, index};
        }
        return std::nullopt;
    }

    const std::vector<Channel>& channels_;
    int perSecond_;
    hptime_t half_;
    std::size_t piece_ = 0;
    std::int64_t k_ = 0;
    std::optional<hptime_t> last_;
    std::array<std::size_t, 3> from_{};
};

class MseedRecording final : public Recording {
public:
    MseedRecording(std::vector<std::string> files, std::vector<Channel> channels, int perSecond)
        : files_(std::move(files)),
          channels_(std::move(channels)),
          perSecond_(perSecond),
          walk_(channels_, perSecond),
          codes_(channels_.size() * static_cast<std::size_t>(perSecond))
    {
        for (const Channel& c : channels_)
            readers_.push_back(std::make_unique<ChannelReader>(files_, c));
    }

    Second second(std::uint64_t index) override
    {
        if (made_ > index + 1) {
            walk_.restart();
            made_ = 0;
        }
        while (made_ <= index) {
            if (!walk_.next(at_)) throw std::logic_error("a second past the recording's end");
            ++made_;
            filled_ = false;
        }
        if (!filled_) {
            std::string unused;
            time_ = wireTime(at_.time, unused).value_or(DateTime{});
            for (std::size_t c = 0; c < channels_.size(); ++c) {
                std::uint32_t* out = codes_.data() + c * static_cast<std::size_t>(perSecond_);
                if (const auto& place = at_.at[c])
                    readers_[c]->take(place->first, place->second, perSecond_, out);
                else
                    std::fill_n(out, perSecond_, 8388608u);
            }
            filled_ = true;
        }
        return {time_, codes_};
    }

private:
    std::vector<std::string> files_;
    std::vector<Channel> channels_;
    int perSecond_;
    SecondWalk walk_;
    std::vector<std::unique_ptr<ChannelReader>> readers_;
    std::vector<std::uint32_t> codes_;
    std::uint64_t made_ = 0;  // seconds walked; the last one is at_
    SecondWalk::At at_;
    bool filled_ = false;
    DateTime time_;
};

Channel& channelOf(std::vector<Channel>& channels, MSRecord& r)
{
    const std::string source = sourceOf(r);
    for (Channel& c : channels)
        if (c.source == source) return c;
    Channel& c = channels.emplace_back();
    c.source = source;
    c.name = std::string(r.network) + "." + r.station + "." + r.location + "." + r.channel;
    c.code = r.channel;
    return c;
}

}  // namespace

std::uint32_t codeOfCount(std::int64_t count, std::uint64_t& clipped)
{
    const std::int64_t code = count + 8388608;
    if (code < 0 || code > kCodeMax) ++clipped;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(code, 0, kCodeMax));
}

std::optional<std::uint8_t> rateCodeOfRate(double samplesPerSecond)
{
    if (std::abs(samplesPerSecond - 1.0) < 1e-6) return 0;
    const double code = samplesPerSecond / 5.0;
    const double rounded = std::round(code);
    if (rounded < 1 || rounded > 255 || std::abs(code - rounded) > 1e-6) return std::nullopt;
    return static_cast<std::uint8_t>(rounded);
}

std::unique_ptr<Recording> openRecording(const std::vector<std::string>& files, std::string& error)
{
    // Every record once, unpacked, to check it and count what is clipped;
    // of the samples only where each run of records starts is kept.
    std::vector<Channel> channels;
    std::optional<double> rate;
    std::uint64_t clipped = 0;
    for (const std::string& path : files) {
        if (auto why = unreadable(path)) {
            error = *why;
            return nullptr;
        }
    }
    for (std::size_t f = 0; f < files.size(); ++f) {
        RecordFile file;
        file.open(files[f], 0);
        for (;;) {
            off_t at = 0;
            const int rc = file.next(at);
            if (rc == MS_ENDOFFILE) break;
            if (rc != MS_NOERROR) {
                error = files[f] + ": " +
                        (file.shrunk() ? "cut short while it was read" : ms_errorstr(rc));
                return nullptr;
            }
            MSRecord& r = file.record();
            if (r.numsamples == 0) continue;
            Channel& c = channelOf(channels, r);
            if (r.sampletype != 'i') {
                error = c.name + ": samples are not integer counts";
                return nullptr;
            }
            if (rate && std::abs(*rate - r.samprate) > 1e-6) {
                error = "the recording mixes sample rates (" + std::to_string(*rate) + " and " +
                        std::to_string(r.samprate) + ")";
                return nullptr;
            }
            rate = r.samprate;
            const auto* counts = static_cast<const std::int32_t*>(r.datasamples);
            for (std::int64_t i = 0; i < r.numsamples; ++i) codeOfCount(counts[i], clipped);
            const hptime_t last = msr_endtime(&r);
            if (c.open && continues(c.open->last, r.starttime, r.samprate)) {
                c.open->last = last;
                c.open->count += r.numsamples;
            } else {
                if (c.open) c.runs.push_back(*c.open);
                c.open = Run{f, at, r.starttime, last, r.numsamples, 0};
            }
        }
        for (Channel& c : channels)
            if (c.open) {
                c.runs.push_back(*c.open);
                c.open.reset();
            }
    }
    if (channels.empty()) {
        error = "no samples in the recording";
        return nullptr;
    }
    if (channels.size() > 3) {
        error = "more than three channels in the recording:";
        for (const Channel& c : channels) error += " " + c.source;
        return nullptr;
    }
    std::stable_sort(channels.begin(), channels.end(), [](const Channel& a, const Channel& b) {
        const int ra = orientationRank(a.code), rb = orientationRank(b.code);
        if (ra != rb) return ra < rb;
        return a.code != b.code ? a.code < b.code : a.source < b.source;
    });
    const auto code = rate ? rateCodeOfRate(*rate) : std::nullopt;
    if (!code) {
        error = "a sample rate of " + std::to_string(rate.value_or(0)) +
                " cannot be sent: the digitizer sends 1, or 5 to 1275 in steps of 5";
        return nullptr;
    }
    const int perSecond = samplesPerSecond(*code);

    for (Channel& c : channels) {
        std::stable_sort(c.runs.begin(), c.runs.end(),
                         [](const Run& a, const Run& b) { return a.start < b.start; });
        for (Run& run : c.runs) {
            if (c.pieces.empty() || !continues(c.pieces.back().last, run.start, *rate))
                c.pieces.push_back({run.start, run.start, 0, {}});
            Piece& p = c.pieces.back();
            run.base = p.count;
            p.count += run.count;
            p.last = run.last;
            p.runs.push_back(run);
        }
        c.runs = {};
    }

    auto r = std::make_unique<MseedRecording>(files, channels, perSecond);
    r->rateCode = *code;
    r->channels = static_cast<int>(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) r->names[c] = channels[c].name;
    r->clipped = clipped;
    for (const Piece& p : channels[0].pieces)
        r->leftOver += static_cast<std::uint64_t>(p.count % perSecond);
    // The frames they make, walked once for their number, their times and
    // the seconds other channels lack.
    SecondWalk walk(channels, perSecond);
    SecondWalk::At at;
    hptime_t first = 0, last = 0;
    while (walk.next(at)) {
        if (r->seconds++ == 0) first = at.time;
        last = at.time;
        for (std::size_t c = 1; c < channels.size(); ++c)
            if (!at.at[c]) ++r->missing;
    }
    if (r->seconds == 0) {
        error = "the recording holds no whole second of samples";
        return nullptr;
    }
    const auto start = wireTime(first, error);
    if (!start || !wireTime(last, error)) return nullptr;
    r->start = *start;
    return r;
}

}  // namespace kalvex::sim
