/*
 * Sends the recorder's ring to one DataLink server over a Qt TCP socket, and keeps one cursor file
 * per resolved server address for what the server acknowledged. RingSource adapts the ring for
 * datalink::Sender, which picks what goes next, while datalink::Client frames commands and turns
 * replies into events. Control runs from start() through resolve(), resolved() and useCursorOf()
 * to connectNow(); readReplies() handles events and calls send(), which recordsAppended() also
 * calls. Failures go to lost(), and tick() runs each second for budgets, timeouts and cursor
 * storing.
 */
#include "serve/datalink_uplink.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QHostInfo>
#include <algorithm>
#include <filesystem>

#include "datalink/cursor.h"
#include "ring/ring.h"

namespace kalvex::record {

// Reads the ring by sequence number on each request, copying the record's bytes and codes into a
// datalink::HeldRecord. A sequence the ring no longer holds gives nullopt.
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

// program:user:pid:arch, the user's place naming the station, as the
// server's list of connections shows it.
std::string clientId(const UplinkStation& station)
{
    utsname u{};
    ::uname(&u);
    return "kalvex_record:" + station.codes() + ":" + std::to_string(::getpid()) + ":" + u.machine;
}

// Whole seconds rounded up, so 1500 ms reads "2 s" and 1 ms reads "1 s".
std::string seconds(int ms)
{
    return std::to_string((ms + 999) / 1000) + " s";
}

// With no configured list, the station's own network, station and location are sent. A list that
// does not parse is reported through say, and the same fallback is used.
datalink::StreamSelection selectionOf(const UplinkStation& station,
                                      const std::function<void(const std::string&)>& say)
{
    const auto own =
        datalink::StreamSelection::station(station.network, station.station, station.location);
    if (station.streams.empty()) return own;
    std::string error;
    if (auto chosen = datalink::StreamSelection::parse(station.streams, error)) return *chosen;
    say("uplink streams " + error + "; sending " + own.text());
    return own;
}

}  // namespace

// Members are initialised in declaration order. streams_ reads station_ (already moved in) and the
// parameter say (not yet moved into say_), and sender_ reads *source_ and streams_. Those members
// must therefore stay declared before the ones that use them.
DatalinkUplink::DatalinkUplink(const ring::Ring& ring, UplinkTarget target,
                               std::string cursorFolder, UplinkStation station,
                               std::function<void(const std::string&)> say,
                               std::function<std::int64_t()> now, UplinkTimes times,
                               QObject* parent)
    : QObject(parent),
      source_(std::make_unique<RingSource>(ring)),
      target_(std::move(target)),
      cursorFolder_(std::move(cursorFolder)),
      station_(std::move(station)),
      streams_(selectionOf(station_, say)),
      say_(std::move(say)),
      now_(std::move(now)),
      times_(times),
      client_(clientId(station_), kWindow),
      sender_(*source_, std::nullopt, streams_),
      delayMs_(times.firstDelayMs)
{
    sender_.takeNotes();
    retry_.setSingleShot(true);
    // One single-shot timer serves both waits. When lost() set nextAddress_, the next address of
    // the same lookup is tried; otherwise the name is looked up again.
    connect(&retry_, &QTimer::timeout, this, [this] {
        if (std::exchange(nextAddress_, false))
            connectNow();
        else
            resolve();
    });
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] { tick(); });
    connect(&socket_, &QTcpSocket::connected, this, [this] { connectedToServer(); });
    connect(&socket_, &QTcpSocket::readyRead, this, [this] { readReplies(); });
    connect(&socket_, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError) { lost(socket_.errorString().toStdString()); });
    connect(&socket_, &QTcpSocket::disconnected, this,
            [this] { lost("the server closed the connection"); });
    // Records go out as soon as they are written, not in Nagle's batches.
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

// Signals are cut from this before abort(), so the abort cannot reach lost() while the uplink is
// being destroyed. Any lookup still running is aborted.
DatalinkUplink::~DatalinkUplink()
{
    finished_ = true;
    if (lookupId_ >= 0) QHostInfo::abortHostLookup(lookupId_);
    socket_.disconnect(this);
    socket_.abort();
}

void DatalinkUplink::start()
{
    tick_.start();
    resolve();
}

