// The recorder from frames to records, as kalvex_record wires it but with the
// disk in memory: the real libmseed packer, the segments, the midnight split
// and the clock fallback. Every record is read back with libmseed's own
// parser; the samples of each channel, file by file, must be exactly the
// counts given, in order, and every record must start at its first sample's
// time and end before its day does.
//
// Input: byte 0 picks the channel set (mod 3), byte 1 the rate code, byte 2
// the clock (bit 0: host) and byte 3 the start: that many times 337 s before
// 20 s to midnight, so that a run from 0 crosses it. Then one action a byte: bits 0..1
// say what (0 a frame, 1 a frame after lost ones, 2 a frame whose header
// date cannot be, 3 a flush), bits 2..7 how many frames are lost for 1.
// A frame's samples are the next input bytes, three a code, zeros once the
// input is spent.
#include <libmseed.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/sds.h"
#include "fakes/frame_headers.h"
#include "fakes/memory_sink.h"
#include "platform/mseed_packer.h"
#include "record/recorder.h"

namespace kalvex::record {
namespace {

[[noreturn]] void broken(const char* what, int line)
{
    std::fprintf(stderr, "record_pack_fuzz.cpp:%d: invariant broken: %s\n", line, what);
    std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? static_cast<void>(0) : broken(#condition, __LINE__))

// Frames per input, so that one input stays quick at 1275 sps.
constexpr int kFrameBudget = 40;

using testing::headerAt;

void run(const std::uint8_t* data, std::size_t size)
{
    std::size_t pos = 0;
    const auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
    const ChannelSet sets[] = {ChannelSet::Ch1Ch2Ch3, ChannelSet::Ch1Ch2, ChannelSet::Ch1Only};
    const ChannelSet set = sets[next() % 3];
    const std::uint8_t rateCode = next();
    const ClockSource clock = next() & 1 ? ClockSource::Host : ClockSource::Digitizer;
    const int carried = channelCount(set);
    const int rate = rateFromCode(rateCode);
    std::int64_t t = (daysFromCivil({2026, 12, 16}) * 86400 - 20 - next() * 337) * kMicrosPerSecond;

    testing::MemoryDisk disk;
    Archive archive(std::make_unique<testing::MemorySink>(disk), 1 << 20,
                    [](const std::string&) {});
    Recorder recorder({"/a", {}, set, clock}, makeMseedPacker, archive, [](const std::string&) {});

    std::vector<std::vector<std::int32_t>> given(static_cast<std::size_t>(carried));
    std::vector<std::uint8_t> block(static_cast<std::size_t>(3 * carried * rate));
    for (int frames = 0; frames < kFrameBudget && pos < size; ++frames) {
        const std::uint8_t op = next();
        if ((op & 3) == 3) {
            recorder.flush();
            continue;
        }
        if ((op & 3) == 1) t += (1 + (op >> 2)) * kMicrosPerSecond;
        for (std::size_t i = 0; i < block.size(); i += 3) {
            block[i] = next();
            block[i + 1] = next();
            block[i + 2] = next();
            const std::int32_t code = block[i] | (block[i + 1] << 8) | (block[i + 2] << 16);
            given[i / 3 % static_cast<std::size_t>(carried)].push_back(code - 8388608);
        }
        FrameHeader h = headerAt(t, rateCode);
        if ((op & 3) == 2) h.month = 0;
        // The host's clock agrees with the digitizer's, so either gives t.
        recorder.frame(block, set, h, t + kMicrosPerSecond);
        t += kMicrosPerSecond;
    }
    recorder.flush();
    FUZZ_CHECK(archive.drain());

    // Day files in path order are day order: the year and day of year sort.
    const std::string channels[] = {"Z", "N", "E"};
    for (int c = 0; c < carried; ++c) {
        std::vector<std::int32_t> read;
        for (auto& [path, bytes] : disk.files) {
            if (path.find("H" + channels[c] + ".D/") == std::string::npos) continue;
            FUZZ_CHECK(bytes.size() % kRecordLength == 0);
            MSRecord* first = nullptr;
            FUZZ_CHECK(msr_parse(reinterpret_cast<char*>(bytes.data()), kRecordLength, &first,
                                 kRecordLength, 0, 0) == MS_NOERROR);
            const std::int64_t day = dayStart(first->starttime);
            msr_free(&first);
            FUZZ_CHECK(path == sdsPath("/a", "XX", "KALVX", "00",
                                       defaultChannelCodes(rate)[static_cast<std::size_t>(c)],
                                       day));
            for (std::size_t at = 0; at < bytes.size(); at += kRecordLength) {
                MSRecord* msr = nullptr;
                FUZZ_CHECK(msr_parse(reinterpret_cast<char*>(bytes.data() + at), kRecordLength,
                                     &msr, kRecordLength, 1, 0) == MS_NOERROR);
                FUZZ_CHECK(msr->samprate == rate);
                FUZZ_CHECK(msr->numsamples > 0);
                FUZZ_CHECK(dayStart(msr->starttime) == day);
                FUZZ_CHECK(msr_endtime(msr) < day + kMicrosPerDay);
                const auto* s = static_cast<const std::int32_t*>(msr->datasamples);
                read.insert(read.end(), s, s + msr->numsamples);
                msr_free(&msr);
            }
        }
        FUZZ_CHECK(read == given[static_cast<std::size_t>(c)]);
    }
}

}  // namespace
}  // namespace kalvex::record

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kalvex::record::run(data, size);
    return 0;
}
