/*
 * Checks percent-escaping of byte strings, the way back, and decoding into wide text. Encoding and
 * decoding are tested against fixed pairs and against each other over all byte values. Malformed
 * escapes must come through unchanged instead of failing.
 */
#include "KoviUtility/UrlEscape.h"

#include <gtest/gtest.h>

#include <string>

using KoviUtils::UrlDecode;
using KoviUtils::UrlDecodeUtf8;
using KoviUtils::UrlDecodeWide;
using KoviUtils::UrlEncode;

TEST(UrlEscape, Encode)
{
    // A space becomes %20, '/' stays, and '-', '_' and '~' are escaped although URLs allow them
    // bare.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a b/c-d.txt", "a%20b/c%2Dd.txt"},
        {"\xC3\xA9", "%C3%A9"},
        {"_~%#?", "%5F%7E%25%23%3F"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"AZaz09!*'();@&=+$/,[].", "AZaz09!*'();@&=+$/,[]."},
    };
    for (const auto& [text, escaped] : cases)
        EXPECT_EQ(escaped, UrlEncode(text)) << text;
}

TEST(UrlEscape, DecodeReversesEncodeForEveryByte)
{
    std::string bytes;
    // b is an int because a byte-sized counter could never reach 256 and end the loop.
    for (int b = 0; b < 256; ++b)
        bytes += static_cast<char>(b);
    EXPECT_EQ(bytes, UrlDecode(UrlEncode(bytes)));
}

TEST(UrlEscape, Decode)
{
    // In "%%41" the first '%' stays, then %41 gives 'A'. A '+' is not turned into a space.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a%20b/c%2Dd.txt", "a b/c-d.txt"},
        {"%C3%A9", "\xC3\xA9"},
        {"%c3%a9", "\xC3\xA9"},
        {"%00", std::string(1, '\0')},
        {"a+b", "a+b"},
        // A '%' that starts no escape stays, and what follows it is read on its own.
        {"%", "%"},
        {"a%4", "a%4"},
        {"100%", "100%"},
        {"%zz", "%zz"},
        {"%4g1", "%4g1"},
        {"%g41", "%g41"},
        {"%%41", "%A"},
        {"%2", "%2"},
    };
    for (const auto& [escaped, text] : cases)
        EXPECT_EQ(text, UrlDecode(escaped)) << escaped;
}

TEST(UrlEscape, DecodeToWide)
{
    EXPECT_EQ(L"", UrlDecodeUtf8(""));
    // The two escaped bytes form one UTF-8 character, so widening has to come after unescaping.
    EXPECT_EQ(L"\u00E9", UrlDecodeUtf8("%C3%A9"));
    EXPECT_EQ(L"\u00E9", UrlDecodeUtf8("%c3%a9"));
    EXPECT_EQ(L"dir/\u00E9t\u00E9 \u20AC.txt", UrlDecodeUtf8("dir/%C3%A9t%C3%A9%20%E2%82%AC.txt"));

    EXPECT_EQ(L"", UrlDecodeWide(L""));
    EXPECT_EQ(L"/dir/\u00E9t\u00E9 1.txt", UrlDecodeWide(L"/dir/%C3%A9t%C3%A9%201.txt"));
    // An unescaped character beyond ASCII survives (its low byte alone is no UTF-8).
    EXPECT_EQ(L"\u00E9 \u4E2D", UrlDecodeWide(L"\u00E9%20\u4E2D"));
}
