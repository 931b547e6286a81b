/*
 * Tests the on-disk record ring: appending and reading by sequence number, wrapping, reopening
 * after a clean close or after a crash, recovery from torn, corrupted or random file contents,
 * resizing, locking, refusal of unusable paths, lookup by time, sizing against free disk space,
 * and taking over a file left under the former name. The Written helper keeps the test's own copy
 * of every record it appends, keyed by sequence number, and rebuilds the same bytes from the
 * stream index and start time, so a crashed child's appends can be replayed with a null ring.
 * expectHolds then walks the ring's [oldest, next) range against that copy. Files are damaged in
 * place through contents, put, patch and flipByte at offsets from layout, and the tests that mount
 * tmpfs or ramfs skip unless run as root.
 */
#include "ring/ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "ring/layout.h"
#include "ring/room.h"
#include "scratch_dir.h"
#include "small_disk.h"

namespace kalvex::ring {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Three streams of one station, indexed 0 to 2 by Written::add; the third has an empty location,
// so empty fields are covered too.
const StreamId kStreams[] = {
    {"XX", "KALVX", "00", "HHZ"}, {"XX", "KALVX", "00", "HHN"}, {"XX", "KALVX", "", "LHE"}};

// The ring's file name inside whatever folder a test passes to Ring::open; the rings here all
// store records of the XX.KALVX.00 streams above.
const std::string kName = "XX.KALVX.00.ring";

// Exact file size for a ring of `capacity` slots, so tests can ask for a ring size in slots and
// then check the file's real size.
std::uint64_t sizeFor(std::uint64_t capacity)
{
    return layout::fileBytes(capacity);
}

// What the test appended, to compare the ring with. The bytes follow from
// the stream and the times, so that appends made in a child that crashed
// are told here by repeating them without a ring (`ring` null, numbered
// from `next`).
struct Written {
    // Records by the sequence number the ring gave them; ordered, so rbegin() is the newest one
    // and lower_bound finds the first still held.
    std::map<std::uint64_t, RingRecord> bySeq;
    // Number the next replayed record gets when `ring` is null; tests that replay a crashed
    // child's appends count on the child having used consecutive numbers from 1.
    std::uint64_t next = 1;

    // Builds a record of `stream` over [start, end] and appends it. Its bytes come from a
    // generator seeded by start*7+stream, so the same call always yields the same bytes with or
    // without a ring. Returns the ring's number, or `next` when the ring is null, and records it
    // either way.
    std::uint64_t add(Ring* ring, int stream, std::int64_t start, std::int64_t end)
    {
        RingRecord r{0, start, end, kStreams[stream], {}};
        std::mt19937 fill(static_cast<unsigned>(start * 7 + stream));
        for (auto& b : r.bytes) b = static_cast<std::uint8_t>(fill());
        r.seq = ring ? ring->append(r.id, start, end, r.bytes) : next;
        // Numbering resumes after whatever the ring returned, so a later null-ring call continues
        // from the ring's numbering.
        next = r.seq + 1;
        bySeq[r.seq] = r;
        return r.seq;
    }
    // `n` one-second records, the streams in turn.
    void addSeconds(Ring* ring, int n)
    {
        // Starts just past the newest record's end: the first call covers [0, 999999], then
        // [1000000, 1999999] and so on, so records never overlap in time and every one ends after
        // the one before.
        const std::int64_t from = bySeq.empty() ? 0 : bySeq.rbegin()->second.end + 1;
        for (int i = 0; i < n; ++i)
            add(ring, i % 3, from + i * 1'000'000, from + i * 1'000'000 + 999'999);
    }
};

// Compares every field, including the full record bytes, against the written copy; the ASSERT
// returns early when nothing was read.
void expectSame(const RingRecord& want, const std::optional<RingRecord>& got)
{
    ASSERT_TRUE(got.has_value()) << "seq " << want.seq;
    EXPECT_EQ(got->seq, want.seq);
    EXPECT_EQ(got->start, want.start);
    EXPECT_EQ(got->end, want.end);
    EXPECT_EQ(got->id, want.id);
    EXPECT_EQ(got->bytes, want.bytes) << "seq " << want.seq;
}

// Every seq in [oldest, next) of `ring` that `held` says: each readable and
// equal to what was written, the rest unreadable.
void expectHolds(const Ring& ring, const Written& written, const std::vector<std::uint64_t>& gone)
{
    // Only the ring's live range is checked; seqs below oldest() are dropped by design and not
    // compared.
    for (std::uint64_t s = ring.oldest(); s < ring.next(); ++s) {
        // A seq counts as lost if the test damaged it or if the test never wrote it (for example
        // numbers skipped after a crash), and either way must read as nothing.
        const bool lost = std::find(gone.begin(), gone.end(), s) != gone.end();
        const auto it = written.bySeq.find(s);
        if (lost || it == written.bySeq.end())
            EXPECT_FALSE(ring.read(s).has_value()) << "seq " << s;
        else
            expectSame(it->second, ring.read(s));
    }
}

// True if any note contains `what` as a substring, so tests match a key phrase without pinning the
// whole message.
bool mentions(const std::vector<std::string>& notes, const std::string& what)
{
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& n) { return n.find(what) != std::string::npos; });
}

std::string ringPath(const std::string& dir)
{
    return dir + "/" + kName;
}

