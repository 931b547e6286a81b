// The SeedLink server's protocol without a socket: command scripts as the
// field's clients send them, against exact replies and packets; INFO read
// back with libmseed and parsed by Qt's XML reader, not by anything of ours.
#include <gtest/gtest.h>
#include <libmseed.h>

#include <QString>
#include <QXmlStreamReader>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fakes/record_ring.h"
#include "seedlink/connection.h"
#include "seedlink/info.h"
#include "seedlink/parse.h"

namespace kalvex::seedlink {
namespace {

using testing::RecordRing;
// Drives a SeedLink Connection through its receive, fill, tick, room and view calls, with no
// socket between the test and the server. A Client helper queues what the client wrote and feeds
// it in whenever the connection has room. split cuts the bytes produced back into reply lines,
// 520-byte data packets, INFO packets and END. Each test fills a RecordRing with records at known
// times, runs a script and compares the result against tokens built with packets and join. INFO
// answers are unpacked with libmseed, and their XML is parsed into an Element tree by
// QXmlStreamReader.
constexpr std::int64_t kSecond = kMicrosPerSecond;

// 2026-12-15 12:00:00 UTC.
const std::int64_t kT0 = [] {
    using namespace std::chrono;
    // Whole days since the epoch plus twelve hours, in microseconds. This is the default "now" of
    // every connection and the start time of the first records pushed.
    const sys_days day{year{2026} / December / 15};
    return duration_cast<microseconds>((day + hours{12}).time_since_epoch()).count();
}();

// The HELLO reply's first line, compared byte for byte, so it must change whenever the server's
// version text does.
const char* const kHelloLine = "SeedLink v3.1 (Kalvex 0.1.0) :: SLPROTO:3.1 CAP";
// The HELLO reply's second line; the INFO test replaces it with text that needs XML escaping.
const char* const kDescription = "Kalvex test station";

// What came out, unit by unit: reply lines as their text, data packets as
// "SL" and their six digits (with the ring's own number of the record in
// `records`), INFO packets as "INFO*" / "INFO" (kept whole in `info`), and
// "END". A packet cut short or bytes of no unit end it with "<junk>".
struct Output {
    // Every unit in the order it came, data and INFO packets included.
    std::vector<std::string> tokens;
    // One entry per data packet only, never for INFO packets, so its indices line up with data
    // packets and not with tokens.
    std::vector<std::uint64_t> records;
    // Whole 520-byte INFO packets, header included, as readInfo expects them.
    std::vector<std::string> info;
};

// Walks the stream from its front. A packet is an 8-byte header plus a 512-byte record. A data
// packet's token is its first eight bytes, "SL" and six hex digits. Its ring number is read
// big-endian from the record's last eight bytes, offsets 512 to 519 of the packet.
Output split(std::string_view out)
{
    Output o;
    while (!out.empty()) {
        // Must be tested before plain "SL", since INFO packets start with "SL" too and would
        // otherwise be read as data.
        if (out.substr(0, 6) == "SLINFO") {
            // A packet cut short stops the walk; the leftover bytes then turn into "<junk>" below.
            if (out.size() < 520) break;
            // Byte 7 is '*' while more packets of the same INFO answer follow, and a space on the
            // last one.
            o.tokens.push_back(out[7] == '*' ? "INFO*" : "INFO");
            o.info.emplace_back(out.substr(0, 520));
            out.remove_prefix(520);
        } else if (out.substr(0, 2) == "SL") {
            if (out.size() < 520) break;
            o.tokens.emplace_back(out.substr(0, 8));
            // Shifting in eight bytes, first byte highest: bytes 00 … 00 07 give 7.
            std::uint64_t seq = 0;
            for (int i = 0; i < 8; ++i)
                seq = (seq << 8) | static_cast<unsigned char>(out[8 + 504 + i]);
            o.records.push_back(seq);
            out.remove_prefix(520);
        } else if (out.substr(0, 3) == "END") {
            o.tokens.emplace_back("END");
            out.remove_prefix(3);
        } else {
            // Only CRLF ends a reply line. An extended reply such as "ERROR\rARGUMENTS bad
            // selector" keeps its bare CR inside one token. Text with no CRLF at all ends the walk
            // as junk.
            const auto eol = out.find("\r\n");
            if (eol == std::string_view::npos) break;
            o.tokens.emplace_back(out.substr(0, eol));
            out.remove_prefix(eol + 2);
        }
    }
    // Anything not consumed, whether a short packet or an unended line, shows as one final
    // "<junk>" token.
    if (!out.empty()) o.tokens.emplace_back("<junk>");
    return o;
}

// Expected data tokens for ring numbers, as the server prints them: only the low 24 bits, as six
// uppercase hex digits. For example, 10 gives "SL00000A" and 0x1000005 gives "SL000005".
std::vector<std::string> packets(std::initializer_list<unsigned> seqs)
{
    std::vector<std::string> t;
    for (const unsigned s : seqs) {
        char text[9];
        std::snprintf(text, sizeof text, "SL%06X", s & 0xFFFFFF);
        t.emplace_back(text);
    }
    return t;
}

// Takes the first list by value and appends the second. Nested calls build a whole expected
// sequence, such as the hello lines, then the OKs, then the packets.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// XX and KALVX are the network and station that STATION commands must match.
ServerInfo testServer()
{
    ServerInfo info;
    info.network = "XX";
    info.station = "KALVX";
    info.description = kDescription;
    info.software = "Kalvex 0.1.0";
    info.organisation = "Kalvex tests";
    // One hour before T0, which INFO must report as the started attribute.
    info.started = kT0 - 3600 * kSecond;
    return info;
}

// Six records: HHZ, HHN, HHE at T0, then again a second later.
void fillSixRecords(RecordRing& ring)
{
    // Ring order gives numbers 1 to 6: HHZ, HHN, HHE are 1, 2, 3 at T0, and 4, 5, 6 a second
    // later. So "SELECT HHZ" streams 1 and 4.
    for (int k = 0; k < 2; ++k)
        for (const char* c : {"HHZ", "HHN", "HHE"}) ring.push("00", c, kT0 + k * kSecond);
}

// A client and a transport: what the client sent waits, as in the kernel,
// until the connection has room for it, and is read before every fill.
class Client {
public:
    // The connection gets a fixed peer host and port, which view() later reports back; now is its
    // start time for the timers.
    Client(const ServerInfo& info, const RecordSource& source, std::int64_t now = kT0)
        : connection(info, source, {"127.0.0.1", 40000}, now)
    {
    }

    // The script in one write, then everything the connection has ready.
    Output say(std::string_view bytes, std::int64_t now = kT0)
    {
        send(bytes, now);
        return drain();
    }

    // Appends to the pending queue and stores the time for later reads. Then it hands over at once
    // whatever the connection has room for.
    void send(std::string_view bytes, std::int64_t now = kT0)
    {
        kernel_ += bytes;
        now_ = now;
        read();
    }

    // One read and one fill, as the transport does each turn; true when
    // the connection has more.
    bool turn(std::string& out, std::size_t budget = 1 << 16)
    {
        // Reading first lets a command held back by the previous fill, which had left no room, be
        // taken this turn.
        read();
        // fill's second argument is a size limit on out, so budget counts bytes beyond what out
        // already holds.
        const bool more = connection.fill(out, out.size() + budget);
        // Also true while input is still queued and the connection now has room, so drain goes on
        // until output and queued input are both used up.
        return more || (!kernel_.empty() && connection.room() > 0);
    }

    Output drain()
    {
        std::string out;
        // Every turn appends to the same string, so split sees the whole stream at once.
        while (turn(out)) {
        }
        return split(out);
    }

