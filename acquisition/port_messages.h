#pragma once

#include <string>

#include "acquisition/loop_view.h"

namespace kalvex {

// The operator's message for a port failure: what happened to which port,
// then what to do about it. Plain text; no Qt, so that it is tested from
// the failure's values alone.
std::string portFailureMessage(const PortFailure& failure);

}  // namespace kalvex
