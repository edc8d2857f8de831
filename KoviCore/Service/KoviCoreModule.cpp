/*
 * Takes the process from its command line to its exit code. WinMain either edits the registration
 * and returns, or calls Start, which reads the registry to choose between running as a service,
 * where the dispatcher calls ServiceMain, and running as a local server on the calling thread.
 * Both ways meet in Run: start steps, message loop, stop steps. A stop reaches the loop as WM_QUIT
 * posted to serviceThreadId_, from the control handler, a signal or the shutdown monitor. The
 * service status record is shared under statusLock_, and the lock count with the monitor's flags
 * under monitorLock_.
 */
#include "KoviCore/Service/KoviCoreModule.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "KoviCore/Service/CommandLine.h"
#include "KoviCore/Service/KoviCoreRegistration.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "KoviUtility/Settings.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Messages/Messages.h"
#include "Platform/Registry/Registry.h"
#include "Platform/ServiceControl/ServiceManager.h"
#include "Platform/ServiceControl/StopSignals.h"
#include "Platform/Win32/Strings.h"
#include "Platform/Win32/Threads.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>

namespace {

using KoviUtils::LogError;
using KoviUtils::LogInfo;

// Steps are optional: one that was not supplied is skipped here, and the overload below counts it
// as S_OK. The type of the std::function picks the overload.
void call(const std::function<void()>& step)
{
    if (step)
        step();
}

HRESULT call(const std::function<HRESULT()>& step)
{
    return step ? step() : S_OK;
}

// Closes a service controller handle at scope exit.
struct ServiceHandle {
    explicit ServiceHandle(SC_HANDLE handle) : handle(handle) {}
    // A failed open leaves a null handle, which must not be closed. Copying is deleted because two
    // owners would close the same handle twice.
    ~ServiceHandle()
    {
        if (handle)
            CloseServiceHandle(handle);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE handle;
};

const std::wstring& appIdKeyPath()
{
    static const std::wstring path = std::wstring(L"AppID\\") + KoviService::AppId;
    return path;
}

// The Boost sleep is an interruption point, which is what lets the checkpoint thread be ended in
// the middle of its wait. A standard library sleep would hold up the join until the period ran
// out. Zero and negative times return at once.
void sleepFor(std::chrono::milliseconds time)
{
    if (time.count() > 0)
        boost::this_thread::sleep(boost::posix_time::milliseconds(time.count()));
}

} // namespace

CKoviCoreModule::CKoviCoreModule(Options options) : options_(std::move(options))
{
    Timing& timing = options_.timing;
    // The clock has to be settled first, because the default sleepUntil below captures a copy of
    // it.
    if (!timing.now)
        timing.now = [] { return Clock::now(); };
    if (!timing.sleepUntil) {
        // Reads the clock again after each sleep, so an early wake-up only leads to another,
        // shorter sleep. Rounding up matters: 0.4 ms left becomes 1 ms, while cutting it to 0
        // would make sleepFor return at once and the loop spin.
        timing.sleepUntil = [now = timing.now](Clock::time_point until) {
            for (auto left = until - now(); left > Clock::duration::zero(); left = until - now())
                sleepFor(std::chrono::ceil<std::chrono::milliseconds>(left));
        };
    }
    if (!options_.dispatcher) {
        options_.dispatcher = [](const SERVICE_TABLE_ENTRYW* table, bool foreground) {
            Platform::ServiceDispatcherOptions dispatcherOptions;
            dispatcherOptions.foreground = foreground;
            return Platform::StartServiceDispatcher(table, dispatcherOptions);
        };
    }
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_STOPPED;
    // Set once and left alone by the later status changes, so stop and shutdown are announced as
    // accepted during the start too.
    status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
}

CKoviCoreModule::~CKoviCoreModule()
{
    // The monitor thread uses this object's members, so it has to be joined before they are
    // destroyed.
    stopMonitor();
    // A service main that returned early leaves its handler behind; it must not outlive the module.
    boost::lock_guard<boost::mutex> guard(statusLock_);
    if (statusHandle_)
        Platform::DeregisterServiceCtrlHandler(statusHandle_);
}

HRESULT CKoviCoreModule::WinMain(const std::wstring& commandLine)
{
    // Only a failure ends the run here. S_FALSE goes on, and the guard made after this test pairs
    // the uninitialize step with a successful initialize on each return below.
    if (FAILED(call(options_.steps.initializeThread)))
        return -1;
    auto uninitialize = KoviUtils::MakeGuard([this] { call(options_.steps.uninitializeThread); });

    const KoviService::CommandLine command = KoviService::ParseCommandLine(commandLine);
    HRESULT hr = S_OK;
    switch (command.action) {
    case KoviService::CommandAction::RegServer:
        hr = RegisterAppId(false);
        if (SUCCEEDED(hr))
            hr = KoviService::RegisterServer(options_.modulePath);
        return hr;
    case KoviService::CommandAction::Service:
        hr = RegisterAppId(true);
        if (SUCCEEDED(hr))
            hr = KoviService::RegisterServer(options_.modulePath);
        return hr;
    // Undoes registration in reverse: classes first, then the service and the AppID. A failure in
    // the first part leaves the AppID in place.
    case KoviService::CommandAction::UnregServer:
        hr = KoviService::UnregisterServer();
        if (SUCCEEDED(hr))
            hr = UnregisterAppId();
        return hr;
    case KoviService::CommandAction::Run:
        break;
    }
    return Start(command.foreground);
}

HRESULT CKoviCoreModule::Start(bool foreground)
{
    HKEY key = nullptr;
    // An error is passed on as the plain Win32 number: with no AppID key the result is 2,
    // ERROR_FILE_NOT_FOUND, which ExitStatus turns into exit code 2.
    const LSTATUS opened = RegOpenKeyExW(HKEY_CLASSES_ROOT, appIdKeyPath().c_str(), 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS)
        return static_cast<HRESULT>(opened);
    // A service name of up to MAX_PATH characters, as the registry keeps it in UTF-16.
    BYTE value[260 * 2];
    DWORD size = sizeof value;
    // Only the presence of LocalService decides the mode; its text is not looked at. RegisterAppId
    // writes or deletes the value accordingly.
    service_ = RegQueryValueExW(key, L"LocalService", nullptr, nullptr, value, &size) == ERROR_SUCCESS;
    RegCloseKey(key);

    if (service_) {
        SERVICE_TABLE_ENTRYW table[] = {
            {KoviService::ServiceName, [this](DWORD argc, LPWSTR* argv) { ServiceMain(argc, argv); }},
            {nullptr, {}},
        };
        if (!options_.dispatcher(table, foreground)) {
            // Read at once, since the reporting below makes calls that may replace the thread's
            // last error.
            const DWORD error = GetLastError();
            if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
                reportFailure(L"KoviCore is registered as a service: it is started by the service manager, or by "
                              L"hand with --foreground");
            return static_cast<HRESULT>(error);
        }
        // Meaningful only after the dispatcher has returned, because ServiceMain stores the result
        // at the end of its run.
        return static_cast<HRESULT>(ServiceExitCode());
    }

    // A local server: this thread is the service thread, and a stop signal quits its loop. The
    // watcher comes before Run starts any other thread, since it blocks the signals it reads.
    std::optional<Platform::StopSignalWatcher> signals;
    if (options_.handleStopSignals) {
        // The queue must exist before a signal can arrive, as a WM_QUIT posted to a thread without
        // a queue is lost. The thread's identifier is taken here because the callback may run on
        // another thread.
        makeThreadQueue();
        const DWORD thread = GetCurrentThreadId();
        signals.emplace(std::vector<int>{SIGTERM, SIGINT},
                        [thread](int) { PostThreadMessageW(thread, WM_QUIT, 0, 0); });
    }
    return Run();
}

HRESULT CKoviCoreModule::UpdateRegistryAppId(bool registering)
{
    return KoviService::UpdateAppIdRegistration(registering);
}

HRESULT CKoviCoreModule::RegisterAppId(bool service)
{
    // A plain local server must not leave a service behind that would start a second core; a
    // service registration keeps the installed service as it is.
    if (!service && !Uninstall())
        return E_FAIL;
    HRESULT hr = UpdateRegistryAppId(true);
    if (FAILED(hr))
        return hr;
    HKEY appIds = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_WRITE, &appIds);
    if (status != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    HKEY key = nullptr;
    status = RegCreateKeyExW(appIds, KoviService::AppId, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    RegCloseKey(appIds);
    if (status != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    if (!service) {
        // The result is ignored: a value that was never there is already the wanted state.
        RegDeleteValueW(key, L"LocalService");
        RegCloseKey(key);
        return S_OK;
    }
    // REG_SZ data is counted in bytes with its terminator, and the terminator is one UTF-16 unit,
    // hence two zero bytes. A name of four ASCII letters gives 8 + 2 = 10 bytes.
    const std::string name = Platform::WideToUtf16LE(KoviService::ServiceName) + std::string(2, '\0');
    status = RegSetValueExW(key, L"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.data()),
                            static_cast<DWORD>(name.size()));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    if (!Install())
        return E_FAIL;

    // The dependency list of an existing installation is brought up to date as well.
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.handle)
        return HRESULT_FROM_WIN32(GetLastError());
    ServiceHandle installed(OpenServiceW(manager.handle, KoviService::ServiceName, SERVICE_CHANGE_CONFIG));
    if (!installed.handle)
        return HRESULT_FROM_WIN32(GetLastError());
    // SERVICE_NO_CHANGE and the null pointers keep the present settings, so only the dependency
    // list is replaced. A service just created by Install also gets its full list here, having
    // started with InitialServiceDependency.
    if (!ChangeServiceConfigW(installed.handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                              nullptr, nullptr, KoviService::ServiceDependencies, nullptr, nullptr, nullptr))
        return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

HRESULT CKoviCoreModule::UnregisterAppId()
{
    // The service goes first, and if that fails the AppID entries stay, so the command can be
    // repeated.
    if (!Uninstall())
        return E_FAIL;
    HKEY key = nullptr;
    // Nothing to delete when the AppID is not registered: unregistering twice is no failure.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, appIdKeyPath().c_str(), 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"LocalService");
        RegCloseKey(key);
    }
    return UpdateRegistryAppId(false);
}

// False covers three cases that callers cannot tell apart: the manager did not open, the service
// does not exist, or it could not be opened for a query.
bool CKoviCoreModule::IsInstalled()
{
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.handle)
        return false;
    ServiceHandle installed(OpenServiceW(manager.handle, KoviService::ServiceName, SERVICE_QUERY_CONFIG));
    return installed.handle != nullptr;
}

bool CKoviCoreModule::Install()
{
    if (IsInstalled())
        return true;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.handle) {
        reportFailure(L"Could not open Service Manager");
        return false;
    }
    // The quotes keep a path with spaces in one piece when the command line is split into program
    // and arguments.
    const std::wstring imagePath = L"\"" + options_.modulePath + L"\"";
    ServiceHandle created(CreateServiceW(manager.handle, KoviService::ServiceName, KoviService::ServiceName,
                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                         SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr, nullptr,
                                         KoviService::InitialServiceDependency, nullptr, nullptr));
    if (!created.handle) {
        reportFailure(L"Could not start service");
        return false;
    }
    return true;
}

