/*
 * Describes each interface once, as a table macro whose rows give slot, dispatch identifier, kind,
 * name, C++ parameters and automation types, and turns the tables into C++ interfaces at the end
 * by passing COM_DECLARE_MEMBER as the row macro. The same rows can be expanded with another
 * macro, so a member is edited in one place for each use. The session is the way in: its rows look
 * up files and symbolic links and return them as VARIANTs, while its events travel the other way,
 * through an interface that the client implements. The enumerations type the arguments of those
 * rows, so their numbers are as fixed as the slots.
 */
#pragma once
// The type library KoviCoreLib: the whole contract between the core service and every other
// program. Identifiers of the library, its classes and interfaces; the interfaces themselves,
// each with its description (slots, dispatch identifiers, parameters) from which the runtime
// makes IDispatch, the stubs and the proxies; the enumerations and the result codes.
//
// Every member returns an HRESULT. Enumerations travel as 32-bit integers (VT_I4). The
// enumerations are global, as the library's users name them unqualified; the engine keeps its
// own copies of some inside its namespaces, with the same values.

#include "Platform/Com/Com.h"

// ---- identifiers --------------------------------------------------------------------------------

extern const GUID LIBID_KoviCoreLib;

// Declared here and defined once elsewhere, so that a single object with a single address stands
// for each identifier in the whole program. KoviCoClass depends on such objects outliving it,
// since it keeps pointers to identifiers and not copies.
extern const CLSID CLSID_KoviSession;
extern const CLSID CLSID_KoviFile;
extern const CLSID CLSID_KoviConnection;
extern const CLSID CLSID_KoviSymbolicLink;

// An interface identifier stands for one fixed table layout. If slots or signatures change, the
// interface needs a new identifier, or programs built against the old table would call the wrong
// slot. IKoviSessionEvents has no class of its own among the four above, because the client's sink
// implements it and the session object calls it.
extern const IID IID_IKoviSession;
extern const IID IID_IKoviSessionEvents;
extern const IID IID_IKoviFile;
extern const IID IID_IKoviConnection;
extern const IID IID_IKoviSymbolicLink;

constexpr const wchar_t* KoviCoreLibName = L"KoviCoreLib";
constexpr const wchar_t* KoviCoreLibHelpString = L"KoviCore 1.0 Type Library";
// The version is held twice, as these two numbers and as text in the help string. A change here
// must be made in KoviCoreLibHelpString too; now 1 and 0 match the "1.0" written there.
constexpr WORD KoviCoreLibMajorVersion = 1;
constexpr WORD KoviCoreLibMinorVersion = 0;

// The library's classes, as a registration writes them.
struct KoviCoClass {
    // An entry owns nothing: strings and identifiers are held by pointer and must live as long as
    // the list. String literals and the identifiers declared above do. KoviCoreLibClasses returns
    // a reference to a constant list, so a caller that wants to alter an entry has to copy it
    // first.
    const wchar_t* name;
    const CLSID* clsid;
    // The interface a client gets when it uses the class without naming one, as scripting
    // languages do. It has to be dispatch-based for them, which the interfaces below are, since
    // they derive from IDispatch.
    const IID* defaultInterface;
    // The events interface, or null.
    const IID* defaultSource;
    const wchar_t* helpString;
};
// KoviSession, KoviFile, KoviConnection, KoviSymbolicLink, in that order.
const std::vector<KoviCoClass>& KoviCoreLibClasses();

// ---- enumerations -------------------------------------------------------------------------------

enum SessionStatus : LONG {
    // Read through the session's Status property and sent with OnSessionStatus, both times as
    // VT_I4, so a client sees the bare number. Existing values must keep their numbers, and a new
    // state goes at the end, as 19. Zero is a real state, so a zero-initialised variable already
    // reads as SS_NOTLOGGEDIN.
    SS_NOTLOGGEDIN = 0,
    SS_LOADING = 1,
    SS_SYNCING = 2,
    SS_SYNCED = 3,
    SS_PAUSED = 4,
    SS_OFFLINE = 5,
    SS_PAYMENT_REQUIRED = 6,
    SS_NO_SPACE = 7,
    // These states and the KOVI_E_* codes are numbered apart even where the names agree:
    // SS_LOGIN_INVALID is 8 while KOVI_E_LOGIN_INVALID ends in 0x8001, and SS_TIMEOUT is 16 while
    // KOVI_E_TIMEOUT ends in 0x8007. Going from one to the other takes a case for each value, not
    // arithmetic.
    SS_LOGIN_INVALID = 8,
    SS_ACCOUNT_LOCKED = 9,
    SS_SERVICE_UNAVAILABLE = 10,
    SS_UPDATE_SOFTWARE = 11,
    SS_PERMISSION_DENIED = 12,
    SS_NOT_FOUND = 13,
    SS_NO_CONNECTION = 14,
    SS_BAD_NAME = 15,
    SS_TIMEOUT = 16,
    SS_NO_SESSION = 17,
    // There is no count member here, unlike in the next enumeration, so a range check has to name
    // SS_SHUTDOWN as its upper end and must be changed when a state is added.
    SS_SHUTDOWN = 18,
};

