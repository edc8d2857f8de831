/*
 * Checks that a thread's id is non-zero, stays the same between calls, and differs from the ids
 * seen in two other threads.
 */
#include "Platform/Win32/Threads.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

namespace {

TEST(Threads, CurrentThreadIdIsStableOnAThreadAndDiffersBetweenLiveThreads)
{
    const DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);

    DWORD first = 0;
    DWORD second = 0;
    boost::thread a([&] { first = GetCurrentThreadId(); });
    boost::thread b([&] { second = GetCurrentThreadId(); });
    // first and second are not compared, as a may have ended before b starts.
    a.join();
    b.join();
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, mine);
    EXPECT_NE(second, mine);
}

} // namespace
