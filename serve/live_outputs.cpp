/*
 * Plans and runs the live half. planLiveOutputs turns the recorder's codes and options into a
 * LivePlan. start() makes the live thread and builds the server and the uplinks on it through
 * run(), and recordsAppended() posts coalesced wake-ups there. On that thread a half-second timer
 * retries a server that cannot listen and publishes a figures snapshot under the mutex, which
 * figures() copies from any thread. finish() posts the teardown to the live thread and waits for
 * it on a semaphore for a bounded time; only when the teardown answers in time is the thread
 * joined and the context deleted.
 */
#include "serve/live_outputs.h"

#include <QObject>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include "ring/ring.h"
#include "serve/ring_source.h"

namespace kalvex::record {

// Every uplink gets the same station codes and stream patterns and keeps its cursor in ringFolder;
// only the target differs between them.
LivePlan planLiveOutputs(const StreamCodes& codes, std::optional<SeedLinkServerConfig> serving,
                         const std::vector<UplinkTarget>& datalinks,
                         const std::string& datalinkStreams, const std::string& ringFolder,
                         const std::string& version, std::int64_t started)
{
    LivePlan plan;
    if (serving) {
        seedlink::ServerInfo info;
        info.network = codes.network;
        info.station = codes.station;
        info.description = "Kalvex recorder " + codes.network + "." + codes.station;
        info.software = "Kalvex " + version;
        info.organisation = "Kalvex";
        info.started = started;
        // plan.serving stays empty when no server was asked for, and run() then makes no
        // SeedLinkServer.
        plan.serving = LiveServing{std::move(info), std::move(*serving)};
    }
    for (const UplinkTarget& target : datalinks)
        plan.uplinks.push_back(
            {target, ringFolder,
             UplinkStation{codes.network, codes.station, codes.location, datalinkStreams}});
    return plan;
}

LiveOutputs::LiveOutputs(const ring::Ring& ring, std::function<void(const std::string&)> say,
                         std::function<std::int64_t()> now)
    : ring_(ring), say_(std::move(say)), now_(std::move(now))
{
}

LiveOutputs::~LiveOutputs()
{
    // The owner ends the process when finish() fails, before this runs.
    finish();
}

void LiveOutputs::start(std::optional<LiveServing> serving, std::vector<LiveUplink> uplinks)
{
    // A second start, or a start after finish(), does nothing.
    if (thread_ || finished_) return;
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("live outputs"));
    // Made without a parent so that it can be moved to the thread; it is deleted in finish() once
    // the thread has stopped.
    auto* context = new QObject;
    context->moveToThread(thread_.get());
    thread_->start();
    // Waited on once, at the start: the server's first listen is said before
    // the recording's first lines.
    QMetaObject::invokeMethod(
        context, [&] { run(std::move(serving), std::move(uplinks)); },
        Qt::BlockingQueuedConnection);
    // Published only after run() has returned, so recordsAppended() and finish() see null until
    // the server and uplinks exist. The blocking call also keeps start's frame alive while the [&]
    // lambda moves serving and uplinks.
    context_ = context;
}

void LiveOutputs::run(std::optional<LiveServing> serving, std::vector<LiveUplink> uplinks)
{
    // The server holds a reference to *source_, so finish() resets server_ before source_.
    if (serving || !uplinks.empty()) source_ = std::make_unique<RingSource>(ring_);
    if (serving) {
        server_ = std::make_unique<SeedLinkServer>(std::move(serving->info), *source_,
                                                   std::move(serving->config), say_, now_);
        // A failed first listen is not fatal: listening_ stays false, retryAt_ is set, and the
        // publisher timer tries again.
        listen();
    }
    // Read by finish() to size its wait; set before start() returns, and so before context_ is
    // published.
    uplinkCount_ = uplinks.size();
    for (LiveUplink& u : uplinks)
        uplinks_.push_back(std::make_unique<DatalinkUplink>(ring_, std::move(u.target),
                                                            std::move(u.cursorFolder),
                                                            std::move(u.station), say_, now_));
    for (auto& uplink : uplinks_) uplink->start();
    publisher_ = std::make_unique<QTimer>();
    publisher_->setInterval(500);
    QObject::connect(publisher_.get(), &QTimer::timeout, publisher_.get(), [this] {
        // now_ counts microseconds: listen() sets retryAt_ to now plus kListenRetryMs times 1000,
        // e.g. 10'000 ms becomes 10'000'000, so a failed server is retried about every 10 s.
        if (server_ && !listening_ && now_() >= retryAt_) listen();
        publish();
    });
    publisher_->start();
    // A first snapshot at once, so figures() is not empty for the first half second.
    publish();
}

