// --replay: the recording read, checked and put in the options' place.
#pragma once

#include "sim/options.h"

namespace kalvex::sim {

// False, with the reason on stderr, when the files cannot be sent.
bool loadReplay(Options& o);

}  // namespace kalvex::sim
