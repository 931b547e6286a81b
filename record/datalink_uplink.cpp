/*
 * Pushes the station's records from the ring to one DataLink server over a Qt TCP socket, resuming
 * from a cursor kept in a file. RingSource lets the sender read the ring. The sender picks
 * records, and the client turns them into protocol bytes that are taken with takeOutput and
 * written to the socket. Socket signals and a one-second tick drive connectNow, readReplies, send
 * and lost. lost drops the client, stores the cursor and arms a single-shot retry whose delay
 * doubles up to a limit. finish waits briefly for acknowledgements, stops everything and reports
 * the totals.
 */
#include "record/datalink_uplink.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "datalink/cursor.h"
#include "ring/ring.h"

namespace kalvex::record {

// Gives the sender the ring's sequence range and records by reference, so the ring must outlive
// the uplink. read copies a record's bytes and fills the record's fields from the ring's times and
// id, leaving the last field empty.
class DatalinkUplink::RingSource : public datalink::Source {
public:
    explicit RingSource(const ring::Ring& ring) : ring_(ring) {}
    std::uint64_t oldest() const override { return ring_.oldest(); }
    std::uint64_t next() const override { return ring_.next(); }
    std::optional<datalink::HeldRecord> read(std::uint64_t seq) const override
    {
        const auto r = ring_.read(seq);
        if (!r) return std::nullopt;
        datalink::HeldRecord h;
        h.bytes.assign(r->bytes.begin(), r->bytes.end());
        h.record = {seq,           r->start,       r->end,        r->id.network,
                    r->id.station, r->id.location, r->id.channel, {}};
        return h;
    }
    std::uint64_t firstEndingAtOrAfter(std::int64_t time) const override
    {
        return ring_.firstEndingAtOrAfter(time);
    }

private:
    const ring::Ring& ring_;
};

namespace {

// The name sent to the server: "kalvex_record:", then $USER or "kalvex" when it is unset or empty,
// the process id and uname's machine field, joined by colons.
std::string clientId()
{
    const char* user = std::getenv("USER");
    utsname u{};
    ::uname(&u);
    return std::string("kalvex_record:") + (user && *user ? user : "kalvex") + ":" +
           std::to_string(::getpid()) + ":" + u.machine;
}

// Rounds milliseconds up to whole seconds for messages: 1500 gives "2 s", 1000 gives "1 s" and 0
// gives "0 s".
std::string seconds(int ms)
{
    return std::to_string((ms + 999) / 1000) + " s";
}

}  // namespace

DatalinkUplink::DatalinkUplink(const ring::Ring& ring, UplinkTarget target, std::string cursorPath,
                               std::function<void(const std::string&)> say,
                               std::function<std::int64_t()> now, UplinkTimes times,
                               QObject* parent)
    : QObject(parent),
      source_(std::make_unique<RingSource>(ring)),
      target_(std::move(target)),
      cursorPath_(std::move(cursorPath)),
      say_(std::move(say)),
      now_(std::move(now)),
      times_(times),
      client_(clientId(), kWindow),
      sender_(
          *source_,
          [this] {
              // The sender starts from whatever seq the load gives, error or not. This lambda runs
              // while sender_ is built, so source_, cursorPath_, say_ and target_ must already be
              // initialized.
              const auto read = datalink::loadCursor(cursorPath_);
              if (!read.error.empty())
                  say_("uplink " + target_.text() + ": " + read.error + "; sending the whole ring");
              return read.seq;
          }()),
      delayMs_(times.firstDelayMs)
{
    // The cursor as it stands in the file, so keepCursor writes only when the sender has moved it.
    storedCursor_ = sender_.cursor();
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] { connectNow(); });
    // Each tick refills the send budget, checks the connect and silence timeouts and stores the
    // cursor.
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] { tick(); });
    connect(&socket_, &QTcpSocket::connected, this, [this] { connectedToServer(); });
    connect(&socket_, &QTcpSocket::readyRead, this, [this] { readReplies(); });
    // An error and a close can both report one failure; lost ignores the repeat.
    connect(&socket_, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError) { lost(socket_.errorString().toStdString()); });
    connect(&socket_, &QTcpSocket::disconnected, this,
            [this] { lost("the server closed the connection"); });
    // Records go out as soon as they are written, not in Nagle's batches.
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

