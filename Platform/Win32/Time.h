#pragma once
// The Win32 time calls: system time, FILETIME <-> SYSTEMTIME with the validation Windows applies,
// UTC to local time, and the locale's date and time texts. FILETIME is the count of 100 ns
// intervals since 1601-01-01 00:00 UTC; the conversions use plain calendar arithmetic, so the
// whole FILETIME range works regardless of the range of time_t or struct tm.

#include <ctime>
#include <string>

#include "Platform/Win32/Types.h"

// The current UTC time, milliseconds kept, day of week set.
void GetSystemTime(SYSTEMTIME* systemTime);
void GetSystemTimeAsFileTime(FILETIME* fileTime);

// Fails (ERROR_INVALID_PARAMETER) for a value of 2^63 or more; sets the day of week (0 = Sunday).
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// Fails (ERROR_INVALID_PARAMETER) for a field out of range: year 1601-30827, month 1-12, a day
// that the month has, hour 0-23, minute and second 0-59, milliseconds 0-999. wDayOfWeek is
// ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
// Only the current time zone is known here: timeZone must be null. Milliseconds are kept.
BOOL SystemTimeToTzSpecificLocalTime(const void* timeZone, const SYSTEMTIME* utc, SYSTEMTIME* local);

namespace Platform {

// The date and the time of a (local) SYSTEMTIME in the process locale's default forms, as
// GetDateFormatA/GetTimeFormatA give them for the user's default locale with no flags.
std::string FormatLocalDate(const SYSTEMTIME& time);
std::string FormatLocalTime(const SYSTEMTIME& time);

// File times as the POSIX file calls carry them. A time before 1601 becomes 0, one past the
// FILETIME range its largest value; nanoseconds are cut to 100 ns.
FILETIME FileTimeFromTimespec(const struct timespec& time);
struct timespec TimespecFromFileTime(const FILETIME& time);

} // namespace Platform