    Connection connection;

private:
    // receive returns how many bytes it took; only those leave the queue, and the rest waits for
    // room.
    void read() { kernel_.erase(0, connection.receive(kernel_, now_)); }

    std::string kernel_;
    // The time passed with each read; it is set by the last send.
    std::int64_t now_ = kT0;
};

// Escapes CR and LF so that scripts shown by SCOPED_TRACE stay on one readable line.
std::string printable(std::string s)
{
    std::string out;
    for (const char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

class SeedLinkTest : public ::testing::Test {
protected:
    // Every test in this fixture starts with the six records numbered 1 to 6.
    void SetUp() override { fillSixRecords(ring); }
    RecordRing ring;
    ServerInfo info = testServer();
};

TEST_F(SeedLinkTest, ClientScriptsGetExactRepliesAndPackets)
{
    const std::vector<std::string> hello = {kHelloLine, kDescription};
    struct Case {
        const char* client;
        const char* script;
        std::vector<std::string> expected;
    };
    // Without STATION the connection serves one station: DATA gets no reply and streams at once.
    // After STATION, every command is answered and END starts the stream. BATCH silences every
    // later reply, errors included. Two STATION requests each keep their own selector and start:
    // HHZ from 4 gives 4, HHN from 1 gives 2 and 5, merged in ring order as 2, 4, 5. Once data
    // flows, the later DATA, SELECT, HELLO and FOO get nothing.
    const Case cases[] = {
        {"libslink 4, all stations", "HELLO\r\nCAPABILITIES EXTREPLY\r\nSELECT 00HHZ\r\nDATA 1\r\n",
         join(join(hello, {"OK", "OK"}), packets({1, 4}))},
        {"libslink 4, resuming", "HELLO\r\nCAPABILITIES EXTREPLY\r\nDATA 5\r\n",
         join(join(hello, {"OK"}), packets({5, 6}))},
        {"libslink 4, multi-station",
         "HELLO\r\nCAPABILITIES EXTREPLY\r\nSTATION KALVX XX\r\nSELECT HH?\r\nDATA 4\r\nEND\r\n",
         join(join(hello, {"OK", "OK", "OK", "OK"}), packets({4, 5, 6}))},
        {"slarchive, CR only",
         "HELLO\rCAPABILITIES SLPROTO:3.1 CAP EXTREPLY NSWILDCARD BATCH\rSTATION KALVX XX\r"
         "DATA 000005\rEND\r",
         join(join(hello, {"OK", "OK", "OK"}), packets({5, 6}))},
        {"ObsPy", "HELLO\rSTATION  KALVX XX\rSELECT 00HH?.D\rDATA 0x5\rEND\r",
         join(join(hello, {"OK", "OK", "OK"}), packets({5, 6}))},
        {"any case, LF only", "hello\nstation kalvx xx\nselect 00hhn\ndata 1\nend\n",
         join(join(hello, {"OK", "OK", "OK"}), packets({2, 5}))},
        {"batch", "BATCH\r\nSTATION KALVX XX\r\nSELECT HHE\r\nDATA 1\r\nEND\r\n",
         join({"OK"}, packets({3, 6}))},
        {"batch hides errors too",
         "BATCH\r\nSTATION NOPE XX\r\nSTATION KALVX XX\r\nSELECT HHZZ\r\nDATA 4\r\nEND\r\n",
         join({"OK"}, packets({4, 5, 6}))},
        {"unknown station",
         "STATION NOPE XX\r\nSELECT HHZ\r\nDATA\r\nSTATION KALVX YY\r\nSTATION KALVX XX\r\n"
         "DATA 6\r\nEND\r\n",
         join({"ERROR", "ERROR", "ERROR", "ERROR", "OK", "OK"}, packets({6}))},
        {"two requests for the station, each from its own number",
         "STATION KALVX XX\r\nSELECT HHZ\r\nDATA 4\r\nSTATION KALVX XX\r\nSELECT HHN\r\n"
         "DATA 1\r\nEND\r\n",
         join({"OK", "OK", "OK", "OK", "OK", "OK"}, packets({2, 4, 5}))},
        {"no station accepted", "STATION NOPE\r\nEND\r\n", {"ERROR", "ERROR"}},
        {"station pattern, network left out", "STATION KALV?\r\nDATA 6\r\nEND\r\n",
         join({"OK", "OK"}, packets({6}))},
        {"extended replies",
         "CAPABILITIES EXTREPLY\r\nFOO\r\nSELECT HHZZ\r\nDATA G\r\n",
         {"OK", "ERROR\rUNSUPPORTED unknown command", "ERROR\rARGUMENTS bad selector",
          "ERROR\rARGUMENTS bad sequence number or time"}},
        {"plain replies", "FOO\r\nSELECT H\r\nSLPROTO 4.0\r\n", {"ERROR", "ERROR", "ERROR"}},
        {"fetch", "FETCH 5\r\n", join(packets({5, 6}), {"END"})},
        {"fetch with nothing held after", "FETCH\r\n", {"END"}},
        {"fetch, multi-station", "STATION KALVX XX\r\nFETCH 6\r\nEND\r\n",
         join({"OK", "OK"}, join(packets({6}), {"END"}))},
        {"endfetch", "STATION KALVX XX\r\nDATA 6\r\nENDFETCH\r\n",
         join({"OK", "OK"}, join(packets({6}), {"END"}))},
        {"end without a station", "SELECT HHZ\r\nEND\r\n", {"OK"}},
        {"only INFO and BYE once data flows", "DATA 6\r\nDATA 1\r\nSELECT HHZ\r\nHELLO\r\nFOO\r\n",
         packets({6})},
    };
    // A new Client per case, so no negotiation state carries from one script to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        Client client(info, ring);
        EXPECT_EQ(client.say(c.script).tokens, c.expected);
        // Errors, unknown stations and ignored commands all leave the connection open.
        EXPECT_FALSE(client.connection.wantsClose());
    }
}

TEST_F(SeedLinkTest, EachReplyAndTheHelloComeWhole)
{
    Client client(info, ring);
    // Three commands are taken in one receive; each fill below answers only the next of them.
    client.connection.receive("HELLO\r\nSELECT HHZ\r\nSELECT X\r\n", kT0);
    // The smallest budget still takes one unit whole: the clients read a
    // reply with one recv() and compare it exactly.
    std::string out;
    // A limit of one byte is already passed by anything, yet both HELLO lines still come, because
    // a unit is never split.
    EXPECT_TRUE(client.connection.fill(out, 1));
    EXPECT_EQ(out, std::string(kHelloLine) + "\r\n" + kDescription + "\r\n");
    // ObsPy reads the version from " v" to the next space.
    const auto v = out.find(" v") + 2;
    EXPECT_EQ(out.substr(v, out.find(' ', v) - v), "3.1");
    out.clear();
    EXPECT_TRUE(client.connection.fill(out, 1));
    EXPECT_EQ(out, "OK\r\n");
    out.clear();
    // false after the last answer, since no command and no stream is left waiting.
    EXPECT_FALSE(client.connection.fill(out, 1));
    EXPECT_EQ(out, "ERROR\r\n");
}

TEST_F(SeedLinkTest, CommandsSplitAnywhereAndCrLfAcrossReadsIsOneEnd)
{
    Client client(info, ring);
    std::string out;
    const std::string script = "HELLO\r\nSTATION KALVX XX\r\nDATA 6\r\nEND\r\n";
    // One byte per receive, draining after each byte, so every command is split at every possible
    // point.
    for (const char c : script) {
        client.connection.receive(std::string_view(&c, 1), kT0);
        while (client.connection.fill(out, out.size() + 4096)) {
        }
    }
    EXPECT_EQ(split(out).tokens, join({kHelloLine, kDescription, "OK", "OK"}, packets({6})));
    // Ten line ends, each CR and LF in reads of their own: no empty line.
    Client other(info, ring);
    // Each CR ends an INFO line and its LF comes in a read of its own. That LF must not count as
    // an empty line, since ten empty lines in a row would close the connection.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(other.say("INFO ID\r").tokens, std::vector<std::string>{"INFO"});
        EXPECT_TRUE(other.say("\n").tokens.empty());
    }
    EXPECT_FALSE(other.connection.wantsClose()) << other.connection.closeReason();
}

// Requests that come in one write, as a client may pipeline them: each is
// answered in its turn, one a fill, the next only once the answer before
// it has been taken.
TEST_F(SeedLinkTest, PipelinedRequestsAreAnsweredInOrderOneAFill)
{
    const std::vector<std::string> hello = {kHelloLine, kDescription};
    struct Case {
        const char* name;
        const char* script;
        std::vector<std::vector<std::string>> fills;  // what each fill gives
    };
    // Each inner list is one turn's output. In batch mode, STATION, SELECT and DATA each still
    // take a turn but give nothing, and END then gives the packets. After BYE the turn returns
    // false, so the INFO behind it is never answered.
    const Case cases[] = {
        {"multi-station",
         "HELLO\r\nSTATION KALVX XX\r\nSELECT HHZ\r\nDATA 4\r\nEND\r\n",
         {hello, {"OK"}, {"OK"}, {"OK"}, packets({4})}},
        {"CR only",
         "HELLO\rSTATION KALVX XX\rDATA 000005\rEND\r",
         {hello, {"OK"}, {"OK"}, packets({5, 6})}},
        {"batch: a turn each, answered or not",
         "BATCH\r\nSTATION KALVX XX\r\nSELECT HHE\r\nDATA 1\r\nEND\r\n",
         {{"OK"}, {}, {}, {}, packets({3, 6})}},
        {"INFO three times", "INFO ID\r\nINFO ID\r\nINFO ID\r\n", {{"INFO"}, {"INFO"}, {"INFO"}}},
        {"INFO after the data began",
         "DATA 5\r\nINFO ID\r\nINFO ID\r\n",
         {packets({5, 6}), {"INFO"}, {"INFO"}}},
        {"an empty line is a turn", "HELLO\r\n\nFOO\n", {hello, {}, {"ERROR"}}},
        {"BYE ends it; what follows is not read", "INFO ID\r\nBYE\r\nINFO ID\r\n", {{"INFO"}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(info, ring);
        client.send(c.script);
        std::vector<std::vector<std::string>> fills;
        bool more = true;
        // The loop stops on the first turn that returns false, and that turn's output is still
        // recorded; this is where the BYE case's trailing empty list comes from.
        while (more) {
            std::string out;
            more = client.turn(out);
            fills.push_back(split(out).tokens);
        }
        EXPECT_EQ(fills, c.fills);
    }
}

TEST_F(SeedLinkTest, SelectorsPickStreams)
{
    struct Case {
        std::vector<const char*> selectors;
        std::vector<unsigned> expected;
    };
    // Each selector is sent as its own SELECT, answered OK, and then DATA 1 streams the numbers
    // that match. "00HH?.D" with "!00HHN" leaves HHZ and HHE, which are 1, 3, 4 and 6. "--HHZ"
    // asks for a location the records lack. "00" alone matches every channel. "HHZ.E" asks for a
    // type other than D, so nothing matches.
    const Case cases[] = {
        {{}, {1, 2, 3, 4, 5, 6}},
        {{"HHZ"}, {1, 4}},
        {{"hhz"}, {1, 4}},
        {{"H?Z"}, {1, 4}},
        {{"!HHZ"}, {2, 3, 5, 6}},
        {{"00HH?.D", "!00HHN"}, {1, 3, 4, 6}},
        {{"HHZ", "HHE"}, {1, 3, 4, 6}},
        {{"--HHZ"}, {}},
        {{"00"}, {1, 2, 3, 4, 5, 6}},
        {{"00.D"}, {1, 2, 3, 4, 5, 6}},
        {{"!00"}, {}},
        {{"HHZ.E"}, {}},
        {{"10HHZ"}, {}},
    };
    for (const Case& c : cases) {
        std::string script;
        std::vector<std::string> expected;
        for (const char* s : c.selectors) {
            script += std::string("SELECT ") + s + "\r\n";
            expected.emplace_back("OK");
        }
        SCOPED_TRACE(printable(script));
        for (const unsigned s : c.expected) expected.push_back(packets({s})[0]);
        Client client(info, ring);
        EXPECT_EQ(client.say(script + "DATA 1\r\n").tokens, expected);
    }
    // Each malformed selector gets exactly one ERROR and streams nothing.
    for (const char* bad :
         {"HHZZ", "HHZ.X", "HHZ.", "H*Z", "0HHZ", "!", "00HHZ.DD", "H-Z", "H HZ"}) {
        SCOPED_TRACE(bad);
        Client client(info, ring);
        EXPECT_EQ(client.say(std::string("SELECT ") + bad + "\r\n").tokens,
                  std::vector<std::string>{"ERROR"});
    }
    // SELECT alone clears what came before.
    Client client(info, ring);
    // The bare SELECT drops the HHZ filter, so DATA 5 sends both 5 and 6, not only HHZ.
    EXPECT_EQ(client.say("SELECT HHZ\r\nSELECT\r\nDATA 5\r\n").tokens,
              join({"OK", "OK"}, packets({5, 6})));
}

TEST_F(SeedLinkTest, MultiStationSendsOnlyItsStation)
{
    // Records 7, 8 and 9 come a second after the last ones: another station, the same station in
    // another network, and the test's own station. The two 100 arguments are passed as they stand.
    ring.push("00", "HHZ", kT0 + 2 * kSecond, 100, 100, "OTHER", "XX");
    ring.push("00", "HHZ", kT0 + 2 * kSecond, 100, 100, "KALVX", "YY");
    ring.push("00", "HHZ", kT0 + 2 * kSecond);
    Client multi(info, ring);
    // Only record 9 matches both station and network, so 6 and 9 are sent.
    EXPECT_EQ(multi.say("STATION KALVX XX\r\nDATA 6\r\nEND\r\n").tokens,
              join({"OK", "OK"}, packets({6, 9})));
    Client all(info, ring);
    // Without STATION, DATA sends every record from 6 on, whatever its station or network.
    EXPECT_EQ(all.say("DATA 6\r\n").tokens, packets({6, 7, 8, 9}));
}

TEST(SeedLinkResume, LastPlusOneAfterARestartAndAcrossTheWrap)
{
    const ServerInfo info = testServer();
    struct Case {
        std::uint64_t first;  // the ring's oldest record
        const char* request;
        std::vector<std::uint64_t> expected;
    };
    // 2^24, one past the largest six-digit number.
    const std::uint64_t w = 0x1000000;
    // The ring holds first to first + 4. A request's number is cut to 24 bits and matched to the
    // held record with the same low bits. With first = w - 3, "FFFFFF" picks w - 1, while
    // "1000000" and "0x1000000" both cut to 0 and pick w. "FFFFFC" names w - 4, which is not held,
    // so streaming starts at the oldest record. With first = 5w + 10, "00000B" picks 5w + 11.
    const Case cases[] = {
        {1, "DATA 4", {4, 5}},
        {1, "DATA 000004", {4, 5}},
        {1, "DATA 0x4", {4, 5}},
        {1, "data 0X04", {4, 5}},
        {1, "DATA 6", {}},                      // the next to come: nothing yet
        {w - 3, "DATA 1000000", {w, w + 1}},    // libslink 4: seq + 1, unmasked
        {w - 3, "DATA 000000", {w, w + 1}},     // libslink 2.7: masked
        {w - 3, "DATA 0x1000000", {w, w + 1}},  // ObsPy: hex(seq + 1)
        {w - 3, "DATA FFFFFF", {w - 1, w, w + 1}},
        {w - 3, "DATA fffffe", {w - 2, w - 1, w, w + 1}},
        {w - 3, "DATA FFFFFC", {w - 3, w - 2, w - 1, w, w + 1}},  // gone: from the oldest
        {5 * w + 10, "DATA 00000B", {5 * w + 11, 5 * w + 12, 5 * w + 13, 5 * w + 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // The ring's numbering starts at first instead of 1.
        RecordRing ring(c.first);
        for (int i = 0; i < 5; ++i) ring.push("00", "HHZ", kT0 + i * kSecond);
        // Each case a new connection on the ring, as after a restart.
        Client after(info, ring);
        const Output o = after.say(std::string(c.request) + "\r\n");
        EXPECT_EQ(o.records, c.expected);
        // Each token shows the low 24 bits of the full number, so packets() with the masked value
        // must match it.
        for (std::size_t i = 0; i < o.records.size(); ++i)
            EXPECT_EQ(o.tokens[i], packets({static_cast<unsigned>(o.records[i])})[0]);
    }
}

TEST_F(SeedLinkTest, AClientCaughtUpGetsEachNewRecordOnce)
{
    Client client(info, ring);
    // Already at the newest record once 6 is sent.
    const Output first = client.say("DATA 5\r\n");
    EXPECT_EQ(first.records, (std::vector<std::uint64_t>{5, 6}));
    // Nothing is repeated when nothing new has come.
    EXPECT_TRUE(client.drain().tokens.empty());
    ring.push("00", "HHZ", kT0 + 2 * kSecond);
    ring.push("00", "HHN", kT0 + 2 * kSecond);
    EXPECT_EQ(client.drain().records, (std::vector<std::uint64_t>{7, 8}));
    EXPECT_TRUE(client.drain().tokens.empty());
}

TEST_F(SeedLinkTest, DataWithATimeTrustsTheNumberOnlyWhereTheRecordsAgree)
{
    struct Case {
        const char* name;
        const char* request;
        std::size_t dropped;  // oldest records gone before the request
        std::vector<std::string> expected;
    };
    // Multi-station, so that the request itself is answered.
    const std::vector<std::string> ok = {"OK", "OK"};
    // Record 4 is HHZ at T0 plus one second. When the time given agrees with the record before the
    // number, or with the numbered record itself, the number decides. When it agrees with neither,
    // or the number is gone, records ending at or after the time are sent. Records at T0 end
    // before T0 plus one second, so 4, 5 and 6 remain. A second time bounds the stream and ends it
    // with END.
    const Case cases[] = {
        // libslink sends last + 1 and the time of the last it had (record 4).
        {"last one's time", "DATA 5 2026,12,15,12,00,01", 0, join(ok, packets({5, 6}))},
        {"last one's time, a second before", "DATA 4 2026,12,15,12,00,00", 0,
         join(ok, packets({4, 5, 6}))},
        {"named one's time", "DATA 4 2026,12,15,12,00,01", 0, join(ok, packets({4, 5, 6}))},
        // Numbers from another ring: the time decides, records ending at or after it.
        {"numbers disagree", "DATA 2 2026,12,15,12,00,01", 0, join(ok, packets({4, 5, 6}))},
        {"number gone", "DATA 2 2026,12,15,12,00,00", 3, join(ok, packets({4, 5, 6}))},
        {"with an end", "DATA 1 2026,12,15,12,00,00 2026,12,15,12,00,00", 0,
         join(ok, join(packets({1, 2, 3}), {"END"}))},
        {"bad time", "DATA 5 2026,12,15,12,00", 0, {"OK", "ERROR"}},
        {"too many words", "DATA 5 2026,12,15,12,00,00 2026,12,15,12,00,01 X", 0, {"OK", "ERROR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ring per case, because dropOldest changes it.
        RecordRing r;
        fillSixRecords(r);
        r.dropOldest(c.dropped);
        Client client(info, r);
        EXPECT_EQ(client.say(std::string("STATION KALVX\r\n") + c.request + "\r\nEND\r\n").tokens,
                  c.expected);
    }
}

TEST_F(SeedLinkTest, ResumingAfterARestartLosesAndRepeatsNothing)
{
    std::uint64_t last = 0;
    {
        Client before(info, ring);
        // Records 1 to 6 all stream, so last is 6.
        last = before.say("DATA 1\r\n").records.back();
    }
    // The recorder is down while two records come; its ring keeps them.
    ring.push("00", "HHZ", kT0 + 2 * kSecond);
    ring.push("00", "HHN", kT0 + 2 * kSecond);
    const ServerInfo restarted = testServer();
    // A new connection a minute later, on the same ring holding 7 and 8.
    Client after(restarted, ring, kT0 + 60 * kSecond);
    char request[32];
    // Unpadded uppercase hex of last + 1, here "DATA 7".
    std::snprintf(request, sizeof request, "DATA %llX\r\n",
                  static_cast<unsigned long long>(last + 1));
    // Exactly the two records that came while no client was connected, with no repeat of 6.
    EXPECT_EQ(after.say(request).records, (std::vector<std::uint64_t>{7, 8}));
}

class SeedLinkTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ten seconds of three channels: thirty records, where second k holds numbers 3k + 1 to 3k
        // + 3.
        for (int k = 0; k < 10; ++k)
            for (const char* c : {"HHZ", "HHN", "HHE"}) ring.push("00", c, kT0 + k * kSecond);
    }
    // The records of second k, in the ring's order.
    static std::vector<std::string> second(int k)
    {
        // For k = 3 this gives 10, 11 and 12.
        const auto s = static_cast<unsigned>(3 * k + 1);
        return packets({s, s + 1, s + 2});
    }
    RecordRing ring;
    ServerInfo info = testServer();
};

TEST_F(SeedLinkTimeTest, TimeWindowsSendWhatOverlapsAndEndOnceEveryStreamIsPast)
{
    struct Case {
        const char* script;
        std::vector<std::string> expected;
    };
    // A window sends records that overlap it, so "03 to 05" includes second 5, and "08.5" still
    // includes second 8. END comes only when the end lies within the ring. An end past the newest
    // records, or a window with no end, sends no END. Under SELECT HHZ, 22 is 3·7 + 1. The
    // multi-station case sends 10 and 13, HHZ at 3 s and 4 s. The bad forms are an end before the
    // start, a missing time, five fields, an impossible day, hour 24, trailing text, and a dot
    // with no digits.
    const Case cases[] = {
        {"TIME 2026,12,15,12,00,03 2026,12,15,12,00,05\r\n",
         join(join(join(second(3), second(4)), second(5)), {"END"})},
        {"TIME 2026,12,15,12,00,08\r\n", join(second(8), second(9))},
        {"TIME 2026,12,15,12,00,08.5\r\n", join(second(8), second(9))},
        {"TIME 2026,12,15,12,00,09 2026,12,15,12,00,30\r\n", second(9)},
        {"SELECT HHZ\r\nTIME 2026,12,15,12,00,07 2026,12,15,12,00,07\r\n",
         {"OK", "SL000016", "END"}},
        {"STATION KALVX XX\r\nSELECT HHZ\r\nTIME 2026,12,15,12,00,03 2026,12,15,12,00,04\r\n"
         "END\r\n",
         {"OK", "OK", "OK", "SL00000A", "SL00000D", "END"}},
        {"TIME 2026,12,15,12,00,05 2026,12,15,12,00,04\r\n", {"ERROR"}},
        {"TIME\r\n", {"ERROR"}},
        {"TIME 2026,12,15,12,00\r\n", {"ERROR"}},
        {"TIME 2026,02,30,00,00,00\r\n", {"ERROR"}},
        {"TIME 2026,12,15,24,00,00\r\n", {"ERROR"}},
        {"TIME 2026,12,15,12,00,00x\r\n", {"ERROR"}},
        {"TIME 2026,12,15,12,00,00.\r\n", {"ERROR"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.script));
        Client client(info, ring);
        EXPECT_EQ(client.say(c.script).tokens, c.expected);
    }
}

TEST_F(SeedLinkTimeTest, AWindowReachingPastTheRingEndsWhenLaterRecordsCome)
{
    Client client(info, ring);
    // The window ends at 10 s, past the ring's newest records, so only second 9 comes and no END.
    EXPECT_EQ(client.say("TIME 2026,12,15,12,00,09 2026,12,15,12,00,10\r\n").tokens, second(9));
    // Late, and before the window.
    ring.push("00", "HHN", kT0 + 2 * kSecond);
    EXPECT_TRUE(client.drain().tokens.empty());
    // Record 32 (HHZ at 10 s) overlaps the window's end and is sent. Record 33 (HHZ at 11 s) lies
    // past it.
    ring.push("00", "HHZ", kT0 + 10 * kSecond);
    ring.push("00", "HHZ", kT0 + 11 * kSecond);
    // No END yet, since HHN and HHE have nothing past the end.
    EXPECT_EQ(client.drain().tokens, packets({32}));
    ring.push("00", "HHN", kT0 + 11 * kSecond);
    EXPECT_TRUE(client.drain().tokens.empty());
    // With HHN at 11 s as record 34 and HHE as record 35, every stream has passed the end, so END
    // comes.
    ring.push("00", "HHE", kT0 + 11 * kSecond);
    EXPECT_EQ(client.drain().tokens, std::vector<std::string>{"END"});
    ring.push("00", "HHE", kT0 + 10 * kSecond);
    EXPECT_TRUE(client.drain().tokens.empty());
}

// An INFO answer: its packets' flags, each record read by libmseed, the
// text joined.
struct InfoAnswer {
    // The text of every record, joined in order.
    std::string xml;
    // The channel of the last record read.
    std::string channel;
    // Turns false as soon as any packet's header is wrong for its place in the answer.
    bool flagsRight = true;
};

InfoAnswer readInfo(const std::vector<std::string>& packets)
{
    InfoAnswer a;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const bool last = i + 1 == packets.size();
        // Every packet but the last must be "SLINFO *", and the last "SLINFO  ".
        a.flagsRight = a.flagsRight && packets[i].substr(0, 8) == (last ? "SLINFO  " : "SLINFO *");
        std::string record = packets[i].substr(8);
        MSRecord* msr = nullptr;
        // The arguments are the 512-byte buffer, a record length of 512, unpacking of the data
        // turned on, and no verbosity, so datasamples holds the ASCII text.
        EXPECT_EQ(msr_parse(record.data(), 512, &msr, 512, 1, 0), MS_NOERROR);
        // A failed parse is already reported by the check above; the loop just skips that packet.
        if (!msr) continue;
        EXPECT_EQ(msr->reclen, 512);
        EXPECT_EQ(msr->encoding, DE_ASCII);
        EXPECT_EQ(std::string(msr->network), "XX");
        EXPECT_EQ(std::string(msr->station), "INFO");
        // Overwritten on each packet, so a mix of channels shows only the last one.
        a.channel = msr->channel;
        EXPECT_EQ(msr->numsamples, msr->samplecnt);
        a.xml.append(static_cast<const char*>(msr->datasamples),
                     static_cast<std::size_t>(msr->numsamples));
        msr_free(&msr);
    }
    return a;
}

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<Element> children;

    // Searches direct children only, not grandchildren, in document order.
    std::vector<const Element*> all(const std::string& child) const
    {
        std::vector<const Element*> out;
        for (const Element& e : children)
            if (e.name == child) out.push_back(&e);
        return out;
    }
    std::string operator[](const std::string& a) const
    {
        const auto it = attributes.find(a);
        return it == attributes.end() ? "<none>" : it->second;
    }
};

// The document's root, or an element named "<error>" with the reader's message.
Element parseXml(const std::string& xml)
{
    QXmlStreamReader reader(QString::fromStdString(xml));
    Element root;
    // Pointers to the elements still open, innermost last. Each points into its parent's children,
    // which gains no element while it is open. Pushing a new child only moves siblings that are
    // already closed and popped.
    std::vector<Element*> open;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            Element e;
            e.name = reader.name().toString().toStdString();
            for (const auto& a : reader.attributes())
                e.attributes[a.name().toString().toStdString()] =
                    a.value().toString().toStdString();
            // The first start element becomes the root, and everything after it nests under it.
            if (open.empty()) {
                root = std::move(e);
                open.push_back(&root);
            } else {
                open.back()->children.push_back(std::move(e));
                open.push_back(&open.back()->children.back());
            }
        } else if (reader.isEndElement()) {
            // Closing an element returns to its parent, so the next child attaches there.
            open.pop_back();
        }
    }
    // On a reader error the tree built so far is discarded, and the message comes back under
    // "message".
    if (reader.hasError())
        return {"<error>", {{"message", reader.errorString().toStdString()}}, {}};
    return root;
}

TEST_F(SeedLinkTest, InfoLevelsAreXmlInMiniSeedLogRecords)
{
    // Angle brackets, an ampersand and quotes must come back unchanged through the XML attribute.
    info.description = "Kalvex <test> & \"station\"";
    // The ring now holds 2 to 6, so begin_seq below is 000002.
    ring.dropOldest(1);
    // Becomes record 7, an HHZ record at 5 s. HHZ then runs from 1 s, record 4, which ends at 1.99
    // s, to 5.99 s, with the gap between them.
    ring.push("00", "HHZ", kT0 + 5 * kSecond);  // HHZ lacks 2..5 s: a gap
    std::vector<ClientView> clients(8);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i].host = "10.0.0." + std::to_string(i);
        clients[i].port = 50000 + static_cast<int>(i);
        clients[i].connectedAt = kT0;
        // Above 24 bits; INFO must show only the low bits, 000005.
        clients[i].currentSeq = 0x1000005;
        clients[i].selectors = {"HHZ"};
    }
    // INFO asks for the list of connections through this function each time it answers.
    info.connections = [&] { return clients; };

