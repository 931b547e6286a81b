#pragma once

// The live half of the recorder (the SeedLink server and the DataLink
// uplinks) on a thread and an event loop of its own, reading the ring that
// the recorder's thread appends to. Nothing the live half does (a client's
// requests, a server that stalls, a flood of connections) runs on the
// recorder's thread: that thread only appends to the ring and posts one
// wake-up, never waited on, and reads the figures from a snapshot.
#include <QHostAddress>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "seedlink/server_info.h"
#include "serve/datalink_uplink.h"
#include "serve/seedlink_server.h"
#include "serve/uplink_figures.h"
#include "serve/uplink_target.h"
#include "station/codes.h"

class QThread;
class QObject;
class QTimer;

namespace kalvex::ring {
class Ring;
}

namespace kalvex::record {

class RingSource;

struct LiveServing {
    seedlink::ServerInfo info;
    SeedLinkServerConfig config;
};

struct LiveUplink {
    UplinkTarget target;
    std::string cursorFolder;
    UplinkStation station;
};

// What the live half is asked to run: the server, when it serves, and an
// uplink a target.
struct LivePlan {
    std::optional<LiveServing> serving;
    std::vector<LiveUplink> uplinks;
};

// The server's INFO ID from the recorder's codes and `version` (started at
// `started`); each uplink sends for those codes, `datalinkStreams` (empty:
// every channel of them), and keeps its cursor beside the ring.
LivePlan planLiveOutputs(const StreamCodes& codes, std::optional<SeedLinkServerConfig> serving,
                         const std::vector<UplinkTarget>& datalinks,
                         const std::string& datalinkStreams, const std::string& ringFolder,
                         const std::string& version, std::int64_t started);

struct LiveFigures {
    std::optional<std::uint64_t> clients;  // when serving
    std::vector<UplinkFigures> uplinks;
    bool serverOff = false;  // asked for, not listening
};

class LiveOutputs {
public:
    // A server that cannot listen is tried again this often.
    static constexpr int kListenRetryMs = 10'000;
    // How long the stop waits for the live thread, besides the uplinks' own wait.
    static constexpr int kStopMs = 5'000;

    // `say` is called from both threads, so it must be safe to call at once.
    LiveOutputs(const ring::Ring& ring, std::function<void(const std::string&)> say,
                std::function<std::int64_t()> now);
    ~LiveOutputs();
    LiveOutputs(const LiveOutputs&) = delete;
    LiveOutputs& operator=(const LiveOutputs&) = delete;

    // Starts the thread and makes the server and the uplinks on it; returns
    // once the server listens or has said why it cannot (then it is tried
    // again, and the recording goes on meanwhile).
    void start(std::optional<LiveServing> serving, std::vector<LiveUplink> uplinks);
    // From the recorder's thread after each append: never waits, and posts
    // at most one wake-up until the live thread has taken it.
    void recordsAppended();
    // The newest snapshot, taken on the live thread at most a second ago.
    LiveFigures figures() const;
    // The uplinks' records in flight acknowledged (a few seconds at most),
    // their cursors kept, the server closed; then the thread ends. Only the
    // first call counts. false when the live thread did not answer in time:
    // it is left running, and the process must end without destroying this.
    bool finish();
    // The server's port once listening, 0 before or when it cannot.
    quint16 port() const { return port_; }

private:
    void run(std::optional<LiveServing> serving, std::vector<LiveUplink> uplinks);
    void publish();
    void listen();

    const ring::Ring& ring_;
    std::function<void(const std::string&)> say_;
    std::function<std::int64_t()> now_;
    std::unique_ptr<QThread> thread_;
    // Lives on the live thread: the wake-ups and the stop are posted to it.
    std::atomic<QObject*> context_ = nullptr;
    std::atomic<bool> wakePending_ = false;
    std::atomic<quint16> port_ = 0;
    mutable std::mutex figuresMutex_;
    LiveFigures figures_;
    bool finished_ = false;
    std::size_t uplinkCount_ = 0;

    // Made, used and destroyed on the live thread only.
    std::unique_ptr<RingSource> source_;
    std::unique_ptr<SeedLinkServer> server_;
    std::vector<std::unique_ptr<DatalinkUplink>> uplinks_;
    std::unique_ptr<QTimer> publisher_;
    bool listening_ = false;
    bool saidOff_ = false;
    std::int64_t retryAt_ = 0;
};

}  // namespace kalvex::record