bool CKoviCoreModule::Uninstall()
{
    // Without a manager to ask, there is no service to remove.
    if (!IsInstalled())
        return true;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.handle) {
        reportFailure(L"Could not open Service Manager");
        return false;
    }
    ServiceHandle installed(OpenServiceW(manager.handle, KoviService::ServiceName, SERVICE_STOP | SERVICE_DELETE));
    if (!installed.handle) {
        reportFailure(L"Could not open service");
        return false;
    }
    SERVICE_STATUS status;
    if (!ControlService(installed.handle, SERVICE_CONTROL_STOP, &status)) {
        const DWORD error = GetLastError();
        // A service that is not running, or is already stopping, is no trouble for deletion. The
        // status record is read only after the second error, for which ControlService fills it in.
        // Other errors are reported, but deletion is still tried.
        if (error != ERROR_SERVICE_NOT_ACTIVE &&
            !(error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == SERVICE_STOP_PENDING))
            reportFailure(L"Could not stop service");
    }
    if (DeleteService(installed.handle))
        return true;
    reportFailure(L"Could not delete service");
    return false;
}

HRESULT CKoviCoreModule::Run()
{
    // ServiceMain has already made the queue and stored the thread when running as a service.
    if (!service_) {
        makeThreadQueue();
        serviceThreadId_ = GetCurrentThreadId();
    }
    HRESULT hr = PreMessageLoop(0);
    // Three outcomes: S_OK runs the loop, another success code such as S_FALSE skips the loop but
    // still runs the stop steps, and a failure skips both and is returned as it is.
    if (hr == S_OK) {
        if (service_) {
            logEvent(L"Service started");
            // A stop that came during the start is already reported; the service never runs.
            if (!stopRequested_)
                setServiceStatus(SERVICE_RUNNING);
        }
        Platform::RunMessageLoop();
    }
    if (SUCCEEDED(hr))
        hr = PostMessageLoop();
    stopMonitor();
    return hr;
}

