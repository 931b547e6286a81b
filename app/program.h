#pragma once

#include "app/form1.h"
#include "app/window_layout.h"

namespace kalvex {

// Shared main(): the only command-line input is --help, --version, Qt's own
// options and the device paths that port numbers 1, 2, ... stand for. The
// line is checked before a display is needed; exit status 1 for a mistake in
// it and when no display can be opened.
int runProgram(const WindowLayout& layout, const ProgramInfo& info, int argc, char** argv);

}  // namespace kalvex
