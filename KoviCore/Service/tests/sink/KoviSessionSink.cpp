// A client process of the core service for the tests: subscribes a sink to the calling user's
// session object with the event preference given, writes every event it gets to standard output,
// one line each, and ends its subscription once the stop file exists (at most 60 s).
//
//   KoviSessionSink <preference bits> <stop file>
//
// Lines: "advised <cookie> 0x%08x", then the events ("OnSessionStatus <status>",
// "OnUpdateStorageProgress <type> <status> <local path>", "OnServiceShutdown",
// "OnSymbolicLinkChanged", "OnLocalStateChanged <type> <new local path>"), then
// "unadvised 0x%08x". The process ends with 0 once it got that far, 2 for a wrong command line.

#include "KoviCore/Service/Client/KoviServiceClient.h"
#include "Platform/Win32/Strings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex outputLock;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(outputLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string hex(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(result));
    return text;
}

class PrintingSink : public KoviService::SessionEventsBase<PrintingSink> {
public:
    HRESULT OnSessionStatus(SessionStatus status) override
    {
        say("OnSessionStatus " + std::to_string(status));
        return S_OK;
    }
    HRESULT OnUpdateStorageProgress(VARIANT, SyncActionType type, SyncActionStatus status, signed char, ULONG, ULONG,
                                    ULONG, ULONG, ULONG, ULONG, DirtyDirection, BSTR localPath, BSTR, BSTR,
                                    BSTR) override
    {
        say("OnUpdateStorageProgress " + std::to_string(type) + ' ' + std::to_string(status) + ' ' +
            Platform::WideToUtf8(localPath));
        return S_OK;
    }
    HRESULT OnServiceShutdown() override
    {
        say("OnServiceShutdown");
        return S_OK;
    }
    HRESULT OnSymbolicLinkChanged() override
    {
        say("OnSymbolicLinkChanged");
        return S_OK;
    }
    HRESULT OnLocalStateChanged(SyncActionType type, BSTR, BSTR, BSTR newLocalPath) override
    {
        say("OnLocalStateChanged " + std::to_string(type) + ' ' + Platform::WideToUtf8(newLocalPath));
        return S_OK;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const LONG preference = std::atol(argv[1]);
    const std::filesystem::path stop = argv[2];

    Platform::Com::ComPtr<IKoviSession> session;
    HRESULT hr = KoviService::CreateSession(&session);
    Platform::Com::ComPtr<PrintingSink> sink;
    if (SUCCEEDED(hr))
        hr = Platform::Com::CreateComObject(&sink);
    DWORD cookie = 0;
    if (SUCCEEDED(hr))
        hr = KoviService::AdviseEvents(session.Get(), static_cast<IKoviSessionEvents*>(sink.Get()), preference,
                                       &cookie);
    say("advised " + std::to_string(cookie) + ' ' + hex(hr));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(stop) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    say("unadvised " + hex(session ? KoviService::UnadviseEvents(session.Get(), cookie) : E_POINTER));
    return 0;
}
