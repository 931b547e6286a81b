/*
 * Reads the recording named by the replay options and copies its rate code, channel count and
 * start time into the frame settings. It caps the frame count at the recording's length in
 * seconds. It reports on stderr the rate, the channel names and any clipped, missing or leftover
 * samples, and then rechecks the faults. Without KALVEX_SIM_REPLAY it only reports that replay is
 * unavailable and fails.
 */
#include "sim/replay_option.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "sim/replay.h"

namespace kalvex::sim {

#ifdef KALVEX_SIM_REPLAY
bool loadReplay(Options& o)
{
    std::string error;
    std::shared_ptr<Recording> recording = openRecording(o.replayFiles, error);
    if (!recording) {
        std::fprintf(stderr, "kalvex_sim: --replay: %s\n", error.c_str());
        return false;
    }
    const Recording& r = *recording;
    o.frame.rateCode = r.rateCode;
    o.frame.channels = r.channels;
    o.frame.start = r.start;
    // One frame is sent per recorded second, so the recording's length in seconds is its frame
    // count.
    const unsigned long long frames = r.seconds;
    // The smaller of the two wins: with a 60 s recording, --frames 100 gives 60 and --frames 20
    // gives 20, and with no --frames it gives 60.
    o.frames = o.frames ? std::min(*o.frames, frames) : frames;
    std::fprintf(stderr, "kalvex_sim: replaying %llu s at %d samples a second of",
                 static_cast<unsigned long long>(frames), samplesPerSecond(r.rateCode));
    for (int c = 0; c < r.channels; ++c)
        std::fprintf(stderr, " %d=%s", c + 1, r.names[static_cast<std::size_t>(c)].c_str());
    std::fprintf(stderr, "\n");
    if (r.clipped)
        std::fprintf(stderr, "kalvex_sim: %llu counts outside the 24-bit range were clipped\n",
                     static_cast<unsigned long long>(r.clipped));
    if (r.missing)
        std::fprintf(stderr, "kalvex_sim: %llu channel-seconds missing, sent as 0 counts\n",
                     static_cast<unsigned long long>(r.missing));
    if (r.leftOver)
        std::fprintf(stderr, "kalvex_sim: %llu samples make no whole second and are not sent\n",
                     static_cast<unsigned long long>(r.leftOver));
    // The fields above are read through r before the move, and the moved pointer still owns the
    // same Recording. Attaching it here means the check below sees the frame with the replay in
    // place.
    o.frame.replay = std::move(recording);
    // Faults were checked against the default rate; now against the recorded one.
    if (const auto error2 = checkFaults(o.frame)) badUsage(*error2);
    return true;
}
#else
bool loadReplay(Options&)
{
    std::fprintf(stderr, "kalvex_sim: --replay: built without libmseed\n");
    return false;
}
#endif

}  // namespace kalvex::sim
