/*
 * Converts points in time between FILETIME, SYSTEMTIME and several text forms: HTTP dates, RFC
 * 3339, a plain year-first form, the compiler's build stamp and the user's local format. The text
 * functions work on SYSTEMTIME fields, and only the RFC 3339 parser goes through a Timestamp,
 * because it has to shift by a zone offset. Input that cannot be parsed or converted raises
 * BadConversion, which the two FILETIME wrappers also raise when the system call fails.
 */
#include "KoviUtility/Timestamp.h"

#include <cstdio>
#include <cstring>

#include "Platform/Win32/Strings.h"
#include "Platform/Win32/Time.h"

namespace KoviUtils {

namespace {

// Indexed directly by wDayOfWeek, where 0 is Sunday. The month table below is indexed by wMonth -
// 1, as months count from 1.
const char* const DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

namespace ETimestamp {

Exception::Exception(std::wstring message)
    : KoviException(std::move(message), 0)
{
}

BadConversion::BadConversion()
    : Exception(L"Timestamp could not be converted")
{
}

} // namespace ETimestamp

Timestamp::Timestamp(const SYSTEMTIME& time)
    : time_(SystemTimeToFileTime(time))
{
}

Timestamp::Timestamp(const FILETIME& time)
{
    // The trip through the calendar fields cuts the time to whole seconds: 12:00:05.678 becomes
    // 12:00:05.000.
    SYSTEMTIME fields = FileTimeToSystemTime(time);
    fields.wMilliseconds = 0;
    time_ = SystemTimeToFileTime(fields);
}

Timestamp Timestamp::now()
{
    SYSTEMTIME time;
    ::GetSystemTime(&time);
    return Timestamp(time);
}

SYSTEMTIME Timestamp::toSystemTime() const
{
    return FileTimeToSystemTime(time_);
}

SYSTEMTIME Timestamp::FileTimeToSystemTime(const FILETIME& time)
{
    SYSTEMTIME result{};
    // The leading :: reaches the system function; the bare name would find this member instead.
    // The same holds in SystemTimeToFileTime.
    if (!::FileTimeToSystemTime(&time, &result))
        KOVI_THROW(ETimestamp::BadConversion());
    return result;
}

FILETIME Timestamp::SystemTimeToFileTime(const SYSTEMTIME& time)
{
    FILETIME result{};
    if (!::SystemTimeToFileTime(&time, &result))
        KOVI_THROW(ETimestamp::BadConversion());
    return result;
}

std::string Timestamp::toHttp(const SYSTEMTIME& time)
{
    // Both fields index the name tables below, so they are checked before use. Day 0, the 6th,
    // month 11 of 1994 at 08:49:37 gives "Sun, 06 Nov 1994 08:49:37 GMT".
    if (time.wDayOfWeek > 6 || time.wMonth < 1 || time.wMonth > 12)
        KOVI_THROW(ETimestamp::BadConversion());
    // Large enough for five-digit fields everywhere: a year past 9999 lengthens the text.
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%3s, %02hu %3s %04hu %02hu:%02hu:%02hu GMT",
                                     DayNames[time.wDayOfWeek], time.wDay, MonthNames[time.wMonth - 1],
                                     time.wYear, time.wHour, time.wMinute, time.wSecond);
    return std::string(text, static_cast<std::size_t>(length));
}

SYSTEMTIME Timestamp::fromHttp(const std::string& text)
{
    // Three letters and the terminator, which is the most that %3s writes.
    char dayName[4] = {};
    char monthName[4] = {};
    SYSTEMTIME result{};
    // A full day name (RFC 850 form) leaves the comma unmatched, so that form is refused.
    const int fields = std::sscanf(text.c_str(), "%3s, %hu %3s %hu %hu:%hu:%hu", dayName, &result.wDay,
                                   monthName, &result.wYear, &result.wHour, &result.wMinute, &result.wSecond);
    if (fields < 7)
        KOVI_THROW(ETimestamp::BadConversion());
    // An unknown month name raises inside findMonth, so wMonth ends up between 1 and 12.
    result.wMonth = static_cast<WORD>(findMonth(monthName));
    return result;
}

SYSTEMTIME Timestamp::fromRfc3339(const std::string& text)
{
    // Shared reading position: digits and expect both move it forward, so the calls below must
    // follow the order of the text.
    std::size_t at = 0;
    // Exactly `count` ASCII digits; sscanf would also take signs, blanks and shorter fields.
    const auto digits = [&](std::size_t count) {
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i, ++at) {
            if (at >= text.size() || text[at] < '0' || text[at] > '9')
                KOVI_THROW(ETimestamp::BadConversion());
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
        }
        return value;
    };
    const auto expect = [&](const char* accepted) {
        // strchr also finds the terminator of its own string, so a null character in the text
        // would pass as accepted without the separate test.
        if (at >= text.size() || text[at] == '\0' || !std::strchr(accepted, text[at]))
            KOVI_THROW(ETimestamp::BadConversion());
        return text[at++];
    };