    for (const char* level : {"ID", "CAPABILITIES", "STATIONS", "STREAMS", "GAPS", "CONNECTIONS",
                              "ALL", "id", "NOSUCH"}) {
        SCOPED_TRACE(level);
        Client client(info, ring);
        const Output o = client.say(std::string("INFO ") + level + "\r\n");
        ASSERT_FALSE(o.info.empty());
        // Every token is an INFO packet; no reply line or data packet is mixed in.
        EXPECT_EQ(o.info.size(), o.tokens.size());
        const InfoAnswer a = readInfo(o.info);
        EXPECT_TRUE(a.flagsRight);
        const std::string l = level;
        // The unknown level is answered in channel ERR, but still as a seedlink document.
        EXPECT_EQ(a.channel, l == "NOSUCH" ? "ERR" : "INF");
        const Element root = parseXml(a.xml);
        ASSERT_EQ(root.name, "seedlink") << root["message"] << "\n" << a.xml;
        EXPECT_EQ(root["software"], "SeedLink v3.1 (Kalvex 0.1.0)");
        EXPECT_EQ(root["organization"], "Kalvex tests");
        EXPECT_EQ(root["started"], "2026/12/15 11:00:00.0000");

        const auto capabilities = root.all("capability");
        const bool wantCapabilities = l == "CAPABILITIES" || l == "ALL";
        EXPECT_EQ(capabilities.size(), wantCapabilities ? 10u : 0u);
        if (wantCapabilities) {
            EXPECT_EQ((*capabilities.front())["name"], "dialup");
            EXPECT_EQ((*capabilities.back())["name"], "info:all");
        }
        const auto stations = root.all("station");
        // A station element comes for STATIONS, STREAMS, GAPS, CONNECTIONS and ALL. It comes
        // neither for ID, in either case, nor for CAPABILITIES or the unknown level.
        const bool wantStation = !wantCapabilities && l != "ID" && l != "id" && l != "NOSUCH";
        ASSERT_EQ(stations.size(), wantStation || l == "ALL" ? 1u : 0u);
        if (stations.empty()) continue;
        const Element& s = *stations[0];
        EXPECT_EQ(s["name"], "KALVX");
        EXPECT_EQ(s["network"], "XX");
        EXPECT_EQ(s["description"], info.description);
        // The ring holds 2 to 7 here, and the expected end_seq is 000008, one past the newest
        // record.
        EXPECT_EQ(s["begin_seq"], "000002");
        EXPECT_EQ(s["end_seq"], "000008");

        const auto streams = s.all("stream");
        const bool wantStreams = l == "STREAMS" || l == "GAPS" || l == "ALL";
        ASSERT_EQ(streams.size(), wantStreams ? 3u : 0u);
        if (wantStreams) {
            // Location, then channel.
            const std::vector<std::string> names = {
                (*streams[0])["seedname"], (*streams[1])["seedname"], (*streams[2])["seedname"]};
            EXPECT_EQ(names, (std::vector<std::string>{"HHE", "HHN", "HHZ"}));
            const Element& z = *streams[2];
            EXPECT_EQ(z["location"], "00");
            EXPECT_EQ(z["type"], "D");
            // HHZ starts at record 4, since record 1 was dropped, and ends with record 7.
            EXPECT_EQ(z["begin_time"], "2026/12/15 12:00:01.0000");
            EXPECT_EQ(z["end_time"], "2026/12/15 12:00:05.9900");
            EXPECT_EQ((*streams[0])["begin_time"], "2026/12/15 12:00:00.0000");
            const auto gaps = z.all("gap");
            const bool wantGaps = l == "GAPS" || l == "ALL";
            ASSERT_EQ(gaps.size(), wantGaps ? 1u : 0u);
            if (wantGaps) {
                // The gap runs from the end of the record at 1 s to the start of the record at 5
                // s.
                EXPECT_EQ((*gaps[0])["begin_time"], "2026/12/15 12:00:01.9900");
                EXPECT_EQ((*gaps[0])["end_time"], "2026/12/15 12:00:05.0000");
                EXPECT_TRUE(streams[0]->all("gap").empty());
            }
        }
        const auto connections = s.all("connection");
        const bool wantConnections = l == "CONNECTIONS" || l == "ALL";
        ASSERT_EQ(connections.size(), wantConnections ? clients.size() : 0u);
        if (wantConnections) {
            EXPECT_GT(o.info.size(), 1u);  // past one record's 456 bytes
            const Element& c = *connections[7];
            EXPECT_EQ(c["host"], "10.0.0.7");
            EXPECT_EQ(c["port"], "50007");
            EXPECT_EQ(c["ctime"], "2026/12/15 12:00:00.0000");
            // The low 24 bits of 0x1000005.
            EXPECT_EQ(c["current_seq"], "000005");
            ASSERT_EQ(c.all("selector").size(), 1u);
            EXPECT_EQ((*c.all("selector")[0])["pattern"], "HHZ");
        }
    }
}

