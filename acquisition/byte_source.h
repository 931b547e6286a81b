#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "acquisition/wire_format.h"
#include "platform/serial_port.h"

namespace kalvex {

// The bytes the read loop consumes: the port's receive buffer, behind a
// short replay of bytes already taken but given back (a rejected header,
// which the sync search goes through again). It also counts where in the
// stream the loop stands, so that headers can be told apart by spacing.
class ByteSource {
public:
    // Sees every byte once, as it comes from the port, in the line's order.
    using LineWatch = std::function<void(std::span<const std::uint8_t> bytes)>;

    explicit ByteSource(SerialPort& port) : port_(port) {}

    void watchLine(LineWatch watch) { watch_ = std::move(watch); }

    // Given back and waiting in the port together.
    int waiting() const { return replayCount_ + port_.inBufferCount(); }
    // One character, for the sync search; false when the port gave none
    // although it counted some.
    // Inline: the sync search takes every skipped byte this way.
    bool takeOne(std::uint8_t& c)
    {
        if (replayCount_ > 0) {
            --replayCount_;
            c = replay_[static_cast<std::size_t>(replayHead_++)];
        } else if (port_.input({&c, 1}) != 1) {
            return false;
        } else if (watch_) {
            watch_({&c, 1});
        }
        if (capturing_) capture({&c, 1});
        ++position_;
        return true;
    }
    // A header or block taken whole: one read of what the replay lacks.
    // Gives how many bytes came, fewer only when the port gave fewer.
    int take(std::span<std::uint8_t> out);
    // Bytes just taken as a header go in front of the rest, to be searched
    // again.
    void giveBack(std::span<const std::uint8_t, kHeaderSize> bytes);
    // The line starts over: nothing given back is worth reading. Those
    // bytes are passed over, so that the position still counts every byte
    // the port gave.
    void clear()
    {
        position_ += replayCount_;
        replayCount_ = 0;
        stopCapture();
    }

    // Keeps a copy of every byte from stream position `from` on, up to
    // `limit` bytes: frames the loop cannot yet tell from sample data. Bytes
    // given back are dropped from the copy and copied again when retaken.
    void startCapture(std::int64_t from, std::size_t limit);
    void stopCapture();
    bool capturing() const { return capturing_; }
    std::int64_t captureStart() const { return captureStart_; }
    std::span<const std::uint8_t> captured() const { return captured_; }

    // Bytes consumed since the source was made, less those given back: the
    // place in the line of the next byte taken.
    std::int64_t position() const { return position_; }

private:
    void capture(std::span<const std::uint8_t> bytes);

    SerialPort& port_;
    LineWatch watch_;
    std::array<std::uint8_t, kHeaderSize> replay_{};
    int replayHead_ = 0;
    int replayCount_ = 0;
    std::int64_t position_ = 0;
    bool capturing_ = false;
    std::int64_t captureStart_ = 0;
    std::size_t captureLimit_ = 0;
    std::vector<std::uint8_t> captured_;
};

}  // namespace kalvex