// attemptAt_ is set here too, so tick() counts the connect timeout from the start of the lookup. A
// literal address skips the lookup. The callback ignores an answer whose id is no longer
// lookupId_, which is the answer of a lookup aborted since.
void DatalinkUplink::resolve()
{
    if (finished_) return;
    attemptAt_ = now_();
    if (lookupId_ >= 0) QHostInfo::abortHostLookup(lookupId_);
    lookupId_ = -1;
    QHostAddress literal;
    if (literal.setAddress(QString::fromStdString(target_.host))) return resolved({literal});
    // A failed lookup leaves no address of an earlier one to try.
    addresses_.clear();
    tryAt_ = 0;
    lookupId_ = QHostInfo::lookupHost(
        QString::fromStdString(target_.host), this, [this](const QHostInfo& info) {
            if (info.lookupId() != lookupId_) return;
            lookupId_ = -1;
            if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
                return lost("the name cannot be resolved: " + info.errorString().toStdString());
            resolved(info.addresses());
        });
}

void DatalinkUplink::resolved(QList<QHostAddress> addresses)
{
    // In an order of their own, IPv4 first: a name with both (localhost),
    // or with several that the resolver turns round, is one server, one
    // cursor, whatever order the resolver lists them in.
    std::sort(addresses.begin(), addresses.end(), [](const QHostAddress& a, const QHostAddress& b) {
        const bool a4 = a.protocol() == QAbstractSocket::IPv4Protocol;
        const bool b4 = b.protocol() == QAbstractSocket::IPv4Protocol;
        if (a4 != b4) return a4;
        return a4 ? a.toIPv4Address() < b.toIPv4Address() : a.toString() < b.toString();
    });
    // tryAt_ restarts at the first sorted address. Only that address's cursor is used, also when
    // lost() moves on to the later addresses.
    addresses_ = std::move(addresses);
    tryAt_ = 0;
    useCursorOf(addresses_.front());
    connectNow();
}

// Cursor files are named by station, address and port. On a change, the current cursor is stored
// under the old path first. A legacy file is taken over only when no address-named file exists,
// its record is still in the ring, and that record is among the streams sent.
void DatalinkUplink::useCursorOf(const QHostAddress& address)
{
    const std::string path =
        cursorFolder_ + "/" +
        cursorFileName(station_, address.toString().toStdString(), target_.port);
    if (path == cursorPath_) return;
    const std::string at = "uplink " + target_.text() + ": ";
    if (!cursorPath_.empty()) {
        keepCursor();
        say_(at + "the name now resolves to " + address.toString().toStdString() +
             ", another server, with a cursor of its own");
    }
    cursorPath_ = path;
    storedCursor_.reset();
    cursorError_.clear();

    // A cursor of the name typed, kept before cursors were named by the
    // address, is this one's when its record is one this uplink sends.
    const std::string legacy = cursorFolder_ + "/" + legacyCursorFileName(target_);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && std::filesystem::exists(legacy, ec)) {
        const auto old = datalink::loadCursor(legacy);
        const auto r = old.seq ? source_->read(*old.seq) : std::nullopt;
        std::string error;
        if (r && streams_.matches(r->record.network, r->record.station, r->record.location,
                                  r->record.channel)) {
            if (datalink::takeOverCursor(legacy, path, error))
                say_(at + "took over the cursor " + legacy + " as " + path);
            else
                say_(at + error);
        }
    }

    const auto read = datalink::loadCursor(path);
    if (!read.error.empty()) say_(at + read.error + "; the server is asked what it holds");
    sender_.load(read.seq);
    // storedCursor_ takes the loaded seq only when the sender trusts it, so keepCursor() writes
    // only a trusted cursor that has since changed.
    if (read.seq && sender_.trusted()) storedCursor_ = read.seq;
    sayNotes();
    if (sender_.trusted())
        say_(at + std::to_string(sender_.behindRecords()) + " records in the ring to send, from " +
             std::to_string(sender_.cursor() + 1));
    else
        say_(at +
             (read.seq || !read.error.empty() ? "the cursor is not trusted"
                                              : "no cursor yet (" + path + ")") +
             ": the server is asked what it holds of the " +
             std::to_string(sender_.behindRecords()) + " records in the ring");
}