// finished_ makes connectNow and lost do nothing. Disconnecting the socket's signals before abort
// keeps abort's own signals from reaching a half-destroyed uplink.
DatalinkUplink::~DatalinkUplink()
{
    finished_ = true;
    socket_.disconnect(this);
    socket_.abort();
}

void DatalinkUplink::start()
{
    sayNotes();
    // The first record to go is the one after the cursor, so the count starts at cursor + 1.
    say_("uplink " + target_.text() + ": " + std::to_string(sender_.behindRecords()) +
         " records in the ring to send, from " + std::to_string(sender_.cursor() + 1));
    tick_.start();
    connectNow();
}

void DatalinkUplink::connectNow()
{
    if (finished_) return;
    // Stamped so tick can give up on an attempt after connectMs. abort clears whatever the last
    // socket was doing.
    attemptAt_ = now_();
    socket_.abort();
    socket_.connectToHost(QString::fromStdString(target_.host), static_cast<quint16>(target_.port));
}

void DatalinkUplink::connectedToServer()
{
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    client_.start();
    // The handshake starts the silence clock, and the client's opening bytes go out at once.
    lastReply_ = now_();
    socket_.write(QByteArray::fromStdString(client_.takeOutput()));
}

void DatalinkUplink::readReplies()
{
    // Any bytes at all count as a reply for the silence timeout.
    const QByteArray bytes = socket_.readAll();
    if (bytes.isEmpty()) return;
    lastReply_ = now_();
    std::string failure;
    // Events are handled in order. failure keeps the text of the last event that may close the
    // connection, for lost to report when the client ends up failed.
    for (const auto& e : client_.receive(std::string_view(bytes.constData(), bytes.size()))) {
        switch (e.kind) {
            case datalink::Event::Kind::Ready:
                sender_.restart();
                // When the holdings question goes out, back waits for its answer. Otherwise back
                // runs now, and askHoldings_ is set so the next connection asks again even after
                // lost cleared it.
                if (askHoldings_ && !holdingsRefused_ && askHoldings()) break;
                askHoldings_ = true;
                back(e.text);
                break;
            case datalink::Event::Kind::Holdings:
                sender_.resume(e.holdings);
                back(client_.serverId());
                break;
            case datalink::Event::Kind::HoldingsRefused:
                // Not every DataLink server answers INFO: go on without it.
                holdingsRefused_ = true;
                say_("uplink " + target_.text() + ": the server does not say what it holds (" +
                     e.text + "); records it may have lost in a restart are not sent again");
                failure = "the server closed after the question";
                break;
            case datalink::Event::Kind::Acknowledged:
                sender_.acknowledged(e.seq);
                break;
            case datalink::Event::Kind::Refused:
                sender_.refused(e.seq);
                say_("uplink " + target_.text() + ": the server refused record " +
                     std::to_string(e.seq) + ": " + e.text + "; skipped (the archive has it)");
                failure = "the server closes after refusing a record";
                // Stored at once rather than at the next tick, since the server closes after a
                // refusal.
                keepCursor();
                break;
            case datalink::Event::Kind::Failed:
                failure = e.text;
                break;
        }
    }
    // lost returns nothing, so this ends the handling; otherwise send pushes what the budget
    // allows.
    if (client_.failed()) return lost(failure);
    send();
}

