#include "display/display_controls.h"

namespace kalvex {

void removeDcClicked(MonitorState& state, bool ticked)
{
    state.removeDc = ticked ? 1 : 0;
}

void channelClicked(MonitorState& state, int channel, bool ticked)
{
    const std::uint8_t on = ticked ? 1 : 0;
    switch (channel) {
        case 1:
            state.ch1On = on;
            break;
        case 2:
            state.ch2On = on;
            break;
        case 3:
            state.ch3On = on;
            break;
        default:
            break;
    }
}

void rangeBoxClicked(MonitorState& state, int box, bool ticked,
                     const std::function<void(int box)>& untick)
{
    // Unticking a range box leaves the divisor as it was.
    if (!ticked || box < 0 || box >= static_cast<int>(kRangeDivisors.size())) return;
    for (int other = 0; other < static_cast<int>(kRangeDivisors.size()); ++other)
        if (other != box) untick(other);
    state.rangeDivisor = kRangeDivisors[static_cast<std::size_t>(box)];
}

}  // namespace kalvex
