// The drum's window on a loopback SeedLink server of the test's own: records
// that land in the row before the newest are drawn there at once, not at
// the next full redraw.
#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "drum/window.h"
#include "tests/mseed_writer.h"
#include "tests/qt_helpers.h"
#include "tests/scratch_dir.h"

namespace kalvex::drum {
namespace {

// Says yes to every command and sends what it is given.
class Server : public QObject {
public:
    // Listens on a loopback port that the system picks (port 0). Only the latest connection is
    // kept, and it is answered on each read.
    Server()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            client_ = server_.nextPendingConnection();
            connect(client_, &QTcpSocket::readyRead, this, [this] { answer(); });
        });
    }
    quint16 port() const { return server_.serverPort(); }
    bool streaming() const { return streaming_; }
    // Frames each record as "SL" plus a six-digit hex sequence number, 8 bytes in all. snprintf
    // needs a ninth byte for the terminator, and only 8 are written. r is a copy, so the caller's
    // records keep their own location bytes.
    void send(const std::vector<std::vector<char>>& records)
    {
        for (auto r : records) {
            r[13] = r[14] = '0';  // location "00"
            char header[9];
            std::snprintf(header, sizeof header, "SL%06X", seq_++);
            client_->write(header, 8);
            client_->write(r.data(), static_cast<qint64>(r.size()));
        }
    }

private:
    // Buffers input across reads and handles each complete newline-ended line, cut at its first \r
    // or \n. A partial line waits in in_ until the rest arrives.
    void answer()
    {
        in_ += client_->readAll().toStdString();
        for (std::size_t end; (end = in_.find('\n')) != std::string::npos; in_.erase(0, end + 1)) {
            const std::string line = in_.substr(0, in_.find_first_of("\r\n"));
            if (line == "HELLO")
                client_->write("SeedLink v3.1 (test)\r\ntest\r\n");
            else if (line == "END")
                streaming_ = true;
            else
                client_->write("OK\r\n");
        }
    }

    QTcpServer server_;
    QTcpSocket* client_ = nullptr;
    std::string in_;
    bool streaming_ = false;
    std::uint32_t seq_ = 0;
};

// Passes each paint rectangle to seen. Returning false lets the view still paint.
struct Paints : QObject {
    std::function<void(const QRect&)> seen;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) seen(static_cast<QPaintEvent*>(e)->rect());
        return false;
    }
};

// Wall-clock now in microseconds since the epoch, the time the rows are built to end at.
std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(DrumWindow, RecordsForTheRowBeforeTheNewestRepaintIt)
{
    quietMseed();
    testing::ScratchDir dir;
    Server server;
    DrumOptions o;
    o.archive = dir.path();
    o.seedlinkPort = server.port();
    const StreamId stream{"XX", "HILL1", "00", "EHZ"};
    auto data = std::make_unique<DrumData>(o.archive, stream, FilterSpec{},
                                           Rows::make(nowMicros(), o.rowMinutes, 2));
    data->load();
    DrumWindow window(o, std::move(data), DrawOptions{}, QString{});
    window.show();
    auto* view = window.findChild<DrumView*>();
    ASSERT_NE(view, nullptr);
    // Streaming starts once END is seen, so records sent after this point are delivered live.
    ASSERT_TRUE(testing::waitFor([&] { return server.streaming(); }));

    const Rows& rows = window.data().rows();
    // This row start is checked again later, because a row boundary passing mid-test would shift
    // which row the records land in.
    const std::int64_t newest = rows.lastStart();
    const auto at = [](std::int64_t micros) { return utcText(micros); };
    // Fifty seconds of the row before the newest: the first samples set the
    // scale, and every row is drawn again.
    bool whole = false;
    QRect part;
    Paints paints;
    // whole records a paint covering the whole view, and part collects the union of every painted
    // rectangle.
    paints.seen = [&](const QRect& r) {
        if (r == view->rect()) whole = true;
        part |= r;
    };
    view->installEventFilter(&paints);
    // 500 samples at 10 sps give 50 s, from 60 s to 10.1 s before the newest row starts.
    server.send(testing::mseedRecords("HILL1", "EHZ", at(newest - 60 * kMicros).c_str(), 10,
                                      std::vector<std::int32_t>(500, 100)));
    ASSERT_TRUE(testing::waitFor(
        [&] { return window.data().envelope().latest() >= newest - 11 * kMicros && whole; }));
    ASSERT_EQ(rows.lastStart(), newest) << "a new row began meanwhile";

    // Five seconds more, still before the newest row.
    part = {};
    // 50 samples from newest minus 10 s end at newest minus 5.1 s, still in the row before the
    // newest.
    server.send(testing::mseedRecords("HILL1", "EHZ", at(newest - 10 * kMicros).c_str(), 10,
                                      std::vector<std::int32_t>(50, -100)));
    const DrumGeometry g = view->geometryNow();
    const int row = rows.rowOf(newest - 8 * kMicros);
    ASSERT_EQ(row, rows.count - 2);
    // The column is 8 s before the row's end. The point sits 6 pixels above half a row height over
    // the row's centre.
    const QPoint where(g.traceLeft() + static_cast<int>((rows.rowMicros - 8 * kMicros) *
                                                        g.columns() / rows.rowMicros),
                       // Above what the newest row's repaint reaches: the row's own top.
                       static_cast<int>(g.centre(row) - 0.5 * g.rowHeight() - 6));
    // The point lies outside the newest row's repaint reach, so only a repaint of the older row
    // can cover it.
    ASSERT_FALSE(g.rowReach(rows.count - 1, 1).contains(where));
    EXPECT_TRUE(testing::waitFor(
        [&] {
            return window.data().envelope().latest() >= newest - 6 * kMicros &&
                   part.contains(where);
        },
        5000))
        << "repainted: " << part.x() << "," << part.y() << " " << part.width() << "x"
        << part.height();
}

}  // namespace
}  // namespace kalvex::drum
