/*
 * Answers the Win32 registry calls from hive files. A call on a key first has resolve turn the
 * HKEY into a Target: hive, path from that hive's root, and rights. Reading calls then get a tree
 * from Hive::Read and look the path up in it; changing calls give Hive::Update a callback that
 * finds the key in the tree it receives, changes it and sets changed. A handle holds no pointer
 * into a tree, so its key may be gone at the next call. The calls share openHandles, guarded by
 * handlesMutex; newHandle fills it and RegCloseKey empties it.
 */
#include "Platform/Registry/Registry.h"

#include "Platform/Registry/HiveFile.h"
#include "Platform/Registry/HiveText.h"
#include "Platform/Registry/HiveTree.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <cstring>
#include <cwchar>
#include <mutex>
#include <unordered_set>

// An open key: which hive file, which key in it, and the rights it was opened with. It names the
// key by path, so that it follows the file as other processes change it.
struct RegistryKeyObject {
    // Fixed when the handle is made: a handle on a user's hive stays with that user even if the
    // thread's identity changes, while HKEY_CURRENT_USER is resolved anew at each call.
    Platform::Hive::Location hive;
    // Counted from the hive's root, not from the key it was opened through. Empty means the root
    // itself, which Find always finds.
    Platform::Hive::KeyPath path;
    // Already passed through grantedRights, so it holds no generic bits.
    REGSAM rights = 0;
};

