#include "record/recorder_view.h"

#include "acquisition/port_messages.h"

namespace kalvex::record {

void RecorderView::setText2(const std::string& text)
{
    if (text == rate_) return;
    rate_ = text;
    say_("sample rate " + text + " per second per channel");
}

void RecorderView::showReading()
{
    say_("reading frames");
    if (reading_) reading_();
}

void RecorderView::reportPortFailure(const PortFailure& failure)
{
    say_(portFailureMessage(failure));
    failed_(failure);
}

}  // namespace kalvex::record