void LiveOutputs::listen()
{
    std::string error;
    const bool was = listening_;
    listening_ = server_->listen(error);
    if (listening_) {
        port_ = server_->port();
        if (saidOff_) say_("the SeedLink server is on again");
        saidOff_ = false;
        return;
    }
    retryAt_ = now_() + std::int64_t{kListenRetryMs} * 1000;
    // The off message is said once per outage: saidOff_ keeps the retries quiet, and "on again" is
    // said only after an off message.
    if (!was && !saidOff_)
        say_(error + "; the SeedLink server is off and tried again every " +
             std::to_string(kListenRetryMs / 1000) + " s, the archive records");
    saidOff_ = true;
}

void LiveOutputs::recordsAppended()
{
    QObject* context = context_;
    // exchange() returns the old flag, so while a wake-up is queued further appends post nothing;
    // a null context means not started yet or already finishing.
    if (!context || wakePending_.exchange(true)) return;
    QMetaObject::invokeMethod(
        context,
        [this] {
            // Cleared before the work, so an append made during it posts a fresh wake-up rather
            // than being missed.
            wakePending_ = false;
            if (server_ && listening_) server_->recordsAdded();
            for (auto& uplink : uplinks_) uplink->recordsAppended();
        },
        Qt::QueuedConnection);
}

void LiveOutputs::publish()
{
    LiveFigures f;
    if (server_) {
        // clients stays empty while the server is off or not asked for; serverOff is only set when
        // a server exists.
        if (listening_) f.clients = server_->clients();
        f.serverOff = !listening_;
    }
    for (const auto& uplink : uplinks_) f.uplinks.push_back(uplink->figures());
    const std::lock_guard lock(figuresMutex_);
    figures_ = std::move(f);
}

LiveFigures LiveOutputs::figures() const
{
    const std::lock_guard lock(figuresMutex_);
    return figures_;
}

bool LiveOutputs::finish()
{
    // The destructor calls this again; after the first call it just returns true.
    if (finished_) return true;
    finished_ = true;
    // Taking the context away stops recordsAppended() from posting anything more; without a start
    // there is nothing to stop.
    QObject* context = context_.exchange(nullptr);
    if (!context) return true;
    // Not a blocking call: a live thread held by something unforeseen must
    // not hold the stop, after the archive is already safe.
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        context,
        [this, done] {
            // The publisher goes first so that no retry or snapshot runs during teardown;
            // publish() after the uplinks' finish keeps their last figures in the snapshot.
            publisher_.reset();
            for (auto& uplink : uplinks_) uplink->finish();
            publish();
            uplinks_.clear();
            server_.reset();
            source_.reset();
            done->release();
        },
        Qt::QueuedConnection);
    // E.g. two uplinks: 5000 + 2 × 2000 = 9000 ms, reported as 9 s.
    const int waitMs = kStopMs + static_cast<int>(uplinkCount_) * DatalinkUplink::kFinishMs;
    if (!done->tryAcquire(1, waitMs)) {
        say_("the live outputs did not stop within " + std::to_string(waitMs / 1000) +
             " s; left as they are");
        return false;
    }
    // Reached only after the teardown ran, so the live objects are gone before the event loop
    // quits and the thread is joined.
    thread_->quit();
    thread_->wait();
    delete context;
    return true;
}

}  // namespace kalvex::record
