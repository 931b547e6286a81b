#pragma once

// Shared by the recorder's end-to-end tests: the simulator on a pty, the
// recorder on its other end, the archive read back by libmseed.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "mseed_reader.h"
#include "scratch_dir.h"
#include "sim/frame_encoder.h"
#include "sim/text_parse.h"

namespace kalvex::testing {

namespace fs = std::filesystem;

inline bool waitUntil(const std::function<bool()>& done, int millis)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The counts the simulator sends for `config`, per carried channel, frame
// by frame: decoded here from its bytes, as the wire format has them.
inline std::vector<std::vector<std::vector<std::int32_t>>> sentCounts(
    const sim::FrameConfig& config, int frames)
{
    sim::FrameEncoder encoder(config);
    const int rate = sim::samplesPerSecond(config.rateCode);
    std::vector<std::vector<std::vector<std::int32_t>>> out;
    for (int f = 0; f < frames; ++f) {
        const std::vector<std::uint8_t> bytes = encoder.next();
        const std::size_t block = bytes.size() - sim::kFrameStartBytes;
        std::vector<std::vector<std::int32_t>> channels(static_cast<std::size_t>(config.channels));
        for (int j = 0; j < rate; ++j)
            for (int c = 0; c < config.channels; ++c) {
                const std::size_t at =
                    bytes.size() - block + static_cast<std::size_t>((j * config.channels + c) * 3);
                const std::int32_t code = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16);
                channels[static_cast<std::size_t>(c)].push_back(code - 8388608);
            }
        out.push_back(std::move(channels));
    }
    return out;
}

// Every sample of channel c (0-based) in frames [from, to) of `sent`.
inline std::vector<std::int32_t> framesOf(
    const std::vector<std::vector<std::vector<std::int32_t>>>& sent, int c, int from, int to)
{
    std::vector<std::int32_t> out;
    for (int f = from; f < to; ++f) {
        const auto& s = sent[static_cast<std::size_t>(f)][static_cast<std::size_t>(c)];
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Both ends of the line: the simulator on a pty with `simOptions`, then
// kalvex_record on it with `recordOptions`, its archive in a scratch folder.
struct RecordSession {
    RecordSession(const std::vector<std::string>& simOptions,
                  const std::vector<std::string>& recordOptions, const std::string& archiveAt = {})
        : archive(archiveAt.empty() ? dir.path() + "/archive" : archiveAt)
    {
        std::vector<std::string> args = {KALVEX_SIM_PATH, "--link", dir.path() + "/tty"};
        args.insert(args.end(), simOptions.begin(), simOptions.end());
        sim = std::make_unique<ChildProcess>(args);
        if (!sim->waitForOutput("/", 10000, true)) return;
        args = {KALVEX_RECORD_PATH, "--archive", archive};
        args.insert(args.end(), recordOptions.begin(), recordOptions.end());
        args.push_back(dir.path() + "/tty");
        recorder = std::make_unique<ChildProcess>(args);
    }
    std::string file(const std::string& chan, const char* yearDoy) const
    {
        return archive + "/2026/XX/KALVX/" + chan + ".D/XX.KALVX.00." + chan + ".D." + yearDoy;
    }
    // Every sample of a channel's day file, in the file's order; none when it is not there.
    std::vector<std::int32_t> samplesOf(const std::string& chan, const char* yearDoy) const
    {
        std::vector<std::int32_t> out;
        const std::string path = file(chan, yearDoy);
        if (!fs::exists(path)) return out;
        for (const auto& t : readMseed(path).traces)
            out.insert(out.end(), t.samples.begin(), t.samples.end());
        return out;
    }
    std::size_t samplesIn(const std::string& path) const
    {
        if (!fs::exists(path)) return 0;
        std::size_t n = 0;
        for (const auto& t : readMseed(path).traces) n += t.samples.size();
        return n;
    }

    ScratchDir dir;
    std::string archive;
    std::unique_ptr<ChildProcess> sim;
    std::unique_ptr<ChildProcess> recorder;
};

inline std::int64_t microsOf(int year, int dayOfYear, int hour, int minute, int second)
{
    // Days from 1970 to the year's first day, then the day of the year.
    std::int64_t days = 0;
    for (int y = 1970; y < year; ++y)
        days += (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
    days += dayOfYear - 1;
    return ((days * 24 + hour) * 60 + minute) * 60'000'000LL + second * 1'000'000LL;
}

}  // namespace kalvex::testing
