#include "KoviCore/Session/ProgressMessager.h"

#include "KoviCore/Storage/File.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Messager.h"
#include "Platform/Win32/Threads.h"

#include <algorithm>
#include <utility>

boost::shared_ptr<ProgressMessager> ProgressMessager::create()
{
    boost::shared_ptr<ProgressMessager> messager(new ProgressMessager());
    // The procedure holds the messager weakly: a message still queued when the messager goes
    // must find nothing rather than a destroyed object.
    boost::weak_ptr<ProgressMessager> served = messager->weak_from_this();
    messager->ownerThread_ = GetCurrentThreadId();
    messager->window_ = KoviUtils::Messager::createWindow(
        [served](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
            return windowProc(served, window, message, wParam, lParam);
        });
    return messager;
}

ProgressMessager::~ProgressMessager()
{
    KOVI_GUARDED({
        decltype(pending_) droppedPending;
        decltype(order_) droppedOrder;
        {
            boost::recursive_mutex::scoped_lock guard(lock_);
            droppedPending.swap(pending_);
            droppedOrder.swap(order_);
        }
        // The dropped callbacks are destroyed here, outside the lock, without being run.
        destroyWindow();
    });
}

void ProgressMessager::destroyWindow()
{
    // Cleared first, so that posting threads stop queueing before the window is gone.
    if (HWND window = window_.exchange(nullptr))
        DestroyWindow(window);
}

std::size_t ProgressMessager::waitingForTesting() const
{
    boost::recursive_mutex::scoped_lock guard(lock_);
    return order_.size();
}

void ProgressMessager::notify()
{
    // A failed post (a full queue) leaves posted_ false, so the next post tries again.
    if (!posted_)
        posted_ = PostMessageW(window_, ProgressMessage, 0, reinterpret_cast<LPARAM>(this)) == TRUE;
}

void ProgressMessager::postMessage(boost::shared_ptr<Sync::File> file, const boost::function<void()>& callback)
{
    KOVI_GUARDED({
        if (!window_)
            return;
        if (GetCurrentThreadId() == ownerThread_) {
            // The newest report of the file runs now; the older one still waiting is stale.
            boost::function<void()> stale;
            {
                boost::recursive_mutex::scoped_lock guard(lock_);
                auto found = pending_.find(file);
                if (found != pending_.end()) {
                    order_.erase(found->second.position);
                    stale.swap(found->second.callback);
                    pending_.erase(found);
                }
            }
            // Outside the lock: the callback may post again.
            callback();
            return;
        }
        boost::recursive_mutex::scoped_lock guard(lock_);
        auto found = pending_.find(file);
        if (found != pending_.end()) {
            // The file keeps its place: its first report since the last run decides the order.
            found->second.callback = callback;
        } else {
            order_.push_back(file);
            auto position = std::prev(order_.end());
            pending_.emplace(std::move(file), Entry{callback, position});
        }
        notify();
    });
}

void ProgressMessager::processMessage()
{
    KOVI_GUARDED({
        if (!window_)
            return;
        boost::unique_lock<boost::recursive_mutex> guard(lock_);
        // Cleared before the slice runs, so a report arriving during it posts a new message.
        posted_ = false;
        const std::size_t waiting = order_.size();
        if (waiting > 0) {
            // A quarter of the waiting files, at least one: the owning thread's other messages
            // get their turn between slices.
            const std::size_t slice = std::max<std::size_t>(1, static_cast<std::size_t>(waiting * 25.0 / 100.0));
            for (std::size_t i = 0; i < slice; ++i) {
                if (order_.empty())
                    return;
                boost::shared_ptr<Sync::File> file = std::move(order_.front());
                order_.pop_front();
                auto found = pending_.find(file);
                boost::function<void()> callback;
                if (found != pending_.end()) {
                    callback.swap(found->second.callback);
                    pending_.erase(found);
                }
                // Run without the lock, so that posting threads never wait on a callback and a
                // callback may post again; a failing callback is logged and the slice goes on.
                guard.unlock();
                if (callback)
                    KoviUtils::runGuarded(KOVI_HERE, callback);
                callback.clear();
                file.reset();
                if (!window_)
                    return;
                guard.lock();
            }
        }
        if (!order_.empty())
            notify();
    });
}

LRESULT ProgressMessager::windowProc(const boost::weak_ptr<ProgressMessager>& messager, HWND window, UINT message,
                                     WPARAM wParam, LPARAM lParam)
{
    if (message != ProgressMessage)
        return DefWindowProcW(window, message, wParam, lParam);
    // The strong reference keeps the messager alive while its callbacks run, even when one of
    // them drops the last other owner.
    if (boost::shared_ptr<ProgressMessager> served = messager.lock())
        served->processMessage();
    return 0;
}