TEST_F(SeedLinkTest, KeepaliveInfoMidStreamLandsBetweenPackets)
{
    // Fifty-four more records, sixty in all.
    for (int k = 2; k < 20; ++k)
        for (const char* c : {"HHZ", "HHN", "HHE"}) ring.push("00", c, kT0 + k * kSecond);
    Client client(info, ring);
    client.connection.receive("DATA 1\r\n", kT0);
    std::string out;
    // A transport whose queue takes about two packets at a time.
    for (int turn = 0; turn < 60; ++turn) {
        if (turn == 3 || turn == 7) client.connection.receive("INFO ID\r\n", kT0);
        if (turn == 5) client.connection.receive("INFO STREAMS\r", kT0);
        // Each fill may run 700 bytes past what out holds. Units are whole and stop once the limit
        // is reached, so a turn gives two packets and the first INFO lands after six packets.
        if (!client.connection.fill(out, out.size() + 700)) break;
    }
    const Output o = split(out);
    // The stream ends on a whole unit, with no packet cut off.
    ASSERT_NE(o.tokens.back(), "<junk>");
    std::vector<std::uint64_t> expected;
    for (std::uint64_t s = 1; s <= 60; ++s) expected.push_back(s);
    EXPECT_EQ(o.records, expected);  // no gap, no repeat
    int answers = 0;
    std::vector<std::string> one;
    for (std::size_t i = 0; i < o.info.size(); ++i) {
        one.push_back(o.info[i]);
        // A space at byte 7 marks an answer's last packet, so the packets collected so far are
        // parsed as one document.
        if (o.info[i][7] == ' ') {
            const Element root = parseXml(readInfo(one).xml);
            EXPECT_EQ(root.name, "seedlink");
            one.clear();
            ++answers;
        }
    }
    EXPECT_EQ(answers, 3);
    // The first answer comes right after what the transport had taken.
    EXPECT_EQ(std::find(o.tokens.begin(), o.tokens.end(), "INFO") - o.tokens.begin(), 6);
    EXPECT_EQ(std::count(o.tokens.begin(), o.tokens.end(), "ERROR"), 0);
}

