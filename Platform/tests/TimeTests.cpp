/*
 * Tests the Win32 time conversions and the tick counter against known values and the system
 * clocks. The time tests build SYSTEMTIME and FILETIME values with the small helpers, convert them
 * and compare field by field or as one 64-bit count of 100 ns ticks since 1601. The tick tests
 * swap the process-wide source behind GetTickCount and must put the real clock back before they
 * end, because later tests read the same source. ScopedTimeZone does the same for the TZ variable.
 */
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/TickCount.h"
#include "Platform/Win32/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace {

// Joins the two 32-bit halves. The high half is widened before the shift, which would otherwise
// push its bits out of a 32-bit value.
std::uint64_t ticksOf(const FILETIME& time)
{
    return (std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Inverse of ticksOf: the first cast keeps the low 32 bits, the shift brings down the high ones.
FILETIME fileTimeOf(std::uint64_t ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

// Fills the fields without checking them, so that the tests can also build impossible dates such
// as month 13 or hour 24.
SYSTEMTIME makeTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                    WORD milliseconds = 0, WORD dayOfWeek = 0)
{
    SYSTEMTIME time;
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    time.wMilliseconds = milliseconds;
    time.wDayOfWeek = dayOfWeek;
    return time;
}

// Compares field by field, so a failure names the field that differs. EXPECT rather than ASSERT
// lets the remaining fields be reported too.
void expectSameFields(const SYSTEMTIME& expected, const SYSTEMTIME& actual)
{
    EXPECT_EQ(expected.wYear, actual.wYear);
    EXPECT_EQ(expected.wMonth, actual.wMonth);
    EXPECT_EQ(expected.wDay, actual.wDay);
    EXPECT_EQ(expected.wDayOfWeek, actual.wDayOfWeek);
    EXPECT_EQ(expected.wHour, actual.wHour);
    EXPECT_EQ(expected.wMinute, actual.wMinute);
    EXPECT_EQ(expected.wSecond, actual.wSecond);
    EXPECT_EQ(expected.wMilliseconds, actual.wMilliseconds);
}

// Moves the process to another time zone for one test.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // The old value is copied into a string first, because setenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        setenv("TZ", zone, 1);
        // The C library takes over a changed TZ when tzset runs.
        tzset();
    }
    ~ScopedTimeZone()
    {
        // An unset TZ and an empty one mean different things, so a variable that did not exist is
        // removed again rather than set to an empty text.
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> previous_;
};

} // namespace