bool DatalinkUplink::askHoldings()
{
    // Only what it acknowledged can it have lost; the question is about this
    // station's streams.
    if (sender_.cursor() < source_->oldest() || sender_.cursor() >= source_->next()) return false;
    const auto last = source_->read(sender_.cursor());
    if (!last) return false;
    std::string prefix;
    // Every character other than a letter, digit or underscore is escaped with a backslash. For
    // XX, KALVX and 00 the pattern becomes "^(FDSN:)?XX_KALVX_00_".
    for (const char c :
         last->record.network + "_" + last->record.station + "_" + last->record.location + "_") {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') prefix += '\\';
        prefix += c;
    }
    client_.askHoldings("^(FDSN:)?" + prefix);
    socket_.write(QByteArray::fromStdString(client_.takeOutput()));
    return true;
}

void DatalinkUplink::back(const std::string& serverId)
{
    upSince_ = now_();
    sayNotes();
    // downSince_ is set only by lost, so "back" means a reconnection and "connected" the first
    // connection.
    say_("uplink " + target_.text() + (downSince_ ? " back" : " connected") + ": " + serverId +
         "; " + std::to_string(sender_.behindRecords()) + " records (" +
         std::to_string(sender_.behindMicros() / 1'000'000) + " s) behind");
    // Makes send say "caught up" exactly once when this backlog is gone.
    catchingUp_ = sender_.behindRecords() > 0;
    downSince_ = 0;
    lastLoss_.clear();
}

void DatalinkUplink::send()
{
    // Before the handshake is done, only the client's handshake bytes are written and no records.
    if (!client_.ready()) {
        // The questions of a new connection, asked as its answers come.
        const std::string out = client_.takeOutput();
        if (!out.empty()) socket_.write(out.data(), static_cast<qint64>(out.size()));
        return;
    }
    // fill sends at most budget_ records and the number used is taken off. tick resets the budget
    // to kRecordsPerSecond, which caps the records sent per second.
    budget_ -= sender_.fill(client_, budget_);
    sayNotes();
    const std::string out = client_.takeOutput();
    if (!out.empty()) socket_.write(out.data(), static_cast<qint64>(out.size()));
    if (catchingUp_ && sender_.behindRecords() == 0) {
        catchingUp_ = false;
        say_("uplink " + target_.text() + ": caught up");
    }
}

void DatalinkUplink::recordsAppended()
{
    send();
}

void DatalinkUplink::lost(const std::string& why)
{
    // One failure can come as an error and a close, and abort() below
    // reports again: the first one says it.
    if (finished_ || inLoss_ || retry_.isActive()) return;
    inLoss_ = true;
    // A server that drops the connection at the question is not asked on
    // the next one, so it cannot keep the uplink from sending.
    if (client_.askingHoldings()) askHoldings_ = false;
    const std::int64_t now = now_();
    const bool wasUp = upSince_ != 0;
    // now_ is in microseconds and the times are in milliseconds, hence the factor of 1000. A
    // connection that stayed up for resetAfterMs starts the backoff over.
    if (wasUp && now - upSince_ >= std::int64_t{times_.resetAfterMs} * 1000)
        delayMs_ = times_.firstDelayMs;
    upSince_ = 0;
    if (!downSince_) downSince_ = now;
    // A new client, so no protocol state or unacknowledged records carry over to the next
    // connection.
    client_ = datalink::Client(clientId(), kWindow);
    socket_.abort();
    keepCursor();
    // A server that stays away is told once, not at every try.
    if (wasUp || why != lastLoss_)
        say_("uplink " + target_.text() + (wasUp ? " lost: " : ": ") + why + "; " +
             std::to_string(sender_.behindRecords()) + " records (" +
             std::to_string(sender_.behindMicros() / 1'000'000) + " s) behind; trying again in " +
             seconds(delayMs_) + ", and as long as it takes");
    lastLoss_ = why;
    // The timer takes the current delay before it doubles. With firstDelayMs 1000 and
    // longestDelayMs 30000, the waits run 1, 2, 4, 8, 16, 30, 30 s.
    retry_.start(delayMs_);
    delayMs_ = std::min(delayMs_ * 2, times_.longestDelayMs);
    inLoss_ = false;
}