TEST_F(SeedLinkTest, NoErrorMidStream)
{
    Client client(info, ring);
    // Streaming has begun, so what follows is judged as mid-stream input.
    EXPECT_EQ(client.say("DATA 6\r\n").tokens, packets({6}));
    // FOO, the bad selector, the bad DATA and the bad TIME get no ERROR. The bare INFO and "INFO
    // ID EXTRA" each get one INFO packet.
    const Output o =
        client.say("FOO\r\nSELECT HHZZ\r\nDATA G\r\nINFO\r\nINFO ID EXTRA\r\nTIME x\r\n");
    EXPECT_EQ(o.tokens, (std::vector<std::string>{"INFO", "INFO"}));
    // The answer to the bare INFO is an error answer, sent in channel ERR.
    EXPECT_EQ(readInfo({o.info[0]}).channel, "ERR");
    ring.push("00", "HHZ", kT0 + 2 * kSecond);
    // The ignored commands left the stream as it was, so the next record still comes.
    EXPECT_EQ(client.drain().tokens, packets({7}));
}

TEST_F(SeedLinkTest, AbusiveInputIsDroppedWithAReason)
{
    const auto times = [](int n, const std::string& s) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string input;
        const char* reason;  // empty: stays
    };
    // 8192 bytes plus CRLF is still taken, but 8193 bytes without a line end closes. Twenty bad
    // commands or bad arguments in a row close, and any good command or an INFO keepalive resets
    // the count. Unknown stations never count. Ten empty lines in a row close, and lines of only
    // spaces count as empty.
    const Case cases[] = {
        {"a long line", std::string(8192, 'A') + "\r\n", ""},
        {"a longer line", std::string(8193, 'A'), "sent a line over 8192 bytes"},
        {"20 bad commands", times(20, "FOO\r\n"), "sent 20 bad commands in a row"},
        {"20 bad arguments", times(20, "SELECT ???????\r\n"), "sent 20 bad commands in a row"},
        {"19 bad, then a good one", times(19, "FOO\r\n") + "HELLO\r\n" + times(19, "FOO\r\n"), ""},
        {"unknown stations are no fault", times(30, "STATION NOPE XX\r\n"), ""},
        {"20 bad mid-stream", "DATA\r\n" + times(20, "FOO\r\n"), "sent 20 bad commands in a row"},
        {"keepalives in between",
         "DATA\r\n" + times(19, "FOO\r\n") + "INFO ID\r\n" + times(19, "FOO\r\n"), ""},
        {"10 empty lines", times(10, "\r\n"), "sent 10 empty lines in a row"},
        {"10 empty lines, CR only", times(10, "\r"), "sent 10 empty lines in a row"},
        {"spaces are empty too", times(10, "   \r"), "sent 10 empty lines in a row"},
        {"9 empty, a command, 9 empty", times(9, "\r\n") + "HELLO\r\n" + times(9, "\r\n"), ""},
        {"BYE", "HELLO\r\nbye\r\nHELLO\r\n", "said BYE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(info, ring);
        client.say(c.input);
        EXPECT_EQ(client.connection.closeReason(), c.reason);
        // A non-empty reason means closed: room is 0 and fill produces nothing.
        if (*c.reason) {
            // Closed: it takes and gives nothing more.
            EXPECT_EQ(client.connection.room(), 0u);
            std::string out;
            EXPECT_FALSE(client.connection.fill(out, 4096));
            EXPECT_TRUE(out.empty());
        }
    }
    // Seventeen STATION requests for the same station: the first sixteen are accepted and the
    // seventeenth is refused.
    Client many(info, ring);
    const Output o = many.say([&] {
        std::string s;
        for (int i = 0; i < 17; ++i) s += "STATION KALVX XX\r\n";
        return s;
    }());
    EXPECT_EQ(o.tokens.back(), "ERROR");
    EXPECT_EQ(std::count(o.tokens.begin(), o.tokens.end(), "OK"), 16);
}

