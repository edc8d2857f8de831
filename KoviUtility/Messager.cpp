#include "KoviUtility/Messager.h"

#include "KoviUtility/Guards.h"

#include <algorithm>
#include <utility>

namespace KoviUtils {

namespace EMessager {

Exception::Exception(std::wstring message, std::int32_t code)
    : KoviException(std::move(message), code)
{
}

} // namespace EMessager

boost::shared_ptr<Messager> Messager::create()
{
    boost::shared_ptr<Messager> messager(new Messager());
    // The procedure holds the Messager weakly: a notification still queued when the Messager
    // goes must find nothing rather than a destroyed object.
    boost::weak_ptr<Messager> served = messager->weak_from_this();
    messager->window_ = createWindow([served](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        return windowProc(served, window, message, wParam, lParam);
    });
    return messager;
}

Messager::~Messager()
{
    KOVI_GUARDED({
        std::deque<boost::function0<void>> dropped;
        {
            boost::recursive_mutex::scoped_lock guard(lock_);
            dropped.swap(queue_);
        }
        // The dropped callbacks are destroyed here, outside the lock, without being run.
        destroyWindow();
    });
}

HWND Messager::createWindow(WindowProcedure procedure)
{
    HWND window = CreateMessageWindow(std::move(procedure));
    if (!window)
        throw EMessager::Exception(L"Could not create Messager window", static_cast<std::int32_t>(GetLastError()));
    return window;
}

void Messager::destroyWindow()
{
    // Cleared first, so that posting threads stop queueing before the window is gone. Called
    // from another thread (a last owner there), DestroyWindow refuses; the window then lingers
    // until its thread ends, and its notifications find no Messager.
    if (HWND window = window_.exchange(nullptr))
        DestroyWindow(window);
}

void Messager::postMessage(boost::function0<void> callback)
{
    KOVI_GUARDED({
        if (!window_)
            return;
        boost::recursive_mutex::scoped_lock guard(lock_);
        queue_.push_back(std::move(callback));
        notify();
    });
}

void Messager::notify()
{
    // A failed post (a full queue) leaves posted_ false, so the next post tries again.
    if (!posted_)
        posted_ = PostMessageW(window_, NotificationMessage, 0, 0) == TRUE;
}

void Messager::processMessage()
{
    KOVI_GUARDED({
        if (!window_)
            return;
        boost::unique_lock<boost::recursive_mutex> guard(lock_);
        posted_ = false;
        const std::size_t queued = queue_.size();
        if (queued > 0) {
            // A slice, not the whole queue: the owning thread's other messages get their turn
            // between slices.
            const std::size_t batch = std::max<std::size_t>(1, queued * 25 / 100);
            for (std::size_t i = 0; i < batch; ++i) {
                if (queue_.empty())
                    return;
                boost::function0<void> callback = std::move(queue_.front());
                queue_.pop_front();
                // Run without the lock, so that posting threads never wait on a callback and a
                // callback may post again.
                guard.unlock();
                runGuarded(KOVI_HERE, callback);
                if (!window_)
                    return;
                guard.lock();
            }
        }
        if (!queue_.empty())
            notify();
    });
}

LRESULT Messager::windowProc(const boost::weak_ptr<Messager>& messager, HWND window, UINT message, WPARAM wParam,
                             LPARAM lParam)
{
    if (message != NotificationMessage)
        return DefWindowProcW(window, message, wParam, lParam);
    // The strong reference keeps the Messager alive while its callbacks run, even when one of
    // them drops the last other owner.
    if (boost::shared_ptr<Messager> served = messager.lock())
        served->processMessage();
    return 0;
}

void postToMessager(const boost::weak_ptr<Messager>& messager, boost::function0<void> callback)
{
    if (boost::shared_ptr<Messager> target = messager.lock()) {
        if (target->getWindow())
            target->postMessage(std::move(callback));
    }
}

bool WaitPumpingMessages(DWORD milliseconds)
{
    return Platform::PumpMessagesFor(milliseconds);
}

} // namespace KoviUtils
