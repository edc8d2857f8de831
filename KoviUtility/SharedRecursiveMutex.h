#pragma once
// A reader/writer lock that a thread may take again while it holds it, in either mode, and that
// a thread holding it exclusively may also take shared. Callers hold it through
// boost::unique_lock<shared_recursive_mutex> (exclusive) and boost::shared_lock<...> (shared).
//
// Only a thread's first hold reaches the underlying Boost mutex; nested holds only count, in a
// record per mutex and per thread. There is no upgrade from shared to exclusive: a thread that
// holds the mutex only shared and asks for it exclusively would wait for its own shared hold to
// go, so the request is refused at once (see lock() and timed_lock()).

#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread_time.hpp>
#include <boost/thread/tss.hpp>

#include "KoviUtility/KoviException.h"

namespace KoviUtils {

namespace ELock {

// The calling thread holds the lock only shared and asked for it exclusively.
struct UpgradeRefused : KoviException {
    UpgradeRefused();
};

} // namespace ELock

class shared_recursive_mutex {
public:
    // The calling thread's holds on one mutex. Touched only by that thread.
    struct thread_info {
        int exclusiveCount = 0;
        int sharedCount = 0;
    };

    shared_recursive_mutex() = default;
    shared_recursive_mutex(const shared_recursive_mutex&) = delete;
    shared_recursive_mutex& operator=(const shared_recursive_mutex&) = delete;
    // Must not be held by any thread.
    ~shared_recursive_mutex() = default;

    // Exclusive, waiting without limit. Throws ELock::UpgradeRefused when the thread holds the
    // mutex only shared, since that wait could never end.
    void lock();
    // Exclusive until the deadline. False when the deadline passed, and at once, without waiting,
    // when the thread holds the mutex only shared; nothing changes then.
    bool timed_lock(const boost::system_time& deadline);
    // Exclusive without waiting; false when another thread holds the mutex or this thread holds it
    // only shared.
    bool try_lock();
    void unlock();

    void lock_shared();
    bool timed_lock_shared(const boost::system_time& deadline);
    bool try_lock_shared();
    void unlock_shared();

    // The calling thread's record, created on its first use of this mutex.
    thread_info& threadInfo();

private:
    bool holdsOnlyShared(const thread_info& info) const { return info.exclusiveCount == 0 && info.sharedCount > 0; }

    boost::shared_mutex mutex_;
    boost::thread_specific_ptr<thread_info> info_;
};

} // namespace KoviUtils