TEST_F(SeedLinkTest, TimersDropSilentUnfinishedIdleAndAimlessClients)
{
    struct Case {
        const char* name;
        const char* said;                 // at T0 + 1 s; nullptr: nothing
        std::vector<std::int64_t> ticks;  // from T0
        const char* reason;
        bool emptyRing = false;
    };
    const std::int64_t hours100 = 100 * 3600 * kSecond;
    const char* const nothingThere = "SELECT ZZZ\r\nDATA\r\nEND\r\n";
    const char* const noSuchStream = "STATION KALVX\r\nSELECT EHZ\r\nDATA\r\nEND\r\n";
    const char* const aimless = "asked for no stream this server holds, for 60 s";
    // Times are from T0, and input, when any, comes at T0 plus one second. Silence is measured
    // from the connection's start, so it closes at 10 s. Half a command closes 10 s after it came,
    // at 11 s. A negotiating or finished client closes 60 s after its last command, at 61 s. A
    // stream that matches nothing closes at 62 s with ticks at 2 s and 62 s. A stream that
    // matches, or an empty ring, never closes.
    const Case cases[] = {
        {"silent, not yet", nullptr, {10 * kSecond - 1}, ""},
        {"silent", nullptr, {10 * kSecond}, "said nothing for 10 s"},
        {"half a command", "HEL", {11 * kSecond}, "left a command unfinished for 10 s"},
        {"half a command, not yet", "HEL", {11 * kSecond - 1}, ""},
        {"negotiating, not yet", "HELLO\r\n", {61 * kSecond - 1}, ""},
        {"negotiating, idle", "HELLO\r\n", {61 * kSecond}, "was idle for 60 s"},
        {"done fetching, idle", "FETCH\r\n", {61 * kSecond}, "was idle for 60 s"},
        {"streaming is never idle", "DATA\r\n", {2 * kSecond, hours100}, ""},
        {"streaming a stream that is there", "SELECT HHZ\r\nDATA\r\n", {2 * kSecond, hours100}, ""},
        {"streaming nothing, not yet", nothingThere, {2 * kSecond, 62 * kSecond - 1}, ""},
        {"streaming nothing", nothingThere, {2 * kSecond, 62 * kSecond}, aimless},
        {"a station's stream that is not there",
         noSuchStream,
         {2 * kSecond, 62 * kSecond},
         aimless},
        {"nothing there yet to judge by", nothingThere, {2 * kSecond, hours100}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordRing empty;
        // Only the last case reads the empty ring.
        Client client(info, c.emptyRing ? static_cast<const RecordSource&>(empty) : ring);
        // Cases with nullptr send nothing at all.
        if (c.said) client.say(c.said, kT0 + kSecond);
        for (const std::int64_t t : c.ticks) client.connection.tick(kT0 + t);
        EXPECT_EQ(client.connection.closeReason(), c.reason);
    }
    // A stream only the ring's middle holds: the packets sent clear the
    // count; once they stop, the ends judge it.
    RecordRing longRing;
    // HHX only at 3000 to 3009, far from both ends of the ring.
    for (int i = 0; i < 6000; ++i)
        longRing.push("00", i >= 3000 && i < 3010 ? "HHX" : "HHZ", kT0 + i * kSecond);
    Client middle(info, longRing);
    EXPECT_EQ(middle.say("SELECT HHX\r\nDATA 1\r\n", kT0 + kSecond).records.size(), 10u);
    // The ten packets sent keep the connection open through 62 s.
    for (const std::int64_t t : {2, 62}) {
        middle.connection.tick(kT0 + t * kSecond);
        EXPECT_EQ(middle.connection.closeReason(), "");
    }
    // Sixty seconds after the tick at 62 s, with no HHX left to send, it closes as aimless.
    middle.connection.tick(kT0 + 122 * kSecond);
    EXPECT_EQ(middle.connection.closeReason(), aimless);
}

TEST_F(SeedLinkTest, AnAnswerOverTheBoundClosesTheClient)
{
    // Caps how many bytes one answer may queue.
    info.limits.maxPending = 4096;
    // Forty default views make the CONNECTIONS answer longer than 4096 bytes, while INFO ID stays
    // well under it.
    std::vector<ClientView> many(40);
    info.connections = [&] { return many; };
    Client reader(info, ring);
    for (int i = 0; i < 20; ++i) reader.say("INFO ID\r\n");
    EXPECT_FALSE(reader.connection.wantsClose());
    reader.say("INFO CONNECTIONS\r\n");
    // rfind with position 0 tests only whether the reason starts with the text.
    EXPECT_EQ(reader.connection.closeReason().rfind("asked for an answer of ", 0), 0u)
        << reader.connection.closeReason();
}

// A flood of INFO STREAMS in one write, from one client that never takes
// an answer and from two that do: the first costs a line of input and no
// work; the others one answer a fill, the ring read once for all of them
// within the second, again only once it has grown and a second has gone.
TEST(SeedLinkFlood, PipelinedInfoIsTakenALineAtATimeAndTheRingReadOnceASecond)
{
    RecordRing ring;
    for (int i = 0; i < 6000; ++i) ring.push("00", "HHZ", kT0 + i * kSecond);
    const ServerInfo info = testServer();
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += "INFO STREAMS\r\n";

    Client stalled(info, ring);
    // receive takes at most one line plus its CRLF and stops there.
    const std::size_t taken = stalled.connection.receive(flood, kT0);
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, info.limits.maxLine + 2);
    // With an answer pending and no fill yet, the connection takes no more input.
    EXPECT_EQ(stalled.connection.room(), 0u);
    EXPECT_EQ(stalled.connection.receive(flood.substr(taken), kT0), 0u);
    // No fill has run, so the line cost no ring read.
    EXPECT_EQ(ring.reads, 0u);

    Client a(info, ring), b(info, ring);
    a.send(flood);
    b.send(flood);
    // Each client's clock is the transport's tick.
    const auto oneEach = [&](std::int64_t now) {
        for (Client* c : {&a, &b}) {
            c->connection.tick(now);
            std::string out;
            EXPECT_TRUE(c->turn(out));
            const Output o = split(out);
            EXPECT_EQ(std::count(o.tokens.begin(), o.tokens.end(), "INFO"), 1);
        }
    };
    // After six hundred answers the read count equals one pass for both clients: later answers
    // within the second reuse it.
    for (int i = 0; i < 300; ++i) oneEach(kT0);
    EXPECT_EQ(ring.reads, 2 * 2048u);  // the two ends, once
    ring.push("00", "HHZ", kT0 + 6000 * kSecond);
    for (int i = 0; i < 300; ++i) oneEach(kT0 + kSecond - 1);
    EXPECT_EQ(ring.reads, 2 * 2048u);  // grown, but within the second
    for (int i = 0; i < 300; ++i) oneEach(kT0 + kSecond);
    EXPECT_EQ(ring.reads, 2 * 2 * 2048u);  // grown and a second on: read again, once
    for (int i = 0; i < 50; ++i) oneEach(kT0 + 30 * kSecond);
    EXPECT_EQ(ring.reads, 2 * 2 * 2048u);  // not grown since: as it was
    EXPECT_FALSE(a.connection.wantsClose()) << a.connection.closeReason();
    EXPECT_FALSE(b.connection.wantsClose()) << b.connection.closeReason();
}

