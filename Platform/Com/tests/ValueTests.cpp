// Values: Variant, SafeArray, their byte form between processes, dates, GUIDs, result texts.

#include "Platform/Com/Com.h"
#include "Platform/Com/WireCodec.h"

#include "TestInterfaces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace Platform::Com;

// Objects travel by index into a table, as a connection's export table would keep them.
class TableMarshaller : public Wire::ObjectMarshaller {
public:
    // The id is the position of the entry just added, so the first object gets 0 and the next 1.
    // An object exported twice gets two entries and two ids.
    Wire::ObjectRef exportObject(IUnknown* object, const IID& iid) override
    {
        objects.emplace_back(object);
        return Wire::ObjectRef{Wire::ObjectRef::SenderObject, objects.size() - 1, iid};
    }
    // Asks the stored object for the interface the reference names. The pointer may therefore
    // differ from the one exported, which is why the tests compare identities and not pointers.
    // at() throws on an id outside the table.
    ComPtr<IUnknown> importObject(const Wire::ObjectRef& ref) override
    {
        ComPtr<IUnknown> object;
        objects.at(ref.id)->QueryInterface(ref.iid, reinterpret_cast<void**>(object.GetAddressOf()));
        return object;
    }
    // An entry's index is its id on the wire, so entries must not be removed or reordered while
    // encoded bytes still refer to them.
    std::vector<ComPtr<IUnknown>> objects;
};

// Objects inside the value are put into the table and only references to them into the bytes, so
// decode needs the same table to get them back.
std::string encode(const Variant& value, TableMarshaller& table)
{
    Wire::Writer writer;
    Wire::WriteValue(writer, value, table);
    return writer.data();
}

// Reads one value and insists that the bytes end with it. With a null table the bytes are only
// checked, and object references are not resolved.
Variant decode(const std::string& bytes, Wire::ObjectMarshaller* table)
{
    Wire::Reader reader(bytes.data(), bytes.size());
    Variant value = Wire::ReadValue(reader, table);
    reader.expectEnd();
    return value;
}

ComPtr<CTestEcho> makeEcho()
{
    ComPtr<CTestEcho> echo;
    // EXPECT and not ASSERT: ASSERT returns without a value, which a function with a result does
    // not allow.
    EXPECT_EQ(CreateComObject(&echo), S_OK);
    return echo;
}

TEST(WireValues, EveryTypeComesBackAsItWent)
{
    ComPtr<CTestEcho> echo = makeEcho();
    // Mostly the ends of each type's range, where a lost sign or a cut width would show:
    // UInt(65536) comes back as 0 if only 16 bits travel. The string with the NUL is built with
    // its length, 4, because construction from the bare literal would stop after "a".
    const std::vector<Variant> values = {
        Variant(),
        Variant::Bool(true),
        Variant::Bool(false),
        // A sloppy Boolean travels as it is: only VARIANT_TRUE is true to the clients.
        Variant::FromVariantBool(1),
        Variant::I1(-128),
        Variant::UI1(255),
        Variant::I4(std::numeric_limits<LONG>::min()),
        Variant::Int(-7),
        Variant::UI4(0xFFFFFFFFu),
        Variant::UInt(65536),
        Variant::I8(std::numeric_limits<LONGLONG>::min()),
        Variant::UI8(0xFFFFFFFFFFFFFFFFull),
        Variant::Date(36526.5),
        Variant::Date(-1.25),
        Variant::Bstr(L""),
        // Embedded NUL, a non-ASCII letter and a character beyond the basic plane (a surrogate
        // pair on the wire).
        Variant::Bstr(std::wstring(L"a\0b\u00e9", 4) + wchar_t(0x1F600)),
        Variant::Clsid(IID_ITestEcho),
        Variant::Dispatch(static_cast<ITestEcho*>(echo.Get())),
        Variant::Unknown(static_cast<ITestEcho*>(echo.Get())),
        Variant::Dispatch(nullptr),
        Variant::Array(SafeArray::FromBytes({0, 1, 254, 255})),
        Variant::Array(SafeArray::FromBytes({})),
        Variant::Array(SafeArray::FromStrings({L"C:", L"", L"\u00fc"})),
        Variant::Array(SafeArray::FromVariants(
            {Variant::I4(1), Variant::Bstr(L"x"), Variant::Array(SafeArray::FromVariants({Variant::UI8(2)})),
             Variant::Dispatch(static_cast<ITestEcho*>(echo.Get()))})),
    };
    for (const Variant& value : values) {
        // A fresh table for each value, so ids start at 0 again and no object of an earlier value
        // can be found by mistake.
        TableMarshaller table;
        const std::string bytes = encode(value, table);
        const Variant back = decode(bytes, &table);
        EXPECT_EQ(back.vt(), value.vt());
        // Decided by the outer type alone: the object inside the last array takes the other branch
        // and is compared by Variant's own ==.
        if (value.vt() == VT_DISPATCH || value.vt() == VT_UNKNOWN) {
            // Objects come back as the same object (its identity), through the table.
            EXPECT_EQ(IdentityOf(back.punkVal()), IdentityOf(value.punkVal()));
        } else {
            EXPECT_TRUE(back == value) << "type " << value.vt();
        }
        // A check-only read accepts the same bytes.
        EXPECT_NO_THROW(decode(bytes, nullptr));
    }
}

