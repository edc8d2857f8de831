/*
 * Checks how SessionStatics picks a proxy and how it loads, caches and hands out the client
 * parameters. The proxy tests write settings and environment variables, call obtainProxy and
 * compare its outputs and log text. The parameter tests seed the registry, run loadClientParams
 * against a loopback server or a closed port, then compare the process-wide map, read through
 * global(), with the registry, read through cachedParams(). That map, the environment, the log's
 * file name and the simulated proxy failure belong to the whole process, so the fixture and the
 * helper classes reset them around a test.
 */
#include "KoviCore/Session/SessionStatics.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "KoviCore/Session/SessionErrors.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/RegKey.h"
#include "KoviUtility/Settings.h"
#include "KoviUtility/UserHelpers.h"
#include "KoviUtility/tests/RegistryFixture.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/ProxyServer.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace {

using Platform::Utf8ToWide;
using Platform::WideToUtf8;
using Service = Sync::RemoteStorageService;
using StorageServer::Testing::TestServer;

// Lies under HKEY_LOCAL_MACHINE and holds one string value per parameter, named as in
// ClientParamTypeMap.
const std::wstring ParamsKey = KoviUtils::ProductKeyPath + L"\\Params";

// What the process-wide log receives while it lives, as UTF-8.
class LogCapture {
public:
    // text() reads the file back as core.log, so the %s has to expand to nothing here.
    LogCapture() { log().setFileName(folder_.wide() + L"/core%s.log"); }
    // Runs before folder_ is destroyed, so the log no longer points into the folder when that
    // goes.
    ~LogCapture() { log().setFileName(L"default%s.log"); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        // The log is stored as UTF-16 in the machine's byte order. The division drops an odd last
        // byte: 7 bytes give 3 units, and 6 bytes are copied.
        const std::string bytes = KoviTest::readBytes(folder_.path() / "core.log");
        std::u16string units(bytes.size() / 2, u'\0');
        std::memcpy(units.data(), bytes.data(), units.size() * 2);
        return WideToUtf8(Platform::Utf16ToWide(units));
    }

private:
    static KoviUtils::Logger& log() { return KoviUtils::DebugLogger::instance(); }
    KoviTest::TestFolder folder_;
};

// A variable of the process's environment, put back as it was at the end.
class EnvironmentValue {
public:
    // A null value means the variable is to be absent during the object's life.
    EnvironmentValue(const char* name, const char* value) : name_(name)
    {
        // Copied before set() runs, because setenv and unsetenv may invalidate the pointer that
        // getenv returned.
        if (const char* previous = std::getenv(name))
            previous_ = std::string(previous);
        set(value);
    }
    ~EnvironmentValue() { set(previous_ ? previous_->c_str() : nullptr); }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

