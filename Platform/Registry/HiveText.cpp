/*
 * Turns a tree of keys and values into hive text and reads that text back. Writing goes from
 * ToText down through appendKey, which emits one section per key and, for each value, the line it
 * already carries or a new one from valueLine. Reading runs line by line in ParseText, which
 * tracks the current section and passes value lines to parseValue, where a LineReader scans them
 * from left to right. PreviousValues sits beside that loop and lends values from an earlier tree
 * for lines that did not change. The first bad line ends the parse, with its number and reason
 * left in the ParseError.
 */
#include "Platform/Registry/HiveText.h"

#include "Platform/Registry/Registry.h"
#include "Platform/Win32/Strings.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace Platform::Hive {

// ToText writes this line and ParseText compares it byte for byte, so changing it makes every
// existing hive file fail as damaged.
const char* const TextHeader = "Kovi Registry Hive, version 1";

namespace {

// Newline is among these codes, and it has to be escaped: ParseText splits the text at each
// newline before it looks at quotes.
bool isControl(std::uint32_t code)
{
    return code < 0x20 || (code >= 0x7F && code < 0xA0);
}

// Surrogate halves (D800 to DFFF) and anything above 10FFFF are no characters of their own and
// have no UTF-8 form.
bool isValidCodePoint(std::uint32_t code)
{
    return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

// Ordinary characters collect in plain and are converted as one run. The run is flushed before
// each escape to keep the order: for a"b, out receives a, then \", then b.
std::string quoted(const std::wstring& text)
{
    std::wstring plain;
    std::string out = "\"";
    for (wchar_t c : text) {
        const auto code = static_cast<std::uint32_t>(c);
        if (c != L'\\' && c != L'"' && !isControl(code) && isValidCodePoint(code)) {
            plain += c;
            continue;
        }
        out += WideToUtf8(plain);
        plain.clear();
        if (c == L'\\' || c == L'"') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u{%x}", code);
            out += escape;
        }
    }
    out += WideToUtf8(plain);
    out += '"';
    return out;
}

// The text whose UTF-16LE form with one terminator is exactly these bytes, when it is printable
// text; false when writing the bytes as text would not give them back.
bool asPrintableText(const std::string& bytes, std::wstring& text)
{
    // Counts 16-bit units with the terminator included. Empty data has no terminator and is
    // refused, while two zero bytes are the empty text and are accepted.
    const std::size_t count = bytes.size() / 2;
    if (bytes.size() % 2 != 0 || count == 0)
        return false;
    auto unit = [&bytes](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
    };
    if (unit(count - 1) != 0)
        return false;
    text.clear();
    // The bound leaves out the terminator. A zero unit before it counts as a control character and
    // is refused below.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        std::uint32_t code = unit(i);
        // Joins a surrogate pair into one code point: D83D DE00 gives 10000 + (3D << 10) + 200 =
        // 1F600 in hex. A half without its partner stays as it is and fails the check below.
        if (code >= 0xD800 && code <= 0xDBFF && i + 2 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        }
        if (isControl(code) || !isValidCodePoint(code))
            return false;
        text += static_cast<wchar_t>(code);
    }
    return true;
}

// Empty data gives an empty list, which hexList reads back as empty data. The cast to unsigned
// char keeps bytes from 80 up at two digits.
std::string hexBytes(const std::string& bytes)
{
    std::string out;
    char pair[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : ",%02x", static_cast<unsigned char>(bytes[i]));
        out += pair;
    }
    return out;
}

// Starts at the last byte, the most significant one: 01 00 00 00 gives 1. The result holds 8 bytes
// at most, so callers check the size first.
std::uint64_t littleEndian(const std::string& bytes)
{
    std::uint64_t number = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        number = number << 8 | static_cast<unsigned char>(bytes[i]);
    return number;
}

// The type alone does not choose the form; the data must fit it too. A REG_DWORD with three bytes
// falls through to the last branch and becomes hex(4): with those three bytes, so its odd length
// survives. An empty name is written as a bare @, while a value really named @ appears in quotes.
std::string valueLine(const Value& value)
{
    std::string line = value.name.empty() ? "@" : quoted(value.name);
    line += '=';
    char number[32];
    std::wstring text;
    if (value.type == REG_DWORD && value.data.size() == 4) {
        std::snprintf(number, sizeof number, "dword:%08llx", static_cast<unsigned long long>(littleEndian(value.data)));
        line += number;
    } else if (value.type == REG_QWORD && value.data.size() == 8) {
        std::snprintf(number, sizeof number, "qword:%016llx", static_cast<unsigned long long>(littleEndian(value.data)));
        line += number;
    } else if (value.type == REG_SZ && asPrintableText(value.data, text)) {
        line += quoted(text);
    } else if (value.type == REG_BINARY) {
        line += "hex:" + hexBytes(value.data);
    } else {
        std::snprintf(number, sizeof number, "hex(%x):", static_cast<unsigned>(value.type));
        line += number + hexBytes(value.data);
    }
    return line;
}