HRESULT CKoviCoreModule::PreMessageLoop(int /*showCommand*/)
{
    const int level = ReadLogLevel();
    const Steps& steps = options_.steps;
    try {
        KoviUtils::DebugLogger& logger = KoviUtils::DebugLogger::instance();
        KoviUtils::StartLogSession(logger, level, L"varqo", L"varqo", L"CoreLog");
        logStarted_ = true;
        logger.Logger::logMessage(LogError, std::wstring(L"Client Version : ") + ClientVersion + L"\r\n" +
                                                L"Operating System : " + KoviUtils::GetOSDescription() + L"\r\n");

        // These steps come before the class objects are registered, so a client's first call finds
        // them done.
        call(steps.startDriveControl);
        call(steps.openRequestChannel);
        call(steps.startRequestDispatcher);

        if (service_) {
            serviceThreadId_ = GetCurrentThreadId();
            call(steps.initializeSecurity);
        }

        const HRESULT hr = call(steps.registerClassObjects);
        if (hr != S_OK) {
            // There will be no monitor, so Unlock must not signal one and PostMessageLoop must not
            // spend the revoke pause.
            delayedShutdown_ = false;
            return hr;
        }
        call(steps.startObjectServer);
        if (delayedShutdown_) {
            try {
                // ServiceMain clears delayedShutdown_, so only a local server has a monitor. A
                // last release that comes before this thread runs is not lost, because it leaves
                // shutdownSignalled_ set.
                monitor_ = boost::thread([this] { monitorShutdown(); });
            } catch (const boost::thread_resource_error&) {
                return E_FAIL;
            }
        }
        return hr;
    } catch (const KoviException& e) {
        e.log(KOVI_LOG_SITE);
        return E_FAIL;
    } catch (...) {
        KOVI_LOG(LogInfo, L"CKoviCoreModule::PreMessageLoop failed");
        return E_FAIL;
    }
}

