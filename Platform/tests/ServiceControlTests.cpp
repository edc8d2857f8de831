/*
 * Exercises the service-control layer by what it leaves behind: datagrams, a status file, systemd
 * unit text and the last error. Tests that touch settings or unit files share a fixture that
 * redirects two environment variables into a temporary folder and puts them back afterwards.
 * Status reports are followed from SetServiceStatus or a sink to the bytes that arrive, and
 * controls from a service name or handle to the registered callback. Handler registrations belong
 * to the process rather than to one test, so the service names used here matter across tests. The
 * last test covers posting messages to a thread by its id.
 */
#include "Platform/Messages/Messages.h"
#include "Platform/ServiceControl/ServiceControl.h"
#include "Platform/ServiceControl/ServiceManager.h"
#include "Platform/ServiceControl/StatusSinks.h"
#include "Platform/ServiceControl/SystemdUnit.h"
#include "Platform/Win32/Strings.h"
#include "Platform/Win32/Threads.h"

#include "TempFolderFixture.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using PlatformTests::TempFolderTest;

// Points the settings hive and the unit folder into the test's folder.
class ServiceControlTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first so that root is ready before the two values are built from
        // it.
        TempFolderTest::SetUp();
        keep("KOVI_ROOT", root.string());
        keep(Platform::ServiceUnitFolderVariable, (root / "units").string());
    }
    void TearDown() override
    {
        // Restoring runs in the order of saving, so a name should be kept only once per test. With
        // two entries for the same name, the second would put back the first override instead of
        // the original value.
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        TempFolderTest::TearDown();
    }
    // Overrides a variable for the length of one test and remembers what TearDown must put back.
    // An empty optional means the variable was unset, which differs from set but empty: the first
    // is unset again, the second is set to "".
    void keep(const std::string& name, const std::string& value)
    {
        const char* previous = std::getenv(name.c_str());
        // The old value is copied before setenv runs, because the pointer from getenv may stop
        // being valid once the environment changes.
        saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::string unit(const std::string& name) const { return read("units/" + name); }
    bool unitExists(const std::string& name) const { return fs::exists(root / "units" / name); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Lets unique_ptr close manager and service handles alike. unique_ptr skips the deleter for null,
// so a failed open causes no close call. Locals are destroyed in reverse order, so service handles
// close before the manager declared ahead of them.
struct Closer {
    void operator()(ServiceManagerObject* handle) const { CloseServiceHandle(handle); }
};
using Handle = std::unique_ptr<ServiceManagerObject, Closer>;

// A datagram socket bound to an address given as NOTIFY_SOCKET gives it.
class NotifyReceiver {
public:
    // Binds at once, so a sender has somewhere to deliver before the first report. The address
    // must be non-empty and fit in sun_path; a failed bind is kept for ok() instead of being
    // thrown.
    explicit NotifyReceiver(const std::string& address)
    {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un bound {};
        bound.sun_family = AF_UNIX;
        std::memcpy(bound.sun_path, address.data(), address.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        // A leading '@' stands for the null byte that marks an abstract name. Such a name is
        // exactly as long as the length passed to bind, so nothing is added: "@abc" counts 4
        // bytes. A path counts its terminating null too, so "/abc" counts 5; the zeroed structure
        // supplies that null.
        if (address[0] == '@')
            bound.sun_path[0] = '\0';
        else
            ++length;
        ok_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&bound), length) == 0;
        // Receiving gives up after five seconds, so a datagram that never comes fails the
        // comparison instead of hanging the run.
        timeval wait{5, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifyReceiver() { ::close(socket_); }
    bool ok() const { return ok_; }
    std::string next() const
    {
        char buffer[4096];
        const ssize_t size = ::recv(socket_, buffer, sizeof buffer, 0);
        // A timeout or error becomes a marker text that matches no expected datagram, which keeps
        // it apart from an empty datagram.
        return size < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(size));
    }

private:
    int socket_ = -1;
    bool ok_ = false;
};

SERVICE_STATUS statusOf(DWORD state, DWORD checkpoint = 0, DWORD waitHint = 0, DWORD exitCode = 0)
{
    SERVICE_STATUS status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwCheckPoint = checkpoint;
    status.dwWaitHint = waitHint;
    status.dwWin32ExitCode = exitCode;
    return status;
}

// The readiness datagrams reach systemd's socket, by path and by abstract name alike.
TEST_F(ServiceControlTest, EachStatusBecomesOneNotificationDatagram)
{
    // An abstract name lives outside the file system and is shared by other processes, so the
    // process id keeps simultaneous runs from colliding.
    const std::string abstractName = "@kovi-notify-test-" + std::to_string(::getpid());
    for (const std::string& address : {(root / "notify").string(), abstractName}) {
        SCOPED_TRACE(address);
        NotifyReceiver receiver(address);
        ASSERT_TRUE(receiver.ok());
        Platform::NotifySocketSink sink(address);
        // A wait hint is in milliseconds and the datagram wants microseconds, so 120000 becomes
        // 120000000. With a zero hint the line is left out, and a stopped service names its exit
        // code only when it is not zero.
        const struct {
            SERVICE_STATUS status;
            std::string datagram;
        } cases[] = {
            {statusOf(SERVICE_START_PENDING), "STATUS=Starting\n"},
            {statusOf(SERVICE_RUNNING), "READY=1\nSTATUS=Running\n"},
            {statusOf(SERVICE_STOP_PENDING), "STOPPING=1\nSTATUS=Stopping\n"},
            {statusOf(SERVICE_STOP_PENDING, 1, 120000), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=120000000\n"},
            {statusOf(SERVICE_STOPPED), "STATUS=Stopped\n"},
            {statusOf(SERVICE_STOPPED, 0, 0, 0x80004005), "STATUS=Stopped with exit code 0x80004005\n"},
        };
        for (const auto& item : cases) {
            // Reports and receives alternate, so a second datagram for one status would turn up as
            // the wrong answer in the following case.
            sink.report(item.status);
            EXPECT_EQ(receiver.next(), item.datagram);
        }
    }
}

TEST_F(ServiceControlTest, StatusLinesAndTheReportsOfARegisteredHandler)
{
    auto recorder = std::make_shared<Platform::ServiceStatusRecorder>();
    const std::string file = (root / "status").string();
    Platform::ScopedServiceStatusSinks sinks({recorder, std::make_shared<Platform::StatusLineSink>(file)});

    // Registrations outlive the test: the handler holds what it records.
    auto controls = std::make_shared<std::vector<DWORD>>();
    const SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerW(L"kovitest", [controls](DWORD control) { controls->push_back(control); });
    ASSERT_NE(handle, nullptr);
    const SERVICE_STATUS stopping = statusOf(SERVICE_STOP_PENDING, 2, 120000, 0);
    EXPECT_TRUE(SetServiceStatus(handle, &stopping));
    EXPECT_EQ(read("status"), "SERVICE_STOP_PENDING checkpoint=2 wait-hint=120000 exit-code=0x00000000\n");
    ASSERT_EQ(recorder->reports().size(), 1u);

    // 9 lies outside the Win32 service states, which run from 1 to 7, so the report must be
    // refused.
    const SERVICE_STATUS unknown = statusOf(9);
    EXPECT_FALSE(SetServiceStatus(handle, &unknown));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // The pointer is live but was never returned by a registration, so a handle has to be
    // recognised and not merely be non-null.
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(controls.get()), &stopping));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Controls reach the handler by service name, in any case.
    EXPECT_TRUE(Platform::DeliverServiceControl(L"KoviTest", SERVICE_CONTROL_STOP));
    EXPECT_EQ(*controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
    EXPECT_FALSE(Platform::DeliverServiceControl(L"nobody", SERVICE_CONTROL_STOP));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceControlTest, ADispatcherNeedsAServiceManagerOrTheForeground)
{
    // The fixture does not keep this variable, and keep() can only set a value, so the test saves
    // it, removes it and restores it by hand. The text is copied before unsetenv for the same
    // reason as in keep().
    const char* previous = std::getenv("NOTIFY_SOCKET");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::unsetenv("NOTIFY_SOCKET");
    bool ran = false;
    // The entry with a null name ends the table. The callback only sets a flag, which shows that a
    // refused dispatcher never started the service.
    SERVICE_TABLE_ENTRYW table[] = {{L"kovitest", [&ran](DWORD, LPWSTR*) { ran = true; }}, {nullptr, {}}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_FALSE(ran);
    if (saved)
        ::setenv("NOTIFY_SOCKET", saved->c_str(), 1);
}

TEST(SystemdUnit, TextQuotingAndRefusals)
{
    Platform::ServiceUnitConfig config;
    config.displayName = L"varqo 100%";
    config.startType = Platform::ServiceAutoStart;
    // The command line is split into arguments and each is quoted afresh, so the bare -x gains
    // quotes and a\b gets its backslash doubled. A dollar sign is doubled here because systemd
    // expands variables in ExecStart.
    config.imagePath = L"\"/opt/kovi $HOME/bin/KoviCore\" -x \"a\\b\"";
    config.dependencyUnits = {L"kovimrx.service", L"other.service"};
    config.settingsRoot = L"/srv/kovi 50%";
    std::string text;
    ASSERT_TRUE(Platform::ServiceUnitText(config, text));
    EXPECT_EQ(text, "# The varqo 100%% service, as its registration wrote it; the next registration\n"
                    "# writes it again.\n"
                    "[Unit]\n"
                    "Description=varqo 100%%\n"
                    "Requires=kovimrx.service\n"
                    "Requires=other.service\n"
                    "After=kovimrx.service\n"
                    "After=other.service\n"
                    "\n"
                    "[Service]\n"
                    "Type=notify\n"
                    "NotifyAccess=main\n"
                    "ExecStart=\"/opt/kovi $$HOME/bin/KoviCore\" \"-x\" \"a\\\\b\"\n"
                    "Environment=\"KOVI_ROOT=/srv/kovi 50%%\"\n"
                    "\n"
                    "[Install]\n"
                    "WantedBy=multi-user.target\n");

    // Each row breaks one rule: a line break in the command, which would begin a directive of its
    // own, a line break in the display name, a program without an absolute path, and a dependency
    // that is a path instead of a unit name.
    const struct {
        const wchar_t* imagePath;
        const wchar_t* displayName;
        std::vector<std::wstring> dependencies;
    } refused[] = {
        {L"\"/opt/kovi/KoviCore\nExecStartPre=/bin/sh\"", L"varqo", {}},
        {L"/opt/kovi/KoviCore", L"varqo\n[Service]", {}},
        {L"KoviCore", L"varqo", {}},
        {L"/opt/kovi/KoviCore", L"varqo", {L"../evil.service"}},
    };
    for (const auto& item : refused) {
        Platform::ServiceUnitConfig bad;
        bad.imagePath = item.imagePath;
        bad.displayName = item.displayName;
        bad.dependencyUnits = item.dependencies;
        EXPECT_FALSE(Platform::ServiceUnitText(bad, text)) << Platform::WideToUtf8(item.imagePath);
    }
    // The flag decides only whether a dollar sign is doubled; quotes are escaped and percent signs
    // doubled either way.
    EXPECT_EQ(Platform::QuoteForSystemd("a\"b%$", true), "\"a\\\"b%%$$\"");
    EXPECT_EQ(Platform::QuoteForSystemd("a\"b%$", false), "\"a\\\"b%%$\"");
    // A unit name comes from the program's file name or from the service name, in lower case. A
    // name with a space yields an empty result.
    EXPECT_EQ(Platform::UnitNameForProgram(L"\"/usr/lib/kovi/KoviCore\""), L"kovicore.service");
    EXPECT_EQ(Platform::UnitNameForService(L"KOVIMRX"), L"kovimrx.service");
    EXPECT_EQ(Platform::UnitNameForService(L"a b"), L"");
}

// The database keeps a record per service and writes its unit with every change.
TEST_F(ServiceControlTest, InstallChangeControlAndDelete)
{
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    // The program is kovi-mrx while the service is KOVIMRX, so the unit named after the program
    // differs from one named after the service. The dependency check further down relies on that
    // difference.
    Handle driver(CreateServiceW(manager.get(), L"KOVIMRX", L"KOVIMRX", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/opt/kovi/kovi-mrx", nullptr, nullptr,
                                 nullptr, nullptr, nullptr));
    ASSERT_TRUE(driver);
    // Dependencies form a list ended by an empty string: the written \0 ends RPCSS and the
    // literal's own null ends the list.
    Handle created(CreateServiceW(manager.get(), L"varqo", L"varqo", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"\"/opt/kovi/KoviCore\"", nullptr,
                                  nullptr, L"RPCSS\0", nullptr, nullptr));
    ASSERT_TRUE(created);
    EXPECT_EQ(unit("kovicore.service").find("Requires="), std::string::npos) << "RPCSS has no unit here";
    // Service names are compared without regard to case, so VARQO collides with varqo.
    EXPECT_EQ(CreateServiceW(manager.get(), L"VARQO", L"varqo", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/opt/kovi/KoviCore", nullptr, nullptr,
                             nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

    // A dependency installed here is named by its recorded unit, whatever the case of its name.
    Handle changing(OpenServiceW(manager.get(), L"varqo", SERVICE_CHANGE_CONFIG));
    ASSERT_TRUE(changing);
    // SERVICE_NO_CHANGE and null arguments leave the recorded values alone; only the dependencies
    // are replaced.
    ASSERT_TRUE(ChangeServiceConfigW(changing.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, L"kovimrx\0RPCSS\0", nullptr, nullptr, nullptr));
    // Requires is followed directly by After, so RPCSS added no line between them even though it
    // is in the list.
    EXPECT_NE(unit("kovicore.service").find("Requires=kovi-mrx.service\nAfter=kovi-mrx.service\n"), std::string::npos);
    EXPECT_NE(unit("kovicore.service").find("ExecStart=\"/opt/kovi/KoviCore\"\n"), std::string::npos);

    // Rights are those the handle was opened with.
    SERVICE_STATUS status;
    EXPECT_FALSE(ControlService(changing.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteService(changing.get()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // A service that does not run in this process counts as stopped; one that does gets the control.
    Handle stopping(OpenServiceW(manager.get(), L"varqo", SERVICE_STOP | SERVICE_DELETE));
    ASSERT_TRUE(stopping);
    // This relies on no test in the process registering a handler for varqo. The call fails, yet
    // still fills in the status.
    EXPECT_FALSE(ControlService(stopping.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // The registration stays after the test, so the lambda shares ownership of the counter instead
    // of referring to a local.
    auto stops = std::make_shared<std::atomic<int>>(0);
    RegisterServiceCtrlHandlerW(L"KOVIMRX", [stops](DWORD control) { *stops += control == SERVICE_CONTROL_STOP; });
    Handle driverStop(OpenServiceW(manager.get(), L"kovimrx", SERVICE_STOP));
    EXPECT_TRUE(ControlService(driverStop.get(), SERVICE_CONTROL_STOP, &status));
    // Nothing waits here, so the handler must have run by the time ControlService returns.
    EXPECT_EQ(*stops, 1);

    ASSERT_TRUE(DeleteService(stopping.get()));
    EXPECT_FALSE(unitExists("kovicore.service"));
    // The handle is still open after the first delete, so a second delete through it reports a
    // service marked for deletion, while a fresh open by name no longer finds it.
    EXPECT_FALSE(DeleteService(stopping.get()));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(OpenServiceW(manager.get(), L"varqo", SERVICE_QUERY_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(unitExists("kovi-mrx.service"));
}

TEST_F(ServiceControlTest, AManagerForChangesNeedsAWritableUnitFolder)
{
    // A regular file stands where a parent folder would be needed, so the unit folder cannot be
    // created even by a user who bypasses permissions. The fixture already saved this variable, so
    // the plain setenv is undone in TearDown.
    write("file", "");
    ::setenv(Platform::ServiceUnitFolderVariable, (root / "file" / "units").c_str(), 1);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Connecting without asking for change rights works with the same unusable folder.
    Handle reading(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    EXPECT_TRUE(reading);
}

// A quit posted to another thread ends that thread's loop after what was posted before it, and
// stays pending through a pump that is not the loop.
TEST(ThreadMessages, PostedToAThreadByItsId)
{
    std::promise<DWORD> threadId;
    std::promise<void> posted;
    std::vector<UINT> received;
    bool pumpSawTheQuit = false;
    boost::thread worker([&] {
        MSG message;
        // On Win32 a thread gets its message queue with its first message call, and posting to a
        // thread without one fails. Peeking therefore comes before the id is handed out.
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        threadId.set_value(GetCurrentThreadId());
        // Waits until both messages are queued, so the pump and the loop see a settled order.
        posted.get_future().wait();
        // A false result means the pump met the quit. The loop below must still receive WM_USER +
        // 1 as well, so the pump may not consume that message either.
        pumpSawTheQuit = !Platform::PumpMessagesFor(0);
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            received.push_back(message.message);
        // GetMessageW returns 0 for WM_QUIT but still fills the message, so the loop ends without
        // recording it and it is added here.
        received.push_back(message.message);
    });
    const DWORD id = threadId.get_future().get();
    EXPECT_TRUE(PostThreadMessageW(id, WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostThreadMessageW(id, WM_QUIT, 0, 0));
    posted.set_value();
    // Joining makes the worker's writes visible before they are read, and also ends the thread
    // whose id is tried again below.
    worker.join();
    EXPECT_EQ(received, (std::vector<UINT>{WM_USER + 1, WM_QUIT}));
    EXPECT_TRUE(pumpSawTheQuit) << "a pump leaves the quit pending for the loop";

    EXPECT_FALSE(PostThreadMessageW(id, WM_QUIT, 0, 0)) << "the thread has ended";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

} // namespace
