#pragma once

#include <array>

namespace kalvex {

// A date or time part as shown: always two characters.
using TwoCharText = std::array<char, 2>;

}  // namespace kalvex
