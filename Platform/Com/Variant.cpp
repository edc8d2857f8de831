/*
 * Implements the array and variant values and converts between DATE and calendar time. A Variant
 * pairs a type tag with a stored value; the factories set both together, and the typed reads check
 * the tag before taking the value out. ChangeType widens numbers to long double and checks the
 * range before storing, while a VT_BOOL target needs only a test against zero. The date functions
 * go through a day count from 1970-01-01, shifted by epochOffset to the DATE origin.
 */
#include "Platform/Com/Variant.h"

#include "Platform/Com/ComErrors.h"

#include <cmath>
#include <limits>

namespace Platform::Com {

// ---- SafeArray ------------------------------------------------------------------------------

SafeArray::SafeArray() noexcept = default;

// Only the vector that matches the element type is filled; the other two stay empty, here and in
// the From functions.
SafeArray::SafeArray(VARTYPE elementType, ULONG count) : elementType_(elementType)
{
    switch (elementType) {
    case VT_UI1:
        bytes_.resize(count);
        break;
    case VT_BSTR:
        strings_.resize(count);
        break;
    case VT_VARIANT:
        variants_.resize(count);
        break;
    default:
        AtlThrow(DISP_E_BADVARTYPE);
    }
}

// The copy operations are defined here because copying a vector<Variant> needs the complete
// Variant, which the header defines only after SafeArray.
SafeArray::SafeArray(const SafeArray& other) = default;
// The source becomes the null array. A defaulted move would leave its element type behind, so it
// would pass for a real array.
SafeArray::SafeArray(SafeArray&& other) noexcept
    : elementType_(std::exchange(other.elementType_, VT_EMPTY)), bytes_(std::move(other.bytes_)),
      strings_(std::move(other.strings_)), variants_(std::move(other.variants_))
{
}
SafeArray& SafeArray::operator=(const SafeArray& other) = default;
SafeArray& SafeArray::operator=(SafeArray&& other) noexcept
{
    elementType_ = std::exchange(other.elementType_, VT_EMPTY);
    bytes_ = std::move(other.bytes_);
    strings_ = std::move(other.strings_);
    variants_ = std::move(other.variants_);
    return *this;
}
SafeArray::~SafeArray() = default;

SafeArray SafeArray::FromBytes(std::vector<BYTE> bytes)
{
    SafeArray array;
    array.elementType_ = VT_UI1;
    array.bytes_ = std::move(bytes);
    return array;
}

SafeArray SafeArray::FromStrings(std::vector<BSTR> strings)
{
    SafeArray array;
    array.elementType_ = VT_BSTR;
    array.strings_ = std::move(strings);
    return array;
}

SafeArray SafeArray::FromVariants(std::vector<Variant> variants)
{
    SafeArray array;
    array.elementType_ = VT_VARIANT;
    array.variants_ = std::move(variants);
    return array;
}

ULONG SafeArray::size() const noexcept
{
    switch (elementType_) {
    case VT_UI1:
        return static_cast<ULONG>(bytes_.size());
    case VT_BSTR:
        return static_cast<ULONG>(strings_.size());
    case VT_VARIANT:
        return static_cast<ULONG>(variants_.size());
    default:
        return 0;
    }
}

HRESULT SafeArray::GetElement(LONG index, Variant* value) const
{
    if (!value)
        return E_POINTER;
    if (index < 0 || static_cast<ULONG>(index) >= size())
        return DISP_E_BADINDEX;
    const auto i = static_cast<std::size_t>(index);
    switch (elementType_) {
    case VT_UI1:
        *value = Variant::UI1(bytes_[i]);
        return S_OK;
    case VT_BSTR:
        *value = Variant::Bstr(strings_[i]);
        return S_OK;
    // Only VT_VARIANT arrives here: the null array has size 0, so the index check has already
    // refused it.
    default:
        *value = variants_[i];
        return S_OK;
    }
}

HRESULT SafeArray::PutElement(LONG index, const Variant& value)
{
    if (index < 0 || static_cast<ULONG>(index) >= size())
        return DISP_E_BADINDEX;
    const auto i = static_cast<std::size_t>(index);
    switch (elementType_) {
    case VT_UI1:
        if (value.vt() != VT_UI1)
            return DISP_E_TYPEMISMATCH;
        bytes_[i] = value.bVal();
        return S_OK;
    case VT_BSTR:
        if (value.vt() != VT_BSTR)
            return DISP_E_TYPEMISMATCH;
        strings_[i] = value.bstrVal();
        return S_OK;
    default:
        variants_[i] = value;
        return S_OK;
    }
}

// Gives the vector itself, so a caller can also resize the array; size() follows it.
std::vector<BYTE>& SafeArray::bytes()
{
    if (elementType_ != VT_UI1)
        AtlThrow(DISP_E_TYPEMISMATCH);
    return bytes_;
}

const std::vector<BYTE>& SafeArray::bytes() const
{
    return const_cast<SafeArray*>(this)->bytes();
}

std::vector<BSTR>& SafeArray::strings()
{
    if (elementType_ != VT_BSTR)
        AtlThrow(DISP_E_TYPEMISMATCH);
    return strings_;
}

const std::vector<BSTR>& SafeArray::strings() const
{
    return const_cast<SafeArray*>(this)->strings();
}

std::vector<Variant>& SafeArray::variants()
{
    if (elementType_ != VT_VARIANT)
        AtlThrow(DISP_E_TYPEMISMATCH);
    return variants_;
}

const std::vector<Variant>& SafeArray::variants() const
{
    return const_cast<SafeArray*>(this)->variants();
}

// Element types count too: an empty byte array differs from an empty string array, and both differ
// from the null array.
bool operator==(const SafeArray& a, const SafeArray& b)
{
    return a.elementType_ == b.elementType_ && a.bytes_ == b.bytes_ && a.strings_ == b.strings_ &&
           a.variants_ == b.variants_;
}

// ---- Variant --------------------------------------------------------------------------------

namespace {

// Together with isUnsigned, tells which integer alternative value_ holds: int64 here, uint64
// there. VT_BOOL belongs here because it is stored as an int64. A type in the wrong group would
// make std::get in ChangeType throw.
bool isSigned(VARTYPE type)
{
    return type == VT_BOOL || type == VT_I1 || type == VT_I4 || type == VT_INT || type == VT_I8;
}

bool isUnsigned(VARTYPE type)
{
    return type == VT_UI1 || type == VT_UI4 || type == VT_UINT || type == VT_UI8;
}

// The range of a numeric type, as long double so that every 64-bit value compares exactly.
bool fits(long double value, VARTYPE type)
{
    switch (type) {
    case VT_BOOL:
        return true;
    case VT_I1:
        return value >= -128 && value <= 127;
    case VT_UI1:
        return value >= 0 && value <= 255;
    case VT_I4:
    case VT_INT:
        return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
    case VT_I8:
        // The upper bound is exclusive: 2^63 is one past the largest int64, and casting it would
        // be undefined.
        return value >= -9223372036854775808.0L && value < 9223372036854775808.0L;
    case VT_UI4:
    case VT_UINT:
        return value >= 0 && value <= std::numeric_limits<std::uint32_t>::max();
    case VT_UI8:
        return value >= 0 && value < 18446744073709551616.0L;
    // No bound is needed, but an integer beyond 2^53 may lose its low digits when it becomes a
    // double.
    case VT_DATE:
        return true;
    default:
        return false;
    }
}

} // namespace

Variant Variant::Bool(bool value)
{
    return FromVariantBool(value ? VARIANT_TRUE : VARIANT_FALSE);
}

// Kept as given: 1 stays 1, so the result is unequal to Bool(true), which stores -1.
Variant Variant::FromVariantBool(VARIANT_BOOL value)
{
    Variant v;
    v.vt_ = VT_BOOL;
    v.value_ = std::int64_t(value);
    return v;
}

Variant Variant::I1(signed char value)
{
    Variant v;
    v.vt_ = VT_I1;
    v.value_ = std::int64_t(value);
    return v;
}

Variant Variant::UI1(BYTE value)
{
    Variant v;
    v.vt_ = VT_UI1;
    v.value_ = std::uint64_t(value);
    return v;
}

Variant Variant::I4(LONG value)
{
    Variant v;
    v.vt_ = VT_I4;
    v.value_ = std::int64_t(value);
    return v;
}

Variant Variant::UI4(ULONG value)
{
    Variant v;
    v.vt_ = VT_UI4;
    v.value_ = std::uint64_t(value);
    return v;
}

Variant Variant::Int(INT value)
{
    Variant v;
    v.vt_ = VT_INT;
    v.value_ = std::int64_t(value);
    return v;
}

Variant Variant::UInt(UINT value)
{
    Variant v;
    v.vt_ = VT_UINT;
    v.value_ = std::uint64_t(value);
    return v;
}

Variant Variant::I8(LONGLONG value)
{
    Variant v;
    v.vt_ = VT_I8;
    v.value_ = std::int64_t(value);
    return v;
}

Variant Variant::UI8(ULONGLONG value)
{
    Variant v;
    v.vt_ = VT_UI8;
    v.value_ = std::uint64_t(value);
    return v;
}

Variant Variant::Date(DATE value)
{
    Variant v;
    v.vt_ = VT_DATE;
    v.value_ = value;
    return v;
}

Variant Variant::Bstr(BSTR value)
{
    Variant v;
    v.vt_ = VT_BSTR;
    v.value_ = std::move(value);
    return v;
}

// Stored through the IUnknown base; the tag records that the pointer came from an IDispatch, which
// pdispVal needs for its cast back.
Variant Variant::Dispatch(IDispatch* object)
{
    Variant v;
    v.vt_ = VT_DISPATCH;
    v.value_ = ComPtr<IUnknown>(object);
    return v;
}

Variant Variant::Unknown(IUnknown* object)
{
    Variant v;
    v.vt_ = VT_UNKNOWN;
    v.value_ = ComPtr<IUnknown>(object);
    return v;
}

Variant Variant::Array(SafeArray array)
{
    if (array.isNull())
        AtlThrow(E_INVALIDARG);
    Variant v;
    // VT_ARRAY is a flag added to the element type: for bytes, 0x2000 | 17 gives 0x2011.
    v.vt_ = static_cast<VARTYPE>(VT_ARRAY | array.elementType());
    v.value_ = std::move(array);
    return v;
}

Variant Variant::Clsid(const GUID& value)
{
    Variant v;
    v.vt_ = VT_CLSID;
    v.value_ = value;
    return v;
}

// std::get alone would not do: VT_I4, VT_INT and VT_BOOL all hold an int64, so reading one as
// another would pass unnoticed.
void Variant::expect(VARTYPE type) const
{
    if (vt_ != type)
        AtlThrow(DISP_E_TYPEMISMATCH);
}

VARIANT_BOOL Variant::boolVal() const
{
    expect(VT_BOOL);
    return static_cast<VARIANT_BOOL>(std::get<std::int64_t>(value_));
}

signed char Variant::cVal() const
{
    expect(VT_I1);
    return static_cast<signed char>(std::get<std::int64_t>(value_));
}

BYTE Variant::bVal() const
{
    expect(VT_UI1);
    return static_cast<BYTE>(std::get<std::uint64_t>(value_));
}

LONG Variant::lVal() const
{
    expect(VT_I4);
    return static_cast<LONG>(std::get<std::int64_t>(value_));
}

ULONG Variant::ulVal() const
{
    expect(VT_UI4);
    return static_cast<ULONG>(std::get<std::uint64_t>(value_));
}

INT Variant::intVal() const
{
    expect(VT_INT);
    return static_cast<INT>(std::get<std::int64_t>(value_));
}

UINT Variant::uintVal() const
{
    expect(VT_UINT);
    return static_cast<UINT>(std::get<std::uint64_t>(value_));
}

LONGLONG Variant::llVal() const
{
    expect(VT_I8);
    return std::get<std::int64_t>(value_);
}

ULONGLONG Variant::ullVal() const
{
    expect(VT_UI8);
    return std::get<std::uint64_t>(value_);
}

DATE Variant::date() const
{
    expect(VT_DATE);
    return std::get<double>(value_);
}

const BSTR& Variant::bstrVal() const
{
    expect(VT_BSTR);
    return std::get<BSTR>(value_);
}

IDispatch* Variant::pdispVal() const
{
    expect(VT_DISPATCH);
    // Only Dispatch() stores a VT_DISPATCH, and only from an IDispatch pointer.
    return static_cast<IDispatch*>(std::get<ComPtr<IUnknown>>(value_).Get());
}

IUnknown* Variant::punkVal() const
{
    if (vt_ != VT_DISPATCH && vt_ != VT_UNKNOWN)
        AtlThrow(DISP_E_TYPEMISMATCH);
    return std::get<ComPtr<IUnknown>>(value_).Get();
}

const SafeArray& Variant::parray() const
{
    if (!(vt_ & VT_ARRAY))
        AtlThrow(DISP_E_TYPEMISMATCH);
    return std::get<SafeArray>(value_);
}

// Elements may be changed through the reference, but the element type must stay: vt_ was derived
// from it in Array() and is not updated here.
SafeArray& Variant::parray()
{
    if (!(vt_ & VT_ARRAY))
        AtlThrow(DISP_E_TYPEMISMATCH);
    return std::get<SafeArray>(value_);
}

const GUID& Variant::clsid() const
{
    expect(VT_CLSID);
    return std::get<GUID>(value_);
}

void Variant::Clear() noexcept
{
    vt_ = VT_EMPTY;
    value_ = std::monostate();
}

// Assigns *this only after the checks have passed, so a failure leaves the old value. VT_I4 300 to
// VT_UI1 gives DISP_E_OVERFLOW, and so does a true VT_BOOL, since it is -1.
HRESULT Variant::ChangeType(VARTYPE type)
{
    if (type == vt_)
        return S_OK;
    const bool fromNumber = isSigned(vt_) || isUnsigned(vt_) || vt_ == VT_DATE;
    const bool toNumber = isSigned(type) || isUnsigned(type) || type == VT_DATE;
    if (!fromNumber || !toNumber)
        return DISP_E_TYPEMISMATCH;

    // Handled apart because any nonzero number must become -1; the path below would store a 5 as
    // 5.
    if (type == VT_BOOL) {
        bool truth;
        if (vt_ == VT_DATE)
            truth = std::get<double>(value_) != 0;
        else if (isSigned(vt_))
            truth = std::get<std::int64_t>(value_) != 0;
        else
            truth = std::get<std::uint64_t>(value_) != 0;
        *this = Bool(truth);
        return S_OK;
    }

    long double value;
    if (vt_ == VT_DATE) {
        const double date = std::get<double>(value_);
        // Refuses NaN and the infinities before rounding. In the default rounding mode 2.5 becomes
        // 2 and 3.5 becomes 4.
        if (!std::isfinite(date))
            return DISP_E_OVERFLOW;
        // Automation rounds a floating value to the nearest integer, halves to even.
        value = type == VT_DATE ? date : std::nearbyint(static_cast<long double>(date));
    } else if (isSigned(vt_)) {
        value = static_cast<long double>(std::get<std::int64_t>(value_));
    } else {
        value = static_cast<long double>(std::get<std::uint64_t>(value_));
    }
    // Must come before the casts below: converting a floating value that the target integer cannot
    // hold is undefined, as with -1 to uint64.
    if (!fits(value, type))
        return DISP_E_OVERFLOW;

    // long double holds every 64-bit integer exactly here (x86-64's 64-bit mantissa).
    static_assert(std::numeric_limits<long double>::digits >= 64);
    Variant result;
    result.vt_ = type;
    if (type == VT_DATE)
        result.value_ = static_cast<double>(value);
    else if (isSigned(type))
        result.value_ = static_cast<std::int64_t>(value);
    else
        result.value_ = static_cast<std::uint64_t>(value);
    *this = std::move(result);
    return S_OK;
}

// The tag counts: VT_I4 5 and VT_INT 5 are unequal. A NaN date is unequal even to itself.
bool operator==(const Variant& a, const Variant& b)
{
    return a.vt_ == b.vt_ && a.value_ == b.value_;
}

} // namespace Platform::Com