HRESULT CKoviCoreModule::PostMessageLoop()
{
    const Steps& steps = options_.steps;
    boost::thread checkpoints;
    // Whatever way the stop ends, the checkpoint thread ends with it.
    auto endCheckpoints = KoviUtils::MakeGuard([&] { KoviUtils::InterruptAndJoin(checkpoints, __FILE__, __LINE__); });
    try {
        // The steps below may block for long. This thread keeps reporting progress meanwhile, so
        // that the service manager does not take the service for hung.
        checkpoints = boost::thread([this] { checkpointThread(); });

        call(steps.stopRequestDispatcher);
        call(steps.stopRequestChannel);
        call(steps.clearSessions);
        call(steps.stopDriveControl);
        // Only the revocation's result is returned; the other steps can fail the stop only by
        // throwing.
        const HRESULT hr = call(steps.revokeClassObjects);
        call(steps.stopObjectServer);
        if (delayedShutdown_)
            sleepFor(options_.timing.revokePause);
        return hr;
    } catch (const KoviException& e) {
        e.log(KOVI_LOG_SITE);
        return E_FAIL;
    } catch (...) {
        KOVI_LOG(LogInfo, L"CKoviCoreModule::PostMessageLoop failed");
        return E_FAIL;
    }
}

void CKoviCoreModule::ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/)
{
    // The service thread is known before anything can ask it to stop, so that a stop during the
    // start waits in its queue instead of being lost.
    makeThreadQueue();
    serviceThreadId_ = GetCurrentThreadId();
    const SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerW(KoviService::ServiceName, [this](DWORD control) { Handler(control); });
    {
        // The control handler can already be running on another thread and reads this handle in
        // setServiceStatus.
        boost::lock_guard<boost::mutex> guard(statusLock_);
        statusHandle_ = handle;
    }
    if (!handle) {
        logEvent(L"Handler not installed");
        return;
    }
    setServiceStatus(SERVICE_START_PENDING, [](SERVICE_STATUS& status) {
        status.dwWin32ExitCode = S_OK;
        status.dwCheckPoint = 0;
        status.dwWaitHint = 0;
    });
    if (const HRESULT hr = call(options_.steps.initializeThread); FAILED(hr)) {
        // Left start-pending, as the service manager sees a service that never came up; the
        // process's exit code still tells why.
        boost::lock_guard<boost::mutex> guard(statusLock_);
        status_.dwWin32ExitCode = static_cast<DWORD>(hr);
        return;
    }
    // Must come before Run, which would otherwise start the monitor: a service stays up when its
    // last object is released.
    delayedShutdown_ = false;
    const HRESULT hr = Run();
    {
        // Stored before the final report below, so that SERVICE_STOPPED carries the exit code. The
        // checkpoint thread was joined within Run and cannot follow that report with a
        // stop-pending one.
        boost::lock_guard<boost::mutex> guard(statusLock_);
        status_.dwWin32ExitCode = static_cast<DWORD>(hr);
    }
    call(options_.steps.uninitializeThread);
    setServiceStatus(SERVICE_STOPPED);
    Platform::DeregisterServiceCtrlHandler(handle);
    logEvent(L"Service stopped");
}

