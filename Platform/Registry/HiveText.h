#pragma once
// The text form of a hive, close to the familiar registry export text so that a person can read
// and edit it:
//
//     Kovi Registry Hive, version 1
//
//     [SOFTWARE\Varqo\TIVQ]
//     @="default value"
//     "DebugLogLevel"=dword:00000001
//     "LastServerOffset"=qword:0000000000000000
//     "Drive"="K:"
//     "Blob"=hex:00,ff
//     "Path"=hex(2):25,00,00,00
//
// A section names a key by its path from the hive root ("[]" is the root itself, written only
// when it holds values); every key has a section, so empty keys survive. Names are quoted, with
// '\' and '"' escaped as \\ and \" and any control character or code point that is not a valid
// character written as \u{hex}. A REG_SZ value is written as quoted text only when its bytes are
// exactly the UTF-16LE form of printable text and one terminator; every other value whose bytes
// do not fit dword:/qword: is written as hex(<type>) bytes, so that every byte comes back as it
// was. Lines starting with ';' are comments.

#include <cstddef>
#include <string>

#include "Platform/Registry/HiveTree.h"

namespace Platform::Hive {

extern const char* const TextHeader;

// True for a value name that says it holds a secret: it contains "password", "secret" or
// "token", in any case. Such values never leave the machine in an export.
bool IsSecretValueName(const std::wstring& name);

// The text of key and everything below it, section paths starting with keyPath (the key's own
// path from the hive root), the header first.
std::string ToText(const Key& key, const KeyPath& keyPath, bool omitSecrets);

// Formats the line of every value that has none yet, so that the next text of this tree costs
// little.
void CompleteLines(Key& key);

struct ParseError {
    std::size_t line = 0;
    std::string reason;
};

// Reads hive text into root (which should be empty). A damaged text, anything the writer would
// not have produced in a way that could lose or change data, fails with the line and reason.
// previous, the tree of an earlier text of the same hive, lends the values of unchanged lines.
bool ParseText(const std::string& text, Key& root, ParseError& error, const Key* previous = nullptr);

} // namespace Platform::Hive
