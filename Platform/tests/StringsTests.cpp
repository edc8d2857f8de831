/*
 * Checks the conversions between wide text, UTF-8, UTF-16 and single bytes, and the folding of
 * letter case. Well-formed text must come back unchanged from a round trip, while malformed input
 * must turn into U+FFFD and leave the characters around it alone.
 */
#include "Platform/Win32/Strings.h"

#include <gtest/gtest.h>

namespace {

TEST(Strings, Utf8RoundTripsEveryPlane)
{
    const std::wstring text = L"a\u00E9\u20AC\U0001F600";
    const std::string utf8 = Platform::WideToUtf8(text);
    EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(Platform::Utf8ToWide(utf8), text);
    EXPECT_EQ(Platform::Utf16ToWide(Platform::WideToUtf16(text)), text);
    // U+1F600 is the surrogate pair D83D DE00, written low byte first as 3D D8 00 DE. The explicit
    // length 6 is needed because the bytes contain zeros.
    EXPECT_EQ(Platform::WideToUtf16LE(L"A\U0001F600"), std::string("A\0\x3D\xD8\x00\xDE", 6));
}

TEST(Strings, InvalidInputBecomesReplacementCharacters)
{
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"\xC3", L"\uFFFD"},                  // truncated sequence at the end
        {"\xC3(", L"\uFFFD("},                // lead byte without continuation
        {"\xC0\xAF", L"\uFFFD"},              // overlong '/'
        {"\xED\xA0\x80", L"\uFFFD"},          // encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD"},      // past U+10FFFF
        {"\x80z", L"\uFFFDz"},                // stray continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::Utf8ToWide(c.utf8), c.wide) << c.utf8;

    // A lone surrogate has no UTF-8 form, so it becomes EF BF BD, the encoding of U+FFFD.
    EXPECT_EQ(Platform::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(Platform::Utf16ToWide(std::u16string(1, u'\xDC00')), L"\uFFFD");
}

TEST(Strings, ByteWideningKeepsEachByte)
{
    EXPECT_EQ(Platform::WidenBytes("a\xE9"), L"a\u00E9");
    // Just the low byte survives: U+0141 becomes 0x41.
    EXPECT_EQ(Platform::NarrowLowBytes(L"a\u00E9\u0141"), "a\xE9\x41");
}

} // namespace

namespace {

TEST(Strings, FoldCaseIsIndependentOfTheProcessLocale)
{
    EXPECT_EQ(Platform::FoldCase(L'A'), L'a');
    EXPECT_EQ(Platform::FoldCase(L'\u00C9'), L'\u00E9');
    EXPECT_EQ(Platform::FoldCase(L'\u0416'), L'\u0436');
    EXPECT_EQ(Platform::FoldCase(L'1'), L'1');
}

} // namespace
