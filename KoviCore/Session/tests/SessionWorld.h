#pragma once
// The world of a core session test: a settings root of the test's own, the reference storage
// service in-process (plain or TLS with a throw-away CA; stopped and started again on the same
// port), the drive back end's dispatcher over devices that do nothing, and sessions built on the
// test's thread, which stands for the service thread and pumps its messages.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KoviCore/Drive/KoviMrxManager.h"
#include "KoviCore/Drive/KoviRequestDispatcher.h"
#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Remote/HttpRequest.h"
#include "KoviCore/Session/Session.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Settings.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Messages/Messages.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/Server.h"
#include "Tools/StorageServer/TestCertificates.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace CoreSessionTests {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using StorageServer::Testing::TestServer;
using Status = Session::SessionStatus;

// The redirector's devices of a machine without the driver: every command succeeds.
class QuietControl : public Drive::ControlDevice {
public:
    DWORD start() override { return 0; }
    DWORD stop() override { return 0; }
    DWORD addConnection(const std::wstring&) override { return 0; }
    DWORD removeConnection(const std::wstring&) override { return 0; }
};
class QuietMounts : public Drive::DriveMounts {
public:
    DWORD query(const std::wstring&, std::wstring&) override { return ERROR_FILE_NOT_FOUND; }
    DWORD define(const std::wstring&, const std::wstring&) override { return 0; }
    DWORD remove(const std::wstring&, const std::wstring&) override { return ERROR_FILE_NOT_FOUND; }
    DWORD removeAny(const std::wstring&) override { return ERROR_FILE_NOT_FOUND; }
};

// The process's dispatcher, over a connection table of this test program's own.
inline boost::shared_ptr<KoviRequestDispatcher> dispatcher()
{
    static const bool made = [] {
        KoviMrxManager::Options options;
        const std::string prefix = "/kovi-session-test-" + std::to_string(::getpid());
        options.memoryName = prefix + "-memory";
        options.mutexName = prefix + "-mutex";
        KoviMrxManager::Create(std::make_shared<QuietControl>(), std::make_shared<QuietMounts>(), options);
        return true;
    }();
    (void)made;
    return KoviRequestDispatcher::Instance();
}

// Pumps the test thread's messages until the condition holds (true) or the time runs out.
template <class Condition>
bool pumpUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        Platform::PumpMessagesFor(20);
    }
    return true;
}

inline void pumpFor(std::chrono::milliseconds time)
{
    Platform::PumpMessagesFor(static_cast<DWORD>(time.count()));
}

// A loopback port that nothing listens on.
inline std::uint16_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A listening socket that accepts nothing: whether anyone knocked shows in its queue.
class Knockable {
public:
    Knockable()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Knockable() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    bool knocked()
    {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return false;
        ::close(connection);
        return true;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The reference storage service, restartable on the port it first got.
class ReferenceService {
public:
    ReferenceService(const fs::path& folder, bool tls)
    {
        config_.dataFolder = folder / "data";
        config_.requestTimeout = std::chrono::milliseconds(5000);
        config_.errorReportArea = false;
        if (tls) {
            certificates_ = StorageServer::makeTestCertificates(folder / "certificates");
            config_.listeners = {StorageServer::ListenerConfig{"127.0.0.1", 0, true}};
            config_.certificateFile = certificates_.serverCertificate;
            config_.privateKeyFile = certificates_.serverKey;
        }
        start();
    }
    ~ReferenceService() { stop(); }

    void start()
    {
        server_ = std::make_unique<StorageServer::Server>(config_);
        server_->accounts().addOrUpdate({TestServer::alice.name, TestServer::alice.password, 1ull << 30});
        server_->accounts().addOrUpdate({TestServer::bob.name, TestServer::bob.password, 1ull << 30});
        server_->start();
        // A restart listens where the clients already point.
        config_.listeners[0].port = server_->port();
    }
    void stop()
    {
        if (server_) {
            server_->stop();
            server_.reset();
        }
    }

    StorageServer::Server& server() { return *server_; }
    std::string url() const { return server_->url(); }
    std::wstring soapUrl() const { return Platform::Utf8ToWide(url() + "/Pages/SOAP"); }
    fs::path treeOf(const StorageServer::Testing::TestAccount& account)
    {
        return server_->accounts().find(account.name)->tree().root();
    }
    const fs::path& caCertificate() const { return certificates_.caCertificate; }

private:
    StorageServer::ServerConfig config_;
    StorageServer::TestCertificates certificates_;
    std::unique_ptr<StorageServer::Server> server_;
};

class SessionWorld {
public:
    explicit SessionWorld(bool tls = false)
    {
        if (const char* previous = std::getenv("KOVI_ROOT"))
            previousRoot_ = previous;
        fs::create_directories(folder.path() / "settings");
        ::setenv("KOVI_ROOT", (folder.path() / "settings").c_str(), 1);
        KoviUtils::DebugLogger::instance().setFileName((folder.path() / "settings" / "CoreLog%s.log").wstring());
        HttpRequest::setTimeoutSlice(100);
        Session::forgetClientParamsForTesting();
        dispatcher();
        service = std::make_unique<ReferenceService>(folder.path(), tls);
    }
    ~SessionWorld()
    {
        service.reset();
        HttpRequest::setCaFile("");
        KoviUtils::DebugLogger::instance().setFileName(L"default%s.log");
        if (previousRoot_.empty())
            ::unsetenv("KOVI_ROOT");
        else
            ::setenv("KOVI_ROOT", previousRoot_.c_str(), 1);
    }

    // Periods of a few hundred milliseconds and a direct connection, for sessions that go online.
    void quickSettings()
    {
        KoviUtils::Settings settings;
        settings.PingWaitPeriod.set(500);
        settings.SynchronizationPeriod.set(200);
        settings.ConnectionTimeout.set(5000);
        settings.ProxySetting.set(Session::PS_DIRECT_CONNECTION);
    }

    // A session of the test's user over a local root of its own; its status events are recorded.
    boost::shared_ptr<Session> makeSession(const std::string& name = "root", const std::string& password = TestServer::alice.password,
                                           std::wstring windowsUser = std::wstring())
    {
        if (windowsUser.empty())
            windowsUser = KoviUtils::GetUserNameW();
        const fs::path root = folder.path() / "local" / name;
        fs::create_directories(root);
        auto session = Session::New(windowsUser, Platform::Utf8ToWide(root.string()),
                                    Platform::Utf8ToWide(TestServer::alice.name), Platform::Utf8ToWide(password),
                                    service->soapUrl(), L"client-session-test");
        session->onlineCheckPeriod = 200;
        session->offlineCheckPeriod = 200;
        session->connectSessionStatus([this](Status status) { statuses.push_back(status); });
        return session;
    }

    // The file in the session's local cache folder.
    static fs::path localFile(const boost::shared_ptr<Session>& session, const std::string& path)
    {
        return fs::path(session->localStorage()->cacheFolder().nativeUtf8()) / path;
    }

    // Whether the statuses hold the sequence in this order (other statuses may lie between).
    bool sawInOrder(const std::vector<Status>& wanted) const
    {
        std::size_t next = 0;
        for (const Status status : statuses)
            if (next < wanted.size() && status == wanted[next])
                ++next;
        return next == wanted.size();
    }
    std::size_t count(Status wanted) const { return std::count(statuses.begin(), statuses.end(), wanted); }

    StorageServer::Testing::TempFolder folder;
    std::unique_ptr<ReferenceService> service;
    std::vector<Status> statuses;

private:
    std::string previousRoot_;
};

} // namespace CoreSessionTests