// path is the full path of key from the hive root, not just its last name, because each section
// header stands alone.
void appendKey(std::string& out, const Key& key, const KeyPath& path, bool omitSecrets)
{
    if (!path.empty() || !key.values().empty()) {
        std::wstring section;
        for (const std::wstring& name : path)
            section += (section.empty() ? L"" : L"\\") + name;
        out += "\n[" + WideToUtf8(section) + "]\n";
        for (const ValuePtr& value : key.values()) {
            if (omitSecrets && IsSecretValueName(value->name))
                continue;
            // A line kept from reading goes out as it was, so a hand-written dword:0000001F keeps
            // its capital F.
            out += value->line.empty() ? valueLine(*value) : value->line;
            out += '\n';
        }
    }
    // One path vector serves all subkeys: each name is pushed for the recursive call and popped
    // after it.
    KeyPath below = path;
    for (const auto& [folded, subkey] : key.subkeys()) {
        below.push_back(subkey->name());
        appendKey(out, *subkey, below, omitSecrets);
        below.pop_back();
    }
}

// Reading: each function consumes from line at pos and reports what is wrong in reason.
class LineReader {
public:
    LineReader(const std::wstring& line, std::string& reason) : m_line(line), m_reason(reason) {}

    bool atEnd() const { return m_pos == m_line.size(); }
    // Consumes the prefix only on a full match. A failed try leaves m_pos alone, so callers can
    // test one alternative after another.
    bool take(const wchar_t* prefix)
    {
        const std::wstring text(prefix);
        if (m_line.compare(m_pos, text.size(), text) != 0)
            return false;
        m_pos += text.size();
        return true;
    }

    // Stops just behind the closing quote and leaves the rest of the line to the caller, since a
    // name is followed by = but a string must end the line.
    bool quotedText(std::wstring& text)
    {
        if (!take(L"\""))
            return fail("a quote expected");
        text.clear();
        while (m_pos < m_line.size()) {
            const wchar_t c = m_line[m_pos++];
            if (c == L'"')
                return true;
            if (c != L'\\') {
                text += c;
                continue;
            }
            if (take(L"\\") || take(L"\"")) {
                // take has already moved past the escaped character, so it is the one just before
                // m_pos.
                text += m_line[m_pos - 1];
            } else if (take(L"u{")) {
                // Eight digits fill 32 bits exactly, so the narrowing below loses nothing. Invalid
                // code points pass here because names may hold them; parseData refuses them in
                // string data.
                std::uint64_t code = 0;
                if (!hexNumber(code, 8) || !take(L"}"))
                    return fail("a bad \\u{} escape");
                text += static_cast<wchar_t>(static_cast<std::uint32_t>(code));
            } else {
                return fail("an unknown escape");
            }
        }
        return fail("a quote not closed");
    }

    // At least one and at most maxDigits hex digits.
    bool hexNumber(std::uint64_t& number, std::size_t maxDigits)
    {
        // A longer run of digits is not an error here: reading stops at maxDigits and the caller
        // stumbles over what is left. No caller asks for more than 16 digits, which fill the 64
        // bits of number.
        const std::size_t start = m_pos;
        number = 0;
        while (m_pos < m_line.size() && m_pos - start < maxDigits) {
            const int digit = hexDigit(m_line[m_pos]);
            if (digit < 0)
                break;
            number = number << 4 | static_cast<unsigned>(digit);
            ++m_pos;
        }
        return m_pos > start;
    }

    // Demands exactly this many digits and nothing after them, then stores the number low byte
    // first, the reverse of littleEndian: 0000000a becomes 0a 00 00 00.
    bool fixedNumber(std::size_t digits, std::string& bytes)
    {
        const std::size_t start = m_pos;
        std::uint64_t number = 0;
        if (!hexNumber(number, digits) || m_pos - start != digits || !atEnd())
            return fail("a number of the wrong length");
        bytes.clear();
        for (std::size_t i = 0; i < digits / 2; ++i, number >>= 8)
            bytes += static_cast<char>(number & 0xFF);
        return true;
    }