TEST(WireValues, NaNDateKeepsItsBits)
{
    TableMarshaller table;
    // A NaN is unequal even to itself under the floating-point ==, so the result is asked with
    // isnan instead of joining the table above.
    const Variant back = decode(encode(Variant::Date(std::numeric_limits<double>::quiet_NaN()), table), &table);
    EXPECT_TRUE(std::isnan(back.date()));
}

TEST(WireValues, StringsThatUtf16CannotCarryAreRefusedBothWays)
{
    TableMarshaller table;
    // The first and the last surrogate, and the first value past the last code point, 0x10FFFF.
    // Each fits a 32-bit wchar_t but has no UTF-16 form.
    for (wchar_t bad : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000)}) {
        // Caught by hand because the result code inside the exception matters too, which
        // EXPECT_THROW would not look at.
        try {
            encode(Variant::Bstr(std::wstring(L"a") + bad), table);
            ADD_FAILURE() << "encoded " << unsigned(bad);
        } catch (const CAtlException& e) {
            EXPECT_EQ(e.m_hr, E_INVALIDARG);
        }
    }
    // Code units as a peer might send them: lone high at the end, lone low, high then no low.
    const std::vector<std::vector<std::uint16_t>> badUnits = {{0x61, 0xD83D}, {0xDE00, 0x61}, {0xD83D, 0x61}};
    for (const auto& units : badUnits) {
        // Written unit by unit, since the encoder refuses such strings: the type, the count of
        // 16-bit units, then the units.
        Wire::Writer writer;
        writer.u16(VT_BSTR);
        writer.u32(static_cast<std::uint32_t>(units.size()));
        for (std::uint16_t unit : units)
            writer.u16(unit);
        EXPECT_THROW(decode(writer.data(), nullptr), Wire::Malformed);
    }
}

TEST(WireValues, MalformedBytesAreRefusedWithoutAllocating)
{
    // Every cut of a valid encoding ends inside a value.
    TableMarshaller table;
    // Nested on purpose, so that the cuts fall into types, counts, text and an inner array alike.
    const std::string whole = encode(
        Variant::Array(SafeArray::FromVariants({Variant::Bstr(L"text"), Variant::UI8(5),
                                                Variant::Array(SafeArray::FromStrings({L"a", L"bc"}))})),
        table);
    // Cut 0 is the empty message. The full length is left out, as it is the one that must be
    // accepted.
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_THROW(decode(whole.substr(0, cut), nullptr), Wire::Malformed) << "cut at " << cut;
    // The value itself is complete here; the one byte left over is what expectEnd refuses.
    EXPECT_THROW(decode(whole + "x", nullptr), Wire::Malformed);

    // Counts larger than the message: refused before anything is made for them.
    for (VARTYPE type : {VARTYPE(VT_BSTR), VARTYPE(VT_ARRAY | VT_UI1), VARTYPE(VT_ARRAY | VT_BSTR),
                         VARTYPE(VT_ARRAY | VT_VARIANT)}) {
        Wire::Writer writer;
        writer.u16(type);
        // Claims 2147483647 elements or characters, with only four bytes following.
        writer.u32(0x7FFFFFFF);
        writer.u32(0);
        EXPECT_THROW(decode(writer.data(), nullptr), Wire::Malformed) << "type " << type;
    }

    // An unknown type, an unknown kind of object reference, arrays nested too deep.
    Wire::Writer unknown;
    unknown.u16(VT_ARRAY | VT_I4);
    EXPECT_THROW(decode(unknown.data(), nullptr), Wire::Malformed);
    Wire::Writer badRef;
    badRef.u16(VT_UNKNOWN);
    badRef.u8(3);
    EXPECT_THROW(decode(badRef.data(), nullptr), Wire::Malformed);
    Wire::Writer deep;
    // Writes MaxValueDepth + 2 arrays of one element, each inside the one before: a limit of 4
    // would give 6. The VT_EMPTY at the end completes the innermost, so only the depth is left to
    // refuse.
    for (int i = 0; i <= Wire::MaxValueDepth + 1; ++i) {
        deep.u16(VT_ARRAY | VT_VARIANT);
        deep.u32(1);
    }
    deep.u16(VT_EMPTY);
    EXPECT_THROW(decode(deep.data(), nullptr), Wire::Malformed);
}

