#pragma once
// The process-wide bandwidth limiter. Every chunk of file data that crosses the network asks it for
// permission first: uploads on direction 0, downloads on direction 1. Each limited direction is a
// token bucket refilled every 10 ms tick from GetTickCount; it holds at most five seconds of
// traffic, so a transfer after a pause bursts at most that much.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <array>
#include <cstdint>
#include <functional>

#include "Platform/Win32/Types.h"

namespace Sync {

struct BandMan : boost::enable_shared_from_this<BandMan> {
    static constexpr int Upload = 0;
    static constexpr int Download = 1;

    // Milliseconds on the GetTickCount clock per tick, and the ticks of traffic a bucket may hold.
    static constexpr DWORD TickLength = 10;
    static constexpr DWORD BurstTicks = 500;

    // Waits about `milliseconds` (at least 1); must be an interruption point of the calling
    // thread. acquire calls it without holding the lock and rechecks the clock afterwards, so
    // waking early or late only costs another round.
    using Sleeper = std::function<void(DWORD milliseconds)>;

    // The one limiter of the process; both directions start unlimited.
    static boost::shared_ptr<BandMan> instance();
    // A limiter of its own, unlimited, for tests and tools. An empty sleeper means
    // boost::this_thread::sleep_for.
    static boost::shared_ptr<BandMan> create(Sleeper sleeper = Sleeper());

    // Bytes per second; below 100 (0 included) the direction is unlimited. The limit is kept in
    // bytes per tick, so it reads back rounded down to a multiple of 100. Fills the bucket with
    // five seconds of the new rate. Threads waiting on the direction see the change at their next
    // tick.
    void setLimit(int direction, std::uint64_t bytesPerSecond);

    // The number of bytes the caller may move now, between 1 and `wanted`; waits (interruptibly,
    // boost::thread_interrupted) until at least one byte is available. Unlimited: `wanted` at
    // once. `wanted` 0 returns 0 at once.
    std::uint64_t acquire(int direction, std::uint64_t wanted);

    // Returns granted bytes that were not moved (a short read); never raises the bucket above
    // five seconds of traffic.
    void giveBack(int direction, std::uint64_t unused);

    // Bytes per tick; 0 for an unlimited direction.
    std::uint64_t rate(int direction) const;
    // The limit in bytes per second as it is kept (rate times 100); 0 for unlimited.
    std::uint64_t limit(int direction) const;

    BandMan(const BandMan&) = delete;
    BandMan& operator=(const BandMan&) = delete;

private:
    explicit BandMan(Sleeper sleeper);

    // One attempt: the bytes granted now, possibly 0; `wakeAt` receives the GetTickCount moment
    // of the next tick to wait for when nothing was granted.
    std::uint64_t take(int direction, std::uint64_t wanted, DWORD& wakeAt);
    // Callers hold mutex_.
    void refill(int direction);
    std::uint64_t capacity(int direction) const;

    Sleeper sleeper_;
    mutable boost::mutex mutex_;
    std::array<std::uint64_t, 2> bucket_{};
    std::array<std::uint64_t, 2> rate_{};
    std::array<DWORD, 2> lastTick_{};
};

} // namespace Sync