// Walks the edges of each field, with a valid and an invalid neighbour where the calendar has
// both. The day of week is input that the conversion must ignore, so even 42 passes.
TEST(Win32Time, SystemTimeToFileTimeValidatesLikeWindows)
{
    struct Case {
        const char* name;
        SYSTEMTIME time;
        bool valid;
    };
    const Case cases[] = {
        {"first representable instant", makeTime(1601, 1, 1), true},
        {"last representable instant", makeTime(30827, 12, 31, 23, 59, 59, 999), true},
        {"year before 1601", makeTime(1600, 12, 31, 23, 59, 59, 999), false},
        {"year after 30827", makeTime(30828, 1, 1), false},
        {"Feb 29 in a year divisible by 400", makeTime(2000, 2, 29), true},
        {"Feb 29 in a year divisible by 4", makeTime(2024, 2, 29), true},
        {"Feb 29 in a century year", makeTime(1900, 2, 29), false},
        {"Feb 29 in a common year", makeTime(2023, 2, 29), false},
        {"Feb 30 in a leap year", makeTime(2000, 2, 30), false},
        {"day 31 in a 30-day month", makeTime(2023, 4, 31), false},
        {"day 31 in a 31-day month", makeTime(2023, 12, 31), true},
        {"day 0", makeTime(2023, 1, 0), false},
        {"month 0", makeTime(2023, 0, 1), false},
        {"month 13", makeTime(2023, 13, 1), false},
        {"hour 24", makeTime(2023, 1, 1, 24), false},
        {"minute 60", makeTime(2023, 1, 1, 0, 60), false},
        {"second 60", makeTime(2023, 1, 1, 0, 0, 60), false},
        {"millisecond 1000", makeTime(2023, 1, 1, 0, 0, 0, 1000), false},
        {"day of week ignored", makeTime(2023, 1, 1, 0, 0, 0, 0, 42), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILETIME result = fileTimeOf(0x1234);
        // Clearing the error first makes sure that the code checked below comes from this call and
        // not from an earlier case.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(c.valid ? TRUE : FALSE, SystemTimeToFileTime(&c.time, &result));
        if (!c.valid) {
            EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
        }
    }
}

TEST(Win32Time, RoundTripsAtInterestingInstants)
{
    struct Case {
        SYSTEMTIME time; // with the day of week FileTimeToSystemTime must give
        // 100 ns units since 1601-01-01. The Unix epoch lies 11,644,473,600 seconds later, which
        // gives 116444736000000000 ticks.
        std::uint64_t ticks;
    };
    const Case cases[] = {
        {makeTime(1601, 1, 1, 0, 0, 0, 0, 1), 0},
        {makeTime(1970, 1, 1, 0, 0, 0, 0, 4), 116444736000000000},
        {makeTime(1994, 11, 6, 8, 49, 37, 0, 0), 124285853770000000},
        {makeTime(2000, 2, 29, 12, 34, 56, 789, 2), 125963012967890000},
        {makeTime(9999, 12, 31, 23, 59, 59, 0, 5), 2650467743990000000},
        {makeTime(30827, 12, 31, 0, 0, 0, 0, 5), 9223149024000000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        FILETIME fileTime{};
        // ASSERT ends the test here, since the comparisons below mean nothing without a converted
        // value.
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &fileTime));
        EXPECT_EQ(c.ticks, ticksOf(fileTime));
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
        expectSameFields(c.time, back);
    }
}

TEST(Win32Time, FileTimeToSystemTimeCutsBelowMillisecondsAndRefusesTopBit)
{
    SYSTEMTIME time{};
    // One tick short of a second is 999.9999 ms, which must be cut to 999 and not rounded up into
    // the next second.
    const FILETIME almostOneSecond = fileTimeOf(9'999'999);
    ASSERT_TRUE(FileTimeToSystemTime(&almostOneSecond, &time));
    EXPECT_EQ(0, time.wSecond);
    EXPECT_EQ(999, time.wMilliseconds);

    // 2^63 - 1 is the last value Windows converts.
    const FILETIME largest = fileTimeOf((std::uint64_t(1) << 63) - 1);
    ASSERT_TRUE(FileTimeToSystemTime(&largest, &time));
    // This direction reaches into year 30828, which SystemTimeToFileTime refuses, so the value
    // cannot make the round trip.
    expectSameFields(makeTime(30828, 9, 14, 2, 48, 5, 477, 4), time);

    // The smallest and the largest value with the top bit set.
    for (const std::uint64_t ticks : {std::uint64_t(1) << 63, ~std::uint64_t(0)}) {
        const FILETIME tooLarge = fileTimeOf(ticks);
        // A recognisable year shows that a refused conversion leaves the output as it was.
        SYSTEMTIME untouched = makeTime(2000, 1, 1);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &untouched));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
        EXPECT_EQ(2000, untouched.wYear);
    }
}

TEST(Win32Time, SystemTimeFollowsTheRealtimeClock)
{
    // The two time() calls bracket the clock readings, so the converted second must lie between
    // them, both ends included.
    const std::time_t before = std::time(nullptr);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    FILETIME nowFile{};
    GetSystemTimeAsFileTime(&nowFile);
    const std::time_t after = std::time(nullptr);

    FILETIME converted{};
    ASSERT_TRUE(SystemTimeToFileTime(&now, &converted));
    // From 100 ns ticks since 1601 to whole seconds since 1970: divide by ten million, then
    // subtract the distance between the two epochs.
    const std::int64_t seconds = std::int64_t(ticksOf(converted) / 10'000'000) - 11'644'473'600;
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // The SYSTEMTIME was read first and holds whole milliseconds, so it cannot be later than the
    // FILETIME. The unsigned difference below relies on that order; its limit is two seconds.
    EXPECT_LE(ticksOf(converted), ticksOf(nowFile));
    EXPECT_LT(ticksOf(nowFile) - ticksOf(converted), 20'000'000u);

    SYSTEMTIME withDay{};
    ASSERT_TRUE(FileTimeToSystemTime(&converted, &withDay));
    // The day of week played no part in the conversion to ticks, so here it is worked out anew
    // from the date and compared with the one GetSystemTime gave.
    EXPECT_EQ(withDay.wDayOfWeek, now.wDayOfWeek);
}

