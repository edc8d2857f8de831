#pragma once
// The client of the storage service's SOAP interface for one session: log-in (the
// authentication token), the client parameters (the WebDAV root, the web pages and the SOAP
// endpoint itself), the change journal since a time and the account's space figures. File data
// never passes here; that is WebDAV's work.
//
// Every operation is one POST on a new connection to the configured endpoint. There is no
// built-in endpoint: an empty or unusable URL is a configuration error. Credentials (the
// password, the token) go only over https, or plain http to a loopback address through no proxy
// or a loopback one.

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KoviCore/Remote/SoapClient.h"
#include "KoviCore/Sync/Journal.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

namespace ERemoteStorageService {

// An unrecognised fault (its text as the message, code 0), or a failure without a class of its
// own.
struct Exception : KoviException {
    explicit Exception(const std::wstring& message, std::int32_t code = 0) : KoviException(message, code) {}
};
struct LoginInvalid : Exception {
    explicit LoginInvalid(const std::wstring& message = L"Invalid username or password") : Exception(message) {}
};
struct NoUsername : LoginInvalid {
    NoUsername() : LoginInvalid(L"No username provided") {}
};
struct NoPassword : LoginInvalid {
    NoPassword() : LoginInvalid(L"No password provided") {}
};
struct AccountLocked : Exception {
    AccountLocked() : Exception(L"Account is locked") {}
};
struct ServiceUnavailable : Exception {
    ServiceUnavailable() : Exception(L"Service is not available") {}
};
struct UpdateSoftware : Exception {
    UpdateSoftware() : Exception(L"Software update is required") {}
};
struct PermissionDenied : Exception {
    PermissionDenied() : Exception(L"Permission Denied") {}
};
struct InvalidAuthToken : Exception {
    InvalidAuthToken() : Exception(L"Invalid authentication token") {}
};
struct NotFound : Exception {
    NotFound() : Exception(L"Not found") {}
};
struct NoConnection : Exception {
    NoConnection() : Exception(L"Could not connect to web service") {}
};
struct BadName : Exception {
    BadName() : Exception(L"Could not resolve internet name") {}
};
struct Timeout : Exception {
    Timeout() : Exception(L"Internet timeout") {}
};
// Any other failure of the exchange: the system's text of the error (errno as the code), or the
// HTTP status (as the code) with the start of the server's reply, or a reply that is not SOAP.
// The reply's start has its token and password elements emptied, and is left out altogether for
// the log-in, whose reply is the token.
struct Unknown : Exception {
    Unknown(const std::wstring& message, std::int32_t code) : Exception(message, code) {}
};
// Refused before sending: no endpoint, an endpoint that is not an http(s) URL, credentials that
// plain http would carry off the machine, text that XML cannot carry.
struct Configuration : Exception {
    explicit Configuration(const std::wstring& message) : Exception(message) {}
};

} // namespace ERemoteStorageService

class RemoteStorageService {
public:
    // Keys of the client parameters; values as in the COM type library.
    enum ClientParamType : std::int32_t {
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
        PARAMTYPE_SIZE = 19,
    };
    using ClientParams = std::map<ClientParamType, std::wstring>;

    // Sent as `service` with the log-in and the client parameters.
    static constexpr const char* ServiceName = "WinClient 2.2.0.3";
    static constexpr std::uint32_t DefaultTimeout = 30000;
    // The anonymous client-parameter loader must not hold up the start of a session.
    static constexpr std::uint32_t AnonymousTimeout = 5000;
    // A journal reply this long may have more behind it.
    static constexpr std::size_t JournalPageSize = 400;

    static boost::shared_ptr<RemoteStorageService> New(const std::wstring& serviceUrl, const std::wstring& userName,
                                                       const std::wstring& password, const std::wstring& clientId);
    // For GetClientParameters without an account: no token (sent nil), empty client id, the
    // anonymous timeout.
    static boost::shared_ptr<RemoteStorageService> NewAnonymous(const std::wstring& serviceUrl);

