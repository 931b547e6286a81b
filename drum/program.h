#pragma once

namespace kalvex::drum {

// kalvex_drum's main: the options, then a snapshot with no display or the window.
int runDrum(int argc, char** argv);

}  // namespace kalvex::drum
