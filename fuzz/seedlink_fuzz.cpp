// One SeedLink client against a ring in memory that grows and loses its
// oldest records meanwhile, with the transport's reads, fills and timer
// ticks in between: whatever the client sends, the output is whole units
// only (reply lines, "END", 520-byte INFO and data packets), data packets
// carry their record's number and rise without repeats, no OK or ERROR
// comes once data flows, INFO records read back with libmseed, a fill never
// overshoots its budget by more than one unit and begins at most one answer
// (pipelined requests are answered one a fill), the connection never takes
// more input than its bound of a line, and nothing comes after a close.
//
// Input: byte 0 picks the ring's first number (1, just below 2^24, or five
// wraps on), byte 1 how many records it starts with. Then actions, one byte
// each, low three bits what: 0 a record (next byte: bits 0..1 the stream, the
// rest its time step, which may go back), 1 drop the oldest (next byte, mod
// 16), 2 a fill (budget: next byte + 1, times 16), 3 a tick (next byte
// seconds on), 4..6 bytes from the client (next byte + 1 of them, raw), 7 the
// same, pipelined: (next byte + 1) x 4 copies of the (byte after + 1) bytes
// that follow, in one write. What the client sent waits, as in the kernel,
// until the connection has room for it; the transport reads before each fill.
#include <libmseed.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fakes/record_ring.h"
#include "seedlink/connection.h"

