#pragma once
// VARIANT and SAFEARRAY as value classes, with the automation types the objects of this system
// pass: EMPTY, BOOL, I1, UI1, I4, UI4, INT, UINT, I8, UI8, DATE, BSTR, DISPATCH and UNKNOWN (counted
// object references), CLSID, and one-dimensional arrays (lower bound 0) of UI1, BSTR or VARIANT.
//
// Strings are std::wstring in the process (BSTR); a null BSTR is the empty string. Copying a
// Variant copies strings and arrays and takes a new reference on an object, as VariantCopy does;
// destroying it releases what it holds, as VariantClear does. Values are not thread-safe: one
// thread uses a Variant at a time.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Com/AtlException.h"
#include "Platform/Com/Unknown.h"
#include "Platform/Win32/Types.h"

using VARTYPE = std::uint16_t;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_DATE = 7;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_UI8 = 21;
constexpr VARTYPE VT_INT = 22;
constexpr VARTYPE VT_UINT = 23;
constexpr VARTYPE VT_CLSID = 72;
constexpr VARTYPE VT_ARRAY = 0x2000;

// The 16-bit automation Boolean: true is -1, not 1.
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Days since 1899-12-30 00:00; the fraction is the time of day (for a date before 1899-12-30 the
// whole part counts back and the fraction still runs forward).
using DATE = double;

using BSTR = std::wstring;

namespace Platform::Com {

class Variant;

// A one-dimensional array with lower bound 0. A default-constructed array is the null array
// (no element type, no elements), which an out parameter holds before it is set.
class SafeArray {
public:
    SafeArray() noexcept;
    // count elements of the type (VT_UI1, VT_BSTR or VT_VARIANT), each 0, empty or VT_EMPTY.
    // Throws CAtlException(DISP_E_BADVARTYPE) for another type.
    SafeArray(VARTYPE elementType, ULONG count);
    SafeArray(const SafeArray& other);
    SafeArray(SafeArray&& other) noexcept;
    SafeArray& operator=(const SafeArray& other);
    SafeArray& operator=(SafeArray&& other) noexcept;
    ~SafeArray();

    static SafeArray FromBytes(std::vector<BYTE> bytes);
    static SafeArray FromStrings(std::vector<BSTR> strings);
    static SafeArray FromVariants(std::vector<Variant> variants);

    bool isNull() const noexcept { return elementType_ == VT_EMPTY; }
    VARTYPE elementType() const noexcept { return elementType_; }
    ULONG size() const noexcept;
    LONG lowerBound() const noexcept { return 0; }
    LONG upperBound() const noexcept { return static_cast<LONG>(size()) - 1; }

    // SafeArrayGetElement / SafeArrayPutElement: DISP_E_BADINDEX outside the bounds;
    // DISP_E_TYPEMISMATCH when the value's type is not the element type (a VARIANT array takes
    // any value).
    HRESULT GetElement(LONG index, Variant* value) const;
    HRESULT PutElement(LONG index, const Variant& value);

    // The elements in place; CAtlException(DISP_E_TYPEMISMATCH) for another element type.
    std::vector<BYTE>& bytes();
    const std::vector<BYTE>& bytes() const;
    std::vector<BSTR>& strings();
    const std::vector<BSTR>& strings() const;
    std::vector<Variant>& variants();
    const std::vector<Variant>& variants() const;

    friend bool operator==(const SafeArray& a, const SafeArray& b);

private:
    VARTYPE elementType_ = VT_EMPTY;
    std::vector<BYTE> bytes_;
    std::vector<BSTR> strings_;
    std::vector<Variant> variants_;
};

class Variant {
public:
    Variant() noexcept = default;

    // VARIANT_TRUE or VARIANT_FALSE.
    static Variant Bool(bool value);
    // The automation Boolean as given, whatever its value.
    static Variant FromVariantBool(VARIANT_BOOL value);
    static Variant I1(signed char value);
    static Variant UI1(BYTE value);
    static Variant I4(LONG value);
    static Variant UI4(ULONG value);
    static Variant Int(INT value);
    static Variant UInt(UINT value);
    static Variant I8(LONGLONG value);
    static Variant UI8(ULONGLONG value);
    static Variant Date(DATE value);
    static Variant Bstr(BSTR value);
    // Takes a new reference; a null pointer gives a VT_DISPATCH / VT_UNKNOWN holding null.
    static Variant Dispatch(IDispatch* object);
    static Variant Unknown(IUnknown* object);
    // Throws CAtlException(E_INVALIDARG) for the null array: a VARIANT holds a real array.
    static Variant Array(SafeArray array);
    static Variant Clsid(const GUID& value);

    VARTYPE vt() const noexcept { return vt_; }
    bool isEmpty() const noexcept { return vt_ == VT_EMPTY; }

    // Typed reads, named as the VARIANT fields. Each throws CAtlException(DISP_E_TYPEMISMATCH)
    // when the Variant holds another type; punkVal answers for VT_DISPATCH and VT_UNKNOWN alike.
    // Object pointers are borrowed: the Variant keeps the reference.
    VARIANT_BOOL boolVal() const;
    signed char cVal() const;
    BYTE bVal() const;
    LONG lVal() const;
    ULONG ulVal() const;
    INT intVal() const;
    UINT uintVal() const;
    LONGLONG llVal() const;
    ULONGLONG ullVal() const;
    DATE date() const;
    const BSTR& bstrVal() const;
    IDispatch* pdispVal() const;
    IUnknown* punkVal() const;
    const SafeArray& parray() const;
    SafeArray& parray();
    const GUID& clsid() const;

    // VariantClear: back to VT_EMPTY, releasing what was held.
    void Clear() noexcept;

    // VariantChangeType in place, between the numeric types, VT_BOOL and VT_DATE (a value that
    // does not fit gives DISP_E_OVERFLOW; true is -1). The same type is a no-op; any other pair
    // gives DISP_E_TYPEMISMATCH. The Variant is unchanged on failure.
    HRESULT ChangeType(VARTYPE type);

    // Same type and value; objects compare by pointer.
    friend bool operator==(const Variant& a, const Variant& b);

private:
    void expect(VARTYPE type) const;

    VARTYPE vt_ = VT_EMPTY;
    // Signed integers (BOOL, I1, I4, INT, I8) widen to int64, unsigned ones (UI1, UI4, UINT, UI8) to
    // uint64; the type says which width they have.
    std::variant<std::monostate, std::int64_t, std::uint64_t, double, BSTR, ComPtr<IUnknown>, SafeArray, GUID> value_;
};

// The arguments of IDispatch::Invoke: rgvarg holds them last one first; rgdispidNamedArgs
// names the leading ones (DISPID_PROPERTYPUT for a property put's value).
struct DispParams {
    std::vector<Variant> rgvarg;
    std::vector<DISPID> rgdispidNamedArgs;
};

// Exception information of IDispatch::Invoke; the objects of this system never fill it.
struct ExcepInfo {
    WORD wCode = 0;
    BSTR bstrSource;
    BSTR bstrDescription;
    HRESULT scode = S_OK;
};

} // namespace Platform::Com

using SAFEARRAY = Platform::Com::SafeArray;

// The automation date conversions. Both work between 0100-01-01 and 9999-12-31 and fail (FALSE)
// outside it or for a field out of range. Milliseconds do not enter a DATE; reading one rounds to
// the nearest second.
INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* date);
INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* systemTime);
