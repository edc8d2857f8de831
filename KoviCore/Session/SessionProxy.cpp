// The proxy choice of the user the calling thread acts for.

#include "KoviCore/Session/SessionStatics.h"

#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Settings.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <atomic>
#include <cstdlib>
#include <limits>

namespace {

std::atomic<bool> failSystemProxy{false};

// The proxy text of an http_proxy-style variable reduced to "host:port": the scheme, any user
// name and password (never kept, so never logged) and the path are dropped.
std::wstring hostAndPort(std::wstring text)
{
    const std::size_t scheme = text.find(L"://");
    if (scheme != std::wstring::npos)
        text.erase(0, scheme + 3);
    const std::size_t path = text.find(L'/');
    if (path != std::wstring::npos)
        text.erase(path);
    const std::size_t credentials = text.rfind(L'@');
    if (credentials != std::wstring::npos)
        text.erase(0, credentials + 1);
    return text;
}

// The user's system proxy configuration, as a browser of that user would use it: the per-user
// SystemProxy value, else the process's https_proxy or http_proxy. Empty: no proxy.
std::wstring systemProxyText()
{
    if (failSystemProxy)
        throw KoviUtils::MakeException(KOVI_HERE, static_cast<std::int32_t>(GetLastError()),
                                       L"Could not detect proxy settings");
    try {
        return KoviUtils::Settings().SystemProxy.get();
    } catch (const KoviUtils::Registry::Exception& e) {
        if (e.code != static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND)
            && e.code != static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND))
            throw KoviUtils::MakeException(KOVI_HERE, e.code, L"Could not detect proxy settings");
    }
    for (const char* name : {"https_proxy", "http_proxy"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return hostAndPort(Platform::Utf8ToWide(value));
    }
    return std::wstring();
}

// A port in decimal digits only: a sign, blanks or a value above 65535 are no port.
std::uint16_t portNumber(const std::wstring& text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of(L"0123456789") != std::wstring::npos)
        throw boost::bad_lexical_cast();
    const unsigned long value = std::stoul(text);
    if (value > std::numeric_limits<std::uint16_t>::max())
        throw boost::bad_lexical_cast();
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::uint32_t SessionStatics::getProxySetting()
{
    try {
        const std::uint32_t setting = KoviUtils::Settings().ProxySetting.get();
        return setting < PS_COUNT ? setting : PS_AUTOMATIC_DETECT;
    } catch (const KoviUtils::Registry::Exception&) {
        return PS_AUTOMATIC_DETECT;
    }
}

void SessionStatics::setProxySetting(std::uint32_t setting)
{
    KoviUtils::Settings().ProxySetting.set(setting);
}

std::wstring SessionStatics::getProxyHost()
{
    try {
        return KoviUtils::Settings().ProxyHost.get();
    } catch (const KoviUtils::Registry::Exception&) {
        return std::wstring();
    }
}

void SessionStatics::setProxyHost(const std::wstring& host)
{
    KoviUtils::Settings().ProxyHost.set(host);
}

std::uint32_t SessionStatics::getProxyPort()
{
    try {
        return KoviUtils::Settings().ProxyPort.get();
    } catch (const KoviUtils::Registry::Exception&) {
        return 0;
    }
}

void SessionStatics::setProxyPort(std::uint32_t port)
{
    KoviUtils::Settings().ProxyPort.set(port);
}

void SessionStatics::failSystemProxyForTesting(bool fail)
{
    failSystemProxy = fail;
}

void SessionStatics::obtainProxy(std::wstring& host, std::uint16_t& port)
{
    host.clear();
    port = 0;
    // A proxy is optional configuration: whatever goes wrong is logged and the connection goes
    // direct (or with what was found so far).
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        switch (getProxySetting()) {
        case PS_AUTOMATIC_DETECT: {
            const std::wstring text = systemProxyText();
            if (text.empty())
                break;
            const std::size_t colon = text.find(L':');
            if (colon == std::wstring::npos)
                throw KoviUtils::MakeException(KOVI_HERE, static_cast<std::int32_t>(GetLastError()),
                                               L"Proxy format is not valid '%s'", text);
            host = text.substr(0, colon);
            port = portNumber(text.substr(colon + 1));
            break;
        }
        case PS_DIRECT_CONNECTION:
            break;
        case PS_USE_PROXY: {
            const std::uint32_t explicitPort = getProxyPort();
            // Cutting a larger number to 16 bits would connect to some other port.
            if (explicitPort > std::numeric_limits<std::uint16_t>::max())
                throw KoviUtils::MakeException(KOVI_HERE, 0, L"Proxy port %u is not valid", explicitPort);
            host = getProxyHost();
            port = static_cast<std::uint16_t>(explicitPort);
            break;
        }
        default:
            throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid ProxySetting value");
        }
    });
}
