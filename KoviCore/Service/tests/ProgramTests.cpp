// The KoviCore program itself, run as a child process against the test's own settings root and
// unit folder: its exit codes, and its life as a service without systemd and under a notification
// socket standing in for systemd's.

#include "ServiceWorld.h"

#include "KoviCore/Drive/ConnectionTableReader.h"
#include "KoviCore/Drive/KoviMrxManager.h"
#include "KoviCore/Service/Client/KoviServiceClient.h"
#include "KoviCore/Service/KoviSession.h"
#include "KoviCore/Service/KoviSessionFactory.h"
#include "KoviCore/Session/tests/SessionWorld.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Com/Apartment.h"
#include "Platform/Com/ClassFactory.h"
#include "Platform/Messages/Messages.h"
#include "Platform/Win32/Threads.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>

extern char** environ;

namespace ServiceTests {
namespace {

using namespace std::chrono_literals;
using namespace Platform::Com;

class Program : public ServiceTest {
protected:
    // Starts the program with the arguments; its output and errors go to files of the test.
    pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {},
                const std::string& program = KOVI_CORE_PROGRAM)
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (text.rfind("KOVI_", 0) != 0 && text.rfind("NOTIFY_SOCKET=", 0) != 0)
                environment.push_back(text);
        }
        std::vector<std::string> own = {
            "KOVI_ROOT=" + root.string(),
            std::string(Platform::ServiceUnitFolderVariable) + "=" + (root / "units").string(),
            "KOVI_SERVICE_STATUS_FILE=" + (root / "status").string(),
            std::string(KoviMrxManager::TableNameVariable) + "=" + tablePrefix(),
        };
        // A variable given by the test replaces the fixture's.
        for (const std::string& text : own) {
            const std::string name = text.substr(0, text.find('=') + 1);
            const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                                              [&name](const std::string& extra) { return extra.rfind(name, 0) == 0; });
            if (!replaced)
                environment.push_back(text);
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());

        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& text : environment)
            envp.push_back(text.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (root / "stdout").string();
        const std::string err = (root / "stderr").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Nothing else of the test process: an inherited listening socket of the reference service
        // would keep its port open (and hanging) after the test stops the service.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << program;
        return pid;
    }
    // The names of the program's connection table: the test's own, beside other tests' services.
    std::string tablePrefix() const { return "/" + root.filename().string() + "-"; }
    // The exit status, -signal for a child ended by a signal, or 1000 when it did not end in time
    // (it is then killed).
    int wait(pid_t pid, std::chrono::seconds limit = 60s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return 1000;
            }
            std::this_thread::sleep_for(20ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    int run(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {},
            const std::string& program = KOVI_CORE_PROGRAM)
    {
        return wait(spawn(arguments, extraEnvironment, program));
    }
    // Waits until the file holds the text, at most the time given.
    bool waitForText(const fs::path& file, const std::string& text, std::chrono::seconds limit = 60s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (readFile(file).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // How often the text occurs in the file.
    std::size_t occurrences(const fs::path& file, const std::string& text) const
    {
        const std::string content = readFile(file);
        std::size_t count = 0;
        for (std::size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
            ++count;
        return count;
    }
    bool waitForOccurrences(const fs::path& file, const std::string& text, std::size_t count,
                            std::chrono::seconds limit = 60s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (occurrences(file, text) < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // The first word of each status line.
    std::vector<std::string> states() const
    {
        std::vector<std::string> result;
        std::istringstream lines(readFile(root / "status"));
        for (std::string line; std::getline(lines, line);)
            result.push_back(line.substr(0, line.find(' ')));
        return result;
    }
};

// What a parent sees of each action: the low 8 bits of its result.
TEST_F(Program, ExitCodesOfTheActions)
{
    // No registration at all: the registry's "file not found".
    EXPECT_EQ(run({}), 2);
    // The program's own path is no argument: a folder named like a token changes nothing.
    fs::create_directories(root / "RegServer");
    fs::create_symlink(KOVI_CORE_PROGRAM, root / "RegServer" / "KoviCore");
    EXPECT_EQ(run({}, {}, (root / "RegServer" / "KoviCore").string()), 2);
    EXPECT_FALSE(fs::exists(root / "etc" / "registry.hive") &&
                 readFile(root / "etc" / "registry.hive").find("KoviCore.EXE") != std::string::npos);

    // A unit folder that cannot be made: E_FAIL, of which 5 arrives.
    std::ofstream(root / "file") << "";
    EXPECT_EQ(run({"-Service"}, {std::string(Platform::ServiceUnitFolderVariable) + "=" + (root / "file").string()}),
              5);
    EXPECT_NE(readFile(root / "stderr").find("varqo: Could not open Service Manager"), std::string::npos);

    ASSERT_EQ(run({"-Service"}), 0);
    EXPECT_TRUE(fs::exists(root / "units" / "kovicore.service"));
    // A service started by hand, neither by systemd nor with --foreground: the controller's error
    // 1063, of which 39 arrives.
    EXPECT_EQ(run({}), 1063 & 0xFF);
    EXPECT_NE(readFile(root / "stderr").find("--foreground"), std::string::npos);

    ASSERT_EQ(run({"/UnregServer"}), 0);
    EXPECT_FALSE(fs::exists(root / "units" / "kovicore.service"));
    EXPECT_EQ(run({}), 2);
}

// The virtual drive's back end lives as long as the service: the connection table is there for
// the network provider from the start to the stop, and gone after it.
TEST_F(Program, TheConnectionTableLivesFromTheStartToTheStop)
{
    ASSERT_EQ(run({"-Service"}), 0);
    const pid_t core = spawn({"--foreground"});
    ASSERT_TRUE(waitForText(root / "status", "SERVICE_RUNNING")) << readFile(root / "stderr");
    {
        ConnectionTableReader reader(tablePrefix() + "MEMORY", tablePrefix() + "MUTEX");
        const ConnectionTableSnapshot table = reader.snapshot();
        EXPECT_TRUE(table.connections.empty());
        EXPECT_TRUE(table.users.empty());
    }
    ::kill(core, SIGTERM);
    EXPECT_EQ(wait(core), 0) << readFile(root / "stderr");
    EXPECT_FALSE(Platform::SharedSection::Open(tablePrefix() + "MEMORY", KOVINP_SHARED_MEMORY::Size, false));
    EXPECT_FALSE(Platform::SharedMutex::Open(tablePrefix() + "MUTEX", false));
}

// A connection table that cannot be made ends the start before anything else of the drive
// opens: E_FAIL, of which 5 arrives, and the service never runs.
TEST_F(Program, AConnectionTableThatCannotBeMadeEndsTheStart)
{
    ASSERT_EQ(run({"-Service"}), 0);
    EXPECT_EQ(run({"--foreground"}, {std::string(KoviMrxManager::TableNameVariable) + "=/no/such/place-"}), 5);
    EXPECT_EQ(occurrences(root / "status", "SERVICE_RUNNING"), 0u) << readFile(root / "status");
    EXPECT_NE(coreLog().find(L"Unexpected error"), std::wstring::npos) << Platform::WideToUtf8(coreLog());
}

class ProgramSignals : public Program, public ::testing::WithParamInterface<int> {};

// Run by hand with --foreground, the service reports its states and stops cleanly on SIGTERM, or
// on SIGINT from a terminal.
TEST_P(ProgramSignals, AForegroundServiceStopsOnTheSignal)
{
    ASSERT_EQ(run({"-Service"}), 0);
    const pid_t core = spawn({"--foreground"});
    ASSERT_TRUE(waitForText(root / "status", "SERVICE_RUNNING")) << readFile(root / "stderr");
    ::kill(core, GetParam());
    EXPECT_EQ(wait(core), 0) << readFile(root / "stderr");
    EXPECT_EQ(states(), (std::vector<std::string>{"SERVICE_START_PENDING", "SERVICE_RUNNING", "SERVICE_STOP_PENDING",
                                                  "SERVICE_STOPPED"}));
    EXPECT_NE(readFile(root / "stdout").find("SERVICE_STOPPED checkpoint="), std::string::npos);
    EXPECT_NE(coreLog().find(L"Client Version : 2.2.0.3"), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, ProgramSignals, ::testing::Values(SIGTERM, SIGINT));

// Started as systemd starts it: readiness and the stop reach the notification socket.
TEST_F(Program, UnderANotificationSocketTheServiceTalksToIt)
{
    ASSERT_EQ(run({"-Service"}), 0);
    const std::string address = (root / "notify").string();
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un bound {};
    bound.sun_family = AF_UNIX;
    std::strncpy(bound.sun_path, address.c_str(), sizeof bound.sun_path - 1);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    timeval limit{60, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto next = [socket] {
        char buffer[1024];
        const ssize_t size = ::recv(socket, buffer, sizeof buffer, 0);
        return size < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(size));
    };

    const pid_t core = spawn({}, {"NOTIFY_SOCKET=" + address});
    EXPECT_EQ(next(), "STATUS=Starting\n");
    EXPECT_EQ(next(), "READY=1\nSTATUS=Running\n");
    ::kill(core, SIGTERM);
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping\n");
    EXPECT_EQ(next(), "STATUS=Stopped\n");
    EXPECT_EQ(wait(core), 0) << readFile(root / "stderr");
    ::close(socket);
    EXPECT_EQ(readFile(root / "stdout"), "") << "status goes to standard output only in the foreground";
}

// Registered as a plain local server, the program runs without reporting any status and stops
// cleanly on SIGTERM too.
TEST_F(Program, ALocalServerStopsOnSigterm)
{
    ASSERT_EQ(run({"-RegServer"}), 0);
    const pid_t core = spawn({});
    // The log's header is written once the start has begun, after the signals are taken over.
    ASSERT_TRUE(waitForText(root / "log" / "varqo" / "varqo" / "logs" / "CoreLog.log",
                            Platform::WideToUtf16LE(L"Operating System")));
    ::kill(core, SIGTERM);
    EXPECT_EQ(wait(core), 0) << readFile(root / "stderr");
    EXPECT_FALSE(fs::exists(root / "status"));
}


// A client process reaches the session object of a service run by hand: the calls arrive with
// their results, and a client that still holds the object when the service stops gets a failure
// for its next call, not an answer from a torn-down object.
TEST_F(Program, AForegroundServiceServesTheSessionObjectUntilItStops)
{
    ASSERT_EQ(run({"-Service"}), 0);
    const pid_t core = spawn({"--foreground"});
    ASSERT_TRUE(waitForText(root / "status", "SERVICE_RUNNING")) << readFile(root / "stderr");

    EXPECT_EQ(run({"create", "drive:k:\\", "drive:1:", "drive:"}, {}, KOVI_SESSION_PROBE), 0);
    const fs::path out = root / "stdout";
    EXPECT_EQ(occurrences(out, "create 0x00000000"), 1u) << readFile(out);
    EXPECT_EQ(occurrences(out, "drive:k:\\ 0x00000000"), 1u) << readFile(out);
    EXPECT_EQ(occurrences(out, "drive:1: 0x80070057"), 1u) << readFile(out);
    EXPECT_EQ(occurrences(out, "drive: 0x80004005"), 1u) << readFile(out);

    const fs::path go = root / "go";
    const pid_t holder = spawn({"create", "wait:" + go.string(), "drive:k:"}, {}, KOVI_SESSION_PROBE);
    ASSERT_TRUE(waitForOccurrences(out, "create 0x00000000", 2)) << readFile(out);
    ::kill(core, SIGTERM);
    EXPECT_EQ(wait(core), 0) << readFile(root / "stderr");
    std::ofstream(go) << "";
    EXPECT_EQ(wait(holder), 0);
    const bool disconnected = occurrences(out, "drive:k: 0x80010108") == 1;
    const bool serverGone = occurrences(out, "drive:k: 0x800706ba") == 1;
    EXPECT_TRUE(disconnected || serverGone) << readFile(out);
}

// Every client process of one user gets the one session object of that user; a client killed
// while it holds the object lets go of it with its connection, and when the last client has gone
// no object is left.
TEST_F(Program, ClientProcessesOfOneUserShareOneSessionObject)
{
    CKoviSession::setShutdownPumpTime(20);
    std::promise<DWORD> started;
    boost::thread service([&started] {
        CoInitialize(nullptr);
        DWORD cookie = 0;
        const HRESULT hr = CKoviSessionFactory::Register(&cookie);
        started.set_value(SUCCEEDED(hr) ? GetCurrentThreadId() : 0);
        if (SUCCEEDED(hr)) {
            Platform::RunMessageLoop();
            CoRevokeClassObject(cookie);
        }
        CKoviSession::clearSessions();
        CKoviSession::resetShutdownForTesting();
        CoUninitialize();
    });
    const DWORD serviceThread = started.get_future().get();
    auto stop = KoviUtils::MakeGuard([&service, serviceThread] {
        PostThreadMessageW(serviceThread, WM_QUIT, 0, 0);
        service.join();
    });
    ASSERT_NE(serviceThread, 0u);

    const fs::path out = root / "stdout";
    const fs::path go = root / "go";
    const pid_t first = spawn({"create", "wait:" + go.string(), "drive:k:"}, {}, KOVI_SESSION_PROBE);
    const pid_t second = spawn({"create", "wait:" + (root / "never").string()}, {}, KOVI_SESSION_PROBE);
    ASSERT_TRUE(waitForOccurrences(out, "create 0x00000000", 2)) << readFile(out);
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 1u);

    ::kill(second, SIGKILL);
    EXPECT_EQ(wait(second), -SIGKILL);
    std::ofstream(go) << "";
    EXPECT_EQ(wait(first), 0);
    EXPECT_EQ(occurrences(out, "drive:k: 0x00000000"), 1u) << "the object outlived the killed client: " << readFile(out);

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (CKoviSession::instanceCountForTesting() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(CKoviSession::instanceCountForTesting(), 0u);
}

// ---- signing in through the program ----

// Where the session objects of a sign-in test live: in the KoviCore program run by hand as a
// child, or on a service thread of the test process over the virtual drive's quiet stand-in
// devices. Either way the test process is a client through the client library and the socket,
// and hosts the reference storage service on loopback; probe children are further client
// processes of the same user.
enum class Host { ServiceThread, KoviCore };

class ProgramSignIn : public Program, public ::testing::WithParamInterface<Host> {
protected:
    void SetUp() override
    {
        Program::SetUp();
        if (HasFatalFailure())
            return;
        reference = std::make_unique<CoreSessionTests::ReferenceService>(root / "reference", false);
        soapUrl = reference->soapUrl();
        // The machine's own address (its parameters are the machine's), short periods and no proxy.
        KoviUtils::Settings settings;
        settings.WebServiceUrl.set(soapUrl);
        settings.PingWaitPeriod.set(500);
        settings.SynchronizationPeriod.set(200);
        settings.ConnectionTimeout.set(5000);
        settings.ProxySetting.set(Session::PS_DIRECT_CONNECTION);
        if (GetParam() == Host::KoviCore) {
            ASSERT_EQ(run({"-Service"}), 0);
            core = spawn({"--foreground"});
            ASSERT_TRUE(waitForText(root / "status", "SERVICE_RUNNING")) << readFile(root / "stderr");
        } else {
            startServiceThread();
        }
        ASSERT_EQ(KoviService::CreateSession(&session), S_OK);
    }
    void TearDown() override
    {
        session.Reset();
        if (core > 0) {
            ::kill(core, SIGTERM);
            EXPECT_EQ(wait(core), 0) << readFile(root / "stderr");
        }
        if (serviceThread != 0) {
            PostThreadMessageW(serviceThread, WM_QUIT, 0, 0);
            service.join();
        }
        reference.reset();
        Program::TearDown();
    }

    // The service's thread as KoviCore runs it: the class object registered on it, its messages
    // pumped, the objects torn down when it ends.
    void startServiceThread()
    {
        CoreSessionTests::dispatcher();
        CKoviSession::setShutdownPumpTime(20);
        std::promise<DWORD> started;
        service = boost::thread([&started] {
            CoInitialize(nullptr);
            DWORD cookie = 0;
            const HRESULT hr = CKoviSessionFactory::Register(&cookie);
            started.set_value(SUCCEEDED(hr) ? GetCurrentThreadId() : 0);
            if (SUCCEEDED(hr)) {
                Platform::RunMessageLoop();
                CoRevokeClassObject(cookie);
            }
            CKoviSession::clearSessions();
            CKoviSession::resetShutdownForTesting();
            CoUninitialize();
        });
        serviceThread = started.get_future().get();
        ASSERT_NE(serviceThread, 0u);
    }

    // Sets the account as the tray does and signs in, replacing any earlier core session.
    void signIn(const std::string& password)
    {
        fs::create_directories(root / "local");
        EXPECT_EQ(session->put_WebServiceUrl(soapUrl), S_OK);
        EXPECT_EQ(session->put_LocalRoot(Platform::Utf8ToWide((root / "local").string())), S_OK);
        EXPECT_EQ(session->put_Username(Platform::Utf8ToWide(StorageServer::Testing::TestServer::alice.name)), S_OK);
        EXPECT_EQ(session->put_Password(Platform::Utf8ToWide(password)), S_OK);
        EXPECT_EQ(session->put_LoggedIn(VARIANT_TRUE), S_OK) << Platform::WideToUtf8(coreLog());
    }
    SessionStatus status()
    {
        SessionStatus value = SS_SHUTDOWN;
        EXPECT_EQ(session->get_Status(&value), S_OK);
        return value;
    }
    bool flag(HRESULT (IKoviSession::*getter)(VARIANT_BOOL*))
    {
        VARIANT_BOOL value = 7;
        EXPECT_EQ((session.Get()->*getter)(&value), S_OK);
        return value == VARIANT_TRUE;
    }
    std::wstring text(HRESULT (IKoviSession::*getter)(BSTR*))
    {
        BSTR value;
        EXPECT_EQ((session.Get()->*getter)(&value), S_OK);
        return value;
    }
    std::wstring clientParam(ClientParamType key)
    {
        BSTR value;
        EXPECT_EQ(session->get_ClientParam(key, &value), S_OK);
        return value;
    }
    // Asks until the condition holds (true) or the time runs out.
    template <class Condition>
    bool poll(Condition done, std::chrono::seconds limit = 60s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    std::unique_ptr<CoreSessionTests::ReferenceService> reference;
    std::wstring soapUrl;
    pid_t core = -1;
    boost::thread service;
    DWORD serviceThread = 0;
    ComPtr<IKoviSession> session;
};

// Sign-in, a refused password, going online, the account's figures, a second process of the user,
// the service going away and coming back, and signing out, all followed by reading the status.
TEST_P(ProgramSignIn, AClientSignsInGoesOnlineAndFollowsTheServiceAwayAndBack)
{
    EXPECT_EQ(status(), SS_NOTLOGGEDIN);
    EXPECT_EQ(session->put_Online(VARIANT_TRUE), KOVI_E_NO_SESSION);

    signIn("not-the-password");
    EXPECT_TRUE(flag(&IKoviSession::get_LoggedIn));
    EXPECT_EQ(run({"create", "loggedin"}, {}, KOVI_SESSION_PROBE), 0);
    EXPECT_EQ(occurrences(root / "stdout", "loggedin 0x00000000 -1"), 1u) << readFile(root / "stdout");

    EXPECT_EQ(session->put_Online(VARIANT_TRUE), KOVI_E_LOGIN_INVALID);
    EXPECT_TRUE(flag(&IKoviSession::get_WantOnline));
    EXPECT_FALSE(flag(&IKoviSession::get_Online));
    // The refusal is reported, and the session is offline again at once.
    const SessionStatus refused = status();
    EXPECT_TRUE(refused == SS_LOGIN_INVALID || refused == SS_OFFLINE) << refused;

    signIn(StorageServer::Testing::TestServer::alice.password);
    ASSERT_EQ(session->put_Online(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(flag(&IKoviSession::get_Online));
    EXPECT_TRUE(poll([&] { return status() == SS_SYNCED; })) << status();
    EXPECT_FALSE(text(&IKoviSession::get_UserId).empty());
    EXPECT_FALSE(text(&IKoviSession::get_AuthToken).empty());
    EXPECT_EQ(clientParam(COMMON_NAME), L"Kovi reference storage");
    EXPECT_EQ(clientParam(DAV_URL), Platform::Utf8ToWide(reference->url() + "/"));

    reference->stop();
    ASSERT_TRUE(poll([&] { return !flag(&IKoviSession::get_Online); }, 120s));
    const SessionStatus lost = status();
    EXPECT_TRUE(lost == SS_NO_CONNECTION || lost == SS_OFFLINE) << lost;
    EXPECT_TRUE(flag(&IKoviSession::get_WantOnline));
    reference->start();
    EXPECT_TRUE(poll([&] { return flag(&IKoviSession::get_Online); }));
    EXPECT_TRUE(poll([&] { return status() == SS_SYNCED; })) << status();

    EXPECT_EQ(session->put_LoggedIn(VARIANT_FALSE), S_OK);
    EXPECT_EQ(status(), SS_NOTLOGGEDIN);
    EXPECT_EQ(run({"create", "loggedin", "status"}, {}, KOVI_SESSION_PROBE), 0);
    EXPECT_EQ(occurrences(root / "stdout", "loggedin 0x00000000 0"), 1u) << readFile(root / "stdout");
    EXPECT_EQ(occurrences(root / "stdout", "status 0x00000000 0"), 1u) << readFile(root / "stdout");
}

// Before anyone signs in, wherever the objects live: the status the tray reads at its start, the
// members that need a core session, the machine's parameters, the drive letter's rules, the free
// letters and the reachability test, over the socket.
class ProgramAccount : public ProgramSignIn {};

TEST_P(ProgramAccount, BeforeSignInTheAccountMembersAnswerOverTheSocket)
{
    EXPECT_EQ(status(), SS_NOTLOGGEDIN);
    EXPECT_FALSE(flag(&IKoviSession::get_LoggedIn));
    EXPECT_EQ(session->put_Online(VARIANT_TRUE), KOVI_E_NO_SESSION);
    LONG rate = 0;
    EXPECT_EQ(session->get_UploadTxfrRate(&rate), KOVI_E_NO_SESSION);
    EXPECT_EQ(run({"create", "status"}, {}, KOVI_SESSION_PROBE), 0);
    EXPECT_EQ(occurrences(root / "stdout", "status 0x00000000 0"), 1u) << readFile(root / "stdout");

    EXPECT_EQ(clientParam(COMMON_NAME), L"Kovi reference storage");
    BSTR none = L"untouched";
    EXPECT_EQ(session->get_ClientParam(PARAMTYPE_SIZE, &none), E_FAIL);

    struct DriveCase {
        const wchar_t* value;
        HRESULT result;
        const wchar_t* stored;
    };
    for (const DriveCase& c : {DriveCase{L"k:\\", S_OK, L"K:"}, DriveCase{L"1:", E_INVALIDARG, L"K:"},
                               DriveCase{L"", E_FAIL, L"K:"}}) {
        EXPECT_EQ(session->put_ShareDrive(c.value), c.result) << Platform::WideToUtf8(c.value);
        EXPECT_EQ(text(&IKoviSession::get_ShareDrive), c.stored) << Platform::WideToUtf8(c.value);
    }
    SAFEARRAY drives;
    ASSERT_EQ(session->get_AvailableDrives(&drives), S_OK);
    ASSERT_FALSE(drives.strings().empty());
    EXPECT_TRUE(std::is_sorted(drives.strings().begin(), drives.strings().end()));
    EXPECT_GE(drives.strings().front(), L"C:");

    VARIANT_BOOL available = 7;
    EXPECT_EQ(session->get_NetworkAvailable(&available), S_OK);
    EXPECT_EQ(available, VARIANT_TRUE);
    const std::wstring closed = L"http://127.0.0.1:" + std::to_wstring(CoreSessionTests::closedPort()) + L"/soap";
    ASSERT_EQ(session->put_WebServiceUrl(closed), S_OK);
    EXPECT_EQ(session->get_NetworkAvailable(&available), S_OK);
    EXPECT_EQ(available, VARIANT_FALSE);
}

INSTANTIATE_TEST_SUITE_P(OnAServiceThread, ProgramAccount, ::testing::Values(Host::ServiceThread));
INSTANTIATE_TEST_SUITE_P(InKoviCore, ProgramAccount, ::testing::Values(Host::KoviCore));

// Records the statuses that reach it, from the client library's dispatcher thread.
class StatusSink : public KoviService::SessionEventsBase<StatusSink> {
public:
    HRESULT OnSessionStatus(SessionStatus status) override
    {
        std::lock_guard<std::mutex> guard(lock);
        statuses.push_back(status);
        return S_OK;
    }
    // Whether the statuses hold the sequence in this order (others may lie between).
    bool sawInOrder(const std::vector<SessionStatus>& wanted)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t next = 0;
        for (const SessionStatus status : statuses)
            if (next < wanted.size() && status == wanted[next])
                ++next;
        return next == wanted.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        statuses.clear();
    }

    std::mutex lock;
    std::vector<SessionStatus> statuses;
};

// The same way, followed by the status events.
TEST_P(ProgramSignIn, AClientReceivesTheStatusesOfALogInAsEvents)
{
    ComPtr<StatusSink> sink;
    ASSERT_EQ(CreateComObject(&sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(KoviService::AdviseEvents(session.Get(), static_cast<IKoviSessionEvents*>(sink.Get()),
                                        EVENTPREFERENCE_SESSION, &cookie),
              S_OK);

    signIn("not-the-password");
    EXPECT_EQ(session->put_Online(VARIANT_TRUE), KOVI_E_LOGIN_INVALID);
    EXPECT_TRUE(poll([&] { return sink->sawInOrder({SS_LOGIN_INVALID, SS_OFFLINE}); }));

    // Signing in again ends the old core session first.
    sink->clear();
    signIn(StorageServer::Testing::TestServer::alice.password);
    EXPECT_TRUE(poll([&] { return sink->sawInOrder({SS_NO_SESSION}); }));
    ASSERT_EQ(session->put_Online(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(poll([&] { return sink->sawInOrder({SS_NO_SESSION, SS_LOADING, SS_SYNCED}); }));

    sink->clear();
    reference->stop();
    EXPECT_TRUE(poll([&] { return sink->sawInOrder({SS_NO_CONNECTION, SS_OFFLINE}); }, 120s));
    reference->start();
    EXPECT_TRUE(poll([&] { return sink->sawInOrder({SS_NO_CONNECTION, SS_OFFLINE, SS_SYNCED}); }));

    sink->clear();
    EXPECT_EQ(session->put_LoggedIn(VARIANT_FALSE), S_OK);
    EXPECT_TRUE(poll([&] { return sink->sawInOrder({SS_NO_SESSION}); }));
    EXPECT_EQ(KoviService::UnadviseEvents(session.Get(), cookie), S_OK);
}

INSTANTIATE_TEST_SUITE_P(OnAServiceThread, ProgramSignIn, ::testing::Values(Host::ServiceThread));
INSTANTIATE_TEST_SUITE_P(InKoviCore, ProgramSignIn, ::testing::Values(Host::KoviCore));

} // namespace
} // namespace ServiceTests
