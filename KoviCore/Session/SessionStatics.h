#pragma once
// The part of the core session that needs no session: the proxy choice of the user the calling
// thread acts for, and the process-wide client parameters that any client may read even when
// no one is logged in. Session derives from it, so callers write Session::obtainProxy(...).

#include <cstdint>
#include <string>

#include "KoviCore/Remote/RemoteStorageService.h"

class SessionStatics {
public:
    enum ProxySettingType : std::uint32_t {
        PS_AUTOMATIC_DETECT = 0,
        PS_DIRECT_CONNECTION = 1,
        PS_USE_PROXY = 2,
        PS_COUNT = 3,
    };

    // Per-user proxy settings of the user the calling thread acts for. The readers give their
    // default (0, empty, 0) on a registry failure; a ProxySetting of PS_COUNT or more reads as
    // PS_AUTOMATIC_DETECT. The writers pass registry failures on.
    static std::uint32_t getProxySetting();
    static void setProxySetting(std::uint32_t setting);
    static std::wstring getProxyHost();
    static void setProxyHost(const std::wstring& host);
    static std::uint32_t getProxyPort();
    static void setProxyPort(std::uint32_t port);

    // The proxy to use for the calling thread's user: an empty host or a port of 0 means none.
    // Never fails: every failure is logged and leaves what was found so far; only a thread
    // interruption passes.
    static void obtainProxy(std::wstring& host, std::uint16_t& port);

    using ClientParamType = Sync::RemoteStorageService::ClientParamType;
    using ClientParams = Sync::RemoteStorageService::ClientParams;

    // Fills the process-wide client parameters once: from the registry cache, then from an
    // anonymous query of the service at serviceUrl, whose answer replaces the cached values and
    // is written back to the cache. Does nothing when the map already holds something. Never
    // throws for an unreachable service or a registry failure.
    //
    // The map and its cache are the machine's: every user's clients take update, home and help
    // addresses from them. Callers pass only an address for which isMachineParamsSource holds;
    // loadMachineClientParams does that check.
    static void loadClientParams(const std::wstring& serviceUrl);

    // Whether answers from serviceUrl may fill the machine's parameters: it is the address the
    // administrator configured (the machine setting WebServiceUrl, compared exactly) and it is
    // either https, whose certificate the HTTP client always checks, or plain http to a loopback
    // host, which no other machine can stand in for. Any address a client chose is not.
    static bool isMachineParamsSource(const std::wstring& serviceUrl);
    // loadClientParams when isMachineParamsSource(serviceUrl); otherwise nothing.
    static void loadMachineClientParams(const std::wstring& serviceUrl);
    // The parameters that the service at serviceUrl gives an anonymous caller, through the
    // calling user's proxy, for a caller to keep for itself; empty when the service cannot be
    // reached or refuses (logged). Only a thread interruption passes.
    static ClientParams fetchClientParams(const std::wstring& serviceUrl);

    // The process-wide value of the key (no load); ESession::ClientParamNotFound when absent.
    static std::wstring clientParamGlobal(ClientParamType key);

    // A copy of the key's text in params; ESession::ClientParamNotFound when absent.
    static std::wstring findClientParam(const ClientParams& params, ClientParamType key);

    // For tests: empties the process-wide map, so the next load starts afresh.
    static void forgetClientParamsForTesting();
    // For tests: while set, reading the user's system proxy configuration fails.
    static void failSystemProxyForTesting(bool fail);

protected:
    SessionStatics() = default;
    ~SessionStatics() = default;
};
