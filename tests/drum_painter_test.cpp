// The drum's columns written straight into an image against the same drum
// drawn with QPainter's own lines (into a format the direct way leaves to
// QPainter): the same pixels, with gaps, saturation, clipped peaks and the
// live end; a part repainted at another scale, a painter moved and clipped,
// and a window's view repainted in part.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>
#include <vector>

#include "drum/envelope.h"
#include "drum/layout.h"
#include "drum/painter.h"
#include "drum/trace_feed.h"
#include "tests/qt_helpers.h"

namespace kalvex::drum {
namespace {

// Two hours to seven minutes before noon: noise at 50 sps, a gap, a
// saturated sample, spikes up and down that the scale clips, the live end.
struct Drum {
    Rows rows = Rows::make(1797336000LL * kMicros - 7 * kMinuteMicros, 15, 2);
    Envelope envelope{rows.first(), rows.span()};
    double units = 0;
    Drum()
    {
        TraceFeed feed(envelope, {});
        std::vector<std::int32_t> second(50);
        std::uint32_t noise = 1;
        for (std::int64_t t = rows.first(); t < rows.end - 30 * kMicros; t += kMicros) {
            const std::int64_t s = (t - rows.first()) / kMicros;
            if (s > 2000 && s < 2300) continue;
            for (auto& v : second) {
                noise = noise * 1664525u + 1013904223u;
                v = static_cast<std::int32_t>(noise >> 22) - 512;
            }
            if (s % 1500 == 700) second[10] = kCountMax;
            if (s % 1100 == 300) second[20] = 400'000;
            if (s % 1300 == 900) second[30] = -400'000;
            feed.add(t, 50, second);
        }
        units = autoScale(envelope, rows);
    }
};

struct PaintCase {
    const char* name;
    double louder;    // the second picture's scale against the first's
    double clipRows;  // of the second
    QPoint shift;     // the painter moved
    QRect clip;       // the painter's clip; none when null
    QRect dirty;      // the part repainted; all when null
};

QImage paint(const Drum& d, const PaintCase& c, QImage::Format format)
{
    const QSize size(640, 420);
    QImage image(size + QSize(60, 40), format);
    image.fill(Qt::gray);
    const DrumGeometry g(QRect(QPoint(), size), d.rows.count, false);
    DrawOptions o;
    o.unitsPerRow = d.units;
    o.title = "XX.HILL1.00.EHZ";
    QPainter p(&image);
    p.translate(c.shift);
    paintDrum(p, g, d.envelope, d.rows, o);
    o.unitsPerRow = d.units / c.louder;
    o.clipRows = c.clipRows;
    if (!c.clip.isNull()) p.setClipRect(c.clip);
    paintDrum(p, g, d.envelope, d.rows, o, c.dirty);
    p.end();
    return image.convertToFormat(QImage::Format_RGB32);
}

TEST(DrumPainter, ColumnsStraightIntoTheImageAreQPaintersPixels)
{
    const Drum d;
    const PaintCase cases[] = {
        {"all again", 1, 1, {}, {}, {}},
        {"peaks clipped both ways", 6, 0.4, {}, {}, {}},
        {"quieter, clipped wide", 0.3, 3, {}, {}, {}},
        {"a part again, louder", 4, 1, {}, {}, {200, 100, 150, 60}},
        {"moved", 3, 1, {23, 31}, {}, {}},
        {"moved off the image's top left", 3, 1, {-17, -9}, {}, {}},
        {"moved and clipped", 5, 0.5, {11, 7}, {120, 40, 300, 200}, {}},
        {"clipped to nothing", 5, 1, {}, {50, 50, 0, 0}, {}},
    };
    for (const PaintCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage direct = paint(d, c, QImage::Format_RGB32);
        EXPECT_EQ(direct, paint(d, c, QImage::Format_RGBX8888));
        EXPECT_EQ(direct, paint(d, c, QImage::Format_ARGB32_Premultiplied));
    }
}

class View : public QWidget {
public:
    View(const Drum& d) : d_(d) { setAttribute(Qt::WA_OpaquePaintEvent); }
    DrawOptions options;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter p(this);
        paintDrum(p, DrumGeometry(rect(), d_.rows.count, false), d_.envelope, d_.rows, options,
                  event->rect());
        ++paints;
    }

private:
    const Drum& d_;
};

TEST(DrumPainter, AWindowsViewRepaintedInPartIsQPaintersPicture)
{
    const Drum d;
    QMainWindow window;
    window.addToolBar("bar")->addWidget(new QToolButton);
    auto* view = new View(d);
    view->options.unitsPerRow = d.units;
    window.setCentralWidget(view);
    window.resize(700, 500);
    window.show();
    ASSERT_TRUE(testing::waitFor([&] { return view->paints > 0; }));
    ASSERT_GT(view->y(), 0) << "the view sits below the tool bar";
    // Only the part asked for takes the new scale.
    view->options.unitsPerRow = d.units / 4;
    const QRect part(150, 80, 200, 90);
    const int before = view->paints;
    view->update(part);
    ASSERT_TRUE(testing::waitFor([&] { return view->paints > before; }));
    const QImage shown = window.screen()
                             ->grabWindow(window.winId())
                             .toImage()
                             .copy(QRect(view->mapTo(&window, QPoint()), view->size()))
                             .convertToFormat(QImage::Format_RGB32);

    QImage drawn(view->size(), QImage::Format_RGBX8888);
    const DrumGeometry g(drawn.rect(), d.rows.count, false);
    QPainter p(&drawn);
    DrawOptions o;
    o.unitsPerRow = d.units;
    paintDrum(p, g, d.envelope, d.rows, o);
    p.setClipRect(part);
    o.unitsPerRow = d.units / 4;
    paintDrum(p, g, d.envelope, d.rows, o, part);
    p.end();
    EXPECT_EQ(shown, drawn.convertToFormat(QImage::Format_RGB32));
}

}  // namespace
}  // namespace kalvex::drum