// Keys of ClientParam; the last member is the count.
enum ClientParamType : LONG {
    // The key is the first argument of the session's ClientParam property, and the text comes back
    // through the second. Automation passes the key as VT_I4, so the enumeration type does not
    // keep out numbers that have no member.
    COMMON_NAME = 0,
    DAV_URL = 1,
    HELP_URL = 2,
    HOME_URL = 3,
    LOGINHELP_URL = 4,
    SIGNUP_URL = 5,
    DOWNLOAD_URL = 6,
    SEND_URL = 7,
    LINK_URL = 8,
    EMBED_URL = 9,
    MYACCOUNT_URL = 10,
    VIEW_FILE_URL = 11,
    VIEW_FOLDER_URL = 12,
    CLIENTUPDATE64_URL = 13,
    CLIENTUPDATE32_URL = 14,
    ERROR_REPORT_PATH = 15,
    GETTING_STARTED_URL = 16,
    STATUS_URL = 17,
    SOAP_URL = 18,
    // Valid keys are 0 to 18. The underlying type is signed, so a range check needs both ends: -1
    // is below PARAMTYPE_SIZE and still no key. A new key takes the value 19 and moves this one to
    // 20; inserting it earlier would shift the keys that built clients already use.
    PARAMTYPE_SIZE = 19,
};

// The session has a property of the same name as this type. Its rows at slots 40 and 41 therefore
// write ::ProxySetting, so that the name is looked up at global scope and not inside the
// interface.
enum ProxySetting : LONG {
    PS_AUTOMATIC_DETECT = 0,
    PS_DIRECT_CONNECTION = 1,
    PS_USE_PROXY = 2,
    // Not a setting but the bound for a range check: 0 to 2 are valid, and 3 must not be stored or
    // sent.
    PS_COUNT = 3,
};

// Carries only the mode. The amount that belongs to CACHEDEFAULT_CACHELIMIT is a separate 64-bit
// property, CacheDefaultLimit, so changing both takes two calls and there can be a moment when the
// new mode stands beside the old limit.
enum CacheDefaultSetting : LONG {
    CACHEDEFAULT_NOCACHE = 0,
    CACHEDEFAULT_CACHEALL = 1,
    CACHEDEFAULT_CACHELIMIT = 2,
    CACHEDEFAULT_COUNT = 3,
};

// Bit flags, combined by OR.
enum EventPreferenceType : LONG {
    // In C++ the OR of two members is an integer, so it needs a cast back to EventPreferenceType
    // before it can be passed to the EventPreference property. SESSION with STORAGE is 1 | 4 = 5,
    // and the three together are 7. The property takes a cookie beside the flags and has no Get
    // row, so a client must remember what it set.
    EVENTPREFERENCE_SESSION = 1,
    EVENTPREFERENCE_LOCAL = 2,
    // The next free bit is 8. The values 3, 5, 6 and 7 are already combinations of these three
    // flags.
    EVENTPREFERENCE_STORAGE = 4,
};

// Sent by two events, OnUpdateStorageProgress and OnLocalStateChanged. Zero is the unknown action,
// so a variable that was merely zeroed does not pass for a creation.
enum SyncActionType : LONG {
    ACTION_TYPE_UNKNOWN = 0,
    ACTION_TYPE_CREATE = 1,
    ACTION_TYPE_UPDATE = 2,
    ACTION_TYPE_DELETE = 3,
    ACTION_TYPE_MOVE = 4,
};

