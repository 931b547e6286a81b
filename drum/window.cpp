/*
 * Puts the drum on screen and keeps it current. DrumView paints whatever the shared DrumData
 * holds, using its own copy of the DrawOptions. DrumWindow owns that data and, every second,
 * follows the day files (or, with server hours, only moves the end to now). It also takes live
 * records from a LiveLink when one is set up, and repaints just the rows that new samples reach.
 * Amplitude and filter changes both end in applyScale, which pushes fresh options to the view. A
 * clicked row is re-read from the archive, filtered on its own and drawn in the strip graph below,
 * and a second timer writes PNG snapshots once per period slot.
 */
#include "drum/window.h"

#include <qcustomplot.h>

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "drum/snapshot.h"

namespace kalvex::drum {
namespace {

// Wall-clock microseconds since the epoch, the unit that follow, addRecord and the snapshot slots
// are given here.
std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

DrumView::DrumView(const DrumData& data, const DrawOptions& options, QWidget* parent)
    : QWidget(parent), data_(data), options_(options)
{
    // Qt then does not clear the background before paintEvent, so whatever paintDrum leaves
    // unpainted in the exposed area keeps its old pixels.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(400, 300);
}

DrumGeometry DrumView::geometryNow() const
{
    // Derived afresh from the current size and row count on each call, so painting, clicks and
    // repaint regions all agree after a resize.
    return DrumGeometry(rect(), data_.rows().count, options_.localOffset != 0);
}

void DrumView::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    // The exposed rectangle is passed along, so the partial update() calls from repaintNew can be
    // limited to their rows.
    paintDrum(p, geometryNow(), data_.envelope(), data_.rows(), options_, event->rect());
}

void DrumView::mousePressEvent(QMouseEvent* event)
{
    // A press that rowAt places in no row gives a negative value and no signal.
    const int row = geometryNow().rowAt(event->position().toPoint());
    if (row >= 0) emit rowClicked(row);
}

DrumWindow::DrumWindow(DrumOptions options, std::unique_ptr<DrumData> data, DrawOptions draw,
                       QString notice, bool serverHours)
    : options_(std::move(options)), data_(std::move(data)), draw_(draw), serverHours_(serverHours)
{
    setWindowTitle("Kalvex Drum " + QString::fromStdString(data_->stream().text()));
    autoUnits_ = draw_.unitsPerRow;
    // A result of 0 or less means there is nothing to scale from yet; followFiles keeps retrying
    // until it gets a positive value.
    scaled_ = autoScale(data_->envelope(), data_->rows()) > 0;
    auto* bar = addToolBar("Drum");
    bar->setMovable(false);
    auto* up = new QPushButton("Amplitude ×2");
    auto* down = new QPushButton("Amplitude ÷2");
    up->setToolTip("Doubles the traces' height (key +)");
    down->setToolTip("Halves the traces' height (key -)");
    connect(up, &QPushButton::clicked, this, &DrumWindow::louder);
    connect(down, &QPushButton::clicked, this, &DrumWindow::quieter);
    bar->addWidget(up);
    bar->addWidget(down);
    bar->addSeparator();
    bar->addWidget(new QLabel(" Filter "));
    filter_ = new QComboBox;
    filter_->setEditable(true);
    filter_->addItems(
        {"none", "highpass:0.5", "highpass:1", "bandpass:1:10", "bandpass:2:20", "lowpass:1"});
    // Edits take effect only when a text is activated, by Enter or a pick from the list.
    filter_->setCurrentText(QString::fromStdString(filterText(data_->filter())));
    connect(filter_, &QComboBox::textActivated, this, &DrumWindow::changeFilter);
    bar->addWidget(filter_);

    auto* split = new QSplitter(Qt::Vertical);
    view_ = new DrumView(*data_, draw_);
    connect(view_, &DrumView::rowClicked, this, &DrumWindow::showRow);
    strip_ = new QCustomPlot;
    strip_->addGraph();
    auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    ticker->setDateTimeFormat("HH:mm:ss");
    // The strip's keys are seconds since the epoch (microseconds / 1e6 in showRow), labelled in
    // UTC.
    ticker->setDateTimeSpec(Qt::UTC);
    strip_->xAxis->setTicker(ticker);
    strip_->yAxis->setLabel("counts");
    strip_->setMinimumHeight(120);
    // Stays hidden until showRow first runs.
    strip_->hide();
    split->addWidget(view_);
    split->addWidget(strip_);
    setCentralWidget(split);
    status_ = new QLabel(notice);
    statusBar()->addWidget(status_, 1);
    applyScale();

    // Baseline for repaintNew's check of whether the envelope's newest sample moved.
    shownLatest_ = data_->envelope().latest();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &DrumWindow::followFiles);
    timer->start(1000);
    // Live data is asked for only when a host is given and no end time is set.
    if (!options_.seedlinkHost.empty() && !options_.end) {
        link_ = new LiveLink(QString::fromStdString(options_.seedlinkHost),
                             static_cast<quint16>(options_.seedlinkPort), data_->stream(), this);
        // Begins where liveFrom says, so the live stream continues from the archive's newest
        // sample.
        link_->setTimeBegin(liveFrom());
        connect(link_, &LiveLink::record, this,
                [this](std::uint32_t, const QByteArray& r) { liveRecord(r); });
        connect(link_, &LiveLink::message, status_, &QLabel::setText);
        link_->start();
    }
    if (options_.snapshotEvery > 0) {
        auto* every = new QTimer(this);
        connect(every, &QTimer::timeout, this, &DrumWindow::snapshotIfDue);
        // Checked every 5 s; snapshotIfDue writes at most one image per period slot.
        every->start(5000);
    }
    resize(1200, 900);
}

