#pragma once
// The record format of the state files "state.local" and "state.remote".
//
// A state file is UTF-8 text without a byte-order mark, one record a line, each line ended by
// "\r\n". There is no header, version or trailer. A record is 21 fields, each followed by one TAB
// (the last one included):
//   number, "id", directory, "path", nameChanged, parentChanged, modified, modifiedChanged,
//   deleted, deletedChanged, created, moved, size, wantsCached (0, 1, 2 = inherit),
//   serverReadOnly, immutable, readOnly, hidden, archive, system, excluded
// Text fields stand between double quotes, numbers are unsigned decimal, flags 0 or 1. Both files
// share the layout; each holds its own side's State, and the number pairs the two records of a
// File.
//
// Escaping. Names may hold any character on Linux and from the server, but a TAB would split a
// field and a line end a record, so inside the quotes of a text field five characters are
// written as two:
//   '\' -> "\\"   TAB -> "\t"   CR -> "\r"   LF -> "\n"   '"' -> "\""
// A backslash followed by anything else is read as it stands (both characters). Files written
// before escaping existed read unchanged: their paths hold no backslash (Windows names cannot
// contain one), and an old id would read differently only where it held one of the five pairs
// above, which the server's ids are not known to contain.
//
// Reading is lenient where older writers differ:
// - a line may end with LF alone; a trailing CR is dropped;
// - a byte-order mark at the start of a line is dropped;
// - characters outside the Basic Multilingual Plane are written as standard 4-byte UTF-8, and
//   also read as the two 3-byte surrogate halves that older writers produced;
// - runs of separators count as one, so a trailing TAB adds no field;
// - the 21st field may be missing (excluded is then false);
// - the legacy variant (the first line holds no TAB) separates fields by spaces, has no escapes,
//   and writes a space inside a text field as "%20". It is read, never written.
// Numbers and flags are read strictly: decimal digits only, a flag only 0 or 1, wantsCached only
// 0, 1 or 2; anything else rejects the whole record.

#include <cstdint>
#include <string>
#include <string_view>

#include "KoviUtility/KoviException.h"

namespace Sync::StateFileFormat {

// One record as stored. The State's values are its own ones (hidden and system without the
// inherited part).
struct Record {
    std::uint32_t number = 0;
    std::wstring id;
    bool directory = false;
    // The State's path in UnixPath text form.
    std::wstring path;
    bool nameChanged = false;
    bool parentChanged = false;
    std::uint64_t modified = 0;
    bool modifiedChanged = false;
    std::uint64_t deleted = 0;
    bool deletedChanged = false;
    std::uint64_t created = 0;
    std::uint64_t moved = 0;
    std::uint64_t size = 0;
    // 0 false, 1 true, 2 indeterminate.
    std::uint8_t wantsCached = 2;
    bool serverReadOnly = false;
    bool immutable = false;
    bool readOnly = false;
    bool hidden = false;
    bool archive = false;
    bool system = false;
    bool excluded = false;

    bool operator==(const Record&) const = default;
};

enum class Variant { Unknown, Tabs, Spaces };

// A record line that cannot be read. The message names the field and the line.
struct BadRecord : KoviException {
    explicit BadRecord(std::wstring message);
};

// Appends the record's line, "\r\n" included.
void appendRecord(std::string& out, const Record& record);
// The same with the insides of the two text fields given already escaped and encoded (record.id
// and record.path are not read): a save builds each path from its parent's.
void appendRecord(std::string& out, const Record& record, std::string_view escapedId, std::string_view escapedPath);

// Reads one line (without its line end, see trimLine) of the given variant. Throws BadRecord.
Record parseRecord(std::string_view line, Variant variant);

// The fields that say which File a record belongs to and where its State goes, read as
// parseRecord reads them: a line parseRecord accepts gives the same values here. Throws BadRecord
// when one of these fields cannot be read (the other fields are not looked at).
struct RecordKey {
    std::uint32_t number = 0;
    std::wstring id;
    bool directory = false;
    std::wstring path;
    std::uint64_t modified = 0;
    std::uint64_t deleted = 0;
};
RecordKey parseRecordKey(std::string_view line, Variant variant);

// The line without a trailing CR and without a leading byte-order mark.
std::string_view trimLine(std::string_view line);

// The variant of a file, decided by its first (trimmed, non-empty) line.
Variant variantOf(std::string_view firstLine);

// Text field contents.
void appendEscaped(std::string& out, std::wstring_view text);
// The same for text kept in 8, 16 or 32 bits a character.
void appendEscaped(std::string& out, const std::uint8_t* chars, std::size_t size);
void appendEscaped(std::string& out, const std::uint16_t* chars, std::size_t size);
void appendEscaped(std::string& out, const std::uint32_t* chars, std::size_t size);
// The inside of a text field token: the first and then the last double quote removed (wherever
// they stand), then, in the TAB variant, the escapes undone, and in the legacy variant "%20"
// turned into a space.
std::wstring readText(std::string_view token, Variant variant);

// UTF-8: each character as its standard encoding; a lone surrogate or a value past U+10FFFF as
// U+FFFD.
void appendUtf8(std::string& out, std::wstring_view text);
// Standard UTF-8, plus surrogate pairs written as two 3-byte halves; malformed bytes and lone
// halves become U+FFFD.
std::wstring decodeUtf8(std::string_view bytes);

} // namespace Sync::StateFileFormat
