// kalvex_drum --snapshot on an archive of libmseed's own making: a spike at a
// known minute, a gap and a saturated stretch each show at their row and
// column; nothing is drawn right of the end; bad input is refused.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "archive/sds.h"
#include "drum/envelope.h"
#include "drum/layout.h"
#include "drum/painter.h"
#include "tests/mseed_writer.h"
#include "tests/scratch_dir.h"

namespace kalvex::drum {
namespace {

// Parses a UTC text into microseconds with parseUtc. A failed parse is recorded as a non-fatal
// test failure, and the test goes on with whatever t then holds.
std::int64_t utc(const char* text)
{
    std::int64_t t = 0;
    EXPECT_TRUE(parseUtc(text, t));
    return t;
}

// Runs the drum program through the shell with Qt's offscreen platform, so no display is needed,
// and sends its stderr to errPath. Returns the exit status, or -1 when the process did not exit
// normally, for example when a signal killed it.
int run(const std::string& args, const std::string& errPath = "/dev/null")
{
    const std::string command =
        "QT_QPA_PLATFORM=offscreen " KALVEX_DRUM_PATH " " + args + " 2>" + errPath;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads at most 64 KiB (1 << 16 bytes) of a file. A file that cannot be opened gives an empty
// string, so a later find on the result fails instead of crashing.
std::string readAll(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string text(1 << 16, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    return text;
}

// 20 sps from 09:58 to the end, a small sine, with the three marks.
class DrumSnapshot : public ::testing::Test {
protected:
    // Writes one day file of an SDS archive. The samples in [gapFrom, gapTo) are skipped, which
    // splits the data into two runs, and each run becomes its own record set with its own start
    // time.
    void SetUp() override
    {
        const double rate = 20;
        const std::int64_t start = utc("2026-12-15T09:58:00"), end = utc("2026-12-15T11:52:30");
        const std::int64_t gapFrom = utc("2026-12-15T11:05:00"), gapTo = utc("2026-12-15T11:10:00");
        std::vector<std::int32_t> before, after;
        // A step of kMicros / 20 is one sample at 20 sps. Every t stays a whole multiple of 50000
        // µs from a whole-second start, so the exact equality test on the next lines can match.
        for (std::int64_t t = start; t < end; t += kMicros / 20) {
            if (t >= gapFrom && t < gapTo) continue;
            auto v = static_cast<std::int32_t>(100 * std::sin(t / 1e6));
            // 10:37:30 is 2370 s, or 47400 steps, after 09:58, so exactly one sample becomes the
            // spike.
            if (t == utc("2026-12-15T10:37:30")) v = 5'000'000;
            // Every sample in the minute from 11:40 is set to kCountMax, making a saturated
            // stretch.
            if (t >= utc("2026-12-15T11:40:00") && t < utc("2026-12-15T11:41:00")) v = kCountMax;
            (t < gapFrom ? before : after).push_back(v);
        }
        auto records = testing::mseedRecords("HILL1", "EHZ", "2026-12-15T09:58:00", rate, before);
        // The second set starts at 11:10, the end of the gap, where the first sample of `after`
        // lies.
        const auto more = testing::mseedRecords("HILL1", "EHZ", "2026-12-15T11:10:00", rate, after);
        records.insert(records.end(), more.begin(), more.end());
        const std::string path =
            record::sdsPath(dir_.path(), "XX", "HILL1", "00", "EHZ", utc("2026-12-15T00:00:00"));
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Failing here stops the test before the program is ever run.
        ASSERT_TRUE(testing::writeRecords(path, records));
    }

    // Two hours of 15-minute rows ending at 11:52:30, drawn on a 1000x800 image. The extra options
    // are appended last.
    std::string args(const std::string& extra = {}) const
    {
        return "--archive " + dir_.path() + " --hours 2 --row-minutes 15 " +
               "--end 2026-12-15T11:52:30 --size 1000x800 " + extra;
    }

    testing::ScratchDir dir_;
};

struct Column {
    int top = -1, bottom = -1;  // the extent of non-background pixels
    // True as soon as any pixel of column x between y0 and y1, clamped to the image, equals the
    // colour exactly. It uses no member, so an empty Column{} serves as the caller.
    bool has(const QImage& image, int x, int y0, int y1, QColor colour) const
    {
        for (int y = std::max(0, y0); y <= std::min(image.height() - 1, y1); ++y)
            if (image.pixelColor(x, y) == colour) return true;
        return false;
    }
};

// Scans column x from top to bottom within the clamped band. top is the first non-background pixel
// and bottom the last one. Both stay -1 when the band is all background.
Column extent(const QImage& image, int x, int y0, int y1)
{
    Column c;
    for (int y = std::max(0, y0); y <= std::min(image.height() - 1, y1); ++y)
        if (image.pixelColor(x, y) != Palette::background()) {
            if (c.top < 0) c.top = y;
            c.bottom = y;
        }
    return c;
}

TEST_F(DrumSnapshot, SpikeGapAndSaturationAtTheirRowsAndColumns)
{
    const std::string png = dir_.path() + "/drum.png";
    ASSERT_EQ(run(args("--snapshot " + png) + " XX.HILL1.00.EHZ"), 0);
    QImage image(QString::fromStdString(png));
    // Setting KALVEX_DRUM_KEEP to a path saves a copy of the picture there for inspection.
    if (const char* keep = std::getenv("KALVEX_DRUM_KEEP")) image.save(keep);
    ASSERT_FALSE(image.isNull());
    ASSERT_EQ(image.size(), QSize(1000, 800));

    // Rebuilds the program's own row layout: eight rows from 10:00 to 12:00. Row 2 holds
    // 10:30–10:45, row 4 holds the gap, row 6 holds 11:40 and row 7 holds the end.
    const Rows rows = Rows::make(utc("2026-12-15T11:52:30"), 15, 2);
    ASSERT_EQ(utcText(rows.first()), "2026-12-15T10:00:00");
    const DrumGeometry g(image.rect(), rows.count, false);
    const double h = g.rowHeight();
    // Maps a time to its pixel column: the offset within its row, scaled by columns over row
    // length, added to traceLeft. For example, 10:37:30 is 7.5 of 15 minutes into row 2, so it
    // lands half the columns in.
    const auto x = [&](const char* when) {
        const std::int64_t t = utc(when);
        const int row = rows.rowOf(t);
        return g.traceLeft() +
               static_cast<int>((t - rows.rowStart(row)) * g.columns() / rows.rowMicros);
    };
    // Gives the pixel rows lying `reach` row heights above and below a row's centre.
    const auto band = [&](int row, double reach) {
        return std::pair{static_cast<int>(g.centre(row) - reach * h),
                         static_cast<int>(g.centre(row) + reach * h)};
    };

    // The spike, row 2 at half its width: up to the clip, a row height.
    {
        const auto [y0, y1] = band(2, 1.2);
        const Column spike = extent(image, x("2026-12-15T10:37:30"), y0, y1);
        // The spike must reach past a full row height above its centre.
        EXPECT_LE(spike.top, g.centre(2) - h - 1);
        const Column quiet =
            extent(image, x("2026-12-15T10:33:00"), band(2, 0.5).first, band(2, 0.5).second);
        // The plain sine, four minutes earlier, stays within a third of a row height.
        EXPECT_GT(quiet.top, g.centre(2) - h / 3);
        EXPECT_TRUE(Column{}.has(image, x("2026-12-15T10:37:30"), y0, y1, Palette::row(2)));
        EXPECT_TRUE(Column{}.has(image, x("2026-12-15T10:37:30"), y0, y1, Palette::clipped()));
    }
    // The gap in row 4, in its own colour at the row's centre, the trace round it.
    {
        const auto [y0, y1] = band(4, 0.3);
        // Mid-gap there must be gap colour and no trace colour, while 11:03 and 11:12, on either
        // side, show the row's trace.
        EXPECT_TRUE(Column{}.has(image, x("2026-12-15T11:07:30"), y0, y1, Palette::gap()));
        EXPECT_FALSE(Column{}.has(image, x("2026-12-15T11:07:30"), y0, y1, Palette::row(4)));
        EXPECT_TRUE(Column{}.has(image, x("2026-12-15T11:03:00"), y0, y1, Palette::row(4)));
        EXPECT_TRUE(Column{}.has(image, x("2026-12-15T11:12:00"), y0, y1, Palette::row(4)));
    }
    // Saturation in row 6 in a colour of its own, and not beside it.
    {
        const auto [y0, y1] = band(6, 1.2);
        EXPECT_TRUE(Column{}.has(image, x("2026-12-15T11:40:30"), y0, y1, Palette::saturated()));
        EXPECT_FALSE(Column{}.has(image, x("2026-12-15T11:38:00"), y0, y1, Palette::saturated()));
    }
    // Row 7 ends at 11:52:30: nothing right of it.
    {
        const auto [y0, y1] = band(7, 0.5);
        EXPECT_TRUE(Column{}.has(image, x("2026-12-15T11:50:00"), y0, y1, Palette::row(7)));
        // (11:55 lies under row 6's clipped saturation at 11:40.)
        EXPECT_EQ(extent(image, x("2026-12-15T11:58:00"), y0, y1).top, -1);
    }
}

TEST_F(DrumSnapshot, TheSameEndMakesTheSamePicture)
{
    const std::string a = dir_.path() + "/a.png", b = dir_.path() + "/b.png";
    // Two runs with the same options, a highpass filter among them, must give pixel-identical
    // images.
    ASSERT_EQ(run(args("--filter highpass:0.5 --snapshot " + a)), 0);
    ASSERT_EQ(run(args("--filter highpass:0.5 --snapshot " + b)), 0);
    EXPECT_EQ(QImage(QString::fromStdString(a)), QImage(QString::fromStdString(b)));
}

TEST_F(DrumSnapshot, BadInputIsRefusedWithAReason)
{
    // A case holds the options, the expected exit status and a text that stderr must contain.
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const std::string png = " --snapshot " + dir_.path() + "/x.png";
    // Rejected options exit with 2 and an empty archive exits with 1. The first case asks for a
    // channel that is absent, and stderr must name the one that exists.
    const Case cases[] = {
        {args(png) + " XX.HILL1.00.BHZ", 2, "XX.HILL1.00.EHZ"},  // lists what there is
        {args(png) + " --row-minutes 7", 2, "--row-minutes"},
        {args(png) + " --filter bandpass:5:1", 2, "F1 < F2"},
        {args(png) + " --end 2026-12-15", 2, "--end"},
        {args(png) + " --size 10x10", 2, "--size"},
        {args(png) + " --snapshot-every 0 x.png", 2, "--snapshot-every"},
        {"--archive " + dir_.path() + "/none" + png, 1, "No data"},
    };
    const std::string err = dir_.path() + "/err.txt";
    for (const auto& c : cases) {
        // The `2>` redirect rewrites err.txt on each run, so it only ever holds the current case's
        // message.
        EXPECT_EQ(run(c.args, err), c.status) << c.args;
        EXPECT_NE(readAll(err).find(c.says), std::string::npos) << c.args << ": " << readAll(err);
    }
}

}  // namespace
}  // namespace kalvex::drum