void DrumWindow::louder()
{
    // factor_ divides the units per row in applyScale, so doubling it halves the counts a row
    // spans and the traces grow.
    factor_ *= 2;
    applyScale();
}

void DrumWindow::quieter()
{
    factor_ /= 2;
    applyScale();
}

void DrumWindow::keyPressEvent(QKeyEvent* event)
{
    // The unshifted '=' is accepted as well as '+'.
    if (event->key() == Qt::Key_Plus || event->key() == Qt::Key_Equal) return louder();
    if (event->key() == Qt::Key_Minus) return quieter();
    QMainWindow::keyPressEvent(event);
}

void DrumWindow::applyScale()
{
    // An automatic scale of 0 or below falls back to 1. Example: autoUnits_ 800 with factor_ 4
    // gives 200 units per row.
    draw_.unitsPerRow = (autoUnits_ > 0 ? autoUnits_ : 1) / factor_;
    draw_.title = drumTitle(*data_, draw_.unitsPerRow);
    // The view keeps a copy of the options, so every change must be pushed to it before update().
    view_->setOptions(draw_);
    view_->update();
}

void DrumWindow::changeFilter(const QString& text)
{
    // An unparsable text leaves the filter and data as they were and only shows the error.
    const auto parsed = parseFilter(text.toStdString());
    if (!parsed.spec) {
        status_->setText(QString::fromStdString(parsed.error));
        return;
    }
    data_->setFilter(*parsed.spec);
    // This load must come before the live restart, because liveFrom reads the reloaded envelope's
    // newest sample.
    data_->load();
    // What the server sent since the archive's end is asked for again.
    if (link_) link_->restartFrom(liveFrom());
    // The scale is taken again from the reloaded, newly filtered data.
    autoUnits_ = autoScale(data_->envelope(), data_->rows());
    status_->setText("filter " + text);
    applyScale();
    // An open strip graph is re-read through the new filter.
    if (zoomRow_ >= 0) showRow(zoomRow_);
}

std::int64_t DrumWindow::liveFrom() const
{
    // From the archive's newest sample (what overlaps is skipped), or the
    // whole hours when there is none to read.
    const std::int64_t latest = data_->envelope().latest();
    // With server hours, or when the archive's newest sample lies before the first row (latest
    // below first()), the whole shown hours are asked for from the first row's start.
    if (serverHours_ || latest < data_->rows().first()) return data_->rows().first();
    return latest;
}

void DrumWindow::liveRecord(const QByteArray& record)
{
    // Copy of the rows as they were, so repaintNew can see whether the record moved the drum on a
    // row.
    const Rows before = data_->rows();
    // A clock a little ahead of ours still draws at once.
    const RecordInfo info = data_->addRecord(
        {record.constData(), static_cast<std::size_t>(record.size())}, nowMicros() + kLiveSlack);
    // The strip graph re-reads its row: once a second is enough.
    if (info.kind == RecordKind::Samples) repaintNew(before, false);
}

// Runs once a second: brings the data up to now (or to the fixed end), takes a scale if there is
// none yet, and repaints what changed, strip graph included.
void DrumWindow::followFiles()
{
    const Rows before = data_->rows();
    if (!serverHours_) {
        data_->follow(options_.end ? *options_.end : nowMicros());
    } else {
        data_->moveEnd(nowMicros());
    }
    if (!scaled_) {
        // A drum that began empty takes its scale from the first samples.
        const double units = autoScale(data_->envelope(), data_->rows());
        if (units > 0) {
            autoUnits_ = units;
            scaled_ = true;
            applyScale();
        }
    }
    // The strip graph is refreshed from here only, at most once a second, not on each live record.
    repaintNew(before, true);
}

