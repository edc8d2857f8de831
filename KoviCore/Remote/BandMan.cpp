#include "KoviCore/Remote/BandMan.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <limits>

#include "KoviUtility/KoviException.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/TickCount.h"

namespace Sync {

namespace {

constexpr std::uint64_t Saturated = std::numeric_limits<std::uint64_t>::max();

// A limit near 2^64 bytes per second must not wrap the bucket to a small number and throttle.
std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b)
{
    return (a != 0 && b > Saturated / a) ? Saturated : a * b;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return (b > Saturated - a) ? Saturated : a + b;
}

DWORD currentTick()
{
    return GetTickCount() / BandMan::TickLength;
}

void checkDirection(int direction)
{
    if (direction != BandMan::Upload && direction != BandMan::Download)
        throw KoviUtils::MakeException(KOVI_HERE, ERROR_INVALID_PARAMETER, L"Invalid transfer direction %d", direction);
}

void interruptibleSleep(DWORD milliseconds)
{
    // The posix_time form: the chrono one needs Boost.Chrono's library, which nothing else links.
    boost::this_thread::sleep(boost::posix_time::milliseconds(milliseconds));
}

} // namespace

boost::shared_ptr<BandMan> BandMan::instance()
{
    // Made on first use rather than by a static initialiser, so no other static initialiser can
    // reach it before it exists.
    static const boost::shared_ptr<BandMan> limiter = create();
    return limiter;
}

boost::shared_ptr<BandMan> BandMan::create(Sleeper sleeper)
{
    return boost::shared_ptr<BandMan>(new BandMan(sleeper ? std::move(sleeper) : Sleeper(interruptibleSleep)));
}

BandMan::BandMan(Sleeper sleeper)
    : sleeper_(std::move(sleeper))
{
    const DWORD now = currentTick();
    lastTick_ = {now, now};
}

void BandMan::setLimit(int direction, std::uint64_t bytesPerSecond)
{
    checkDirection(direction);
    boost::mutex::scoped_lock lock(mutex_);
    rate_[direction] = bytesPerSecond / (1000 / TickLength);
    bucket_[direction] = capacity(direction);
}

std::uint64_t BandMan::acquire(int direction, std::uint64_t wanted)
{
    checkDirection(direction);
    if (wanted == 0)
        return 0;
    for (;;) {
        DWORD wakeAt = 0;
        if (const std::uint64_t granted = take(direction, wanted, wakeAt))
            return granted;
        // Signed, so that a moment already passed (or a wrap of the tick count in between)
        // reads as "try again now". Never more than one tick: the clock is rechecked by take.
        const auto remaining = static_cast<std::int32_t>(wakeAt - GetTickCount());
        if (remaining > 0)
            sleeper_(std::min(static_cast<DWORD>(remaining), TickLength));
        else
            boost::this_thread::interruption_point();
    }
}

void BandMan::giveBack(int direction, std::uint64_t unused)
{
    checkDirection(direction);
    if (unused == 0)
        return;
    boost::mutex::scoped_lock lock(mutex_);
    bucket_[direction] = std::min(saturatingAdd(bucket_[direction], unused), capacity(direction));
}

std::uint64_t BandMan::rate(int direction) const
{
    checkDirection(direction);
    boost::mutex::scoped_lock lock(mutex_);
    return rate_[direction];
}

std::uint64_t BandMan::limit(int direction) const
{
    return saturatingMultiply(rate(direction), 1000 / TickLength);
}

std::uint64_t BandMan::take(int direction, std::uint64_t wanted, DWORD& wakeAt)
{
    boost::mutex::scoped_lock lock(mutex_);
    if (rate_[direction] == 0)
        return wanted;
    refill(direction);
    std::uint64_t& bucket = bucket_[direction];
    if (bucket == 0) {
        wakeAt = (lastTick_[direction] + 1) * TickLength;
        return 0;
    }
    const std::uint64_t granted = std::min(wanted, bucket);
    bucket -= granted;
    return granted;
}

void BandMan::refill(int direction)
{
    const DWORD now = currentTick();
    DWORD& last = lastTick_[direction];
    if (now == last)
        return;
    // Unsigned: a wrap of the tick count counts as a long pause, which the cap makes harmless.
    const DWORD elapsed = now - last;
    const std::uint64_t added = saturatingMultiply(rate_[direction], elapsed);
    bucket_[direction] = std::min(saturatingAdd(bucket_[direction], added), capacity(direction));
    last = now;
}

std::uint64_t BandMan::capacity(int direction) const
{
    return saturatingMultiply(rate_[direction], BurstTicks);
}

} // namespace Sync
