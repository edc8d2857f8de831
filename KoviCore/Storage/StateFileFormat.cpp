/*
 * Turns state records into lines of 21 separated UTF-8 fields and back. Writing grows the output
 * string to a worst case, puts the bytes through a raw pointer and shrinks the string to what was
 * written. Reading splits a line into views and checks each field while converting it; a bad one
 * throws BadRecord. Only the TAB form is written, while the form separated by spaces is only read.
 * A reader passes a line through trimLine and picks the variant before parsing, since neither
 * parser does so itself.
 */
#include "KoviCore/Storage/StateFileFormat.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace Sync::StateFileFormat {

namespace {

constexpr std::size_t FieldCount = 21;
constexpr wchar_t Replacement = 0xFFFD;

// In the order in which putRecord writes and parseRecord indexes the fields; a field moved in one
// place must move in all three. The names serve error messages only.
constexpr std::array<const wchar_t*, FieldCount> FieldNames = {
    L"number",   L"id",      L"directory",      L"path",      L"nameChanged",    L"parentChanged",
    L"modified", L"modifiedChanged", L"deleted", L"deletedChanged", L"created", L"moved",
    L"size",     L"wantsCached", L"serverReadOnly", L"immutable", L"readOnly", L"hidden",
    L"archive",  L"system",  L"excluded"};

// The writers below put bytes through a raw pointer into room made beforehand: a record is
// written a million times in a save, and per-character appends to the string cost more than the
// rest of the formatting.
constexpr std::size_t MaxUtf8Length = 4;
// Twenty digits for the largest 64-bit number, one TAB.
constexpr std::size_t MaxNumberField = 21;

char* putNumber(char* at, std::uint64_t value)
{
    // The error code needs no check, because 20 characters hold the largest 64-bit value.
    at = std::to_chars(at, at + 20, value).ptr;
    *at++ = '\t';
    return at;
}

char* putFlag(char* at, bool value)
{
    *at++ = value ? '1' : '0';
    *at++ = '\t';
    return at;
}

char* putCodePoint(char* at, char32_t c)
{
    // Surrogate halves and values past the Unicode range have no valid UTF-8 form. Replacing them
    // first keeps the output well formed and within four bytes. For example, U+20AC takes the
    // three-byte branch and becomes E2 82 AC.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = Replacement;
    if (c < 0x80) {
        *at++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *at++ = static_cast<char>(0xC0 | (c >> 6));
        *at++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *at++ = static_cast<char>(0xE0 | (c >> 12));
        *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *at++ = static_cast<char>(0xF0 | (c >> 18));
        *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return at;
}

// Room: MaxUtf8Length bytes a character (an escape takes two).
template <class Unit>
char* putEscapedUnits(char* at, const Unit* chars, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<wchar_t>(chars[i]);
        // Sorted by frequency of work: from 0x80 up a character is encoded but never escaped,
        // plain ASCII is copied as it is, and only control characters, the backslash and the quote
        // reach the switch.
        if (c >= 0x80 || c < L' ') {
            if (c >= 0x80) {
                at = putCodePoint(at, static_cast<char32_t>(c));
                continue;
            }
        } else if (c != L'\\' && c != L'"') {
            *at++ = static_cast<char>(c);
            continue;
        }
        switch (c) {
        case L'\\': *at++ = '\\'; *at++ = '\\'; break;
        case L'\t': *at++ = '\\'; *at++ = 't'; break;
        case L'\r': *at++ = '\\'; *at++ = 'r'; break;
        case L'\n': *at++ = '\\'; *at++ = 'n'; break;
        case L'"': *at++ = '\\'; *at++ = '"'; break;
        // Other control characters have no escape and go out as their single byte. Where wchar_t
        // is signed, a negative value also lands here and becomes U+FFFD.
        default: at = putCodePoint(at, static_cast<char32_t>(c));
        }
    }
    return at;
}

char* putEscaped(char* at, std::wstring_view text)
{
    return putEscapedUnits(at, text.data(), text.size());
}

char* putUtf8(char* at, std::wstring_view text)
{
    for (const wchar_t c : text)
        at = putCodePoint(at, static_cast<char32_t>(c));
    return at;
}

// The quotes also keep an empty text visible: it is written as two quote characters. Without them
// its field would be an empty run between two TABs, which tokenize skips, and every later field
// would move down by one.
char* putText(char* at, std::wstring_view text)
{
    *at++ = '"';
    at = putEscaped(at, text);
    *at++ = '"';
    *at++ = '\t';
    return at;
}

// Splits at the separator; runs of separators count as one, so no token is empty.
std::size_t tokenize(std::string_view line, char separator, std::array<std::string_view, FieldCount>& tokens)
{
    std::size_t count = 0;
    std::size_t at = 0;
    // Text after the 21st token is ignored, and a shorter line simply gives a smaller count.
    while (count < FieldCount) {
        while (at < line.size() && line[at] == separator)
            ++at;
        if (at == line.size())
            break;
        // The last token may have no separator after it; find then gives npos, which min turns
        // into the end of the line.
        const std::size_t end = std::min(line.find(separator, at), line.size());
        tokens[count++] = line.substr(at, end - at);
        at = end;
    }
    return count;
}

// Holds views into the caller's line, so the line must outlive the reader. Fields are converted
// only when asked for, which lets parseRecordKey leave most of them unchecked.
class FieldReader {
public:
    FieldReader(std::string_view line, Variant variant) : line_(line), variant_(variant)
    {
        count_ = tokenize(line, variant == Variant::Spaces ? ' ' : '\t', tokens_);
    }

