/*
 * Binds each setting to its registry root, its value path under the product key and, for many, a
 * default. Constructing the record reads nothing from the registry; access happens later, when a
 * caller uses get or set on a member.
 */
#include "KoviUtility/Settings.h"

namespace KoviUtils {

namespace {

// The value name becomes the last path element, which RegValue later splits off again: the parent
// is the key to open, the leaf the value to read.
WindowsPath at(const WindowsPath& base, const wchar_t* name)
{
    return base / name;
}

} // namespace

// The members' paths are built from base, so base must stay declared before them in the struct:
// members are initialised in declaration order, whatever the order of this list. A third argument
// is returned on any registry failure, not just a missing value; entries without one let the
// exception through. The periods are milliseconds, so 120000 is two minutes and MaxRetryTime's
// 1800000 is thirty.
Settings::Settings()
    : base(ProductKeyPath)
    , InstallPath(HKEY_LOCAL_MACHINE, at(base, L"InstallPath"))
    , WebServiceUrl(HKEY_LOCAL_MACHINE, at(base, L"WebServiceUrl"))
    , DebugLogLevel(HKEY_LOCAL_MACHINE, at(base, L"DebugLogLevel"), 1u)
    , Drive(HKEY_LOCAL_MACHINE, at(base, L"Drive"))
    , ClientId(HKEY_LOCAL_MACHINE, at(base, L"ClientId"))
    , CacheRetainPeriod(HKEY_LOCAL_MACHINE, at(base, L"CacheRetainPeriod"), 120000u)
    , SynchronizationPeriod(HKEY_LOCAL_MACHINE, at(base, L"SynchronizationPeriod"), 5000u)
    , MinReadChunkSize(HKEY_LOCAL_MACHINE, at(base, L"MinReadChunkSize"), 4096u)
    , MaxSyncThreads(HKEY_LOCAL_MACHINE, at(base, L"MaxSyncThreads"), 3u)
    , ConnectionTimeout(HKEY_LOCAL_MACHINE, at(base, L"ConnectionTimeout"), 30000u)
    , InitialAttempts(HKEY_LOCAL_MACHINE, at(base, L"InitialAttempts"), 3u)
    , MinRetryTime(HKEY_LOCAL_MACHINE, at(base, L"MinRetryTime"), 5000u)
    , MaxRetryTime(HKEY_LOCAL_MACHINE, at(base, L"MaxRetryTime"), 1800000u)
    , MaxUpdateThreads(HKEY_LOCAL_MACHINE, at(base, L"MaxUpdateThreads"), 5u)
    , LoginRefreshPeriod(HKEY_LOCAL_MACHINE, at(base, L"LoginRefreshPeriod"), 900000u)
    , SpaceRefreshPeriod(HKEY_LOCAL_MACHINE, at(base, L"SpaceRefreshPeriod"), 120000u)
    , JournalRefreshPeriod(HKEY_LOCAL_MACHINE, at(base, L"JournalRefreshPeriod"), 60000u)
    , FullUpdateThreshold(HKEY_LOCAL_MACHINE, at(base, L"FullUpdateThreshold"), 1000u)
    , PingWaitPeriod(HKEY_LOCAL_MACHINE, at(base, L"PingWaitPeriod"), 5000u)
    , DownloadIdlePeriod(HKEY_LOCAL_MACHINE, at(base, L"DownloadIdlePeriod"), 15000u)
    , ExcludedExtensions(HKEY_LOCAL_MACHINE, at(base, L"ExcludedExtensions"), std::wstring())
    , ExcludeHidden(HKEY_LOCAL_MACHINE, at(base, L"ExcludeHidden"), true)
    , ExcludeSystem(HKEY_LOCAL_MACHINE, at(base, L"ExcludeSystem"), true)
    , CaFile(HKEY_LOCAL_MACHINE, at(base, L"CaFile"), std::wstring())
    , LastServerOffset(HKEY_CURRENT_USER, at(base, L"LastServerOffset"))
    , ProxySetting(HKEY_CURRENT_USER, at(base, L"ProxySetting"), 0u)
    , ProxyHost(HKEY_CURRENT_USER, at(base, L"ProxyHost"), std::wstring())
    , ProxyPort(HKEY_CURRENT_USER, at(base, L"ProxyPort"), 0u)
    , SystemProxy(HKEY_CURRENT_USER, at(base, L"SystemProxy"))
    , FirstRun(HKEY_CURRENT_USER, at(base, L"FirstRun"), true)
    , CacheDefault(HKEY_CURRENT_USER, at(base, L"CacheDefault"), 2u)
    , CacheDefaultLimit(HKEY_CURRENT_USER, at(base, L"CacheDefaultLimit"), std::uint64_t(15728640))
    , UploadTxfrRateLimit(HKEY_CURRENT_USER, at(base, L"UploadTxfrRateLimit"), std::uint64_t(0))
    , DownloadTxfrRateLimit(HKEY_CURRENT_USER, at(base, L"DownloadTxfrRateLimit"), std::uint64_t(0))
    , MountPoint(HKEY_CURRENT_USER, at(base, L"MountPoint"), std::wstring())
{
}

} // namespace KoviUtils
