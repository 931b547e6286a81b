/*
 * Runs one SeedLink client's session. Bytes come in through receive() and are cut into lines. Each
 * line either drives the negotiation that builds requests or is answered at any time (INFO, BYE).
 * fill() writes the queued answers, then at most one new line's answer, then ring records as SL
 * packets into the caller's buffer. Until STATION is sent, a single request (uni_) is started at
 * once by DATA, FETCH, TIME or END. After STATION, each accepted station adds a request, and END
 * starts them all. tick() must be called over time to apply the time limits, and close() keeps
 * only the first reason.
 */
#include "seedlink/connection.h"

#include <algorithm>
#include <cstdio>

#include "seedlink/info.h"

namespace kalvex::seedlink {
namespace {

// Records looked at in one fill: a selector that matches nothing must not
// keep the server's thread in one call for the whole ring.
constexpr int kReadsPerFill = 256;
// The most SELECT patterns one request may hold.
constexpr std::size_t kMaxSelectors = 64;

// STATION uses 5 for the station code and 2 for the network code; ? and * pass as wildcards.
bool validCode(std::string_view code, std::size_t longest)
{
    if (code.empty() || code.size() > longest) return false;
    for (const char c : code)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '?' || c == '*'))
            return false;
    return true;
}

// Rounds down toward minus infinity, so e.g. -1500000 µs gives -2, not -1; times before 1970
// compare by the second they fall in.
std::int64_t wholeSeconds(std::int64_t micros)
{
    return micros >= 0 ? micros / kMicrosPerSecond
                       : -((-micros + kMicrosPerSecond - 1) / kMicrosPerSecond);
}

}  // namespace

Connection::Connection(const ServerInfo& info, const RecordSource& source, Peer peer,
                       std::int64_t now)
    : info_(info),
      source_(source),
      peer_(std::move(peer)),
      connectedAt_(now),
      lastInput_(now),
      now_(now)
{
}

// E.g. maxLine 254: the bound is 256, so with 100 bytes held, 156 more may come. Nothing is taken
// while a whole line waits, so input cannot pile up ahead of the answers.
std::size_t Connection::room() const
{
    if (wantsClose() || wholeLineWaits()) return 0;
    const std::size_t bound = info_.limits.maxLine + 2;  // the longest line and CR LF
    return input_.size() < bound ? bound - input_.size() : 0;
}

std::size_t Connection::receive(std::string_view bytes, std::int64_t now)
{
    // Bytes past room() are left with the caller, and the count returned tells it how many were
    // taken.
    bytes = bytes.substr(0, room());
    const std::size_t taken = bytes.size();
    if (bytes.empty()) return 0;
    spoke_ = true;
    lastInput_ = now;
    now_ = now;
    // An LF right after a CR that ended the last chunk finishes that line; it is dropped so it
    // does not read as an empty line.
    if (afterCr_) {
        afterCr_ = false;
        if (bytes.front() == '\n') bytes.remove_prefix(1);
    }
    // The partial-line timer runs from here, when a new line begins.
    if (input_.empty() || bytes.find_first_of("\r\n") != std::string_view::npos)
        lineStartedAt_ = now;
    input_.append(bytes);
    // A line is judged too long without waiting for its end. Once an end is there, takeLine judges
    // the line instead.
    if (!wholeLineWaits() && input_.size() > info_.limits.maxLine)
        close("sent a line over " + std::to_string(info_.limits.maxLine) + " bytes");
    return taken;
}

bool Connection::wholeLineWaits() const
{
    return input_.find_first_of("\r\n") != std::string::npos;
}