// reached_ is cleared so that lost() can tell a failed connect, which moves to the next address,
// from a connection that was made. abort() drops any earlier socket first.
void DatalinkUplink::connectNow()
{
    if (finished_ || addresses_.isEmpty()) return;
    attemptAt_ = now_();
    reached_ = false;
    socket_.abort();
    socket_.connectToHost(addresses_[tryAt_], static_cast<quint16>(target_.port));
}

// lastReply_ starts tick()'s silence timer while the handshake queued by client_.start() goes out.
void DatalinkUplink::connectedToServer()
{
    reached_ = true;
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    client_.start();
    lastReply_ = now_();
    socket_.write(QByteArray::fromStdString(client_.takeOutput()));
}

void DatalinkUplink::readReplies()
{
    const QByteArray bytes = socket_.readAll();
    if (bytes.isEmpty()) return;
    lastReply_ = now_();
    std::string failure;
    for (const auto& e : client_.receive(std::string_view(bytes.constData(), bytes.size()))) {
        switch (e.kind) {
            // The server is asked for its holdings unless it refused before, or unless a loss
            // during the question cleared askHoldings_. In the second case this connection goes
            // without asking, the flag is set again for the next connection, and back() reports
            // the uplink up at once.
            case datalink::Event::Kind::Ready:
                sender_.restart();
                if (askHoldings_ && !holdingsRefused_) {
                    askHoldings();
                    break;
                }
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
                // The cursor is stored at once, so the refused record stays passed over even if
                // the uplink stops before the next tick.
                failure = "the server closes after refusing a record";
                keepCursor();
                break;
            case datalink::Event::Kind::Failed:
                failure = e.text;
                break;
        }
    }
    if (client_.failed()) return lost(failure);
    send();
}

void DatalinkUplink::askHoldings()
{
    // Every stream this uplink sends, so that none it holds goes twice.
    client_.askHoldings(streams_.question());
    socket_.write(QByteArray::fromStdString(client_.takeOutput()));
}

// A downSince_ still set means an earlier loss, so the message says "back" instead of "connected".
// catchingUp_ arms the single "caught up" message in send().
void DatalinkUplink::back(const std::string& serverId)
{
    upSince_ = now_();
    sayNotes();
    say_("uplink " + target_.text() + (downSince_ ? " back" : " connected") + ": " + serverId +
         "; " + std::to_string(sender_.behindRecords()) + " records (" +
         std::to_string(sender_.behindMicros() / 1'000'000) + " s) behind");
    catchingUp_ = sender_.behindRecords() > 0;
    downSince_ = 0;
    lastLoss_.clear();
}

void DatalinkUplink::send()
{
    if (!client_.ready()) {
        // The questions of a new connection, asked as its answers come.
        const std::string out = client_.takeOutput();
        if (!out.empty()) socket_.write(out.data(), static_cast<qint64>(out.size()));
        return;
    }
    // budget_ is what is left of this second's records: tick() resets it to kRecordsPerSecond, and
    // each fill() is given the rest and has its result subtracted.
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
    // Only an address that was never reached is left for the next one, with no delay. A connection
    // that was made and then lost goes through the full retry below.
    if (!finishing_ && !reached_ && tryAt_ + 1 < addresses_.size()) {
        // The name's other addresses are tried before the delay.
        ++tryAt_;
        nextAddress_ = true;
        socket_.abort();
        retry_.start(0);
        inLoss_ = false;
        return;
    }
    // A server that drops the connection at the question is not asked on
    // the next one, so it cannot keep the uplink from sending.
    if (client_.askingHoldings()) askHoldings_ = false;
    const std::int64_t now = now_();
    const bool wasUp = upSince_ != 0;
    // A connection that stayed up for resetAfterMs earns the first delay again. A shorter one
    // keeps the grown delay, so a server that accepts and drops at once is tried less and less
    // often.
    if (wasUp && now - upSince_ >= std::int64_t{times_.resetAfterMs} * 1000)
        delayMs_ = times_.firstDelayMs;
    upSince_ = 0;
    if (!downSince_) downSince_ = now;
    client_ = datalink::Client(clientId(station_), kWindow);
    socket_.abort();
    keepCursor();
    const std::string behind = std::to_string(sender_.behindRecords()) + " records (" +
                               std::to_string(sender_.behindMicros() / 1'000'000) + " s) behind";
    if (finishing_) {
        // The recording is over: nothing is tried again.
        say_("uplink " + target_.text() + (wasUp ? " lost: " : ": ") + why + "; " + behind);
        inLoss_ = false;
        return;
    }
    // A server that stays away is told once, not at every try.
    if (wasUp || why != lastLoss_)
        say_("uplink " + target_.text() + (wasUp ? " lost: " : ": ") + why + "; " + behind +
             "; trying again in " + seconds(delayMs_) + ", and as long as it takes");
    lastLoss_ = why;
    retry_.start(delayMs_);
    // The wait is started before doubling. With a first delay of 1000 ms and a longest of 60000
    // ms, the waits are 1, 2, 4, 8, 16, 32, 60, 60 s.
    delayMs_ = std::min(delayMs_ * 2, times_.longestDelayMs);
    inLoss_ = false;
}