    // Name → key of every client parameter ("DAV_URL" → DAV_URL...); names are case-sensitive.
    static std::map<std::wstring, ClientParamType> ClientParamTypeMap();

    RemoteStorageService(const RemoteStorageService&) = delete;
    RemoteStorageService& operator=(const RemoteStorageService&) = delete;
    virtual ~RemoteStorageService() = default;

    // Logs the account in and stores the token and the user id; both are empty after a failure.
    // NoUsername / NoPassword before sending anything when the name or password is empty.
    virtual void GetAuthToken();
    // The known parameters the service sent. The page URLs that take the token (DOWNLOAD_URL,
    // SEND_URL, LINK_URL, EMBED_URL, HOME_URL, MYACCOUNT_URL, VIEW_FOLDER_URL, VIEW_FILE_URL)
    // end in "?_auth=" unless they hold "auth=" already, and are there even when not sent;
    // SOAP_URL is always there, and when not empty it becomes this object's endpoint.
    virtual ClientParams GetClientParameters();
    // The entries of other clients since `since`, page after page, and this client's own moves
    // that follow one of them (marked as own). Never throws the family: a
    // failure is logged and ends the fetch with what was gathered; `complete`, when given, then
    // tells false. With `keepOwn` this client's own entries stay even where no other client's
    // come with them.
    virtual boost::shared_ptr<Journal> GetJournal(const KoviUtils::Timestamp& since, bool* complete = nullptr,
                                                  bool keepOwn = false);
    // Asks the server for the account's figures and stores them (setSpaceFigures).
    virtual void GetSpaceUsage();

    // Empty before the first successful log-in.
    std::wstring AuthToken() const;
    std::wstring UserId() const;
    std::wstring ServiceUrl() const;
    std::wstring ClientId() const;

    // The explicit proxy, used only when both are set.
    void setProxy(const std::wstring& host, std::uint16_t port);
    std::wstring proxyHost() const;
    std::uint16_t proxyPort() const;
    // Milliseconds; bounds each read of a reply.
    void setTimeout(std::uint32_t milliseconds);
    std::uint32_t timeout() const;
    // The exchange itself; Soap::postOverHttp unless replaced (tests, diagnostics).
    void setTransport(Soap::Transport transport);

    std::uint64_t totalSpace() const { return total_.load(); }
    std::uint64_t usedSpace() const { return used_.load(); }
    // Total minus used, as last stored; 0 when the service reported more used than total.
    std::uint64_t freeSpace() const { return free_.load(); }

    void setSpaceFigures(std::uint64_t total, std::uint64_t used)
    {
        used_.store(used);
        free_.store(total >= used ? total - used : 0);
        total_.store(total);
    }
    // Going offline forgets the figures, so the next query online asks the server again.
    void clearSpaceFigures()
    {
        total_.store(0);
        used_.store(0);
        free_.store(0);
    }

protected:
    // For doubles that answer the queries themselves.
    RemoteStorageService();

private:
    struct CallSettings {
        std::wstring url;
        std::string proxyUrl;
        std::uint32_t timeout = DefaultTimeout;
        Soap::Transport transport;
    };

    CallSettings callSettings() const;
    // One exchange: the response element, or the family's exception stamped with `at`.
    Soap::Element call(const std::string& operation, const std::vector<Soap::Argument>& arguments,
                       bool carriesCredentials, const KoviUtils::CodeLocation& at);

    // Serialises the operations of this object, the round trip included.
    boost::recursive_mutex operationMutex_;
    // Guards the members below for the accessors, which must not wait for a round trip.
    mutable boost::mutex stateMutex_;
    std::wstring userName_;
    std::wstring password_;
    // Nothing until the first log-in: sent nil.
    std::optional<std::wstring> authToken_;
    std::optional<std::wstring> userId_;
    std::wstring serviceUrl_;
    std::wstring clientId_;
    std::uint32_t timeout_ = DefaultTimeout;
    std::wstring proxyHost_;
    std::uint16_t proxyPort_ = 0;
    Soap::Transport transport_;

    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::uint64_t> free_{0};
};

} // namespace Sync