    template <class T>
    T number(std::size_t index) const
    {
        T value = 0;
        const std::string_view token = tokenAt(index);
        // from_chars alone would accept a leading '-' for signed types only, but never '+' or
        // white space; checking the digits keeps the rule obvious: decimal digits, nothing else.
        for (const char c : token) {
            if (c < '0' || c > '9')
                fail(index);
        }
        // Overflow is caught here by the error code: 4294967296 read as a 32-bit number fails the
        // field. An empty token passes the digit loop above, hence its own test below.
        const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
        if (token.empty() || result.ec != std::errc() || result.ptr != token.data() + token.size())
            fail(index);
        return value;
    }

    bool flag(std::size_t index) const
    {
        bool value = false;
        if (!tryFlag(index, value))
            fail(index);
        return value;
    }

    // Leaves value untouched when the token is neither 0 nor 1, so the caller decides whether that
    // is an error.
    bool tryFlag(std::size_t index, bool& value) const
    {
        const std::string_view token = tokenAt(index);
        if (token != "0" && token != "1")
            return false;
        value = token == "1";
        return true;
    }

    std::uint8_t tribool(std::size_t index) const
    {
        const std::string_view token = tokenAt(index);
        if (token.size() == 1 && token[0] >= '0' && token[0] <= '2')
            return static_cast<std::uint8_t>(token[0] - '0');
        fail(index);
    }

    std::wstring text(std::size_t index) const { return readText(tokenAt(index), variant_); }

private:
    // A field past the end of the line reads as an empty token. Numbers and flags reject it;
    // text() accepts it as an empty string, but both parsers then fail on a later required field.
    std::string_view tokenAt(std::size_t index) const { return index < count_ ? tokens_[index] : std::string_view(); }

    [[noreturn]] void fail(std::size_t index) const
    {
        // The message counts fields from 1, the code from 0. The line is decoded leniently, so
        // malformed bytes in it cannot make the report itself fail.
        KOVI_THROW(BadRecord(KoviUtils::formatText(KoviUtils::MaxExceptionMessageLength,
                                                   L"Invalid field %d (%s) in state file record '%s'",
                                                   static_cast<int>(index + 1), FieldNames[index],
                                                   decodeUtf8(line_))));
    }

    std::string_view line_;
    Variant variant_;
    std::array<std::string_view, FieldCount> tokens_;
    std::size_t count_ = 0;
};

// Decodes one sequence at `at` without judging surrogates; a malformed sequence gives U+FFFD
// and consumes one byte.
char32_t decodeOne(std::string_view bytes, std::size_t& at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs a sequence of this length. It exposes overlong forms: C0 80
    // decodes to 0, which is below 0x80, and is refused.
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        ++at;
        return Replacement;
    }
    if (at + length > bytes.size()) {
        ++at;
        return Replacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) {
            // Only the lead byte is given up, so the byte that broke the sequence is read again as
            // a start of its own: E2 41 42 gives U+FFFD, A, B.
            ++at;
            return Replacement;
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF) {
        ++at;
        return Replacement;
    }
    at += length;
    return value;
}

} // namespace

BadRecord::BadRecord(std::wstring message) : KoviException(std::move(message), 0) {}

void appendUtf8(std::string& out, std::wstring_view text)
{
    // Kept as an index because resize may move the bytes; the write pointer is taken only after
    // the string has its full room.
    const std::size_t used = out.size();
    out.resize(used + text.size() * MaxUtf8Length);
    out.resize(static_cast<std::size_t>(putUtf8(out.data() + used, text) - out.data()));
}

