/*
 * Implements a tree of keys and values that is addressed by folded names. Lookups and changes fold
 * the name they are given: m_subkeys is a map keyed by the folded name, and m_values is a vector
 * sorted by it, which place searches for the other value methods. The free functions walk a path
 * from a given root, one subkey at a time. Changes are reported back, as a result or through
 * created, so a caller can tell whether there is something to write. Nothing here locks the tree.
 */
#include "Platform/Registry/HiveTree.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace Platform::Hive {
namespace {

// Case folding must not depend on the locale the program happens to run in, or two processes
// would disagree about which names are the same: fold with the UTF-8 C locale, or ASCII only
// where the system lacks it.
locale_t foldingLocale()
{
    // Made once, on first use, and kept for the life of the process. A failed newlocale leaves it
    // null, which FoldName tests for.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

bool isControl(wchar_t c)
{
    const auto code = static_cast<std::uint32_t>(c);
    return code < 0x20 || (code >= 0x7F && code < 0xA0);
}

bool isValidCodePoint(wchar_t c)
{
    // Cast to unsigned, a negative wchar_t becomes a huge number and fails the upper bound. 0xD800
    // to 0xDFFF are the UTF-16 surrogates, which are no characters of their own.
    const auto code = static_cast<std::uint32_t>(c);
    return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

} // namespace

std::wstring FoldName(const std::wstring& name)
{
    std::wstring folded(name);
    const locale_t locale = foldingLocale();
    for (wchar_t& c : folded) {
        if (locale)
            c = static_cast<wchar_t>(::towlower_l(static_cast<wint_t>(c), locale));
        else if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return folded;
}

ValuePtr MakeValue(const std::wstring& name, DWORD type, std::string data, std::string line)
{
    return std::make_shared<const Value>(Value{name, FoldName(name), type, std::move(data), std::move(line)});
}

Key::Key(std::wstring name) : m_name(std::move(name)) {}

// Subkeys are cloned recursively through this constructor, values only as shared pointers.
// Changing the copy leaves the original alone, because setValue replaces a pointer and does not
// edit a Value.
Key::Key(const Key& other) : m_name(other.m_name), m_values(other.m_values)
{
    for (const auto& [folded, key] : other.m_subkeys)
        m_subkeys.emplace(folded, std::make_unique<Key>(*key));
}

Key* Key::subkey(const std::wstring& name)
{
    auto found = m_subkeys.find(FoldName(name));
    return found == m_subkeys.end() ? nullptr : found->second.get();
}

const Key* Key::subkey(const std::wstring& name) const
{
    auto found = m_subkeys.find(FoldName(name));
    return found == m_subkeys.end() ? nullptr : found->second.get();
}

Key& Key::addSubkey(const std::wstring& name, bool& created)
{
    auto [position, added] = m_subkeys.try_emplace(FoldName(name));
    // try_emplace leaves a null pointer under a new name, which must be filled before anything
    // walks the map.
    if (added)
        position->second = std::make_unique<Key>(name);
    // The flag is raised but not reset, so that Create can pass one flag down a whole path; the
    // caller starts it at false.
    created = created || added;
    return *position->second;
}

bool Key::removeSubkey(const std::wstring& name)
{
    return m_subkeys.erase(FoldName(name)) != 0;
}

bool Key::clear()
{
    const bool changed = !m_values.empty() || !m_subkeys.empty();
    m_values.clear();
    m_subkeys.clear();
    return changed;
}

// Gives the first value whose folded name is not less than folded, or the end: either the value
// itself or the spot to insert it. The caller must compare the name to know which.
Key::Values::iterator Key::place(const std::wstring& folded)
{
    return std::lower_bound(m_values.begin(), m_values.end(), folded,
                            [](const ValuePtr& value, const std::wstring& name) { return value->folded < name; });
}

const Value* Key::value(const std::wstring& name) const
{
    const std::wstring folded = FoldName(name);
    auto found = const_cast<Key*>(this)->place(folded);
    return found != m_values.end() && (*found)->folded == folded ? found->get() : nullptr;
}

bool Key::setValue(const std::wstring& name, DWORD type, std::string data)
{
    const std::wstring folded = FoldName(name);
    auto found = place(folded);
    if (found == m_values.end() || (*found)->folded != folded) {
        m_values.insert(found, MakeValue(name, type, std::move(data)));
        return true;
    }
    // With the same type and bytes the old Value stays, along with its line. A replacement starts
    // with an empty line, which fillLines fills later.
    if ((*found)->type == type && (*found)->data == data)
        return false;
    *found = MakeValue((*found)->name, type, std::move(data));
    return true;
}

bool Key::insertValue(ValuePtr value)
{
    // Values that arrive in order are appended without a search. Past this test the last value is
    // not less than the new one, so place cannot return the end. With "a" and "c" held, "d" is
    // appended, "b" goes before "c" and "C" is refused.
    if (m_values.empty() || m_values.back()->folded < value->folded) {
        m_values.push_back(std::move(value));
        return true;
    }
    auto found = place(value->folded);
    if ((*found)->folded == value->folded)
        return false;
    m_values.insert(found, std::move(value));
    return true;
}

bool Key::removeValue(const std::wstring& name)
{
    const std::wstring folded = FoldName(name);
    auto found = place(folded);
    if (found == m_values.end() || (*found)->folded != folded)
        return false;
    m_values.erase(found);
    return true;
}

bool Key::merge(const Key& source)
{
    bool changed = false;
    // setValue stands before the || so that it still runs once changed is true.
    for (const ValuePtr& value : source.m_values)
        changed = setValue(value->name, value->type, value->data) || changed;
    for (const auto& [folded, key] : source.m_subkeys) {
        bool added = false;
        Key& target = addSubkey(key->name(), added);
        changed = target.merge(*key) || added || changed;
    }
    return changed;
}

Key* Find(Key& root, const KeyPath& path)
{
    Key* key = &root;
    for (const std::wstring& name : path) {
        key = key->subkey(name);
        if (!key)
            return nullptr;
    }
    return key;
}

const Key* Find(const Key& root, const KeyPath& path)
{
    return Find(const_cast<Key&>(root), path);
}

KeyPath StoredPath(const Key& root, const KeyPath& path)
{
    KeyPath stored;
    const Key* key = &root;
    for (const std::wstring& name : path) {
        key = key ? key->subkey(name) : nullptr;
        stored.push_back(key ? key->name() : name);
    }
    return stored;
}

Key& Create(Key& root, const KeyPath& path, bool& created)
{
    Key* key = &root;
    for (const std::wstring& name : path)
        key = &key->addSubkey(name, created);
    return *key;
}

KeyPath SplitKeyPath(LPCWSTR subKey)
{
    KeyPath path;
    if (!subKey)
        return path;
    std::wstring part;
    for (const wchar_t* c = subKey;; ++c) {
        // The terminator counts as a separator too, so the last part is stored before the loop
        // ends.
        if (*c == L'\\' || *c == L'/' || *c == L'\0') {
            if (!part.empty())
                path.push_back(std::move(part));
            // A moved-from string has unspecified content; clear makes it empty for the next part.
            part.clear();
            if (*c == L'\0')
                break;
        } else {
            part += *c;
        }
    }
    return path;
}

bool IsValidKeyName(const std::wstring& name)
{
    if (name.empty() || name.size() > 255)
        return false;
    for (wchar_t c : name) {
        if (c == L'\\' || c == L'/' || isControl(c) || !isValidCodePoint(c))
            return false;
    }
    return true;
}

} // namespace Platform::Hive
