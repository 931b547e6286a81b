// Pixel checks on a screenshot, for the GUI scripts. Boxes are LEFT TOP WIDTH
// HEIGHT in the image's pixels; colours RRGGBB; TOL the largest difference
// per channel, out of 255.
//   kalvex_pixels colour IMAGE X Y
//       prints the pixel's colour
//   kalvex_pixels count IMAGE LEFT TOP WIDTH HEIGHT COLOUR [TOL]
//       prints how many pixels of the box have the colour (exactly, TOL 0)
//   kalvex_pixels inside IMAGE LEFT TOP WIDTH HEIGHT COLOUR AREA [TOL]
//       prints "INSIDE TOTAL": the pixels of COLOUR within the bounding box
//       of the AREA-coloured pixels, and in the whole box; "none TOTAL" when
//       the box holds no AREA colour
#include <QColor>
#include <QImage>
#include <QRect>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

[[noreturn]] void usage()
{
    std::fputs(
        "Usage: kalvex_pixels colour IMAGE X Y\n"
        "       kalvex_pixels count IMAGE LEFT TOP WIDTH HEIGHT COLOUR [TOL]\n"
        "       kalvex_pixels inside IMAGE LEFT TOP WIDTH HEIGHT COLOUR AREA [TOL]\n",
        stderr);
    std::exit(2);
}

int number(const char* text)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 100000) usage();
    return static_cast<int>(v);
}

QRgb colour(const char* text)
{
    const QColor c(QStringLiteral("#") + QString::fromLatin1(text));
    if (std::string(text).size() != 6 || !c.isValid()) usage();
    return c.rgb();
}

bool near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The box, which must lie inside the image: a box off the picture is a fault
// of the caller's places, not an empty graph.
QRect boxOf(const QImage& image, char** at)
{
    const QRect box(number(at[0]), number(at[1]), number(at[2]), number(at[3]));
    if (box.isEmpty() || !image.rect().contains(box)) {
        std::fprintf(stderr, "kalvex_pixels: box %d,%d %dx%d outside the %dx%d image\n", box.x(),
                     box.y(), box.width(), box.height(), image.width(), image.height());
        std::exit(1);
    }
    return box;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) usage();
    const std::string command = argv[1];
    const QImage image =
        QImage(QString::fromLocal8Bit(argv[2])).convertToFormat(QImage::Format_RGB32);
    if (image.isNull()) {
        std::fprintf(stderr, "kalvex_pixels: cannot read %s\n", argv[2]);
        return 1;
    }

    if (command == "colour" && argc == 5) {
        const QPoint p(number(argv[3]), number(argv[4]));
        if (!image.rect().contains(p)) {
            std::fprintf(stderr, "kalvex_pixels: %d,%d outside the image\n", p.x(), p.y());
            return 1;
        }
        const QRgb c = image.pixel(p);
        std::printf("%02X%02X%02X\n", qRed(c), qGreen(c), qBlue(c));
        return 0;
    }
    if (command == "count" && (argc == 8 || argc == 9)) {
        const QRect box = boxOf(image, argv + 3);
        const QRgb want = colour(argv[7]);
        const int tolerance = argc == 9 ? number(argv[8]) : 0;
        int n = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                n += near(image.pixel(x, y), want, tolerance);
        std::printf("%d\n", n);
        return 0;
    }
    if (command == "inside" && (argc == 9 || argc == 10)) {
        const QRect box = boxOf(image, argv + 3);
        const QRgb want = colour(argv[7]);
        const QRgb area = colour(argv[8]);
        const int tolerance = argc == 10 ? number(argv[9]) : 0;
        QRect plot;  // the bounding box of the area colour
        int total = 0;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = box.left(); x <= box.right(); ++x) {
                const QRgb c = image.pixel(x, y);
                if (near(c, area, tolerance)) plot |= QRect(x, y, 1, 1);
                total += near(c, want, tolerance);
            }
        }
        if (plot.isNull()) {
            std::printf("none %d\n", total);
            return 0;
        }
        int inside = 0;
        for (int y = plot.top(); y <= plot.bottom(); ++y)
            for (int x = plot.left(); x <= plot.right(); ++x)
                inside += near(image.pixel(x, y), want, tolerance);
        std::printf("%d %d\n", inside, total);
        return 0;
    }
    usage();
}