std::wstring decodeUtf8(std::string_view bytes)
{
    std::wstring text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            text += static_cast<wchar_t>(bytes[at++]);
            continue;
        }
        char32_t c = decodeOne(bytes, at);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high half counts only when a low half follows.
            std::size_t next = at;
            // Reads ahead with a separate position, so the following character is not lost if it
            // turns out to be something else. At the end of the input, 0 stands for no low half.
            const char32_t low = next < bytes.size() ? decodeOne(bytes, next) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins halves that were encoded as three bytes each: ED A0 BD ED B8 80 gives D83D
                // and DE00, so 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                at = next;
            } else {
                c = Replacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = Replacement;
        }
        text += static_cast<wchar_t>(c);
    }
    return text;
}

// Adds no quotes and no TAB. This is the form that the appendRecord overload for escaped texts
// expects, as putRaw adds both.
void appendEscaped(std::string& out, std::wstring_view text)
{
    const std::size_t used = out.size();
    out.resize(used + text.size() * MaxUtf8Length);
    out.resize(static_cast<std::size_t>(putEscaped(out.data() + used, text) - out.data()));
}

namespace {

// Shared by the overloads for one-, two- and four-byte units. Each unit counts as a whole
// character; halves of a surrogate pair are not joined.
template <class Unit>
void appendEscapedUnits(std::string& out, const Unit* chars, std::size_t size)
{
    const std::size_t used = out.size();
    out.resize(used + size * MaxUtf8Length);
    out.resize(static_cast<std::size_t>(putEscapedUnits(out.data() + used, chars, size) - out.data()));
}

} // namespace

void appendEscaped(std::string& out, const std::uint8_t* chars, std::size_t size)
{
    appendEscapedUnits(out, chars, size);
}

void appendEscaped(std::string& out, const std::uint16_t* chars, std::size_t size)
{
    appendEscapedUnits(out, chars, size);
}

void appendEscaped(std::string& out, const std::uint32_t* chars, std::size_t size)
{
    appendEscapedUnits(out, chars, size);
}

std::wstring readText(std::string_view token, Variant variant)
{
    // The usual case: a quoted text with nothing to unescape is decoded straight from the line,
    // without the copy made below.
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
        const std::string_view inside = token.substr(1, token.size() - 2);
        const char special = variant == Variant::Spaces ? '%' : '\\';
        if (inside.find(special) == std::string_view::npos)
            return decodeUtf8(inside);
    }
    std::string bytes(token);
    // The outer quotes go before the escapes are resolved. Afterwards an escaped quote at the end
    // of a text could not be told from the closing one.
    if (const auto first = bytes.find('"'); first != std::string::npos)
        bytes.erase(first, 1);
    if (const auto last = bytes.rfind('"'); last != std::string::npos)
        bytes.erase(last, 1);

    if (variant == Variant::Spaces) {
        // No other percent sequence is decoded. The search goes on behind the space just put in,
        // so a%20b becomes "a b" and the rest is scanned once.
        for (std::size_t at = bytes.find("%20"); at != std::string::npos; at = bytes.find("%20", at + 1))
            bytes.replace(at, 3, " ");
    } else if (bytes.find('\\') != std::string::npos) {
        std::string plain;
        plain.reserve(bytes.size());
        // One pass from left to right, so an escaped backslash followed by n stays a backslash and
        // an n instead of becoming a line feed. A backslash before any other character, or at the
        // end, is kept.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\\' && i + 1 < bytes.size()) {
                switch (bytes[i + 1]) {
                case '\\': plain += '\\'; ++i; continue;
                case 't': plain += '\t'; ++i; continue;
                case 'r': plain += '\r'; ++i; continue;
                case 'n': plain += '\n'; ++i; continue;
                case '"': plain += '"'; ++i; continue;
                default: break;
                }
            }
            plain += bytes[i];
        }
        bytes.swap(plain);
    }
    // Decoding can come last because the escape characters are ASCII and never occur inside a
    // multi-byte UTF-8 sequence.
    return decodeUtf8(bytes);
}

