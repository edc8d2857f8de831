#include "Platform/Messages/Messages.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "Platform/Win32/Threads.h"
#include "Platform/Win32/TickCount.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct ThreadQueue {
    // Boost's primitives, so that a thread waiting for messages can be stopped by interruption.
    boost::mutex lock;
    boost::condition_variable arrived;
    std::deque<MSG> messages;
    // Kept apart from the posted messages, as Windows does: a quit request is handed out only
    // after the messages posted before it, and helpers that pump for a while can leave it for
    // the thread's own loop.
    bool quitPending = false;
    int exitCode = 0;
    // The thread's live windows; touched only by the owning thread.
    std::vector<std::uintptr_t> windows;
};

struct Registration {
    // Weak: a window never keeps the queue of an ended thread alive.
    std::weak_ptr<ThreadQueue> owner;
    // Shared, so that a procedure being dispatched outlives its window being destroyed under it.
    std::shared_ptr<const WindowProcedure> procedure;
};

struct WindowRegistry {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, Registration> windows;
    std::uintptr_t lastId = 0;
    // The queue of every thread that has one, by thread id, for messages posted to a thread.
    std::unordered_map<DWORD, std::weak_ptr<ThreadQueue>> threads;
};

WindowRegistry& registry()
{
    // Never destroyed: threads may still post while the process exits.
    static WindowRegistry* instance = new WindowRegistry;
    return *instance;
}

void unregisterWindows(const std::vector<std::uintptr_t>& ids)
{
    // Procedures are destroyed outside the lock: what they hold may itself destroy windows.
    std::vector<std::shared_ptr<const WindowProcedure>> released;
    released.reserve(ids.size());
    WindowRegistry& windows = registry();
    std::lock_guard<std::mutex> guard(windows.lock);
    for (std::uintptr_t id : ids) {
        auto found = windows.windows.find(id);
        if (found == windows.windows.end())
            continue;
        released.push_back(std::move(found->second.procedure));
        windows.windows.erase(found);
    }
}

// A thread's windows go with the thread, so posts to them fail instead of piling up in a queue
// nobody reads.
struct ThreadQueueHolder {
    ~ThreadQueueHolder()
    {
        if (!queue)
            return;
        unregisterWindows(queue->windows);
        WindowRegistry& windows = registry();
        std::lock_guard<std::mutex> guard(windows.lock);
        auto found = windows.threads.find(threadId);
        if (found != windows.threads.end() && found->second.lock() == queue)
            windows.threads.erase(found);
    }
    std::shared_ptr<ThreadQueue> queue;
    DWORD threadId = 0;
};

thread_local ThreadQueueHolder currentThread;

ThreadQueue& currentQueue()
{
    if (!currentThread.queue) {
        auto queue = std::make_shared<ThreadQueue>();
        const DWORD id = GetCurrentThreadId();
        {
            WindowRegistry& windows = registry();
            std::lock_guard<std::mutex> guard(windows.lock);
            windows.threads[id] = queue;
        }
        currentThread.queue = std::move(queue);
        currentThread.threadId = id;
    }
    return *currentThread.queue;
}

std::uintptr_t idOf(HWND window)
{
    return reinterpret_cast<std::uintptr_t>(window);
}

HWND handleOf(std::uintptr_t id)
{
    return reinterpret_cast<HWND>(id);
}

// The procedure of a live window of the calling thread, or null.
std::shared_ptr<const WindowProcedure> ownProcedure(HWND window)
{
    const ThreadQueue* own = currentThread.queue.get();
    if (!own)
        return nullptr;
    WindowRegistry& windows = registry();
    std::lock_guard<std::mutex> guard(windows.lock);
    auto found = windows.windows.find(idOf(window));
    if (found == windows.windows.end() || found->second.owner.lock().get() != own)
        return nullptr;
    return found->second.procedure;
}

bool takeMessage(ThreadQueue& queue, MSG& message, bool remove)
{
    if (!queue.messages.empty()) {
        message = queue.messages.front();
        if (remove)
            queue.messages.pop_front();
        return true;
    }
    if (queue.quitPending) {
        message = MSG();
        message.message = WM_QUIT;
        message.wParam = static_cast<WPARAM>(queue.exitCode);
        message.time = GetTickCount();
        if (remove)
            queue.quitPending = false;
        return true;
    }
    return false;
}