void DatalinkUplink::tick()
{
    budget_ = kRecordsPerSecond;
    const std::int64_t now = now_();
    // A connect that neither succeeded nor failed within connectMs, lookup included, counts as a
    // loss. So does a connection waiting on its handshake or on records in flight that has heard
    // nothing for silenceMs.
    if (socket_.state() != QAbstractSocket::ConnectedState && !retry_.isActive() &&
        now - attemptAt_ >= std::int64_t{times_.connectMs} * 1000)
        return lost("no connection after " + seconds(times_.connectMs));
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
    // A cursor not yet trusted says nothing the server acknowledged: the
    // file keeps what it had.
    if (cursorPath_.empty() || !sender_.trusted() || storedCursor_ == sender_.cursor()) return;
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
    // A loss from here on (the server closing as the wait ends) is told,
    // never followed by a new try.
    finishing_ = true;
    retry_.stop();
    tick_.stop();
    QElapsedTimer waited;
    waited.start();
    // Blocks for up to waitMs, reading the socket directly rather than through readReplies(). Only
    // acknowledgements are taken and nothing new is sent, so the stored cursor covers as much as
    // the server confirmed.
    while (client_.ready() && client_.inFlight() && waited.elapsed() < waitMs &&
           socket_.state() == QAbstractSocket::ConnectedState) {
        socket_.flush();
        if (!socket_.waitForReadyRead(
                static_cast<int>(std::max<qint64>(1, waitMs - waited.elapsed()))))
            break;
        const QByteArray bytes = socket_.readAll();
        for (const auto& e : client_.receive(std::string_view(bytes.constData(), bytes.size())))
            if (e.kind == datalink::Event::Kind::Acknowledged) sender_.acknowledged(e.seq);
    }
    finished_ = true;
    if (lookupId_ >= 0) QHostInfo::abortHostLookup(lookupId_);
    socket_.disconnect(this);
    socket_.abort();
    keepCursor();
    sayNotes();
    const auto& s = sender_.figures();
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    say_(
        "uplink " + target_.text() + ": " + n(s.acknowledged) + " records acknowledged, " +
        n(sender_.behindRecords()) + " not yet sent" +
        (s.notSent ? ", " + n(s.notSent) + " never sent" : std::string()) +
        (s.refused ? ", " + n(s.refused) + " refused" : std::string()) +
        (s.resent ? ", " + n(s.resent) + " sent again to a new ring" : std::string()) +
        (s.alreadyHeld ? ", " + n(s.alreadyHeld) + " found on the server already" : std::string()) +
        (s.skipped ? ", " + n(s.skipped) + " ring numbers without a record passed over"
                   : std::string()) +
        "; cursor " + n(sender_.cursor()));
}

UplinkFigures DatalinkUplink::figures() const
{
    UplinkFigures f;
    f.target = target_.text();
    f.up = client_.ready();
    // Down since the recorded loss, or since the current attempt when no loss is recorded, as
    // before the first connection.
    f.downSince = client_.ready() ? 0 : (downSince_ ? downSince_ : attemptAt_);
    f.behindRecords = sender_.behindRecords();
    f.behindSeconds = f.behindRecords ? sender_.behindMicros() / 1'000'000 : 0;
    f.notSent = sender_.figures().notSent;
    f.refused = sender_.figures().refused;
    return f;
}

}  // namespace kalvex::record