TEST(Win32Time, TimespecConversions)
{
    struct Case {
        std::int64_t seconds;
        long nanoseconds;
        std::uint64_t ticks;
    };
    const Case cases[] = {
        {0, 0, 116444736000000000},
        {0, 999'999'999, 116444736009999999}, // cut to 100 ns
        {-11'644'473'600, 0, 0},
        {1'234'567'890, 100, 128790414900000001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        struct timespec time {};
        time.tv_sec = c.seconds;
        time.tv_nsec = c.nanoseconds;
        EXPECT_EQ(c.ticks, ticksOf(Platform::FileTimeFromTimespec(time)));
        const struct timespec back = Platform::TimespecFromFileTime(fileTimeOf(c.ticks));
        EXPECT_EQ(c.seconds, back.tv_sec);
        // Integer division drops what a tick cannot hold: 999,999,999 ns comes back as
        // 999,999,900.
        EXPECT_EQ(c.nanoseconds / 100 * 100, back.tv_nsec);
    }

    struct timespec beforeRange {};
    // The nanoseconds count forward from the second, even a negative one, so this is 1 ns before
    // 1601. Such times are held at 0 and do not wrap to a huge count.
    beforeRange.tv_sec = -11'644'473'601;
    beforeRange.tv_nsec = 999'999'999;
    EXPECT_EQ(0u, ticksOf(Platform::FileTimeFromTimespec(beforeRange)));
    struct timespec pastRange {};
    // At the other end the result is held at the largest 64-bit value.
    pastRange.tv_sec = std::numeric_limits<time_t>::max();
    EXPECT_EQ(~std::uint64_t(0), ticksOf(Platform::FileTimeFromTimespec(pastRange)));
}

TEST(Win32Time, LocalTimeUsesTheCurrentZone)
{
    const SYSTEMTIME utc = makeTime(2000, 2, 29, 23, 0, 0, 250, 2);
    SYSTEMTIME local{};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    expectSameFields(utc, local); // the tests run with TZ=UTC

    {
        // POSIX zone syntax: the offset is west of Greenwich, so this is UTC+01:30.
        ScopedTimeZone zone("XYZ-1:30");
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
        // 23:00 plus 1:30 passes midnight, and as 2000 is a leap year the 29th is followed by
        // March 1. The day of week moves from 2 to 3 and the milliseconds stay.
        expectSameFields(makeTime(2000, 3, 1, 0, 30, 0, 250, 3), local);
    }

    const SYSTEMTIME invalid = makeTime(1900, 2, 29);
    SYSTEMTIME untouched = makeTime(2001, 1, 1);
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &invalid, &untouched));
    EXPECT_EQ(2001, untouched.wYear);
    // A null zone means the current one. Any other pointer must be refused, whatever it points to.
    const int someZone = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&someZone, &utc, &local));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(Win32Time, LocaleDateAndTimeTextsCarryTheFields)
{
    // The forms belong to the locale; only the presence of the fields is certain.
    const SYSTEMTIME time = makeTime(2009, 11, 23, 16, 47, 54);
    const std::string date = Platform::FormatLocalDate(time);
    const std::string clock = Platform::FormatLocalTime(time);
    EXPECT_NE(std::string::npos, date.find("23")) << date;
    EXPECT_NE(std::string::npos, clock.find("47")) << clock;
    EXPECT_NE(std::string::npos, clock.find("54")) << clock;
}

