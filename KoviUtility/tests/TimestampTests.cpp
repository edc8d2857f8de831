/*
 * Pins down how a Timestamp, a count of 100-nanosecond ticks since 1601 held in two 32-bit halves,
 * converts to and from calendar fields and several text forms. The parsers are checked on the
 * SYSTEMTIME they return, and malformed text must end in a BadConversion rather than in a wrong
 * date. Expected fields come from makeTime and are compared by expectSameFields, weekday included.
 * The tests share no state and can run in any order.
 */
#include "KoviUtility/Timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <unistd.h>

using KoviUtils::Timestamp;
namespace ETimestamp = KoviUtils::ETimestamp;

namespace {

// The weekday is stored as given and not worked out from the date, so an expected value must name
// it (0 is Sunday). Left at 0 it also fits parsers that do not fill it: fromUnix gives 0 for
// 2009-11-23, a Monday.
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

// EXPECT rather than ASSERT, so one run shows each field that differs. A failure points at this
// helper, so loops over several inputs need SCOPED_TRACE to tell which one failed.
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

// The BadConversion the call throws, or a failure when it throws nothing.
ETimestamp::BadConversion badConversionOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ETimestamp::BadConversion& e) {
        return e;
    }
    // ADD_FAILURE marks the test as failed without leaving it, so a value must still be returned;
    // the caller's checks then run on a default exception. An exception of another type passes
    // through to the test framework.
    ADD_FAILURE() << "no BadConversion thrown";
    return ETimestamp::BadConversion();
}

FILETIME fileTimeOf(std::uint64_t ticks)
{
    // Neither step cuts the value to whole seconds, so callers can build a FILETIME with a
    // fraction, or one beyond the valid range, and see what Timestamp does with it.
    return Timestamp::fromUInt64(ticks).fileTime();
}

} // namespace

TEST(Timestamp, BadConversionIsStampedWithTheFailingOperation)
{
    const ETimestamp::BadConversion e = badConversionOf([] { Timestamp::fromHttp("nonsense"); });
    EXPECT_EQ(L"Timestamp could not be converted", e.message());
    EXPECT_EQ(0, e.code);
    // Only a part of the text is looked for, so decoration around the function name or folders in
    // front of the file name do not matter.
    EXPECT_NE(std::wstring::npos, e.function.find(L"fromHttp")) << e.function;
    EXPECT_NE(std::wstring::npos, e.file.find(L"Timestamp.cpp")) << e.file;
    EXPECT_GT(e.line, 0);

    // Callers catch it as a member of its family and as any system exception.
    EXPECT_THROW(Timestamp::findMonth("xyz"), ETimestamp::Exception);
    EXPECT_THROW(Timestamp::findMonth("xyz"), KoviException);
}

