#pragma once
// Apartments: the threads that objects live on. A thread that calls CoInitialize becomes a
// single-threaded apartment: calls from other processes to the objects it hands out are posted
// to its message queue and run when it pumps messages (its message loop, or any wait of an
// outgoing call it makes, which keeps serving incoming calls meanwhile). Objects handed out by a
// thread without an apartment run on the process's dispatcher thread, an apartment of the
// runtime's own that is started on first need.
//
// CoUninitialize (or the end of the thread) closes the apartment: the objects it handed out to
// other processes are disconnected on its thread before it goes, and calls that were still
// queued for it are answered (with RPC_E_DISCONNECTED).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Messages/Messages.h"
#include "Platform/Win32/Types.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK when the thread became an apartment, S_FALSE when it already was one (each success is
// paired with a CoUninitialize). COINIT_MULTITHREADED makes no apartment: the thread's objects
// then run on the dispatcher thread.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD EOAC_NONE = 0;

// Process-wide call security. Here every call carries its caller's identity from the socket's
// peer credentials and a server may always impersonate it, so there is nothing to set: S_OK.
HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authenticationServices, void* services, void* reserved1,
                             DWORD authenticationLevel, DWORD impersonationLevel, void* authenticationList,
                             DWORD capabilities, void* reserved3);

namespace Platform::Com {

// One apartment. Shared: the transport keeps the apartment of each exported object and posts
// calls to it from its reader threads.
class Apartment : public std::enable_shared_from_this<Apartment> {
public:
    // The calling thread's apartment, or null.
    static std::shared_ptr<Apartment> current();
    // The apartment that objects handed out by the calling thread live in: its own, else the
    // dispatcher's.
    static std::shared_ptr<Apartment> forCallingThread();

    // From any thread: runs the job on the apartment's thread when it next pumps, in order
    // (at the latest as the apartment closes). False when the apartment is closed (the job is
    // dropped).
    bool post(std::function<void()> job);

    // Makes a pumping wait of the apartment's thread look at its condition again.
    void wake();

    bool isCurrentThread() const;

    // On the apartment's thread: pumps messages (posted jobs included) until done() is true
    // (true) or the time ran out (false).
    bool pumpUntil(const std::function<bool()>& done, DWORD milliseconds);

    // A job run on the apartment's thread when it closes, before the apartment stops taking
    // jobs.
    void onClose(std::function<void()> job);

    Apartment();
    ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    // Internal to CoInitialize and CoUninitialize: binds the apartment to the calling thread,
    // and closes it there.
    void open();
    void close();

private:
    void runJobs();

    std::thread::id thread_;
    HWND window_ = nullptr;
    std::mutex lock_;
    std::deque<std::function<void()>> jobs_;
    bool notified_ = false;
    bool open_ = false;
    std::vector<std::function<void()>> closeJobs_;
};

} // namespace Platform::Com
