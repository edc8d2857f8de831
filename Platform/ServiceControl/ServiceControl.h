#pragma once
// The service side of the service controller: the control dispatcher that runs a service in this
// process, the control handler it calls, and the status the service reports back.
//
// On Linux the service manager is systemd, reached through its notification socket
// (NOTIFY_SOCKET, see StatusSinks.h): running is READY=1, stop-pending is STOPPING=1 with the
// wait hint as EXTEND_TIMEOUT_USEC, so that a long stop that keeps reporting checkpoints is not
// killed at systemd's stop time-out. systemd stops a
// service with SIGTERM: the dispatcher turns it into SERVICE_CONTROL_STOP for the handler. Without
// systemd (a machine without it, a test, a run by hand) the process may be its own controller in
// the foreground: SIGTERM and SIGINT stop it, and its status goes to standard output.
//
// Threads: the dispatcher's thread (the process's main thread) calls the control handler; the
// service main runs on a thread of its own (the service thread); SetServiceStatus may be called
// from any thread. Signals are never handled in a signal handler: they are blocked and read from
// a signalfd by a thread of their own (StopSignals.h).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Types.h"

// Service types, states, controls and accepted controls, with their Windows values.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

// The service controller's error codes.
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

struct SERVICE_STATUS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

struct ServiceStatusObject;
using SERVICE_STATUS_HANDLE = ServiceStatusObject*;

// Callables rather than plain function pointers, so that a module object can bind itself.
using LPHANDLER_FUNCTION = std::function<void(DWORD control)>;
using LPSERVICE_MAIN_FUNCTIONW = std::function<void(DWORD argc, LPWSTR* argv)>;

struct SERVICE_TABLE_ENTRYW {
    LPCWSTR lpServiceName = nullptr;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// Registers the service's control handler in this process; controls for that service name are
// delivered to it from then on (a later registration replaces it). The handle lives until the
// process ends. Null with ERROR_INVALID_PARAMETER for an empty name or handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);

// Passes the status to the process's status sinks (StatusSinks.h). A sink that cannot be reached
// does not fail the call: nothing the service could do about it would help.
// FALSE with ERROR_INVALID_HANDLE for a handle this process did not hand out, ERROR_INVALID_DATA
// for a state outside 1 to 7.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// Runs the first service of the table: its main on a new thread (the service thread), while the
// calling thread delivers the stop control to the handler the main registers, for each SIGTERM
// (see Platform::ServiceDispatcherOptions); returns TRUE when the main has returned. A stop that
// arrives before the handler is registered waits for it, so it is never lost.
// Only a process started by the service manager (NOTIFY_SOCKET set) may do this: otherwise FALSE
// with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as for a service program started by hand.
// Must be called before the process starts any thread (see StopSignals.h).
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);

namespace Platform {

struct ServiceDispatcherOptions {
    // Run without a service manager: the process is its own controller, SIGINT stops it as
    // SIGTERM does, and every status report is also written to standard output.
    bool foreground = false;
};

BOOL StartServiceDispatcher(const SERVICE_TABLE_ENTRYW* table, const ServiceDispatcherOptions& options);

// Withdraws the handler of a service whose main has ended: controls no longer reach it (the
// service is not active), while the handle stays valid for status reports.
void DeregisterServiceCtrlHandler(SERVICE_STATUS_HANDLE handle);

// Delivers a control to the handler registered under the service name in this process, on the
// calling thread, as the dispatcher does: TRUE once the handler has returned; FALSE with
// ERROR_SERVICE_NOT_ACTIVE when no handler of that name is registered here.
BOOL DeliverServiceControl(const std::wstring& serviceName, DWORD control);

// The name of a state for status lines and logs: "SERVICE_RUNNING" and the like.
std::wstring ServiceStateName(DWORD state);

// The event-log line of a service: written to standard error, which the journal keeps for a
// service under systemd, as "<source>: <text>".
void ReportServiceEvent(const std::wstring& source, const std::wstring& text);

} // namespace Platform