bool acceptedFilter(const MSG* message, HWND filter, UINT filterMin, UINT filterMax)
{
    if (message && !filter && filterMin == 0 && filterMax == 0)
        return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

void dispatch(const MSG& message)
{
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

} // namespace

HWND CreateMessageWindow(WindowProcedure procedure)
{
    if (!procedure) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        ThreadQueue& queue = currentQueue();
        auto shared = std::make_shared<const WindowProcedure>(std::move(procedure));
        queue.windows.reserve(queue.windows.size() + 1);
        WindowRegistry& windows = registry();
        std::lock_guard<std::mutex> guard(windows.lock);
        const std::uintptr_t id = ++windows.lastId;
        windows.windows.emplace(id, Registration{currentThread.queue, std::move(shared)});
        queue.windows.push_back(id);
        return handleOf(id);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL DestroyWindow(HWND window)
{
    std::shared_ptr<const WindowProcedure> released;
    const std::uintptr_t id = idOf(window);
    {
        WindowRegistry& windows = registry();
        std::lock_guard<std::mutex> guard(windows.lock);
        auto found = windows.windows.find(id);
        if (found == windows.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        const std::shared_ptr<ThreadQueue> owner = found->second.owner.lock();
        if (!owner || owner.get() != currentThread.queue.get()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        released = std::move(found->second.procedure);
        windows.windows.erase(found);
    }
    std::vector<std::uintptr_t>& own = currentThread.queue->windows;
    own.erase(std::remove(own.begin(), own.end(), id), own.end());
    return TRUE;
}

BOOL IsWindow(HWND window)
{
    WindowRegistry& windows = registry();
    std::lock_guard<std::mutex> guard(windows.lock);
    return windows.windows.count(idOf(window)) ? TRUE : FALSE;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM)
{
    return 0;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<ThreadQueue> owner;
    {
        WindowRegistry& windows = registry();
        std::lock_guard<std::mutex> guard(windows.lock);
        auto found = windows.windows.find(idOf(window));
        if (found != windows.windows.end())
            owner = found->second.owner.lock();
    }
    if (!owner) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The window may be destroyed between the look-up and the append; the message then waits in
    // the queue and DispatchMessageW skips it.
    try {
        boost::lock_guard<boost::mutex> guard(owner->lock);
        if (owner->messages.size() >= Platform::PostedMessageLimit) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        owner->messages.push_back(MSG{window, message, wParam, lParam, GetTickCount()});
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    owner->arrived.notify_all();
    return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<ThreadQueue> owner;
    {
        WindowRegistry& windows = registry();
        std::lock_guard<std::mutex> guard(windows.lock);
        auto found = windows.threads.find(threadId);
        if (found != windows.threads.end())
            owner = found->second.lock();
    }
    if (!owner) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    try {
        boost::lock_guard<boost::mutex> guard(owner->lock);
        if (message == WM_QUIT) {
            owner->quitPending = true;
            owner->exitCode = static_cast<int>(wParam);
        } else {
            if (owner->messages.size() >= Platform::PostedMessageLimit) {
                SetLastError(ERROR_NOT_ENOUGH_QUOTA);
                return FALSE;
            }
            owner->messages.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount()});
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    owner->arrived.notify_all();
    return TRUE;
}

void PostQuitMessage(int exitCode)
{
    ThreadQueue& queue = currentQueue();
    {
        boost::lock_guard<boost::mutex> guard(queue.lock);
        queue.quitPending = true;
        queue.exitCode = exitCode;
    }
    queue.arrived.notify_all();
}

BOOL GetMessageW(MSG* message, HWND filter, UINT filterMin, UINT filterMax)
{
    if (!acceptedFilter(message, filter, filterMin, filterMax))
        return -1;
    ThreadQueue& queue = currentQueue();
    boost::unique_lock<boost::mutex> lock(queue.lock);
    while (!takeMessage(queue, *message, true))
        queue.arrived.wait(lock);
    return message->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* message, HWND filter, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    if (!acceptedFilter(message, filter, filterMin, filterMax))
        return FALSE;
    ThreadQueue& queue = currentQueue();
    boost::lock_guard<boost::mutex> guard(queue.lock);
    return takeMessage(queue, *message, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*)
{
    // No keyboard input reaches these windows, so there is nothing to translate.
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* message)
{
    if (!message || !message->hwnd)
        return 0;
    // Never another thread's window: a procedure runs only on the thread that owns it.
    const std::shared_ptr<const WindowProcedure> procedure = ownProcedure(message->hwnd);
    if (!procedure)
        return 0;
    return (*procedure)(message->hwnd, message->message, message->wParam, message->lParam);
}

namespace Platform {

std::size_t ProcessPendingMessages()
{
    ThreadQueue& queue = currentQueue();
    std::size_t queued;
    {
        boost::lock_guard<boost::mutex> guard(queue.lock);
        queued = queue.messages.size();
    }
    std::size_t taken = 0;
    for (; taken < queued; ++taken) {
        MSG message;
        {
            boost::lock_guard<boost::mutex> guard(queue.lock);
            if (queue.messages.empty())
                break;
            message = queue.messages.front();
            queue.messages.pop_front();
        }
        dispatch(message);
    }
    return taken;
}

bool PumpMessagesFor(DWORD milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    ThreadQueue& queue = currentQueue();
    boost::unique_lock<boost::mutex> lock(queue.lock);
    for (;;) {
        if (queue.quitPending)
            return false;
        // Checked before every message, so a steady stream of posts cannot hold the pump past
        // its time.
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return true;
        if (queue.messages.empty()) {
            // A relative wait, measured again on the steady clock when it ends, so that a change
            // of the wall clock neither shortens nor stretches the pump.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            queue.arrived.timed_wait(lock, boost::posix_time::milliseconds(left.count()));
            continue;
        }
        const MSG message = queue.messages.front();
        queue.messages.pop_front();
        lock.unlock();
        dispatch(message);
        lock.lock();
    }
}

bool PumpMessagesUntil(const std::function<bool()>& done, DWORD milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    ThreadQueue& queue = currentQueue();
    for (;;) {
        // Asked without the queue's lock: the condition may take locks of its own.
        if (done())
            return true;
        boost::unique_lock<boost::mutex> lock(queue.lock);
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        if (queue.messages.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            queue.arrived.timed_wait(lock, boost::posix_time::milliseconds(left.count()));
            continue;
        }
        const MSG message = queue.messages.front();
        queue.messages.pop_front();
        lock.unlock();
        dispatch(message);
    }
}

void RunMessageLoop()
{
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        dispatch(message);
}

} // namespace Platform