namespace {

// Copies the bytes unchecked: the caller must have escaped them, as a raw TAB or line break would
// split the record.
char* putRaw(char* at, std::string_view escaped)
{
    *at++ = '"';
    std::memcpy(at, escaped.data(), escaped.size());
    at += escaped.size();
    *at++ = '"';
    *at++ = '\t';
    return at;
}

// Writes the record at `at` with the two text fields written by putId and putPath; room for
// every field but the two texts is MaxFixedRoom.
constexpr std::size_t MaxFixedRoom = 19 * MaxNumberField + 2 * 3 + 2;

// The fixed room is 19 * 21 + 2 * 3 + 2 = 407 bytes. Flags need only two bytes but are counted
// like the longest number, and each text adds two quotes and a TAB. A new field must raise this
// figure, or the writes run past the string.
template <class PutId, class PutPath>
char* putRecord(char* at, const Record& record, PutId&& putId, PutPath&& putPath)
{
    at = putNumber(at, record.number);
    at = putId(at);
    at = putFlag(at, record.directory);
    at = putPath(at);
    at = putFlag(at, record.nameChanged);
    at = putFlag(at, record.parentChanged);
    at = putNumber(at, record.modified);
    at = putFlag(at, record.modifiedChanged);
    at = putNumber(at, record.deleted);
    at = putFlag(at, record.deletedChanged);
    at = putNumber(at, record.created);
    at = putNumber(at, record.moved);
    at = putNumber(at, record.size);
    // Written as a plain number but read back by tribool, so only 0, 1 and 2 survive a round trip.
    at = putNumber(at, record.wantsCached);
    at = putFlag(at, record.serverReadOnly);
    at = putFlag(at, record.immutable);
    at = putFlag(at, record.readOnly);
    at = putFlag(at, record.hidden);
    at = putFlag(at, record.archive);
    at = putFlag(at, record.system);
    at = putFlag(at, record.excluded);
    *at++ = '\r';
    *at++ = '\n';
    return at;
}

} // namespace

void appendRecord(std::string& out, const Record& record)
{
    const std::size_t used = out.size();
    out.resize(used + MaxFixedRoom + (record.id.size() + record.path.size()) * MaxUtf8Length);
    char* at = putRecord(
        out.data() + used, record, [&](char* p) { return putText(p, record.id); },
        [&](char* p) { return putText(p, record.path); });
    out.resize(static_cast<std::size_t>(at - out.data()));
}

// For a caller that already holds both texts escaped: they are copied instead of encoded again, so
// one byte of room for each of their bytes is enough.
void appendRecord(std::string& out, const Record& record, std::string_view escapedId, std::string_view escapedPath)
{
    const std::size_t used = out.size();
    out.resize(used + MaxFixedRoom + escapedId.size() + escapedPath.size());
    char* at = putRecord(
        out.data() + used, record, [&](char* p) { return putRaw(p, escapedId); },
        [&](char* p) { return putRaw(p, escapedPath); });
    out.resize(static_cast<std::size_t>(at - out.data()));
}

// Stops at the first bad field with BadRecord, so no partly filled record is returned. Apart from
// the last field, every number and flag must be present.
Record parseRecord(std::string_view line, Variant variant)
{
    const FieldReader fields(line, variant);
    Record record;
    record.number = fields.number<std::uint32_t>(0);
    record.id = fields.text(1);
    record.directory = fields.flag(2);
    record.path = fields.text(3);
    record.nameChanged = fields.flag(4);
    record.parentChanged = fields.flag(5);
    record.modified = fields.number<std::uint64_t>(6);
    record.modifiedChanged = fields.flag(7);
    record.deleted = fields.number<std::uint64_t>(8);
    record.deletedChanged = fields.flag(9);
    record.created = fields.number<std::uint64_t>(10);
    record.moved = fields.number<std::uint64_t>(11);
    record.size = fields.number<std::uint64_t>(12);
    record.wantsCached = fields.tribool(13);
    record.serverReadOnly = fields.flag(14);
    record.immutable = fields.flag(15);
    record.readOnly = fields.flag(16);
    record.hidden = fields.flag(17);
    record.archive = fields.flag(18);
    record.system = fields.flag(19);
    // Older files end before the 21st field; an unreadable one does not cost the record either.
    if (!fields.tryFlag(20, record.excluded))
        record.excluded = false;
    return record;
}

// Checks only the fields it returns. A line with a bad flag elsewhere still gives a key here,
// though parseRecord refuses it.
RecordKey parseRecordKey(std::string_view line, Variant variant)
{
    const FieldReader fields(line, variant);
    RecordKey key;
    key.number = fields.number<std::uint32_t>(0);
    key.id = fields.text(1);
    key.directory = fields.flag(2);
    key.path = fields.text(3);
    key.modified = fields.number<std::uint64_t>(6);
    key.deleted = fields.number<std::uint64_t>(8);
    return key;
}

std::string_view trimLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The mark would otherwise stand before the digits of the first field and make the number
    // check refuse the record.
    if (line.starts_with("\xEF\xBB\xBF"))
        line.remove_prefix(3);
    return line;
}

Variant variantOf(std::string_view firstLine)
{
    // Every field is written with a TAB behind it, so a line in the TAB form has at least one,
    // even when its path contains spaces. A line without any, an empty one included, counts as the
    // form with spaces.
    return firstLine.find('\t') != std::string_view::npos ? Variant::Tabs : Variant::Spaces;
}

} // namespace Sync::StateFileFormat
