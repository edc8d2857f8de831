#pragma once
// Carries per-file progress callbacks from engine threads to the thread that created the
// messager (the session's service thread). Unlike the general Messager it keeps at most one
// waiting callback per file, a newer report replacing the one still waiting, so a fast transfer
// cannot grow the queue; and it runs a quarter of the waiting files per message, so the owning
// thread, which also serves the session's clients, gets back to its message loop between slices.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <list>
#include <map>

#include "Platform/Messages/Messages.h"
#include "Platform/Win32/Types.h"

namespace Sync {
class File;
}

class ProgressMessager : public boost::enable_shared_from_this<ProgressMessager>, private boost::noncopyable {
public:
    // The message that asks the owning thread to run a slice; lParam carries the messager's
    // address, which the window procedure never reads: it is bound to its messager weakly.
    static constexpr UINT ProgressMessage = WM_USER + 1;

    // A messager whose window belongs to the calling thread. Throws KoviUtils::EMessager::Exception
    // when the window cannot be made.
    static boost::shared_ptr<ProgressMessager> create();

    // Drops every waiting callback without running it and destroys the window.
    ~ProgressMessager();

    // Owning thread only. From now on nothing runs: later posts are ignored and a message still
    // queued does nothing.
    void destroyWindow();

    // Any thread; never throws. On the owning thread the callback runs at once (a waiting
    // callback of the same file is dropped); elsewhere it waits, replacing the file's waiting
    // callback if there is one, which keeps its place in the order.
    void postMessage(boost::shared_ptr<Sync::File> file, const boost::function<void()>& callback);

    // Owning thread only, from the window procedure: runs a quarter of the waiting files (at
    // least one), oldest first, then asks for another message while some remain. Never throws.
    void processMessage();

    // The window procedure, bound to the messager it serves: a progress message runs a slice of
    // that messager, or nothing when it is gone; every other message goes to DefWindowProcW.
    static LRESULT windowProc(const boost::weak_ptr<ProgressMessager>& messager, HWND window, UINT message,
                              WPARAM wParam, LPARAM lParam);

    // For tests: how many files have a callback waiting.
    std::size_t waitingForTesting() const;
    HWND getWindow() const { return window_; }

private:
    struct Entry {
        boost::function<void()> callback;
        std::list<boost::shared_ptr<Sync::File>>::iterator position;
    };

    ProgressMessager() = default;

    // Posts the progress message unless one is pending; the lock must be held.
    void notify();

    // Read by posting threads without the lock, cleared on the owning thread.
    std::atomic<HWND> window_{nullptr};
    DWORD ownerThread_ = 0;
    // True while a progress message is in the window's queue.
    bool posted_ = false;
    mutable boost::recursive_mutex lock_;
    // Keyed by the file object itself (owner order), whatever copy of the pointer was passed.
    std::map<boost::shared_ptr<Sync::File>, Entry, boost::owner_less<boost::shared_ptr<Sync::File>>> pending_;
    // Files with a waiting callback, in the order of their first report since their last run.
    std::list<boost::shared_ptr<Sync::File>> order_;
};
