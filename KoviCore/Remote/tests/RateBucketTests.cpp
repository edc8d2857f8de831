#include "KoviCore/Remote/RateBucket.h"

#include "KoviUtility/UserHelpers.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/TickCount.h"

#include <gtest/gtest.h>

#include <boost/thread/barrier.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace {

constexpr DWORD Second = 1000;

// A fresh meter on a fake clock that starts at the beginning of a second.
struct RateBucketTest : ::testing::Test {
    explicit RateBucketTest(DWORD start = 1'000'000'000) : clock(start) {}

    void advanceSeconds(DWORD seconds) { clock.advance(seconds * Second); }

    Platform::FakeTickClock clock;
    RateBucket meter;
};

TEST_F(RateBucketTest, MeterWithoutSamplesReadsZero)
{
    EXPECT_EQ(meter.rate(), 0.0);
    EXPECT_EQ(meter.coverage(), 0.0f);

    meter.add(0);
    EXPECT_EQ(meter.rate(), 0.0);

    meter.add(500);
    meter.reset();
    EXPECT_EQ(meter.rate(), 0.0);
    EXPECT_EQ(meter.coverage(), 0.0f);
    // Counting starts afresh after a reset.
    meter.add(70);
    EXPECT_EQ(meter.rate(), 70.0);
}

TEST_F(RateBucketTest, OneBusySecondKeepsItsRateUntilItLeavesTheWindow)
{
    meter.add(600);
    clock.advance(Second - 1);
    meter.add(400);
    EXPECT_EQ(meter.rate(), 1000.0);
    EXPECT_EQ(meter.coverage(), 0.0f);

    // The rate averages over the seconds that saw traffic, not over the window.
    advanceSeconds(119);
    EXPECT_EQ(meter.rate(), 1000.0);
    EXPECT_EQ(meter.coverage(), 0.0f);
    advanceSeconds(1);
    EXPECT_EQ(meter.rate(), 0.0);
    EXPECT_EQ(meter.coverage(), 0.0f);
}

TEST_F(RateBucketTest, CoverageIsTheSpanOfTheSamplesAndSlidesWithTheWindow)
{
    meter.add(1000);
    advanceSeconds(30);
    meter.add(3000);
    EXPECT_EQ(meter.coverage(), 0.25f);
    EXPECT_EQ(meter.rate(), 2000.0);

    advanceSeconds(60);
    meter.add(5000);
    EXPECT_EQ(meter.coverage(), 0.75f);
    EXPECT_EQ(meter.rate(), 3000.0);

    // At 120 s the first sample goes: 30 s to 90 s remain.
    advanceSeconds(30);
    EXPECT_EQ(meter.coverage(), 0.5f);
    EXPECT_EQ(meter.rate(), 4000.0);
}

struct RateBucketWrapTest : RateBucketTest {
    // Three seconds before GetTickCount wraps.
    RateBucketWrapTest() : RateBucketTest(4'294'964'000u) {}
};

TEST_F(RateBucketWrapTest, SamplesFromBeforeTheWrapAreDropped)
{
    meter.add(9000);
    advanceSeconds(5);
    // Unsigned ages make the pre-wrap sample look ancient; it must neither stay as the "newest"
    // sample nor stretch the coverage past the window.
    meter.add(100);
    EXPECT_EQ(meter.rate(), 100.0);
    EXPECT_EQ(meter.coverage(), 0.0f);
    advanceSeconds(30);
    meter.add(300);
    EXPECT_EQ(meter.rate(), 200.0);
    EXPECT_EQ(meter.coverage(), 0.25f);
}

// Points the meters' user lookup at a per-thread name for the test's duration.
struct RateBucketUsers : ::testing::Test {
    static thread_local std::wstring user;

    RateBucketUsers() { RateBucket::setUserNameSource([] { return user; }); }
    ~RateBucketUsers() override
    {
        RateBucket::setUserNameSource(nullptr);
        user.clear();
    }

    // Meters live as long as the process: a name of its own per test run keeps runs apart.
    static std::wstring freshUser(const std::wstring& name)
    {
        static std::atomic<int> runs{0};
        return L"RateBucketUsers-" + name + L"-" + std::to_wstring(++runs);
    }

    Platform::FakeTickClock clock{1'000'000'000};
};

thread_local std::wstring RateBucketUsers::user;

TEST_F(RateBucketUsers, EachUserAndDirectionHasItsOwnMeter)
{
    const std::wstring alice = freshUser(L"alice");
    user = alice;
    const boost::shared_ptr<RateBucket> aliceUp = RateBucket::instance(RateBucket::Upload);
    const boost::shared_ptr<RateBucket> aliceDown = RateBucket::instance(RateBucket::Download);
    user = freshUser(L"bob");
    const boost::shared_ptr<RateBucket> bobUp = RateBucket::instance(RateBucket::Upload);

    ASSERT_TRUE(aliceUp && aliceDown && bobUp);
    EXPECT_NE(aliceUp, aliceDown);
    EXPECT_NE(aliceUp, bobUp);
    // Any direction but upload is download.
    EXPECT_EQ(RateBucket::instance(0), RateBucket::instance(RateBucket::Download));
    EXPECT_EQ(RateBucket::instance(7), RateBucket::instance(RateBucket::Download));

    aliceUp->add(1234);
    EXPECT_EQ(bobUp->rate(), 0.0);
    EXPECT_EQ(aliceDown->rate(), 0.0);
    user = alice;
    EXPECT_EQ(RateBucket::instance(RateBucket::Upload)->rate(), 1234.0);
}

TEST_F(RateBucketUsers, ConcurrentFirstLookupsAndAddsShareOneMeter)
{
    constexpr int Threads = 8;
    constexpr int Adds = 500;
    const std::wstring carol = freshUser(L"carol");
    boost::barrier start(Threads);
    std::vector<boost::shared_ptr<RateBucket>> found(Threads);
    std::vector<boost::thread> threads;
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back([&, i] {
            user = carol;
            start.wait();
            found[i] = RateBucket::instance(RateBucket::Download);
            for (int n = 0; n < Adds; ++n)
                found[i]->add(1);
        });
    for (boost::thread& thread : threads)
        thread.join();
    for (const boost::shared_ptr<RateBucket>& meter : found)
        EXPECT_EQ(meter, found[0]);
    EXPECT_EQ(found[0]->rate(), static_cast<double>(Threads * Adds));
}

TEST(RateBucketImpersonation, ThreadCountsForTheUserItImpersonates)
{
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "impersonating another user needs a privileged process";
    HANDLE token = Platform::OpenUserTokenByName(L"nobody");
    if (!token)
        GTEST_SKIP() << "no user 'nobody' on this system";
    Platform::FakeTickClock clock(1'000'000'000);

    boost::shared_ptr<RateBucket> ownMeter = RateBucket::instance(RateBucket::Upload);
    boost::shared_ptr<RateBucket> impersonatedMeter;
    std::wstring impersonatedName;
    boost::thread([&] {
        if (!ImpersonateLoggedOnUser(token))
            return;
        impersonatedName = KoviUtils::GetUserNameW();
        impersonatedMeter = RateBucket::instance(RateBucket::Upload);
        RevertToSelf();
    }).join();
    CloseHandle(token);

    EXPECT_EQ(impersonatedName, L"nobody");
    ASSERT_TRUE(impersonatedMeter);
    EXPECT_NE(impersonatedMeter, ownMeter);
}

} // namespace
