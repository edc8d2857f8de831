// KoviCore, the core service program: registers itself, or runs as the machine's service (or as
// a plain local server) until it is stopped. See KoviCore/Service/KoviCoreModule.h.

#include "KoviCore/Service/KoviCoreModule.h"
#include "KoviCore/Service/KoviSession.h"
#include "KoviCore/Service/KoviSessionFactory.h"
#include "KoviCore/Service/VirtualDriveSteps.h"
#include "Platform/Com/Apartment.h"
#include "Platform/Com/ClassFactory.h"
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

// The class objects this process serves, registered at start and revoked at stop.
std::vector<DWORD>& classCookies()
{
    static std::vector<DWORD> cookies;
    return cookies;
}

HRESULT registerClassObjects()
{
    DWORD cookie = 0;
    const HRESULT hr = CKoviSessionFactory::Register(&cookie);
    if (SUCCEEDED(hr))
        classCookies().push_back(cookie);
    return hr;
}

HRESULT revokeClassObjects()
{
    HRESULT result = S_OK;
    for (const DWORD cookie : classCookies()) {
        const HRESULT hr = CoRevokeClassObject(cookie);
        if (FAILED(hr))
            result = hr;
    }
    classCookies().clear();
    return result;
}

// The steps that other parts of the core own, in the module's order. The object runtime
// listens on the service socket from the first class object registered for the local server
// on the service thread's apartment, and stops when that apartment closes.
CKoviCoreModule::Steps coreSteps(VirtualDriveSteps& drive)
{
    CKoviCoreModule::Steps steps;
    steps.initializeThread = [] { return CoInitialize(nullptr); };
    steps.uninitializeThread = [] { CoUninitialize(); };
    // The virtual drive's start and stop steps: see VirtualDriveSteps.h.
    drive.install(steps);
    steps.initializeSecurity = [] {
        return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                    nullptr, EOAC_NONE, nullptr);
    };
    steps.registerClassObjects = &registerClassObjects;
    steps.clearSessions = [] { CKoviSession::clearSessions(); };
    steps.revokeClassObjects = &revokeClassObjects;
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

        // Outlives the module: the request channel stays held, stopped, until the process ends.
        VirtualDriveSteps drive;
        CKoviCoreModule::Options options;
        options.modulePath = programPath();
        options.steps = coreSteps(drive);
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
