/*
 * Tests PortSession against fakes: a port, a view, a device watch, and a Reader that logs what the
 * session tells it. Each test drives the session through choosePort, timer ticks, port.lose,
 * readerWaits, watch.appear and stop. It then checks the port's recorded operations, the view's
 * failures and channel lock, and portOpen in the shared MonitorState. The listener is attached in
 * the fixture's constructor, before any test acts.
 */
#include "acquisition/port_session.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"

namespace kalvex {
namespace {

// Records what the session tells its reader; frames may be said pending.
class Reader final : public SessionListener {
public:
    void sessionStarted() override { events.push_back("started"); }
    void sessionEnded() override { events.push_back("ended"); }
    void bytesArrived() override { events.push_back("bytes"); }
    // Returns the pending flag, so a test decides whether a lost port may close at once or must
    // wait for frames still to be read.
    bool framesPending() const override { return pending; }

    // One entry per call, in the order the session made them.
    std::vector<std::string> events;
    bool pending = false;
};

class PortSessionTest : public ::testing::Test {
protected:
    // Runs in the body, after every member is built, so the session and reader both exist here.
    PortSessionTest() { session.setListener(&reader); }

    // Declared before the view and session, which are built from it, so it is constructed first.
    MonitorState state = testing::startedState();
    testing::FakePort port;
    testing::FakeView view{state};
    testing::FakeDeviceWatch watch;
    PortSession session{state, port, view, watch};
    Reader reader;
};

TEST_F(PortSessionTest, AChoiceOpensSendsTheRequestAndStartsTheReader)
{
    session.choosePort(2);
    // The order the session drives the fake port: number, open, "text", then the request ">"
    // written once.
    EXPECT_EQ(port.ops, (std::vector<std::string>{"port 2", "open", "text", "write >"}));
    EXPECT_EQ(state.portOpen, 1);
    EXPECT_TRUE(view.channelsLocked);
    EXPECT_EQ(reader.events, (std::vector<std::string>{"started"}));
    // feed makes the fake deliver bytes, which reach the reader as "bytes".
    port.feed({1, 2});
    EXPECT_EQ(reader.events.back(), "bytes");
}

TEST_F(PortSessionTest, APortThatWillNotOpenIsReportedAndNothingChanges)
{
    // With opens false the fake's open fails; the device "/dev/fake2" and "Permission denied" come
    // from the fake.
    port.opens = false;
    session.choosePort(2);
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_EQ(view.failures[0].kind, PortFailure::Kind::OpenFailed);
    EXPECT_EQ(view.failures[0].portNumber, 2);
    EXPECT_EQ(view.failures[0].device, "/dev/fake2");
    EXPECT_EQ(view.failures[0].reason, "Permission denied");
    EXPECT_EQ(state.portOpen, 0);
    EXPECT_FALSE(view.channelsLocked);
    EXPECT_TRUE(port.written.empty());
    EXPECT_TRUE(reader.events.empty());

    // A refused choice leaves the session free to choose again.
    port.opens = true;
    session.choosePort(1);
    EXPECT_EQ(state.portOpen, 1);
}

TEST_F(PortSessionTest, TimersReportBytesAndRepeatTheRequestOnlyWhileOpen)
{
    port.rx = {1, 2, 3};
    session.timer1Tick();
    // Timer 1 reports the fake's receive count, here the 3 queued bytes, even with no port open.
    EXPECT_EQ(view.bytesWaiting, "3");
    session.timer2Tick();
    EXPECT_TRUE(port.written.empty());

    session.choosePort(1);
    session.timer2Tick();
    // The ">" written on opening plus one repeat from the tick gives ">>".
    EXPECT_EQ(port.written, ">>");
}

TEST_F(PortSessionTest, ASecondChoiceEndsTheReadingAndClosesTheFirstPort)
{
    session.choosePort(1);
    port.ops.clear();
    session.choosePort(2);
    // The first port is closed before port 2 is selected, and the reader is ended between the two
    // starts.
    EXPECT_EQ(port.ops, (std::vector<std::string>{"close", "port 2", "open", "text", "write >"}));
    EXPECT_EQ(reader.events, (std::vector<std::string>{"started", "ended", "started"}));
}

TEST_F(PortSessionTest, ALossWaitsForPendingFramesThenClosesAndWatchesTheDevice)
{
    session.choosePort(1);
    reader.pending = true;
    // While frames are pending, a loss neither closes the port nor tells the view.
    port.lose("Input/output error");
    EXPECT_TRUE(port.isOpen());
    EXPECT_TRUE(view.failures.empty());
    session.readerWaits();  // still frames to read
    EXPECT_TRUE(port.isOpen());

    reader.pending = false;
    // With nothing pending, readerWaits closes the port, reports Lost, and starts watching
    // /dev/fake1.
    session.readerWaits();
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(state.portOpen, 0);
    EXPECT_EQ(reader.events.back(), "ended");
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_EQ(view.failures[0].kind, PortFailure::Kind::Lost);
    EXPECT_EQ(view.failures[0].loss.reason, "Input/output error");
    EXPECT_TRUE(session.waitingForDevice());
    EXPECT_EQ(watch.device, "/dev/fake1");
    session.timer2Tick();
    // Only the ">" from opening; a tick after the loss writes nothing.
    EXPECT_EQ(port.written, ">");  // no request once lost
}

TEST_F(PortSessionTest, ALostDeviceIsResumedOnlyOnceItOpens)
{
    session.choosePort(1);
    port.lose("Input/output error");
    port.opens = false;
    watch.appear();
    // An appearance that cannot be opened adds no failure and keeps the watch.
    EXPECT_EQ(view.failures.size(), 1u);
    EXPECT_TRUE(watch.watching());

    port.opens = true;
    watch.appear();
    ASSERT_EQ(view.failures.size(), 2u);
    EXPECT_EQ(view.failures[1].kind, PortFailure::Kind::Back);
    EXPECT_FALSE(watch.watching());
    EXPECT_FALSE(session.waitingForDevice());
    EXPECT_EQ(state.portOpen, 1);
    EXPECT_EQ(reader.events.back(), "started");
}

// A device back but held by another program (a recorder opened it while
// it was away) is refused as a first open is, holders and all. The monitor
// waits no more, so that it cannot take the device when the holder lets
// go; the recorder waits on and says so once a wait.
TEST_F(PortSessionTest, ADeviceTakenWhileAwaitedIsToldAsAFirstOpenRefused)
{
    // A Busy refusal with one holder, pid 4242.
    const OpenFailure taken{OpenFailure::Cause::Busy, {}, {{4242, "kalvex_record"}}};
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "waiting on" : "waiting no more");
        // keep decides whether the wait continues after a Busy refusal on resume.
        session.keepAwaitingATakenDevice(keep);
        view.failures.clear();
        session.choosePort(1);
        port.lose("Input/output error");
        port.opens = false;
        port.failure = taken;
        watch.appear();
        ASSERT_EQ(view.failures.size(), 2u);
        const PortFailure& told = view.failures[1];
        EXPECT_EQ(told.kind, PortFailure::Kind::OpenFailed);
        EXPECT_EQ(told.portNumber, 1);
        EXPECT_EQ(told.device, "/dev/fake1");
        EXPECT_EQ(told.openFailure.cause, OpenFailure::Cause::Busy);
        ASSERT_EQ(told.openFailure.holders.size(), 1u);
        EXPECT_EQ(told.openFailure.holders[0].pid, 4242);
        EXPECT_EQ(told.awaited, keep);
        EXPECT_EQ(state.portOpen, 0);
        EXPECT_EQ(session.waitingForDevice(), keep);
        EXPECT_EQ(watch.watching(), keep);
        if (keep) {
            watch.appear();
            // A second refused appearance within the same wait is not reported again.
            EXPECT_EQ(view.failures.size(), 2u) << "told once";
            port.opens = true;
            watch.appear();
            ASSERT_EQ(view.failures.size(), 3u);
            EXPECT_EQ(view.failures[2].kind, PortFailure::Kind::Back);
            EXPECT_EQ(state.portOpen, 1);
            // A new wait tells its own refusal.
            port.lose("Input/output error");
            port.opens = false;
            watch.appear();
            // The new loss adds Lost and its refusal adds OpenFailed: 3 + 2 = 5.
            EXPECT_EQ(view.failures.size(), 5u);
        }
        // Makes the port openable and stops the session so the next iteration starts fresh.
        port.opens = true;
        session.stop();
    }
}

