#pragma once
// The core's tunable values under SOFTWARE\Varqo\TIVQ: machine-wide ones in HKEY_LOCAL_MACHINE,
// per-user ones in the hive of the user the calling thread impersonates. The record holds only
// names, roots and defaults; each value is read or written at the moment it is used, so a record
// is made on the spot and a change by the tray client is seen at the next read. Times are in
// milliseconds.

#include <cstdint>
#include <string>

#include "KoviUtility/Path.h"
#include "KoviUtility/RegValue.h"

namespace KoviUtils {

// The product's key, under both roots.
inline const std::wstring ProductKeyPath = L"SOFTWARE\\Varqo\\TIVQ";

struct Settings {
    Settings();

    WindowsPath base;

    // Machine values (no default: reading a missing one raises Registry::Exception).
    Registry::RegValue<std::wstring> InstallPath;
    Registry::RegValue<std::wstring> WebServiceUrl;
    Registry::RegValue<unsigned int> DebugLogLevel;
    Registry::RegValue<std::wstring> Drive;
    Registry::RegValue<std::wstring> ClientId;
    // The engine's settings block.
    Registry::RegValue<unsigned int> CacheRetainPeriod;
    Registry::RegValue<unsigned int> SynchronizationPeriod;
    Registry::RegValue<unsigned int> MinReadChunkSize;
    Registry::RegValue<unsigned int> MaxSyncThreads;
    Registry::RegValue<unsigned int> ConnectionTimeout;
    Registry::RegValue<unsigned int> InitialAttempts;
    Registry::RegValue<unsigned int> MinRetryTime;
    Registry::RegValue<unsigned int> MaxRetryTime;
    Registry::RegValue<unsigned int> MaxUpdateThreads;
    Registry::RegValue<unsigned int> LoginRefreshPeriod;
    Registry::RegValue<unsigned int> SpaceRefreshPeriod;
    Registry::RegValue<unsigned int> JournalRefreshPeriod;
    Registry::RegValue<unsigned int> FullUpdateThreshold;
    Registry::RegValue<unsigned int> PingWaitPeriod;
    Registry::RegValue<unsigned int> DownloadIdlePeriod;
    // Exclusions: white-space-separated whole-name patterns, hidden and system files.
    Registry::RegValue<std::wstring> ExcludedExtensions;
    Registry::RegValue<bool> ExcludeHidden;
    Registry::RegValue<bool> ExcludeSystem;
    // A file of extra certificate authorities trusted for TLS beside the system store; empty:
    // the system store alone.
    Registry::RegValue<std::wstring> CaFile;

    // Per-user values.
    Registry::RegValue<std::uint64_t> LastServerOffset;
    Registry::RegValue<unsigned int> ProxySetting;
    Registry::RegValue<std::wstring> ProxyHost;
    Registry::RegValue<unsigned int> ProxyPort;
    // The user's system-wide proxy ("host:port"), which the automatic proxy choice follows; empty:
    // no proxy. No default: when it is absent the process's https_proxy / http_proxy apply.
    Registry::RegValue<std::wstring> SystemProxy;
    Registry::RegValue<bool> FirstRun;
    Registry::RegValue<unsigned int> CacheDefault;
    Registry::RegValue<std::uint64_t> CacheDefaultLimit;
    Registry::RegValue<std::uint64_t> UploadTxfrRateLimit;
    Registry::RegValue<std::uint64_t> DownloadTxfrRateLimit;
    // The folder the user's drive is mounted on; empty: the folder Kovi in the user's home.
    Registry::RegValue<std::wstring> MountPoint;
};

} // namespace KoviUtils
