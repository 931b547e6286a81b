#include "archive/mseed_record.h"

#include <libmseed.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/trace_packer.h"

namespace kalvex::record {
namespace {

thread_local bool quiet = false;

// libmseed's errors go to one printer for the whole process: as its default
// does, to stderr, except while bytes that may be torn are being read.
void printDiagnostic(char* message)
{
    if (!quiet) std::fputs(message, stderr);
}

}  // namespace

std::optional<RecordSpan> readRecordSpan(std::span<const std::uint8_t> bytes, bool decode)
{
    if (bytes.size() != static_cast<std::size_t>(kRecordLength)) return std::nullopt;
    static std::once_flag printer;
    std::call_once(printer, [] { ms_loginit(nullptr, nullptr, printDiagnostic, nullptr); });

    // The cheap test first: a torn tail is searched byte by byte.
    if (!beginsLikeRecord(bytes)) return std::nullopt;
    // libmseed takes a writable buffer.
    std::array<char, kRecordLength> copy{};
    std::memcpy(copy.data(), bytes.data(), copy.size());
    MSRecord* msr = nullptr;
    quiet = true;
    const int status = msr_parse(copy.data(), kRecordLength, &msr, 0, decode ? 1 : 0, 0);
    quiet = false;
    std::optional<RecordSpan> span;
    // A header claiming a longer record asks for more bytes (status > 0).
    if (status == MS_NOERROR && msr && msr->reclen == kRecordLength) {
        span = RecordSpan{msr->starttime, msr->starttime, msr->samprate};
        if (msr->samprate > 0 && msr->samplecnt > 0)
            span->end = msr->starttime + std::llround(static_cast<double>(msr->samplecnt) *
                                                      HPTMODULUS / msr->samprate);
    }
    msr_free(&msr);
    return span;
}

bool beginsLikeRecord(std::span<const std::uint8_t> bytes)
{
    // The bytes libmseed's header test looks at.
    constexpr std::size_t kTested = 27;
    if (bytes.size() < kTested) return true;
    const auto* header = reinterpret_cast<const char*>(bytes.data());
    return MS_ISVALIDHEADER(header);
}

}  // namespace kalvex::record
