#pragma once
// Meters of the bytes that actually crossed the network, one per user and direction, over a
// window of the last 120 seconds counted from GetTickCount. The transfer code adds what it moved;
// the session reads the rate and how much of the window the samples span for the user interface.

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Platform/Win32/Types.h"

struct RateBucket {
    static constexpr int Upload = 1;
    static constexpr int Download = 2;
    // Seconds.
    static constexpr DWORD Window = 120;

    // The meter of the user the calling thread acts for (an impersonating thread counts for the
    // user it impersonates), created on first use and kept for the life of the process. Direction
    // 1 is upload, any other value download. A failed user lookup raises its KoviException.
    static boost::shared_ptr<RateBucket> instance(int direction);

    // Replaces how instance() finds the calling thread's user (KoviUtils::GetUserNameW); an empty
    // function brings that back. For tests.
    static void setUserNameSource(std::function<std::wstring()> source);

    RateBucket() = default;
    RateBucket(const RateBucket&) = delete;
    RateBucket& operator=(const RateBucket&) = delete;

    // Counts bytes in the current second; 0 changes nothing.
    void add(std::uint64_t bytes);
    // Bytes per second averaged over the seconds of the window that saw traffic (not over the
    // whole window); 0 without samples.
    double rate() const;
    // The share of the window between the oldest and the newest sample, from 0 to 119/120.
    float coverage() const;
    // Drops all samples.
    void reset();

private:
    // Callers hold mutex_.
    void prune() const;

    mutable boost::mutex mutex_;
    // Second number (GetTickCount / 1000) to the bytes counted in it.
    mutable std::map<DWORD, std::uint64_t> samples_;
    mutable DWORD currentSecond_ = 0;
    mutable std::uint64_t total_ = 0;
};
