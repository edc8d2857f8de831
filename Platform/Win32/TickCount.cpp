/*
 * Serves a millisecond tick count from the monotonic clock, or from a replaceable function whose
 * shared pointer one mutex guards. Each call copies that pointer under the lock and runs the
 * source after unlocking, so a source swapped out meanwhile stays alive until the call ends. The
 * fake clock installs a lambda over an atomic counter that it shares with the source.
 */
#include "Platform/Win32/TickCount.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace {

DWORD realTickCount()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
    return static_cast<DWORD>(milliseconds);
}

using Source = std::shared_ptr<const std::function<DWORD()>>;

std::mutex sourceLock;
// Null means the real clock.
Source installedSource;

} // namespace

DWORD GetTickCount()
{
    Source source;
    {
        std::lock_guard<std::mutex> guard(sourceLock);
        source = installedSource;
    }
    // Called outside the lock: a source may itself take locks or replace the source.
    return source ? (*source)() : realTickCount();
}

namespace Platform {

void SetTickCountSource(std::function<DWORD()> source)
{
    Source replacement = source ? std::make_shared<const std::function<DWORD()>>(std::move(source)) : nullptr;
    std::lock_guard<std::mutex> guard(sourceLock);
    // The old source lands in replacement, which was declared before the guard and is therefore
    // destroyed after the unlock, so destructors of its captures run without the lock.
    installedSource.swap(replacement);
}

void ResetTickCountSource()
{
    SetTickCountSource(nullptr);
}

struct FakeTickClock::State {
    std::atomic<DWORD> ticks;
};

FakeTickClock::FakeTickClock(DWORD start)
    : state_(std::make_shared<State>())
{
    state_->ticks = start;
    SetTickCountSource([state = state_] { return state->ticks.load(); });
}

FakeTickClock::~FakeTickClock()
{
    ResetTickCountSource();
}

void FakeTickClock::set(DWORD ticks)
{
    state_->ticks = ticks;
}

void FakeTickClock::advance(DWORD ticks)
{
    state_->ticks += ticks;
}

DWORD FakeTickClock::now() const
{
    return state_->ticks.load();
}

} // namespace Platform