TEST(Timestamp, NullValueAndOrder)
{
    const Timestamp zero;
    EXPECT_TRUE(zero.isNull());
    expectSameFields(makeTime(1601, 1, 1, 0, 0, 0, 0, 1), zero.toSystemTime());
    // One tick, and then a value whose low half is 0: a test for null has to look at both halves.
    EXPECT_FALSE(Timestamp::fromUInt64(1).isNull());
    EXPECT_FALSE(Timestamp::fromUInt64(std::uint64_t(1) << 32).isNull());

    // The high half decides before the low half.
    const Timestamp highLarger = Timestamp::fromUInt64(std::uint64_t(2) << 32);
    // The halves are high 1, low 0xFFFFFFFF against high 2, low 0; comparing the low halves first
    // would turn the order round.
    const Timestamp lowLarger = Timestamp::fromUInt64((std::uint64_t(1) << 32) | 0xFFFF'FFFFu);
    EXPECT_TRUE(lowLarger < highLarger);
    EXPECT_FALSE(highLarger < lowLarger);
    EXPECT_FALSE(lowLarger < lowLarger);
    EXPECT_TRUE(lowLarger == Timestamp::fromUInt64(lowLarger.toUInt64()));
    EXPECT_FALSE(lowLarger == highLarger);
    EXPECT_EQ(0xFFFF'FFFFu, lowLarger.fileTime().dwLowDateTime);
    EXPECT_EQ(1u, lowLarger.fileTime().dwHighDateTime);
}

TEST(Timestamp, FileTimesAreCutToWholeSecondsButNowKeepsMilliseconds)
{
    // 2000-02-29 12:34:56.789 and a bit.
    const Timestamp fromFile(fileTimeOf(125963012967890123));
    // A second is 10,000,000 ticks, so the last seven digits, 7890123, are the fraction that the
    // FILETIME constructor drops.
    EXPECT_EQ(125963012960000000u, fromFile.toUInt64());
    expectSameFields(makeTime(2000, 2, 29, 12, 34, 56, 0, 2), fromFile.toSystemTime());

    // The SYSTEMTIME constructor keeps the fraction: 789 ms are 7,890,000 ticks on top of the
    // whole second.
    EXPECT_EQ(125963012967890000u, Timestamp(makeTime(2000, 2, 29, 12, 34, 56, 789)).toUInt64());

    // A millisecond of zero can happen by chance; several in a row cannot.
    bool sawMilliseconds = false;
    for (int i = 0; i < 5 && !sawMilliseconds; ++i) {
        const Timestamp now = Timestamp::now();
        // Going through FILETIME cuts the fraction, so fromDisk is equal to now or earlier by less
        // than one second.
        const Timestamp fromDisk(now.fileTime());
        EXPECT_FALSE(now < fromDisk);
        EXPECT_LT(now.toUInt64() - fromDisk.toUInt64(), 10'000'000u);
        sawMilliseconds = now.toSystemTime().wMilliseconds != 0;
        if (!sawMilliseconds)
            usleep(3000);
    }
    EXPECT_TRUE(sawMilliseconds);
}

TEST(Timestamp, WindowsConversionsThrowWhereWindowsFails)
{
    // In turn: 1900 is no leap year, April has 30 days, FILETIME starts in 1601, SYSTEMTIME years
    // end at 30827, and month 13 and hour 24 do not exist.
    const SYSTEMTIME rejected[] = {
        makeTime(1900, 2, 29), makeTime(2023, 4, 31), makeTime(1600, 12, 31),
        makeTime(30828, 1, 1), makeTime(2023, 13, 1), makeTime(2023, 1, 1, 24),
    };
    for (const SYSTEMTIME& time : rejected) {
        SCOPED_TRACE(time.wYear);
        const auto e = badConversionOf([&time] { Timestamp::SystemTimeToFileTime(time); });
        EXPECT_NE(std::wstring::npos, e.function.find(L"SystemTimeToFileTime")) << e.function;
        EXPECT_THROW(Timestamp{time}, ETimestamp::BadConversion);
    }
    // 2000 is divisible by 400 and so, unlike 1900, has a 29 February.
    EXPECT_NO_THROW(Timestamp::SystemTimeToFileTime(makeTime(2000, 2, 29)));

    // From 2^63 on a FILETIME has no SYSTEMTIME. The constructor fails on it too, instead of
    // keeping a value that could not be converted later.
    EXPECT_THROW(Timestamp::FileTimeToSystemTime(fileTimeOf(std::uint64_t(1) << 63)), ETimestamp::BadConversion);
    EXPECT_THROW(Timestamp::fromUInt64(~std::uint64_t(0)).toSystemTime(), ETimestamp::BadConversion);
    EXPECT_THROW(Timestamp(fileTimeOf(std::uint64_t(1) << 63)), ETimestamp::BadConversion);
}

TEST(Timestamp, HttpDateRoundTrip)
{
    const SYSTEMTIME sunday = makeTime(1994, 11, 6, 8, 49, 37, 0, 0);
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", Timestamp::toHttp(sunday));
    expectSameFields(sunday, Timestamp::fromHttp("Sun, 06 Nov 1994 08:49:37 GMT"));

    // The day name and the zone are not read; milliseconds never come from text.
    expectSameFields(makeTime(2009, 12, 1, 0, 0, 5), Timestamp::fromHttp("xyz, 1 dec 2009 0:0:5"));

    const Timestamp leapDay(makeTime(2000, 2, 29, 23, 59, 59, 999));
    // The 999 ms are dropped, not rounded, or the text would move on to 1 March.
    EXPECT_EQ("Tue, 29 Feb 2000 23:59:59 GMT", Timestamp::toHttp(leapDay.toSystemTime()));

    // Five-digit years lengthen the text rather than being cut.
    EXPECT_EQ("Sat, 01 Jan 10000 00:00:00 GMT",
              Timestamp::toHttp(Timestamp(makeTime(10000, 1, 1)).toSystemTime()));
}

TEST(Timestamp, HttpDateRejects)
{
    const char* const texts[] = {
        "Sunday, 06-Nov-94 08:49:37 GMT", // RFC 850
        "Sun Nov  6 08:49:37 1994",       // asctime
        "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Timestamp::fromHttp(text), ETimestamp::BadConversion);
    }
    // Weekdays run from 0 to 6 and months from 1 to 12, so neither 7 nor 13 has a name to print.
    EXPECT_THROW(Timestamp::toHttp(makeTime(2000, 1, 1, 0, 0, 0, 0, 7)), ETimestamp::BadConversion);
    EXPECT_THROW(Timestamp::toHttp(makeTime(2000, 13, 1)), ETimestamp::BadConversion);
}

TEST(Timestamp, Rfc3339Form)
{
    // Unlike fromHttp and fromUnix, this parser fills in the weekday, as the expected 4 and 6
    // show. With -05:30, 22:00 on 28 February plus 5:30 is 03:30 on 1 March, since 2026 is no leap
    // year. A leap second, :60, becomes second 59.
    const std::pair<const char*, SYSTEMTIME> read[] = {
        {"2026-12-13T00:26:49Z", makeTime(2026, 12, 13, 0, 26, 49, 0, 0)},
        {"2026-12-13t00:26:49z", makeTime(2026, 12, 13, 0, 26, 49, 0, 0)},
        {"2026-12-13 00:26:49Z", makeTime(2026, 12, 13, 0, 26, 49, 0, 0)},
        // A fraction is dropped, never rounded up into the next second.
        {"2026-12-13T00:26:49.999999Z", makeTime(2026, 12, 13, 0, 26, 49, 0, 0)},
        // The offset is taken off, across a day, a month and a year.
        {"2027-01-01T01:30:00+02:00", makeTime(2026, 12, 31, 23, 30, 0, 0, 4)},
        {"2026-02-28T22:00:00-05:30", makeTime(2026, 3, 1, 3, 30, 0, 0, 0)},
        {"2026-12-13T00:26:49-00:00", makeTime(2026, 12, 13, 0, 26, 49, 0, 0)},
        {"2016-12-31T23:59:60Z", makeTime(2016, 12, 31, 23, 59, 59, 0, 6)},
    };
    for (const auto& [text, expected] : read) {
        SCOPED_TRACE(text);
        expectSameFields(expected, Timestamp::fromRfc3339(text));
    }

    const char* const rejected[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "2026-12-13T00:26:49",     // no zone
        "2026-12-13",              // no time
        "2026-12-13T00:26Z",       // no seconds
        "2026-12-13T00:26:49.Z",   // an empty fraction
        "2026-12-13T00:26:49+0200",
        "2026-12-13T00:26:49Z trailing",
        "26-12-13T00:26:49Z",
        "2026-1-13T00:26:49Z",
        "+2026-12-13T00:26:49Z",
        "2026-13-13T00:26:49Z",
        "2026-02-30T00:26:49Z",
        "2026-12-13T24:00:00Z",
        "2026-12-13T00:26:61Z",
        "2026-12-13T00:26:49+24:00",
        "1601-01-01T00:00:00+00:01", // before the first representable time
        "",
    };
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Timestamp::fromRfc3339(text), ETimestamp::BadConversion);
    }
    // The explicit length of 20 keeps the NUL that stands in the place of the zone; built from the
    // plain literal, the string would end before it and only repeat the case without a zone.
    EXPECT_THROW(Timestamp::fromRfc3339(std::string("2026-12-13T00:26:49\0", 20)), ETimestamp::BadConversion);
}

