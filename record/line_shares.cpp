/*
 * Makes the pseudo-terminal shares named on the command line and keeps them in order. Every byte
 * from the device is offered to each share, and each share reports its counts.
 */
#include "record/line_shares.h"

namespace kalvex::record {

bool LineShares::open(const std::vector<std::string>& links, const std::string& device,
                      Console& console)
{
    // The first share that cannot be made ends the loop with false. Shares made before it stay in
    // shares_.
    for (const std::string& link : links) {
        std::string error;
        auto share = PtyShare::create(link, error);
        if (!share) {
            console.say("the share cannot be made: " + error);
            return false;
        }
        // Not fatal: the share still serves this program's own user.
        if (!share->openToGroupOf(device, error))
            console.say("the share " + link + " is open to this user only: " + error);
        shares_.push_back(std::move(share));
    }
    return true;
}

void LineShares::announce(Console& console) const
{
    for (const auto& share : shares_)
        console.say("sharing the line at " + share->link() + " (" + share->slavePath() + ")");
}

void LineShares::offer(std::span<const std::uint8_t> bytes)
{
    for (const auto& share : shares_) share->offer(bytes);
}

std::vector<ShareFigures> LineShares::figures() const
{
    std::vector<ShareFigures> figures;
    for (const auto& share : shares_)
        figures.push_back({share->link(), share->bytesSent(), share->bytesDropped(),
                           share->requestsPassed(), share->requestsRefused()});
    return figures;
}

}  // namespace kalvex::record
