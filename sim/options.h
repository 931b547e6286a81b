// kalvex_sim's command line: what it asks for, and the help text.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/frame_encoder.h"

namespace kalvex::sim {

inline constexpr int kExitUsage = 2;

enum class Output { Pty, Stdout, File };

struct Options {
    Output output = Output::Pty;
    std::string filePath;
    std::string linkPath;
    bool now = false;
    bool fast = false;
    bool exitAfter = false;
    bool verbose = false;
    std::optional<unsigned long long> frames;
    FrameConfig frame;
    // miniSEED files to send again, in place of the signals.
    std::vector<std::string> replayFiles;
    // Options that the recording's own rate, channels or times replace.
    std::vector<std::string> signalOptions;
};

void usage(std::FILE* out);
// Prints the reason and a pointer to --help, and exits with kExitUsage.
[[noreturn]] void badUsage(const std::string& message);
// Exits 0 after --help, through badUsage on any error.
Options parseOptions(int argc, char** argv);

}  // namespace kalvex::sim