TEST(SeedLinkRing, AStalledClientHoldsOnlyItsBudgetAndTheRingIsReadLazily)
{
    RecordRing ring;
    for (int i = 0; i < 3000; ++i) ring.push("00", "HHZ", kT0 + i * kSecond);
    const ServerInfo info = testServer();
    Client client(info, ring);
    client.connection.receive("DATA 1\r\n", kT0);
    std::string out;
    // fill keeps adding whole packets until out reaches 4000 bytes, so it ends at most one packet
    // past it.
    EXPECT_TRUE(client.connection.fill(out, 4000));
    EXPECT_GE(out.size(), 4000u);
    EXPECT_LT(out.size(), 4000u + 520);
    // Records are read only as packets are built, one read per packet at most, plus one.
    EXPECT_LE(ring.reads, out.size() / 520 + 1);

    // A selector that matches nothing: each call reads some records and says more wait.
    Client picky(info, ring);
    picky.connection.receive("SELECT HHN\r\nDATA 1\r\n", kT0);
    ring.reads = 0;
    out.clear();
    // Counts the final call that returns false, too.
    int calls = 1;
    while (picky.connection.fill(out, 1 << 20)) {
        EXPECT_LT(ring.reads, 3000u);
        ++calls;
    }
    EXPECT_GT(calls, 1);
    // All 3000 records are read once in total, over several calls, each of which stays under 3000.
    EXPECT_EQ(ring.reads, 3000u);
    EXPECT_EQ(out, "OK\r\n");
}

