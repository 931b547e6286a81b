#pragma once

// The drum drawn into an image of its own, for --snapshot and the schedule.
#include <QImage>
#include <QString>

#include "drum/drum_data.h"
#include "drum/painter.h"

namespace kalvex::drum {

QString drumTitle(const DrumData& data, double unitsPerRow);
QImage drawSnapshot(const DrumData& data, const DrawOptions& options, int width, int height);

}  // namespace kalvex::drum
