#pragma once

namespace kalvex::record {

// kalvex_record's main(): options, the archive check, then the read loop
// over the serial device until SIGINT or SIGTERM.
int runRecorder(int argc, char** argv);

}  // namespace kalvex::record
