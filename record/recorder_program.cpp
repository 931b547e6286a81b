#include "record/recorder_program.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mseed_packer.h"
#include "platform/qt_device_watch.h"
#include "platform/qt_scheduler.h"
#include "platform/qt_serial_port.h"
#include "record/console.h"
#include "record/line_shares.h"
#include "record/options.h"
#include "record/qt_timers.h"
#include "record/recorder_session.h"
#include "record/share_requests.h"
#include "record/stop_signals.h"
#include "ring/layout.h"
#include "ring/ring.h"
#include "ring/room.h"
#include "serve/live_outputs.h"
#include "serve/seedlink_server.h"
#include "station/sensor_file.h"
#include "station/stationxml_file.h"

namespace kalvex::record {
namespace {

std::int64_t hostNow()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The exit status for bad options, --help and --version; none when the
// options ask for a recording.
std::optional<int> answerWithoutRecording(const ParsedOptions& parsed)
{
    if (!parsed.options) {
        std::fprintf(stderr, "kalvex_record: %s\nTry 'kalvex_record --help'.\n",
                     parsed.error.c_str());
        return 2;
    }
    if (parsed.options->help) {
        std::fputs(helpText().c_str(), stdout);
        return 0;
    }
    if (parsed.options->version) {
        std::printf("kalvex_record %s\n", KALVEX_VERSION);
        return 0;
    }
    return std::nullopt;
}

struct Places {
    std::string device;
    std::string archive;
    std::string ring;  // empty: no ring
};

Places placesOf(const Options& o)
{
    Places places{devicePath(o.device),
                  o.archive.empty()
                      ? defaultArchive(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"))
                      : o.archive,
                  {}};
    // Beside the day files, so the ring goes with its archive; SDS readers
    // pass over a dot folder.
    if (wantsRing(o)) places.ring = o.ring.value_or(places.archive + "/.ring");
    return places;
}

// A recorder's own ring, named by its codes: recorders that share an archive
// (one a station or location) each keep theirs in the one folder.
std::string ringName(const StreamCodes& c)
{
    return c.network + "." + c.station + "." + c.location + ".ring";
}

// A ring its disk's room made another size than --ring-size asks.
std::string roomSaid(const ring::Ring::Limited& limited, const ring::Ring& ring, const Options& o)
{
    const std::string size = ring::sizeText(ring::layout::fileBytes(ring.capacity()));
    return "its disk has " + ring::sizeText(limited.freeBytes) +
           " free, and a ring takes at most a quarter of it: " + ring.path() +
           (limited.kept ? " stays " : " is made ") + size + " (" +
           std::to_string(ring.capacity()) + " records), not the " + ring::sizeText(o.ringSize) +
           " --ring-size asks";
}

std::string describe(const Options& o, const Places& places)
{
    const auto& c = o.codes;
    const std::string channels = !o.set                          ? "the channels the line shows"
                                 : *o.set == ChannelSet::Ch1Only ? "channel 1"
                                 : *o.set == ChannelSet::Ch1Ch2  ? "channels 1 and 2"
                                                                 : "channels 1, 2 and 3";
    return "recording " + places.device + " into " + places.archive + " as " + c.network + "." +
           c.station + "." + c.location + ".*, " + channels + ", time from the " +
           (o.clock == ClockSource::Host ? "host's clock" : "digitizer's headers");
}

// The event loop over Qt's port, timers and notifiers until a stop signal,
// a device that never opens, or an error.
// liveOff: why no SeedLink server or DataLink uplink runs (the ring could
// not be used); empty when they do.
int record(int argc, char** argv, const Options& o, const Places& places, Console& console,
           LineShares& shares, std::unique_ptr<ring::Ring> ring, const std::string& liveOff,
           StationXmlFile& stationXml, const std::optional<SeedLinkServerConfig>& serving)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kalvex_record"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KALVEX_VERSION));

    QtSerialPort port(PortTable({places.device}));
    QtScheduler scheduler(&app);
    QtDeviceWatch watch;
    QtTimers timers;
    const auto quit = [&app](int status) {
        QTimer::singleShot(0, &app, [status] { QCoreApplication::exit(status); });
    };
    RecorderSession session(
        {places.archive, o.codes, o.set.value_or(ChannelSet::Ch1Ch2Ch3), o.clock}, o.flushSeconds,
        {port, scheduler, watch, timers, makePosixFileSink(places.archive), makeMseedPacker,
         hostNow, quit},
        console, {places.device, o.set, o.silenceSeconds * kMicrosPerSecond});
    session.setShareFigures([&shares] { return shares.figures(); });
    session.useRing(std::move(ring));
    if (!liveOff.empty()) session.liveOutputsOff(liveOff);
    session.setRunsStarted([&stationXml, &console](const StreamCodes& codes, int carried, int rate,
                                                   std::int64_t when) {
        // The metadata is worth less than the samples: the recording goes on.
        if (const auto error = stationXml.channelsStarted(codes, carried, rate, when))
            console.say("the station's metadata: " + *error);
    });
    // The live half runs on a thread of its own over the ring; the session
    // only appends to the ring and wakes it. Destroyed before the session,
    // whose ring it reads.
    std::optional<LiveOutputs> live;
    if (liveOff.empty() && session.ring() && (serving || !o.datalinks.empty())) {
        LivePlan plan = planLiveOutputs(o.codes, serving, o.datalinks, o.datalinkStreams,
                                        places.ring, KALVEX_VERSION, hostNow());
        live.emplace(
            *session.ring(), [&console](const std::string& line) { console.say(line); }, hostNow);
        live->start(std::move(plan.serving), std::move(plan.uplinks));
        if (serving) {
            session.setClientCount([&live] { return live->figures().clients.value_or(0); });
            session.setServerOff([&live] { return live->figures().serverOff; });
        }
        if (!o.datalinks.empty())
            session.setUplinkFigures([&live] { return live->figures().uplinks; });
        session.onRingAppend([&live] { live->recordsAppended(); });
    }
    // A live thread that does not stop in time is left, and the process
    // ends without it: the archive is complete and synced by then.
    const auto finishLive = [&live, &session] {
        if (live && !live->finish()) {
            std::fflush(stderr);
            std::_Exit(session.exitCode());
        }
    };
    if (!shares.empty())
        port.setTap([&shares](std::span<const std::uint8_t> bytes) { shares.offer(bytes); });
    const ShareRequests requests(
        shares, [&session] { return session.deviceReady(); },
        [&session] { session.sendRequest(); });
    const StopSignals stopSignals(
        [&session, &finishLive] {
            session.finish();
            finishLive();
            QCoreApplication::exit(session.exitCode());
        },
        [&session] { session.redraw(); });

    session.start();
    int code = 0;
    try {
        code = QCoreApplication::exec();
    } catch (const std::exception& e) {
        console.say(std::string("stopped by an error: ") + e.what());
        code = 1;
    }
    session.finish();
    finishLive();
    return code != 0 ? code : session.exitCode();
}

}  // namespace

int runRecorder(int argc, char** argv)
{
    const ParsedOptions parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto status = answerWithoutRecording(parsed)) return *status;
    const Options& o = *parsed.options;

