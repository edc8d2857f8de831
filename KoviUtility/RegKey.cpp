/*
 * Reads, writes and deletes the values of one registry key, and reports each failed registry call
 * as an Exception carrying its Win32 code and path. The typed getters go through queryValue and
 * the typed setters through setRaw; both call openImpl first, which opens the key or reuses the
 * handle it already has. That handle and its rights live in the mutable key_ and access_, so even
 * const reads change the object. Numbers and strings are turned into bytes by hand, low byte
 * first, whatever the machine's own byte order.
 */
#include "KoviUtility/RegKey.h"

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <cstring>

namespace KoviUtils::Registry {

namespace {

// Registry strings are read through a buffer of this many bytes; a longer one is ERROR_MORE_DATA.
constexpr DWORD StringBufferBytes = 1024;

} // namespace

Exception::Exception(const std::wstring& message, std::int32_t code, const std::wstring& path)
    : KoviException(message + L", path='" + path + L"'", code)
{
}

RegKey::RegKey(HKEY root, const WindowsPath& path) : root_(root), path_(path)
{
    // Only this branch sets ownsRoot_: the hive handle opened here is closed by the destructor,
    // while a root passed in by the caller stays the caller's. If the open fails, the constructor
    // throws with nothing yet to release.
    if (root == HKEY_CURRENT_USER) {
        HKEY userRoot = nullptr;
        const LSTATUS result = RegOpenCurrentUser(KEY_ALL_ACCESS, &userRoot);
        if (result != ERROR_SUCCESS)
            KOVI_THROW(Exception(L"Could not open user registry for impersonated user", result, keyPath()));
        root_ = userRoot;
        ownsRoot_ = true;
    }
}

RegKey::~RegKey()
{
    close();
    if (ownsRoot_)
        RegCloseKey(root_);
}

std::wstring RegKey::keyPath() const
{
    return path_.file_string();
}

std::wstring RegKey::valuePath(const std::wstring& name) const
{
    return keyPath() + L"\\" + name;
}

void RegKey::close() const
{
    if (key_) {
        RegCloseKey(key_);
        key_ = nullptr;
        access_ = 0;
    }
}

void RegKey::openImpl(bool write, bool create) const
{
    // Write access always includes read. A handle held with KEY_READ is therefore replaced when a
    // write comes, while one held with both rights satisfies the mask test for either request.
    const REGSAM wanted = write ? (KEY_READ | KEY_WRITE) : KEY_READ;
    if (key_ && (access_ & wanted) == wanted)
        return;
    // Reopened only to gain rights: a key opened for writing serves later reads unchanged.
    close();
    const std::wstring path = keyPath();
    HKEY opened = nullptr;
    if (create) {
        const LSTATUS result = RegCreateKeyExW(root_, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, wanted,
                                               nullptr, &opened, nullptr);
        if (result != ERROR_SUCCESS)
            KOVI_THROW(Exception(L"RegCreateKeyEx failed", result, path));
    } else {
        const LSTATUS result = RegOpenKeyExW(root_, path.c_str(), 0, wanted, &opened);
        if (result != ERROR_SUCCESS)
            KOVI_THROW(Exception(L"RegOpenKeyEx failed", result, path));
    }
    // Stored only after success. A failed open leaves key_ null, because close() has already run,
    // so the next operation tries again from the start.
    key_ = opened;
    access_ = wanted;
}

bool RegKey::exists() const
{
    try {
        openImpl(false, false);
        return true;
    } catch (const Exception& e) {
        // Only the two not-found codes mean absence; a refusal such as access denied still counts
        // as existing.
        return e.code != static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND) &&
               e.code != static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND);
    }
}

void RegKey::remove()
{
    if (!exists())
        return;
    // exists() may have just opened the key. Letting go of it here keeps this object from holding
    // a handle to a deleted key, and makes a later call open it afresh.
    close();
    const std::wstring path = keyPath();
    const LSTATUS result = SHDeleteKeyW(root_, path.c_str());
    if (result != ERROR_SUCCESS)
        KOVI_THROW(Exception(L"SHDeleteKey failed", result, path));
}

