/*
 * Says to the operator that frames are being read or that the port failed, then calls the matching
 * callback.
 */
#include "record/recorder_view.h"

#include "acquisition/port_messages.h"

namespace kalvex::record {

void RecorderView::showReadingRuns()
{
    say_("reading frames");
    // The reading callback is optional and skipped when none was given.
    if (reading_) reading_();
}

void RecorderView::reportPortFailure(const PortFailure& failure)
{
    say_(portFailureMessage(failure, MessageReader::Recorder));
    failed_(failure);
}

}  // namespace kalvex::record