// Sent beside the action type in OnUpdateStorageProgress. The numbers are not a scale: a test such
// as status >= 2 would put completed, failed, conflict, ignored, cancelled, locked and refresh
// together, so compare with single members.
enum SyncActionStatus : LONG {
    ACTION_STATUS_PENDING = 0,
    ACTION_STATUS_STARTED = 1,
    ACTION_STATUS_COMPLETED = 2,
    ACTION_STATUS_FAILED = 3,
    ACTION_STATUS_CONFLICT = 4,
    ACTION_STATUS_IGNORED = 5,
    ACTION_STATUS_CANCELLED = 6,
    ACTION_STATUS_LOCKED = 7,
    ACTION_STATUS_REFRESH = 8,
};

// A file reports this three times, through PathSyncState, ModifySyncState and DeleteSyncState, so
// it can be up to date in one respect and in conflict in another. The progress event carries a
// fourth use, the direction of the action it reports.
enum DirtyDirection : LONG {
    UP_TO_DATE = 0,
    REMOTE_TO_LOCAL = 1,
    LOCAL_TO_REMOTE = 2,
    // The members have no prefix although they are global, so a second global enumerator called
    // CONFLICT in the same source file would not compile.
    CONFLICT = 3,
};

// The argument of ResolveModifiedConflict and of ResolvePathConflict, which are separate methods,
// so each kind of conflict is given its own choice. Zero is RESOLVE_LOCAL and not a neutral value:
// a variable left at zero has already picked a side.
enum ConflictResolution : LONG {
    RESOLVE_LOCAL = 0,
    RESOLVE_REMOTE = 1,
    RESOLVE_LATEST = 2,
    RESOLVE_EARLIEST = 3,
};

// The single state that a file's SyncState property gives, next to the three directions above. The
// two enumerations are not interchangeable: 2 is SYNCSTATUS_SYNCING here and LOCAL_TO_REMOTE
// there, and only 3 names a conflict in both.
enum SyncStatus : LONG {
    SYNCSTATUS_NOSYNC = 0,
    SYNCSTATUS_SYNCED = 1,
    SYNCSTATUS_SYNCING = 2,
    SYNCSTATUS_CONFLICT = 3,
};

// Result codes of the session, file and folder-link objects (help string
// "KoviCoreLibReturnCode enum"): failures of the interface facility, codes 0x8001 to 0x8012.
enum KoviCoreLibReturnCode : HRESULT {
    // Taken apart, 0x80048001 is the failure bit 0x80000000, facility 4 (FACILITY_ITF) in the
    // upper word, and code 0x8001. The cast is needed because the literal is unsigned and above
    // 0x7FFFFFFF, so it cannot become a signed HRESULT enumerator without one. Codes of this
    // facility have meaning only together with the interface that returned them.
    KOVI_E_LOGIN_INVALID = static_cast<HRESULT>(0x80048001u),
    KOVI_E_ACCOUNT_LOCKED = static_cast<HRESULT>(0x80048002u),
    KOVI_E_SERVICE_UNAVAILABLE = static_cast<HRESULT>(0x80048003u),
    KOVI_E_UPDATE_SOFTWARE = static_cast<HRESULT>(0x80048004u),
    KOVI_E_PERMISSION_DENIED = static_cast<HRESULT>(0x80048005u),
    KOVI_E_NO_CONNECTION = static_cast<HRESULT>(0x80048006u),
    KOVI_E_TIMEOUT = static_cast<HRESULT>(0x80048007u),
    KOVI_E_NO_USERNAME = static_cast<HRESULT>(0x80048008u),
    KOVI_E_NO_PASSWORD = static_cast<HRESULT>(0x80048009u),
    KOVI_E_DRIVE_ERROR = static_cast<HRESULT>(0x8004800Au),
    KOVI_E_PAYMENT_REQUIRED = static_cast<HRESULT>(0x8004800Bu),
    KOVI_E_NO_SESSION = static_cast<HRESULT>(0x8004800Cu),
    KOVI_E_SYMLINK_LOCALEXIST = static_cast<HRESULT>(0x8004800Du),
    KOVI_E_SYMLINK_REMOTEEXIST = static_cast<HRESULT>(0x8004800Eu),
    KOVI_E_SYMLINK_NOTEXIST = static_cast<HRESULT>(0x8004800Fu),
    // The codes count in hexadecimal, so 0x8010 follows 0x800F directly and is the sixteenth code,
    // and 0x8012 below is the eighteenth. A new one would be 0x80048013.
    KOVI_E_SYMLINK_BADPATH = static_cast<HRESULT>(0x80048010u),
    KOVI_E_SYMLINK_FAILED = static_cast<HRESULT>(0x80048011u),
    KOVI_E_FILE_NOTEXISTS = static_cast<HRESULT>(0x80048012u),
};