// Whole file as bytes; an unopenable file gives an empty vector.
Bytes contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file with exactly `bytes`, truncating what was there.
void put(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// Overwrites bytes starting at `at` without truncating; the stream opens in and out mode so the
// file must already exist.
void patch(const std::string& path, std::uint64_t at, const Bytes& bytes)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// Changes one byte by XOR with 0x5a, so the value always differs from before; `at` must lie inside
// the file, or at() throws.
void flipByte(const std::string& path, std::uint64_t at)
{
    Bytes all = contents(path);
    patch(path, at, {static_cast<std::uint8_t>(all.at(at) ^ 0x5a)});
}

// Runs `work` on a ring opened in a child process that then dies by
// SIGKILL: nothing of the ring's own closing runs, as in a crash. The
// child's memory goes with it: repeat its appends on a null ring to know
// what it wrote.
void crashAfter(const std::string& dir, std::uint64_t capacity,
                const std::function<void(Ring&)>& work)
{
    // The child opens the ring itself so that the lock, the open-time writes and the appends all
    // belong to a process that dies without running destructors.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto opened = Ring::open(dir, kName, sizeFor(capacity));
        // Exit code 3 means the child could not open the ring; the parent then fails on the signal
        // check below, since the child was not killed.
        if (!opened.ring) ::_exit(3);
        work(*opened.ring);
        ::kill(::getpid(), SIGKILL);
        ::_exit(4);
    }
    // The parent only checks that the child died by SIGKILL; anything the child saw is lost, which
    // is why callers replay its work.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// A new ring in a folder that does not yet exist: the folder chain is created, the size rounds
// down to whole slots (sizeFor(8)+100 gives capacity 8 and a file of exactly sizeFor(8)), and
// numbering starts at 1.
TEST(Ring, AppendedRecordsReadBackWithTheirNumbers)
{
    testing::ScratchDir scratch;
    const std::string dir = scratch.path() + "/archive/.ring";
    auto opened = Ring::open(dir, kName, sizeFor(8) + 100);
    ASSERT_TRUE(opened.ring) << opened.error;
    Ring& ring = *opened.ring;
    EXPECT_TRUE(mentions(opened.notes, "made " + ringPath(dir)));
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_EQ(fs::file_size(ringPath(dir)), sizeFor(8));
    EXPECT_EQ(ring.oldest(), 1u);
    EXPECT_EQ(ring.next(), 1u);
    // An empty ring has oldest == next == 1, so seq 1 is not yet readable.
    EXPECT_FALSE(ring.read(1));

    Written written;
    // Six appends take seqs 1 to 6 and leave next at 7.
    written.addSeconds(&ring, 6);
    EXPECT_EQ(written.bySeq.begin()->first, 1u);
    EXPECT_EQ(ring.oldest(), 1u);
    EXPECT_EQ(ring.next(), 7u);
    expectHolds(ring, written, {});
    // Seq 0 is never a record number, and next() itself is not readable until appended.
    EXPECT_FALSE(ring.read(0));
    EXPECT_FALSE(ring.read(7));
    EXPECT_TRUE(ring.sync());
    EXPECT_EQ(ring.error(), "");
}

// Input that a slot cannot take is refused with 0 and an error, and no sequence number is spent on
// it.
TEST(Ring, RefusesWhatASlotCannotHoldWithoutUsingANumber)
{
    testing::ScratchDir scratch;
    auto opened = Ring::open(scratch.path(), kName, sizeFor(8));
    ASSERT_TRUE(opened.ring) << opened.error;
    Ring& ring = *opened.ring;
    // kRecordBytes is the one record size a slot takes; one byte less must be refused.
    const std::vector<std::uint8_t> record(kRecordBytes, 1);
    const std::vector<std::uint8_t> shortRecord(kRecordBytes - 1, 1);
    EXPECT_EQ(ring.append(kStreams[0], 0, 1, shortRecord), 0u);
    EXPECT_NE(ring.error(), "");
    // Fields longer than a slot can store; refused like the short record.
    const StreamId tooLong{"XXXXXXXX", "STATIONXX", "LOCATION", "CHANNEL"};
    EXPECT_EQ(ring.append(tooLong, 0, 1, record), 0u);
    // After two refusals the numbering has not moved, so the first good append still gets 1.
    EXPECT_EQ(ring.next(), 1u);
    EXPECT_EQ(ring.append(kStreams[0], 0, 1, record), 1u);
}

// With 5 slots and 12 appends, only the last five survive: oldest = 12 - 5 + 1 = 8, next = 13.
TEST(Ring, WrapsAroundDroppingTheOldest)
{
    testing::ScratchDir scratch;
    auto opened = Ring::open(scratch.path(), kName, sizeFor(5));
    ASSERT_TRUE(opened.ring) << opened.error;
    Ring& ring = *opened.ring;
    Written written;
    written.addSeconds(&ring, 12);
    EXPECT_EQ(ring.oldest(), 8u);
    EXPECT_EQ(ring.next(), 13u);
    for (std::uint64_t s = 1; s < 8; ++s) EXPECT_FALSE(ring.read(s)) << s;
    expectHolds(ring, written, {});
}

// Numbers and records survive a clean close and two more open-append-close rounds, with no notes
// from any reopen.
TEST(Ring, ReopenedAfterACleanCloseKeepsRecordsAndNumbering)
{
    testing::ScratchDir scratch;
    Written written;
    {
        auto opened = Ring::open(scratch.path(), kName, sizeFor(8));
        ASSERT_TRUE(opened.ring) << opened.error;
        // Ten appends into eight slots, so by the first reopen seqs 1 and 2 are already
        // overwritten.
        written.addSeconds(opened.ring.get(), 10);
    }
    for (int round = 0; round < 2; ++round) {
        auto opened = Ring::open(scratch.path(), kName, sizeFor(8));
        ASSERT_TRUE(opened.ring) << opened.error;
        Ring& ring = *opened.ring;
        EXPECT_TRUE(opened.notes.empty()) << opened.notes.front();
        // After round 0 the newest written seq is 10, so next is 11 and oldest 3; round 1 sees the
        // seq appended in round 0.
        EXPECT_EQ(ring.next(), written.bySeq.rbegin()->first + 1);
        EXPECT_EQ(ring.oldest(), ring.next() - 8);
        expectHolds(ring, written, {});
        const std::uint64_t expected = ring.next();
        // Times far past the earlier records keep the new record's end after every other; adding
        // it to `written` lets the next round check it.
        EXPECT_EQ(written.add(&ring, 0, 100'000'000 + round, 100'000'001 + round), expected);
    }
}

// A crash after a sync, with five appends after it: everything that reached the file reads back,
// the reopen says the ring was not closed cleanly, and no number is handed out twice.
TEST(Ring, AfterACrashKeepsWhatReachedTheFileAndReusesNoNumber)
{
    testing::ScratchDir scratch;
    Written written;
    // The same lambda runs in the child with a ring and in the parent with null, so `written` ends
    // up with seqs 1 to 15 and their bytes.
    const auto work = [&](Ring* ring) {
        written.addSeconds(ring, 10);
        if (ring) ring->sync();
        written.addSeconds(ring, 5);
    };
    crashAfter(scratch.path(), 64, [&](Ring& ring) { work(&ring); });
    work(nullptr);
    std::uint64_t goesOn = 0;
    {
        auto opened = Ring::open(scratch.path(), kName, sizeFor(64));
        ASSERT_TRUE(opened.ring) << opened.error;
        Ring& ring = *opened.ring;
        // Fifteen appends used 1 to 15, so simply resuming would give 16; requiring more than 16
        // means a reopen after a crash skips ahead of any number the dead process may have used.
        EXPECT_GT(ring.next(), 16u) << "numbers handed out before the crash are not given again";
        EXPECT_TRUE(mentions(opened.notes, "not closed cleanly"))
            << ::testing::PrintToString(opened.notes);
        // Nothing here is torn, so no "cut" note may appear; the later TornEnd tests cover that.
        EXPECT_FALSE(mentions(opened.notes, "cut"));
        EXPECT_EQ(ring.oldest(), 1u);
        // The skipped numbers between 16 and next() are not in `written`, so expectHolds requires
        // them to read as nothing.
        expectHolds(ring, written, {});
        goesOn = ring.next();
        // The first append after the crash gets exactly next(), and the clean close that follows
        // makes the next reopen note-free and resume at goesOn + 1 with no skip.
        EXPECT_EQ(ring.append(kStreams[0], 0, 1, written.bySeq[1].bytes), goesOn);
    }
    auto opened = Ring::open(scratch.path(), kName, sizeFor(64));
    ASSERT_TRUE(opened.ring) << opened.error;
    EXPECT_TRUE(opened.notes.empty()) << opened.notes.front();
    EXPECT_EQ(opened.ring->next(), goesOn + 1);
}

// A record torn at the end: by a crash before its sync, or while the ring
// was closing. It reads as gone, the rest as written, and the notes say so.
struct TornCase {
    // Test name, also used as the gtest parameter name.
    const char* name;
    bool crash;          // else closed cleanly after all eight
    std::uint64_t torn;  // its slot damaged
    bool cutFile;        // the file cut inside that slot, else a byte of its record changed
};
void PrintTo(const TornCase& c, std::ostream* os)
{
    *os << c.name;
}

// Eight records, five synced and three not, then one slot damaged either after a crash or after a
// clean close; the reopen must cut just that record and report it.
class TornEnd : public ::testing::TestWithParam<TornCase> {};

TEST_P(TornEnd, IsCutAndReported)
{
    const TornCase& c = GetParam();
    testing::ScratchDir scratch;
    // With eight slots and eight appends, seq 8 fills the last slot and nothing has wrapped yet.
    constexpr std::uint64_t kCapacity = 8;  // seq 8 in the file's last slot
    Written written;
    const auto work = [&](Ring* ring) {
        written.addSeconds(ring, 5);
        if (ring) ring->sync();
        written.addSeconds(ring, 3);
    };
    if (c.crash) {
        crashAfter(scratch.path(), kCapacity, [&](Ring& ring) { work(&ring); });
        work(nullptr);
    } else {
        auto opened = Ring::open(scratch.path(), kName, sizeFor(kCapacity));
        ASSERT_TRUE(opened.ring) << opened.error;
        work(opened.ring.get());
    }
    const std::string path = ringPath(scratch.path());
    // Byte offset of the chosen seq's slot in a ring of this capacity.
    const std::uint64_t at = layout::slotOffset(c.torn, kCapacity);
    // Cutting at at + 200 leaves the slot partly present, which the reopen must note as "bytes
    // short"; flipping a byte past the slot's metadata changes the record itself but keeps the
    // file size.
    if (c.cutFile)
        fs::resize_file(path, at + 200);
    else
        flipByte(path, at + layout::kMetaBytes + 100);

    auto opened = Ring::open(scratch.path(), kName, sizeFor(kCapacity));
    ASSERT_TRUE(opened.ring) << opened.error;
    Ring& ring = *opened.ring;
    // Both the cut and the changed byte count as one torn record.
    EXPECT_TRUE(mentions(opened.notes, "cut 1 torn record"))
        << ::testing::PrintToString(opened.notes);
    EXPECT_EQ(mentions(opened.notes, "bytes short"), c.cutFile);
    // A cut file is grown back to its full size on reopen.
    EXPECT_EQ(fs::file_size(path), sizeFor(kCapacity));
    // A clean close leaves next at 9; after a crash the numbering skips ahead, as in the crash
    // test above.
    if (c.crash)
        EXPECT_GT(ring.next(), 9u);
    else
        EXPECT_EQ(ring.next(), 9u);
    // With no skip, oldest stays 1; if the crash made next jump to, say, 17, the expression gives
    // oldest 17 - 8 = 9, and expectHolds then expects every seq in that range to read as nothing,
    // since `written` holds only 1 to 8.
    EXPECT_EQ(ring.oldest(), c.crash && ring.next() > 9 ? ring.next() - kCapacity : 1u);
    expectHolds(ring, written, {c.torn});
    // Appends go on over the torn slot's numbers, never into them.
    const std::uint64_t seq = written.add(&ring, 0, 50'000'000, 50'999'999);
    EXPECT_GE(seq, 9u);
    expectSame(written.bySeq[seq], ring.read(seq));
}

// The seq-6 case tears one of the unsynced records that is not the newest; each case runs under
// its own name.
INSTANTIATE_TEST_SUITE_P(Ring, TornEnd,
                         ::testing::Values(TornCase{"crash_newest_changed", true, 8, false},
                                           TornCase{"crash_newest_cut", true, 8, true},
                                           TornCase{"crash_one_of_the_unsynced", true, 6, false},
                                           TornCase{"clean_newest_changed", false, 8, false},
                                           TornCase{"clean_newest_cut", false, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage inside the ring, away from its end, is not reported at open; the damaged records just
// read as gone and lookup by time skips them.
TEST(Ring, ACorruptSlotInTheMiddleReadsAsGoneAndTheRestAsWritten)
{
    testing::ScratchDir scratch;
    Written written;
    {
        auto opened = Ring::open(scratch.path(), kName, sizeFor(16));
        ASSERT_TRUE(opened.ring) << opened.error;
        written.addSeconds(opened.ring.get(), 10);
    }
    const std::string path = ringPath(scratch.path());
    // Offset 8 into slot 4, which the trailing comment names as its seq field, so the slot no
    // longer claims seq 4.
    flipByte(path, layout::slotOffset(4, 16) + 8);                   // its seq
    // The first byte of seq 1's record, right after its metadata.
    flipByte(path, layout::slotOffset(1, 16) + layout::kMetaBytes);  // the oldest's record
    auto opened = Ring::open(scratch.path(), kName, sizeFor(16));
    ASSERT_TRUE(opened.ring) << opened.error;
    Ring& ring = *opened.ring;
    // Not looked for at open, which reads only the end.
    EXPECT_TRUE(opened.notes.empty()) << opened.notes.front();
    // Seq 1's damage moves oldest() to 2, while seq 4 stays inside [2, 11) and only reads as
    // nothing.
    EXPECT_EQ(ring.oldest(), 2u);
    EXPECT_EQ(ring.next(), 11u);
    expectHolds(ring, written, {4});
    // Seq 4 is unreadable, so the first readable record ending at or after its end is 5; for seq
    // 3's end the answer is 3 itself.
    EXPECT_EQ(ring.firstEndingAtOrAfter(written.bySeq[4].end), 5u);
    EXPECT_EQ(ring.firstEndingAtOrAfter(written.bySeq[3].end), 3u);
}

// A crash after appends beyond the reserve that never reached the disk,
// then a second crash: records left from before the first must not come
// back under their old numbers.
TEST(Ring, ARecordLeftFromBeforeAnEarlierCrashIsNotTakenForANewOne)
{
    testing::ScratchDir scratch;
    // Sixty-four slots; the trailing comment gives the reserve this size yields.
    constexpr std::uint64_t kCapacity = 64;  // a reserve of 16
    const std::string path = ringPath(scratch.path());
    {
        // Opened and closed once so the file exists with a clean state before the first crash.
        auto opened = Ring::open(scratch.path(), kName, sizeFor(kCapacity));
        ASSERT_TRUE(opened.ring) << opened.error;
    }
    Written before;
    crashAfter(scratch.path(), kCapacity, [&](Ring& ring) { before.addSeconds(&ring, 30); });
    // Replays the child's 30 appends to learn seqs 1 to 30 and their bytes.
    before.addSeconds(nullptr, 30);
    // As if only the hints written at open had reached the disk (those of a
    // ring opened and not closed), and seq 20 torn.
    crashAfter(scratch.path() + "/fresh", kCapacity, [](Ring&) {});
    const Bytes fresh = contents(ringPath(scratch.path() + "/fresh"));
    // Only the first kHeadBytes are copied, so the real ring's slots still hold seqs 1 to 30 under
    // a head that knows of none of them.
    patch(path, 0, Bytes(fresh.begin(), fresh.begin() + layout::kHeadBytes));
    // Damages seq 20's record so the recovered run of whole records ends at 19.
    flipByte(path, layout::slotOffset(20, kCapacity) + layout::kMetaBytes);

    Written after;
    // The second crash appends two records; they must take seqs 20 and 21, carrying start times 90
    // and 91 million.
    crashAfter(scratch.path(), kCapacity, [&](Ring& ring) {
        after.next = ring.next();
        after.add(&ring, 1, 90'000'000, 90'999'999);
        after.add(&ring, 2, 91'000'000, 91'999'999);
    });
    auto opened = Ring::open(scratch.path(), kName, sizeFor(kCapacity));
    ASSERT_TRUE(opened.ring) << opened.error;
    Ring& ring = *opened.ring;
    const std::optional<RingRecord> first = ring.read(20);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->start, 90'000'000);
    ASSERT_TRUE(ring.read(21).has_value());
    EXPECT_EQ(ring.read(21)->start, 91'000'000);
    // Seqs 22 to 30 still sit in their slots from before the first crash and must not be taken for
    // new records.
    for (std::uint64_t s = 22; s <= 30; ++s)
        EXPECT_FALSE(ring.read(s).has_value()) << "seq " << s << " is from before";
    // Seqs 1 to 19 come through both crashes unchanged.
    for (std::uint64_t s = 1; s < 20; ++s) expectSame(before.bySeq[s], ring.read(s));
}

// A ring made with `was` slots and `appended` records, reopened with `now` slots; `oldest` is what
// the reopen must report.
struct ResizeCase {
    const char* name;
    std::uint64_t was;
    int appended;
    std::uint64_t now;
    std::uint64_t oldest;  // after
};
void PrintTo(const ResizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class Resized : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(Resized, KeepsTheNumberingAndTheNewestRecordsThatFit)
{
    const ResizeCase& c = GetParam();
    testing::ScratchDir scratch;
    Written written;
    {
        auto opened = Ring::open(scratch.path(), kName, sizeFor(c.was));
        ASSERT_TRUE(opened.ring) << opened.error;
        written.addSeconds(opened.ring.get(), c.appended);
    }
    // Sequence numbers run from 1, so after `appended` appends the next is appended + 1 whatever
    // the size.
    const std::uint64_t next = static_cast<std::uint64_t>(c.appended) + 1;
    {
        auto opened = Ring::open(scratch.path(), kName, sizeFor(c.now));
        ASSERT_TRUE(opened.ring) << opened.error;
        Ring& ring = *opened.ring;
        EXPECT_TRUE(mentions(opened.notes, "held " + std::to_string(c.was) +
                                               " records and now holds " + std::to_string(c.now)))
            << ::testing::PrintToString(opened.notes);
        EXPECT_EQ(ring.capacity(), c.now);
        EXPECT_EQ(fs::file_size(ringPath(scratch.path())), sizeFor(c.now));
        EXPECT_EQ(ring.next(), next);
        // Only records the old ring still held can be kept: "smaller" keeps 17 - 4 = 13 onwards;
        // "larger_after_a_wrap" held only 13 to 20 in 8 slots, so growing to 12 still starts at
        // 13, not 21 - 12 = 9.
        EXPECT_EQ(ring.oldest(), c.oldest);
        expectHolds(ring, written, {});
        // The first append after a resize continues the old numbering.
        EXPECT_EQ(written.add(&ring, 0, 80'000'000, 80'999'999), next);
    }
    auto opened = Ring::open(scratch.path(), kName, sizeFor(c.now));
    ASSERT_TRUE(opened.ring) << opened.error;
    EXPECT_TRUE(opened.notes.empty()) << opened.notes.front();
    expectHolds(*opened.ring, written, {});
    // The folder holds only the ring file afterwards, so whatever the resize used besides it is
    // gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1)
        << "no file left over from the copy";
}

INSTANTIATE_TEST_SUITE_P(Ring, Resized,
                         ::testing::Values(ResizeCase{"larger", 8, 8, 16, 1},
                                           ResizeCase{"smaller", 16, 16, 4, 13},
                                           ResizeCase{"larger_after_a_wrap", 8, 20, 12, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

// While one Ring holds the file, a second open is refused with the path and "in use", even when
// asking for a different size, and the file is left as it is.
TEST(Ring, IsRefusedWhileAnotherHoldsIt)
{
    testing::ScratchDir scratch;
    auto first = Ring::open(scratch.path(), kName, sizeFor(8));
    ASSERT_TRUE(first.ring) << first.error;
    first.ring->append(kStreams[0], 0, 1, Bytes(kRecordBytes, 2));
    const auto second = Ring::open(scratch.path(), kName, sizeFor(16));
    EXPECT_FALSE(second.ring);
    EXPECT_NE(second.error.find(ringPath(scratch.path())), std::string::npos) << second.error;
    EXPECT_NE(second.error.find("in use"), std::string::npos) << second.error;
    EXPECT_EQ(fs::file_size(ringPath(scratch.path())), sizeFor(8))
        << "not resized under its holder";
    // Dropping the first holder frees the file; the third open sees its single append and resumes
    // at 2.
    first.ring.reset();
    const auto third = Ring::open(scratch.path(), kName, sizeFor(8));
    ASSERT_TRUE(third.ring) << third.error;
    EXPECT_EQ(third.ring->next(), 2u);
}

// `prepare` sets up the folder or file in the way, `size` is the size asked for, and `says` is
// text the error must contain.
struct UnusableCase {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::uint64_t size;
    const char* says;
};
void PrintTo(const UnusableCase& c, std::ostream* os)
{
    *os << c.name;
}

class Unusable : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(Unusable, SaysWhereAndWhy)
{
    testing::ScratchDir scratch;
    const std::string dir = scratch.path() + "/ring";
    // The folder is prepared (or left absent) before the open.
    GetParam().prepare(dir);
    const auto opened = Ring::open(dir, kName, GetParam().size);
    EXPECT_FALSE(opened.ring);
    EXPECT_NE(opened.error.find(GetParam().says), std::string::npos) << opened.error;
}

INSTANTIATE_TEST_SUITE_P(
    Ring, Unusable,
    ::testing::Values(
        UnusableCase{"too_small", [](const std::string&) {}, layout::fileBytes(1) - 1,
                     "holds no record"},
        UnusableCase{"folder_is_a_file", [](const std::string& dir) { put(dir, {1}); }, sizeFor(8),
                     "/ring"},
        UnusableCase{"file_is_a_link",
                     [](const std::string& dir) {
                         // Makes a real file and puts a symbolic link to it under the ring's name.
                         fs::create_directories(dir);
                         put(dir + "/elsewhere", {});
                         fs::create_symlink(dir + "/elsewhere", ringPath(dir));
                     },
                     sizeFor(8), "symbolic link"},
        UnusableCase{"file_is_a_folder",
                     [](const std::string& dir) { fs::create_directories(ringPath(dir)); },
                     sizeFor(8), "XX.KALVX.00.ring"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever is found under the ring's name: a file that is not a ring is
// refused and left as it is; a ring header over garbage opens, holding
// only whole records. Never a crash.
TEST(Ring, AFileOfRandomBytesIsRefusedAndLeftAsItIs)
{
    // The fixed seed makes the random contents the same on every run.
    testing::ScratchDir scratch;
    std::mt19937 rng(7);
    // Sizes from empty through one header and one exact ring to a ring with a partial slot, twenty
    // random files each.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{5}, std::size_t{600}, std::size_t{layout::kHeadBytes},
          std::size_t{sizeFor(8)}, std::size_t{sizeFor(8) + 333}}) {
        for (int round = 0; round < 20; ++round) {
            Bytes bytes(size);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            // Our magic over random bytes now and then, so the checks past it run.
            if (round % 2 && size >= 8) std::memcpy(bytes.data(), "KALVXRNG", 8);
            put(ringPath(scratch.path()), bytes);
            const auto opened = Ring::open(scratch.path(), kName, sizeFor(8));
            EXPECT_FALSE(opened.ring) << size << " bytes, round " << round;
            EXPECT_NE(opened.error.find(ringPath(scratch.path())), std::string::npos);
            // A refused file is left byte for byte as it was.
            EXPECT_EQ(contents(ringPath(scratch.path())), bytes);
        }
    }
}

// A header that checks out but carries another format number is refused, naming that format.
TEST(Ring, AHeaderOfAnotherFormatIsRefused)
{
    testing::ScratchDir scratch;
    {
        ASSERT_TRUE(Ring::open(scratch.path(), kName, sizeFor(8)).ring);
    }
    const std::string path = ringPath(scratch.path());
    Bytes head = contents(path);
    // The version byte sits at offset 8, right after the eight-byte magic.
    head[8] = 2;  // version
    // The header checksum covers its first 32 bytes and is stored little-endian at bytes 32 to 35;
    // recomputing it makes the changed version the only fault.
    const std::uint32_t crc = layout::crc32(std::span(head).first(32));
    for (int i = 0; i < 4; ++i) head[32 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    // Only the first 40 bytes go back, leaving the rest of the file alone.
    patch(path, 0, Bytes(head.begin(), head.begin() + 40));
    const auto opened = Ring::open(scratch.path(), kName, sizeFor(8));
    EXPECT_FALSE(opened.ring);
    EXPECT_NE(opened.error.find("format 2"), std::string::npos) << opened.error;
}

// Twenty records in 32 slots, then everything past the header made random except three slots; the
// reopen must hold just those three and still take new appends.
TEST(Ring, ARingHeaderOverGarbageOpensHoldingOnlyWholeRecords)
{
    testing::ScratchDir scratch;
    const std::string path = ringPath(scratch.path());
    std::mt19937 rng(11);
    // With keepHints true only the bytes past kHeadBytes are made random; with false everything
    // past the first sector is too, so the reopen must note that the hints were unreadable.
    for (const bool keepHints : {false, true}) {
        for (int round = 0; round < 10; ++round) {
            // Each round starts from a new file.
            fs::remove(path);
            Written written;
            {
                auto opened = Ring::open(scratch.path(), kName, sizeFor(32));
                ASSERT_TRUE(opened.ring) << opened.error;
                written.addSeconds(opened.ring.get(), 20);
            }
            Bytes bytes = contents(path);
            // Everything past the header random but three records (and the hints).
            const std::size_t from = keepHints ? layout::kHeadBytes : layout::kSectorBytes;
            std::vector<Bytes> keep;
            // Copies of the three slots to keep, taken before the bytes around them are made
            // random.
            for (std::uint64_t s : {5, 12, 20})
                keep.emplace_back(bytes.begin() + layout::slotOffset(s, 32),
                                  bytes.begin() + layout::slotOffset(s, 32) + layout::kSlotBytes);
            for (std::size_t i = from; i < bytes.size(); ++i)
                bytes[i] = static_cast<std::uint8_t>(rng());
            put(path, bytes);
            int k = 0;
            // The kept slots are written back over the random bytes at their own offsets.
            for (std::uint64_t s : {5, 12, 20}) patch(path, layout::slotOffset(s, 32), keep[k++]);

            auto opened = Ring::open(scratch.path(), kName, sizeFor(32));
            ASSERT_TRUE(opened.ring) << opened.error;
            Ring& ring = *opened.ring;
            EXPECT_EQ(mentions(opened.notes, "hints were unreadable"), !keepHints);
            // Seq 20, the newest kept record, must be in range, so next is at least 21.
            EXPECT_GE(ring.next(), 21u);
            for (std::uint64_t s = ring.oldest(); s < ring.next(); ++s) {
                const auto got = ring.read(s);
                if (s == 5 || s == 12 || s == 20)
                    expectSame(written.bySeq[s], got);
                else
                    EXPECT_FALSE(got.has_value()) << s;
            }
            // Seq 5 must still be in range; seqs between the kept ones are random and must read as
            // nothing.
            EXPECT_LE(ring.oldest(), 5u);
            // A new append after recovery reads back.
            const std::uint64_t seq = written.add(&ring, 1, 70'000'000, 70'999'999);
            expectSame(written.bySeq[seq], ring.read(seq));
        }
    }
}

// Writes beyond a file size limit fail as writes to a full or failing disk
// do: each is reported, the numbering goes on, and the ring works again once
// writes succeed.
TEST(Ring, AFailedWriteIsReportedAndAppendsGoOnAfterIt)
{
    testing::ScratchDir scratch;
    auto opened = Ring::open(scratch.path(), kName, sizeFor(8));
    ASSERT_TRUE(opened.ring) << opened.error;
    Ring& ring = *opened.ring;
    Written written;
    written.addSeconds(&ring, 2);
    ASSERT_TRUE(ring.sync());

    // The file size limit makes writes past kHeadBytes fail; SIGXFSZ is ignored so an oversize
    // write fails with an error instead of killing the test process.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = was;
    // Big enough for the head, smaller than the first slot, so every slot write fails.
    small.rlim_cur = layout::kHeadBytes;  // the hints still, no slot
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The failed append still uses seq 3; its error is read before sync, and sync's result is
    // kept, both while the limit applies.
    const std::uint64_t failed = written.add(&ring, 0, 10'000'000, 10'999'999);
    const std::string error = ring.error();
    const bool synced = ring.sync();
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, oldHandler);

    // The number goes to the failed record, so the next append gets 4, not 3.
    EXPECT_EQ(failed, 3u);
    EXPECT_NE(error.find("cannot write " + ringPath(scratch.path())), std::string::npos) << error;
    EXPECT_FALSE(synced);
    EXPECT_FALSE(ring.read(3));
    const std::uint64_t after = written.add(&ring, 1, 11'000'000, 11'999'999);
    EXPECT_EQ(after, 4u);
    // Once writes succeed, sync succeeds and the earlier error is no longer reported.
    EXPECT_TRUE(ring.sync());
    EXPECT_EQ(ring.error(), "");
    expectHolds(ring, written, {3});
    opened.ring.reset();
    auto again = Ring::open(scratch.path(), kName, sizeFor(8));
    ASSERT_TRUE(again.ring) << again.error;
    // The reopen resumes at 5, and seq 3 stays unreadable within the range.
    EXPECT_EQ(again.ring->next(), 5u);
    expectHolds(*again.ring, written, {3});
}

TEST(Ring, CapacityFollowsTheSizeUpToWhatSeedLinkNumbersCanName)
{
    // Pairs of file size and expected capacity: below one slot's file gives 0; a size a byte short
    // of the next slot rounds down to 10; 1 GiB is head-less-size over slot size; 1 TiB is capped
    // at (1 << 24) - 1 however many slots would fit.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0},
        {layout::fileBytes(1) - 1, 0},
        {layout::fileBytes(1), 1},
        {layout::fileBytes(10) + layout::kSlotBytes - 1, 10},
        {std::uint64_t{1} << 30,
         ((std::uint64_t{1} << 30) - layout::kHeadBytes) / layout::kSlotBytes},
        {std::uint64_t{1} << 40, (std::uint64_t{1} << 24) - 1},
    };
    for (const auto& [size, capacity] : cases)
        EXPECT_EQ(layout::capacityFor(size), capacity) << size;
}

// The first record ending at or after `time` of those written that the
// ring still holds, by looking at each.
std::uint64_t firstEndingOf(const Written& written, const Ring& ring,
                            const std::vector<std::uint64_t>& damaged, std::int64_t time)
{
    for (auto it = written.bySeq.lower_bound(ring.oldest()); it != written.bySeq.end(); ++it)
        if (it->second.end >= time &&
            std::find(damaged.begin(), damaged.end(), it->first) == damaged.end())
            return it->first;
    return ring.next();
}

// `capacity` slots filled with `seconds` seconds of records; `damaged` seqs get a byte changed
// before the reopen.
struct TimeCase {
    const char* name;
    std::uint64_t capacity;
    int seconds;
    std::vector<std::uint64_t> damaged;
};
void PrintTo(const TimeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FirstEnding : public ::testing::TestWithParam<TimeCase> {};

// As the recorder appends them: each second the channels in turn, each with
// its records of that second (13, 5 and one of a single sample), so ends
// fall back between one stream's records and the next's.
TEST_P(FirstEnding, FindsTheFirstRecordEndingAtOrAfterATimeOverInterleavedStreams)
{
    // Each second has 19 records: 13 of stream 0, 5 of stream 1, 1 of stream 2.
    const TimeCase& c = GetParam();
    testing::ScratchDir scratch;
    auto opened = Ring::open(scratch.path(), kName, sizeFor(c.capacity));
    ASSERT_TRUE(opened.ring) << opened.error;
    Ring& ring = *opened.ring;
    Written written;
    constexpr std::int64_t kSecond = 1'000'000;
    // A start time of 1.8e9 seconds in microseconds, so times are large and exact.
    const std::int64_t t0 = 1'800'000'000 * kSecond;
    for (int k = 0; k < c.seconds; ++k) {
        const std::int64_t second = t0 + k * kSecond;
        for (const auto& [stream, n] : {std::pair{0, 13}, {1, 5}, {2, 1}}) {
            for (int i = 0; i < n; ++i) {
                // Integer steps of the second: for n = 13 the first record spans second + 0 to
                // second + 76922, since 1000000 / 13 rounds down to 76923; for n = 1 the record is
                // a single sample, so start == end.
                const std::int64_t start = second + i * kSecond / n;
                const std::int64_t end = n == 1 ? start : second + (i + 1) * kSecond / n - 1;
                written.add(&ring, stream, start, end);
            }
        }
    }
    // Closing cleanly first means the damage below is the only fault the reopen sees.
    opened.ring.reset();
    for (const std::uint64_t s : c.damaged)
        flipByte(ringPath(scratch.path()), layout::slotOffset(s, c.capacity) + 200);
    opened = Ring::open(scratch.path(), kName, sizeFor(c.capacity));
    ASSERT_TRUE(opened.ring) << opened.error;
    const Ring& again = *opened.ring;

    std::vector<std::int64_t> times;
    // A grid every third of a second from two seconds before the data to two after, so times
    // before, inside and past the records all get checked.
    for (std::int64_t t = t0 - 2 * kSecond; t < t0 + (c.seconds + 2) * kSecond; t += kSecond / 3)
        times.push_back(t);
    for (const auto& [seq, r] : written.bySeq) {
        // With more than one second of data, the exact end of every seventh record and the
        // microsecond after it are added; the one-record and empty cases check every record.
        if (seq % 7 != 0 && c.seconds > 1) continue;
        times.push_back(r.end);
        times.push_back(r.end + 1);
    }
    // The exact ends of damaged records, where the answer must skip to the next readable one.
    for (const std::uint64_t s : c.damaged) times.push_back(written.bySeq.at(s).end);
    for (const std::int64_t t : times)
        ASSERT_EQ(again.firstEndingAtOrAfter(t), firstEndingOf(written, again, c.damaged, t))
            << "time " << t - t0;
    // A time before every record gives the first record held; a time past all of them gives
    // next(), which for the empty ring is also oldest().
    EXPECT_EQ(again.firstEndingAtOrAfter(t0 - kSecond), again.oldest());
    EXPECT_EQ(again.firstEndingAtOrAfter(t0 + c.seconds * kSecond), again.next());
}

INSTANTIATE_TEST_SUITE_P(
    Ring, FirstEnding,
    ::testing::Values(TimeCase{"whole", 4096, 60, {}}, TimeCase{"wrapped", 500, 60, {}},
                      TimeCase{"wrapped_with_damaged_slots", 500, 60, {700, 701, 702, 950, 1140}},
                      TimeCase{"one_record", 8, 1, {}}, TimeCase{"empty", 8, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One mebibyte, the unit of the room cases below.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(RingRoom, TakesAtMostAQuarterOfWhatIsFreeAndNeverShrinksAWholeRingForRoom)
{
    using Step = RoomPlan::Step;
    // Capacity that a 1 GiB file holds, the size most cases ask for.
    const std::uint64_t gib = layout::capacityFor(1024 * kMiB);
    const auto cap = [](std::uint64_t bytes) { return layout::capacityFor(bytes); };
    const auto whole = [](std::uint64_t capacity) {
        // A ring file with its full size and more allocated than its size, so it has all its
        // blocks.
        return RingFile{capacity, sizeFor(capacity), sizeFor(capacity) + 3000};
    };
    struct Case {
        const char* name;
        std::uint64_t wanted;
        std::optional<RingFile> file;
        std::optional<std::uint64_t> free;
        RoomPlan plan;
    };
    // Each case gives the capacity wanted, the ring file found (if any), the free bytes (if
    // known), and the plan expected.
    const Case cases[] = {
        {"new, the free space unknown", gib, std::nullopt, std::nullopt, {Step::make, gib, false}},
        {"new, room for all", gib, std::nullopt, 4096 * kMiB, {Step::make, gib, false}},
        {"new, made a quarter of what is free",
         gib,
         std::nullopt,
         38 * kMiB,
         {Step::make, cap(38 * kMiB / 4), true}},
        {"new, a quarter is less than the least",
         gib,
         std::nullopt,
         3 * kMiB,
         {Step::noRoom, 0, true}},
        {"new and small, asked less than the least",
         8,
         std::nullopt,
         64 * 1024,
         {Step::make, 8, false}},
        {"whole, its size, no room left", gib, whole(gib), 0, {Step::keep, gib, false}},
        {"whole, smaller than asked, no room to grow",
         gib,
         whole(cap(9 * kMiB)),
         20 * kMiB,
         {Step::keep, cap(9 * kMiB), true}},
        {"whole, smaller than asked, grown as far as the room goes",
         gib,
         whole(cap(9 * kMiB)),
         91 * kMiB,
         {Step::resize, cap((91 * kMiB + sizeFor(cap(9 * kMiB))) / 4), true}},
        {"whole, grown to what is asked",
         cap(64 * kMiB),
         whole(cap(9 * kMiB)),
         4096 * kMiB,
         {Step::resize, cap(64 * kMiB), false}},
        {"whole, made smaller as asked",
         cap(8 * kMiB),
         whole(gib),
         64 * kMiB,
         {Step::resize, cap(8 * kMiB), false}},
        {"whole, made smaller but no room for the copy",
         cap(8 * kMiB),
         whole(gib),
         kMiB,
         {Step::keep, gib, true}},
        // As the old ring left it: its records' blocks taken, the rest a hole.
        {"sparse, room for it in place",
         gib,
         RingFile{gib, sizeFor(gib), 200 * kMiB},
         4096 * kMiB,
         {Step::allocate, gib, false}},
        {"sparse, copied smaller",
         gib,
         RingFile{gib, sizeFor(gib), 30 * kMiB},
         40 * kMiB,
         {Step::resize, cap(17 * kMiB + kMiB / 2), true}},
        {"sparse, while its file holds more than is free",
         gib,
         RingFile{gib, sizeFor(gib), 30 * kMiB},
         5 * kMiB,
         {Step::resize, cap(5 * kMiB / 2), true}},
        {"sparse, too little room even for the least",
         gib,
         RingFile{gib, sizeFor(gib), 1 * kMiB},
         kMiB,
         {Step::noRoom, 0, true}},
    };
    for (const Case& c : cases) {
        const RoomPlan plan = planRoom(c.wanted, c.file, c.free);
        EXPECT_EQ(plan.step, c.plan.step) << c.name;
        EXPECT_EQ(plan.capacity, c.plan.capacity) << c.name;
        EXPECT_EQ(plan.limited, c.plan.limited) << c.name;
        // Whenever a file is made or copied, the checks below apply.
        if (plan.step == Step::make || plan.step == Step::resize) {
            // A limited plan requires a known free size.
            ASSERT_TRUE(c.free || !plan.limited) << c.name;
            // What the archive keeps: three quarters of the room free to the ring.
            const std::uint64_t own = c.file ? std::min(c.file->allocated, c.file->size) : 0;
            if (c.free) {
                // The new file may take at most a quarter of the free space plus the ring's own
                // blocks.
                EXPECT_LE(sizeFor(plan.capacity) * 4, *c.free + own) << c.name;
            }
        }
    }
}

TEST(RingRoom, SizesAreSaidInPowersOf1024)
{
    // One decimal is shown only when it is not zero: 9 MiB + 1/5 MiB shows 9.2, and 10 MiB minus
    // 64 bytes rounds to "10 MiB".
    const std::pair<std::uint64_t, const char*> cases[] = {
        {512, "512 bytes"},
        {20 * 1024, "20 KiB"},
        {9 * kMiB + kMiB / 2, "9.5 MiB"},
        {9 * kMiB + kMiB / 5, "9.2 MiB"},
        {10 * kMiB - 64, "10 MiB"},
        {38 * kMiB + 1000, "38 MiB"},
        {1024 * kMiB, "1 GiB"},
        {1536 * kMiB, "1.5 GiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(sizeText(bytes), text) << bytes;
}

// The blocks a file has on its disk, in bytes.
std::uint64_t allocatedOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // st_blocks counts 512-byte units, so this is the space the file really takes on disk.
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

std::uint64_t freeOn(const std::string& dir)
{
    struct statvfs info {};
    EXPECT_EQ(::statvfs(dir.c_str(), &info), 0) << dir;
    // Free space as f_bavail blocks of f_frsize bytes each, the blocks free to non-root users.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// On a disk of its own: the ring's room is taken for real, as far as the
// disk can spare it, and never a sparse file that takes the archive's blocks
// later.
TEST(RingRoom, OnASmallDiskTheRingIsMadeToFitWithItsBlocksTaken)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small filesystem";
    struct Case {
        const char* name;
        const char* disk;
        std::uint64_t asked;
        bool limited;
    };
    // A 64m disk has room for 8 MiB; a 16m disk must shrink a 1 GiB request.
    const Case cases[] = {
        {"room for what is asked", "64m", 8 * kMiB, false},
        {"made smaller", "16m", 1024 * kMiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir scratch;
        const std::string disk = scratch.path() + "/disk";
        testing::SmallDisk small(disk, c.disk);
        if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        // Free space before the ring is made, the figure the plan is expected to report.
        const std::uint64_t freeBefore = freeOn(disk);
        const auto opened = Ring::open(disk + "/ring", kName, c.asked);
        ASSERT_TRUE(opened.ring) << opened.error;
        const std::string path = ringPath(disk + "/ring");
        const std::uint64_t size = fs::file_size(path);
        // At least as many bytes allocated as the file is long, so the file has no holes.
        EXPECT_GE(allocatedOf(path), size);
        EXPECT_EQ(size, sizeFor(opened.ring->capacity()));
        EXPECT_EQ(opened.limited.has_value(), c.limited);
        if (c.limited) {
            // The limit reports the free space it planned with, and that no old ring was kept.
            EXPECT_EQ(opened.limited->freeBytes, freeBefore);
            EXPECT_FALSE(opened.limited->kept);
            EXPECT_LE(4 * size, freeBefore);
            // The ring is a quarter of the free space rounded down to whole slots, so four times
            // its size falls within four slots of the free bytes.
            EXPECT_GE(4 * size, freeBefore - 4 * layout::kSlotBytes);
        } else {
            EXPECT_EQ(opened.ring->capacity(), layout::capacityFor(c.asked));
        }
    }
}

TEST(RingRoom, WithNoRoomNoRingIsMadeAndNothingIsLeft)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small filesystem";
    testing::ScratchDir scratch;
    const std::string disk = scratch.path() + "/disk";
    testing::SmallDisk small(disk, "3m");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // A 3m disk cannot spare room for a 1 GiB ring; the error names the file and the quarter
    // limit, and the ring folder is left empty.
    const auto opened = Ring::open(disk + "/ring", kName, 1024 * kMiB);
    EXPECT_FALSE(opened.ring);
    EXPECT_NE(opened.error.find("no room for " + ringPath(disk + "/ring")), std::string::npos)
        << opened.error;
    EXPECT_NE(opened.error.find("at most a quarter"), std::string::npos) << opened.error;
    EXPECT_TRUE(fs::is_empty(disk + "/ring"));
}

// Holes in the slots, as a ring made where the room could not be taken was
// left: only its records and its head have blocks.
void makeSparse(const std::string& path, std::uint64_t capacity, std::uint64_t records)
{
    // O_CLOEXEC keeps the descriptor out of any child the tests fork later.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Rounds the start of the first unused slot down to a 4096-byte boundary and then goes one
    // 4096 block further, so the hole never cuts into a record that is kept.
    const std::uint64_t from = layout::slotOffset(records + 1, capacity) / 4096 * 4096 + 4096;
    // FALLOC_FL_KEEP_SIZE punches blocks out without changing the file's length.
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                          static_cast<off_t>(sizeFor(capacity) - from)),
              0)
        << std::strerror(errno);
    ::close(fd);
    // Confirms the hole took: fewer bytes allocated than the ring's size.
    ASSERT_LT(allocatedOf(path), sizeFor(capacity));
}

TEST(RingRoom, ASparseRingGetsItsBlocksOrIsCopiedSmallerToFit)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small filesystem";
    struct Case {
        const char* name;
        std::uint64_t fill;  // bytes written beside the ring before it opens again
        bool smaller;
    };
    // About 8 MiB of slots, on a 40m disk.
    constexpr std::uint64_t kCapacity = 8 * kMiB / layout::kSlotBytes;
    // With 20 MiB written beside it, the free space is too little to fill the holes in place, so
    // the ring must be copied smaller.
    const Case cases[] = {{"room for it", 0, false}, {"too little room", 20 * kMiB, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir scratch;
        const std::string disk = scratch.path() + "/disk";
        testing::SmallDisk small(disk, "40m");
        if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        const std::string dir = disk + "/ring";
        Written written;
        {
            auto opened = Ring::open(dir, kName, sizeFor(kCapacity));
            ASSERT_TRUE(opened.ring) << opened.error;
            written.addSeconds(opened.ring.get(), 100);
        }
        makeSparse(ringPath(dir), kCapacity, 100);
        if (c.fill) {
            std::ofstream f(disk + "/archive", std::ios::binary);
            const std::vector<char> block(c.fill, 'x');
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        auto opened = Ring::open(dir, kName, sizeFor(kCapacity));
        ASSERT_TRUE(opened.ring) << opened.error;
        const Ring& ring = *opened.ring;
        const std::string path = ringPath(dir);
        // Either way the reopened ring has all its blocks.
        EXPECT_GE(allocatedOf(path), fs::file_size(path));
        EXPECT_EQ(fs::file_size(path), sizeFor(ring.capacity()));
        EXPECT_EQ(ring.capacity() < kCapacity, c.smaller);
        EXPECT_EQ(opened.limited.has_value(), c.smaller);
        if (!c.smaller) {
            // Only the in-place case reports that the file was sparse.
            EXPECT_TRUE(mentions(opened.notes, "was sparse"))
                << ::testing::PrintToString(opened.notes);
        }
        // The hundred records and their numbers survive both the allocation and the copy.
        EXPECT_EQ(ring.next(), 101u);
        EXPECT_EQ(ring.oldest(), 1u);
        expectHolds(ring, written, {});
        // The folder holds only the ring file afterwards, so no file is left over from a copy.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
            << "no file left over";
    }
}

// ramfs has no fallocate: the room is written out, and what a file holds stays.
TEST(RingRoom, WhereTheDiskCannotAllocateTheRoomIsWrittenOut)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a filesystem";
    testing::ScratchDir scratch;
    const std::string disk = scratch.path() + "/disk";
    fs::create_directories(disk);
    // ramfs is mounted directly, with no SmallDisk; the struct below unmounts it with MNT_DETACH
    // whatever the test's outcome.
    if (::mount("ramfs", disk.c_str(), "ramfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a ramfs here";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    {
        const auto opened = Ring::open(disk + "/ring", kName, 2 * kMiB);
        ASSERT_TRUE(opened.ring) << opened.error;
        // A ring made here still has its whole size in blocks.
        EXPECT_GE(allocatedOf(ringPath(disk + "/ring")), fs::file_size(ringPath(disk + "/ring")));
    }
    const std::string path = disk + "/file";
    // 5000 bytes of data, then a 300 000-byte hole after it.
    put(path, Bytes(5000, 7));
    fs::resize_file(path, 300'000);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // allocateRoom grows the file to 400 000 bytes and returns 0; the data stays, the hole and the
    // growth read as zero, and every byte has a block.
    EXPECT_EQ(allocateRoom(fd, 400'000), 0);
    ::close(fd);
    const Bytes after = contents(path);
    ASSERT_EQ(after.size(), 400'000u);
    EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 5000, [](auto b) { return b == 7; }));
    EXPECT_TRUE(std::all_of(after.begin() + 5000, after.end(), [](auto b) { return b == 0; }));
    EXPECT_GE(allocatedOf(path), 400'000u);
}

// A folder's one ring from before rings were named by their recorder is
// taken over by the recorder whose records it holds, and only then.
TEST(RingName, TheFormerRingIsTakenOverOnlyByItsOwnStation)
{
    // The file name rings had before they were named by their recorder.
    const std::string former = layout::kFormerFileName;
    struct Case {
        const char* name;
        std::function<void(const std::string& dir, Written& written)> prepare;
        bool takenOver;
    };
    // Makes a former ring with one record per id, each with start i seconds and its bytes all
    // equal to i, and records each one in `written`.
    const auto ringOf = [](const std::vector<StreamId>& ids) {
        return [ids](const std::string& dir, Written& written) {
            auto opened = Ring::open(dir, layout::kFormerFileName, sizeFor(32));
            ASSERT_TRUE(opened.ring) << opened.error;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                RingRecord r{
                    0, std::int64_t(i) * 1'000'000, std::int64_t(i) * 1'000'000 + 9, ids[i], {}};
                r.bytes.fill(static_cast<std::uint8_t>(i));
                r.seq = opened.ring->append(r.id, r.start, r.end, r.bytes);
                written.bySeq[r.seq] = r;
            }
        };
    };
    const StreamId other{"XX", "HILL2", "00", "HHZ"};
    const StreamId otherPlace{"XX", "KALVX", "10", "HHZ"};
    // The cases show it is the newest record that decides: ours followed by another station's is
    // refused, another station's followed by ours is taken, and a ring with no record is taken.
    const Case cases[] = {
        {"its records", ringOf({kStreams[0], kStreams[1], kStreams[0]}), true},
        {"another station's before its own", ringOf({other, kStreams[0]}), true},
        {"no record", ringOf({}), true},
        {"another station's", ringOf({kStreams[0], other}), false},
        {"another location's", ringOf({otherPlace}), false},
        {"ours, but the new name is there",
         [&](const std::string& dir, Written& written) {
             ringOf({kStreams[0]})(dir, written);
             put(dir + "/" + kName, {1, 2, 3});
         },
         false},
        {"not a ring",
         [&](const std::string& dir, Written&) { put(dir + "/" + former, Bytes(9000, 1)); }, false},
        {"a link to ours",
         [&](const std::string& dir, Written& written) {
             fs::create_directories(dir + "/real");
             ringOf({kStreams[0]})(dir + "/real", written);
             fs::create_symlink(dir + "/real/" + former, dir + "/" + former);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir scratch;
        const std::string dir = scratch.path();
        Written written;
        c.prepare(dir, written);
        const Bytes before = contents(dir + "/" + former);
        // The recorder is named by network, station and location; the empty channel leaves any
        // channel allowed.
        const auto said = Ring::takeOverFormer(dir, kName, {"XX", "KALVX", "00", {}});
        EXPECT_EQ(said.has_value(), c.takenOver);
        // symlink_status checks the name itself, so a leftover link also counts as still there.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/" + former)), !c.takenOver);
        if (!c.takenOver) {
            EXPECT_EQ(contents(dir + "/" + former), before) << "left as it is";
            continue;
        }
        EXPECT_NE(said->find("took over " + dir + "/" + former + " as " + dir + "/" + kName),
                  std::string::npos)
            << *said;
        auto opened = Ring::open(dir, kName, sizeFor(32));
        ASSERT_TRUE(opened.ring) << opened.error;
        // The records were appended to an empty ring, so next must be their count plus one.
        EXPECT_EQ(opened.ring->next(), written.bySeq.size() + 1) << "the numbers go on";
        expectHolds(*opened.ring, written, {});
        // Once renamed, the former name is gone, so a second call does nothing.
        EXPECT_FALSE(Ring::takeOverFormer(dir, kName, {"XX", "KALVX", "00", {}})) << "said once";
    }

    // One a recorder holds stays its own.
    testing::ScratchDir scratch;
    Written written;
    // A ring held open under the former name is not taken over while held.
    auto held = Ring::open(scratch.path(), former, sizeFor(32));
    ASSERT_TRUE(held.ring) << held.error;
    EXPECT_FALSE(Ring::takeOverFormer(scratch.path(), kName, {"XX", "KALVX", "00", {}}));
    EXPECT_TRUE(fs::exists(scratch.path() + "/" + former));
    EXPECT_FALSE(fs::exists(scratch.path() + "/" + kName));
}

TEST(RingName, OnlyAPlainFileNameIsTaken)
{
    testing::ScratchDir scratch;
    // An empty name, dot names and names with a slash are all refused, and nothing is created in
    // the folder.
    for (const char* name : {"", ".", "..", "a/b.ring", "../x.ring"}) {
        const auto opened = Ring::open(scratch.path(), name, sizeFor(8));
        EXPECT_FALSE(opened.ring) << name;
        EXPECT_NE(opened.error.find("not a plain file name"), std::string::npos) << opened.error;
    }
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
}  // namespace kalvex::ring