    SYSTEMTIME fields{};
    fields.wYear = static_cast<WORD>(digits(4));
    expect("-");
    fields.wMonth = static_cast<WORD>(digits(2));
    expect("-");
    fields.wDay = static_cast<WORD>(digits(2));
    expect("Tt ");
    fields.wHour = static_cast<WORD>(digits(2));
    expect(":");
    fields.wMinute = static_cast<WORD>(digits(2));
    expect(":");
    const unsigned second = digits(2);
    // SYSTEMTIME has no second 60, so a leap second is folded into 59. The unclamped number is
    // kept in second, and the check after the zone refuses anything above 60.
    fields.wSecond = static_cast<WORD>(second == 60 ? 59 : second);
    if (at < text.size() && text[at] == '.') {
        // A point needs at least one digit after it. The fraction is then skipped, not stored.
        ++at;
        digits(1);
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
    }
    std::int64_t offsetSeconds = 0;
    const char zone = expect("Zz+-");
    if (zone == '+' || zone == '-') {
        const unsigned hours = digits(2);
        expect(":");
        const unsigned minutes = digits(2);
        if (hours > 23 || minutes > 59)
            KOVI_THROW(ETimestamp::BadConversion());
        // For +02:30 this is 2 * 3600 + 30 * 60 = 9000, so 10:00:00+02:30 becomes 07:30:00 UTC.
        // The cast to a signed type comes before the sign is applied; a product left unsigned
        // would wrap for zones west of UTC.
        offsetSeconds = (zone == '+' ? 1 : -1) * static_cast<std::int64_t>(hours * 3600 + minutes * 60);
    }
    if (at != text.size() || second > 60)
        KOVI_THROW(ETimestamp::BadConversion());

    // The local time of the text less its offset is the UTC time.
    const std::int64_t ticks =
        static_cast<std::int64_t>(Timestamp(fields).toUInt64()) - offsetSeconds * 10'000'000;
    // One second is 10,000,000 ticks of 100 ns, counted from the start of 1601. An offset can push
    // an early time to or below zero, which must be caught before the cast to unsigned.
    if (ticks <= 0)
        KOVI_THROW(ETimestamp::BadConversion());
    // Converting back carries the shift over day, month and year: 2024-01-01T00:30:00+01:00 comes
    // out as 23:30 on 31 December 2023. It also fills in the day of the week.
    return Timestamp::fromUInt64(static_cast<std::uint64_t>(ticks)).toSystemTime();
}

std::string Timestamp::toUnix(const SYSTEMTIME& time)
{
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%04hu-%02hu-%02hu %02hu:%02hu:%02hu", time.wYear,
                                     time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond);
    return std::string(text, static_cast<std::size_t>(length));
}

SYSTEMTIME Timestamp::fromUnix(const std::string& text)
{
    // Worked on as a copy so that a T between date and time can become the blank the scan format
    // expects; 2024-03-05T07:08:09 and 2024-03-05 07:08:09 then read alike.
    std::string copy = text;
    std::size_t separator = copy.find('T');
    if (separator == std::string::npos)
        separator = copy.find('t');
    if (separator != std::string::npos)
        copy[separator] = ' ';
    SYSTEMTIME result{};
    const int fields = std::sscanf(copy.c_str(), "%hu-%hu-%hu %hu:%hu:%hu", &result.wYear, &result.wMonth,
                                   &result.wDay, &result.wHour, &result.wMinute, &result.wSecond);
    if (fields < 6)
        KOVI_THROW(ETimestamp::BadConversion());
    return result;
}

SYSTEMTIME Timestamp::fromUnix(const std::wstring& text)
{
    // The form is ASCII. A character beyond it becomes one the scan never accepts, so that no
    // foreign character can pass for a digit or a separator (keeping only its low byte could).
    std::string narrow;
    narrow.reserve(text.size());
    for (const wchar_t c : text)
        narrow += c >= 0 && c < 0x80 ? static_cast<char>(c) : '?';
    return fromUnix(narrow);
}

SYSTEMTIME Timestamp::fromCompileTime()
{
    // The macros expand here, so the result is when this source file was compiled, not the
    // caller's.
    return fromCompileTime(__DATE__, __TIME__);
}

SYSTEMTIME Timestamp::fromCompileTime(const std::string& date, const std::string& time)
{
    SYSTEMTIME result{};
    if (std::sscanf(time.c_str(), "%hu:%hu:%hu", &result.wHour, &result.wMinute, &result.wSecond) < 3)
        KOVI_THROW(ETimestamp::BadConversion());
    char monthName[4] = {};
    // __DATE__ pads a one-digit day with a blank, as in "Jan  5 2024"; the scan skips any run of
    // blanks.
    if (std::sscanf(date.c_str(), "%3s %hu %hu", monthName, &result.wDay, &result.wYear) < 3)
        KOVI_THROW(ETimestamp::BadConversion());
    result.wMonth = static_cast<WORD>(findMonth(monthName));
    return result;
}

int Timestamp::findMonth(const std::string& name)
{
    // ASCII only: the names are English whatever the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Returns the month counted from 1, so "MAR" gives 3. The length test stands first because the
    // letters are then indexed directly.
    for (int month = 1; month <= 12; ++month) {
        const char* candidate = MonthNames[month - 1];
        if (name.size() == 3 && lower(name[0]) == lower(candidate[0]) && lower(name[1]) == lower(candidate[1]) &&
            lower(name[2]) == lower(candidate[2]))
            return month;
    }
    KOVI_THROW(ETimestamp::BadConversion());
}

std::string Timestamp::toLocalStringA(const SYSTEMTIME& utc)
{
    SYSTEMTIME local = utc;
    // A failed conversion leaves the copy untouched: the text then shows the UTC fields.
    ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    // Years before 1900 give an empty text. The test looks at the UTC year, not the local one.
    if (utc.wYear < 1900)
        return std::string();
    return Platform::FormatLocalDate(local) + ' ' + Platform::FormatLocalTime(local);
}

std::wstring Timestamp::toLocalString(const SYSTEMTIME& utc)
{
    // The locale's texts are UTF-8 here; widening byte by byte would garble month names
    // outside ASCII.
    return Platform::Utf8ToWide(toLocalStringA(utc));
}

} // namespace KoviUtils
