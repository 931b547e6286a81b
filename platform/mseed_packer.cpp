#include "platform/mseed_packer.h"

#include <libmseed.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace kalvex {
namespace {

// msr_pack leaves the sample array alone (mst_pack would realloc it), so
// the samples stay in a vector of ours.
class MseedPacker final : public TracePacker {
public:
    MseedPacker() : record_(msr_init(nullptr))
    {
        if (!record_) throw std::bad_alloc();
        record_->ststate = &history_;
        // Start times to the microsecond: the fixed header alone keeps only
        // tenths of a millisecond, and a 1275 sps sample is 784.3 us.
        blkt_1001_s microseconds{};
        if (!msr_addblockette(record_, reinterpret_cast<char*>(&microseconds), sizeof microseconds,
                              1001, 0))
            throw std::bad_alloc();
    }
    ~MseedPacker() override
    {
        record_->datasamples = nullptr;
        record_->ststate = nullptr;
        msr_free(&record_);
    }
    MseedPacker(const MseedPacker&) = delete;
    MseedPacker& operator=(const MseedPacker&) = delete;

    void begin(const TraceId& id, std::int64_t start, int rate) override
    {
        copy(record_->network, id.network);
        copy(record_->station, id.station);
        copy(record_->location, id.location);
        copy(record_->channel, id.channel);
        record_->dataquality = 'D';
        record_->reclen = kRecordLength;
        record_->encoding = DE_STEIM2;
        record_->byteorder = 1;
        record_->samprate = rate;
        record_->sampletype = 'i';
        start_ = start;
        rate_ = rate;
        packed_ = 0;
        samples_.clear();
        // A new run: no difference is taken across the break.
        history_ = StreamState{};
    }

    void append(std::span<const std::int32_t> samples) override
    {
        samples_.insert(samples_.end(), samples.begin(), samples.end());
    }

    void pack(bool flush, const RecordHandler& handler) override
    {
        if (samples_.empty()) return;
        // From the exact time of the first sample held, so that libmseed's
        // stepping in floating point cannot drift over a long run.
        record_->starttime = start_ + timeOffset(packed_);
        record_->datasamples = samples_.data();
        record_->numsamples = static_cast<std::int64_t>(samples_.size());
        handler_ = &handler;
        std::int64_t packed = 0;
        const int records =
            msr_pack(record_, &MseedPacker::onRecord, this, &packed, flush ? 1 : 0, 0);
        record_->datasamples = nullptr;
        record_->numsamples = 0;
        handler_ = nullptr;
        if (records < 0)
            throw std::runtime_error("libmseed could not pack " + std::string(record_->channel));
        samples_.erase(samples_.begin(), samples_.begin() + packed);
        packed_ += packed;
    }

    std::int64_t held() const override { return static_cast<std::int64_t>(samples_.size()); }

private:
    static void onRecord(char* record, int length, void* self)
    {
        auto* packer = static_cast<MseedPacker*>(self);
        (*packer->handler_)(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(record), static_cast<std::size_t>(length)));
    }

    // Nearest microsecond of k / rate seconds.
    std::int64_t timeOffset(std::int64_t k) const
    {
        return (k * 2 * HPTMODULUS + rate_) / (2 * std::int64_t{rate_});
    }

    static void copy(char (&to)[11], const std::string& from)
    {
        std::strncpy(to, from.c_str(), sizeof to - 1);
        to[sizeof to - 1] = '\0';
    }

    MSRecord* record_;
    StreamState history_{};
    std::vector<std::int32_t> samples_;
    std::int64_t start_ = 0;
    std::int64_t packed_ = 0;
    int rate_ = 1;
    const RecordHandler* handler_ = nullptr;
};

}  // namespace

std::unique_ptr<TracePacker> makeMseedPacker()
{
    return std::make_unique<MseedPacker>();
}

}  // namespace kalvex
