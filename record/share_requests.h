#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <vector>

#include "record/line_shares.h"

namespace kalvex::record {

// What the shares' readers write, read as it comes: a request in it goes on
// to the device when `ready` says the device can take one, and `send` sends
// it. A share whose reader writes without end is left alone a moment after
// each full read, so the kernel's buffer holds the flood, not this program.
class ShareRequests {
public:
    using Ready = std::function<bool()>;
    using Send = std::function<void()>;

    ShareRequests(const LineShares& shares, Ready ready, Send send);

private:
    void take(PtyShare& share, QSocketNotifier& wake);

    Ready ready_;
    Send send_;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
};

}  // namespace kalvex::record
