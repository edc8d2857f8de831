/*
 * Counts each thread's exclusive and shared holds and passes only the first take and the last
 * release on to the Boost mutex. Each operation starts by fetching the calling thread's own
 * record, which needs no locking because no other thread touches it. The counts change only after
 * the Boost mutex has been obtained, so a failed or refused attempt leaves them as they were.
 */
#include "KoviUtility/SharedRecursiveMutex.h"

#include <boost/assert.hpp>

namespace KoviUtils {

namespace ELock {

UpgradeRefused::UpgradeRefused()
    : KoviException(L"The lock is held shared by this thread and cannot be taken exclusively", 0)
{
}

} // namespace ELock

shared_recursive_mutex::thread_info& shared_recursive_mutex::threadInfo()
{
    thread_info* info = info_.get();
    if (!info) {
        // Owned by the thread-specific pointer, which deletes it when the thread ends.
        info = new thread_info;
        info_.reset(info);
    }
    return *info;
}

void shared_recursive_mutex::lock()
{
    thread_info& info = threadInfo();
    if (info.exclusiveCount > 0) {
        ++info.exclusiveCount;
        return;
    }
    if (holdsOnlyShared(info))
        KOVI_THROW(ELock::UpgradeRefused());
    mutex_.lock();
    info.exclusiveCount = 1;
}

bool shared_recursive_mutex::timed_lock(const boost::system_time& deadline)
{
    thread_info& info = threadInfo();
    if (info.exclusiveCount > 0) {
        ++info.exclusiveCount;
        return true;
    }
    // Waiting would only run out the deadline: the thread's own shared hold keeps the writer out.
    if (holdsOnlyShared(info))
        return false;
    if (!mutex_.timed_lock(deadline))
        return false;
    info.exclusiveCount = 1;
    return true;
}

bool shared_recursive_mutex::try_lock()
{
    thread_info& info = threadInfo();
    if (info.exclusiveCount > 0) {
        ++info.exclusiveCount;
        return true;
    }
    // The order matters: the Boost mutex is tried only once an own shared hold is ruled out.
    if (holdsOnlyShared(info) || !mutex_.try_lock())
        return false;
    info.exclusiveCount = 1;
    return true;
}

void shared_recursive_mutex::unlock()
{
    thread_info& info = threadInfo();
    BOOST_ASSERT(info.exclusiveCount > 0);
    if (info.exclusiveCount > 1) {
        --info.exclusiveCount;
        return;
    }
    // The thread keeps reading: turn the hold shared in one step so that no writer slips in.
    if (info.sharedCount > 0)
        mutex_.unlock_and_lock_shared();
    else
        mutex_.unlock();
    // After lock, lock_shared, unlock the thread is left with a plain shared hold, which the final
    // unlock_shared gives back.
    info.exclusiveCount = 0;
}

void shared_recursive_mutex::lock_shared()
{
    thread_info& info = threadInfo();
    // A nested take must not reach the Boost mutex: a writer already waiting there could block
    // this thread, while itself waiting for the thread's first hold to go.
    if (info.exclusiveCount > 0 || info.sharedCount > 0) {
        ++info.sharedCount;
        return;
    }
    mutex_.lock_shared();
    info.sharedCount = 1;
}

bool shared_recursive_mutex::timed_lock_shared(const boost::system_time& deadline)
{
    thread_info& info = threadInfo();
    if (info.exclusiveCount > 0 || info.sharedCount > 0) {
        ++info.sharedCount;
        return true;
    }
    if (!mutex_.timed_lock_shared(deadline))
        return false;
    info.sharedCount = 1;
    return true;
}

bool shared_recursive_mutex::try_lock_shared()
{
    thread_info& info = threadInfo();
    if (info.exclusiveCount > 0 || info.sharedCount > 0) {
        ++info.sharedCount;
        return true;
    }
    if (!mutex_.try_lock_shared())
        return false;
    info.sharedCount = 1;
    return true;
}

void shared_recursive_mutex::unlock_shared()
{
    thread_info& info = threadInfo();
    BOOST_ASSERT(info.sharedCount > 0);
    // While an exclusive hold remains, the shared count drops without touching the Boost mutex,
    // which is then held exclusively, not shared.
    if (--info.sharedCount == 0 && info.exclusiveCount == 0)
        mutex_.unlock_shared();
}

} // namespace KoviUtils
