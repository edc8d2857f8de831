#include "KoviCore/Remote/RemoteStorageService.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "KoviUtility/Logger.h"
#include "Platform/Win32/Strings.h"

namespace Sync {

using KoviUtils::CodeLocation;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using Platform::Utf8ToWide;
using Platform::WideToUtf8;
namespace E = ERemoteStorageService;

namespace {

using OperationLock = boost::lock_guard<boost::recursive_mutex>;
using StateLock = boost::lock_guard<boost::mutex>;

constexpr std::uint64_t TicksPerSecond = 10'000'000;

// The service's refusals, compared exactly: another letter case is another, unknown, text.
[[noreturn]] void throwFault(const std::string& faultString, const CodeLocation& at)
{
    if (faultString == "NO_EMAIL")
        throw withLocation(E::NoUsername(), at);
    if (faultString == "NO_PASSWORD")
        throw withLocation(E::NoPassword(), at);
    if (faultString == "LOGIN_INVALID")
        throw withLocation(E::LoginInvalid(), at);
    if (faultString == "ACCOUNT_LOCKED")
        throw withLocation(E::AccountLocked(), at);
    if (faultString == "SERVICE_UNAVAILABLE")
        throw withLocation(E::ServiceUnavailable(), at);
    if (faultString == "UPDATE_SOFTWARE")
        throw withLocation(E::UpdateSoftware(), at);
    if (faultString == "PERMISSION_DENIED")
        throw withLocation(E::PermissionDenied(), at);
    if (faultString == "NO_AUTH_TOKEN" || faultString == "INVALID_AUTH_TOKEN")
        throw withLocation(E::InvalidAuthToken(), at);
    if (faultString == "NOT_FOUND")
        throw withLocation(E::NotFound(), at);
    throw withLocation(E::Exception(Utf8ToWide(faultString), 0), at);
}

[[noreturn]] void throwTransportError(const boost::system::error_code& error, const CodeLocation& at)
{
    namespace errc = boost::system::errc;
    // Every answer that says the name cannot be resolved: the resolver turns EAI_NONAME and
    // EAI_NODATA into host_not_found, EAI_AGAIN into host_not_found_try_again and EAI_FAIL into
    // no_recovery; no_data is the netdb form of a name without an address.
    if (error == boost::asio::error::host_not_found || error == boost::asio::error::host_not_found_try_again ||
        error == boost::asio::error::no_recovery || error == boost::asio::error::no_data)
        throw withLocation(E::BadName(), at);
    if (error == errc::timed_out)
        throw withLocation(E::Timeout(), at);
    // A reset comes before the reply is complete (the reply is read to its end), so the service
    // was not reached as far as the caller is concerned.
    if (error == errc::connection_refused || error == errc::network_unreachable || error == errc::host_unreachable ||
        error == errc::connection_reset)
        throw withLocation(E::NoConnection(), at);
    throw withLocation(E::Unknown(Utf8ToWide(error.message()), error.value()), at);
}

// A URL for a message, with any user information (a password, perhaps) left out: the message is
// logged and may be shown.
std::wstring withoutUserInfo(const std::wstring& url)
{
    const std::size_t schemeEnd = url.find(L"://");
    const std::size_t authorityStart = schemeEnd == std::wstring::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of(L"/?#", authorityStart), url.size());
    const std::size_t at = url.rfind(L'@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::wstring::npos || at < authorityStart)
        return url;
    return url.substr(0, authorityStart) + L"...@" + url.substr(at + 1);
}

// An element whose text is a credential: a token or a password, under any prefix and in any letter
// case (authToken, m:Password...).
bool isSecretElement(std::string_view qualifiedName)
{
    std::string local(qualifiedName.substr(qualifiedName.rfind(':') + 1));
    std::transform(local.begin(), local.end(), local.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return local.find("token") != std::string::npos || local.find("password") != std::string::npos;
}

// The body up to about `limit` bytes with the content of every secret element replaced by "...".
// The reply need not be well-formed (an error page, a cut reply): an element left open hides all
// that follows it.
std::string withoutSecrets(std::string_view body, std::size_t limit)
{
    std::string out;
    std::size_t at = 0;
    while (at < body.size() && out.size() <= limit) {
        const std::size_t open = body.find('<', at);
        const std::size_t close = open == std::string_view::npos ? open : body.find('>', open);
        if (close == std::string_view::npos) {
            out.append(body.substr(at));
            break;
        }
        out.append(body.substr(at, close + 1 - at));
        at = close + 1;
        const std::string_view tag = body.substr(open + 1, close - open - 1);
        if (tag.empty() || tag.front() == '/' || tag.front() == '!' || tag.front() == '?' || tag.back() == '/')
            continue;
        const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n"));
        if (!isSecretElement(name))
            continue;
        // Everything up to the end tag goes, CDATA and nested markup included.
        const std::size_t end = body.find("</" + std::string(name), at);
        out += "...";
        at = end == std::string_view::npos ? body.size() : end;
    }
    return out;
}

// The start of a reply for a failure's message (which is logged), without its secrets.
std::wstring replyExcerpt(const std::string& body)
{
    constexpr std::size_t Limit = 256;
    const std::string shown = withoutSecrets(body, Limit);
    std::string text = shown.substr(0, Limit);
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return Utf8ToWide(text) + (shown.size() > Limit ? L"..." : L"");
}

// The log-in reply exists to carry the token: no part of it goes into a message, whatever form it
// takes.
bool replyIsSecret(const std::string& operation)
{
    return operation == "getAuthToken";
}

std::optional<std::uint64_t> parseUnsigned(const std::optional<std::string>& text)
{
    if (!text || text->empty() || text->size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::int64_t> parseInt(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return std::nullopt;
    const bool negative = (*text)[0] == '-';
    const std::optional<std::uint64_t> magnitude =
        parseUnsigned(negative || (*text)[0] == '+' ? std::optional<std::string>(text->substr(1)) : text);
    if (!magnitude || *magnitude > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude);
}

Timestamp readTime(const std::string& text)
{
    return Timestamp(Timestamp::fromUnix(text));
}

std::uint64_t secondOf(const Timestamp& time)
{
    return time.toUInt64() / TicksPerSecond;
}

std::string unixText(const Timestamp& time)
{
    return Timestamp::toUnix(time.toSystemTime());
}

struct JournalItem {
    // Not set when unreadable.
    Timestamp timestamp;
    // Why the entry cannot be used; empty when it was added or is skipped on purpose.
    std::wstring problem;
};

// Reads one entry of a journal page and adds it unless it is of a kind this client does not know
// or this client's own change that nothing needs. Own changes are kept marked as own, and never
// applied: a move once the fetch holds an entry before it (a change of another client there names
// places as they were before the move); a change, which tells the id of an entry the engine made
// whose reply it lost; a deletion, which tells that such a change is no longer the engine's entry.
// A fetch that holds nothing of another client's drops them all, unless asked to keep them (see
// GetJournal).
JournalItem readJournalItem(Journal& journal, const Soap::Element& item, const std::string& clientId)
{
    JournalItem read;
    try {
        read.timestamp = readTime(item.string("timestamp").value_or(""));
        const std::optional<Journal::Entry::Type> type =
            Journal::Entry::typeFromText(Utf8ToWide(item.string("type").value_or("")));
        if (!type)
            return read;
        const bool own = item.string("clientId").value_or("") == clientId;
        if (own && *type == Journal::Entry::Move && journal.size() == 0)
            return read;
        if (own && *type != Journal::Entry::Move && *type != Journal::Entry::Modified
            && *type != Journal::Entry::Delete)
            return read;
        const std::optional<std::string> modifyText = item.string("modifyTime");
        const Timestamp modifyTime = modifyText ? readTime(*modifyText) : Timestamp();
        const std::optional<std::int64_t> isDir = parseInt(item.string("isDir"));
        if (!isDir) {
            read.problem = L"isDir is not a number";
            return read;
        }
        journal.addEntry(read.timestamp, modifyTime, *type, UnixPath(Utf8ToWide(item.string("uri").value_or(""))),
                         UnixPath(Utf8ToWide(item.string("detail").value_or(""))),
                         Utf8ToWide(item.string("uriId").value_or("")),
                         Utf8ToWide(item.string("detailId").value_or("")), *isDir != 0, own);
    } catch (const KoviException& error) {
        read.problem = error.message();
    }
    return read;
}

// What tells one journal entry from another, for telling each bad one once.
std::string entryKey(const Soap::Element& item)
{
    std::string key;
    for (const char* field : {"timestamp", "type", "uri", "uriId", "detail", "clientId"})
        key += item.string(field).value_or("") + '\0';
    return key;
}

std::optional<std::string> utf8(const std::optional<std::wstring>& text)
{
    return text ? std::optional<std::string>(WideToUtf8(*text)) : std::nullopt;
}

} // namespace

// ---- Construction and accessors ----

RemoteStorageService::RemoteStorageService() : transport_(&Soap::postOverHttp) {}

boost::shared_ptr<RemoteStorageService> RemoteStorageService::New(const std::wstring& serviceUrl,
                                                                  const std::wstring& userName,
                                                                  const std::wstring& password,
                                                                  const std::wstring& clientId)
{
    boost::shared_ptr<RemoteStorageService> service(new RemoteStorageService());
    service->serviceUrl_ = serviceUrl;
    service->userName_ = userName;
    service->password_ = password;
    service->clientId_ = clientId;
    return service;
}

boost::shared_ptr<RemoteStorageService> RemoteStorageService::NewAnonymous(const std::wstring& serviceUrl)
{
    boost::shared_ptr<RemoteStorageService> service = New(serviceUrl, L"", L"", L"");
    service->setTimeout(AnonymousTimeout);
    return service;
}

std::map<std::wstring, RemoteStorageService::ClientParamType> RemoteStorageService::ClientParamTypeMap()
{
    static const std::map<std::wstring, ClientParamType> table{
        {L"COMMON_NAME", COMMON_NAME},
        {L"DAV_URL", DAV_URL},
        {L"HELP_URL", HELP_URL},
        {L"HOME_URL", HOME_URL},
        {L"LOGINHELP_URL", LOGINHELP_URL},
        {L"SIGNUP_URL", SIGNUP_URL},
        {L"DOWNLOAD_URL", DOWNLOAD_URL},
        {L"SEND_URL", SEND_URL},
        {L"LINK_URL", LINK_URL},
        {L"EMBED_URL", EMBED_URL},
        {L"MYACCOUNT_URL", MYACCOUNT_URL},
        {L"VIEW_FILE_URL", VIEW_FILE_URL},
        {L"VIEW_FOLDER_URL", VIEW_FOLDER_URL},
        {L"CLIENTUPDATE64_URL", CLIENTUPDATE64_URL},
        {L"CLIENTUPDATE32_URL", CLIENTUPDATE32_URL},
        {L"ERROR_REPORT_PATH", ERROR_REPORT_PATH},
        {L"GETTING_STARTED_URL", GETTING_STARTED_URL},
        {L"STATUS_URL", STATUS_URL},
        {L"SOAP_URL", SOAP_URL},
    };
    return table;
}

std::wstring RemoteStorageService::AuthToken() const
{
    StateLock lock(stateMutex_);
    return authToken_.value_or(L"");
}

std::wstring RemoteStorageService::UserId() const
{
    StateLock lock(stateMutex_);
    return userId_.value_or(L"");
}

std::wstring RemoteStorageService::ServiceUrl() const
{
    StateLock lock(stateMutex_);
    return serviceUrl_;
}

std::wstring RemoteStorageService::ClientId() const
{
    StateLock lock(stateMutex_);
    return clientId_;
}

void RemoteStorageService::setProxy(const std::wstring& host, std::uint16_t port)
{
    StateLock lock(stateMutex_);
    proxyHost_ = host;
    proxyPort_ = port;
}

std::wstring RemoteStorageService::proxyHost() const
{
    StateLock lock(stateMutex_);
    return proxyHost_;
}

std::uint16_t RemoteStorageService::proxyPort() const
{
    StateLock lock(stateMutex_);
    return proxyPort_;
}

void RemoteStorageService::setTimeout(std::uint32_t milliseconds)
{
    StateLock lock(stateMutex_);
    timeout_ = milliseconds;
}

std::uint32_t RemoteStorageService::timeout() const
{
    StateLock lock(stateMutex_);
    return timeout_;
}

void RemoteStorageService::setTransport(Soap::Transport transport)
{
    StateLock lock(stateMutex_);
    transport_ = transport ? std::move(transport) : Soap::Transport(&Soap::postOverHttp);
}

// ---- The exchange ----

RemoteStorageService::CallSettings RemoteStorageService::callSettings() const
{
    StateLock lock(stateMutex_);
    CallSettings settings;
    settings.url = serviceUrl_;
    settings.timeout = timeout_;
    settings.transport = transport_;
    if (!proxyHost_.empty() && proxyPort_ != 0) {
        std::string host = WideToUtf8(proxyHost_);
        if (host.find(':') != std::string::npos && host.front() != '[')
            host = "[" + host + "]";
        settings.proxyUrl = "http://" + host + ":" + std::to_string(proxyPort_);
    }
    return settings;
}

Soap::Element RemoteStorageService::call(const std::string& operation, const std::vector<Soap::Argument>& arguments,
                                         bool carriesCredentials, const CodeLocation& at)
{
    const CallSettings settings = callSettings();
    if (settings.url.empty())
        throw withLocation(E::Configuration(L"No web service URL is configured"), at);
    Soap::Exchange exchange;
    try {
        exchange.endpoint = Soap::Endpoint::parse(WideToUtf8(settings.url));
    } catch (const Soap::BadUrl& error) {
        throw withLocation(E::Configuration(KoviUtils::formatText(1023, L"The web service URL '%s' cannot be used: %s",
                                                                  withoutUserInfo(settings.url), error.what())),
                           at);
    }
    // Through a proxy, plain http first crosses to the proxy: a loopback endpoint keeps the text
    // on the machine only when the proxy is there too.
    const auto staysOnMachine = [&] {
        if (!exchange.endpoint.loopback())
            return false;
        if (settings.proxyUrl.empty())
            return true;
        try {
            return Soap::Endpoint::parse(settings.proxyUrl).loopback();
        } catch (const Soap::BadUrl&) {
            return false;
        }
    };
    if (carriesCredentials && !exchange.endpoint.secure() && !staysOnMachine())
        throw withLocation(E::Configuration(KoviUtils::formatText(
                               1023, L"Credentials are sent only over https or within this machine, not to '%s'",
                               settings.url)),
                           at);
    exchange.proxyUrl = settings.proxyUrl;
    exchange.timeout = static_cast<std::int32_t>(settings.timeout);
    exchange.operation = operation;
    try {
        exchange.body = Soap::writeEnvelope(operation, exchange.endpoint.serviceNamespace(), arguments);
    } catch (const Soap::BadText&) {
        throw withLocation(E::Configuration(L"A text of the request holds a control character and cannot be sent"), at);
    }

    Soap::HttpResult result;
    try {
        result = settings.transport(exchange);
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const boost::system::system_error& error) {
        throwTransportError(error.code(), at);
    } catch (const KoviException& error) {
        throw withLocation(E::Unknown(error.message(), error.code), at);
    } catch (const std::exception& error) {
        throw withLocation(E::Unknown(Utf8ToWide(error.what()), 0), at);
    }

    std::optional<Soap::Reply> reply;
    try {
        reply = Soap::parseReply(result.body);
    } catch (const Soap::BadReply&) {
    }
    // A fault is read whatever the status: the service sends it with 500, a proxy in between
    // may not.
    if (reply && reply->fault)
        throwFault(reply->faultString, at);
    const std::wstring excerpt = replyIsSecret(operation) ? std::wstring() : L": " + replyExcerpt(result.body);
    if (result.status != 200)
        throw withLocation(E::Unknown(KoviUtils::formatText(1023, L"The web service answered HTTP %d %s%s",
                                                            result.status, result.reason, excerpt),
                                      result.status),
                           at);
    if (!reply || reply->response.name != operation + "Response")
        throw withLocation(
            E::Unknown(KoviUtils::formatText(1023, L"The web service's reply to %s is not understood%s", operation,
                                             excerpt),
                       0),
            at);
    return std::move(reply->response);
}

// ---- Operations ----

void RemoteStorageService::GetAuthToken()
{
    OperationLock operation(operationMutex_);
    std::wstring userName;
    std::wstring password;
    {
        StateLock lock(stateMutex_);
        authToken_ = std::wstring();
        userId_ = std::wstring();
        userName = userName_;
        password = password_;
    }
    if (userName.empty())
        throw withLocation(E::NoUsername(), KOVI_HERE);
    if (password.empty())
        throw withLocation(E::NoPassword(), KOVI_HERE);

    const Soap::Element response = call("getAuthToken",
                                        {{"email", WideToUtf8(userName)},
                                         {"password", WideToUtf8(password)},
                                         {"service", std::string(ServiceName)}},
                                        true, KOVI_HERE);
    StateLock lock(stateMutex_);
    authToken_ = Utf8ToWide(response.string("authToken").value_or(""));
    userId_ = Utf8ToWide(response.string("user_id").value_or(""));
}

RemoteStorageService::ClientParams RemoteStorageService::GetClientParameters()
{
    OperationLock operation(operationMutex_);
    std::optional<std::wstring> token;
    std::wstring clientId;
    {
        StateLock lock(stateMutex_);
        token = authToken_;
        clientId = clientId_;
    }
    const bool withToken = token && !token->empty();
    const Soap::Element response = call("getClientParameters",
                                        {{"authToken", utf8(token)},
                                         {"clientId", WideToUtf8(clientId)},
                                         {"service", std::string(ServiceName)}},
                                        withToken, KOVI_HERE);
    const Soap::Element* array = response.child("getClientParametersReturn");
    if (!array)
        throw withLocation(E::Unknown(L"The web service's reply lacks getClientParametersReturn", 0), KOVI_HERE);

    const std::map<std::wstring, ClientParamType> names = ClientParamTypeMap();
    ClientParams result;
    for (const Soap::Element& parameter : array->children) {
        const auto found = names.find(Utf8ToWide(parameter.string("name").value_or("")));
        if (found != names.end())
            result[found->second] = Utf8ToWide(parameter.string("value").value_or(""));
    }
    // The pages that need the session: their callers append the token to the URL.
    for (ClientParamType key :
         {DOWNLOAD_URL, SEND_URL, LINK_URL, EMBED_URL, HOME_URL, MYACCOUNT_URL, VIEW_FOLDER_URL, VIEW_FILE_URL}) {
        std::wstring& value = result[key];
        if (value.find(L"auth=") == std::wstring::npos)
            value += L"?_auth=";
    }
    const std::wstring& soapUrl = result[SOAP_URL];
    if (!soapUrl.empty()) {
        StateLock lock(stateMutex_);
        serviceUrl_ = soapUrl;
    }
    return result;
}

boost::shared_ptr<Journal> RemoteStorageService::GetJournal(const Timestamp& since, bool* complete, bool keepOwn)
{
    if (complete)
        *complete = true;
    OperationLock operation(operationMutex_);
    boost::shared_ptr<Journal> journal = Journal::New();
    std::optional<std::wstring> token;
    std::string clientId;
    {
        StateLock lock(stateMutex_);
        token = authToken_;
        clientId = WideToUtf8(clientId_);
    }

    Timestamp cursor = since;
    std::set<std::string> skipped;
    for (;;) {
        Soap::Element response;
        try {
            response = call("getJournalSinceEx",
                            {{"authToken", utf8(token)}, {"timeStamp", unixText(cursor)}, {"clientId", clientId}},
                            token && !token->empty(), KOVI_HERE);
            if (!response.child("journalEx"))
                throw withLocation(E::Unknown(L"The web service's reply lacks journalEx", 0), KOVI_HERE);
        } catch (const KoviException& error) {
            error.log(KOVI_LOG_SITE);
            if (complete)
                *complete = false;
            break;
        }

        const std::vector<Soap::Element>& items = response.child("journalEx")->children;
        Timestamp pageOldest;
        Timestamp pageNewest;
        for (const Soap::Element& item : items) {
            const JournalItem read = readJournalItem(*journal, item, clientId);
            // Every entry's time moves the cursor, used or not: entries that are skipped must not
            // hold the paging at their place.
            if (!read.timestamp.isNull()) {
                if (pageOldest.isNull() || read.timestamp < pageOldest)
                    pageOldest = read.timestamp;
                if (read.timestamp > pageNewest)
                    pageNewest = read.timestamp;
            }
            // A page that ends in a second asked for again brings that second's entries again:
            // each bad entry is told once per fetch.
            if (!read.problem.empty() && skipped.insert(entryKey(item)).second)
                KOVI_LOG(KoviUtils::LogWarning, L"Journal: skipping the %s entry for '%s' at %s: %s",
                         item.string("type").value_or(""), item.string("uri").value_or(""),
                         item.string("timestamp").value_or(""), read.problem);
        }

        if (items.size() < JournalPageSize)
            break;
        if (pageNewest > cursor) {
            cursor = pageNewest;
            continue;
        }
        // The page did not move the cursor: asking again from the same time would bring the same
        // page for ever. The service never splits the changes of one second across pages, so a
        // full page that lies wholly in the cursor's second holds that whole second and the next
        // page starts after it. Anything else is a service that ignores the time asked for.
        if (!pageNewest.isNull() && secondOf(pageOldest) == secondOf(cursor) &&
            secondOf(pageNewest) == secondOf(cursor)) {
            KOVI_LOG(KoviUtils::LogWarning,
                     L"Journal: %d entries in the one second %s; going on after that second",
                     static_cast<int>(items.size()), unixText(cursor));
            cursor = Timestamp::fromUInt64((secondOf(cursor) + 1) * TicksPerSecond);
            continue;
        }
        KOVI_LOG(KoviUtils::LogWarning,
                 L"Journal: a page of %d entries asked from %s did not advance past it; stopping with %d entries",
                 static_cast<int>(items.size()), unixText(cursor), static_cast<int>(journal->size()));
        break;
    }
    // The own entries tell something only beside another client's. Alone they are known already:
    // kept, they would have the engine read the journal for nothing on every refresh, since each
    // refresh brings their second again. Their times still move the journal on. The caller keeps
    // them where the engine may not know them (a start from a save older than its last changes).
    const std::vector<Journal::EntryPtr> entries = journal->entries();
    if (!keepOwn
        && std::all_of(entries.begin(), entries.end(), [](const Journal::EntryPtr& entry) { return entry->own; }))
        while (journal->pop()) {
        }
    return journal;
}

void RemoteStorageService::GetSpaceUsage()
{
    OperationLock operation(operationMutex_);
    std::optional<std::wstring> token;
    {
        StateLock lock(stateMutex_);
        token = authToken_;
    }
    const Soap::Element response =
        call("getSpaceUsage", {{"authToken", utf8(token)}}, token && !token->empty(), KOVI_HERE);
    const std::optional<std::uint64_t> total = parseUnsigned(response.string("totalSpace"));
    const std::optional<std::uint64_t> used = parseUnsigned(response.string("usedSpace"));
    if (!total || !used)
        throw withLocation(E::Unknown(L"The web service's reply lacks readable space figures", 0), KOVI_HERE);
    setSpaceFigures(*total, *used);
}

} // namespace Sync