// Refusals that may mend by themselves (udev gives a new node its group a
// moment after making it) are not told; the wait goes on.
TEST_F(PortSessionTest, AResumeRefusedForAnotherReasonIsTriedAgainSilently)
{
    for (const auto cause : {OpenFailure::Cause::Permission, OpenFailure::Cause::Missing}) {
        view.failures.clear();
        session.choosePort(1);
        port.lose("Input/output error");
        port.opens = false;
        port.failure = {cause, {}, {}};
        watch.appear();
        // Only the Lost failure; the refusal is not told.
        EXPECT_EQ(view.failures.size(), 1u) << static_cast<int>(cause);
        EXPECT_TRUE(session.waitingForDevice()) << static_cast<int>(cause);
        port.opens = true;
        session.stop();
    }
}

TEST_F(PortSessionTest, AChoiceOrStoppingEndsTheWaitForALostDevice)
{
    for (const bool choose : {true, false}) {
        session.choosePort(1);
        port.lose("Input/output error");
        ASSERT_TRUE(watch.watching());
        if (choose)
            session.choosePort(2);
        else
            session.stop();
        EXPECT_FALSE(watch.watching()) << choose;
        EXPECT_FALSE(session.waitingForDevice()) << choose;
        // Choosing opens port 2, so the port is open; stopping leaves it closed.
        EXPECT_EQ(port.isOpen(), choose);
        session.stop();
    }
}

TEST_F(PortSessionTest, ALossWithNoDeviceBehindThePortWatchesNothing)
{
    // With no devices, port 3 has no device behind it, so a loss has nothing to watch.
    port.devices.clear();
    session.choosePort(3);
    port.lose("gone");
    EXPECT_FALSE(session.waitingForDevice());
    EXPECT_FALSE(watch.watching());
}

}  // namespace
}  // namespace kalvex
