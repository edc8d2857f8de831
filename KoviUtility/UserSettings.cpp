#include "KoviUtility/UserSettings.h"

#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "KoviUtility/Settings.h"
#include "Platform/Win32/Errors.h"

#include <boost/algorithm/string/predicate.hpp>

namespace KoviUtils {

namespace {

WindowsPath at(const WindowsPath& base, const wchar_t* name)
{
    return base / name;
}

void check(LSTATUS result, const wchar_t* message, const WindowsPath& path)
{
    if (result != ERROR_SUCCESS)
        KOVI_THROW(Registry::Exception(message, result, path.file_string()));
}

// The old layout named the account key by a value: only a plain key name beside CurrentUser
// may be moved. An empty name would make the product key itself the source (and delete it), a
// name with separators would reach elsewhere, and CurrentUser would be copied onto itself and
// then deleted.
bool isMovableAccountKey(const std::wstring& id)
{
    return !id.empty() && id != L"." && id != L".." && id.find_first_of(L"\\/") == std::wstring::npos &&
           !boost::algorithm::iequals(id, L"CurrentUser");
}

} // namespace

WindowsPath UserSettings::prepareKeyPath()
{
    const WindowsPath product(ProductKeyPath);
    const WindowsPath current = product / L"CurrentUser";
    try {
        const std::wstring id = Registry::RegValue<std::wstring>(HKEY_CURRENT_USER, product / L"CurrentAccountId").get();
        if (!isMovableAccountKey(id))
            return current;
        const WindowsPath old = product / id;

        HKEY hive = nullptr;
        check(RegOpenCurrentUser(KEY_ALL_ACCESS, &hive), L"Could not open user registry for impersonated user", current);
        HKEY oldKey = nullptr;
        HKEY newKey = nullptr;
        auto closeAll = MakeGuard([&] {
            if (newKey)
                RegCloseKey(newKey);
            if (oldKey)
                RegCloseKey(oldKey);
            RegCloseKey(hive);
        });
        check(RegOpenKeyExW(hive, old.file_string().c_str(), 0, KEY_READ | KEY_WRITE, &oldKey), L"RegOpenKeyEx failed",
              old);
        check(RegCreateKeyExW(hive, current.file_string().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_READ | KEY_WRITE, nullptr, &newKey, nullptr),
              L"RegCreateKeyEx failed", current);
        // The old key goes only once its content is safe in the new one: a failed copy would
        // otherwise lose the login and the folder pairs. Kept, it is moved at the next start.
        const LSTATUS copied = SHCopyKeyW(hive, old.file_string().c_str(), newKey, 0);
        if (copied != ERROR_SUCCESS) {
            KOVI_LOG(LogError, L"The account key '%s' could not be copied to '%s' (error %u); it is kept",
                     old.file_string(), current.file_string(), static_cast<unsigned>(copied));
            return current;
        }

        Registry::RegValue<std::wstring>(HKEY_CURRENT_USER, product / L"CurrentAccountId").remove();
        Registry::RegKey(HKEY_CURRENT_USER, old).remove();
    } catch (const Registry::Exception&) {
        // The usual case: no CurrentAccountId, nothing to move. Whatever was done stays done.
    }
    return current;
}

UserSettings::UserSettings()
    : base(prepareKeyPath())
    , Login(HKEY_CURRENT_USER, at(base, L"Login"), std::wstring())
    , Password(HKEY_CURRENT_USER, at(base, L"Password"), std::wstring())
    , LastOnlineTime(HKEY_CURRENT_USER, at(base, L"LastOnlineTime"), std::uint64_t(0))
    , WorkOffline(HKEY_CURRENT_USER, at(base, L"WorkOffline"), false)
    , TotalSize(HKEY_CURRENT_USER, at(base, L"TotalSize"), std::uint64_t(0))
    , FreeSize(HKEY_CURRENT_USER, at(base, L"FreeSize"), std::uint64_t(0))
    , DownloadDlgSelection(HKEY_CURRENT_USER, at(base, L"DownloadDlgSelection"))
    , SymbolicLinks(HKEY_CURRENT_USER, at(base, L"SymbolicLinks"))
    , UploadTxfrRateProfile(HKEY_CURRENT_USER, at(base, L"UploadTxfrRateProfile"), std::uint64_t(44800))
    , DownloadTxfrRateProfile(HKEY_CURRENT_USER, at(base, L"DownloadTxfrRateProfile"), std::uint64_t(524288))
{
}

} // namespace KoviUtils
