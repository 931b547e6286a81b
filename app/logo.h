#pragma once

#include <QPixmap>

namespace kalvex {

inline constexpr int kLogoWidth = 171;
inline constexpr int kLogoHeight = 154;

// The logo, drawn in code: three traces on a dark screen under the name.
QPixmap makeLogo();

}  // namespace kalvex
