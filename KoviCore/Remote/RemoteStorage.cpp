/*
 * Turns storage calls into WebDAV requests and their replies into storage results or errors. A
 * typical operation runs inside translateFailures: it takes a prepared request from newRequest,
 * maps its path with ToStoragePath, sends, and lets checkStatus decide whether the reply's status
 * is a failure. Two pieces of shared state outlive a request, each behind its own lock: the map
 * from root names to server paths, which steers every mapped path, and the server clock offset,
 * which Touch needs for its time. The connection settings are plain fields read without a lock, so
 * they have to be in place before the first request.
 */
#include "KoviCore/Remote/RemoteStorage.h"

#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <exception>

#include "KoviCore/Remote/RemoteFile.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/UrlEscape.h"
#include "Platform/Win32/Strings.h"

namespace Sync {

using KoviUtils::CodeLocation;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

namespace {

// The namespace the server reads the three Win32 file times of a PROPPATCH from.
const char* const FileTimesNamespace = "urn:kovi:win32-file-times";

// The status line's text after the code, without the separating blank and the line end.
std::wstring reasonText(const std::string& reason)
{
    std::string text = reason;
    const std::size_t first = text.find_first_not_of(' ');
    // A reason of blanks alone finds no first character and is erased whole; " Not Found\r\n" ends
    // as "Not Found" once the loop below has run.
    text.erase(0, first == std::string::npos ? text.size() : first);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return Platform::WidenBytes(text);
}

// An empty list accepts nothing, which leaves the decision to the 200-207 range in checkStatus.
bool accepts(std::initializer_list<std::int32_t> accepted, std::int32_t status)
{
    return std::find(accepted.begin(), accepted.end(), status) != accepted.end();
}

bool isTimedOut(const boost::system::system_error& error)
{
    // The first test compares the bare number, whatever the error's category; the second catches a
    // timeout reported by the system under its own code.
    return error.code().value() == RemoteStorage::TimedOutErrorValue ||
           error.code() == boost::system::errc::timed_out;
}

} // namespace

boost::shared_ptr<RemoteStorage> RemoteStorage::New(const std::wstring& baseUrl, const std::wstring& userName,
                                                    const std::wstring& password, const std::wstring& clientId)
{
    // The constructor is protected; a local subclass lets make_shared reach it.
    struct Made : RemoteStorage {
        Made(const std::wstring& u, const std::wstring& n, const std::wstring& p, const std::wstring& c)
            : RemoteStorage(u, n, p, c)
        {
        }
    };
    // The object must be born inside a shared_ptr, because OpenFileObject calls shared_from_this
    // to hand each file a share of its storage.
    return boost::make_shared<Made>(baseUrl, userName, password, clientId);
}

RemoteStorage::RemoteStorage(const std::wstring& baseUrl, const std::wstring& userName,
                             const std::wstring& password, const std::wstring& clientId)
    : baseUrl(baseUrl)
    , userName(userName)
    , password(password)
    , clientId(clientId)
{
    // Through a Timestamp so that the day name is the build day's, not the field left 0.
    try {
        compileTime_ = httpDate(Timestamp(Timestamp::fromCompileTime()));
    } catch (const KoviException&) {
        // The fallback formats the fields as they are, so the header still carries a date when the
        // conversion throws; the constructor does not fail for it.
        compileTime_ = Timestamp::toHttp(Timestamp::fromCompileTime());
    }
}

RemoteStorage::~RemoteStorage() = default;

// --- Request builder and status table ---

std::string RemoteStorage::proxyUrl() const
{
    if (proxyHost.empty())
        return {};
    return "http://" + Platform::WideToUtf8(proxyHost) + ":" + std::to_string(proxyPort);
}

boost::shared_ptr<HttpRequest> RemoteStorage::newRequest()
{
    // The settings are read afresh for each request, so a changed timeout or proxy applies from
    // the next request on and not to one already made.
    boost::shared_ptr<HttpRequest> request =
        HttpRequest::create(Platform::WideToUtf8(baseUrl), proxyUrl(), requestTimeout);
    request->setCredentials(userName, password);
    // Each request has a connection of its own, so the server is told not to keep it open for
    // another.
    request->setHeader("Connection", "close");
    request->setHeader("X-ClientVer", ClientVersion);
    request->setHeader("X-Varqo-ClientId", Platform::WideToUtf8(clientId));
    request->setHeader("Accept", "*/*");
    request->setHeader("Pragma", "no-cache");
    request->setHeader("Cache-Control", "no-cache");
    // Asks a WebDAV server for the stored source of a resource and not for the output of
    // processing it.
    request->setHeader("Translate", "f");
    request->setHeader("X-ClientCompileTime", compileTime_);
    request->setHeader("User-Agent", ClientVersion);
    return request;
}

void RemoteStorage::checkStatus(const std::string& reason, const UnixPath& sourcePath, const UnixPath& destPath,
                                const CodeLocation& at, std::int32_t status,
                                std::initializer_list<std::int32_t> accepted)
{
    // The caller's list is looked at first, so a code such as 404 passes for one operation and
    // throws for another. A caller that lists a failure code has to look at the status itself if
    // the difference matters to it.
    if (accepts(accepted, status) || (status >= 200 && status <= 207))
        return;
    const std::wstring description = reasonText(reason);
    switch (status) {
    case 401:
        throw withLocation(EStorage::AccessDenied(status, sourcePath, destPath, description), at);
    case 402:
        throw withLocation(EStorage::PaymentRequired(status, sourcePath, destPath, description), at);
    // 412 is the answer to a failed If-Unmodified-Since, so a delete or move refused because the
    // object has changed arrives as InvalidState.
    case 403:
    case 405:
    case 409:
    case 412:
    case 416:
        throw withLocation(EStorage::InvalidState(status, sourcePath, destPath, description), at);
    case 404:
        throw withLocation(EStorage::NotExists(status, sourcePath, destPath, description), at);
    case 423:
        throw withLocation(EStorage::FileLocked(status, sourcePath, destPath, description), at);
    case 507:
        throw withLocation(EStorage::NoSpace(status, sourcePath, destPath, description), at);
    // Takes whatever is not named above, redirects and server errors such as 500 included.
    default:
        throw withLocation(EStorage::Critical(status, sourcePath, destPath, description), at);
    }
}

void RemoteStorage::rethrowTranslated(const CodeLocation& at)
{
    try {
        // Throws the exception in flight once more so that the clauses below can sort it by type.
        // With no exception being handled, this statement would end the program.
        throw;
    } catch (const boost::thread_interrupted&) {
        // Needs its own clause: thread_interrupted is not a std::exception, so the last clause
        // would turn a stop request into a Critical error.
        throw;
    } catch (const KoviException&) {
        // Errors from checkStatus come through here with the location it stamped; `at` is not
        // applied to them.
        throw;
    } catch (const boost::system::system_error& error) {
        // This clause has to stand before the one for std::exception, from which system_error
        // derives. Both forms of timeout leave with the same code, 9938.
        if (isTimedOut(error))
            throw withLocation(EStorage::TimedOut(TimedOutErrorValue), at);
        throw withLocation(KoviException::fromSystemError(error), at);
    } catch (const std::exception& error) {
        throw withLocation(KoviException::fromStdException(error), at);
    } catch (...) {
        throw withLocation(EStorage::Critical(0, UnixPath(), UnixPath(), L"Unknown exception"), at);
    }
}

std::string RemoteStorage::httpDate(const Timestamp& time)
{
    return Timestamp::toHttp(time.toSystemTime());
}

void RemoteStorage::setTimeHeader(HttpRequest& request, const std::string& name, const Timestamp& time)
{
    // Without the header the request carries no such condition or time: a delete with an unset
    // time is not tied to any modification date.
    if (!time.isNull())
        request.setHeader(name, httpDate(time));
}

// --- Paths and root names ---

std::wstring RemoteStorage::ToStoragePath(const UnixPath& path)
{
    if (path.empty())
        return L"/";
    const std::wstring& text = path.string();
    // With "Team" registered as "/srv/team", "Team/a/b" splits into "Team" and "/a/b" and gives
    // "/srv/team/a/b". The slash between them comes from the path's text, not from the map. A path
    // of one element has no slash, so the whole text is the name and nothing is appended. An
    // unregistered "Docs/x" gives "/Docs/x".
    const std::wstring first = text.substr(0, text.find(L'/'));
    {
        boost::recursive_mutex::scoped_lock lock(rootPathLock_);
        auto found = rootPathMap_.find(UnixPath(first));
        // The result is built before the lock is released, so a root removed meanwhile by another
        // thread cannot pull the string away.
        if (found != rootPathMap_.end())
            return found->second + text.substr(first.size());
    }
    return L"/" + text;
}

void RemoteStorage::AddRootPath(const std::wstring& remotePath, const UnixPath& rootName)
{
    // An empty remote path would look like "not registered" to callers of lookupRootPath, and an
    // entry with an empty name would never be used, since ToStoragePath answers "/" for an empty
    // path first.
    if (rootName.empty() || remotePath.empty())
        return;
    boost::recursive_mutex::scoped_lock lock(rootPathLock_);
    rootPathMap_[rootName] = remotePath;
}

void RemoteStorage::RemoveRootPath(const UnixPath& rootName)
{
    if (rootName.empty())
        return;
    boost::recursive_mutex::scoped_lock lock(rootPathLock_);
    rootPathMap_.erase(rootName);
}

RemoteStorage::RootPathMap RemoteStorage::rootPaths()
{
    boost::recursive_mutex::scoped_lock lock(rootPathLock_);
    // The copy is made under the lock, so a caller can walk it while other threads add or remove
    // roots.
    return rootPathMap_;
}

std::wstring RemoteStorage::lookupRootPath(const UnixPath& rootName)
{
    boost::recursive_mutex::scoped_lock lock(rootPathLock_);
    auto found = rootPathMap_.find(rootName);
    return found == rootPathMap_.end() ? std::wstring() : found->second;
}

// --- Simple queries ---

std::wstring RemoteStorage::url() const
{
    return baseUrl;
}

std::wstring RemoteStorage::GetLocation()
{
    return location;
}

std::wstring RemoteStorage::GetTypeName()
{
    return L"WebDAV";
}

// --- Server clock ---

void RemoteStorage::measureServerOffset()
{
    boost::shared_ptr<HttpRequest> request = newRequest();
    // Taken after newRequest, so that the time spent connecting does not count as part of the
    // round trip.
    const std::uint64_t sent = Timestamp::now().toUInt64();
    request->request("OPTIONS", ToStoragePath(UnixPath()));
    const std::uint64_t received = Timestamp::now().toUInt64();
    const std::uint64_t server = Timestamp(Timestamp::fromHttp(request->header("Date"))).toUInt64();
    // The server is assumed to have stamped its reply halfway through the exchange. Sent at 1000
    // and received at 1400 gives 1200; a server time of 5200 then makes the offset 4000. The Date
    // header counts whole seconds, so the result is no finer than that.
    const std::uint64_t local = sent + (received - sent) / 2;
    // For a server behind the local clock the unsigned difference wraps, and the cast turns it
    // into the negative offset: 1000 - 1200 is stored as -200.
    serverOffset.store(static_cast<std::int64_t>(server - local));
}

Timestamp RemoteStorage::GetServerOffset(bool force)
{
    {
        boost::recursive_mutex::scoped_lock lock(offsetLock_);
        // The lock is held throughout the exchange, so threads that arrive meanwhile wait and then
        // find the offset already set. An offset of exactly 0 counts as unmeasured, so after a
        // failed first attempt the next call asks again.
        if (serverOffset.load() == 0 || force) {
            // The offset stays as it was when the server cannot be asked; only a stop request
            // may not be lost here.
            try {
                measureServerOffset();
            } catch (const boost::thread_interrupted&) {
                throw;
            } catch (const KoviException& error) {
                error.log(KOVI_LOG_SITE);
            } catch (const std::exception& error) {
                KOVI_LOG(KoviUtils::LogWarning, L"Server time not read: %s", std::string(error.what()));
            } catch (...) {
                KOVI_LOG(KoviUtils::LogWarning, L"Server time not read: unknown error");
            }
        }
    }
    // A negative offset works through unsigned wrap-around: 5000 with an offset of -200 gives
    // 4800. If no measurement has succeeded yet, this is the local time.
    return Timestamp::fromUInt64(Timestamp::now().toUInt64() + static_cast<std::uint64_t>(serverOffset.load()));
}

Timestamp RemoteStorage::GetCurrentTime()
{
    return GetServerOffset(false);
}

// --- Folder operations ---

void RemoteStorage::setFileTimes(const UnixPath& path, const Timestamp& created, const Timestamp& accessed,
                                 const Timestamp& modified)
{
    translateFailures(KOVI_HERE, [&] {
        // The body is built before the request because its length goes out in the head. The Z
        // prefix keeps these elements apart from the DAV: properties of similar names.
        std::string body = std::string("<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"") + FileTimesNamespace +
                           "\"><D:set><D:prop>";
        if (!created.isNull())
            body += "<Z:creationdate>" + httpDate(created) + "</Z:creationdate>";
        if (!accessed.isNull())
            body += "<Z:lastaccessed>" + httpDate(accessed) + "</Z:lastaccessed>";
        if (!modified.isNull())
            body += "<Z:getlastmodified>" + httpDate(modified) + "</Z:getlastmodified>";
        body += "</D:prop></D:set></D:propertyupdate>";

        boost::shared_ptr<HttpRequest> request = newRequest();
        request->setHeader("Content-type", "text/xml");
        request->setHeader("Content-Length", std::to_string(body.size()));
        // The order is fixed: head, then body, then the reply's head, and only after that is there
        // a status to check.
        request->sendHead("PROPPATCH", ToStoragePath(path));
        request->write(body.data(), body.size());
        request->readHead();
        checkStatus(request->reason(), path, UnixPath(), KOVI_HERE, request->status(), {404});
    });
}

void RemoteStorage::SetFileTimes(const UnixPath& path, const Timestamp& created, const Timestamp& modified)
{
    setFileTimes(path, created, Timestamp(), modified);
}

void RemoteStorage::SetFileAttributesW(const UnixPath& /*path*/, bool /*readOnly*/, bool /*hidden*/,
                                       bool /*archive*/)
{
}

void RemoteStorage::Touch(const UnixPath& path)
{
    // GetCurrentTime runs before the PROPPATCH and may make an OPTIONS exchange of its own. If
    // that fails, the touch goes on with the time at hand.
    setFileTimes(path, Timestamp(), GetCurrentTime(), Timestamp());
}

bool RemoteStorage::FileObjectExists(const UnixPath& path)
{
    return translateFailures(KOVI_HERE, [&] {
        boost::shared_ptr<HttpRequest> request = newRequest();
        request->setHeader("Content-type", "text/xml");
        request->setHeader("Translate", "f");
        request->request("HEAD", ToStoragePath(path));
        // 404 has to be accepted here, or a missing object would throw NotExists and not give
        // false. Other failures still throw, so false never stands for "could not find out".
        checkStatus(request->reason(), path, UnixPath(), KOVI_HERE, request->status(), {404});
        return request->status() != 404;
    });
}

void RemoteStorage::CreateDirectoryW(const UnixPath& path, const Timestamp& time, FileProps& props)
{
    translateFailures(KOVI_HERE, [&] {
        boost::shared_ptr<HttpRequest> request = newRequest();
        request->setHeader("If-Exists", "0");
        setTimeHeader(*request, "X-Varqo-Created", time);
        setTimeHeader(*request, "X-Varqo-Modified", time);
        request->request("MKCOL", ToStoragePath(path));
        checkStatus(request->reason(), path, UnixPath(), KOVI_HERE, request->status(), {405});
        // Kept in a local so that find and end below refer to the same map.
        const HttpRequest::HeaderMap headers = request->headers();
        auto id = headers.find("X-Varqo-Obj-Id");
        // Without the header props.id keeps what the caller put there; the other fields of props
        // are not touched in either case.
        if (id != headers.end())
            props.id = Platform::Utf8ToWide(id->second);
    });
}

void RemoteStorage::CreateDirectoryW(const UnixPath& path, const Timestamp& time)
{
    FileProps scratch;
    CreateDirectoryW(path, time, scratch);
}

void RemoteStorage::DeleteFileObject(const UnixPath& path, const Timestamp& time)
{
    // ToStoragePath turns an empty path into "/", so going on would send a DELETE for the whole
    // storage.
    if (path.empty())
        return;
    translateFailures(KOVI_HERE, [&] {
        boost::shared_ptr<HttpRequest> request = newRequest();
        request->setHeader("If-Empty", "1");
        setTimeHeader(*request, "If-Unmodified-Since", time);
        request->request("DELETE", ToStoragePath(path));
        // As 404 and 405 pass, a normal return does not tell the caller that something was
        // deleted.
        checkStatus(request->reason(), path, UnixPath(), KOVI_HERE, request->status(), {405, 404});
    });
}

void RemoteStorage::MoveFileObject(const UnixPath& source, const UnixPath& destination, bool replace,
                                   const Timestamp& newModified, const Timestamp& expectedModified)
{
    translateFailures(KOVI_HERE, [&] {
        boost::shared_ptr<HttpRequest> request = newRequest();
        setTimeHeader(*request, "If-Unmodified-Since", expectedModified);
        setTimeHeader(*request, "X-Varqo-Created", newModified);
        setTimeHeader(*request, "X-Varqo-Modified", newModified);
        // HttpRequest escapes the request line but not this header's value, so the destination is
        // escaped here while the source below is passed plain. Escaping the source too would do it
        // twice, making "%20" into "%2520". Both ends go through ToStoragePath, so a move between
        // registered roots works.
        request->setHeader("Destination", KoviUtils::UrlEncode(Platform::WideToUtf8(ToStoragePath(destination))));
        request->setHeader("Overwrite", replace ? "T" : "F");
        request->request("MOVE", ToStoragePath(source));
        // No extra codes are accepted: unlike a delete, a move whose source is missing throws
        // NotExists.
        checkStatus(request->reason(), source, destination, KOVI_HERE, request->status());
    });
}

boost::shared_ptr<Storage::File> RemoteStorage::OpenFileObject(const UnixPath& path, DWORD desiredAccess,
                                                               DWORD shareMode, DWORD creationDisposition,
                                                               PosixReadOnly posixReadOnly,
                                                               const Timestamp& newModified,
                                                               const Timestamp& expectedModified)
{
    // The file holds a share of the storage and keeps it alive after the caller lets go. The cast
    // is needed because shared_from_this gives a pointer to the base class.
    return boost::make_shared<RemoteFile>(boost::static_pointer_cast<RemoteStorage>(shared_from_this()), path,
                                          desiredAccess, shareMode, creationDisposition, posixReadOnly, newModified,
                                          expectedModified);
}

} // namespace Sync