void DrumWindow::repaintNew(const Rows& before, bool strip)
{
    const std::int64_t latest = data_->envelope().latest();
    const Rows& rows = data_->rows();
    // The earliest time the data reports as changed, compared below with the newest row's start to
    // see how far back the repaint must reach.
    const std::int64_t changed = data_->takeChangedFrom();
    // A new newest row shifts every row, so the whole view is redrawn through applyScale's
    // update().
    if (rows.lastStart() != before.lastStart()) {
        applyScale();  // every row moved up one
    } else if (latest != shownLatest_ || rows.end != before.end || changed < rows.lastStart()) {
        // The newest row, and those before it the new samples reach back to.
        const int newest = rows.count - 1;
        // A change before the first row repaints from row 0; otherwise it repaints from its row,
        // capped at the newest. Example: with 24 rows and a change in row 21, from is 21 and
        // newest is 23. A negative rowOf result falls back to the newest row alone.
        const int from = changed < rows.first() ? 0 : std::min(rows.rowOf(changed), newest);
        const DrumGeometry g = view_->geometryNow();
        view_->update(g.rowReach(from < 0 ? newest : from, draw_.clipRows) |
                      g.rowReach(newest, draw_.clipRows));
    }
    // The strip is re-read only while it shows the newest row and that row's data has grown since
    // it was drawn.
    if (strip && zoomRow_ == data_->rows().count - 1 && latest != stripLatest_) showRow(zoomRow_);
    shownLatest_ = latest;
}

// Reads the clicked row's span, from its start up to but not including start + rowMicros, straight
// from the archive. It runs its own filter, apart from the drum's, and plots it in the strip.
void DrumWindow::showRow(int row)
{
    zoomRow_ = row;
    stripLatest_ = data_->envelope().latest();
    const Rows& rows = data_->rows();
    const std::int64_t from = rows.rowStart(row), to = from + rows.rowMicros;
    QVector<double> t, v;
    Butterworth filter;
    double rate = 0;
    std::int64_t next = 0;
    readArchive(options_.archive, data_->stream(), from, to,
                [&](std::int64_t start, double r, std::span<const std::int32_t> counts) {
                    const double period = kMicros / r;
                    // The first run always starts a new filter, because rate begins at 0. A later
                    // run does so when its rate differs or it starts more than half a sample from
                    // where the last one ended. Example: at 100 Hz the period is 10000 µs, so a
                    // run 6000 µs late restarts the filter, while one 4000 µs late carries on.
                    if (r != rate || std::abs(start - next) > period / 2) {
                        filter = Butterworth(data_->filter(), r);
                        filter.settle(counts[0]);
                        rate = r;
                        // The NaN point one period before the new run makes QCustomPlot break the
                        // line there.
                        if (!t.isEmpty()) {  // a gap shows as a gap
                            t.push_back((start - period) / 1e6);
                            v.push_back(qQNaN());
                        }
                    }
                    for (std::size_t k = 0; k < counts.size(); ++k) {
                        // Samples outside the row still pass through the filter, so its state
                        // carries into the row, but they are not plotted; without a valid filter
                        // the raw counts are used.
                        const double y = filter.valid() ? filter.step(counts[k]) : counts[k];
                        const std::int64_t at = start + std::llround(k * period);
                        if (at < from || at >= to) continue;
                        t.push_back(at / 1e6);
                        v.push_back(y);
                    }
                    // Where the next run must start to follow on without a gap.
                    next = start + std::llround(counts.size() * period);
                });
    // The last argument declares the keys already in order, so QCustomPlot does not sort them.
    strip_->graph(0)->setData(t, v, true);
    strip_->graph(0)->setPen(QPen(Palette::row(row)));
    strip_->xAxis->setRange(from / 1e6, to / 1e6);
    // Only the value axis is fitted; the time axis stays fixed to the row's span.
    strip_->yAxis->rescale();
    strip_->xAxis->setLabel(QString::fromStdString(utcText(from)) + " UTC, " +
                            QString::fromStdString(filterText(data_->filter())));
    strip_->show();
    strip_->replot();
}

void DrumWindow::snapshotIfDue()
{
    // The slot is now floored to a multiple of the period. Example: with snapshotEvery 10, every 5
    // s check within one ten-minute slot finds the same slot, so one image is written when each
    // slot begins.
    const std::int64_t period = options_.snapshotEvery * kMinuteMicros;
    const std::int64_t slot = Envelope::floorDiv(nowMicros(), period) * period;
    if (slot == lastSnapshot_) return;
    lastSnapshot_ = slot;
    const QString name = QString::fromStdString(snapshotName(options_.snapshotPattern, slot));
    const QImage image = drawSnapshot(*data_, draw_, options_.width, options_.height);
    // A failed write is only reported in the status bar, and that slot is not tried again.
    if (!image.save(name, "PNG")) status_->setText("could not write " + name);
}

}  // namespace kalvex::drum
