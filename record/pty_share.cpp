#include "record/pty_share.h"

#include <algorithm>
#include <cstring>

namespace kalvex::record {
namespace {

std::string describe(const Pty::Error& e)
{
    const std::string reason = std::strerror(e.number);
    switch (e.kind) {
        case Pty::Error::Kind::Make:
            return "cannot make a pseudo-terminal: " + reason;
        case Pty::Error::Kind::Slave:
            return "cannot open the pseudo-terminal's slave: " + reason;
        case Pty::Error::Kind::NotALink:
            return e.what + " exists and is not a symbolic link; not replaced";
        case Pty::Error::Kind::Link:
            break;
    }
    return "cannot place the link " + e.what + ": " + reason;
}

}  // namespace

std::unique_ptr<PtyShare> PtyShare::create(const std::string& link, std::string& error)
{
    std::unique_ptr<PtyShare> share(new PtyShare);
    Pty::Error e;
    if (!share->pty_.open(Pty::Slave::Held, e) || !share->pty_.placeLink(link, e)) {
        error = describe(e);
        return nullptr;
    }
    return share;
}

void PtyShare::offer(std::span<const std::uint8_t> bytes)
{
    // Nobody reads, or the reader fell behind: its bytes are old. The kernel
    // counts the queue a little late, so a full terminal empties it too.
    if (queued() >= kBacklogLimit) emptyQueue();
    bool emptied = false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pty_.write(bytes.subspan(done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            sent_ += static_cast<std::uint64_t>(n);
        } else if (!emptied) {
            emptyQueue();
            emptied = true;
        } else {
            break;  // the rest is dropped
        }
    }
    dropped_ += bytes.size() - done;
}

int PtyShare::queued() const
{
    return std::max(pty_.unreadBytes(), 0);
}

void PtyShare::emptyQueue()
{
    // Bytes the kernel holds beyond its count are not known here: they stay
    // counted as sent, so the count of dropped ones is a floor.
    const auto queued = static_cast<std::uint64_t>(this->queued());
    pty_.discardUnread();
    const std::uint64_t lost = std::min(queued, sent_);
    sent_ -= lost;
    dropped_ += lost;
}

PtyShare::Taken PtyShare::takeRequests(std::int64_t nowMillis, bool deviceReady, char request)
{
    std::uint8_t buffer[kReadLimit];
    const ssize_t n = pty_.read(buffer);
    Taken taken;
    if (n <= 0) return taken;
    taken.full = n == static_cast<ssize_t>(sizeof buffer);
    auto requests = static_cast<std::uint64_t>(
        std::count(buffer, buffer + n, static_cast<std::uint8_t>(request)));
    if (requests == 0) return taken;
    if (deviceReady && (!lastPassed_ || nowMillis - *lastPassed_ >= kRequestSpacingMillis)) {
        lastPassed_ = nowMillis;
        taken.request = true;
        ++passed_;
        --requests;
    }
    refused_ += requests;
    return taken;
}

}  // namespace kalvex::record
