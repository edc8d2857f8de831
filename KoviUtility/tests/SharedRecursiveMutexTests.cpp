/*
 * Tests a mutex that one thread may hold several times, shared or exclusively. Each rule is seen
 * from two sides: threadInfo gives the calling thread's own counts, and short attempts on other
 * threads show what the mutex really admits. An exclusive holder may also take shared holds and
 * keep them after its exclusive unlock, but a thread with only shared holds is refused exclusive
 * access. Holder keeps a lock on a separate thread where a test needs a lasting rival, and the
 * final test mixes these moves under load.
 */
#include "KoviUtility/SharedRecursiveMutex.h"

#include <gtest/gtest.h>

#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace {

using KoviUtils::shared_recursive_mutex;
using Clock = std::chrono::steady_clock;
using ExclusiveLock = boost::unique_lock<shared_recursive_mutex>;
using SharedLock = boost::shared_lock<shared_recursive_mutex>;

// Gives an absolute deadline, as the timed lock calls expect. in(0) has practically passed when it
// is used, so such an attempt succeeds only if no waiting is needed.
boost::system_time in(int ms)
{
    return boost::get_system_time() + boost::posix_time::milliseconds(ms);
}

// The steady clock keeps measured waits independent of changes to the system time.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether a fresh thread gets the mutex within a short wait; it lets go at once.
bool otherThreadGetsShared(shared_recursive_mutex& mutex, int waitMs = 20)
{
    // The attempt needs another thread, since the caller might simply re-enter its own hold.
    // launch::async enforces that; a deferred task would run on the caller inside get(). The
    // temporary lock is gone before get() returns.
    return std::async(std::launch::async, [&] { return SharedLock(mutex, in(waitMs)).owns_lock(); }).get();
}

bool otherThreadGetsExclusive(shared_recursive_mutex& mutex, int waitMs = 20)
{
    return std::async(std::launch::async, [&] { return ExclusiveLock(mutex, in(waitMs)).owns_lock(); }).get();
}

// Takes a lock on a thread of its own and keeps it until release() or destruction.
class Holder {
public:
    // The constructor returns only once take() has obtained the lock, so a test can rely on it
    // being held from the next statement on. If the lock is unavailable, construction blocks.
    template <class Take>
    explicit Holder(Take take)
        : thread_([this, take] {
              // The lock is taken and destroyed on this same thread, as the mutex counts holds per
              // thread.
              auto held = take();
              held_.set_value();
              released_.get_future().wait();
          })
    {
        held_.get_future().wait();
    }
    ~Holder() { release(); }

    // May be called repeatedly: after the join the thread is no longer joinable, so the promise is
    // not set twice, which would throw. The join also ensures the lock is free on return.
    void release()
    {
        if (thread_.joinable()) {
            released_.set_value();
            thread_.join();
        }
    }

private:
    // Both promises must be declared before the thread, because members are initialised in this
    // order and the thread uses them as soon as it starts.
    std::promise<void> held_;
    std::promise<void> released_;
    boost::thread thread_;
};

// Holder cannot be moved, and its thread captures this; returning it by value works because C++17
// builds the object directly in the caller's variable.
Holder holdShared(shared_recursive_mutex& mutex)
{
    return Holder([&mutex] { return SharedLock(mutex); });
}

TEST(SharedRecursiveMutex, ExclusiveReentryFreesTheMutexOnlyAtTheLastUnlock)
{
    shared_recursive_mutex mutex;
    mutex.lock();
    mutex.lock();
    EXPECT_EQ(mutex.threadInfo().exclusiveCount, 2);
    EXPECT_FALSE(otherThreadGetsShared(mutex));
    mutex.unlock();
    // One of two exclusive holds is left, so the mutex must remain closed to readers and writers
    // alike.
    EXPECT_FALSE(otherThreadGetsShared(mutex));
    EXPECT_FALSE(otherThreadGetsExclusive(mutex));
    mutex.unlock();
    EXPECT_TRUE(otherThreadGetsExclusive(mutex));
    EXPECT_EQ(mutex.threadInfo().exclusiveCount, 0);
}

