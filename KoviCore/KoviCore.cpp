// KoviCore, the core service program: registers itself, or runs as the machine's service (or as
// a plain local server) until it is stopped. See KoviCore/Service/KoviCoreModule.h.

#include "KoviCore/Service/KoviCoreModule.h"
#include "Platform/ServiceControl/ServiceControl.h"
#include "Platform/ServiceControl/StopSignals.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"

#include <exception>
#include <string>
#include <vector>

namespace {

std::wstring programPath()
{
    std::vector<wchar_t> path(4096);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return std::wstring(path.data(), length);
}

// The steps that other parts of the core own, in the module's order. Until they are wired here,
// each is a step that does nothing.
CKoviCoreModule::Steps coreSteps()
{
    CKoviCoreModule::Steps steps;
    // The virtual drive's start: the redirector manager's instance (connection table, driver start
    // command), the request channel on the request device, the request dispatcher's start.
    //   steps.startDriveControl, steps.openRequestChannel, steps.startRequestDispatcher
    // The object runtime: process-wide security, the class objects of the session and connection
    // classes (local server, multiple use), then the runtime's socket server.
    //   steps.initializeSecurity, steps.registerClassObjects, steps.startObjectServer
    // The stop: the request dispatcher and the request channel, every user's session object, the
    // drive's connection table and driver stop command, the class objects, the socket server.
    //   steps.stopRequestDispatcher, steps.stopRequestChannel, steps.clearSessions,
    //   steps.stopDriveControl, steps.revokeClassObjects, steps.stopObjectServer
    return steps;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything can start a thread: the stop signals are read by a thread of the service's
    // own, and must reach no other.
    Platform::BlockStopSignals();
    try {
        std::wstring commandLine;
        for (int i = 1; i < argc; ++i)
            commandLine += (i > 1 ? L" " : L"") + Platform::Utf8ToWide(argv[i]);

        CKoviCoreModule::Options options;
        options.modulePath = programPath();
        options.steps = coreSteps();
        options.handleStopSignals = true;
        CKoviCoreModule module(std::move(options));
        return CKoviCoreModule::ExitStatus(module.WinMain(commandLine));
    } catch (const std::exception& e) {
        Platform::ReportServiceEvent(L"KoviCore", Platform::Utf8ToWide(e.what()));
    } catch (...) {
        Platform::ReportServiceEvent(L"KoviCore", L"Unexpected and unknown error, it is possible a logical error");
    }
    return CKoviCoreModule::ExitStatus(E_FAIL);
}
