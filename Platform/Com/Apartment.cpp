#include "Platform/Com/Apartment.h"

#include "Platform/Com/ComErrors.h"

#include <boost/thread/thread.hpp>

#include <condition_variable>

namespace Platform::Com {

namespace {

// Messages of an apartment's window: run the posted jobs; look at a wait's condition again.
constexpr UINT JobsMessage = WM_USER + 0x100;
constexpr UINT WakeMessage = WM_USER + 0x101;

// The calling thread's apartment and how many CoInitialize calls it has had. Closed when the
// thread ends, if the thread did not close it. Made only by CoInitializeEx, after the thread's
// message queue: thread-local objects end in the reverse order of their making, so the queue
// is still there when the apartment closes at the end of the thread.
// What current() reads: a plain pointer, so that asking never makes the state below.
thread_local Apartment* currentApartment = nullptr;

struct ThreadApartment {
    ~ThreadApartment()
    {
        if (apartment)
            apartment->close();
        currentApartment = nullptr;
    }
    std::shared_ptr<Apartment> apartment;
    int initialized = 0;
};

thread_local ThreadApartment threadApartment;

std::shared_ptr<Apartment> dispatcher()
{
    // Started once and never stopped: it serves objects handed out by threads without an
    // apartment for as long as the process runs.
    static std::shared_ptr<Apartment>* instance = [] {
        auto* made = new std::shared_ptr<Apartment>();
        std::mutex lock;
        std::condition_variable ready;
        bool started = false;
        boost::thread thread([&] {
            CoInitialize(nullptr);
            {
                std::lock_guard<std::mutex> guard(lock);
                *made = Apartment::current();
                started = true;
            }
            ready.notify_all();
            Platform::RunMessageLoop();
        });
        thread.detach();
        std::unique_lock<std::mutex> guard(lock);
        ready.wait(guard, [&] { return started; });
        return made;
    }();
    return *instance;
}

} // namespace

Apartment::Apartment() = default;
Apartment::~Apartment() = default;

std::shared_ptr<Apartment> Apartment::current()
{
    return currentApartment ? currentApartment->shared_from_this() : nullptr;
}

std::shared_ptr<Apartment> Apartment::forCallingThread()
{
    if (currentApartment)
        return currentApartment->shared_from_this();
    return dispatcher();
}

void Apartment::open()
{
    thread_ = std::this_thread::get_id();
    // The window holds the apartment weakly: a message that arrives after the apartment is
    // gone finds nothing to run.
    std::weak_ptr<Apartment> self = shared_from_this();
    window_ = CreateMessageWindow([self](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
        if (message == JobsMessage)
            if (std::shared_ptr<Apartment> apartment = self.lock())
                apartment->runJobs();
        return 0;
    });
    std::lock_guard<std::mutex> guard(lock_);
    open_ = window_ != nullptr;
}

void Apartment::close()
{
    // Close jobs first, while calls may still be answered: they disconnect the apartment's
    // objects on this thread.
    std::vector<std::function<void()>> closing;
    {
        std::lock_guard<std::mutex> guard(lock_);
        closing.swap(closeJobs_);
    }
    for (auto& job : closing) {
        try {
            job();
        } catch (...) {
        }
    }
    // No new jobs; those already queued still run, so that a call that came in meanwhile gets
    // its answer (its object is gone by now) and a release reaches its object.
    std::deque<std::function<void()>> remaining;
    {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = false;
        remaining.swap(jobs_);
    }
    for (auto& job : remaining) {
        try {
            job();
        } catch (...) {
        }
    }
    remaining.clear();
    if (window_)
        DestroyWindow(window_);
    window_ = nullptr;
}

bool Apartment::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!open_)
        return false;
    jobs_.push_back(std::move(job));
    // One notification at a time: the window procedure takes every job queued when it runs.
    if (!notified_)
        notified_ = PostMessageW(window_, JobsMessage, 0, 0) != FALSE;
    return true;
}

void Apartment::runJobs()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        notified_ = false;
    }
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // A job that waits pumps this window again; jobs posted meanwhile run inside that wait.
        try {
            job();
        } catch (...) {
        }
    }
}

void Apartment::wake()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (open_)
        PostMessageW(window_, WakeMessage, 0, 0);
}

bool Apartment::isCurrentThread() const
{
    return thread_ == std::this_thread::get_id();
}

bool Apartment::pumpUntil(const std::function<bool()>& done, DWORD milliseconds)
{
    return Platform::PumpMessagesUntil(done, milliseconds);
}

void Apartment::onClose(std::function<void()> job)
{
    std::lock_guard<std::mutex> guard(lock_);
    closeJobs_.push_back(std::move(job));
}

} // namespace Platform::Com

HRESULT CoInitialize(void* reserved)
{
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(void*, DWORD flags)
{
    using Platform::Com::Apartment;
    if (!(flags & COINIT_APARTMENTTHREADED))
        return Platform::Com::currentApartment ? RPC_E_CHANGED_MODE : S_OK;
    // The thread's message queue first (see ThreadApartment).
    MSG none;
    PeekMessageW(&none, nullptr, 0, 0, PM_NOREMOVE);
    auto& state = Platform::Com::threadApartment;
    if (state.apartment) {
        ++state.initialized;
        return S_FALSE;
    }
    auto apartment = std::make_shared<Apartment>();
    apartment->open();
    Platform::Com::currentApartment = apartment.get();
    state.apartment = std::move(apartment);
    state.initialized = 1;
    return S_OK;
}

void CoUninitialize()
{
    if (!Platform::Com::currentApartment)
        return;
    auto& state = Platform::Com::threadApartment;
    if (--state.initialized > 0)
        return;
    std::shared_ptr<Platform::Com::Apartment> apartment = std::move(state.apartment);
    apartment->close();
    Platform::Com::currentApartment = nullptr;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*)
{
    return S_OK;
}