namespace {

using Platform::Hive::Key;
using Platform::Hive::KeyPath;
using Platform::Hive::Location;

constexpr REGSAM GenericRead = 0x80000000;
constexpr REGSAM GenericWrite = 0x40000000;
constexpr REGSAM GenericExecute = 0x20000000;
constexpr REGSAM GenericAll = 0x10000000;
constexpr REGSAM MaximumAllowed = 0x02000000;

// Handles in use, so that a closed or stray handle is refused instead of followed.
std::mutex handlesMutex;
// Holds what newHandle made and RegCloseKey has not yet taken back; touch it only under
// handlesMutex.
std::unordered_set<HKEY> openHandles;

// The call's own copy of what an HKEY stands for, so that the handle may be closed by another
// thread while the call goes on.
struct Target {
    Location hive;
    KeyPath path;
    REGSAM rights = 0;
    // A predefined root always exists: where its key is missing from the file it reads as empty
    // and a write creates it. A key opened by handle that has gone was deleted under it.
    bool predefined = false;
};

// Turns the generic bits into the KEY_ bits that the calls test. The mask drops the top byte,
// where the generic bits sit, and their meaning is added back: 0x40000001 becomes 0x1 | 0x20006 =
// 0x20007.
REGSAM grantedRights(REGSAM desired)
{
    if (desired & (GenericAll | MaximumAllowed))
        return KEY_ALL_ACCESS;
    REGSAM rights = desired & 0x00FFFFFF;
    if (desired & (GenericRead | GenericExecute))
        rights |= KEY_READ;
    if (desired & GenericWrite)
        rights |= KEY_WRITE;
    return rights;
}

LSTATUS resolve(HKEY key, Target& target)
{
    // Starts out as a predefined root with full rights; the handle branch below overwrites all of
    // it.
    target = Target();
    target.predefined = true;
    target.rights = KEY_ALL_ACCESS;
    if (key == HKEY_LOCAL_MACHINE) {
        target.hive = Platform::Hive::MachineLocation();
    } else if (key == HKEY_CLASSES_ROOT) {
        // The per-user half of the classes view is not used: classes are registered machine-wide.
        target.hive = Platform::Hive::MachineLocation();
        target.path = {L"SOFTWARE", L"Classes"};
    } else if (key == HKEY_CURRENT_USER) {
        target.hive = Platform::Hive::UserLocation(*Platform::CurrentThreadIdentity());
    } else {
        // HKEY_USERS included: no code reaches another user's hive but through OpenUserHive.
        std::lock_guard<std::mutex> lock(handlesMutex);
        // The set is asked before key is followed, and the fields are copied under the same lock,
        // as RegCloseKey could otherwise delete the object in between. HKEY_USERS is not in the
        // set and so ends here as an invalid handle.
        if (!key || !openHandles.count(key))
            return ERROR_INVALID_HANDLE;
        target.hive = key->hive;
        target.path = key->path;
        target.rights = key->rights;
        target.predefined = false;
    }
    return ERROR_SUCCESS;
}

HKEY newHandle(const Location& hive, KeyPath path, REGSAM rights)
{
    // The caller owns the object until RegCloseKey. Its rights come from the request alone, not
    // from the key it was opened through.
    auto* key = new RegistryKeyObject{hive, std::move(path), grantedRights(rights)};
    std::lock_guard<std::mutex> lock(handlesMutex);
    openHandles.insert(key);
    return key;
}

KeyPath below(const Target& target, LPCWSTR subKey)
{
    KeyPath path = target.path;
    for (std::wstring& name : Platform::Hive::SplitKeyPath(subKey))
        path.push_back(std::move(name));
    return path;
}

LSTATUS missingKey(const Target& target)
{
    return target.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

// The handle's key for a change, created when it is a predefined root's.
Key* keyToChange(Key& hive, const Target& target, bool& created)
{
    return target.predefined ? &Platform::Hive::Create(hive, target.path, created)
                             : Platform::Hive::Find(hive, target.path);
}

// size counts characters: on entry with room for the terminator, on success without it. "Run"
// needs 4 and leaves 3. If the buffer is too small, both it and size stay as they were, so the
// caller does not learn the length needed.
bool copyName(const std::wstring& name, LPWSTR buffer, DWORD* size)
{
    if (*size < name.size() + 1)
        return false;
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return true;
}

// The key behind a handle with the hive as it is now, for a call that needs the given right.
LSTATUS readKey(HKEY key, REGSAM right, Target& target, Platform::Hive::Tree& hive)
{
    LSTATUS status = resolve(key, target);
    if (status != ERROR_SUCCESS)
        return status;
    // One shared bit is enough to pass, so a caller should ask for a single right.
    if (!(target.rights & right))
        return ERROR_ACCESS_DENIED;
    return Platform::Hive::Read(target.hive, hive);
}

} // namespace

LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD /*options*/, REGSAM desired, HKEY* result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Target target;
    LSTATUS status = resolve(root, target);
    if (status != ERROR_SUCCESS)
        return status;
    // A null or empty subKey gives the path of root itself, and so a second, independent handle on
    // the same key.
    KeyPath path = below(target, subKey);
    Platform::Hive::Tree hive;
    status = Platform::Hive::Read(target.hive, hive);
    if (status != ERROR_SUCCESS)
        return status;
    // Opening does not create, not even for a predefined root: HKEY_CLASSES_ROOT cannot be opened
    // while SOFTWARE\Classes is missing.
    if (!Platform::Hive::Find(*hive, path))
        return ERROR_FILE_NOT_FOUND;
    *result = newHandle(target.hive, std::move(path), desired);
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/, DWORD /*options*/,
                        REGSAM desired, void* /*securityAttributes*/, HKEY* result, DWORD* disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Target target;
    LSTATUS status = resolve(root, target);
    if (status != ERROR_SUCCESS)
        return status;
    // Checked before Update is called, so one bad name refuses the whole path and no part of it is
    // created.
    for (const std::wstring& name : Platform::Hive::SplitKeyPath(subKey)) {
        if (!Platform::Hive::IsValidKeyName(name))
            return ERROR_INVALID_PARAMETER;
    }
    KeyPath path = below(target, subKey);
    bool created = false;
    status = Platform::Hive::Update(target.hive, [&](Key& hive, bool& changed) -> LONG {
        // Create only raises the flag, so each run of the callback must start from false.
        created = false;
        // Without this test Create would bring a deleted parent back along with the new key.
        if (!target.predefined && !Platform::Hive::Find(hive, target.path))
            return ERROR_KEY_DELETED;
        Platform::Hive::Create(hive, path, created);
        // Only Create tells whether a key was missing, so the right is tested after it; an
        // existing key opens without KEY_CREATE_SUB_KEY. The tree is already altered here, so the
        // refusal counts on Update not storing a tree whose callback returned an error.
        if (created && !(target.rights & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        changed = created;
        return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS)
        return status;
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = newHandle(target.hive, std::move(path), desired);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT || key == HKEY_USERS)
        return ERROR_SUCCESS;
    {
        // erase tests and claims the handle in one step: of two threads closing it at once, one
        // gets 1 and goes on to delete, the other gets ERROR_INVALID_HANDLE.
        std::lock_guard<std::mutex> lock(handlesMutex);
        if (!key || openHandles.erase(key) == 0)
            return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size)
{
    if (reserved || (data && !size))
        return ERROR_INVALID_PARAMETER;
    Target target;
    Platform::Hive::Tree hive;
    const LSTATUS status = readKey(key, KEY_QUERY_VALUE, target, hive);
    if (status != ERROR_SUCCESS)
        return status;
    const Key* found = Platform::Hive::Find(*hive, target.path);
    if (!found)
        return missingKey(target);
    const Platform::Hive::Value* value = found->value(valueName ? valueName : L"");
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    // Given before the size test, so that a caller whose buffer is too small still learns the
    // type.
    if (type)
        *type = value->type;
    const auto needed = static_cast<DWORD>(value->data.size());
    if (data) {
        // The bytes are copied whole or not at all: with a 6-byte value and room for 4, data stays
        // untouched and *size becomes 6 for the next try. No terminator is added to strings.
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, value->data.data(), needed);
    }
    if (size)
        *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size)
{
    if (!data && size != 0)
        return ERROR_NOACCESS;
    Target target;
    LSTATUS status = resolve(key, target);
    if (status != ERROR_SUCCESS)
        return status;
    if (!(target.rights & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    const std::wstring name = valueName ? valueName : L"";
    // Null data gets this far only with size 0 and stores an empty value.
    const std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
    return Platform::Hive::Update(target.hive, [&](Key& hive, bool& changed) -> LONG {
        bool created = false;
        Key* found = keyToChange(hive, target, created);
        if (!found)
            return ERROR_KEY_DELETED;
        // Storing the type and bytes the value already has leaves changed false.
        changed = found->setValue(name, type, bytes) || created;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    Target target;
    LSTATUS status = resolve(key, target);
    if (status != ERROR_SUCCESS)
        return status;
    if (!(target.rights & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    const std::wstring name = valueName ? valueName : L"";
    return Platform::Hive::Update(target.hive, [&](Key& hive, bool& changed) -> LONG {
        // Find and not keyToChange: a delete must not create the missing key of a predefined root.
        Key* found = Platform::Hive::Find(hive, target.path);
        if (!found)
            return missingKey(target);
        if (!found->removeValue(name))
            return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classSize, void* lastWriteTime)
{
    if (!name || !nameSize || reserved)
        return ERROR_INVALID_PARAMETER;
    Target target;
    Platform::Hive::Tree hive;
    const LSTATUS status = readKey(key, KEY_ENUMERATE_SUB_KEYS, target, hive);
    if (status != ERROR_SUCCESS)
        return status;
    const Key* found = Platform::Hive::Find(*hive, target.path);
    if (!found)
        return target.predefined ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    if (index >= found->subkeys().size())
        return ERROR_NO_MORE_ITEMS;
    // The index counts within the tree just read, so it shifts as keys come and go between calls:
    // once subkey 0 is deleted, the former subkey 1 is at 0, and a loop that goes on with 1 skips
    // it. A map has no random access, so the cost grows with the index.
    const Key& subkey = *std::next(found->subkeys().begin(), index)->second;
    if (!copyName(subkey.name(), name, nameSize))
        return ERROR_MORE_DATA;
    // Keys have no class, and no write time is kept.
    if (keyClass && classSize && *classSize > 0)
        keyClass[0] = L'\0';
    // Cleared only now, as the test above needs the size the caller passed in.
    if (classSize)
        *classSize = 0;
    // The pointer is untyped, but must point to a FILETIME; it is set to zero.
    if (lastWriteTime)
        *static_cast<FILETIME*>(lastWriteTime) = FILETIME();
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameSize, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* dataSize)
{
    if (!valueName || !valueNameSize || reserved || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;
    Target target;
    Platform::Hive::Tree hive;
    const LSTATUS status = readKey(key, KEY_QUERY_VALUE, target, hive);
    if (status != ERROR_SUCCESS)
        return status;
    const Key* found = Platform::Hive::Find(*hive, target.path);
    if (!found)
        return target.predefined ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    if (index >= found->values().size())
        return ERROR_NO_MORE_ITEMS;
    const Platform::Hive::Value& value = *found->values()[index];
    // The name goes out first. If the data buffer then proves too small, *valueNameSize already
    // holds the bare length and must be set again before a retry: "Run" leaves 3, while copyName
    // asks for 4.
    if (!copyName(value.name, valueName, valueNameSize))
        return ERROR_MORE_DATA;
    if (type)
        *type = value.type;
    const auto needed = static_cast<DWORD>(value.data.size());
    if (data) {
        if (*dataSize < needed) {
            *dataSize = needed;
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, value.data.data(), needed);
    }
    if (dataSize)
        *dataSize = needed;
    return ERROR_SUCCESS;
}

// The empty path is the hive root, so this handle does not run into ERROR_KEY_DELETED. The hive is
// not read here; trouble with its file shows in the first call that uses the handle.
LSTATUS RegOpenCurrentUser(REGSAM desired, HKEY* result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = newHandle(Platform::Hive::UserLocation(*Platform::CurrentThreadIdentity()), {}, desired);
    return ERROR_SUCCESS;
}

LSTATUS SHDeleteKeyW(HKEY root, LPCWSTR subKey)
{
    Target target;
    LSTATUS status = resolve(root, target);
    if (status != ERROR_SUCCESS)
        return status;
    // A null or empty subKey means the key of root itself, which is then removed from its parent.
    const KeyPath path = below(target, subKey);
    return Platform::Hive::Update(target.hive, [&](Key& hive, bool& changed) -> LONG {
        if (path.empty()) {
            // The hive root cannot go; deleting it empties the hive.
            changed = hive.clear();
            return ERROR_SUCCESS;
        }
        // A key can only be removed through its parent, so the last name is split off; end() - 1
        // and back() need the path not to be empty, as tested above. Handles on removed keys stay
        // open and work again if a key is created at the same path.
        Key* parent = Platform::Hive::Find(hive, KeyPath(path.begin(), path.end() - 1));
        if (!parent || !parent->removeSubkey(path.back()))
            return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS SHCopyKeyW(HKEY root, LPCWSTR subKey, HKEY destination, DWORD /*reserved*/)
{
    Target source;
    Target target;
    LSTATUS status = resolve(root, source);
    if (status == ERROR_SUCCESS)
        status = resolve(destination, target);
    if (status != ERROR_SUCCESS)
        return status;
    // Merging both sets values and adds subkeys, so the whole mask must match: a handle with
    // KEY_SET_VALUE alone gives 2, not 6, and is refused.
    if ((target.rights & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != (KEY_SET_VALUE | KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    const KeyPath sourcePath = below(source, subKey);
    const bool sameHive = source.hive.file == target.hive.file;

    // From another hive the source is read first (each hive is locked on its own, never both);
    // within one hive it is read under the same lock as the change.
    std::unique_ptr<Key> copied;
    if (!sameHive) {
        Platform::Hive::Tree hive;
        status = Platform::Hive::Read(source.hive, hive);
        if (status != ERROR_SUCCESS)
            return status;
        const Key* found = Platform::Hive::Find(*hive, sourcePath);
        if (!found)
            return ERROR_FILE_NOT_FOUND;
        // The tree variable ends with this block, so the callback below works from a copy of its
        // own.
        copied = std::make_unique<Key>(*found);
    }
    return Platform::Hive::Update(target.hive, [&](Key& hive, bool& changed) -> LONG {
        std::unique_ptr<Key> snapshot;
        const Key* from = copied.get();
        if (sameHive) {
            const Key* found = Platform::Hive::Find(hive, sourcePath);
            if (!found)
                return ERROR_FILE_NOT_FOUND;
            // A copy, so that copying a key into its own subtree ends.
            snapshot = std::make_unique<Key>(*found);
            from = snapshot.get();
        }
        bool created = false;
        // Comes after the snapshot, as it may add keys below the source. If A holds a value x and
        // an empty subkey B, copying A into A\B gives A\B the value x and an empty subkey B, and
        // ends there.
        Key* to = keyToChange(hive, target, created);
        if (!to)
            return ERROR_KEY_DELETED;
        // created counts by itself: merging an empty source reports no change, yet the destination
        // may just have been added.
        changed = to->merge(*from) || created;
        return ERROR_SUCCESS;
    });
}

namespace Platform {

std::wstring MachineHiveFile()
{
    return Utf8ToWide(Hive::MachineLocation().file);
}

std::wstring UserHiveFile(const UserIdentity& user)
{
    return Utf8ToWide(Hive::UserLocation(user).file);
}

// The hive is that of the given user, whoever the calling thread acts as.
LSTATUS OpenUserHive(const UserIdentity& user, REGSAM desired, HKEY* result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = newHandle(Hive::UserLocation(user), {}, desired);
    return ERROR_SUCCESS;
}

LSTATUS ExportRegistryKey(HKEY root, LPCWSTR subKey, bool omitSecrets, std::string& text)
{
    Target target;
    LSTATUS status = resolve(root, target);
    if (status != ERROR_SUCCESS)
        return status;
    const KeyPath path = below(target, subKey);
    Hive::Tree hive;
    status = Hive::Read(target.hive, hive);
    if (status != ERROR_SUCCESS)
        return status;
    // StoredPath needs a path that exists, which this lookup in the same tree ensures. On an error
    // text is left as it was.
    const Key* found = Hive::Find(*hive, path);
    if (!found)
        return ERROR_FILE_NOT_FOUND;
    // Sections name keys as they are stored, whatever the case of the path asked for.
    text = Hive::ToText(*found, Hive::StoredPath(*hive, path), omitSecrets);
    return ERROR_SUCCESS;
}

} // namespace Platform
