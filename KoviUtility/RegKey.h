#pragma once
// One open registry key under a root, opened on demand with the rights an operation needs. The
// current-user root means the hive of the user the calling thread impersonates: the core runs as
// a service, so the plain current-user hive would be the service's own.

#include <cstdint>
#include <string>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/Path.h"
#include "Platform/Registry/Registry.h"

namespace KoviUtils::Registry {

// Message: the given text, ", path='", the key or value path and "'"; code: the Win32 error of
// the failed call.
struct Exception : KoviException {
    Exception(const std::wstring& message, std::int32_t code, const std::wstring& path);
};

class RegKey {
public:
    // Opens nothing yet, except the impersonated user's hive for HKEY_CURRENT_USER.
    RegKey(HKEY root, const WindowsPath& path);
    ~RegKey();
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // A key that exists but may not be read still exists.
    bool exists() const;
    // Deletes the key with all its subkeys and values; a missing key is left alone.
    void remove();
    // A missing value is no failure; any other failure raises.
    void removeValue(const std::wstring& name);

    // T: std::wstring (at most 1,024 bytes, any registry type read as UTF-16), int, unsigned int,
    // std::uint64_t (4, 4 and 8 bytes; a DWORD read as 64-bit widens, a QWORD read as 32-bit fails
    // with ERROR_MORE_DATA).
    template <class T>
    T getValue(const std::wstring& name) const;

    // T: std::wstring (REG_SZ with its terminator), unsigned int (REG_DWORD), std::uint64_t
    // (REG_QWORD). Creates the key and its missing parents.
    template <class T>
    void setValue(const std::wstring& name, const T& value);

    const WindowsPath& path() const { return path_; }
    HKEY root() const { return root_; }

private:
    void openImpl(bool write, bool create) const;
    void close() const;
    std::wstring keyPath() const;
    std::wstring valuePath(const std::wstring& name) const;
    void queryValue(const std::wstring& name, void* buffer, DWORD& size) const;
    template <class T>
    T readNumber(const std::wstring& name) const;
    void setRaw(const std::wstring& name, DWORD type, const void* data, DWORD size);

    mutable HKEY key_ = nullptr;
    mutable REGSAM access_ = 0;
    HKEY root_;
    WindowsPath path_;
    bool ownsRoot_ = false;
};

template <>
std::wstring RegKey::getValue<std::wstring>(const std::wstring& name) const;
template <>
int RegKey::getValue<int>(const std::wstring& name) const;
template <>
unsigned int RegKey::getValue<unsigned int>(const std::wstring& name) const;
template <>
std::uint64_t RegKey::getValue<std::uint64_t>(const std::wstring& name) const;

template <>
void RegKey::setValue<std::wstring>(const std::wstring& name, const std::wstring& value);
template <>
void RegKey::setValue<unsigned int>(const std::wstring& name, const unsigned int& value);
template <>
void RegKey::setValue<std::uint64_t>(const std::wstring& name, const std::uint64_t& value);

} // namespace KoviUtils::Registry
