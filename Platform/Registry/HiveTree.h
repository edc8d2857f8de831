#pragma once
// The in-memory form of one hive: a tree of keys, each holding typed values as raw bytes. Key and
// value names keep the case they were created with and are looked up by their folded form, as
// the registry compares names without regard to case.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Win32/Types.h"

namespace Platform::Hive {

// The form two names share when they differ only in case.
std::wstring FoldName(const std::wstring& name);

// A value never changes once made: trees share values, so that copying a tree or reading a hive
// text that differs little from the last one costs little.
struct Value {
    std::wstring name;
    std::wstring folded;
    DWORD type = 0;
    std::string data;
    // The value's line in the hive text, as read from the file or as formatted for a write; a
    // line that parses to a value always parses to the same one, so a text reader may take the
    // value of an identical line over. Empty until known.
    std::string line;
};

using ValuePtr = std::shared_ptr<const Value>;

ValuePtr MakeValue(const std::wstring& name, DWORD type, std::string data, std::string line = {});

class Key {
public:
    // Sorted by folded name: lookups halve the range, enumeration by index is direct, and a
    // hive text (written in this order) is read by appending.
    using Values = std::vector<ValuePtr>;
    using Subkeys = std::map<std::wstring, std::unique_ptr<Key>>;

    explicit Key(std::wstring name = {});
    Key(const Key& other);
    Key& operator=(const Key&) = delete;

    const std::wstring& name() const { return m_name; }
    // Both in the order of their folded names, which is also the enumeration order.
    const Values& values() const { return m_values; }
    const Subkeys& subkeys() const { return m_subkeys; }

    Key* subkey(const std::wstring& name);
    const Key* subkey(const std::wstring& name) const;
    // The subkey of that name, added when missing (created tells which).
    Key& addSubkey(const std::wstring& name, bool& created);
    bool removeSubkey(const std::wstring& name);
    // Drops every value and subkey.
    bool clear();

    const Value* value(const std::wstring& name) const;
    // An existing value keeps the case of its name. Each returns whether the key changed.
    bool setValue(const std::wstring& name, DWORD type, std::string data);
    // Adds the value unless the key holds one of that name already.
    bool insertValue(ValuePtr value);
    bool removeValue(const std::wstring& name);
    // Copies every value and subkey of source into this key, overwriting values of the same name
    // and keeping whatever only this key holds.
    bool merge(const Key& source);
    // Gives every value here and below that has no line the one format makes for it.
    template <class Format>
    void fillLines(const Format& format);

private:
    std::wstring m_name;
    Values m_values;
    Subkeys m_subkeys;

    Values::iterator place(const std::wstring& folded);
};

template <class Format>
void Key::fillLines(const Format& format)
{
    for (ValuePtr& value : m_values) {
        if (value->line.empty())
            value = MakeValue(value->name, value->type, value->data, format(*value));
    }
    for (auto& entry : m_subkeys)
        entry.second->fillLines(format);
}

// Key names from the hive root down.
using KeyPath = std::vector<std::wstring>;

Key* Find(Key& root, const KeyPath& path);
const Key* Find(const Key& root, const KeyPath& path);
// path with each name as the hive stores it; path must exist.
KeyPath StoredPath(const Key& root, const KeyPath& path);
// The key at path, adding every missing key on the way; created tells whether any was added.
Key& Create(Key& root, const KeyPath& path, bool& created);

// Splits a sub-key path at '\' (and '/'); empty parts, as from a doubled or trailing separator,
// are skipped. A null path is the key itself.
KeyPath SplitKeyPath(LPCWSTR subKey);

// A key name is 1 to 255 printable characters; the hive text relies on it holding no control
// character and no '\'.
bool IsValidKeyName(const std::wstring& name);

} // namespace Platform::Hive