// The text of a result code: the meaning of a KOVI_E_* code, the runtime's text of any other.
std::wstring KoviCoreLibErrorMessage(HRESULT result);

// ---- interfaces ---------------------------------------------------------------------------------
// Columns: slot, dispatch identifier, kind, name, C++ parameters, their names, descriptions
// (Platform/Com/InterfaceMacros.h). Slots 0 to 6 are IUnknown's and IDispatch's.

#define KOVI_IKOVISESSION_MEMBERS(X)                                                               \
    X(7, 1, Get, LoggedIn, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"LoggedIn")))           \
    X(8, 1, Put, LoggedIn, (VARIANT_BOOL value), (value), (In(VT_BOOL)))                             \
    X(9, 2, Get, Online, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"Online")))               \
    X(10, 2, Put, Online, (VARIANT_BOOL value), (value), (In(VT_BOOL)))                              \
    X(11, 3, Get, WebServiceUrl, (BSTR* value), (value), (Retval(VT_BSTR, L"url")))                  \
    X(12, 3, Put, WebServiceUrl, (BSTR value), (value), (In(VT_BSTR)))                               \
    X(13, 4, Get, LocalRoot, (BSTR* value), (value), (Retval(VT_BSTR, L"path")))                     \
    X(14, 4, Put, LocalRoot, (BSTR value), (value), (In(VT_BSTR)))                                   \
    X(15, 5, Get, Username, (BSTR* value), (value), (Retval(VT_BSTR, L"Username")))                  \
    X(16, 5, Put, Username, (BSTR value), (value), (In(VT_BSTR)))                                    \
    X(17, 6, Put, Password, (BSTR value), (value), (In(VT_BSTR)))                                    \
    X(18, 7, Get, UserId, (BSTR* value), (value), (Retval(VT_BSTR, L"UserId")))                      \
    X(19, 8, Get, AuthToken, (BSTR* value), (value), (Retval(VT_BSTR, L"token")))                    \
    X(20, 9, Get, ClientParam, (ClientParamType key, BSTR* value), (key, value),                    \
      (In(VT_I4, L"key"), Retval(VT_BSTR, L"value")))                                              \
    X(21, 10, Get, AvailableDrives, (SAFEARRAY* value), (value), (Retval(VT_ARRAY | VT_BSTR, L"drives"))) \
    X(22, 11, Get, ShareDrive, (BSTR* value), (value), (Retval(VT_BSTR, L"drive")))                  \
    X(23, 11, Put, ShareDrive, (BSTR value), (value), (In(VT_BSTR)))                                 \
    X(24, 12, Get, ShareLabel, (BSTR* value), (value), (Retval(VT_BSTR, L"label")))                  \
    X(25, 12, Put, ShareLabel, (BSTR value), (value), (In(VT_BSTR)))                                 \
    X(26, 13, Get, ShareIcon, (BSTR* value), (value), (Retval(VT_BSTR, L"icon")))                    \
    X(27, 13, Put, ShareIcon, (BSTR value), (value), (In(VT_BSTR)))                                  \
    X(28, 14, Get, Status, (SessionStatus* value), (value), (Retval(VT_I4, L"Status")))              \
    X(29, 15, Get, FileById, (BSTR fileId, VARIANT* file), (fileId, file),                          \
      (In(VT_BSTR, L"fileId"), Retval(VT_VARIANT, L"file")))                                        \
    X(30, 16, Get, FileByPath, (BSTR path, VARIANT* file), (path, file),                            \
      (In(VT_BSTR, L"path"), Retval(VT_VARIANT, L"file")))                                          \
    X(31, 17, Get, Conflicts, (BSTR rootPath, VARIANT_BOOL recurse, SAFEARRAY* value),              \
      (rootPath, recurse, value),                                                                  \
      (In(VT_BSTR, L"rootPath"), In(VT_BOOL, L"recurse"), Retval(VT_ARRAY | VT_VARIANT, L"Conflicts"))) \
    X(32, 18, Get, Dirty, (SAFEARRAY* value), (value), (Retval(VT_ARRAY | VT_VARIANT, L"Dirty")))    \
    X(33, 19, Get, RootFile, (VARIANT* value), (value), (Retval(VT_VARIANT, L"RootFile")))           \
    X(34, 20, Method, LoadJournal, (), (), ())                                                     \
    X(35, 21, Get, Syncing, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"Syncing")))           \
    X(36, 21, Put, Syncing, (VARIANT_BOOL value), (value), (In(VT_BOOL)))                            \
    X(37, 22, Get, UploadTxfrRate, (LONG* value), (value), (Retval(VT_I4, L"bytesSec")))             \
    X(38, 23, Get, DownloadTxfrRate, (LONG* value), (value), (Retval(VT_I4, L"bytesSec")))           \
    X(39, 26, Get, NetworkAvailable, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"available"))) \
    X(40, 27, Get, ProxySetting, (::ProxySetting* value), (value), (Retval(VT_I4, L"ProxySetting"))) \
    X(41, 27, Put, ProxySetting, (::ProxySetting value), (value), (In(VT_I4)))                       \
    X(42, 28, Get, ProxyHost, (BSTR* value), (value), (Retval(VT_BSTR, L"ProxyHost")))               \
    X(43, 28, Put, ProxyHost, (BSTR value), (value), (In(VT_BSTR)))                                  \
    X(44, 29, Get, ProxyPort, (UINT* value), (value), (Retval(VT_UINT, L"ProxyPort")))               \
    X(45, 29, Put, ProxyPort, (UINT value), (value), (In(VT_UINT)))                                  \
    X(46, 30, Method, SymbolicLinkCreate, (BSTR remotePath, BSTR localPath, VARIANT* link),         \
      (remotePath, localPath, link),                                                               \
      (In(VT_BSTR, L"remotePath"), In(VT_BSTR, L"localPath"), Retval(VT_VARIANT, L"link")))         \
    X(47, 31, Get, SymbolicLinks, (SAFEARRAY* value), (value), (Retval(VT_ARRAY | VT_VARIANT, L"Dirty"))) \
    X(48, 32, Get, SymbolicLinkByHandle, (LONG handle, VARIANT* link), (handle, link),              \
      (In(VT_I4, L"handle"), Retval(VT_VARIANT, L"link")))                                          \
    X(49, 33, Get, SymbolicLinkByLocalPath, (BSTR localPath, VARIANT* link), (localPath, link),     \
      (In(VT_BSTR, L"localPath"), Retval(VT_VARIANT, L"link")))                                     \
    X(50, 34, Get, SymbolicLinkByRemotePath, (BSTR remotePath, VARIANT* link), (remotePath, link),  \
      (In(VT_BSTR, L"remotePath"), Retval(VT_VARIANT, L"link")))                                    \
    X(51, 35, Get, CompileTime, (VARIANT* value), (value), (Retval(VT_VARIANT, L"CompileTime")))     \
    X(52, 36, Get, CompileVersion, (BSTR* value), (value), (Retval(VT_BSTR, L"CompileVersion")))     \
    X(53, 37, Get, UploadLogs, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"upload")))         \
    X(54, 37, Put, UploadLogs, (VARIANT_BOOL value), (value), (In(VT_BOOL)))                         \
    X(55, 38, Get, CacheDefault, (CacheDefaultSetting* value), (value), (Retval(VT_I4, L"CacheDefault"))) \
    X(56, 38, Put, CacheDefault, (CacheDefaultSetting value), (value), (In(VT_I4)))                  \
    X(57, 39, Get, CacheDefaultLimit, (ULONGLONG* value), (value), (Retval(VT_UI8, L"CacheDefaultLimit"))) \
    X(58, 39, Put, CacheDefaultLimit, (ULONGLONG value), (value), (In(VT_UI8)))                      \
    X(59, 40, Get, UploadTxfrRateLimit, (ULONGLONG* value), (value), (Retval(VT_UI8, L"uploadLimit"))) \
    X(60, 40, Put, UploadTxfrRateLimit, (ULONGLONG value), (value), (In(VT_UI8)))                    \
    X(61, 41, Get, DownloadTxfrRateLimit, (ULONGLONG* value), (value), (Retval(VT_UI8, L"downloadLimit"))) \
    X(62, 41, Put, DownloadTxfrRateLimit, (ULONGLONG value), (value), (In(VT_UI8)))                  \
    X(63, 42, Get, WantOnline, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"WantOnline")))     \
    X(64, 43, Get, Progress, (SAFEARRAY* value), (value), (Retval(VT_ARRAY | VT_VARIANT, L"Progress"))) \
    X(65, 44, Get, StorageUpdatePending, (UINT limit, SAFEARRAY* value), (limit, value),           \
      (In(VT_UINT, L"limit"), Retval(VT_ARRAY | VT_VARIANT, L"pending")))                           \
    X(66, 45, Get, UpdatePending, (UINT limit, SAFEARRAY* value), (limit, value),                  \
      (In(VT_UINT, L"limit"), Retval(VT_ARRAY | VT_VARIANT, L"pending")))                           \
    X(67, 46, Put, EventPreference, (ULONG cookie, EventPreferenceType value), (cookie, value),     \
      (In(VT_UI4, L"cookie"), In(VT_I4)))                                                          \
    X(68, 47, Get, File, (ULONGLONG fileRef, VARIANT* file), (fileRef, file),                      \
      (In(VT_UI8, L"fileRef"), Retval(VT_VARIANT, L"file")))

