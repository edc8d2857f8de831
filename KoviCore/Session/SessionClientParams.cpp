// The process-wide client parameters: the service's public addresses, cached in the machine's
// registry so that clients get them while the service cannot be reached.

#include "KoviCore/Session/SessionStatics.h"

#include "KoviCore/Remote/InternetCheckConnection.h"
#include "KoviCore/Session/SessionErrors.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "KoviUtility/Settings.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/optional.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <utility>
#include <vector>

namespace {

const std::wstring ParamsKeyPath = KoviUtils::ProductKeyPath + L"\\Params";

// Loads one at a time; held across the service's round trip, so it guards nothing a reader
// needs.
boost::mutex& loadLock()
{
    static boost::mutex lock;
    return lock;
}

// Guards the map itself: held only to copy, look up or replace it.
boost::mutex& paramsLock()
{
    static boost::mutex lock;
    return lock;
}

SessionStatics::ClientParams& processClientParams()
{
    static SessionStatics::ClientParams params;
    return params;
}

bool processClientParamsEmpty()
{
    boost::lock_guard<boost::mutex> guard(paramsLock());
    return processClientParams().empty();
}

// A string value of the cache, or nothing when it is absent or not a string.
boost::optional<std::wstring> readCachedParam(HKEY key, const std::wstring& name)
{
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return boost::none;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return boost::none;
    std::vector<BYTE> bytes(size);
    if (size > 0 && RegQueryValueExW(key, name.c_str(), nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS)
        return boost::none;
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    while (!units.empty() && units.back() == u'\0')
        units.pop_back();
    return Platform::Utf16ToWide(units);
}

SessionStatics::ClientParams readCache()
{
    SessionStatics::ClientParams found;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ParamsKeyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return found;
    auto close = KoviUtils::MakeGuard([key] { RegCloseKey(key); });
    for (const auto& [name, type] : Sync::RemoteStorageService::ClientParamTypeMap()) {
        if (boost::optional<std::wstring> text = readCachedParam(key, name))
            found[type] = std::move(*text);
    }
    return found;
}

// The cache lies in the machine's hive: it is written as the service itself, not as the user
// the calling thread acts for, who may not write there. The thread's identity is restored after.
void writeCache(const SessionStatics::ClientParams& params)
{
    KoviUtils::ScopedHandle kept;
    const bool impersonating = Platform::IsImpersonating();
    if (impersonating)
        KoviUtils::OpenCurrentToken(kept);
    auto restore = KoviUtils::MakeGuard([&] {
        if (impersonating && !::ImpersonateLoggedOnUser(kept.get()))
            KOVI_LOG(KoviUtils::LogError, L"Cannot act as the caller again after writing the client parameters (error %u)",
                     GetLastError());
    });
    ::RevertToSelf();

    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ParamsKeyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr)
        != ERROR_SUCCESS) {
        KOVI_LOG(KoviUtils::LogWarning, L"Cannot write the client parameters to the registry (error %u)", GetLastError());
        return;
    }
    auto close = KoviUtils::MakeGuard([key] { RegCloseKey(key); });
    for (const auto& [name, type] : Sync::RemoteStorageService::ClientParamTypeMap()) {
        auto found = params.find(type);
        if (found == params.end())
            continue;
        const std::string bytes = Platform::WideToUtf16LE(found->second + L'\0');
        // A value that cannot be written is skipped; the next load tries again.
        RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size()));
    }
}

// The service's answer to an anonymous caller, through the calling user's proxy.
SessionStatics::ClientParams askService(const std::wstring& serviceUrl)
{
    boost::shared_ptr<Sync::RemoteStorageService> service = Sync::RemoteStorageService::NewAnonymous(serviceUrl);
    std::wstring host;
    std::uint16_t port = 0;
    SessionStatics::obtainProxy(host, port);
    service->setProxy(host, port);
    service->setTimeout(Sync::RemoteStorageService::AnonymousTimeout);
    return service->GetClientParameters();
}

// localhost, or an address literal of the loopback range (a name that merely starts like one is
// not).
bool isLoopbackHost(std::wstring host)
{
    if (host == L"localhost")
        return true;
    if (host.size() > 2 && host.front() == L'[' && host.back() == L']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(Platform::WideToUtf8(host), error);
    return !error && address.is_loopback();
}

} // namespace

void SessionStatics::loadClientParams(const std::wstring& serviceUrl)
{
    // One load at a time; the ones that waited find the map filled and return.
    boost::lock_guard<boost::mutex> loading(loadLock());
    if (!processClientParamsEmpty())
        return;

    ClientParams found = readCache();
    const auto publish = [&found] {
        boost::lock_guard<boost::mutex> guard(paramsLock());
        processClientParams() = found;
    };

    try {
        for (auto& [type, text] : askService(serviceUrl))
            found[type] = std::move(text);
    } catch (const Sync::ERemoteStorageService::Exception& e) {
        // Unreachable or refusing: the cached values serve until the next load.
        e.log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), KOVI_HERE));
    } catch (...) {
        publish();
        throw;
    }
    publish();
    KoviUtils::runGuarded(KOVI_HERE, [&] { writeCache(found); });
}

bool SessionStatics::isMachineParamsSource(const std::wstring& serviceUrl)
{
    if (serviceUrl.empty())
        return false;
    std::wstring configured;
    try {
        configured = KoviUtils::Settings().WebServiceUrl.get();
    } catch (const KoviUtils::Registry::Exception&) {
        return false;
    }
    if (serviceUrl != configured)
        return false;
    std::wstring scheme;
    std::wstring host;
    std::uint16_t port = 0;
    try {
        crackUrl(serviceUrl, scheme, host, port);
    } catch (const KoviException&) {
        return false;
    }
    boost::algorithm::to_lower(scheme);
    boost::algorithm::to_lower(host);
    if (scheme == L"https")
        return true;
    return scheme == L"http" && isLoopbackHost(host);
}

void SessionStatics::loadMachineClientParams(const std::wstring& serviceUrl)
{
    if (isMachineParamsSource(serviceUrl))
        loadClientParams(serviceUrl);
}

SessionStatics::ClientParams SessionStatics::fetchClientParams(const std::wstring& serviceUrl)
{
    ClientParams found;
    KoviUtils::runGuarded(KOVI_HERE, [&] { found = askService(serviceUrl); });
    return found;
}

std::wstring SessionStatics::clientParamGlobal(ClientParamType key)
{
    boost::lock_guard<boost::mutex> guard(paramsLock());
    return findClientParam(processClientParams(), key);
}

std::wstring SessionStatics::findClientParam(const ClientParams& params, ClientParamType key)
{
    auto found = params.find(key);
    if (found == params.end())
        KOVI_THROW(ESession::ClientParamNotFound());
    return found->second;
}

void SessionStatics::forgetClientParamsForTesting()
{
    boost::lock_guard<boost::mutex> loading(loadLock());
    boost::lock_guard<boost::mutex> guard(paramsLock());
    processClientParams().clear();
}
