// kalvex_drum's live edge through its real parts: the simulator on a pty,
// kalvex_record serving SeedLink on loopback, the drum's window (offscreen)
// with its own socket, stopped and started again under it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>

// clang-format off
// Before Qt's headers: the simulator's have a member called `signals`.
#include "record_roundtrip.h"
#include "seedlink_client.h"

#include <QEventLoop>
#include <QTimer>

#include "drum/window.h"
// clang-format on

namespace kalvex::testing {
namespace {

using drum::DrumData;
using drum::DrumWindow;
using drum::LiveLink;

const drum::StreamId kStream{"XX", "KALVX", "00", "EHZ"};

std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Runs Qt's events until `done`, or false after `millis`.
bool runUntil(const std::function<bool()>& done, int millis)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

int portFrom(ChildProcess& recorder)
{
    const std::string mark = "serving SeedLink on 127.0.0.1:";
    if (!recorder.waitForOutput(mark, 15000)) return 0;
    const std::string& text = recorder.errText();
    return std::atoi(text.c_str() + text.find(mark) + mark.size());
}

struct Seen {
    std::uint32_t seq;
    std::int64_t start, last;
    bool drawn;  // its samples in the envelope when the record was handed on
};

// Records reach the envelope as they come, and after the recorder stops and
// starts again the drum asks for the record after its last: it then holds
// every record of its stream the server numbered, none twice.
TEST(DrumLive, RecordsReachTheEnvelopeAndARestartLeavesNoGap)
{
    // The host's clock: the records fall in the drum's hours, which end now.
    RecordSession s({"--now"},
                    {"--clock", "host", "--seedlink", "127.0.0.1:0", "--flush-seconds", "1"});
    ASSERT_TRUE(s.recorder);
    const int port = portFrom(*s.recorder);
    ASSERT_GT(port, 0) << s.recorder->errText();

    std::vector<Seen> seen;
    std::vector<std::string> messages;
    drum::DrumOptions o;
    o.archive = s.archive;
    o.seedlinkPort = port;
    auto data = std::make_unique<DrumData>(s.archive, kStream, drum::FilterSpec{},
                                           drum::Rows::make(nowMicros(), 15, 1));
    data->load();
    drum::DrawOptions draw;
    draw.unitsPerRow = 1;
    DrumWindow window(o, std::move(data), draw, {});
    const LiveLink* link = window.link();
    ASSERT_TRUE(link);

    // After the window's own slot: what it did with the record is done.
    QObject::connect(link, &LiveLink::record, [&](std::uint32_t seq, const QByteArray& r) {
        const auto rec = decodeRecord(r.toStdString());
        ASSERT_TRUE(rec);
        const auto& env = window.data().envelope();
        seen.push_back({seq, rec->start, rec->end,
                        env.span(rec->start, rec->end + 1).data && env.latest() >= rec->end});
    });
    QObject::connect(link, &LiveLink::message,
                     [&](const QString& m) { messages.push_back(m.toStdString()); });

    const auto said = [&] {
        std::string all;
        for (const auto& m : messages) all += m + "\n";
        return all;
    };
    ASSERT_TRUE(runUntil([&] { return seen.size() >= 4; }, 30000))
        << seen.size() << " records; " << said() << s.recorder->errText();
    EXPECT_EQ(link->client().startCommand().rfind("TIME ", 0), 0u)
        << "the first connection asks from the archive's end";

    s.recorder->signal(SIGTERM);
    ASSERT_EQ(s.recorder->wait(10000), 0) << s.recorder->errText();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(
        [&] {
            for (const auto& m : messages)
                if (m.find("trying again") != std::string::npos) return true;
            return false;
        },
        15000))
        << "the drop was not noticed";
    const std::size_t before = seen.size();
    const std::uint32_t lastBefore = seen.back().seq;
    // The simulator starts its frames anew for the next reader: one that came
    // within a second of the last would be timed by the host over it, and the
    // drum draws only what follows what it holds.
    runUntil([&] { return std::chrono::steady_clock::now() - stopped > std::chrono::seconds(2); },
             5000);

    s.recorder = std::make_unique<ChildProcess>(std::vector<std::string>{
        KALVEX_RECORD_PATH, "--archive", s.archive, "--clock", "host", "--seedlink",
        "127.0.0.1:" + std::to_string(port), "--flush-seconds", "1", s.dir.path() + "/tty"});
    ASSERT_EQ(portFrom(*s.recorder), port) << s.recorder->errText();
    ASSERT_TRUE(runUntil([&] { return seen.size() >= before + 4; }, 60000))
        << "nothing after the restart: " << s.recorder->errText();
    char resume[32];
    std::snprintf(resume, sizeof resume, "DATA %06X", (lastBefore + 1) & 0xFFFFFFu);
    EXPECT_EQ(link->client().startCommand(), resume);
    EXPECT_GE(link->connections(), 2);

    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_TRUE(seen[k].drawn) << "record " << seen[k].seq << " not in the envelope";
        if (k > 0) {
            EXPECT_GT(seen[k].seq, seen[k - 1].seq) << "at " << k;
        }
    }
    EXPECT_EQ(window.data().liveCounts().corrupt, 0u);
    EXPECT_EQ(window.data().liveCounts().elsewhere, 0u);

    // What the server holds of the stream over the same numbers.
    SlClient reference(port);
    ASSERT_TRUE(reference.connected());
    reference.hello();
    char from[32];
    std::snprintf(from, sizeof from, "DATA %06X\r\n", seen.front().seq);
    reference.send(std::string("STATION KALVX XX\r\nSELECT 00EHZ.D\r\n") + from + "END\r\n");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(reference.line().value_or(""), "OK");
    std::vector<std::uint32_t> held;
    while (held.empty() || held.back() < seen.back().seq) {
        const auto p = reference.packet(20000);
        ASSERT_TRUE(p) << "the server's stream stopped";
        if (!p->info) held.push_back(p->seq);
    }
    std::vector<std::uint32_t> got;
    for (const auto& r : seen) got.push_back(r.seq);
    EXPECT_EQ(got, held) << "a record missed or had twice";
}

}  // namespace
}  // namespace kalvex::testing