// The byte counts and the rate are 64-bit values split into two ULONGs, low half first. To join
// them, widen before shifting: high 1 and low 16 make (1 << 32) + 16 = 4294967312. Progress is a
// signed 8-bit number. A sink called through Invoke finds the arguments in reverse order, so of
// the fifteen here remoteFullFilePath is at index 0 and file at index 14.
#define KOVI_IKOVISESSIONEVENTS_MEMBERS(X)                                                         \
    X(7, 1, Method, OnSessionStatus, (SessionStatus status), (status), (In(VT_I4, L"Status")))       \
    X(8, 2, Method, OnUpdateStorageProgress,                                                       \
      (VARIANT file, SyncActionType type, SyncActionStatus status, signed char progress, ULONG totalLow, \
       ULONG totalHigh, ULONG rateLow, ULONG rateHigh, ULONG doneLow, ULONG doneHigh, DirtyDirection direction, \
       BSTR localFilePath, BSTR remoteFilePath, BSTR localFullFilePath, BSTR remoteFullFilePath),  \
      (file, type, status, progress, totalLow, totalHigh, rateLow, rateHigh, doneLow, doneHigh, direction, \
       localFilePath, remoteFilePath, localFullFilePath, remoteFullFilePath),                      \
      (In(VT_VARIANT, L"file"), In(VT_I4, L"type"), In(VT_I4, L"Status"), In(VT_I1, L"Progress"),    \
       In(VT_UI4, L"totalLow"), In(VT_UI4, L"totalHigh"), In(VT_UI4, L"rateLow"), In(VT_UI4, L"rateHigh"), \
       In(VT_UI4, L"doneLow"), In(VT_UI4, L"doneHigh"), In(VT_I4, L"direction"),                      \
       In(VT_BSTR, L"localFilePath"), In(VT_BSTR, L"remoteFilePath"), In(VT_BSTR, L"localFullFilePath"), \
       In(VT_BSTR, L"remoteFullFilePath")))                                                         \
    X(9, 3, Method, OnServiceShutdown, (), (), ())                                                 \
    X(10, 4, Method, OnSymbolicLinkChanged, (), (), ())                                            \
    X(11, 5, Method, OnLocalStateChanged,                                                          \
      (SyncActionType type, BSTR oldLocalPath, BSTR oldLocalFullPath, BSTR newLocalPath),          \
      (type, oldLocalPath, oldLocalFullPath, newLocalPath),                                        \
      (In(VT_I4, L"type"), In(VT_BSTR, L"oldLocalPath"), In(VT_BSTR, L"oldLocalFullPath"),           \
       In(VT_BSTR, L"newLocalPath")))

