#pragma once
// The one representation of a point in time: a FILETIME (100 ns units since 1601-01-01 UTC),
// always UTC, zero meaning "not set"; with the text forms the system reads and writes: the HTTP
// date, the storage journal's "year-month-day hour:minute:second", the RFC 3339 form that
// WebDAV servers use for creation dates, the build time and the local display text.

#include <compare>
#include <cstdint>
#include <string>

#include "KoviUtility/KoviException.h"
#include "Platform/Win32/Types.h"

namespace KoviUtils {

namespace ETimestamp {

struct Exception : KoviException {
    explicit Exception(std::wstring message);
};

// A time or text that does not convert; the message is always "Timestamp could not be
// converted".
struct BadConversion : Exception {
    BadConversion();
};

} // namespace ETimestamp

class Timestamp {
public:
    constexpr Timestamp() = default;
    // Throws ETimestamp::BadConversion for a SYSTEMTIME that SystemTimeToFileTime rejects.
    Timestamp(const SYSTEMTIME& time);
    // Cut to whole seconds: file times compare equal to times that travelled through the
    // second-resolution text forms.
    Timestamp(const FILETIME& time);

    // The current UTC time, milliseconds kept.
    static Timestamp now();

    // The exact value, no cutting.
    static constexpr Timestamp fromUInt64(std::uint64_t ticks)
    {
        Timestamp result;
        result.time_.dwLowDateTime = static_cast<DWORD>(ticks);
        result.time_.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        return result;
    }
    constexpr std::uint64_t toUInt64() const
    {
        return (std::uint64_t(time_.dwHighDateTime) << 32) | time_.dwLowDateTime;
    }
    constexpr const FILETIME& fileTime() const { return time_; }

    constexpr bool isNull() const { return time_.dwLowDateTime == 0 && time_.dwHighDateTime == 0; }
    SYSTEMTIME toSystemTime() const;

    // The Win32 conversions on a zero-filled result; failure throws ETimestamp::BadConversion.
    static SYSTEMTIME FileTimeToSystemTime(const FILETIME& time);
    static FILETIME SystemTimeToFileTime(const SYSTEMTIME& time);

    // "Sun, 06 Nov 1994 08:49:37 GMT". The day name comes from wDayOfWeek; a day of week or
    // month out of range throws ETimestamp::BadConversion.
    static std::string toHttp(const SYSTEMTIME& time);
    // Reads the form toHttp writes; the day name is not checked and the zone not read.
    // Day of week and milliseconds are 0. Fields are not range-checked.
    static SYSTEMTIME fromHttp(const std::string& text);

    // "2026-12-13T00:26:49Z", "2026-12-13t02:26:49.25+02:00" (RFC 3339, the form of WebDAV's
    // creation date): the UTC time of the text, 'T' or a blank between date and time, a fraction
    // of a second dropped as in every other text form, the zone offset required ("-00:00" reads
    // as UTC). A leap second reads as second 59. Anything else, including a field out of range,
    // throws ETimestamp::BadConversion.
    static SYSTEMTIME fromRfc3339(const std::string& text);

    // "2009-11-23 16:28:54".
    static std::string toUnix(const SYSTEMTIME& time);
    // Reads the form toUnix writes, also with 'T' or 't' between date and time.
    static SYSTEMTIME fromUnix(const std::string& text);
    static SYSTEMTIME fromUnix(const std::wstring& text);

    // The build time of this library, from __DATE__ and __TIME__.
    static SYSTEMTIME fromCompileTime();
    // From texts in the forms of __DATE__ ("Nov 23 2009") and __TIME__ ("16:28:54").
    static SYSTEMTIME fromCompileTime(const std::string& date, const std::string& time);

    // 1-12 for "Jan".."Dec" in any case; anything else throws ETimestamp::BadConversion.
    static int findMonth(const std::string& name);

    // The local date and time of a UTC time in the process locale's forms, for log lines and
    // the user interface; empty for a year before 1900.
    static std::string toLocalStringA(const SYSTEMTIME& utc);
    static std::wstring toLocalString(const SYSTEMTIME& utc);

    friend constexpr bool operator==(const Timestamp& a, const Timestamp& b)
    {
        return a.toUInt64() == b.toUInt64();
    }
    friend constexpr std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b)
    {
        return a.toUInt64() <=> b.toUInt64();
    }

private:
    FILETIME time_;
};

// 1970-01-02T00:00:00, the earliest time a storage writes: it marks a file whose content is not
// present. Constant from compilation, so safe to read during static initialisation.
inline constexpr Timestamp Time19700102 = Timestamp::fromUInt64(116'445'600'000'000'000);
// 1980-01-02T00:00:00, the earliest time a FAT volume stores.
inline constexpr Timestamp Time19800102 = Timestamp::fromUInt64(119'600'928'000'000'000);

} // namespace KoviUtils