void RegKey::removeValue(const std::wstring& name)
{
    // With create false, a missing key raises here instead of being created just to delete from
    // it.
    openImpl(true, false);
    const LSTATUS result = RegDeleteValueW(key_, name.c_str());
    // Every failure but a value that is already gone is reported, whatever the thread's last
    // error says.
    if (result != ERROR_SUCCESS && result != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
        KOVI_THROW(Exception(L"RegDeleteValue failed", result, keyPath()));
}

void RegKey::queryValue(const std::wstring& name, void* buffer, DWORD& size) const
{
    openImpl(false, false);
    // The registry type is not asked: any value's bytes are taken as the wanted type.
    const LSTATUS result = RegQueryValueExW(key_, name.c_str(), nullptr, nullptr, static_cast<BYTE*>(buffer), &size);
    if (result != ERROR_SUCCESS)
        KOVI_THROW(Exception(L"RegQueryValueEx failed", result, valuePath(name)));
}

template <>
std::wstring RegKey::getValue<std::wstring>(const std::wstring& name) const
{
    unsigned char buffer[StringBufferBytes] = {};
    // Goes in as the buffer's capacity in bytes and comes back as the length of the value read.
    DWORD size = StringBufferBytes;
    queryValue(name, buffer, size);
    // Two bytes make one unit, so an odd last byte is dropped: 5 bytes give 2 units.
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
    if (!units.empty() && units.back() == u'\0')
        units.pop_back();
    return Platform::Utf16ToWide(units);
}

// Little-endian bytes into a value preset to 0, so a shorter value reads widened with zeros.
template <class T>
T RegKey::readNumber(const std::wstring& name) const
{
    unsigned char bytes[sizeof(T)] = {};
    DWORD size = sizeof(T);
    queryValue(name, bytes, size);
    std::uint64_t value = 0;
    // Runs from the highest byte down: 01 02 00 00 builds up to 0x0201, which is 513.
    for (std::size_t i = sizeof(T); i-- > 0;)
        value = (value << 8) | bytes[i];
    return static_cast<T>(value);
}

template <>
int RegKey::getValue<int>(const std::wstring& name) const
{
    // Reads the same 32 bits as the unsigned form, so a stored 0xFFFFFFFF comes back as -1.
    return static_cast<int>(readNumber<std::uint32_t>(name));
}

template <>
unsigned int RegKey::getValue<unsigned int>(const std::wstring& name) const
{
    return readNumber<std::uint32_t>(name);
}

template <>
std::uint64_t RegKey::getValue<std::uint64_t>(const std::wstring& name) const
{
    return readNumber<std::uint64_t>(name);
}

void RegKey::setRaw(const std::wstring& name, DWORD type, const void* data, DWORD size)
{
    openImpl(true, true);
    const LSTATUS result = RegSetValueExW(key_, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    if (result != ERROR_SUCCESS)
        KOVI_THROW(Exception(L"RegSetValueEx failed", result, valuePath(name)));
}

template <>
void RegKey::setValue<std::wstring>(const std::wstring& name, const std::wstring& value)
{
    // The terminator is part of the stored bytes, as the registry counts it.
    const std::string bytes = Platform::WideToUtf16LE(value) + std::string(2, '\0');
    setRaw(name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

template <>
void RegKey::setValue<unsigned int>(const std::wstring& name, const unsigned int& value)
{
    unsigned char bytes[4];
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12, the order readNumber expects.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    setRaw(name, REG_DWORD, bytes, sizeof bytes);
}

template <>
void RegKey::setValue<std::uint64_t>(const std::wstring& name, const std::uint64_t& value)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    setRaw(name, REG_QWORD, bytes, sizeof bytes);
}

} // namespace KoviUtils::Registry
