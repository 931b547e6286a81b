#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "record/console.h"
#include "record/pty_share.h"
#include "record/status.h"

namespace kalvex::record {

// The line's shares (--share), made before the port opens: every byte the
// device sends is offered to each, and each one's counts go into the
// status line.
class LineShares {
public:
    // A share at each path, open to the device's group where it can be.
    // False, having said why, when one cannot be made.
    bool open(const std::vector<std::string>& links, const std::string& device, Console& console);
    // Where each share is, for the operator.
    void announce(Console& console) const;

    bool empty() const { return shares_.empty(); }
    // The port's tap: the bytes as they come.
    void offer(std::span<const std::uint8_t> bytes);
    std::vector<ShareFigures> figures() const;
    const std::vector<std::unique_ptr<PtyShare>>& all() const { return shares_; }

private:
    std::vector<std::unique_ptr<PtyShare>> shares_;
};

}  // namespace kalvex::record