    void set(const char* value) const
    {
        if (value)
            ::setenv(name_.c_str(), value, 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty when the variable did not exist, which is different from existing with an empty text;
    // the destructor then removes it.
    std::optional<std::string> previous_;
};

// Fresh hives, no proxy from the environment, an empty process-wide parameter map.
class SessionStaticsTest : public KoviTest::RegistryTest {
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        // The map outlives a test, and a filled map turns loadClientParams into a no-op, so a
        // leftover would hide what the next test wants to see.
        SessionStatics::forgetClientParamsForTesting();
    }
    void TearDown() override
    {
        SessionStatics::forgetClientParamsForTesting();
        // Also process-wide. Resetting it here covers a test that stopped early at a failed
        // ASSERT, since TearDown still runs then.
        SessionStatics::failSystemProxyForTesting(false);
        RegistryTest::TearDown();
    }

    static std::wstring soapUrl(const TestServer& server) { return Utf8ToWide(server.url()) + L"/Pages/SOAP"; }

    // A loopback address where nothing listens.
    static std::wstring unreachableUrl()
    {
        boost::asio::io_context io;
        // Port 0 makes the system pick a free port. The acceptor closes on return, so a connection
        // to that port then finds no listener.
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return L"http://127.0.0.1:" + std::to_wstring(acceptor.local_endpoint().port()) + L"/Pages/SOAP";
    }

    static void cacheParam(const std::wstring& name, const std::wstring& text)
    {
        KoviUtils::Registry::RegKey(HKEY_LOCAL_MACHINE, ParamsKey).setValue<std::wstring>(name, text);
    }

    // Every parameter the machine's cache holds, by name.
    static std::map<std::wstring, std::wstring> cachedParams()
    {
        std::map<std::wstring, std::wstring> found;
        KoviUtils::Registry::RegKey key(HKEY_LOCAL_MACHINE, ParamsKey);
        for (const auto& [name, type] : Service::ClientParamTypeMap()) {
            // A read that throws means the name is left out of the result, so one absent value
            // does not end the scan.
            try {
                found[name] = key.getValue<std::wstring>(name);
            } catch (const KoviUtils::Registry::Exception&) {
            }
        }
        return found;
    }

    static std::optional<std::wstring> global(Service::ClientParamType key)
    {
        // Turns the exception for an absent parameter into an empty optional, so that tests can
        // compare it like a value. Other exceptions pass through and fail the test.
        try {
            return SessionStatics::clientParamGlobal(key);
        } catch (const ESession::ClientParamNotFound&) {
            return std::nullopt;
        }
    }

    // Both variables are unset from the fixture's construction, before SetUp, until its
    // destruction. In automatic mode a developer's own proxy would otherwise carry the loopback
    // requests.
    EnvironmentValue httpsProxy_{"https_proxy", nullptr};
    EnvironmentValue httpProxy_{"http_proxy", nullptr};
};

// ---- Proxy ----

TEST_F(SessionStaticsTest, ProxyChoices)
{
    struct Case {
        const char* name;
        std::uint32_t setting;
        std::wstring host;
        std::uint32_t port;
        // No value removes the setting and lets the environment decide. An empty text is an answer
        // in itself, "no proxy", and the environment is then ignored even if it names one.
        std::optional<std::wstring> systemProxy;
        const char* httpsProxy;
        const char* httpProxy;
        std::wstring wantHost;
        std::uint16_t wantPort;
        // Logged when not empty; nothing is logged otherwise.
        std::string wantLog;
    };
    const std::vector<Case> cases = {
        {"explicit", 2, L"proxy.example.test", 8080, L"system:1", nullptr, nullptr, L"proxy.example.test", 8080, ""},
        {"direct", 1, L"proxy.example.test", 8080, L"system:1", "envproxy:2", nullptr, L"", 0, ""},
        {"explicit port above 16 bits is refused", 2, L"proxy.example.test", 70000, std::nullopt, nullptr, nullptr, L"",
         0, "Proxy port 70000 is not valid"},
        {"explicit empty host", 2, L"", 8080, std::nullopt, nullptr, nullptr, L"", 8080, ""},
        {"unknown setting reads as automatic", 5, L"proxy.example.test", 8080, L"system.example.test:3128", nullptr,
         nullptr, L"system.example.test", 3128, ""},
        {"automatic, system says no proxy", 0, L"", 0, L"", "envproxy:2", nullptr, L"", 0, ""},
        {"automatic, no colon", 0, L"", 0, L"justahost", nullptr, nullptr, L"", 0,
         "Proxy format is not valid 'justahost'"},
        {"automatic, port not a number", 0, L"", 0, L"system.example.test:http", nullptr, nullptr,
         L"system.example.test", 0, "bad lexical cast"},
        {"automatic, port above 16 bits", 0, L"", 0, L"system.example.test:70000", nullptr, nullptr,
         L"system.example.test", 0, "bad lexical cast"},
        {"automatic, environment as a URL", 0, L"", 0, std::nullopt, "http://user:pw@envproxy.example.test:3128/",
         "other:1", L"envproxy.example.test", 3128, ""},
        {"automatic, http_proxy alone", 0, L"", 0, std::nullopt, nullptr, "envproxy.example.test:8080",
         L"envproxy.example.test", 8080, ""},
        {"automatic, nothing configured", 0, L"", 0, std::nullopt, nullptr, nullptr, L"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KoviUtils::Settings settings;
        settings.ProxySetting.set(c.setting);
        settings.ProxyHost.set(c.host);
        settings.ProxyPort.set(c.port);
        if (c.systemProxy)
            settings.SystemProxy.set(*c.systemProxy);
        else
            settings.SystemProxy.remove();
        // These override the fixture's unset variables for one case and put them back at the end
        // of the iteration, so no case inherits the proxy of the one before.
        EnvironmentValue https("https_proxy", c.httpsProxy);
        EnvironmentValue http("http_proxy", c.httpProxy);

        LogCapture log;
        // Neither value is expected by any case, so an output that obtainProxy left unwritten
        // shows up, also where the answer is "no proxy".
        std::wstring host = L"before";
        std::uint16_t port = 1;
        SessionStatics::obtainProxy(host, port);
        EXPECT_EQ(host, c.wantHost);
        EXPECT_EQ(port, c.wantPort);
        const std::string logged = log.text();
        if (c.wantLog.empty()) {
            EXPECT_EQ(logged.find("error code"), std::string::npos) << logged;
        } else {
            EXPECT_NE(logged.find(c.wantLog), std::string::npos) << logged;
            EXPECT_NE(logged.find("obtainProxy"), std::string::npos) << logged;
        }
        // "pw" is the password in the URL case. Credentials from the environment must not reach
        // the log, whether the case succeeds or fails.
        EXPECT_EQ(logged.find("pw"), std::string::npos) << logged;
    }
}

TEST_F(SessionStaticsTest, AnUndetectableSystemProxyIsLoggedAndMeansNoProxy)
{
    // A usable value is stored on purpose: with it in place, the empty host below can come only
    // from the simulated failure.
    KoviUtils::Settings().SystemProxy.set(L"system.example.test:3128");
    SessionStatics::failSystemProxyForTesting(true);
    LogCapture log;
    std::wstring host;
    std::uint16_t port = 0;
    SessionStatics::obtainProxy(host, port);
    EXPECT_EQ(host, L"");
    EXPECT_EQ(port, 0);
    EXPECT_NE(log.text().find("Could not detect proxy settings"), std::string::npos);
}

TEST_F(SessionStaticsTest, ProxyAccessorsReadDefaultsAndWriteTheCallingUsersValues)
{
    // Read before anything is written, so these are the defaults for absent values.
    EXPECT_EQ(SessionStatics::getProxySetting(), SessionStatics::PS_AUTOMATIC_DETECT);
    EXPECT_EQ(SessionStatics::getProxyHost(), L"");
    EXPECT_EQ(SessionStatics::getProxyPort(), 0u);

    SessionStatics::setProxySetting(SessionStatics::PS_USE_PROXY);
    SessionStatics::setProxyHost(L"proxy.example.test");
    SessionStatics::setProxyPort(3128);
    EXPECT_EQ(SessionStatics::getProxySetting(), SessionStatics::PS_USE_PROXY);
    EXPECT_EQ(SessionStatics::getProxyHost(), L"proxy.example.test");
    EXPECT_EQ(SessionStatics::getProxyPort(), 3128u);
    // Per user: the machine's hive holds none of it.
    EXPECT_THROW(KoviUtils::Registry::RegKey(HKEY_LOCAL_MACHINE, KoviUtils::ProductKeyPath)
                     .getValue<unsigned int>(L"ProxySetting"),
                 KoviUtils::Registry::Exception);

    // PS_COUNT is no real choice. Since PS_USE_PROXY was stored just before, reading automatic
    // here shows that the older choice does not linger either.
    SessionStatics::setProxySetting(SessionStatics::PS_COUNT);
    EXPECT_EQ(SessionStatics::getProxySetting(), SessionStatics::PS_AUTOMATIC_DETECT);
    // A value of the wrong type is a read failure: the default.
    KoviUtils::Registry::RegKey(HKEY_CURRENT_USER, KoviUtils::ProductKeyPath).setValue<std::uint64_t>(L"ProxyPort", 1);
    // The 3128 written earlier was replaced by a 64-bit value, and the getter answers 0 instead of
    // throwing.
    EXPECT_EQ(SessionStatics::getProxyPort(), 0u);
}

// ---- Client parameters ----

TEST_F(SessionStaticsTest, UnreachableServiceLeavesTheRegistryCacheAndWritesItBackUnchanged)
{
    cacheParam(L"DAV_URL", L"https://dav.example.test/");
    cacheParam(L"HOME_URL", L"https://www.example.test/home?_auth=");
    // Not a string: skipped.
    KoviUtils::Registry::RegKey(HKEY_LOCAL_MACHINE, ParamsKey).setValue<unsigned int>(L"HELP_URL", 7);

    // With no answer from the service, the strings in the registry become the parameters. HELP_URL
    // is a number and SOAP_URL was never cached, so both must be reported as not found.
    SessionStatics::loadClientParams(unreachableUrl());

    EXPECT_EQ(global(Service::DAV_URL), std::wstring(L"https://dav.example.test/"));
    EXPECT_EQ(global(Service::HOME_URL), std::wstring(L"https://www.example.test/home?_auth="));
    EXPECT_EQ(global(Service::HELP_URL), std::nullopt);
    EXPECT_EQ(global(Service::SOAP_URL), std::nullopt);
    const std::map<std::wstring, std::wstring> expected = {{L"DAV_URL", L"https://dav.example.test/"},
                                                           {L"HOME_URL", L"https://www.example.test/home?_auth="}};
    std::map<std::wstring, std::wstring> cached = cachedParams();
    // The numeric HELP_URL is checked by its own type below, so it is kept out of this comparison
    // of strings.
    cached.erase(L"HELP_URL");
    EXPECT_EQ(cached, expected);
    // Not held, so not written over.
    EXPECT_EQ(KoviUtils::Registry::RegKey(HKEY_LOCAL_MACHINE, ParamsKey).getValue<unsigned int>(L"HELP_URL"), 7u);
}

TEST_F(SessionStaticsTest, TheServicesAnswerReplacesTheCacheAndIsWrittenBack)
{
    TestServer server;
    // Differs from what the server will answer, so the checks below can tell the answer from the
    // cache.
    cacheParam(L"DAV_URL", L"https://stale.example.test/");
    cacheParam(L"COMMON_NAME", L"kept when not answered");

    SessionStatics::loadClientParams(soapUrl(server));

    const std::wstring base = Utf8ToWide(server.url());
    EXPECT_EQ(global(Service::DAV_URL), base + L"/");
    EXPECT_EQ(global(Service::SOAP_URL), base + L"/Pages/SOAP");
    const std::map<std::wstring, std::wstring> cached = cachedParams();
    // Every answered parameter is now cached, the ones not there before included.
    for (const auto& [name, type] : Service::ClientParamTypeMap()) {
        if (std::optional<std::wstring> value = global(type)) {
            // Stops the test here, because the at() on the next line would throw for a name that
            // is missing.
            ASSERT_TRUE(cached.count(name)) << WideToUtf8(name);
            EXPECT_EQ(cached.at(name), *value) << WideToUtf8(name);
        }
    }
    EXPECT_EQ(cached.at(L"DAV_URL"), base + L"/");
    // Two names were seeded, so ten or more entries prove that the load added others.
    EXPECT_GE(cached.size(), 10u);

    // A later load, even with another address, neither asks nor rereads nor writes.
    cacheParam(L"DAV_URL", L"https://changed.example.test/");
    // The map is filled, so both calls must return at once. Rereading would bring
    // changed.example.test into the map, and writing back would replace it in the registry; the
    // two checks below catch one each.
    SessionStatics::loadClientParams(unreachableUrl());
    SessionStatics::loadClientParams(L"http://127.0.0.1:1/elsewhere");
    EXPECT_EQ(global(Service::DAV_URL), base + L"/");
    EXPECT_EQ(cachedParams().at(L"DAV_URL"), L"https://changed.example.test/");
}

TEST_F(SessionStaticsTest, TheLoaderGoesThroughTheCallingUsersProxy)
{
    TestServer server;
    StorageServer::ProxyServer proxy;
    proxy.start();
    // The choice goes through the per-user setters rather than an argument, so the loader has to
    // look it up itself.
    SessionStatics::setProxySetting(SessionStatics::PS_USE_PROXY);
    SessionStatics::setProxyHost(L"127.0.0.1");
    SessionStatics::setProxyPort(proxy.port());

    SessionStatics::loadClientParams(soapUrl(server));

    EXPECT_EQ(global(Service::DAV_URL), Utf8ToWide(server.url()) + L"/");
    // A correct DAV_URL alone would also come from a direct connection; the count proves that
    // exactly one request took the proxy.
    EXPECT_EQ(proxy.counters().forwarded, 1u);
}

TEST_F(SessionStaticsTest, ALoadThatFindsNothingIsTriedAgain)
{
    // Neither the service nor the registry gives anything, so the map stays empty and nothing is
    // written. An empty map does not count as loaded, which is why the second call asks the
    // server.
    SessionStatics::loadClientParams(unreachableUrl());
    EXPECT_EQ(global(Service::DAV_URL), std::nullopt);
    EXPECT_TRUE(cachedParams().empty());

    TestServer server;
    SessionStatics::loadClientParams(soapUrl(server));
    EXPECT_EQ(global(Service::DAV_URL), Utf8ToWide(server.url()) + L"/");
}

TEST_F(SessionStaticsTest, AMissingParameterIsClientParamNotFound)
{
    try {
        // SetUp emptied the map and nothing was loaded since, so any parameter is missing here.
        SessionStatics::clientParamGlobal(Service::DAV_URL);
        FAIL() << "no exception";
    } catch (const ESession::ClientParamNotFound& e) {
        EXPECT_EQ(e.message(), L"Client param not found");
        EXPECT_EQ(e.code, 0);
        EXPECT_NE(e.line, 0);
    }
    // findClientParam searches the map it is given, so this part needs no load.
    const SessionStatics::ClientParams params = {{Service::HELP_URL, L"https://help.example.test/"}};
    EXPECT_EQ(SessionStatics::findClientParam(params, Service::HELP_URL), L"https://help.example.test/");
    EXPECT_THROW(SessionStatics::findClientParam(params, Service::DAV_URL), ESession::ClientParamNotFound);
}

TEST_F(SessionStaticsTest, TheCacheIsWrittenAsTheServiceAndTheCallerIsActedForAgainAfter)
{
    // Gives the loader something to write back, so that the write happens while the thread is
    // impersonating.
    cacheParam(L"DAV_URL", L"https://dav.example.test/");
    // A thread acting for a user (here the only one an unprivileged process may act for).
    HANDLE own = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
    KoviUtils::ScopedHandle token(own);
    ASSERT_TRUE(::ImpersonateLoggedOnUser(token.get()));

    SessionStatics::loadClientParams(unreachableUrl());
    // Has to be asked before RevertToSelf, which ends the impersonation the loader is expected to
    // have restored.
    EXPECT_TRUE(Platform::IsImpersonating());
    ::RevertToSelf();
    EXPECT_EQ(cachedParams().at(L"DAV_URL"), L"https://dav.example.test/");

    // A thread that acts for nobody is left so.
    SessionStatics::forgetClientParamsForTesting();
    SessionStatics::loadClientParams(unreachableUrl());
    EXPECT_FALSE(Platform::IsImpersonating());
    EXPECT_EQ(global(Service::DAV_URL), std::wstring(L"https://dav.example.test/"));
}

TEST_F(SessionStaticsTest, ConcurrentLoadsAndReadsAreSerialised)
{
    cacheParam(L"DAV_URL", L"https://dav.example.test/");
    cacheParam(L"HOME_URL", L"https://www.example.test/");
    const std::wstring url = unreachableUrl();
    // Collected by the threads and judged once, after all of them are joined.
    std::atomic<bool> wrong{false};
    std::vector<boost::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop changes it while threads start. The rest is captured by
        // reference, which holds because the threads are joined before those variables go.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (t == 0) {
                    // Forces fresh loads while the others read.
                    SessionStatics::forgetClientParamsForTesting();
                    continue;
                }
                SessionStatics::loadClientParams(url);
                // May be empty when thread 0 clears the map between the load and this read. That
                // is allowed; a different text is not.
                std::optional<std::wstring> dav = global(Service::DAV_URL);
                if (dav && *dav != L"https://dav.example.test/")
                    wrong = true;
            }
        });
    }
    for (boost::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(wrong);
    // The last forget may have come after the last load, so the map is filled once more before it
    // is checked.
    SessionStatics::loadClientParams(url);
    EXPECT_EQ(global(Service::HOME_URL), std::wstring(L"https://www.example.test/"));
}

} // namespace