void DatalinkUplink::tick()
{
    budget_ = kRecordsPerSecond;
    const std::int64_t now = now_();
    // Only an attempt with no retry pending can time out, and it times out connectMs after
    // connectNow stamped attemptAt_.
    if (socket_.state() != QAbstractSocket::ConnectedState && !retry_.isActive() &&
        now - attemptAt_ >= std::int64_t{times_.connectMs} * 1000)
        return lost("no connection after " + seconds(times_.connectMs));
    // Silence counts only while something is awaited: records in flight or an unfinished
    // handshake. An idle link with nothing to send is never dropped.
    if ((client_.inFlight() || !client_.ready()) &&
        socket_.state() == QAbstractSocket::ConnectedState &&
        now - lastReply_ >= std::int64_t{times_.silenceMs} * 1000)
        return lost("no reply for " + seconds(times_.silenceMs));
    // Records the ring took without a word to us still go.
    send();
    keepCursor();
}

void DatalinkUplink::keepCursor()
{
    // On a failed store, storedCursor_ is left alone, so the next call tries again. The same error
    // is reported only once until a store succeeds.
    if (sender_.cursor() == storedCursor_) return;
    std::string error;
    if (datalink::storeCursor(cursorPath_, sender_.cursor(), error)) {
        storedCursor_ = sender_.cursor();
        cursorError_.clear();
    } else if (error != cursorError_) {
        cursorError_ = error;
        say_("uplink " + target_.text() + ": the cursor cannot be kept: " + error);
    }
}

void DatalinkUplink::sayNotes()
{
    for (const auto& note : sender_.takeNotes()) say_("uplink " + target_.text() + ": " + note);
}

void DatalinkUplink::finish(int waitMs)
{
    if (finished_) return;
    QElapsedTimer waited;
    waited.start();
    // Blocks for at most waitMs, and only while a ready connection has records in flight. Only
    // acknowledgements are taken from the replies here.
    while (client_.ready() && client_.inFlight() && waited.elapsed() < waitMs &&
           socket_.state() == QAbstractSocket::ConnectedState) {
        socket_.flush();
        // At least 1 ms, so a nearly spent wait never passes zero or a negative value.
        if (!socket_.waitForReadyRead(
                static_cast<int>(std::max<qint64>(1, waitMs - waited.elapsed()))))
            break;
        const QByteArray bytes = socket_.readAll();
        for (const auto& e : client_.receive(std::string_view(bytes.constData(), bytes.size())))
            if (e.kind == datalink::Event::Kind::Acknowledged) sender_.acknowledged(e.seq);
    }
    finished_ = true;
    retry_.stop();
    tick_.stop();
    socket_.disconnect(this);
    socket_.abort();
    keepCursor();
    // refused here already includes the records the sender skipped.
    const auto f = figures();
    say_("uplink " + target_.text() + ": " + std::to_string(sender_.figures().acknowledged) +
         " records acknowledged, " + std::to_string(f.behindRecords) + " not yet sent" +
         (f.notSent ? ", " + std::to_string(f.notSent) + " never sent" : std::string()) +
         (f.refused ? ", " + std::to_string(f.refused) + " refused or unreadable" : std::string()) +
         (sender_.figures().resent
              ? ", " + std::to_string(sender_.figures().resent) + " sent again to a new ring"
              : std::string()) +
         "; cursor " + std::to_string(sender_.cursor()));
}

UplinkFigures DatalinkUplink::figures() const
{
    UplinkFigures f;
    f.target = target_.text();
    f.up = client_.ready();
    // When the link is down: since the loss, or since the last attempt when it was never up.
    f.downSince = client_.ready() ? 0 : (downSince_ ? downSince_ : attemptAt_);
    f.behindRecords = sender_.behindRecords();
    f.behindSeconds = f.behindRecords ? sender_.behindMicros() / 1'000'000 : 0;
    f.notSent = sender_.figures().notSent;
    f.refused = sender_.figures().refused + sender_.figures().skipped;
    return f;
}

}  // namespace kalvex::record
