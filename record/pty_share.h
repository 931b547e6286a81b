#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/pty.h"

namespace kalvex::record {

// A pseudo-terminal that carries the device's bytes to another program: its
// slave is linked at a path of the operator's choosing, which a monitor
// opens as its port. Offering bytes never waits: while nobody reads, or the
// reader stalls, what is queued beyond a short backlog is dropped and
// counted, so a reader that comes gets the live stream, not old bytes.
// Whoever may open the share may write to it, so what goes back to the
// device is bounded: one request a second at most.
class PtyShare {
public:
    // Bytes queued for the reader beyond which the queue is emptied: a third
    // of a second of the line at 115200 baud.
    static constexpr int kBacklogLimit = 4000;
    // What one takeRequests() reads at most. The rest waits in the kernel's
    // buffer, which stops the reader's writes once full.
    static constexpr int kReadLimit = 256;
    // The least time between two requests from one share that go on.
    static constexpr std::int64_t kRequestSpacingMillis = 1000;

    // Null, with `error` saying why, when the terminal cannot be made or the
    // link not placed. An existing symbolic link at `link` is replaced; any
    // other file there is left alone and refused.
    static std::unique_ptr<PtyShare> create(const std::string& link, std::string& error);
    PtyShare(const PtyShare&) = delete;
    PtyShare& operator=(const PtyShare&) = delete;

    // Whoever may open `device` may open the share. Without it only the
    // share's own user may. False, with `error`, when the group cannot be
    // given.
    bool openToGroupOf(const std::string& device, std::string& error)
    {
        return pty_.openToGroupOf(device, error);
    }

    void offer(std::span<const std::uint8_t> bytes);

    struct Taken {
        bool request = false;  // one request to send to the device now
        bool full = false;     // kReadLimit bytes were read: more may wait
    };
    // Reads what the reader wrote, at most kReadLimit bytes, for the
    // `request` characters in it: the one thing a share passes on to the
    // device. One goes on when none from this share went on in the last
    // kRequestSpacingMillis before `nowMillis` (a steady clock) and
    // `deviceReady` (open, its last request sent); the rest are refused.
    Taken takeRequests(std::int64_t nowMillis, bool deviceReady, char request);

    // Readable when the reader wrote something.
    int fd() const { return pty_.master(); }
    const std::string& link() const { return pty_.link(); }
    const std::string& slavePath() const { return pty_.slavePath(); }
    // Offered bytes are either sent or dropped. The kernel does not say
    // exactly how many it held when a queue was emptied, so the dropped
    // count is a floor and the sent one a ceiling.
    std::uint64_t bytesSent() const { return sent_; }
    std::uint64_t bytesDropped() const { return dropped_; }
    std::uint64_t requestsPassed() const { return passed_; }
    std::uint64_t requestsRefused() const { return refused_; }

private:
    PtyShare() = default;
    int queued() const;
    void emptyQueue();

    // Its slave held, so that the terminal lives on between readers.
    Pty pty_;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t passed_ = 0;
    std::uint64_t refused_ = 0;
    std::optional<std::int64_t> lastPassed_;
};

}  // namespace kalvex::record