    bool hexList(std::string& bytes)
    {
        bytes.clear();
        while (!atEnd()) {
            // The comma is taken before each byte but the first, so a trailing one, as in 00,
            // fails because no byte follows it.
            if (!bytes.empty() && !take(L","))
                return fail("a comma expected between bytes");
            const std::size_t start = m_pos;
            std::uint64_t byte = 0;
            if (!hexNumber(byte, 2) || m_pos - start != 2)
                return fail("a byte of two hex digits expected");
            bytes += static_cast<char>(byte);
        }
        return true;
    }

    // Returns false so that a caller can record the reason and give up in one statement.
    bool fail(const char* what)
    {
        m_reason = what;
        return false;
    }

private:
    static int hexDigit(wchar_t c)
    {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        if (c >= L'A' && c <= L'F')
            return c - L'A' + 10;
        return -1;
    }

    // Both are references: the line and the reason must outlive the reader. m_pos never passes the
    // end of the line, which the compare in take relies on.
    const std::wstring& m_line;
    std::string& m_reason;
    std::size_t m_pos = 0;
};

bool parseData(LineReader& reader, Value& value, std::string& reason)
{
    std::wstring text;
    std::uint64_t type = 0;
    if (reader.take(L"dword:")) {
        value.type = REG_DWORD;
        return reader.fixedNumber(8, value.data);
    }
    if (reader.take(L"qword:")) {
        value.type = REG_QWORD;
        return reader.fixedNumber(16, value.data);
    }
    if (reader.take(L"hex:")) {
        value.type = REG_BINARY;
        return reader.hexList(value.data);
    }
    if (reader.take(L"hex(")) {
        // Any type number is accepted, including those with a form of their own, because valueLine
        // uses this form for data that does not fit them.
        if (!reader.hexNumber(type, 8) || !reader.take(L"):"))
            return reader.fail("a bad hex(type)");
        value.type = static_cast<DWORD>(type);
        return reader.hexList(value.data);
    }
    if (!reader.quotedText(text))
        return false;
    if (!reader.atEnd())
        return reader.fail("text after the closing quote");
    // Such code points have no UTF-16 form that would read back the same, so data holding them has
    // to be given as hex(1): bytes.
    for (wchar_t c : text) {
        if (!isValidCodePoint(static_cast<std::uint32_t>(c))) {
            reason = "a string that is not valid text";
            return false;
        }
    }
    value.type = REG_SZ;
    value.data = WideToUtf16LE(text);
    // The terminator is not part of the quoted text; asPrintableText strips it and it is put back
    // here. "K:" becomes 4b 00 3a 00 00 00.
    value.data.append(2, '\0');
    return true;
}

// The caller has seen the opening bracket. Names stand unescaped between backslashes, so [A\B]
// gives A and B, and [] gives the empty path of the root. Only the last character is tested for
// the closing bracket, so a blank after it is an error.
bool parseSection(const std::wstring& line, KeyPath& path, std::string& reason)
{
    path.clear();
    if (line.size() < 2 || line.back() != L']') {
        reason = "a section not closed by ']'";
        return false;
    }
    const std::wstring inner = line.substr(1, line.size() - 2);
    if (inner.empty())
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = inner.find(L'\\', start);
        path.push_back(inner.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (!IsValidKeyName(path.back())) {
            reason = "an invalid key name";
            return false;
        }
        if (end == std::wstring::npos)
            return true;
        start = end + 1;
    }
}

// line is the decoded form of bytes. The raw bytes are stored with the value, both to be written
// again and to be compared by PreviousValues at the next parse.
bool parseValue(const std::wstring& line, std::string_view bytes, Key* section, std::string& reason,
                std::wstring& folded)
{
    if (!section) {
        reason = "a value before the first section";
        return false;
    }
    LineReader reader(line, reason);
    Value value;
    if (!reader.take(L"@") && !reader.quotedText(value.name))
        return false;
    if (!reader.take(L"="))
        return reader.fail("'=' expected after the name");
    if (!parseData(reader, value, reason))
        return false;
    // Any line that parses gives the value back exactly, so it is written back as it was.
    ValuePtr made = MakeValue(value.name, value.type, std::move(value.data), std::string(bytes));
    // Copied before made is moved away; ParseText needs it to advance the previous values.
    folded = made->folded;
    if (!section->insertValue(std::move(made))) {
        reason = "a value given twice";
        return false;
    }
    return true;
}

// The values of the same key in the last text read: a line found unchanged there is taken over
// instead of being read again. Both run in name order, so one pass over each suffices.
class PreviousValues {
public:
    // Must run for each new section, or lines would be matched against another key's values. It
    // keeps a plain pointer into previous, which therefore has to stay alive for the whole parse.
    void start(const Key* previous, const KeyPath& path)
    {
        const Key* key = previous ? Find(*previous, path) : nullptr;
        m_values = key ? &key->values() : nullptr;
        m_next = 0;
    }

