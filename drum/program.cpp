/*
 * Runs kalvex_drum from its command line to either a PNG file or a live window. The options are
 * parsed and checked first, and help, version and errors end the run before Qt exists. The archive
 * and stream are then resolved, and a fixed stream id is used when none can be found. Only after
 * that are the Qt application, the loaded data and the drawing options made. A snapshot is drawn
 * and saved with no display, while the window takes ownership of the data and runs the event loop.
 */
#include "drum/program.h"

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "drum/options.h"
#include "drum/snapshot.h"
#include "drum/window.h"

namespace kalvex::drum {
namespace {

// Microseconds since the Unix epoch by the system clock; used as the drum's end when no end was
// given.
std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Seconds east of UTC in local time at the given instant (tm_gmtoff), so the labels follow the
// offset in force at the drum's end rather than at start-up.
int localOffsetAt(std::int64_t micros)
{
    const std::time_t t = static_cast<std::time_t>(micros / kMicros);
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<int>(tm.tm_gmtoff);
}

// Each stream on its own line, indented two spaces, for the error listing.
std::string streamList(const std::vector<StreamId>& streams)
{
    std::string text;
    for (const auto& s : streams) text += "  " + s.text() + "\n";
    return text;
}

}  // namespace

int runDrum(int argc, char** argv)
{
    // Status 0 (help, version) prints to stdout; any other status is an error and goes to stderr.
    ParsedOptions parsed = parseOptions(argc, argv, KALVEX_VERSION);
    if (parsed.exit >= 0) {
        std::fputs(parsed.output.c_str(), parsed.exit == 0 ? stdout : stderr);
        return parsed.exit;
    }
    DrumOptions o = parsed.options;
    if (o.archive.empty())
        o.archive = defaultArchiveRoot(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    quietMseed();

    // The service's archive may belong to its own user: then the hours come
    // from the server's ring.
    const bool readable = archiveReadable(o.archive);
    // Server hours only when the archive cannot be read, a server is configured and no snapshot is
    // asked for, since a snapshot draws from the archive alone.
    const bool serverHours = !readable && !o.seedlinkHost.empty() && o.snapshot.empty();
    const auto streams = listStreams(o.archive);
    std::optional<StreamId> stream = o.stream;
    QString notice;
    // A requested stream missing from a non-empty list ends the run with status 2; with an empty
    // list there is nothing to check it against, so it is kept.
    if (stream && !streams.empty() &&
        std::find(streams.begin(), streams.end(), *stream) == streams.end()) {
        std::fprintf(stderr, "kalvex_drum: no stream %s in %s; there are:\n%s",
                     stream->text().c_str(), o.archive.c_str(), streamList(streams).c_str());
        return 2;
    }
    if (!stream) stream = firstVertical(streams);
    if (!stream && serverHours) {
        notice = QString("Cannot read %1: the hours come from the SeedLink server")
                     .arg(QString::fromStdString(o.archive));
        std::fprintf(stderr, "kalvex_drum: %s\n", notice.toLocal8Bit().constData());
        stream = StreamId{"XX", "KALVX", "00", "EHZ"};
    }
    if (!stream) {
        notice = QString("No data in %1 yet: waiting for the recorder's day files")
                     .arg(QString::fromStdString(o.archive));
        std::fprintf(stderr, "kalvex_drum: %s\n", notice.toLocal8Bit().constData());
        // A snapshot with nothing to draw fails with status 1, while the window opens and waits.
        if (!o.snapshot.empty()) return 1;
        // The recorder's first channel, once it writes.
        stream = StreamId{"XX", "KALVX", "00", "EHZ"};
    }

    // Must come before QApplication is built, so a snapshot needs no display; a platform the user
    // already set is left alone.
    if (!o.snapshot.empty() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The end is fixed once here, and the row layout is built from it.
    const std::int64_t end = o.end ? *o.end : nowMicros();
    auto data = std::make_unique<DrumData>(o.archive, *stream, o.filter,
                                           Rows::make(end, o.rowMinutes, o.hours));
    ReadCounts counts = data->load();
    // Discards whatever was loaded, so the drum starts empty and no read error or corrupt count is
    // reported.
    if (serverHours) counts = {};  // an empty drum, filled from the server
    if (!counts.error.empty()) std::fprintf(stderr, "kalvex_drum: %s\n", counts.error.c_str());
    if (counts.corrupt)
        std::fprintf(stderr, "kalvex_drum: %llu corrupt records skipped\n",
                     static_cast<unsigned long long>(counts.corrupt));
    DrawOptions draw;
    draw.unitsPerRow = autoScale(data->envelope(), data->rows());
    // A non-positive scale from autoScale is replaced by 1, keeping the painter's counts-to-pixels
    // factor finite and positive.
    if (draw.unitsPerRow <= 0) draw.unitsPerRow = 1;
    draw.clipRows = o.clipRows;
    draw.localOffset = o.local ? localOffsetAt(end) : 0;
    draw.title = drumTitle(*data, draw.unitsPerRow);

    if (!o.snapshot.empty()) {
        const QImage image = drawSnapshot(*data, draw, o.width, o.height);
        // Always written as PNG whatever the file's extension; failure gives status 1.
        if (!image.save(QString::fromStdString(o.snapshot), "PNG")) {
            std::fprintf(stderr, "kalvex_drum: could not write %s\n", o.snapshot.c_str());
            return 1;
        }
        return 0;
    }
    if (notice.isEmpty() && counts.files == 0)
        notice = "No day files of " + QString::fromStdString(stream->text()) +
                 " in these hours yet: waiting for them";
    // A read error replaces any notice chosen above.
    if (!counts.error.empty()) notice = QString::fromStdString(counts.error);
    // The window takes ownership of the data.
    DrumWindow window(o, std::move(data), draw, notice, serverHours);
    window.show();
    return app.exec();
}

}  // namespace kalvex::drum
