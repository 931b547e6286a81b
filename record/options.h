#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/frame_time.h"
#include "serve/uplink_target.h"
#include "state/channel_set.h"
#include "station/codes.h"
#include "station/stationxml.h"

namespace kalvex::record {

struct Options {
    std::string device;
    std::string archive;  // empty: the default under the user's data folder
    StreamCodes codes;
    // What the digitizer sends; none: learnt from the line.
    std::optional<ChannelSet> set;
    ClockSource clock = ClockSource::Digitizer;
    int flushSeconds = 10;
    int silenceSeconds = 60;          // a line without a frame this long is told
    std::vector<std::string> shares;  // links to pseudo-terminals carrying the line
    std::optional<std::string> ring;  // the ring's folder; none: ARCHIVE/.ring
    std::uint64_t ringSize = std::uint64_t{1} << 30;
    // [ADDR:]PORT as given, checked by listenAddress(); none: no server.
    std::optional<std::string> seedlink;
    int seedlinkMaxClients = 32;
    int seedlinkMaxPerAddress = 8;        // of those, from one address
    std::vector<UplinkTarget> datalinks;  // DataLink servers to push the station's records to
    // What the uplinks send: NET_STA_LOC_CHAN patterns, comma-separated
    // (datalink/streams.h); empty: every channel of the recorder's codes.
    std::string datalinkStreams;
    std::vector<std::string> seedlinkAllow;  // ADDR[/PREFIX]; empty: anyone
    // The station's metadata: where (empty: ARCHIVE/NET.STA.xml) and what
    // only the operator knows.
    std::string stationXml;
    std::optional<Coordinates> coordinates;
    std::string site;
    int inputRange = kDefaultInputRange;
    std::string sensorFile;  // empty: none, the channels' input is volts
    bool help = false;
    bool version = false;
};

// The ring is kept only for a consumer: the server, or an operator who
// asked for it.
inline bool wantsRing(const Options& o)
{
    return o.ring.has_value() || o.seedlink.has_value() || !o.datalinks.empty();
}

struct ListenAddress {
    std::string address;  // an IPv4 or IPv6 literal, or localhost
    int port = 0;
};
// [ADDR:]PORT, an IPv6 ADDR in brackets ([::1]:18000); ADDR defaults to
// 127.0.0.1. None when it is not one.
std::optional<ListenAddress> listenAddress(const std::string& text);

struct ParsedOptions {
    std::optional<Options> options;
    std::string error;  // when options is empty
};

// Every code is checked here, before anything opens.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// $XDG_DATA_HOME/kalvex/archive, else ~/.local/share/kalvex/archive.
std::string defaultArchive(const char* xdgDataHome, const char* home);

std::string helpText();

}  // namespace kalvex::record
