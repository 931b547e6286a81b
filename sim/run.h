// Sending the frames: to stdout or a file at once, or on the pty to each
// monitor that opens it and asks.
#pragma once

#include "sim/options.h"

namespace kalvex::sim {

// Both return the process's exit status.
int runStream(const Options& o);
int runPty(const Options& o);

}  // namespace kalvex::sim
