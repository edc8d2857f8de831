#pragma once
// The online storage as a Sync::Storage, spoken to over WebDAV. Every operation is one HTTP
// exchange on a new connection (HttpRequest), so operations of many threads share nothing but the
// server clock offset and the root-name map.
//
// Failures reach callers as Sync::EStorage members: a reply status through one table
// (checkStatus), a transport failure through one translation (translateFailures). Neither
// retries: retrying is the engine's decision.

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "KoviCore/Remote/HttpRequest.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"
#include "Platform/Win32/Types.h"

namespace Sync {

class RemoteStorage : public Storage {
public:
    // The open remote file (ranged GET, PUT, SIGNATURE, DELTA, FILEPATCH), defined in
    // RemoteFile.h. OpenFileObject builds it with
    //   RemoteFile(boost::shared_ptr<RemoteStorage> owner, const KoviUtils::UnixPath& path,
    //              DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
    //              PosixReadOnly posixReadOnly, const KoviUtils::Timestamp& newModified,
    //              const KoviUtils::Timestamp& expectedModified)
    struct RemoteFile;

    // Root name (a one-element storage path) to the server path it stands for.
    using RootPathMap = std::map<KoviUtils::UnixPath, std::wstring>;

    // The read timeout of every request until the session sets its own.
    static constexpr std::int32_t DefaultRequestTimeout = 30000;
    // The error code HttpRequest gives a read that timed out (boost::system::system_error).
    static constexpr int TimedOutErrorValue = 9938;
    // Sent as "X-ClientVer" and "User-Agent".
    static constexpr const char* ClientVersion = "WinClient 2.2.0.3";

    static boost::shared_ptr<RemoteStorage> New(const std::wstring& baseUrl, const std::wstring& userName,
                                                const std::wstring& password, const std::wstring& clientId);
    ~RemoteStorage() override;

    // --- Sync::Storage ---