void CKoviCoreModule::Handler(DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        OnStop();
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        OnShutdown();
        break;
    // Ignored without a log entry, unlike unknown controls; no status report is sent for them.
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
        break;
    default:
        logEvent(L"Bad service request");
        break;
    }
}

void CKoviCoreModule::OnStop()
{
    // The order matters. The flag keeps Run from reporting SERVICE_RUNNING after a stop during the
    // start, and stop-pending is reported before WM_QUIT, since the service thread could otherwise
    // reach SERVICE_STOPPED first and be overwritten.
    stopRequested_ = true;
    setServiceStatus(SERVICE_STOP_PENDING);
    PostThreadMessageW(serviceThreadId_, WM_QUIT, 0, 0);
}

void CKoviCoreModule::OnShutdown()
{
    OnStop();
}

void CKoviCoreModule::checkpointThread()
{
    try {
        // Reports fall on fixed times after the stop began (5 s, 10 s, ...), however long each
        // report takes.
        const Timing& timing = options_.timing;
        const Clock::time_point began = timing.now();
        for (long long checkpoint = 1;; ++checkpoint) {
            timing.sleepUntil(began + checkpoint * timing.checkpointPeriod);
            setServiceStatus(SERVICE_STOP_PENDING, [&](SERVICE_STATUS& status) {
                // A rising checkpoint is how the manager recognises progress: from 0, the reports
                // carry 1, 2, 3 and so on.
                ++status.dwCheckPoint;
                status.dwWaitHint = timing.stopWaitHint;
            });
        }
    } catch (...) {
        // The interruption at the end of the stop, or a failure: either way the reports end.
    }
}

LONG CKoviCoreModule::Lock()
{
    boost::lock_guard<boost::mutex> guard(monitorLock_);
    return ++lockCount_;
}

LONG CKoviCoreModule::Unlock()
{
    LONG count;
    {
        boost::lock_guard<boost::mutex> guard(monitorLock_);
        count = --lockCount_;
        // Only the release that reaches zero wakes the monitor, and only where there is one. Going
        // from 2 to 1 just returns 1.
        if (count != 0 || !delayedShutdown_)
            return count;
        activity_ = true;
        shutdownSignalled_ = true;
    }
    // Notified after the lock is released, so the woken monitor can take it at once.
    monitorChanged_.notify_all();
    return count;
}

LONG CKoviCoreModule::GetLockCount() const
{
    boost::lock_guard<boost::mutex> guard(monitorLock_);
    return lockCount_;
}

