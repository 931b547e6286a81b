#pragma once

namespace kalvex::record {

// kalvex_record's main(): the options, the archive check and the shares,
// then a RecorderSession over Qt's serial port until a stop signal (SIGINT,
// SIGTERM, SIGHUP), a device that never opens, or an error.
int runRecorder(int argc, char** argv);

}  // namespace kalvex::record
