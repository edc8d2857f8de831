#include "KoviCore/Remote/BandMan.h"

#include "KoviUtility/KoviException.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/TickCount.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <vector>

namespace {

using Sync::BandMan;

constexpr std::uint64_t Chunk = 65536;

// A limiter on a fake clock whose sleeps move the clock instead of waiting, so a throttled
// transfer of many seconds runs in microseconds. `onSleep` runs inside each sleep, as another
// thread acting while the transfer waits would.
struct BandManTest : ::testing::Test {
    explicit BandManTest(DWORD start = 1'000'000) : clock(start) {}

    Platform::FakeTickClock clock;
    std::atomic<int> sleeps{0};
    std::function<void()> onSleep;
    boost::shared_ptr<BandMan> limiter = BandMan::create([this](DWORD milliseconds) {
        ++sleeps;
        EXPECT_GE(milliseconds, 1u);
        EXPECT_LE(milliseconds, BandMan::TickLength);
        if (onSleep)
            onSleep();
        clock.advance(milliseconds);
    });

    // Empties the bucket of a direction.
    void drain(int direction) { limiter->acquire(direction, UINT64_MAX); }
};

TEST_F(BandManTest, LimitsBelowOneHundredBytesPerSecondMeanUnlimited)
{
    struct Case {
        std::uint64_t limit;
        std::uint64_t rate;
        std::uint64_t readBack;
    };
    const Case cases[] = {
        {0, 0, 0}, {99, 0, 0}, {100, 1, 100}, {1000, 10, 1000}, {1050, 10, 1000}, {UINT64_MAX, UINT64_MAX / 100, UINT64_MAX / 100 * 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        limiter->setLimit(BandMan::Download, c.limit);
        EXPECT_EQ(limiter->rate(BandMan::Download), c.rate);
        EXPECT_EQ(limiter->limit(BandMan::Download), c.readBack);
        if (c.rate == 0) {
            EXPECT_EQ(limiter->acquire(BandMan::Download, Chunk), Chunk);
            EXPECT_EQ(limiter->acquire(BandMan::Download, UINT64_MAX), UINT64_MAX);
        }
    }
    // A huge limit must not wrap the burst allowance into a small number.
    EXPECT_EQ(limiter->acquire(BandMan::Download, Chunk), Chunk);
    EXPECT_EQ(sleeps, 0);
}

TEST_F(BandManTest, DirectionsAreIndependentAndStartUnlimited)
{
    limiter->setLimit(BandMan::Upload, 1000);
    EXPECT_EQ(limiter->acquire(BandMan::Upload, Chunk), 5000u);
    EXPECT_EQ(limiter->acquire(BandMan::Download, Chunk), Chunk);
    EXPECT_EQ(limiter->rate(BandMan::Download), 0u);

    EXPECT_THROW(limiter->setLimit(2, 1000), KoviException);
    try {
        limiter->acquire(-1, 1);
        ADD_FAILURE() << "no exception";
    } catch (const KoviException& error) {
        EXPECT_EQ(error.code, static_cast<std::int32_t>(ERROR_INVALID_PARAMETER));
    }
}

TEST_F(BandManTest, FirstGrantIsTheBurstThenTenBytesPerTick)
{
    limiter->setLimit(BandMan::Upload, 1000);
    EXPECT_EQ(limiter->acquire(BandMan::Upload, Chunk), 5000u);
    EXPECT_EQ(sleeps, 0);

    // The bucket is empty: the next grant comes after waiting for the next tick.
    EXPECT_EQ(limiter->acquire(BandMan::Upload, Chunk), 10u);
    EXPECT_EQ(sleeps, 1);

    clock.advance(7 * BandMan::TickLength);
    EXPECT_EQ(limiter->acquire(BandMan::Upload, Chunk), 70u);
    // A grant never exceeds what was asked; the rest stays in the bucket.
    clock.advance(5 * BandMan::TickLength);
    EXPECT_EQ(limiter->acquire(BandMan::Upload, 20), 20u);
    EXPECT_EQ(limiter->acquire(BandMan::Upload, Chunk), 30u);
    EXPECT_EQ(sleeps, 1);

    // Asking for nothing never waits, even with the bucket empty.
    EXPECT_EQ(limiter->acquire(BandMan::Upload, 0), 0u);
    EXPECT_EQ(sleeps, 1);
}

TEST_F(BandManTest, LimitedTransferKeepsToTheLimitOverARun)
{
    const std::uint64_t limit = 1'000'000;
    limiter->setLimit(BandMan::Download, limit);
    const DWORD started = clock.now();
    std::uint64_t moved = 0;
    while (moved < 30 * limit) {
        const std::uint64_t granted = limiter->acquire(BandMan::Download, Chunk);
        ASSERT_GE(granted, 1u);
        ASSERT_LE(granted, Chunk);
        moved += granted;
    }
    const std::uint64_t elapsedMs = clock.now() - started;
    // Five seconds of burst, then exactly the limit: 25 s for the remaining 25 s of traffic.
    const std::uint64_t burst = 5 * limit;
    EXPECT_LE(moved, burst + limit * elapsedMs / 1000 + Chunk);
    EXPECT_GE(elapsedMs, 25'000u - BandMan::TickLength);
    EXPECT_LE(elapsedMs, 25'000u + BandMan::TickLength);
}

TEST_F(BandManTest, LongPauseRefillsOnlyFiveSecondsOfTraffic)
{
    limiter->setLimit(BandMan::Upload, 1000);
    drain(BandMan::Upload);
    clock.advance(60'000);
    EXPECT_EQ(limiter->acquire(BandMan::Upload, UINT64_MAX), 5000u);
}

struct BandManWrapTest : BandManTest {
    // The last tick before GetTickCount wraps: it covers 4294967290..4294967295.
    BandManWrapTest() : BandManTest(4'294'967'290u) {}
};

TEST_F(BandManWrapTest, WaitAcrossTheWrapEndsAtTheNextTick)
{
    limiter->setLimit(BandMan::Upload, 1000);
    drain(BandMan::Upload);
    // The next tick starts at 0 on the wrapped clock: a short wait, not one of 49 days, and the
    // wrap counts as a long pause, so the bucket is full again, but no fuller.
    EXPECT_EQ(limiter->acquire(BandMan::Upload, UINT64_MAX), 5000u);
    EXPECT_EQ(sleeps, 1);
    EXPECT_LT(clock.now(), 10u);
}

TEST_F(BandManTest, GiveBackNeverExceedsTheBurst)
{
    limiter->setLimit(BandMan::Download, 1000);
    EXPECT_EQ(limiter->acquire(BandMan::Download, 3000), 3000u);
    limiter->giveBack(BandMan::Download, 10'000);
    EXPECT_EQ(limiter->acquire(BandMan::Download, UINT64_MAX), 5000u);

    // A short read hands back its rest, which is granted again without waiting.
    limiter->giveBack(BandMan::Download, 0);
    limiter->giveBack(BandMan::Download, 300);
    EXPECT_EQ(limiter->acquire(BandMan::Download, Chunk), 300u);
    EXPECT_EQ(sleeps, 0);
}

TEST_F(BandManTest, LimitChangeReachesAWaitingTransferAtTheNextTick)
{
    struct Case {
        std::uint64_t newLimit;
        std::uint64_t granted;
    };
    // Unlimited grants everything; another limit starts with its own full bucket.
    const Case cases[] = {{0, Chunk}, {2000, 10'000}, {500, 2500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newLimit);
        sleeps = 0;
        limiter->setLimit(BandMan::Upload, 1000);
        drain(BandMan::Upload);
        onSleep = [&] { limiter->setLimit(BandMan::Upload, c.newLimit); };
        EXPECT_EQ(limiter->acquire(BandMan::Upload, Chunk), std::min(Chunk, c.granted));
        EXPECT_EQ(sleeps, 1);
        onSleep = nullptr;
    }
}

TEST_F(BandManTest, ThreadsOnOneDirectionShareOneBucket)
{
    const std::uint64_t limit = 100'000;
    limiter->setLimit(BandMan::Download, limit);
    const DWORD started = clock.now();
    std::atomic<std::uint64_t> moved{0};
    std::vector<boost::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            std::uint64_t mine = 0;
            while (mine < 4 * limit) {
                const std::uint64_t granted = limiter->acquire(BandMan::Download, 4096);
                mine += granted;
                moved += granted;
            }
        });
    for (boost::thread& thread : threads)
        thread.join();
    // Every thread advances the clock while it waits, so the clock runs ahead of the traffic:
    // the bound holds one way only.
    const std::uint64_t elapsedMs = clock.now() - started;
    EXPECT_LE(moved.load(), 5 * limit + limit * elapsedMs / 1000);
}

TEST(BandManInterruption, InterruptingAThrottledTransferEndsItsWait)
{
    // The default sleep on a clock that never moves: only the interruption can end the wait.
    Platform::FakeTickClock clock(5000);
    boost::shared_ptr<BandMan> limiter = BandMan::create();
    limiter->setLimit(BandMan::Upload, 1000);
    EXPECT_EQ(limiter->acquire(BandMan::Upload, UINT64_MAX), 5000u);

    std::atomic<bool> interrupted{false};
    std::atomic<bool> ended{false};
    boost::thread transfer([&] {
        try {
            limiter->acquire(BandMan::Upload, Chunk);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(ended);
    transfer.interrupt();
    for (int i = 0; i < 1000 && !ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(interrupted);
    // Should the interruption be lost, moving the clock still lets the thread end.
    if (!ended)
        clock.advance(BandMan::TickLength);
    transfer.join();
}

TEST(BandManInstance, OneLimiterPerProcess)
{
    EXPECT_EQ(BandMan::instance(), BandMan::instance());
    EXPECT_EQ(BandMan::instance()->shared_from_this(), BandMan::instance());
}

} // namespace