TEST_F(SeedLinkTest, RecordsLostBeforeTheClientReadThemAreSkippedAndCounted)
{
    Client client(info, ring);
    client.connection.receive("SELECT HHZ\r\nDATA 1\r\n", kT0);
    std::string out;
    // A one-byte budget still gives one whole unit, here the OK.
    client.connection.fill(out, 1);  // the OK
    out.clear();
    client.connection.fill(out, 1);  // record 1
    EXPECT_EQ(split(out).records, (std::vector<std::uint64_t>{1}));
    // Drops 1 to 4, leaving 5 and 6. The pushes below add HHZ as 7 and HHN as 8.
    ring.dropOldest(4);
    for (const char* c : {"HHZ", "HHN"}) ring.push("00", c, kT0 + 2 * kSecond);
    EXPECT_EQ(client.drain().records, (std::vector<std::uint64_t>{7}));
    const ClientView v = client.connection.view();
    // The numbers between 1, the last sent, and 5, the oldest held, are counted whatever the
    // selector.
    EXPECT_EQ(v.skipped, 3u);  // 2, 3 and 4
    EXPECT_EQ(v.packets, 2u);
    EXPECT_EQ(v.beginSeq, 1u);
    EXPECT_EQ(v.currentSeq, 7u);
    EXPECT_EQ(v.bytes, 2u * 520);
    EXPECT_TRUE(v.streaming);
    EXPECT_EQ(v.selectors, std::vector<std::string>{"HHZ"});
    EXPECT_EQ(v.host, "127.0.0.1");
    EXPECT_EQ(v.port, 40000);
}

TEST(SeedLinkParse, SequenceNumbersAndTimes)
{
    struct SequenceCase {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // Hex, with an optional 0x or 0X, cut to 24 bits: "1000000" gives 0 and "123456789" gives
    // 0x456789. Empty text, a bare "0x", non-hex digits, a sign and trailing space are refused.
    const SequenceCase sequences[] = {
        {"1A", 0x1A},         {"0x1a", 0x1A},       {"0X1A", 0x1A},          {"00001a", 0x1A},
        {"1000000", 0},       {"FFFFFF", 0xFFFFFF}, {"123456789", 0x456789}, {"", std::nullopt},
        {"0x", std::nullopt}, {"G", std::nullopt},  {"-1", std::nullopt},    {"1 ", std::nullopt},
    };
    for (const auto& c : sequences) EXPECT_EQ(parseSequence(c.text), c.value) << c.text;

    struct TimeCase {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Comma fields, with unpadded fields accepted. Fractions are cut to whole microseconds, so
    // .123456789 gives 123456 µs. A leap day counts only in a leap year. Minute or second 60,
    // other separators, a trailing comma and times before the epoch are refused.
    const TimeCase times[] = {
        {"2026,12,15,12,00,00", kT0},
        {"2026,12,15,12,0,0", kT0},
        {"2026,12,15,12,00,01.25", kT0 + kSecond + kSecond / 4},
        {"2026,12,15,12,00,01.123456789", kT0 + kSecond + 123456},
        {"2024,02,29,00,00,00", 1709164800 * kSecond},
        {"1970,01,01,00,00,00", 0},
        {"2023,02,29,00,00,00", std::nullopt},
        {"2026,12,15,12,60,00", std::nullopt},
        {"2026,12,15,12,00,60", std::nullopt},
        {"2026-12-15T12:00:00", std::nullopt},
        {"2026,12,15,12,00,00,", std::nullopt},
        {"1969,12,31,23,59,59", std::nullopt},
    };
    for (const auto& c : times) EXPECT_EQ(parseTime(c.text), c.value) << c.text;
    // Four decimal places, cut rather than rounded: 123456 µs prints as .1234.
    EXPECT_EQ(formatTime(kT0 + kSecond + 123456), "2026/12/15 12:00:01.1234");
}

}  // namespace
}  // namespace kalvex::seedlink
