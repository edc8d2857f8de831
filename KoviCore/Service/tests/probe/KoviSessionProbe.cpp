// A client process of the core service for the tests: creates the calling user's session object
// through the client library and runs the steps named on its command line in order, writing one
// line per step to standard output: the step and its result as 0x%08x.
//
//   create          creates the session object (the first step must be this one)
//   drive:<text>    put_ShareDrive(<text>)
//   loggedin        get_LoggedIn; the line ends with the value read (-1 or 0)
//   status          get_Status; the line ends with the status read
//   wait:<path>     waits until the file exists (at most 60 s), so that the test decides when the
//                   next step runs
//   release         lets go of the session object
//
// The process ends with 0 once every step ran, whatever their results.

#include "KoviCore/Service/Client/KoviServiceClient.h"
#include "Platform/Win32/Strings.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

void report(const std::string& step, HRESULT result)
{
    std::printf("%s 0x%08x\n", step.c_str(), static_cast<unsigned>(result));
    std::fflush(stdout);
}

void report(const std::string& step, HRESULT result, long value)
{
    std::printf("%s 0x%08x %ld\n", step.c_str(), static_cast<unsigned>(result), value);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    Platform::Com::ComPtr<IKoviSession> session;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "create") {
            report(step, KoviService::CreateSession(&session));
        } else if (step.rfind("drive:", 0) == 0) {
            report(step, session ? session->put_ShareDrive(Platform::Utf8ToWide(step.substr(6))) : E_POINTER);
        } else if (step == "loggedin") {
            VARIANT_BOOL value = 7;
            const HRESULT result = session ? session->get_LoggedIn(&value) : E_POINTER;
            report(step, result, value);
        } else if (step == "status") {
            SessionStatus value = SS_SHUTDOWN;
            const HRESULT result = session ? session->get_Status(&value) : E_POINTER;
            report(step, result, value);
        } else if (step.rfind("wait:", 0) == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            bool found = false;
            while (!(found = std::filesystem::exists(step.substr(5))) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            report(step, found ? S_OK : E_ABORT);
        } else if (step == "release") {
            session.Reset();
            report(step, S_OK);
        } else {
            report(step, E_INVALIDARG);
        }
    }
    return 0;
}