// Each row states a parameter twice, as C++ and as a VARTYPE, and the two must agree, since
// marshalling goes by the description and the caller by the C++ signature. Sizes are split into
// low and high halves read by separate calls, so they are not one snapshot if the file changes in
// between. FileId and FileRef have the types that the session's FileById and File properties take.
#define KOVI_IKOVIFILE_MEMBERS(X)                                                                  \
    X(7, 1, Get, Cached, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"Cached")))               \
    X(8, 2, Get, WantCached, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"WantCached")))       \
    X(9, 2, Put, WantCached, (VARIANT_BOOL value), (value), (In(VT_BOOL)))                           \
    X(10, 3, Get, LocalPath, (BSTR* value), (value), (Retval(VT_BSTR, L"pVal")))                     \
    X(11, 4, Get, FullLocalPath, (BSTR* value), (value), (Retval(VT_BSTR, L"pVal")))                 \
    X(12, 5, Get, RemotePath, (BSTR* value), (value), (Retval(VT_BSTR, L"pVal")))                    \
    X(13, 6, Get, LocalCreatedTime, (VARIANT* value), (value), (Retval(VT_VARIANT, L"pVal")))        \
    X(14, 7, Get, RemoteCreatedTime, (VARIANT* value), (value), (Retval(VT_VARIANT, L"pVal")))       \
    X(15, 8, Get, LocalModifiedTime, (VARIANT* value), (value), (Retval(VT_VARIANT, L"pVal")))       \
    X(16, 9, Get, RemoteModifiedTime, (VARIANT* value), (value), (Retval(VT_VARIANT, L"pVal")))      \
    X(17, 10, Get, LocalDeletedTime, (VARIANT* value), (value), (Retval(VT_VARIANT, L"pVal")))       \
    X(18, 11, Get, RemoteDeletedTime, (VARIANT* value), (value), (Retval(VT_VARIANT, L"pVal")))      \
    X(19, 12, Get, LocalMovedTime, (VARIANT* value), (value), (Retval(VT_VARIANT, L"pVal")))         \
    X(20, 13, Get, RemoteMovedTime, (VARIANT* value), (value), (Retval(VT_VARIANT, L"pVal")))        \
    X(21, 14, Get, Children, (VARIANT_BOOL recurse, SAFEARRAY* value), (recurse, value),           \
      (In(VT_BOOL, L"recurse"), Retval(VT_ARRAY | VT_VARIANT, L"psaFiles")))                        \
    X(22, 15, Get, Parent, (VARIANT* value), (value), (Retval(VT_VARIANT, L"Parent")))               \
    X(23, 16, Get, Directory, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"pVal")))            \
    X(24, 17, Get, FileId, (BSTR* value), (value), (Retval(VT_BSTR, L"pVal")))                       \
    X(25, 18, Get, Handle, (LONG* value), (value), (Retval(VT_I4, L"pVal")))                         \
    X(26, 19, Get, PathSyncState, (DirtyDirection* value), (value), (Retval(VT_I4, L"state")))       \
    X(27, 20, Get, ModifySyncState, (DirtyDirection* value), (value), (Retval(VT_I4, L"state")))     \
    X(28, 21, Get, DeleteSyncState, (DirtyDirection* value), (value), (Retval(VT_I4, L"state")))     \
    X(29, 22, Method, ResolveModifiedConflict, (ConflictResolution resolution), (resolution),      \
      (In(VT_I4, L"resolution")))                                                                  \
    X(30, 23, Method, ResolvePathConflict, (ConflictResolution resolution), (resolution),          \
      (In(VT_I4, L"resolution")))                                                                  \
    X(31, 24, Get, LocalFileSizeLow, (ULONG* value), (value), (Retval(VT_UI4, L"low")))              \
    X(32, 25, Get, LocalFileSizeHigh, (ULONG* value), (value), (Retval(VT_UI4, L"high")))            \
    X(33, 26, Get, RemoteFileSizeLow, (ULONG* value), (value), (Retval(VT_UI4, L"low")))             \
    X(34, 27, Get, RemoteFileSizeHigh, (ULONG* value), (value), (Retval(VT_UI4, L"high")))           \
    X(35, 28, Method, CancelSync, (), (), ())                                                      \
    X(36, 29, Get, Alive, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"Alive")))               \
    X(37, 30, Get, Dirty, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"Dirty")))               \
    X(38, 31, Method, UpdateLocal, (VARIANT_BOOL recursive), (recursive), (In(VT_BOOL, L"recursive"))) \
    X(39, 32, Method, UpdateRemote, (VARIANT_BOOL recursive), (recursive), (In(VT_BOOL, L"recursive"))) \
    X(40, 33, Get, SymbolicLinkRoot, (VARIANT* value), (value), (Retval(VT_VARIANT, L"link")))       \
    X(41, 34, Get, SyncState, (SyncStatus* value), (value), (Retval(VT_I4, L"state")))               \
    X(42, 35, Get, InheritWantCached, (VARIANT_BOOL* value), (value), (Retval(VT_BOOL, L"InheritWantCached"))) \
    X(43, 35, Put, InheritWantCached, (VARIANT_BOOL value), (value), (In(VT_BOOL)))                  \
    X(44, 36, Get, FileRef, (ULONGLONG* value), (value), (Retval(VT_UI8, L"fileRef")))