TEST(TickCount, RealClockIsMonotonicMilliseconds)
{
    Platform::ResetTickCountSource();
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum is made in 64 bits and then cut to 32, so the expected value wraps just as the
    // counter does.
    const auto expected = static_cast<DWORD>(std::uint64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
    const DWORD first = GetTickCount();
    const DWORD second = GetTickCount();
    // Unsigned differences, as callers take them: right across the wrap too.
    EXPECT_LT(DWORD(first - expected), 1000u);
    EXPECT_LT(DWORD(second - first), 1000u);
}

TEST(TickCount, FakeClockDrivesTheCountAndWraps)
{
    DWORD start = 0;
    {
        // Starts 16 ms before the 32-bit wrap. Advancing by 0x20 lands on 0x10, yet the unsigned
        // difference from start is still 0x20.
        Platform::FakeTickClock clock(0xFFFF'FFF0u);
        EXPECT_EQ(0xFFFF'FFF0u, GetTickCount());
        start = GetTickCount();
        clock.advance(0x20);
        EXPECT_EQ(0x10u, GetTickCount());
        EXPECT_EQ(0x20u, DWORD(GetTickCount() - start));
        clock.set(5);
        EXPECT_EQ(5u, GetTickCount());
        EXPECT_EQ(5u, clock.now());
    }
    // The real clock is back: it is not stuck at the fake value.
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto expected = static_cast<DWORD>(std::uint64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
    EXPECT_LT(DWORD(GetTickCount() - expected), 1000u);
}

TEST(TickCount, AnyFunctionCanBeTheSource)
{
    DWORD calls = 0;
    // The source holds a reference to the local calls, so it has to be reset before this function
    // returns.
    Platform::SetTickCountSource([&calls] { return ++calls * 100; });
    // The values 100 and 200 show that the source runs exactly once per GetTickCount call and that
    // no result is kept.
    EXPECT_EQ(100u, GetTickCount());
    EXPECT_EQ(200u, GetTickCount());
    Platform::ResetTickCountSource();
    EXPECT_EQ(2u, calls);
    // With the real clock back, a further call must not reach the counting function.
    GetTickCount();
    EXPECT_EQ(2u, calls);
}

TEST(TickCount, SourceCanBeReplacedWhileOtherThreadsRead)
{
    // The fake clocks count in a range half the counter away from the real clock, so that every
    // value read tells which kind of source gave it.
    auto realNow = [] {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<DWORD>(std::uint64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
    };
    constexpr DWORD Clocks = 2000;
    // Half the 32-bit range away from now. The sum may wrap, which does no harm because the values
    // are compared by unsigned difference.
    const DWORD fakeBase = realNow() + 0x80000000u;
    std::atomic<bool> stop{false};
    std::atomic<int> fakeReads{0};
    std::atomic<int> realReads{0};
    std::atomic<int> strayReads{0};
    std::thread reader([&] {
        while (!stop) {
            // The real clock is read on both sides of the call, so a value from the real source
            // must fall between before and after.
            const DWORD before = realNow();
            const DWORD value = GetTickCount();
            const DWORD after = realNow();
            // A clock starts at fakeBase plus at most 1999 and advances by 1, so fake values lie 0
            // to 2000 above fakeBase, both ends included.
            if (DWORD(value - fakeBase) <= Clocks)
                ++fakeReads;
            else if (DWORD(value - before) <= DWORD(after - before))
                ++realReads;
            else
                ++strayReads;
        }
    });
    // Clocks come and go until the reader has met both kinds of source, or for a few seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (DWORD i = 0; i < Clocks || ((fakeReads == 0 || realReads == 0) && std::chrono::steady_clock::now() < deadline);
         ++i) {
        // The clock lives for one round. Its destructor brings the real source back, so the reader
        // can meet both kinds and the moments of change between them.
        Platform::FakeTickClock clock{fakeBase + i % Clocks};
        clock.advance(1);
    }
    // The reader is stopped and joined before the counters are checked, so they are final by then.
    stop = true;
    reader.join();
    EXPECT_EQ(0, strayReads.load()) << "every value comes from a source that was installed";
    EXPECT_GT(fakeReads.load(), 0);
    EXPECT_GT(realReads.load(), 0);
}
