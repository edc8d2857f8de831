#pragma once
// GetTickCount: milliseconds of a monotonic clock in 32 bits, wrapping after 2^32 ms (49.7 days)
// as on Windows, so elapsed times must be taken as unsigned differences. The source is
// replaceable so that tests can drive timeouts and the wrap without waiting.

#include <functional>
#include <memory>

#include "Platform/Win32/Types.h"

DWORD GetTickCount();

namespace Platform {

// Replaces the clock behind GetTickCount for every thread; ResetTickCountSource brings back
// the real one. A call already running on another thread finishes with the source it started
// with.
void SetTickCountSource(std::function<DWORD()> source);
void ResetTickCountSource();

// A clock for tests: installs itself as the tick source while it lives and restores the real
// clock when destroyed. Its value may be set and advanced from any thread.
class FakeTickClock {
public:
    explicit FakeTickClock(DWORD start = 0);
    ~FakeTickClock();
    FakeTickClock(const FakeTickClock&) = delete;
    FakeTickClock& operator=(const FakeTickClock&) = delete;

    void set(DWORD ticks);
    // Wraps at 2^32 like the real count.
    void advance(DWORD ticks);
    DWORD now() const;

private:
    struct State;
    // Shared with the installed source, so that a GetTickCount still running on another thread
    // never reads a destroyed clock.
    std::shared_ptr<State> state_;
};

} // namespace Platform