TEST(SharedRecursiveMutex, SharedReentryLetsReadersInAndKeepsWritersOutUntilTheLastUnlock)
{
    shared_recursive_mutex mutex;
    SharedLock outer(mutex);
    // Re-entry has to succeed even with an expired deadline, since the thread already reads.
    SharedLock inner(mutex, in(0));
    ASSERT_TRUE(inner.owns_lock());
    EXPECT_EQ(mutex.threadInfo().sharedCount, 2);
    EXPECT_TRUE(otherThreadGetsShared(mutex));
    EXPECT_FALSE(otherThreadGetsExclusive(mutex));
    inner.unlock();
    EXPECT_FALSE(otherThreadGetsExclusive(mutex));
    outer.unlock();
    EXPECT_TRUE(otherThreadGetsExclusive(mutex));
}

TEST(SharedRecursiveMutex, ExclusiveHolderTakesSharedAndKeepsReadingAfterItsExclusiveUnlock)
{
    shared_recursive_mutex mutex;
    mutex.lock();
    ASSERT_TRUE(mutex.timed_lock_shared(in(0)));
    EXPECT_FALSE(otherThreadGetsShared(mutex));
    // The exclusive hold is given up before the shared one, the reverse of the order in which they
    // were taken.
    mutex.unlock();
    // The hold turned shared: readers come in, writers still wait for this thread.
    EXPECT_TRUE(otherThreadGetsShared(mutex));
    EXPECT_FALSE(otherThreadGetsExclusive(mutex));
    mutex.unlock_shared();
    EXPECT_TRUE(otherThreadGetsExclusive(mutex));

    // Shared holds released first leave the exclusive hold as it was.
    mutex.lock();
    mutex.lock_shared();
    mutex.unlock_shared();
    EXPECT_FALSE(otherThreadGetsShared(mutex));
    mutex.unlock();
    EXPECT_TRUE(otherThreadGetsExclusive(mutex));
}

