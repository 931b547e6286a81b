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
    // pty: bytes the reader's side will not take are lost, as in a UART
    // whose receiver overran, instead of waited for.
    bool overrun = false;
    bool exitAfter = false;
    bool verbose = false;
    std::optional<unsigned long long> frames;
    FrameConfig frame;
    // miniSEED files to send again, in place of the signals.
    std::vector<std::string> replayFiles;
    // Options that the recording's own rate, channels or times replace.
    std::vector<std::string> signalOptions;
};

struct ParsedOptions {
    std::optional<Options> options;  // empty after --help, --version and on an error
    bool help = false;               // --help came before any error
    std::string error;
    bool version = false;  // --version came before any error
};

std::string helpText();
void usage(std::FILE* out);
// Prints the reason and a pointer to --help, and exits with kExitUsage.
[[noreturn]] void badUsage(const std::string& message);
// The arguments after the program's name. The first error on the command
// line, or --help, ends the walk.
ParsedOptions parseOptions(const std::vector<std::string>& args);

}  // namespace kalvex::sim