    // The label of the mapped drive; empty until the session writes `location`.
    std::wstring GetLocation() override;
    // "WebDAV".
    std::wstring GetTypeName() override;
    // Local time plus the server clock offset, measured first when none is known.
    KoviUtils::Timestamp GetCurrentTime() override;
    // The server path: "/" for the root, a registered root name replaced by its remote path,
    // otherwise "/" + the path's text. Not escaped: HttpRequest escapes it on the request line.
    std::wstring ToStoragePath(const KoviUtils::UnixPath& path) override;
    // PROPFIND Depth 0: NotExists unless the reply holds exactly one response.
    FileProps GetFileProps(const KoviUtils::UnixPath& path) override;
    // PROPFIND Depth "1,noroot"; the root's listing also carries the registered root names.
    void GetFileProps(const KoviUtils::UnixPath& path, Listing& listing) override;
    // PROPPATCH of the times that are set; a missing path is not an error.
    void SetFileTimes(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& created,
                      const KoviUtils::Timestamp& modified) override;
    // The server keeps no attributes: does nothing.
    void SetFileAttributesW(const KoviUtils::UnixPath& path, bool readOnly, bool hidden, bool archive) override;
    // PROPPATCH of the last-access time alone, to GetCurrentTime.
    void Touch(const KoviUtils::UnixPath& path) override;
    // HEAD: false for 404.
    bool FileObjectExists(const KoviUtils::UnixPath& path) override;
    // MKCOL; an existing collection (405) is not an error. The reply's "X-Varqo-Obj-Id", when
    // present, becomes props.id.
    void CreateDirectoryW(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time,
                          FileProps& props) override;
    void CreateDirectoryW(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    // DELETE with "If-Empty: 1"; a set time sends "If-Unmodified-Since". The root is never
    // deleted (nothing is sent); 404 and 405 end quietly.
    void DeleteFileObject(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    // MOVE; errors carry the destination as their destination path.
    void MoveFileObject(const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination, bool replace,
                        const KoviUtils::Timestamp& newModified,
                        const KoviUtils::Timestamp& expectedModified) override;
    // A RemoteFile; nothing is sent.
    boost::shared_ptr<File> OpenFileObject(const KoviUtils::UnixPath& path, DWORD desiredAccess, DWORD shareMode,
                                           DWORD creationDisposition, PosixReadOnly posixReadOnly,
                                           const KoviUtils::Timestamp& newModified,
                                           const KoviUtils::Timestamp& expectedModified) override;

    // --- Beyond the storage interface ---

    // A copy of baseUrl.
    std::wstring url() const;

    // The server's current time. Measures the offset first (OPTIONS "/", its "Date") when none
    // is known or `force` is set; a failed measurement keeps the old offset. A thread
    // interruption passes.
    KoviUtils::Timestamp GetServerOffset(bool force);

    // An empty name or remote path changes nothing; a name registered again is replaced.
    void AddRootPath(const std::wstring& remotePath, const KoviUtils::UnixPath& rootName);
    void RemoveRootPath(const KoviUtils::UnixPath& rootName);
    RootPathMap rootPaths();
    // Empty when the name is not registered.
    std::wstring lookupRootPath(const KoviUtils::UnixPath& rootName);

    // One PROPFIND of the path, its responses added to `listing` by name. Depth: self and
    // children "1", self "0", children "1,noroot"; neither throws std::invalid_argument before
    // anything is sent. A children-only listing never holds the folder itself, also from a
    // server that ignores "noroot".
    void FindFileProps(const KoviUtils::UnixPath& path, Listing& listing, bool includeSelf, bool includeChildren);

    // --- The request builder and the status table, shared with RemoteFile ---

    // A connected request to the base URL (through the proxy when one is set) with the
    // credentials and the headers common to every request. Throws what HttpRequest::create
    // throws: run it inside translateFailures.
    boost::shared_ptr<HttpRequest> newRequest();
    // "http://host:port" of the proxy, empty when none is set; an HTTP proxy also for https.
    std::string proxyUrl() const;

    // Returns when `status` is in `accepted` or 200-207; otherwise throws the storage error of
    // the status (code = status, description = the reason text widened byte by byte) stamped
    // with `at`.
    static void checkStatus(const std::string& reason, const KoviUtils::UnixPath& sourcePath,
                            const KoviUtils::UnixPath& destPath, const KoviUtils::CodeLocation& at,
                            std::int32_t status, std::initializer_list<std::int32_t> accepted = {});

    // Call from inside a catch block only: rethrows the exception being handled as the storage
    // operations report it: thread interruption and KoviException unchanged; a timed-out read
    // as EStorage::TimedOut; other system errors and std::exception as KoviException; anything
    // else EStorage::Critical "Unknown exception". Stamped with `at`.
    [[noreturn]] static void rethrowTranslated(const KoviUtils::CodeLocation& at);

    // Runs `work` and translates what it throws (rethrowTranslated).
    template <class Work>
    static decltype(auto) translateFailures(const KoviUtils::CodeLocation& at, Work&& work)
    {
        try {
            return std::forward<Work>(work)();
        } catch (...) {
            rethrowTranslated(at);
        }
    }

    // The HTTP date of a time ("Fri, 02 Jan 1970 00:00:00 GMT").
    static std::string httpDate(const KoviUtils::Timestamp& time);
    // Sets the header to the HTTP date of the time; a time that is not set sends no header.
    static void setTimeHeader(HttpRequest& request, const std::string& name, const KoviUtils::Timestamp& time);

    // --- Written by the session before the storage is used; read without a lock ---

    std::wstring baseUrl;
    std::wstring userName;
    std::wstring password;
    std::wstring proxyHost;
    std::uint16_t proxyPort = 0;
    std::wstring clientId;
    std::wstring location;
    std::int32_t requestTimeout = DefaultRequestTimeout;
    // Server time minus local time in 100 ns units; 0: not measured yet.
    std::atomic<std::int64_t> serverOffset{0};

protected:
    RemoteStorage(const std::wstring& baseUrl, const std::wstring& userName, const std::wstring& password,
                  const std::wstring& clientId);

private:
    void setFileTimes(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& created,
                      const KoviUtils::Timestamp& accessed, const KoviUtils::Timestamp& modified);
    void measureServerOffset();

    // The build time as an HTTP date, made once.
    std::string compileTime_;
    // Held while the offset is measured, so that one measurement runs at a time.
    boost::recursive_mutex offsetLock_;
    boost::recursive_mutex rootPathLock_;
    RootPathMap rootPathMap_;
};

} // namespace Sync