TEST(Timestamp, FindMonth)
{
    // Months count from 1, case does not matter, and the name must be exactly three letters:
    // neither a longer name nor a trailing space is accepted.
    const std::pair<const char*, int> names[] = {{"Jan", 1}, {"jan", 1}, {"JAN", 1}, {"jUn", 6}, {"Dec", 12}};
    for (const auto& [name, month] : names)
        EXPECT_EQ(month, Timestamp::findMonth(name)) << name;
    for (const char* name : {"", "Ja", "January", "Jan ", "Foo"})
        EXPECT_THROW(Timestamp::findMonth(name), ETimestamp::BadConversion) << name;
}

TEST(Timestamp, JournalForm)
{
    const SYSTEMTIME expected = makeTime(2009, 11, 23, 16, 28, 54);
    EXPECT_EQ("2009-11-23 16:28:54", Timestamp::toUnix(makeTime(2009, 11, 23, 16, 28, 54, 999, 1)));
    // Years are padded to four digits, so 999 becomes 0999.
    EXPECT_EQ("0999-01-02 03:04:05", Timestamp::toUnix(makeTime(999, 1, 2, 3, 4, 5)));

    for (const char* text : {"2009-11-23 16:28:54", "2009-11-23T16:28:54", "2009-11-23t16:28:54"}) {
        SCOPED_TRACE(text);
        expectSameFields(expected, Timestamp::fromUnix(std::string(text)));
        // Widening char by char is right here because these texts are plain ASCII.
        expectSameFields(expected, Timestamp::fromUnix(std::wstring(text, text + std::strlen(text))));
    }
    // Fields are not range-checked until they become a FILETIME.
    const SYSTEMTIME impossible = Timestamp::fromUnix(std::string("2009-13-32 25:61:61"));
    EXPECT_EQ(13, impossible.wMonth);
    EXPECT_THROW(Timestamp{impossible}, ETimestamp::BadConversion);

    for (const char* text : {"2009-11-23", "2009-11-23 16:28", "", "garbage"})
        EXPECT_THROW(Timestamp::fromUnix(std::string(text)), ETimestamp::BadConversion) << text;
    // U+0132 ends in the byte of '2': a character beyond ASCII must not pass for a digit.
    EXPECT_THROW(Timestamp::fromUnix(std::wstring(L"\u0132009-11-23 16:28:54")), ETimestamp::BadConversion);
}

