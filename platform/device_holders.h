#pragma once

#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace kalvex {

// The processes but this one that have `path` open, found as fuser(1) finds
// them: by each one's open files under /proc, as far as this user may look
// (all of them for root, its own processes for anyone else). Each is named
// as ps(1) names it. Empty where there is no /proc.
std::vector<PortHolder> deviceHolders(const std::string& path);

// The name of process `pid` as ps(1) gives it; empty when it cannot be told.
std::string programOf(int pid);

}  // namespace kalvex
