#pragma once
// The module object of KoviCore: its command line, its registration, and the fixed order in which
// the core starts and stops, as a service or as a plain local server.
//
// Mode: the AppID's LocalService value makes KoviCore a service (started by systemd, or by hand
// with --foreground, see Platform::ServiceDispatcherOptions); without it KoviCore runs as a local
// server on the calling thread until its shutdown monitor ends it, and reports no status.
//
// Threads:
//   - the main thread parses the command line and registers, or decides the mode; as a service it
//     then stays in the control dispatcher, which calls Handler (OnStop) for each stop request;
//   - the service thread (the main thread itself for a local server) runs PreMessageLoop, the
//     message loop that serves every call and queued callback of the core, and PostMessageLoop;
//   - the checkpoint thread, during the stop only, reports stop-pending with a growing checkpoint
//     so that the service manager does not give up on a long stop;
//   - the shutdown monitor, for a local server only, waits for the last object to go and posts the
//     quit to the service thread after a quiet time.
// The service status record is shared by the three reporting threads under statusLock_; the lock
// count and the monitor's signal share monitorLock_.
//
// The steps that other parts of the core own (the virtual drive's start and stop, the object
// runtime's class objects and server, the sessions' teardown) are hooks called in their places;
// an empty hook does nothing and succeeds. Timing constants and the checkpoint thread's clock are
// injectable so that tests run a 12-second stop in milliseconds.
//
// Exit codes: the action's HRESULT is the process's exit code; a parent on Linux sees only its low
// 8 bits (E_FAIL arrives as 5). See ExitStatus.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/ServiceControl/ServiceControl.h"
#include "Platform/Win32/Types.h"

class CKoviCoreModule {
public:
    using Clock = std::chrono::steady_clock;

    // The version written at the head of every log session.
    static constexpr const wchar_t* ClientVersion = L"2.2.0.3";

    struct Steps {
        // The calling thread's apartment (the main thread in WinMain, the service thread in
        // ServiceMain); a failure of the main thread's ends WinMain with -1.
        std::function<HRESULT()> initializeThread;
        std::function<void()> uninitializeThread;

        // The virtual drive's start, in order: control object (shared connection table and the
        // driver's start command), request channel, request dispatcher with its listen thread.
        std::function<void()> startDriveControl;
        std::function<void()> openRequestChannel;
        std::function<void()> startRequestDispatcher;
        // Service mode only: the object runtime's process-wide security (packet authentication,
        // impersonation of callers). Its result is ignored.
        std::function<HRESULT()> initializeSecurity;
        // The class objects of the session and connection classes, for local-server multiple use.
        std::function<HRESULT()> registerClassObjects;
        // The object runtime's socket server: started once the class objects are registered.
        std::function<void()> startObjectServer;

        // The virtual drive's first stop steps: request dispatcher (listen thread, thread pool),
        // then request channel.
        std::function<void()> stopRequestDispatcher;
        std::function<void()> stopRequestChannel;
        // Every user's session object torn down; clients get the service-shutdown event.
        std::function<void()> clearSessions;
        // The virtual drive's last stop step: connection table, driver stop command, handles.
        std::function<void()> stopDriveControl;
        // The class objects revoked; the result is the stop's result.
        std::function<HRESULT()> revokeClassObjects;
        // The object runtime's socket server: stopped once no class can be created any more and
        // the sessions have told their clients.
        std::function<void()> stopObjectServer;
    };

    struct Timing {
        std::chrono::milliseconds checkpointPeriod{5000};
        DWORD stopWaitHint = 120000;
        std::chrono::milliseconds shutdownTimeout{5000};
        std::chrono::milliseconds revokePause{1000};
        // The checkpoint thread's clock and its wait, which must be a boost interruption point.
        std::function<Clock::time_point()> now;
        std::function<void(Clock::time_point)> sleepUntil;
    };

    using Dispatcher = std::function<BOOL(const SERVICE_TABLE_ENTRYW* table, bool foreground)>;

    struct Options {
        // The program's full path: the classes' server and the service's program.
        std::wstring modulePath;
        Steps steps;
        Timing timing;
        // Runs the service main as the control dispatcher does; empty: Platform::StartServiceDispatcher.
        Dispatcher dispatcher;
        // A local server stops on SIGTERM and SIGINT (the program sets this; tests do not, since
        // the signals must be blocked before any thread of the process starts).
        bool handleStopSignals = false;
    };

    explicit CKoviCoreModule(Options options);
    ~CKoviCoreModule();
    CKoviCoreModule(const CKoviCoreModule&) = delete;
    CKoviCoreModule& operator=(const CKoviCoreModule&) = delete;

    // The entry point: acts on the command line (the program's arguments, see CommandLine.h) and
    // returns the result, which is the process's exit code.
    HRESULT WinMain(const std::wstring& commandLine);
    // Without a registration token: the mode decision, then the service or the local server. A
    // missing AppID key returns the registry's error code itself (2 for a missing key).
    HRESULT Start(bool foreground);

    // The AppID's registration, with or without the service (see the .cpp for the order).
    HRESULT UpdateRegistryAppId(bool registering);
    HRESULT RegisterAppId(bool service);
    HRESULT UnregisterAppId();

    bool IsInstalled();
    bool Install();
    bool Uninstall();

    HRESULT Run();
    HRESULT PreMessageLoop(int showCommand);
    HRESULT PostMessageLoop();

    void ServiceMain(DWORD argc, LPWSTR* argv);
    void Handler(DWORD control);
    void OnStop();
    void OnShutdown();
    void checkpointThread();

    // The lock every object of the core holds on the module while it lives.
    LONG Lock();
    LONG Unlock();
    LONG GetLockCount() const;

    bool IsService() const { return service_; }
    // The exit code of the service (the result of its run).
    DWORD ServiceExitCode() const;

    // The log level of a start: the machine's DebugLogLevel (signed), at most 2; 1 when the
    // settings cannot be read.
    static int ReadLogLevel();
    // The exit status a parent process sees for a result: its low 8 bits, except that a failure
    // whose low 8 bits are 0 gives 1, so that no failure reads as success.
    static int ExitStatus(HRESULT result);

private:
    void setServiceStatus(DWORD state, const std::function<void(SERVICE_STATUS&)>& change = {});
    void logEvent(const std::wstring& text);
    void reportFailure(const std::wstring& text);
    void makeThreadQueue();
    void monitorShutdown();
    void stopMonitor();

    Options options_;
    bool service_ = false;
    // True while the stop steps are to pause after revoking the class objects and the last
    // release is to start the shutdown monitor: a local server's.
    std::atomic<bool> delayedShutdown_{true};
    std::atomic<DWORD> serviceThreadId_{0};
    std::atomic<bool> stopRequested_{false};

    mutable boost::mutex statusLock_;
    SERVICE_STATUS status_;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;

    mutable boost::mutex monitorLock_;
    boost::condition_variable monitorChanged_;
    LONG lockCount_ = 0;
    bool shutdownSignalled_ = false;
    bool activity_ = false;
    boost::thread monitor_;

    bool logStarted_ = false;
};