TEST(Timestamp, CompileTime)
{
    expectSameFields(makeTime(2009, 11, 23, 16, 28, 54), Timestamp::fromCompileTime("Nov 23 2009", "16:28:54"));
    // The compiler's __DATE__ pads a one-digit day with a space, not a zero, hence the two blanks.
    expectSameFields(makeTime(2009, 11, 3, 6, 8, 4), Timestamp::fromCompileTime("Nov  3 2009", "06:08:04"));

    const std::pair<const char*, const char*> rejected[] = {
        {"Nov 23 2009", "16:28"}, {"Nov 23", "16:28:54"}, {"Foo 23 2009", "16:28:54"}, {"November 23 2009", "16:28:54"},
    };
    for (const auto& [date, time] : rejected)
        EXPECT_THROW(Timestamp::fromCompileTime(date, time), ETimestamp::BadConversion) << date << ' ' << time;

    const SYSTEMTIME built = Timestamp::fromCompileTime();
    EXPECT_GE(built.wYear, 2024);
    EXPECT_NO_THROW(Timestamp{built});
}

TEST(Timestamp, LocalText)
{
    // The last second before 1900 gives empty text, not an exception.
    EXPECT_EQ("", Timestamp::toLocalStringA(makeTime(1899, 12, 31, 23, 59, 59)));
    EXPECT_EQ(L"", Timestamp::toLocalString(makeTime(1899, 12, 31, 23, 59, 59)));

    // The forms belong to the locale; the tests run in UTC, so the fields show unchanged.
    const SYSTEMTIME time = makeTime(2009, 11, 23, 16, 47, 54);
    const std::string text = Timestamp::toLocalStringA(time);
    // Only the day, the minute and a separating space are looked for: a 12-hour locale would show
    // hour 16 as 4.
    EXPECT_NE(std::string::npos, text.find("23")) << text;
    EXPECT_NE(std::string::npos, text.find("47")) << text;
    EXPECT_NE(std::string::npos, text.find(' ')) << text;
    // Compares the two forms by widening each char, which holds only while the locale's text is
    // ASCII.
    EXPECT_EQ(std::wstring(text.begin(), text.end()), Timestamp::toLocalString(time));

    // A time that does not convert to local time still gives its text.
    EXPECT_FALSE(Timestamp::toLocalStringA(makeTime(2023, 2, 29, 16, 47)).empty());
}

TEST(Timestamp, EarliestTimeConstants)
{
    EXPECT_EQ(Timestamp(Timestamp::fromUnix(std::wstring(L"1970-01-02T00:00:00"))), KoviUtils::Time19700102);
    EXPECT_EQ(Timestamp(Timestamp::fromUnix(std::wstring(L"1980-01-02T00:00:00"))), KoviUtils::Time19800102);
    // Being a static_assert, this also requires the constants and operator< to be usable at
    // compile time.
    static_assert(KoviUtils::Time19700102 < KoviUtils::Time19800102);
}
