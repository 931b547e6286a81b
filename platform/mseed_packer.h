#pragma once

#include <memory>

#include "platform/trace_packer.h"

namespace kalvex {

// miniSEED 2.4 records of 512 bytes, Steim-2, big-endian, through libmseed.
std::unique_ptr<TracePacker> makeMseedPacker();

}  // namespace kalvex