// Success has two levels here. The HRESULT tells whether the call itself went through, while the
// first two methods also return a ULONG status that the caller must look at separately.
// GetConnection has two results, remoteName as Out and connected as Retval; a script receives the
// Retval one as the value of the call.
#define KOVI_IKOVICONNECTION_MEMBERS(X)                                                            \
    X(7, 1, Method, AddConnection, (VARIANT netResource, ULONG flags, ULONG* status),              \
      (netResource, flags, status),                                                                \
      (In(VT_VARIANT, L"netResource"), In(VT_UI4, L"flags"), Retval(VT_UI4, L"Status")))             \
    X(8, 2, Method, CancelConnection, (BSTR connectionName, VARIANT_BOOL forceCancel, ULONG* status), \
      (connectionName, forceCancel, status),                                                       \
      (In(VT_BSTR, L"connectionName"), In(VT_BOOL, L"forceCancel"), Retval(VT_UI4, L"Status")))      \
    X(9, 3, Method, GetConnection, (BSTR localName, BSTR* remoteName, VARIANT_BOOL* connected),    \
      (localName, remoteName, connected),                                                          \
      (In(VT_BSTR, L"localName"), Out(VT_BSTR, L"remoteName"), Retval(VT_BOOL, L"connected")))

// The session has rows to create, list and look up links but none to remove one, so removal goes
// through Unlink on the link itself. Handle has the type that the session's SymbolicLinkByHandle
// takes.
#define KOVI_IKOVISYMBOLICLINK_MEMBERS(X)                                                          \
    X(7, 1, Get, LocalPath, (BSTR* value), (value), (Retval(VT_BSTR, L"pVal")))                      \
    X(8, 2, Get, RemotePath, (BSTR* value), (value), (Retval(VT_BSTR, L"pVal")))                     \
    X(9, 3, Get, Handle, (LONG* value), (value), (Retval(VT_I4, L"pVal")))                           \
    X(10, 4, Method, Unlink, (), (), ())