TEST(SharedRecursiveMutex, SharedOnlyHolderAskingForExclusiveIsRefusedAtOnce)
{
    shared_recursive_mutex mutex;
    mutex.lock_shared();
    const auto start = Clock::now();
    // Waiting here could never end, as the thread would wait for its own shared hold. lock() has
    // no result to report that with, so it throws; the timed and try forms return false.
    EXPECT_THROW(mutex.lock(), KoviUtils::ELock::UpgradeRefused);
    EXPECT_FALSE(mutex.timed_lock(in(10000)));
    EXPECT_FALSE(ExclusiveLock(mutex, in(10000)).owns_lock());
    EXPECT_FALSE(mutex.try_lock());
    // Two of the attempts allowed 10 seconds each, so finishing within one second shows that the
    // refusal did not wait.
    EXPECT_LT(msSince(start), 1000);

    // Nothing changed: the thread still reads, and writers still wait for it.
    EXPECT_EQ(mutex.threadInfo().exclusiveCount, 0);
    EXPECT_EQ(mutex.threadInfo().sharedCount, 1);
    EXPECT_TRUE(otherThreadGetsShared(mutex));
    EXPECT_FALSE(otherThreadGetsExclusive(mutex));
    mutex.unlock_shared();

    // A thread left holding only shared after its exclusive unlock is refused the same way.
    mutex.lock();
    mutex.lock_shared();
    mutex.unlock();
    EXPECT_THROW(mutex.lock(), KoviUtils::ELock::UpgradeRefused);
    mutex.unlock_shared();
    // With its last shared hold gone, the same thread may take the mutex exclusively again.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(SharedRecursiveMutex, WriterWaitsForEveryReaderAndGivesUpAtItsDeadline)
{
    shared_recursive_mutex mutex;
    Holder first = holdShared(mutex);
    Holder second = holdShared(mutex);

    const auto start = Clock::now();
    EXPECT_FALSE(otherThreadGetsExclusive(mutex, 60));
    // The bound is 5 ms below the 60 ms wait, leaving some slack because the deadline and the
    // measurement use different clocks.
    EXPECT_GE(msSince(start), 55);

    auto writer = std::async(std::launch::async, [&] { return ExclusiveLock(mutex, in(5000)).owns_lock(); });
    first.release();
    // One reader remains, so the writer must still be waiting; it gets in after the second
    // release, well within its 5 seconds.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    second.release();
    EXPECT_TRUE(writer.get());
}

TEST(SharedRecursiveMutex, TimedSharedGivesUpAtItsDeadlineAndLeavesNoCounts)
{
    shared_recursive_mutex mutex;
    Holder writer([&mutex] { return ExclusiveLock(mutex); });
    const auto start = Clock::now();
    EXPECT_FALSE(mutex.timed_lock_shared(in(60)));
    EXPECT_GE(msSince(start), 55);
    EXPECT_FALSE(mutex.try_lock_shared());
    EXPECT_EQ(mutex.threadInfo().exclusiveCount, 0);
    // A failed attempt must not leave a count behind, or the next request by this thread could be
    // mistaken for re-entry.
    EXPECT_EQ(mutex.threadInfo().sharedCount, 0);
    writer.release();
    EXPECT_TRUE(mutex.timed_lock_shared(in(1000)));
    mutex.unlock_shared();
}

TEST(SharedRecursiveMutex, TwoMutexesKeepSeparateCounts)
{
    shared_recursive_mutex a;
    shared_recursive_mutex b;
    a.lock();
    b.lock_shared();
    EXPECT_EQ(a.threadInfo().exclusiveCount, 1);
    EXPECT_EQ(a.threadInfo().sharedCount, 0);
    EXPECT_EQ(b.threadInfo().exclusiveCount, 0);
    EXPECT_EQ(b.threadInfo().sharedCount, 1);
    // The same thread re-enters a, raising its exclusive count to 2 and requiring two unlocks,
    // while b still refuses the upgrade. Counts shared between mutexes would confuse the two
    // cases.
    EXPECT_NO_THROW(a.lock());
    EXPECT_THROW(b.lock(), KoviUtils::ELock::UpgradeRefused);
    a.unlock();
    a.unlock();
    b.unlock_shared();
    EXPECT_TRUE(otherThreadGetsExclusive(a));
    EXPECT_TRUE(otherThreadGetsExclusive(b));
}

// Threads mixing nested exclusive and shared holds, writers turning their hold shared on the
// way out: a writer is always alone and readers never meet a writer.
TEST(SharedRecursiveMutex, WritersExcludeReadersUnderLoad)
{
    shared_recursive_mutex mutex;
    std::atomic<int> writers{0};
    std::atomic<int> readers{0};
    std::atomic<int> violations{0};

    auto read = [&] {
        ++readers;
        if (writers != 0)
            ++violations;
        // Yielding while counted as a reader gives a wrongly admitted writer more chance to be
        // noticed.
        boost::this_thread::yield();
        --readers;
    };
    auto work = [&](int seed) {
        for (int i = 0; i < 400; ++i) {
            // Each thread writes in every fourth round, 100 of its 400, and the seed shifts those
            // rounds: seed 0 writes at i = 0, 4, 8 and seed 1 at i = 3, 7, 11.
            if ((i + seed) % 4 == 0) {
                ExclusiveLock outer(mutex);
                {
                    ExclusiveLock inner(mutex);
                    if (++writers != 1 || readers != 0)
                        ++violations;
                    // The writer count must drop before the exclusive hold ends; otherwise readers
                    // admitted afterwards would record a false violation.
                    --writers;
                }
                // Taking the shared hold before releasing the exclusive one leaves no gap for
                // another writer, so read() runs under continuous protection.
                SharedLock stillReading(mutex);
                outer.unlock();
                read();
            } else {
                SharedLock outer(mutex);
                SharedLock inner(mutex);
                read();
            }
        }
    };
    std::vector<boost::thread> threads;
    for (int seed = 0; seed < 4; ++seed)
        threads.emplace_back(work, seed);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(violations, 0);
}

} // namespace