TEST(SafeArrays, BoundsAndElementTypes)
{
    SafeArray strings(VT_BSTR, 2);
    EXPECT_EQ(strings.lowerBound(), 0);
    EXPECT_EQ(strings.upperBound(), 1);
    EXPECT_EQ(strings.PutElement(1, Variant::Bstr(L"x")), S_OK);
    // Two elements have the indexes 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(strings.PutElement(2, Variant::Bstr(L"x")), DISP_E_BADINDEX);
    // An element must have the array's own type already; a number is not converted to text.
    EXPECT_EQ(strings.PutElement(0, Variant::I4(1)), DISP_E_TYPEMISMATCH);
    Variant element;
    EXPECT_EQ(strings.GetElement(-1, &element), DISP_E_BADINDEX);
    EXPECT_EQ(strings.GetElement(1, &element), S_OK);
    EXPECT_EQ(element.bstrVal(), L"x");
    EXPECT_THROW(strings.bytes(), CAtlException);

    SafeArray bytes(VT_UI1, 1);
    EXPECT_EQ(bytes.PutElement(0, Variant::UI1(7)), S_OK);
    EXPECT_EQ(bytes.bytes()[0], 7);

    EXPECT_TRUE(SafeArray().isNull());
    // A null array is not an empty one: a Variant takes an array of no elements, as the wire tests
    // use, but not this.
    EXPECT_THROW(Variant::Array(SafeArray()), CAtlException);
    EXPECT_THROW(SafeArray(VT_I4, 1), CAtlException);
}

TEST(Variants, ReadingAnotherTypeIsATypeMismatch)
{
    try {
        // Both types are 32 bits wide and 1 fits either, yet the getter goes by the type tag and
        // does not convert.
        Variant::I4(1).ulVal();
        ADD_FAILURE();
    } catch (const CAtlException& e) {
        EXPECT_EQ(e.m_hr, DISP_E_TYPEMISMATCH);
    }
}

