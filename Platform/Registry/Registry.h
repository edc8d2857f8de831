#pragma once
// The registry over files. Each hive is one human-readable text file: the machine hive
// (HKEY_LOCAL_MACHINE) in the installation's configuration folder, each user's hive
// (HKEY_CURRENT_USER) in that user's own configuration folder. Keys hold typed values with the
// registry's byte-exact read rules; key and value names keep their case and are looked up
// ignoring it. Every change is a read-modify-write of the hive file under an exclusive advisory
// lock, written to a temporary file and renamed, so that two processes (the core and the tray
// program) writing one hive lose nothing. Every read sees the file as it is now.
//
// HKEY_CURRENT_USER means the hive of the user the calling thread acts as (impersonation), read
// and written with that user's credentials.
//
// Folders: $KOVI_ROOT/etc/registry.hive and $KOVI_ROOT/home/<user>/registry.hive when KOVI_ROOT is
// set; else /etc/kovi/registry.hive and ${XDG_CONFIG_HOME:-<home>/.config}/kovi/registry.hive (for
// another user than the process's, <home>/.config/kovi of the user database's home).

#include <cstdint>
#include <string>

#include "Platform/Security/Token.h"
#include "Platform/Win32/Types.h"

struct RegistryKeyObject;
using HKEY = RegistryKeyObject*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// Predefined roots (the Windows values).
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000000))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000002))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000003))))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The Win32 registry calls. Results are Win32 error codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
// for a missing key or value, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED for a write through a
// read-only key or without the file rights, ERROR_MORE_DATA for a value larger than the buffer,
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER). Sub-key paths use '\' (a '/' is taken as one too).
LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM desired, HKEY* result);
LSTATUS RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                        void* securityAttributes, HKEY* result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
// data null with size given: the size (and type) only.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classSize, void* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameSize, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* dataSize);
// The hive of the user the calling thread acts as.
LSTATUS RegOpenCurrentUser(REGSAM desired, HKEY* result);
// Deletes the key with all its subkeys and values.
LSTATUS SHDeleteKeyW(HKEY root, LPCWSTR subKey);
// Copies every value and subkey of root\subKey into destination (created where missing).
LSTATUS SHCopyKeyW(HKEY root, LPCWSTR subKey, HKEY destination, DWORD reserved);

namespace Platform {

// The hive file of the machine and of a user.
std::wstring MachineHiveFile();
std::wstring UserHiveFile(const UserIdentity& user);

// The root key of a user's hive, as if loaded with the user's profile; closed with RegCloseKey.
LSTATUS OpenUserHive(const UserIdentity& user, REGSAM desired, HKEY* result);

// The text form of a key and everything below it, as the hive file holds it, for the log upload.
// With omitSecrets, values whose name says they hold a secret ("Password", "AuthToken" and the
// like) or the account's "Login" are left out. Returns ERROR_SUCCESS and fills text, or the error.
LSTATUS ExportRegistryKey(HKEY root, LPCWSTR subKey, bool omitSecrets, std::string& text);

} // namespace Platform
