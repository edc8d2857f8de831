#include "Platform/ServiceControl/ServiceControl.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "Platform/ServiceControl/StatusSinks.h"
#include "Platform/ServiceControl/StopSignals.h"
#include "Platform/Win32/Strings.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <unistd.h>

// A registered control handler. Registrations are never freed, so a handle stays valid for the
// life of the process, as the service controller's do.
struct ServiceStatusObject {
    std::wstring name;
    LPHANDLER_FUNCTION handler;
};

namespace {

std::wstring foldedName(const std::wstring& name)
{
    std::wstring folded = name;
    for (wchar_t& c : folded)
        c = Platform::FoldCase(c);
    return folded;
}

// The handlers of this process by service name (service names ignore case), with the condition
// that the dispatcher waits on for a registration.
struct Handlers {
    boost::mutex lock;
    boost::condition_variable registered;
    std::map<std::wstring, ServiceStatusObject*> byName;
    std::vector<ServiceStatusObject*> all;
};

Handlers& handlers()
{
    // Never destroyed: a status may be reported while the process exits.
    static Handlers* instance = new Handlers;
    return *instance;
}

bool knownHandle(SERVICE_STATUS_HANDLE handle)
{
    Handlers& table = handlers();
    boost::lock_guard<boost::mutex> guard(table.lock);
    for (ServiceStatusObject* known : table.all) {
        if (known == handle)
            return true;
    }
    return false;
}

LPHANDLER_FUNCTION handlerOf(const std::wstring& serviceName)
{
    Handlers& table = handlers();
    boost::lock_guard<boost::mutex> guard(table.lock);
    auto found = table.byName.find(foldedName(serviceName));
    return found == table.byName.end() ? LPHANDLER_FUNCTION() : found->second->handler;
}

// The controls that the dispatcher has to deliver, and whether the service main has returned.
struct ControlQueue {
    boost::mutex lock;
    boost::condition_variable changed;
    std::deque<DWORD> controls;
    bool ended = false;
};

} // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler)
{
    if (!serviceName || !*serviceName || !handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* registration = new ServiceStatusObject{serviceName, std::move(handler)};
    Handlers& table = handlers();
    {
        boost::lock_guard<boost::mutex> guard(table.lock);
        table.all.push_back(registration);
        table.byName[foldedName(serviceName)] = registration;
    }
    table.registered.notify_all();
    return registration;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status)
{
    if (!handle || !knownHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    for (const auto& sink : Platform::ServiceStatusSinks())
        sink->report(*status);
    return TRUE;
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table)
{
    return Platform::StartServiceDispatcher(table, Platform::ServiceDispatcherOptions());
}

namespace Platform {

BOOL StartServiceDispatcher(const SERVICE_TABLE_ENTRYW* table, const ServiceDispatcherOptions& options)
{
    if (!table || !table->lpServiceName || !*table->lpServiceName || !table->lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    if (!options.foreground && !(notifySocket && *notifySocket)) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    const std::wstring name = table->lpServiceName;
    const LPSERVICE_MAIN_FUNCTIONW serviceMain = table->lpServiceProc;
    ScopedServiceStatusSinks sinks(EnvironmentStatusSinks(options.foreground));

    ControlQueue queue;
    std::vector<int> signals{SIGTERM};
    if (options.foreground)
        signals.push_back(SIGINT);
    // Made first: it blocks the signals before the service thread exists, so that thread inherits
    // the mask.
    StopSignalWatcher watcher(signals, [&queue](int) {
        {
            boost::lock_guard<boost::mutex> guard(queue.lock);
            queue.controls.push_back(SERVICE_CONTROL_STOP);
        }
        queue.changed.notify_all();
    });

    boost::thread service([&] {
        std::vector<wchar_t> argument(name.begin(), name.end());
        argument.push_back(L'\0');
        LPWSTR argv[] = {argument.data(), nullptr};
        try {
            serviceMain(1, argv);
        } catch (...) {
            // The service main keeps its failures; nothing of it may end the dispatcher.
        }
        {
            boost::lock_guard<boost::mutex> guard(queue.lock);
            queue.ended = true;
        }
        queue.changed.notify_all();
    });

    // Controls are delivered on this thread, in the order they came, once the service has a
    // handler; the registration wakes the wait through the handlers' condition, which is why the
    // wait polls: the two conditions belong to two locks.
    for (;;) {
        DWORD control = 0;
        {
            boost::unique_lock<boost::mutex> guard(queue.lock);
            while (!queue.ended && (queue.controls.empty() || !handlerOf(name)))
                queue.changed.timed_wait(guard, boost::posix_time::milliseconds(50));
            if (queue.ended)
                break;
            control = queue.controls.front();
            queue.controls.pop_front();
        }
        DeliverServiceControl(name, control);
    }
    service.join();
    return TRUE;
}

void DeregisterServiceCtrlHandler(SERVICE_STATUS_HANDLE handle)
{
    Handlers& table = handlers();
    boost::lock_guard<boost::mutex> guard(table.lock);
    for (auto it = table.byName.begin(); it != table.byName.end(); ++it) {
        if (it->second == handle) {
            table.byName.erase(it);
            break;
        }
    }
}

BOOL DeliverServiceControl(const std::wstring& serviceName, DWORD control)
{
    const LPHANDLER_FUNCTION handler = handlerOf(serviceName);
    if (!handler) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    handler(control);
    return TRUE;
}

std::wstring ServiceStateName(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED: return L"SERVICE_STOPPED";
    case SERVICE_START_PENDING: return L"SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING: return L"SERVICE_STOP_PENDING";
    case SERVICE_RUNNING: return L"SERVICE_RUNNING";
    case SERVICE_CONTINUE_PENDING: return L"SERVICE_CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return L"SERVICE_PAUSE_PENDING";
    case SERVICE_PAUSED: return L"SERVICE_PAUSED";
    default: return L"SERVICE_STATE_" + std::to_wstring(state);
    }
}

void ReportServiceEvent(const std::wstring& source, const std::wstring& text)
{
    const std::string line = WideToUtf8(source) + ": " + WideToUtf8(text) + "\n";
    // One write, so that lines of several threads do not interleave.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace Platform