TEST(Variants, ChangeType)
{
    struct Case {
        Variant from;
        VARTYPE to;
        HRESULT result;
        Variant expected;
    };
    // A failed change leaves the value as it was, so those rows expect their own input. Halves
    // round to the even neighbour: 2.5 gives 2 and 3.5 gives 4. True becomes -1, the value of
    // VARIANT_TRUE. Text is not parsed, and an empty value does not count as 0.
    const std::vector<Case> cases = {
        {Variant::I4(-1), VT_UI4, DISP_E_OVERFLOW, Variant::I4(-1)},
        {Variant::UI8(0xFFFFFFFFFFFFFFFFull), VT_I8, DISP_E_OVERFLOW, Variant::UI8(0xFFFFFFFFFFFFFFFFull)},
        {Variant::UI4(300), VT_UI1, DISP_E_OVERFLOW, Variant::UI4(300)},
        {Variant::UI4(7), VT_I1, S_OK, Variant::I1(7)},
        {Variant::Date(2.5), VT_I4, S_OK, Variant::I4(2)},
        {Variant::Date(3.5), VT_I4, S_OK, Variant::I4(4)},
        {Variant::I4(40000), VT_DATE, S_OK, Variant::Date(40000)},
        {Variant::I4(5), VT_BOOL, S_OK, Variant::Bool(true)},
        {Variant::Bool(true), VT_I4, S_OK, Variant::I4(-1)},
        {Variant::Bstr(L"1"), VT_I4, DISP_E_TYPEMISMATCH, Variant::Bstr(L"1")},
        {Variant(), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
    };
    for (const Case& c : cases) {
        // ChangeType converts in place, so it works on a copy and leaves the row intact for the
        // messages.
        Variant value = c.from;
        EXPECT_EQ(value.ChangeType(c.to), c.result) << "from " << c.from.vt() << " to " << c.to;
        EXPECT_TRUE(value == c.expected) << "from " << c.from.vt() << " to " << c.to;
    }
}

SYSTEMTIME makeTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0)
{
    SYSTEMTIME t;
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

TEST(AutomationDates, BothDirections)
{
    struct Case {
        SYSTEMTIME time;
        DATE date;
    };
    // A date counts days from 1899-12-30, with the time of day as the fraction. 1899-12-29 06:00
    // is day -1 and a quarter, written -1.25 and not -0.75. The last two rows are the first and
    // last days that can be expressed.
    const std::vector<Case> cases = {
        {makeTime(1899, 12, 30, 0, 0, 0), 0.0},
        {makeTime(1900, 1, 1, 0, 0, 0), 2.0},
        {makeTime(2000, 1, 1, 12, 0, 0), 36526.5},
        // Before the epoch the whole part counts back and the fraction still runs forward.
        {makeTime(1899, 12, 29, 6, 0, 0), -1.25},
        {makeTime(100, 1, 1, 0, 0, 0), -657434.0},
        {makeTime(9999, 12, 31, 0, 0, 0), 2958465.0},
    };
    for (const Case& c : cases) {
        // A value no row expects, so a conversion that reports success without writing is noticed.
        DATE date = -99;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.time, &date));
        EXPECT_DOUBLE_EQ(date, c.date);
        SYSTEMTIME back;
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
        EXPECT_EQ(back.wYear, c.time.wYear);
        EXPECT_EQ(back.wMonth, c.time.wMonth);
        EXPECT_EQ(back.wDay, c.time.wDay);
        EXPECT_EQ(back.wHour, c.time.wHour);
    }

    // Milliseconds do not enter a date; reading one rounds to the nearest second, also across
    // midnight.
    DATE date;
    const SYSTEMTIME withMs = makeTime(2020, 2, 29, 23, 59, 59, 999);
    ASSERT_TRUE(SystemTimeToVariantTime(&withMs, &date));
    SYSTEMTIME back;
    ASSERT_TRUE(VariantTimeToSystemTime(date, &back));
    EXPECT_EQ(back.wSecond, 59);
    EXPECT_EQ(back.wMilliseconds, 0);
    // 0.9 of a second past 23:59:59 rounds up to midnight, which carries into the next day and,
    // after 29 February, into March.
    ASSERT_TRUE(VariantTimeToSystemTime(date + 0.9 / 86400, &back));
    EXPECT_EQ(back.wMonth, 3);
    EXPECT_EQ(back.wDay, 1);
    EXPECT_EQ(back.wHour, 0);
    EXPECT_EQ(back.wDayOfWeek, 0); // 2020-03-01 was a Sunday

    // Holds 29 February 2021, a day that does not exist because 2021 is no leap year.
    const SYSTEMTIME february30 = makeTime(2021, 2, 29, 0, 0, 0);
    EXPECT_FALSE(SystemTimeToVariantTime(&february30, &date));
    // One day past 9999-12-31, which is 2958465.
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &back));
    EXPECT_FALSE(VariantTimeToSystemTime(std::numeric_limits<double>::quiet_NaN(), &back));
}

TEST(Guids, RegistryFormBothWays)
{
    // 38 characters with braces and dashes, plus the terminating NUL. The count returned includes
    // the NUL, and a buffer one short gives 0.
    wchar_t text[39];
    EXPECT_EQ(StringFromGUID2(IID_IDispatch, text, 38), 0);
    ASSERT_EQ(StringFromGUID2(IID_IDispatch, text, 39), 39);
    EXPECT_STREQ(text, L"{00020400-0000-0000-C000-000000000046}");
    EXPECT_EQ(GuidFromString(L"{00020400-0000-0000-c000-000000000046}"), IID_IDispatch);
    // In turn: no braces, a letter that is no hex digit, a plus where a dash belongs, and nothing
    // between the braces.
    for (const wchar_t* bad : {L"00020400-0000-0000-C000-000000000046", L"{00020400-0000-0000-C000-00000000004G}",
                               L"{00020400+0000-0000-C000-000000000046}", L"{}"})
        EXPECT_FALSE(GuidFromString(bad)) << bad;

    GUID made;
    ASSERT_EQ(CoCreateGuid(&made), S_OK);
    // The top four bits of Data3 hold the GUID's version; 4 marks a random one.
    EXPECT_EQ(made.Data3 >> 12, 4);
    EXPECT_EQ(GuidFromString(GuidToString(made)), made);
    GUID other;
    ASSERT_EQ(CoCreateGuid(&other), S_OK);
    EXPECT_FALSE(made == other);
}

TEST(ResultTexts, KnownAndUnknownCodes)
{
    EXPECT_EQ(ComErrorMessage(RPC_E_SERVER_UNAVAILABLE), L"The RPC server is unavailable.");
    EXPECT_EQ(ComErrorMessage(RPC_E_DISCONNECTED), L"The object invoked has disconnected from its clients.");
    // A code without a text of its own is shown as eight hex digits. The cast is needed because
    // the literal lies above the range of the signed HRESULT.
    EXPECT_EQ(_com_error(static_cast<HRESULT>(0x80041234u)).ErrorMessage(), L"Unknown error 0x80041234");
}

} // namespace
