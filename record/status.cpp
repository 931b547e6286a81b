/*
 * Builds the recorder's one-line status from a StatusFigures. fields() turns each figure into a
 * text tagged with a need, joined() strings the texts together, and statusLine() drops fields,
 * least needed first, until the line fits a width. Fields of need 0 are never dropped; when they
 * alone are too wide, the line is cut at the width.
 */
#include "record/status.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "archive/sds.h"

namespace kalvex::record {

namespace {

struct Field {
    std::string text;
    // Needs in use run from 0 to 5; statusLine gives up 5 first and never goes below 1.
    int need;  // 0: always shown; higher: given up first
};

std::vector<Field> fields(const StatusFigures& f)
{
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    std::vector<Field> out;
    out.push_back({"frames " + n(f.frames), 0});
    out.push_back({"rate " + (f.rate ? std::to_string(f.rate) + " sps" : std::string("-")), 2});
    // With no frame yet, a dash stands in place of a formatted zero time.
    out.push_back({"last sample " + (f.frames ? isoTime(f.lastSample) : std::string("-")), 3});
    out.push_back(
        {"records " + n(f.records) + (f.waiting ? " (" + n(f.waiting) + " waiting)" : ""), 1});
    out.push_back({"bytes " + n(f.bytes), 4});
    if (f.ringNewest) out.push_back({"ring " + n(*f.ringNewest), 4});
    out.push_back({"gaps " + n(f.gaps), 0});
    if (f.overlaps) out.push_back({"overlaps " + n(f.overlaps), 0});
    out.push_back({"errors " + n(f.errors), 0});
    if (f.noFrameSince) out.push_back({"NO FRAME since " + isoSeconds(f.noFrameSince), 0});
    if (f.silentSince) out.push_back({"SILENT since " + isoSeconds(f.silentSince), 0});
    if (f.dropped) out.push_back({"LOST " + n(f.dropped) + " records", 0});
    if (f.liveOff) out.push_back({"live off", 0});
    // A SeedLink that was asked for but is not listening is shown in place of the client count,
    // never beside it.
    if (f.seedlinkOff)
        out.push_back({"SEEDLINK OFF", 1});
    else if (f.clients)
        out.push_back({"clients " + n(*f.clients), 4});
    for (const ShareFigures& share : f.shares)
        out.push_back({"share " + share.path + ": sent " + n(share.sent) + " bytes, dropped " +
                           n(share.dropped) + ", requests passed " + n(share.requests) +
                           ", refused " + n(share.refused),
                       5});
    for (const UplinkFigures& up : f.uplinks) {
        std::string text = "uplink " + up.target + ": ";
        text += up.up ? std::string("up") : "DOWN since " + isoSeconds(up.downSince);
        if (up.behindRecords)
            text += ", " + n(up.behindRecords) + " records (" + std::to_string(up.behindSeconds) +
                    " s) behind";
        if (up.notSent) text += ", " + n(up.notSent) + " never sent";
        if (up.refused) text += ", " + n(up.refused) + " refused";
        // A lost uplink is as plain as a lost record; one that keeps up can go.
        out.push_back({text, !up.up ? 0 : up.behindRecords ? 1 : 3});
    }
    return out;
}

std::string joined(const std::vector<Field>& fields)
{
    std::string line;
    for (const Field& field : fields) {
        // Share and uplink texts hold commas of their own, so a semicolon sets each of them off
        // from what comes before.
        if (!line.empty())
            line += (field.text.starts_with("share ") || field.text.starts_with("uplink ")) ? "; "
                                                                                            : ", ";
        line += field.text;
    }
    return line;
}

}  // namespace

std::string statusLine(const StatusFigures& f, std::size_t width)
{
    std::vector<Field> shown = fields(f);
    std::string line = joined(shown);
    // A width of 0 skips trimming. Each pass removes only fields of one need, from 5 down to 1,
    // and the loop stops as soon as the line fits.
    for (int need = 5; width && line.size() > width && need > 0; --need) {
        // The last of the least needed goes first.
        for (auto it = shown.rbegin(); it != shown.rend() && line.size() > width;) {
            if (it->need == need) {
                // erase() returns the element after the removed one; made into a reverse iterator,
                // that points at the element before it. The backward walk therefore goes on
                // without skipping, and the line is rebuilt after each removal.
                it = decltype(it)(shown.erase(std::next(it).base()));
                line = joined(shown);
            } else {
                ++it;
            }
        }
    }
    // Example: width 40 with only need-0 fields left at 55 characters cuts the line to 40, even in
    // the middle of a field.
    if (width && line.size() > width) line.resize(width);
    return line;
}

}  // namespace kalvex::record