namespace kalvex::seedlink {
namespace {

[[noreturn]] void broken(const char* what, int line)
{
    std::fprintf(stderr, "seedlink_fuzz.cpp:%d: invariant broken: %s\n", line, what);
    std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? static_cast<void>(0) : broken(#condition, __LINE__))

constexpr std::size_t kPacket = 520;

struct Watch {
    bool streaming = false;
    bool ended = false;
    bool inInfo = false;  // the last INFO packet said more follow
    std::uint64_t lastRecord = 0;

    // One fill's output: whole units, each as it must be, and at most one
    // answer begun.
    void check(std::string_view out)
    {
        int begun = 0;
        while (!out.empty()) {
            if (out.substr(0, 6) == "SLINFO") {
                FUZZ_CHECK(out.size() >= kPacket);
                FUZZ_CHECK(out[6] == ' ' && (out[7] == '*' || out[7] == ' '));
                if (!inInfo) ++begun;
                inInfo = out[7] == '*';
                std::string record(out.substr(8, 512));
                MSRecord* msr = nullptr;
                FUZZ_CHECK(msr_parse(record.data(), 512, &msr, 512, 1, 0) == MS_NOERROR);
                FUZZ_CHECK(msr->numsamples > 0 && msr->numsamples <= 456);
                msr_free(&msr);
                out.remove_prefix(kPacket);
            } else if (out.substr(0, 2) == "SL") {
                FUZZ_CHECK(out.size() >= kPacket);
                FUZZ_CHECK(!ended);
                std::uint64_t seq = 0;
                for (int i = 0; i < 8; ++i)
                    seq = (seq << 8) | static_cast<unsigned char>(out[8 + 504 + i]);
                char header[9];
                std::snprintf(header, sizeof header, "SL%06X",
                              static_cast<unsigned>(seq & 0xFFFFFF));
                FUZZ_CHECK(out.substr(0, 8) == header);
                FUZZ_CHECK(seq > lastRecord);
                FUZZ_CHECK(!inInfo);
                lastRecord = seq;
                streaming = true;
                out.remove_prefix(kPacket);
            } else if (out.substr(0, 3) == "END") {
                FUZZ_CHECK(!ended);
                FUZZ_CHECK(!inInfo);
                ended = streaming = true;
                out.remove_prefix(3);
            } else {
                FUZZ_CHECK(!inInfo);
                const auto eol = out.find("\r\n");
                FUZZ_CHECK(eol != std::string_view::npos);
                const std::string_view line = out.substr(0, eol);
                const bool answer = line == "OK" || line.substr(0, 5) == "ERROR";
                if (answer) FUZZ_CHECK(!streaming);
                if (answer || line.substr(0, 10) == "SeedLink v") ++begun;
                out.remove_prefix(eol + 2);
            }
        }
        FUZZ_CHECK(begun <= 1);
    }
};

void run(const std::uint8_t* data, std::size_t size)
{
    std::size_t pos = 0;
    const auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
    const std::uint64_t firsts[] = {1, (1u << 24) - 5, (5ull << 24) - 3};
    testing::RecordRing ring(firsts[next() % 3]);
    std::int64_t t = 1'797'336'000 * kMicrosPerSecond;  // 2026-12-15 12:00 UTC
    const char* const channels[] = {"HHZ", "HHN", "HHE", "HHZ"};
    const auto push = [&](int stream) {
        ring.push("00", channels[stream], t, 100, 100, stream == 3 ? "OTHER" : "KALVX");
    };
    for (int i = next(); i > 0; --i) {
        push(i % 3);
        if (i % 3 == 0) t += kMicrosPerSecond;
    }

    ServerInfo info;
    info.description = "fuzz <&>";
    info.software = "Kalvex 0.0.0";
    info.organisation = "fuzz";
    info.started = t;
    info.limits.maxPending = 16 * 1024;
    std::int64_t now = t;
    Connection connection(info, ring, {"127.0.0.1", 1}, now);
    info.connections = [&] { return std::vector<ClientView>{connection.view()}; };
    Watch watch;

    // What the client sent and the connection has not taken yet; a client
    // blocks beyond a socket's worth.
    std::string kernel;
    constexpr std::size_t kKernel = 64 * 1024;
    const std::size_t bound = info.limits.maxLine + 2;
    const auto read = [&] {
        const std::size_t room = connection.room();
        FUZZ_CHECK(room <= bound);
        if (connection.wantsClose()) FUZZ_CHECK(room == 0);
        const std::size_t taken = connection.receive(kernel, now);
        FUZZ_CHECK(taken <= room && taken <= kernel.size());
        kernel.erase(0, taken);
    };
    const auto send = [&](std::string_view bytes) {
        kernel.append(bytes.substr(0, kKernel - std::min(kKernel, kernel.size())));
        read();
    };
    const auto fill = [&](std::size_t budget) {
        read();
        const bool closed = connection.wantsClose();
        std::string out;
        const bool more = connection.fill(out, budget);
        if (closed) FUZZ_CHECK(out.empty() && !more);
        // One unit at most beyond the budget, the hello being the longest.
        FUZZ_CHECK(out.size() < budget + kPacket + 80);
        watch.check(out);
        return more;
    };

    while (pos < size) {
        const std::uint8_t op = next();
        switch (op & 7) {
            case 0: {
                const std::uint8_t b = next();
                t += (static_cast<int>(b >> 2) - 16) * kMicrosPerSecond / 4;
                push(b & 3);
                break;
            }
            case 1:
                ring.dropOldest(next() % 16);
                break;
            case 2:
                fill((next() + 1u) * 16);
                break;
            case 3:
                now += next() * kMicrosPerSecond;
                connection.tick(now);
                break;
            case 7: {
                const std::size_t copies = (next() + 1u) * 4;
                const std::size_t wanted = next() + 1u;
                const std::size_t n = std::min(wanted, size - pos);
                const std::string_view chunk(reinterpret_cast<const char*>(data + pos), n);
                pos += n;
                std::string pipelined;
                for (std::size_t i = 0; i < copies && pipelined.size() < kKernel; ++i)
                    pipelined += chunk;
                send(pipelined);
                break;
            }
            default: {
                const std::size_t wanted = next() + 1u;
                const std::size_t n = std::min(wanted, size - pos);
                send(std::string_view(reinterpret_cast<const char*>(data + pos), n));
                pos += n;
            }
        }
    }
    // What is left, in fills the size of a transport's queue: every
    // request a fill, so a pipeline is drained to its end.
    for (std::size_t i = 0; i < kKernel && fill(1 << 16); ++i) {
    }
}

}  // namespace
}  // namespace kalvex::seedlink

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kalvex::seedlink::run(data, size);
    return 0;
}
