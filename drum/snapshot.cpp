/*
 * Draws the drum into a fresh image with the same paintDrum the window uses, and builds the title
 * line both of them show.
 */
#include "drum/snapshot.h"

namespace kalvex::drum {

// The stream, the span in UTC with 'T' replaced by a space, the filter, the scale to three
// significant figures, and notes for no files or skipped corrupt records.
QString drumTitle(const DrumData& data, double unitsPerRow)
{
    const Rows& rows = data.rows();
    QString title = QString::fromStdString(data.stream().text()) + "   " +
                    QString::fromStdString(utcText(rows.first())).replace('T', ' ') + " to " +
                    QString::fromStdString(utcText(rows.end)).replace('T', ' ') + " UTC   filter " +
                    QString::fromStdString(filterText(data.filter())) + "   " +
                    QString::number(unitsPerRow, 'g', 3) + " counts a row";
    if (data.counts().files == 0) title += "   no data in the archive";
    if (data.counts().corrupt)
        title += QString("   %1 corrupt records skipped").arg(data.counts().corrupt);
    return title;
}

QImage drawSnapshot(const DrumData& data, const DrawOptions& options, int width, int height)
{
    // RGB32 is one of the formats the painter writes into directly, and paintDrum with no dirty
    // rectangle fills the whole background.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    // A non-zero local offset widens the label margin for the "00:00 (00:00)" labels.
    const DrumGeometry g(image.rect(), data.rows().count, options.localOffset != 0);
    paintDrum(p, g, data.envelope(), data.rows(), options);
    return image;
}

}  // namespace kalvex::drum