DWORD CKoviCoreModule::ServiceExitCode() const
{
    boost::lock_guard<boost::mutex> guard(statusLock_);
    return status_.dwWin32ExitCode;
}

int CKoviCoreModule::ReadLogLevel()
{
    // The level that stays if the settings cannot be read. A stored 5 becomes 2.
    int level = 1;
    try {
        KoviUtils::Settings settings;
        // Signed: a stored 0xFFFFFFFF is -1 and stays below 2.
        level = std::min(static_cast<int>(settings.DebugLogLevel.get()), 2);
    } catch (...) {
    }
    return level;
}

int CKoviCoreModule::ExitStatus(HRESULT result)
{
    // A process exit status keeps 8 bits. E_FAIL, 0x80004005, gives 5; 0x80070500 has a zero low
    // byte and would look like success, so it becomes 1.
    const int status = static_cast<int>(static_cast<std::uint32_t>(result) & 0xFFu);
    return FAILED(result) && status == 0 ? 1 : status;
}

void CKoviCoreModule::setServiceStatus(DWORD state, const std::function<void(SERVICE_STATUS&)>& change)
{
    // Reported under the lock, so that the service manager sees the reports of the three threads
    // in the order the record changed.
    boost::lock_guard<boost::mutex> guard(statusLock_);
    status_.dwCurrentState = state;
    // Runs with statusLock_ held, so a change must not call setServiceStatus or ServiceExitCode,
    // which would wait for the same lock forever.
    if (change)
        change(status_);
    // Without a handle, as in a local server, only the record changes and nothing is sent.
    if (statusHandle_)
        ::SetServiceStatus(statusHandle_, &status_);
}

void CKoviCoreModule::logEvent(const std::wstring& text)
{
    if (service_)
        Platform::ReportServiceEvent(KoviService::ServiceName, text);
}

void CKoviCoreModule::reportFailure(const std::wstring& text)
{
    Platform::ReportServiceEvent(KoviService::ServiceName, text);
    try {
        // A registration run has no log session yet; its failures still belong in the core's log.
        if (!logStarted_) {
            KoviUtils::StartLogSession(KoviUtils::DebugLogger::instance(), ReadLogLevel(), L"varqo", L"varqo",
                                       L"CoreLog");
            logStarted_ = true;
        }
        KOVI_LOG(LogError, L"%s", text);
    } catch (...) {
    }
}

void CKoviCoreModule::makeThreadQueue()
{
    MSG ignored;
    // Peeking makes the system create the thread's message queue, and PM_NOREMOVE leaves a message
    // that is already there.
    PeekMessageW(&ignored, nullptr, 0, 0, PM_NOREMOVE);
}

void CKoviCoreModule::monitorShutdown()
{
    try {
        boost::unique_lock<boost::mutex> guard(monitorLock_);
        for (;;) {
            while (!shutdownSignalled_)
                monitorChanged_.wait(guard);
            // Each further last release starts the quiet time again.
            do {
                shutdownSignalled_ = false;
                activity_ = false;
                // With a timeout of 5 s, a last release at 0 s sets the deadline to 5 s. Another
                // at 3 s ends the inner loop early, and the next pass sets it to 8 s.
                const Clock::time_point deadline = Clock::now() + options_.timing.shutdownTimeout;
                for (auto now = Clock::now(); !shutdownSignalled_ && now < deadline; now = Clock::now()) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
                    // The wait gives up the lock, so Lock and Unlock go on meanwhile. Waking early
                    // is harmless, as the loop tests the flag and the deadline again.
                    monitorChanged_.timed_wait(guard, boost::posix_time::milliseconds(left.count()));
                }
            } while (shutdownSignalled_);
            // An object made during the quiet time keeps the server; its release starts again.
            if (!activity_ && lockCount_ == 0)
                break;
        }
        guard.unlock();
        PostThreadMessageW(serviceThreadId_, WM_QUIT, 0, 0);
    } catch (...) {
        // Interrupted at the end of the run.
    }
}

void CKoviCoreModule::stopMonitor()
{
    // False when no monitor was started or it was already joined, so the calls from Run and from
    // the destructor can follow each other. The interruption takes effect in the monitor's
    // condition waits.
    if (monitor_.joinable()) {
        monitor_.interrupt();
        monitor_.join();
    }
}