    Console console;
    const Places places = placesOf(o);
    // A bad sensor file is a bad option: refused before the archive is touched.
    StationSetup setup{o.codes, o.site, o.coordinates.value_or(Coordinates{}), o.inputRange, {}};
    if (!o.sensorFile.empty()) {
        ReadSensor sensor = readSensorFile(o.sensorFile);
        if (!sensor.sensor) {
            console.say("--sensor: " + sensor.error);
            return 2;
        }
        setup.sensor = std::move(sensor.sensor);
    }
    if (const auto check = checkWritableFolder(places.archive); !check.ok) {
        console.say("the archive cannot be written: " + check.error);
        return 1;
    }
    std::optional<SeedLinkServerConfig> serving;
    if (o.seedlink) {
        std::string error;
        const auto listen = parseSeedLinkListen(*o.seedlink, error);
        if (!listen) {
            std::fprintf(stderr, "kalvex_record: %s\nTry 'kalvex_record --help'.\n", error.c_str());
            return 2;
        }
        serving.emplace();
        serving->listen = *listen;
        serving->maxClients = o.seedlinkMaxClients;
        serving->maxPerAddress = o.seedlinkMaxPerAddress;
        for (const std::string& a : o.seedlinkAllow) {
            const auto subnet = parseSeedLinkAllow(a, error);
            if (!subnet) {
                std::fprintf(stderr, "kalvex_record: %s\nTry 'kalvex_record --help'.\n",
                             error.c_str());
                return 2;
            }
            serving->allow.push_back(*subnet);
        }
    }
    std::unique_ptr<ring::Ring> ring;
    std::string liveOff;
    if (!places.ring.empty()) {
        const std::string name = ringName(o.codes);
        const ring::StreamId station{o.codes.network, o.codes.station, o.codes.location, {}};
        if (const auto note = ring::Ring::takeOverFormer(places.ring, name, station))
            console.say("the ring: " + *note);
        ring::Ring::Opened opened = ring::Ring::open(places.ring, name, o.ringSize);
        for (const std::string& note : opened.notes) console.say("the ring: " + note);
        if (opened.ring) {
            ring = std::move(opened.ring);
            if (opened.limited) console.say("the ring: " + roomSaid(*opened.limited, *ring, o));
        } else {
            // The archive comes first: without its ring the recorder still records.
            liveOff = "the ring cannot be used: " + opened.error;
            console.say(liveOff +
                        "; the live outputs (SeedLink, DataLink) are off, the archive records");
        }
    }
    const std::string metadataPath =
        o.stationXml.empty() ? defaultStationXmlPath(places.archive, o.codes) : o.stationXml;
    auto opened = StationXmlFile::open(metadataPath, std::move(setup),
                                       std::string("kalvex_record ") + KALVEX_VERSION, hostNow);
    if (!opened.file) {
        console.say("the station's metadata: " + opened.error);
        return 1;
    }
    LineShares shares;
    if (!shares.open(o.shares, places.device, console)) return 1;
    console.say(describe(o, places));
    if (ring)
        console.say("keeping the newest " + std::to_string(ring->capacity()) + " records (" +
                    ring::sizeText(ring::layout::fileBytes(ring->capacity())) + ") in " +
                    ring->path() + ", next " + std::to_string(ring->next()));
    console.say("station metadata in " + metadataPath +
                (o.coordinates ? std::string() : " (no --coordinates: its place is 0, 0, 0 m)"));
    shares.announce(console);
    if (!StopSignals::install()) return 1;
    return record(argc, argv, o, places, console, shares, std::move(ring), liveOff, *opened.file,
                  serving);
}

}  // namespace kalvex::record
