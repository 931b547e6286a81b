#include "record/share_requests.h"

#include <QTimer>
#include <chrono>

#include "acquisition/wire_format.h"

namespace kalvex::record {
namespace {

// After a take that filled its buffer the share is left alone this long,
// so a reader that writes without end is held in the kernel's buffer at
// the cost of a read now and then.
constexpr int kShareFloodPauseMillis = 100;

std::int64_t steadyMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ShareRequests::ShareRequests(const LineShares& shares, Ready ready, Send send)
    : ready_(std::move(ready)), send_(std::move(send))
{
    for (const auto& share : shares.all()) {
        auto notifier = std::make_unique<QSocketNotifier>(share->fd(), QSocketNotifier::Read);
        PtyShare* const from = share.get();
        QSocketNotifier* const wake = notifier.get();
        QObject::connect(wake, &QSocketNotifier::activated,
                         [this, from, wake] { take(*from, *wake); });
        notifiers_.push_back(std::move(notifier));
    }
}

void ShareRequests::take(PtyShare& share, QSocketNotifier& wake)
{
    const PtyShare::Taken taken = share.takeRequests(steadyMillis(), ready_(), kRequestChar);
    if (taken.request) send_();
    if (taken.full) {
        wake.setEnabled(false);
        QSocketNotifier* const pausing = &wake;
        QTimer::singleShot(kShareFloodPauseMillis, pausing,
                           [pausing] { pausing->setEnabled(true); });
    }
}

}  // namespace kalvex::record
