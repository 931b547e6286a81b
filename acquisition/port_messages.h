#pragma once

#include <string>

#include "acquisition/loop_view.h"

namespace kalvex {

// Who reads the message: a monitor has a port list to choose from; the
// recorder has its one DEVICE from the command line and is read at a
// terminal or in the journal.
enum class MessageReader { Monitor, Recorder };

// The operator's message for a port failure: what happened to which port,
// then what to do about it. Plain text; no Qt, so that it is tested from
// the failure's values alone.
std::string portFailureMessage(const PortFailure& failure,
                               MessageReader reader = MessageReader::Monitor);

}  // namespace kalvex
