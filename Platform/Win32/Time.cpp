/*
 * Converts between FILETIME, SYSTEMTIME and timespec by way of a day count relative to 1970 and
 * unsigned 64-bit tick arithmetic. The calendar helpers turn dates into days and back, and the
 * public calls validate their input, split or join the units and set the last error when they
 * refuse. Local time takes the longer path: validate through SystemTimeToFileTime, reduce to Unix
 * seconds, then ask the C library. The locale texts go through a struct tm and strftime.
 */
#include "Platform/Win32/Time.h"

#include <cstdint>
#include <limits>

#include "Platform/Win32/Errors.h"

namespace {

constexpr std::uint64_t TicksPerMillisecond = 10'000;
constexpr std::uint64_t TicksPerSecond = 10'000'000;
constexpr std::int64_t SecondsPerDay = 86'400;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t UnixEpochSeconds = 11'644'473'600;
// The top bit must be clear: larger values are refused by FileTimeToSystemTime, although
// FileTimeFromTimespec can produce them.
constexpr std::uint64_t LargestFileTime = (std::uint64_t(1) << 63) - 1;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil), exact for every year a SYSTEMTIME can hold.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of its year.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March,
    // 31 for April, 61 for May.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of daysFromCivil.
constexpr CivilDate civilFromDays(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. On the last day of an era, 146096, the sum
    // is 146096 - 100 + 4 - 1 = 145999, which gives year 399; without the last term it would be
    // 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    // Shifted months 0 to 9 are March to December; 10 and 11 are January and February, whose year
    // is raised by one again below.
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr std::int64_t Days1601 = daysFromCivil(1601, 1, 1);
// Checks the calendar arithmetic against the epoch constant at compile time: 134774 days of 86400
// seconds.
static_assert(-Days1601 * SecondsPerDay == UnixEpochSeconds);

constexpr bool isLeapYear(unsigned year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr unsigned daysInMonth(unsigned year, unsigned month)
{
    // The month must be 1 to 12, since it indexes the table; both callers test it first.
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

std::uint64_t toUInt64(const FILETIME& time)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return (std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME fromUInt64(std::uint64_t value)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(value);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}

// The day of week and day of year, when the fields name a real date; zero otherwise, so that a
// bad SYSTEMTIME never indexes the C library's name tables out of range.
struct tm toTm(const SYSTEMTIME& time)
{
    struct tm fields {};
    fields.tm_year = int(time.wYear) - 1900;
    fields.tm_mon = int(time.wMonth) - 1;
    fields.tm_mday = time.wDay;
    fields.tm_hour = time.wHour;
    fields.tm_min = time.wMinute;
    fields.tm_sec = time.wSecond;
    fields.tm_isdst = 0;
    if (time.wMonth >= 1 && time.wMonth <= 12 && time.wDay >= 1 && time.wDay <= daysInMonth(time.wYear, time.wMonth)) {
        const std::int64_t days = daysFromCivil(time.wYear, time.wMonth, time.wDay);
        // The remainder is -6 to 6 for days before and after 1970; adding 4 for Thursday and 7 to
        // stay positive makes 11. Day -1 gives (-1 + 11) % 7 = 3, a Wednesday.
        fields.tm_wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
        fields.tm_yday = static_cast<int>(days - daysFromCivil(time.wYear, 1, 1));
    }
    return fields;
}

std::string formatTm(const char* format, const SYSTEMTIME& time)
{
    const struct tm fields = toTm(time);
    char text[256];
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified; building
    // the string from the length then yields an empty one.
    const std::size_t length = std::strftime(text, sizeof text, format, &fields);
    return std::string(text, length);
}

} // namespace

void GetSystemTimeAsFileTime(FILETIME* fileTime)
{
    if (!fileTime)
        return;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    *fileTime = Platform::FileTimeFromTimespec(now);
}

void GetSystemTime(SYSTEMTIME* systemTime)
{
    if (!systemTime)
        return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The caller gets no error result, so a clock value that cannot be converted shows as all
    // fields zero.
    if (!FileTimeToSystemTime(&now, systemTime))
        *systemTime = SYSTEMTIME{};
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime)
{
    // The null tests must come first, as the range test reads through fileTime.
    if (!fileTime || !systemTime || toUInt64(*fileTime) > LargestFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Anything below a millisecond is dropped here, so a FILETIME with finer ticks does not
    // survive a round trip through SYSTEMTIME.
    const std::uint64_t milliseconds = toUInt64(*fileTime) / TicksPerMillisecond;
    const std::uint64_t seconds = milliseconds / 1000;
    const auto days = static_cast<std::int64_t>(seconds / SecondsPerDay);
    const auto secondOfDay = static_cast<unsigned>(seconds % SecondsPerDay);
    // The days so far count from 1601; adding the negative Days1601 makes them relative to 1970,
    // as civilFromDays expects.
    const CivilDate date = civilFromDays(days + Days1601);

    systemTime->wYear = static_cast<WORD>(date.year);
    systemTime->wMonth = static_cast<WORD>(date.month);
    // 1601-01-01 was a Monday.
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    systemTime->wDay = static_cast<WORD>(date.day);
    systemTime->wHour = static_cast<WORD>(secondOfDay / 3600);
    systemTime->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    systemTime->wSecond = static_cast<WORD>(secondOfDay % 60);
    systemTime->wMilliseconds = static_cast<WORD>(milliseconds % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime)
{
    if (!systemTime || !fileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& t = *systemTime;
    // The month test stands before daysInMonth so that short-circuiting keeps a bad month from
    // indexing its table.
    const bool valid = t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
                       t.wDay <= daysInMonth(t.wYear, t.wMonth) && t.wHour <= 23 && t.wMinute <= 59 &&
                       t.wSecond <= 59 && t.wMilliseconds <= 999;
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto days = static_cast<std::uint64_t>(daysFromCivil(t.wYear, t.wMonth, t.wDay) - Days1601);
    const std::uint64_t seconds = days * SecondsPerDay + t.wHour * 3600u + t.wMinute * 60u + t.wSecond;
    *fileTime = fromUInt64((seconds * 1000 + t.wMilliseconds) * TicksPerMillisecond);
    return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const void* timeZone, const SYSTEMTIME* utc, SYSTEMTIME* local)
{
    FILETIME fileTime;
    if (timeZone || !local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null utc is refused in this call, which also sets the last error, so only timeZone and
    // local are tested above.
    if (!SystemTimeToFileTime(utc, &fileTime))
        return FALSE;
    // Seconds since 1970 straight from the validated value: timegm's -1 would be ambiguous.
    const time_t seconds = static_cast<time_t>(toUInt64(fileTime) / TicksPerSecond) - UnixEpochSeconds;
    struct tm fields {};
    if (!localtime_r(&seconds, &fields)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    local->wYear = static_cast<WORD>(fields.tm_year + 1900);
    local->wMonth = static_cast<WORD>(fields.tm_mon + 1);
    local->wDayOfWeek = static_cast<WORD>(fields.tm_wday);
    local->wDay = static_cast<WORD>(fields.tm_mday);
    local->wHour = static_cast<WORD>(fields.tm_hour);
    local->wMinute = static_cast<WORD>(fields.tm_min);
    // A zone with leap seconds can name second 60, which a SYSTEMTIME cannot hold.
    local->wSecond = static_cast<WORD>(fields.tm_sec > 59 ? 59 : fields.tm_sec);
    // Unix seconds carry no fraction, so the milliseconds come from the input. No earlier line
    // writes this field, so utc and local may be the same object.
    local->wMilliseconds = utc->wMilliseconds;
    return TRUE;
}

namespace Platform {

std::string FormatLocalDate(const SYSTEMTIME& time)
{
    return formatTm("%x", time);
}

std::string FormatLocalTime(const SYSTEMTIME& time)
{
    return formatTm("%X", time);
}

FILETIME FileTimeFromTimespec(const struct timespec& time)
{
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    // Both bounds are tested before the epoch offset is added, so the sum can neither turn
    // negative nor overflow.
    if (time.tv_sec < -UnixEpochSeconds)
        return FILETIME{};
    if (time.tv_sec > static_cast<std::int64_t>(largest / TicksPerSecond) - UnixEpochSeconds)
        return fromUInt64(largest);
    const auto seconds = static_cast<std::uint64_t>(time.tv_sec + UnixEpochSeconds);
    // Nanoseconds outside 0 to 999999999 are clamped rather than carried into the seconds.
    const long nanoseconds = time.tv_nsec < 0 ? 0 : time.tv_nsec > 999'999'999 ? 999'999'999 : time.tv_nsec;
    const std::uint64_t ticks = seconds * TicksPerSecond;
    const auto fraction = static_cast<std::uint64_t>(nanoseconds / 100);
    // The largest whole second can still overflow once the fraction is added, so the room left is
    // compared before adding.
    return fromUInt64(ticks > largest - fraction ? largest : ticks + fraction);
}

struct timespec TimespecFromFileTime(const FILETIME& time)
{
    const std::uint64_t ticks = toUInt64(time);
    struct timespec result {};
    // Times before 1970 get negative seconds with a fraction that still counts forward: 5 ticks
    // become -11644473600 s and 500 ns.
    result.tv_sec = static_cast<time_t>(ticks / TicksPerSecond) - UnixEpochSeconds;
    result.tv_nsec = static_cast<long>(ticks % TicksPerSecond * 100);
    return result;
}

} // namespace Platform