// ---- Automation dates ---------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
long long daysFromCivil(long long year, unsigned month, unsigned day)
{
    // Years are counted from 1 March, so January and February belong to the year before and the
    // leap day comes last.
    year -= month <= 2;
    // An era is 400 years, or 146097 days; subtracting 399 makes the division round down for
    // negative years.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the shifted year is 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
    // + 135080 - 719468 is 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of daysFromCivil, on the same March-based years. Day 0 becomes 719468, giving era 4,
// doe 135080, yoe 369 and doy 306; mp is then 10, so the month is 1, the day 1, and the year is
// raised to 1970.
void civilFromDays(long long days, long long& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the era's leap days so far, so that dividing by 365 gives whole years.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<long long>(yoe) + era * 400 + (month <= 2);
}

bool leapYear(unsigned year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table; SystemTimeToVariantTime tests it before this
// call.
unsigned daysInMonth(unsigned year, unsigned month)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// The DATE origin as days since 1970-01-01, which is -25569. Subtracting it from such a day count
// gives DATE days; adding it goes back.
const long long epochOffset = daysFromCivil(1899, 12, 30);
constexpr double firstDate = -657434.0;  // 0100-01-01
constexpr double lastDate = 2958465.99999;  // 9999-12-31 23:59:59

} // namespace

INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* date)
{
    if (!systemTime || !date)
        return FALSE;
    const SYSTEMTIME& t = *systemTime;
    if (t.wYear < 100 || t.wYear > 9999 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > daysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59)
        return FALSE;
    const long long days = daysFromCivil(t.wYear, t.wMonth, t.wDay) - epochOffset;
    // The fraction is a magnitude that moves away from zero on both sides: 1899-12-31 06:00 gives
    // 1.25, and 1899-12-29 06:00 gives -1.25.
    const double fraction = (t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond) / 86400.0;
    *date = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    return TRUE;
}

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* systemTime)
{
    if (!systemTime || !std::isfinite(date) || date < firstDate || date > lastDate)
        return FALSE;
    // trunc, not floor: -1.25 must split into day -1 and 0.25, which is 21600 seconds, or 06:00.
    // floor would give day -2.
    long long days = static_cast<long long>(std::trunc(date));
    long long seconds = std::llround(std::fabs(date - static_cast<double>(days)) * 86400.0);
    // Rounding can reach a full day: 1.9999999 gives 86400 seconds, which must become 00:00 of day
    // 2. The day goes up for negative dates too, because their time of day also runs forward.
    if (seconds >= 86400) {
        seconds -= 86400;
        ++days;
    }
    long long year;
    unsigned month, day;
    civilFromDays(days + epochOffset, year, month, day);
    if (year < 100 || year > 9999)
        return FALSE;
    // Filled locally and copied out at the end, so a failure leaves the caller's structure
    // untouched.
    SYSTEMTIME t;
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    t.wHour = static_cast<WORD>(seconds / 3600);
    t.wMinute = static_cast<WORD>(seconds / 60 % 60);
    t.wSecond = static_cast<WORD>(seconds % 60);
    t.wMilliseconds = 0;
    // 1970-01-01 was a Thursday (4).
    const long long unixDays = days + epochOffset;
    // % keeps the sign, so 7 is added to avoid a negative result: day -1 gives (-1 + 7 + 4) % 7 =
    // 3, a Wednesday.
    t.wDayOfWeek = static_cast<WORD>(((unixDays % 7) + 7 + 4) % 7);
    *systemTime = t;
    return TRUE;
}