    // Looks only at the next candidate, never further. A miss costs no more than parsing the line
    // afresh.
    ValuePtr same(std::string_view line)
    {
        if (!m_values || m_next >= m_values->size() || (*m_values)[m_next]->line != line)
            return nullptr;
        return (*m_values)[m_next++];
    }

    // Moves past the values that come before the one just read.
    void passed(const std::wstring& folded)
    {
        // Equal names are passed too, since the text has just replaced that value. With a, b, c
        // before and only b edited, a is lent, b is parsed and its old form skipped, and c is lent
        // again.
        while (m_values && m_next < m_values->size() && (*m_values)[m_next]->folded <= folded)
            ++m_next;
    }

private:
    const Key::Values* m_values = nullptr;
    std::size_t m_next = 0;
};

// The line as text; false when its bytes are not UTF-8.
bool decodeLine(std::string_view bytes, std::wstring& line)
{
    // Pure ASCII can be widened character by character, which spares most lines the two
    // conversions below.
    bool ascii = true;
    for (char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        line.assign(bytes.begin(), bytes.end());
        return true;
    }
    const std::string narrow(bytes);
    line = Utf8ToWide(narrow);
    // Bytes that do not survive the round trip are refused, since writing the text back would
    // change them.
    return WideToUtf8(line) == narrow;
}

} // namespace

bool IsSecretValueName(const std::wstring& name)
{
    // The folded name makes the match independent of case. login must be the whole name, while the
    // other words may stand anywhere in it.
    const std::wstring folded = FoldName(name);
    // The account name is half of a credential: it stays out with the other half.
    if (folded == L"login")
        return true;
    for (const wchar_t* word : {L"password", L"secret", L"token"}) {
        if (folded.find(word) != std::wstring::npos)
            return true;
    }
    return false;
}

std::string ToText(const Key& key, const KeyPath& keyPath, bool omitSecrets)
{
    std::string out = TextHeader;
    out += '\n';
    appendKey(out, key, keyPath, omitSecrets);
    return out;
}

void CompleteLines(Key& key)
{
    // Besides saving work in ToText, the lines are what PreviousValues compares, so a value
    // without one could not be lent to the next parse.
    key.fillLines(valueLine);
}

bool ParseText(const std::string& text, Key& root, ParseError& error, const Key* previous)
{
    // Null until the first section header, which is how parseValue recognises a value that belongs
    // to no key.
    Key* section = nullptr;
    PreviousValues previousValues;
    std::wstring line;
    std::wstring folded;
    std::size_t start = 0;
    // Empty text never enters the loop and succeeds without a header, which is how a missing file
    // reads as an empty hive. After a failure root may be partly filled and should be dropped.
    for (std::size_t number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its newline.
        if (end == std::string::npos)
            end = text.size();
        std::string_view bytes(text.data() + start, end - start);
        start = end + 1;
        // Accepts files saved with CRLF, and keeps the carriage return out of the stored lines.
        if (!bytes.empty() && bytes.back() == '\r')
            bytes.remove_suffix(1);
        error.line = number;

        if (number == 1) {
            if (bytes != TextHeader) {
                error.reason = "not a hive file (the first line is not the header)";
                return false;
            }
            continue;
        }
        // Tried on the raw bytes before decoding, because an unchanged line needs neither decoding
        // nor parsing. The value inserted is the previous tree's own object.
        if (section && !bytes.empty() && bytes[0] != '[') {
            if (ValuePtr same = previousValues.same(bytes)) {
                if (!section->insertValue(same)) {
                    error.reason = "a value given twice";
                    return false;
                }
                continue;
            }
        }
        if (!decodeLine(bytes, line)) {
            error.reason = "not UTF-8 text";
            return false;
        }
        // Comments and blank lines leave nothing in the tree, so text written from it no longer
        // has them.
        if (line.empty() || line[0] == L';')
            continue;
        if (line[0] == L'[') {
            KeyPath path;
            bool created = false;
            if (!parseSection(line, path, error.reason))
                return false;
            // created is not examined: a section that appears twice is no error in itself, but a
            // value repeated under it is.
            section = &Create(root, path, created);
            previousValues.start(previous, path);
        } else if (parseValue(line, bytes, section, error.reason, folded)) {
            previousValues.passed(folded);
        } else {
            return false;
        }
    }
    error = ParseError();
    return true;
}

} // namespace Platform::Hive
