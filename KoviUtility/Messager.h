#pragma once
// A queue of callbacks that run on one thread: the thread that created the Messager and pumps
// its messages. Any thread may post; the callbacks wait in order under a lock, and a single
// notification message at a time tells the owning thread to run a slice of them.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "KoviUtility/KoviException.h"
#include "Platform/Messages/Messages.h"

namespace KoviUtils {

namespace EMessager {

struct Exception : KoviException {
    Exception(std::wstring message, std::int32_t code);
};

} // namespace EMessager

class Messager : public boost::enable_shared_from_this<Messager>, private boost::noncopyable {
public:
    // The message that asks the window's thread to run queued callbacks. It carries no pointer:
    // the window procedure knows its Messager from when the window was made.
    static constexpr UINT NotificationMessage = WM_USER + 1;

    // A Messager whose window belongs to the calling thread. Throws EMessager::Exception when the
    // window cannot be made.
    static boost::shared_ptr<Messager> create();

    // Runs on the window's thread when the last owner lets go: pending callbacks never run.
    ~Messager();

    // A hidden window of the calling thread served by the procedure. Throws
    // EMessager::Exception "Could not create Messager window" with the last error, unstamped.
    // The procedure is given when the window is made: there is no separate subclassing step, so
    // "Could not subclass Messager window" cannot occur.
    static HWND createWindow(WindowProcedure procedure);

    // Destroys the window on its thread; later posts are dropped and queued callbacks never run.
    void destroyWindow();

    // From any thread, the window's own included. Never throws; a callback posted after the
    // window is gone is dropped.
    void postMessage(boost::function0<void> callback);

    HWND getWindow() const { return window_; }

    // The window procedure, bound to the Messager it serves: a notification runs that Messager's
    // callbacks, or nothing when it is gone. Every other message goes to DefWindowProcW.
    static LRESULT windowProc(const boost::weak_ptr<Messager>& messager, HWND window, UINT message,
                              WPARAM wParam, LPARAM lParam);

private:
    Messager() = default;

    // Runs a quarter of the queue (at least one callback), then re-posts while callbacks remain.
    void processMessage();
    // Posts the notification unless one is pending; the lock must be held.
    void notify();

    // Read by posting threads without the lock, cleared on the owning thread.
    std::atomic<HWND> window_{nullptr};
    // True while a notification is in the window's queue.
    bool posted_ = false;
    // Recursive, so that a callback running on the owning thread may post again.
    boost::recursive_mutex lock_;
    std::deque<boost::function0<void>> queue_;
};

// Posts the callback when the Messager still exists and has its window; otherwise does nothing.
void postToMessager(const boost::weak_ptr<Messager>& messager, boost::function0<void> callback);

// Dispatches the calling thread's messages for the given time; true when the time ran out
// (false only when a quit request for the thread's loop ended the wait early).
bool WaitPumpingMessages(DWORD milliseconds = 2000);

} // namespace KoviUtils