// Dual, non-extensible.
struct IKoviSession : IDispatch {
    // Row order is table order, so a new member goes after slot 68 and never between two rows.
    // Dispatch identifiers are separate from slots: a Get and its Put share one, as slots 7 and 8
    // share 1, and the numbers jump from 23 to 26 between slots 38 and 39. Password has only a Put
    // row, so a client cannot read it back. VARIANT_BOOL values are -1 for true and 0 for false,
    // so test them against VARIANT_FALSE and not against 1.
    COM_INTERFACE(IKoviSession, IID_IKoviSession)
    KOVI_IKOVISESSION_MEMBERS(COM_DECLARE_MEMBER)
};

// The events of the session object; dual (a sink is called through Invoke and through its
// slots 7 to 11), extensible.
struct IKoviSessionEvents : IDispatch {
    // Here the client holds the table and the session object calls into it. A sixth event would be
    // called at slot 12, beyond the end of the table of a sink built for five. A sink that keeps a
    // string after the call has to copy it, because the caller owns In arguments and may free them
    // on return.
    COM_INTERFACE(IKoviSessionEvents, IID_IKoviSessionEvents)
    KOVI_IKOVISESSIONEVENTS_MEMBERS(COM_DECLARE_MEMBER)
};

// The session's lookups, and Children and Parent here, return VARIANTs and not typed pointers. A
// C++ caller has to check the VARIANT's type and query for this interface, and it must clear the
// VARIANT afterwards, because an out value belongs to the caller.
struct IKoviFile : IDispatch {
    COM_INTERFACE(IKoviFile, IID_IKoviFile)
    KOVI_IKOVIFILE_MEMBERS(COM_DECLARE_MEMBER)
};

// Stands apart from the session: no row of the other tables returns one, so a client creates it
// through its own class, CLSID_KoviConnection.
struct IKoviConnection : IDispatch {
    COM_INTERFACE(IKoviConnection, IID_IKoviConnection)
    KOVI_IKOVICONNECTION_MEMBERS(COM_DECLARE_MEMBER)
};

struct IKoviSymbolicLink : IDispatch {
    COM_INTERFACE(IKoviSymbolicLink, IID_IKoviSymbolicLink)
    KOVI_IKOVISYMBOLICLINK_MEMBERS(COM_DECLARE_MEMBER)
};