std::optional<std::string> Connection::takeLine()
{
    // CR, LF or CR LF ends a line.
    const std::size_t end = input_.find_first_of("\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string text = input_.substr(0, end);
    std::size_t used = end + 1;
    if (input_[end] == '\r') {
        if (used == input_.size())
            afterCr_ = true;  // its LF may come in the next read
        else if (input_[used] == '\n')
            ++used;
    }
    input_.erase(0, used);
    // A line whose end came in the same chunk can still be too long; fill() does not act on it
    // once the connection is closing.
    if (text.size() > info_.limits.maxLine)
        close("sent a line over " + std::to_string(info_.limits.maxLine) + " bytes");
    return text;
}

void Connection::line(std::string_view text)
{
    const auto words = splitWords(text);
    // Only empty lines in a row count toward maxEmptyLines; any other line resets the count.
    if (words.empty()) {
        if (++emptyInARow_ >= info_.limits.maxEmptyLines)
            close("sent " + std::to_string(emptyInARow_) + " empty lines in a row");
        return;
    }
    emptyInARow_ = 0;
    const std::string_view command = words[0];
    if (equalsNoCase(command, "BYE")) {
        close("said BYE");
        return;
    }
    if (equalsNoCase(command, "INFO")) {
        badInARow_ = 0;
        answerInfo(words);
        return;
    }
    if (state_ == State::Negotiating) {
        negotiate(words);
        return;
    }
    // Once data flows a client may only ask for INFO; an ERROR now would
    // make libslink reconnect, so the rest is ignored, and counted.
    if (++badInARow_ >= info_.limits.maxBadCommands)
        close("sent " + std::to_string(badInARow_) + " bad commands in a row");
}

void Connection::negotiate(const std::vector<std::string_view>& words)
{
    const std::string_view command = words[0];
    const std::vector<std::string_view> args(words.begin() + 1, words.end());
    if (equalsNoCase(command, "HELLO")) {
        badInARow_ = 0;
        // The description goes out as one line, so CR and LF would split it.
        std::string description = info_.description;
        std::replace_if(
            description.begin(), description.end(), [](char c) { return c == '\r' || c == '\n'; },
            ' ');
        queue(serverIdentity(info_) + "\r\n" + description + "\r\n");
    } else if (equalsNoCase(command, "CAPABILITIES")) {
        badInARow_ = 0;
        // Flags other than EXTREPLY are taken without a word.
        for (const auto flag : args)
            if (equalsNoCase(flag, "EXTREPLY")) extReply_ = true;
        reply(true);
    } else if (equalsNoCase(command, "BATCH")) {
        if (!args.empty()) return bad("ARGUMENTS", "BATCH takes no arguments");
        badInARow_ = 0;
        reply(true);
        // Set after the reply, so BATCH's own OK goes out; from then on reply() stays silent until
        // startStream.
        batch_ = true;
    } else if (equalsNoCase(command, "STATION")) {
        if (args.empty() || args.size() > 2 || !validCode(args[0], 5) ||
            (args.size() == 2 && !validCode(args[1], 2)))
            return bad("ARGUMENTS", "STATION takes a station code and a network code");
        // Only accepted stations count toward maxStations; a refused one adds no request.
        if (requests_.size() >= info_.limits.maxStations) return bad("LIMIT", "too many stations");
        badInARow_ = 0;
        multi_ = true;
        const std::string_view network = args.size() == 2 ? args[1] : info_.network;
        // Remembered so that SELECT and DATA after a refused STATION get UNEXPECTED through
        // target().
        stationValid_ = globMatch(args[0], info_.station) && globMatch(network, info_.network);
        if (!stationValid_) {
            // A station of another server: no fault of the client's.
            reply(false, "ARGUMENTS", "no such station");
            return;
        }
        Request r;
        r.station = std::string(args[0]);
        r.network = std::string(network);
        // A new request starts at new records only, unless DATA, FETCH or TIME sets it.
        r.from = source_.next();
        requests_.push_back(std::move(r));
        reply(true);
    } else if (equalsNoCase(command, "SELECT")) {
        Request* r = target();
        if (!r) return bad("UNEXPECTED", "no station accepted");
        if (args.size() > 1) return bad("ARGUMENTS", "SELECT takes one pattern");
        // SELECT with no pattern drops the patterns given before.
        if (args.empty()) {
            r->selectors.clear();
        } else {
            auto s = parseSelector(args[0]);
            if (!s) return bad("ARGUMENTS", "bad selector");
            if (r->selectors.size() >= kMaxSelectors) return bad("LIMIT", "too many selectors");
            r->selectors.push_back(std::move(*s));
        }
        badInARow_ = 0;
        reply(true);
    } else if (equalsNoCase(command, "DATA") || equalsNoCase(command, "FETCH") ||
               equalsNoCase(command, "TIME")) {
        Request* r = target();
        if (!r) return bad("UNEXPECTED", "no station accepted");
        const bool time = equalsNoCase(command, "TIME");
        if (!setStart(*r, equalsNoCase(command, "FETCH"), time, args))
            return bad("ARGUMENTS", time ? "bad time" : "bad sequence number or time");
        badInARow_ = 0;
        if (multi_) {
            reply(true);
        } else {
            // Without STATION the stream starts at once, with no OK, and uni_ is the only request.
            requests_ = {uni_};
            startStream();
        }
    } else if (equalsNoCase(command, "END") || equalsNoCase(command, "ENDFETCH")) {
        if (multi_ && requests_.empty()) return bad("UNEXPECTED", "no station accepted");
        badInARow_ = 0;
        if (!multi_) {
            // END before any DATA starts at new records; the patterns SELECT gave uni_ are kept.
            uni_.from = source_.next();
            requests_ = {uni_};
        }
        // Each request becomes a fetch, and ends once the held records run out.
        if (equalsNoCase(command, "ENDFETCH"))
            for (Request& r : requests_) r.fetch = true;
        startStream();
    } else {
        bad("UNSUPPORTED", "unknown command");
    }
}

Connection::Request* Connection::target()
{
    if (!multi_) return &uni_;
    // Only the last request, and only when the last STATION was accepted.
    return stationValid_ && !requests_.empty() ? &requests_.back() : nullptr;
}

bool Connection::setStart(Request& r, bool fetch, bool time,
                          const std::vector<std::string_view>& args)
{
    // TIME takes begin [end]; DATA and FETCH take [number [begin [end]]]. Every argument is parsed
    // before r changes, so a bad command leaves the request as it was.
    std::optional<std::int64_t> begin, end;
    std::optional<std::uint32_t> low;
    if (time) {
        if (args.empty() || args.size() > 2) return false;
        begin = parseTime(args[0]);
        if (!begin) return false;
        if (args.size() == 2 && !(end = parseTime(args[1]))) return false;
    } else {
        if (args.size() > 3) return false;
        if (!args.empty() && !(low = parseSequence(args[0]))) return false;
        if (args.size() >= 2 && !(begin = parseTime(args[1]))) return false;
        if (args.size() == 3 && !(end = parseTime(args[2]))) return false;
    }
    if (begin && end && *end < *begin) return false;

    r.fetch = fetch;
    // Only TIME, or a number the records do not bear out, filters by begin.
    r.begin.reset();
    r.end = end;
    if (time) {
        r.from = source_.firstEndingAtOrAfter(*begin);
        r.begin = begin;
        return true;
    }
    if (!low) {
        r.from = source_.next();
        return true;
    }
    // The client's number is mapped onto a full ring seq; exact holds when the seq, masked to the
    // width the wire carries, equals the number given.
    const std::uint64_t seq = resolveSequence(*low, source_);
    const bool exact = (seq & (kSequenceModulus - 1)) == *low;
    // With no time the resolved seq is used even when it is not exact.
    if (!begin) {
        r.from = seq;
        return true;
    }
    // With a time the number counts only where the records agree with it:
    // the named one, or the one the client had last, starts at that second.
    const auto startsAt = [&](std::uint64_t s) {
        const auto p = source_.read(s);
        return p && wholeSeconds(p->start) == wholeSeconds(*begin);
    };
    // E.g. a number that resolves exactly to 4200: if record 4200 or 4199 starts in the same
    // second as begin, the stream resumes at 4200, else it goes by time. seq > 0 keeps seq - 1
    // from wrapping.
    if (exact && (startsAt(seq) || (seq > 0 && startsAt(seq - 1)))) {
        r.from = seq;
    } else {
        r.from = source_.firstEndingAtOrAfter(*begin);
        r.begin = begin;
    }
    return true;
}

void Connection::startStream()
{
    state_ = State::Streaming;
    batch_ = false;
    // pos_ goes to the smallest from among the requests; accept() skips a record that comes before
    // a request's own from.
    pos_ = requests_.front().from;
    for (const Request& r : requests_) pos_ = std::min(pos_, r.from);
}

void Connection::answerInfo(const std::vector<std::string_view>& words)
{
    // A level is only looked for with exactly one argument; otherwise Id is used, and infoPackets
    // is told the level was not understood.
    const auto level = words.size() == 2 ? parseInfoLevel(words[1]) : std::nullopt;
    const std::string xml = infoDocument(level.value_or(InfoLevel::Id), info_, source_, now_);
    for (std::string& p : infoPackets(xml, !level, now_)) queue(std::move(p));
}

bool Connection::fill(std::string& out, std::size_t budget)
{
    int reads = 0;
    bool answered = false;
    while (!wantsClose() && out.size() < budget) {
        if (!pending_.empty()) {
            // Kept in step, so that queue() weighs maxPending against unsent bytes only.
            pendingBytes_ -= pending_.front().size();
            out += pending_.front();
            pending_.pop_front();
            continue;
        }
        // The next request only once the answer before it is taken, and
        // one a fill.
        if (!answered) {
            if (auto text = takeLine()) {
                answered = true;
                if (!wantsClose()) line(*text);
                continue;
            }
        }
        if (state_ != State::Streaming) break;
        if (reads >= kReadsPerFill) break;
        const std::uint64_t oldest = source_.oldest();
        // Records overwritten before the stream reached them count as skipped, e.g. pos_ 100 and
        // oldest 150 add 50.
        if (pos_ < oldest) {
            skipped_ += oldest - pos_;
            pos_ = oldest;
        }
        if (pos_ >= source_.next()) {
            // What a FETCH asked for is what was held: it ends here.
            bool fetching = false;
            // When caught up, every fetch request is done. END comes only when every request is
            // done, so DATA requests beside them keep the stream going.
            for (Request& r : requests_) {
                if (!r.fetch) continue;
                r.done = true;
                fetching = true;
            }
            if (fetching && allDone()) {
                state_ = State::Finished;
                queue("END");
                // Goes round again so the END goes out in this fill.
                continue;
            }
            break;
        }
        // pos_ moves before the read, so an unreadable seq is counted and passed, not tried again.
        const std::uint64_t seq = pos_++;
        ++reads;
        const auto p = source_.read(seq);
        if (!p) {
            ++skipped_;
            continue;
        }
        if (accept(*p, seq)) {
            char header[9];
            // E.g. seq 300 gives "SL00012C". The buffer holds 9 for snprintf's terminator, and
            // only the 8 characters are sent.
            std::snprintf(header, sizeof header, "SL%06X",
                          static_cast<unsigned>(seq & (kSequenceModulus - 1)));
            out.append(header, 8);
            out.append(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size());
            if (packets_ == 0) beginSeq_ = seq;
            currentSeq_ = seq;
            ++packets_;
            bytes_ += 8 + p->bytes.size();
        }
        // accept() can finish requests by their end time, so this is checked after each record.
        if (allDone()) {
            state_ = State::Finished;
            queue("END");
        }
    }
    // True when there is more to do now: answers queued, a line waiting, or records past pos_.
    return !wantsClose() && (!pending_.empty() || wholeLineWaits() ||
                             (state_ == State::Streaming && pos_ < source_.next()));
}

bool Connection::accept(const Packet& p, std::uint64_t seq)
{
    bool send = false;
    // Every request is gone through, even once one wants the record, since each keeps its own
    // end-time tracking.
    for (Request& r : requests_) {
        if (r.done || seq < r.from) continue;
        if (!globMatch(r.station, p.station) || !globMatch(r.network, p.network)) continue;
        if (!selected(r.selectors, p.location, p.channel, 'D')) continue;
        // The end time is kept per location and channel: a stream ends with its first record
        // starting after end, and the request is done when every stream it has seen has ended.
        // E.g. seen HHZ and HHN: a late HHZ ends one of two, and a later HHN finishes the request.
        if (r.end) {
            const StreamKey key{p.location, p.channel};
            if (std::find(r.seen.begin(), r.seen.end(), key) == r.seen.end()) r.seen.push_back(key);
            if (std::find(r.ended.begin(), r.ended.end(), key) != r.ended.end()) continue;
            if (p.start > *r.end) {
                r.ended.push_back(key);
                r.done = r.ended.size() == r.seen.size();
                continue;
            }
        }
        // Records that end before begin are not sent.
        if (r.begin && p.end < *r.begin) continue;
        send = true;
    }
    return send;
}

bool Connection::allDone() const
{
    return std::all_of(requests_.begin(), requests_.end(), [](const Request& r) { return r.done; });
}

void Connection::tick(std::int64_t now)
{
    if (wantsClose()) return;
    now_ = now;
    const Limits& l = info_.limits;
    const auto seconds = [](std::int64_t micros) {
        return std::to_string(micros / kMicrosPerSecond) + " s";
    };
    // One reason at most: never spoke, then a line left unfinished, then idle. Idleness counts
    // only before streaming.
    if (!spoke_ && now - connectedAt_ >= l.silentFor)
        close("said nothing for " + seconds(l.silentFor));
    else if (!input_.empty() && !wholeLineWaits() && now - lineStartedAt_ >= l.partialLineFor)
        close("left a command unfinished for " + seconds(l.partialLineFor));
    else if (spoke_ && state_ != State::Streaming && now - lastInput_ >= l.idleFor)
        close("was idle for " + seconds(l.idleFor));
    if (wantsClose() || state_ != State::Streaming) return;

    // A stream of nothing holds a slot: a packet sent since the last tick
    // clears it, else the streams the source holds at its ends judge it
    // (none yet: nothing to judge by).
    const bool sent = packets_ != packetsAtTick_;
    packetsAtTick_ = packets_;
    if (sent) {
        unmatchedSince_.reset();
        return;
    }
    // The first tick with nothing matched only starts the clock; a later one closes once
    // unmatchedFor has passed.
    const auto& streams = streamsNow(info_, source_, now).names;
    if (streams.empty() || asksForSomething(streams))
        unmatchedSince_.reset();
    else if (!unmatchedSince_)
        unmatchedSince_ = now;
    else if (now - *unmatchedSince_ >= l.unmatchedFor)
        close("asked for no stream this server holds, for " + seconds(l.unmatchedFor));
}

bool Connection::asksForSomething(const std::vector<StreamName>& streams) const
{
    for (const Request& r : requests_) {
        // Finished requests ask for nothing; the others match by station, network and their
        // patterns, as data records.
        if (r.done) continue;
        for (const StreamName& s : streams)
            if (globMatch(r.station, s.station) && globMatch(r.network, s.network) &&
                selected(r.selectors, s.location, s.channel, 'D'))
                return true;
    }
    return false;
}

ClientView Connection::view() const
{
    ClientView v;
    v.host = peer_.host;
    v.port = peer_.port;
    v.connectedAt = connectedAt_;
    v.streaming = state_ == State::Streaming;
    v.endOfData = state_ == State::Finished;
    v.beginSeq = beginSeq_;
    v.currentSeq = currentSeq_;
    v.packets = packets_;
    v.bytes = bytes_;
    v.skipped = skipped_;
    // Before streaming without STATION, the request is still in uni_, not yet in requests_.
    const auto& requests =
        state_ == State::Negotiating && !multi_ ? std::vector<Request>{uni_} : requests_;
    for (const Request& r : requests) {
        v.windowed = v.windowed || r.begin || r.end;
        for (const Selector& s : r.selectors) v.selectors.push_back(s.text);
    }
    return v;
}

void Connection::reply(bool ok, const char* code, const char* text)
{
    // In batch mode neither OK nor ERROR is sent.
    if (batch_) return;
    if (ok) {
        queue("OK\r\n");
    } else if (extReply_) {
        queue(std::string("ERROR\r") + code + " " + text + "\r\n");
    } else {
        queue("ERROR\r\n");
    }
}

void Connection::bad(const char* code, const char* text)
{
    reply(false, code, text);
    // Counted here; a good command resets the count in its own branch.
    if (++badInARow_ >= info_.limits.maxBadCommands)
        close("sent " + std::to_string(badInARow_) + " bad commands in a row");
}

void Connection::queue(std::string unit)
{
    pendingBytes_ += unit.size();
    pending_.push_back(std::move(unit));
    // The unit stays queued; the connection is closed once unsent answers go over maxPending.
    if (pendingBytes_ > info_.limits.maxPending)
        close("asked for an answer of " + std::to_string(pendingBytes_) + " bytes, over " +
              std::to_string(info_.limits.maxPending));
}

void Connection::close(std::string reason)
{
    if (closeReason_.empty()) closeReason_ = std::move(reason);
}

}  // namespace kalvex::seedlink
