#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "archive/archive.h"
#include "archive/file_sink.h"
#include "archive/sds.h"
#include "fakes/memory_sink.h"
#include "mseed_reader.h"
#include "platform/mseed_packer.h"
#include "scratch_dir.h"

namespace kalvex::record {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::int64_t kNoon = (daysFromCivil({2026, 12, 15}) * 86400 + 43200) * kMicrosPerSecond;

// Whole records of a ramp from `start`, one flushed record per `perRecord` samples.
std::vector<Bytes> records(std::int64_t start, int rate, int count, int perRecord = 50)
{
    auto packer = makeMseedPacker();
    packer->begin({"XX", "KALVX", "00", "EHZ"}, start, rate);
    std::vector<Bytes> out;
    for (int r = 0; r < count; ++r) {
        std::vector<std::int32_t> samples(static_cast<std::size_t>(perRecord));
        for (int i = 0; i < perRecord; ++i) samples[static_cast<std::size_t>(i)] = r * 1000 + i;
        packer->append(samples);
        packer->pack(true, [&](std::span<const std::uint8_t> rec) {
            out.emplace_back(rec.begin(), rec.end());
        });
    }
    return out;
}

Bytes contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::string& path, const Bytes& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

Bytes joined(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What a day file held before the run decides what the first append cuts
// and which end it reports; after the append the file is what was kept
// plus the new record, and reads clean.
TEST(RecordSink, AFileAppendedToIsFirstCutBackToItsLastWholeRecord)
{
    const std::vector<Bytes> three = records(kNoon, 100, 3);  // 0.5 s each
    const Bytes whole = joined(three);
    Bytes tornData = whole;  // the last record's data frames never reached the disk
    std::fill(tornData.end() - 448, tornData.end(), 0);
    Bytes garbage = whole;
    for (int i = 0; i < 300; ++i) garbage.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    const std::int64_t endOfThree = kNoon + 1'500'000, endOfTwo = kNoon + 1'000'000;
    struct Case {
        const char* name;
        Bytes before;
        std::size_t kept;
        std::optional<std::int64_t> fileEnd;
        const char* note;  // a part of it; "" for none
    };
    const Case cases[] = {
        {"whole records", whole, whole.size(), endOfThree, ""},
        {"100 bytes short", Bytes(whole.begin(), whole.end() - 100), 1024, endOfTwo,
         "cut 412 bytes of a torn record"},
        {"zeros after the end",
         [&] {
             Bytes b = whole;
             b.resize(b.size() + 4096);
             return b;
         }(),
         whole.size(), endOfThree, "cut 4096 bytes"},
        {"bytes that are no record after the end", garbage, whole.size(), endOfThree,
         "cut 300 bytes"},
        {"a header with no data", tornData, 1024, endOfTwo, "cut 512 bytes"},
        {"a first record cut short", Bytes(whole.begin(), whole.begin() + 300), 0, std::nullopt,
         "cut 300 bytes"},
        {"zeros only", Bytes(2048, 0), 0, std::nullopt, "cut 2048 bytes"},
        {"not miniSEED", Bytes(600, 'x'), 600, std::nullopt, "appended to as it is"},
        {"empty", {}, 0, std::nullopt, ""},
    };
    const Bytes next = records(kNoon + 3'000'000, 100, 1)[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir dir;
        const std::string path = dir.path() + "/2026/XX/KALVX/EHZ.D/day";
        put(path, c.before);
        auto sink = makePosixFileSink(dir.path());
        const FileSink::Result r = sink->append(path, next);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.fileEnd, c.fileEnd);
        if (*c.note) {
            EXPECT_NE(r.note.find(c.note), std::string::npos) << r.note;
            EXPECT_NE(r.note.find(path), std::string::npos) << "names the file";
        } else {
            EXPECT_EQ(r.note, "");
        }
        sink->closeAll();
        Bytes want(c.before.begin(), c.before.begin() + static_cast<long>(c.kept));
        want.insert(want.end(), next.begin(), next.end());
        EXPECT_EQ(contents(path), want);
        if (c.fileEnd || c.kept == 0) {
            EXPECT_TRUE(testing::readMseed(path).ok);
        }
        // Only the first open reads the file.
        auto again = makePosixFileSink(dir.path());
        EXPECT_EQ(again->append(path, next).note, "");
    }
}

// The root as the operator typed it; only paths below it are taken.
TEST(RecordSink, TakesPathsBelowTheRootAsGivenOnly)
{
    testing::ScratchDir dir;
    const Bytes record = records(kNoon, 100, 1)[0];
    for (const char* tail : {"", "/", "//"}) {
        SCOPED_TRACE(tail);
        const std::string root = dir.path() + "/archive" + tail;
        auto sink = makePosixFileSink(root);
        const std::string path = sdsPath(root, "XX", "KALVX", "00", "EHZ", kNoon);
        const FileSink::Result r = sink->append(path, record);
        EXPECT_TRUE(r.ok) << r.error;
        for (const std::string& outside :
             {dir.path() + "/archived/x", dir.path() + "/archive/../x", dir.path() + "/x"})
            EXPECT_FALSE(sink->append(outside, record).ok) << outside;
    }
    EXPECT_EQ(fs::file_size(dir.path() + "/archive/2026/XX/KALVX/EHZ.D/XX.KALVX.00.EHZ.D.2026.349"),
              3u * kRecordLength);
    EXPECT_FALSE(fs::exists(dir.path() + "/x"));
    EXPECT_FALSE(fs::exists(dir.path() + "/archived"));
}

// Records from a packer, appended through an Archive to a sink that says
// where each file ended when it first opened it.
TEST(RecordArchive, RecordsBeforeTheirFileEndAreOverlapsAndAllAreWritten)
{
    std::vector<std::string> messages;
    testing::MemoryDisk disk;
    // "b" held records up to 12:10 before this run; "a" is new.
    disk.endsBefore = {{"b", kNoon + 600 * kMicrosPerSecond}};
    Archive archive(std::make_unique<testing::MemorySink>(disk), 100,
                    [&](const std::string& m) { messages.push_back(m); });
    struct Step {
        const char* path;
        std::int64_t start;
        std::uint64_t overlaps;  // after it
    };
    const Step steps[] = {
        {"a", kNoon, 0},
        {"a", kNoon + 500'000, 0},      // follows on
        {"a", kNoon + 995'001, 0},      // within half a sample of the end
        {"a", kNoon - 60'000'000, 1},   // the clock stepped back a minute
        {"a", kNoon - 59'500'000, 1},   // and goes on from there
        {"a", kNoon - 59'500'000, 2},   // the same time again
        {"b", kNoon + 10'000'000, 3},   // before what the file held
        {"b", kNoon + 700'000'000, 3},  // after it
    };
    for (const Step& s : steps) {
        archive.add(s.path, records(s.start, 100, 1)[0]);
        EXPECT_EQ(archive.overlaps(), s.overlaps) << s.path << " " << s.start - kNoon;
    }
    EXPECT_EQ(archive.recordsWritten(), std::size(steps));
    ASSERT_EQ(messages.size(), 2u) << "told once a file";
    EXPECT_NE(messages[0].find("overlap"), std::string::npos);
    EXPECT_NE(messages[0].find(" a,"), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find("2026-12-15T12:10:00.000000Z"), std::string::npos) << messages[1];
}

// Where fsync went: the path behind each descriptor.
struct SyncLog {
    std::multiset<std::string> paths;
    SyncCall call()
    {
        return [this](int fd) {
            paths.insert(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
            return ::fsync(fd);
        };
    }
};

TEST(RecordSink, SyncForcesEveryFileOfTheRunAndTheFoldersItMade)
{
    testing::ScratchDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    fs::create_directories(root + "/old");
    SyncLog log;
    auto sink = makePosixFileSink(root, log.call());
    const Bytes record(kRecordLength, 0);
    // More day files than stay open: the first ones are closed on the way.
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) files.push_back(root + "/new/day/" + std::to_string(i));
    files.push_back(root + "/old/day");
    for (const std::string& f : files) ASSERT_TRUE(sink->append(f, record).ok);
    ASSERT_TRUE(sink->sync().ok);
    for (const std::string& f : files) EXPECT_EQ(log.paths.count(f), 1u) << f;
    // The entries of new/, day/ and of the new file in old/.
    for (const char* folder : {"", "/new", "/new/day", "/old"})
        EXPECT_EQ(log.paths.count(root + folder), 1u) << folder;

    // Once forced, a closed file or a folder is not forced again.
    log.paths.clear();
    ASSERT_TRUE(sink->append(files.back(), record).ok);
    ASSERT_TRUE(sink->sync().ok);
    EXPECT_EQ(log.paths.count(root + "/new"), 0u);
    EXPECT_EQ(log.paths.count(files[0]), 0u);
    EXPECT_EQ(log.paths.count(files.back()), 1u);
}

}  // namespace
}  // namespace kalvex::record
