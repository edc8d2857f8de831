#pragma once
// The account record of the user the calling thread impersonates, under the CurrentUser subkey of
// the product's key in that user's hive, with the user's folder pairs under its SymbolicLinks
// subkey.

#include <cstdint>
#include <string>

#include "KoviUtility/Path.h"
#include "KoviUtility/RegKey.h"
#include "KoviUtility/RegValue.h"

namespace KoviUtils {

struct UserSettings {
    // Moves an account key of the older layout into place first (prepareKeyPath).
    UserSettings();

    // Moves the key named by the value CurrentAccountId into CurrentUser and removes the old key
    // and the value; registry errors stop the move silently. Returns the per-user key path.
    static WindowsPath prepareKeyPath();

    WindowsPath base;

    Registry::RegValue<std::wstring> Login;
    // Kept protected by the tray client; the core never reads it.
    Registry::RegValue<std::wstring> Password;
    Registry::RegValue<std::uint64_t> LastOnlineTime;
    Registry::RegValue<bool> WorkOffline;
    Registry::RegValue<std::uint64_t> TotalSize;
    Registry::RegValue<std::uint64_t> FreeSize;
    Registry::RegValue<unsigned int> DownloadDlgSelection;
    Registry::RegKey SymbolicLinks;
    Registry::RegValue<std::uint64_t> UploadTxfrRateProfile;
    Registry::RegValue<std::uint64_t> DownloadTxfrRateProfile;
};

} // namespace KoviUtils
