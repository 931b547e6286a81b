#pragma once

namespace kalvex {

// The channels a block carries, fixed by the channel boxes before a port is
// opened: the header does not say.
enum class ChannelSet { Ch1Ch2Ch3, Ch1Ch2, Ch1Only, NoBlock };

// 3, 2, 1, or 0 for NoBlock; the carried channels are always 1..count.
constexpr int channelCount(ChannelSet set)
{
    switch (set) {
        case ChannelSet::Ch1Ch2Ch3:
            return 3;
        case ChannelSet::Ch1Ch2:
            return 2;
        case ChannelSet::Ch1Only:
            return 1;
        case ChannelSet::NoBlock:
            break;
    }
    return 0;
}

}  // namespace kalvex
