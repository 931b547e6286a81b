#pragma once

// One DataLink uplink on the thread that made it: Qt's socket on that
// thread's event loop, never waited on while recording, at most a window of
// records in flight. Reads the ring with a cursor of its own (the last
// record the server acknowledged, kept on disk under the server's resolved
// address), sends from the record after it at the start and after every
// reconnection, and reconnects with a delay that doubles from 1 s to a
// minute, back to 1 s after a minute connected. Only the records of the
// recorder's own streams (or those its station's patterns name) go; each
// connection first asks the server what it holds of them.
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "datalink/client.h"
#include "datalink/sender.h"
#include "serve/uplink_figures.h"
#include "serve/uplink_target.h"

namespace kalvex::ring {
class Ring;
}

namespace kalvex::record {

struct UplinkTimes {
    int firstDelayMs = 1000;
    int longestDelayMs = 60'000;
    int resetAfterMs = 60'000;  // connected this long: the next delay is the first again
    int silenceMs = 60'000;     // records in flight and no reply this long: a loss
    int connectMs = 20'000;     // a connection not made by then: a loss
};

class DatalinkUplink : public QObject {
public:
    static constexpr std::size_t kWindow = 32;
    // Records sent a second at most: live the recorder makes 42 at its
    // highest rate, and after an outage the catch-up is spread (an hour at
    // 1275 sps x 3 in about two minutes) so it never costs the recording
    // more than a sliver of a core.
    static constexpr std::size_t kRecordsPerSecond = 800;
    // What finish() waits by default for the last acknowledgements.
    static constexpr int kFinishMs = 2000;

    // cursorFolder: where the cursor file goes (the ring's folder), named
    // once the target's address is known (cursorFileName). station's
    // streams must be patterns StreamSelection takes (checked with the
    // options).
    DatalinkUplink(const ring::Ring& ring, UplinkTarget target, std::string cursorFolder,
                   UplinkStation station, std::function<void(const std::string&)> say,
                   std::function<std::int64_t()> now, UplinkTimes times = {},
                   QObject* parent = nullptr);
    ~DatalinkUplink() override;

    void start();
    // The ring has grown: send what the window allows.
    void recordsAppended();
    // Waits up to `waitMs` for the records in flight to be acknowledged,
    // then keeps the cursor; only at the end, when the recording is over.
    void finish(int waitMs = kFinishMs);

    UplinkFigures figures() const;
    std::uint64_t cursor() const { return sender_.cursor(); }
    bool connected() const { return client_.ready(); }
    // The cursor file; empty until the target's address is known.
    const std::string& cursorPath() const { return cursorPath_; }

private:
    void resolve();
    void resolved(QList<QHostAddress> addresses);
    // The cursor kept for the server at `address`, loaded when it is not
    // the one in use.
    void useCursorOf(const QHostAddress& address);
    void connectNow();
    void connectedToServer();
    void readReplies();
    void lost(const std::string& why);
    void send();
    void askHoldings();
    void back(const std::string& serverId);
    void tick();
    void keepCursor();
    void sayNotes();

    class RingSource;
    std::unique_ptr<RingSource> source_;
    UplinkTarget target_;
    std::string cursorFolder_;
    UplinkStation station_;
    datalink::StreamSelection streams_;
    std::function<void(const std::string&)> say_;
    std::function<std::int64_t()> now_;
    UplinkTimes times_;
    datalink::Client client_;
    datalink::Sender sender_;
    QTcpSocket socket_;
    QTimer retry_;
    QTimer tick_;
    int delayMs_;
    int lookupId_ = -1;
    QList<QHostAddress> addresses_;  // the target's, in resolved()'s order
    qsizetype tryAt_ = 0;
    bool nextAddress_ = false;  // the retry tries addresses_[tryAt_] without a new lookup
    bool reached_ = false;      // this attempt's connection was made
    std::string cursorPath_;
    std::optional<std::uint64_t> storedCursor_;
    std::int64_t upSince_ = 0;
    std::int64_t downSince_ = 0;  // 0 while connected or before the first try
    std::int64_t lastReply_ = 0;
    std::int64_t attemptAt_ = 0;
    std::size_t budget_ = kRecordsPerSecond;  // records this second may still take
    bool catchingUp_ = false;
    bool askHoldings_ = true;       // false for one connection after a loss at the question
    bool holdingsRefused_ = false;  // the server would not answer it
    bool finishing_ = false;
    bool finished_ = false;
    bool inLoss_ = false;
    std::string cursorError_;
    std::string lastLoss_;
};

}  // namespace kalvex::record
