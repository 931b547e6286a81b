// kalvex_sim: stands in for the digitizer on a pseudo-terminal (or stdout or a
// file) so the monitor can be run and tested without hardware.
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "sim/options.h"
#include "sim/replay_option.h"
#include "sim/run.h"
#include "sim/wait.h"

int main(int argc, char** argv)
{
    using namespace kalvex::sim;
    const ParsedOptions parsed = parseOptions({argv + 1, argv + argc});
    if (parsed.help) {
        usage(stdout);
        return 0;
    }
    if (parsed.version) {
        std::printf("kalvex_sim %s\n", KALVEX_SIM_VERSION);
        return 0;
    }
    if (!parsed.options) badUsage(parsed.error);
    Options o = *parsed.options;
    g_verbose = o.verbose;
    if (!o.replayFiles.empty() && !loadReplay(o)) return 1;
    if (!isValid(o.frame.start)) badUsage("--date/--time: not a valid date and time");
    installStopSignals();
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return o.output == Output::Pty ? runPty(o) : runStream(o);
    } catch (const std::runtime_error& e) {
        // A recording read as it is sent that can no longer be read.
        std::fprintf(stderr, "kalvex_sim: --replay: %s\n", e.what());
        return 1;
    }
}
