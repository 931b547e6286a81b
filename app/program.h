#pragma once

#include "app/form1.h"
#include "app/window_layout.h"

namespace kalvex {

// Shared main(): the only command-line input is --help, --version and the
// device paths that port numbers 1, 2, ... stand for.
int runProgram(const WindowLayout& layout, const ProgramInfo& info, int argc, char** argv);

}  // namespace kalvex
