// The thread pool with real workers: growth only when no worker waits, interruption of one
// worker, stop, failures of tasks, and stop and interruptThread while the interrupted workers
// still need the pool's lock.

#include <gtest/gtest.h>

#include <boost/thread/latch.hpp>

#include <atomic>

#include "KoviCore/Drive/ThreadPool.h"
#include "KoviCore/Drive/tests/DriveFakes.h"

namespace {

using namespace DriveTest;

// A gate that tasks wait at (interruptibly) until it opens.
class Gate {
public:
    void wait()
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open()
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitForWaiting(int count)
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        return changed_.timed_wait(lock, boost::posix_time::seconds(5), [&] { return waiting_ >= count; });
    }

private:
    boost::mutex mutex_;
    boost::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// Waits until the condition holds, at most 5 s.
template <class Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        boost::this_thread::sleep(boost::posix_time::milliseconds(10));
    }
    return condition();
}

TEST(ThreadPool, GrowsOnlyWhenNoWorkerWaits)
{
    // Declared before the pool: the pool ends its workers before the gate goes.
    Gate gate;
    ThreadPool pool(std::chrono::milliseconds(50));
    pool.post([&] { gate.wait(); });
    ASSERT_TRUE(gate.waitForWaiting(1));
    EXPECT_EQ(pool.liveWorkers(), 1);

    // The only worker is busy: a second post starts a second worker.
    pool.post([&] { gate.wait(); });
    ASSERT_TRUE(gate.waitForWaiting(2));
    EXPECT_EQ(pool.liveWorkers(), 2);

    gate.open();
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 2; }));

    // Idle workers take the next tasks; none is added.
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(eventually([&] { return pool.idleWorkers() > 0; }));
        pool.post([&] { ++ran; });
    }
    ASSERT_TRUE(eventually([&] { return ran == 5; }));
    EXPECT_EQ(pool.liveWorkers(), 2);
}

TEST(ThreadPool, InterruptingAnIdleWorkerEndsItAtOnce)
{
    // A long idle slice: the interruption, not the slice's end, must wake the worker.
    ThreadPool pool(std::chrono::milliseconds(60000));
    boost::thread::id worker;
    std::atomic<bool> ran{false};
    pool.post([&] {
        worker = boost::this_thread::get_id();
        ran = true;
    });
    ASSERT_TRUE(eventually([&] { return ran && pool.idleWorkers() == 1; }));
    pool.interruptThread(worker);
    EXPECT_EQ(pool.liveWorkers(), 0);
    pool.interruptThread(worker);               // ended already: nothing happens
    pool.interruptThread(boost::thread::id()); // unknown: ignored
}

TEST(ThreadPool, StopEndsEveryWorkerAndThePoolServesAgain)
{
    // Declared before the pool: the pool ends its workers before the gate goes.
    Gate gate;
    ThreadPool pool(std::chrono::milliseconds(60000));
    pool.stop(); // no workers: returns at once

    std::atomic<int> interrupted{0};
    for (int i = 0; i < 3; ++i) {
        pool.post([&] {
            try {
                gate.wait();
            } catch (const boost::thread_interrupted&) {
                ++interrupted;
                throw;
            }
        });
        // Each task on a worker of its own: posted while every worker is busy.
        ASSERT_TRUE(gate.waitForWaiting(i + 1));
    }
    pool.stop();
    EXPECT_EQ(interrupted, 3);
    EXPECT_EQ(pool.liveWorkers(), 0);

    std::atomic<bool> ran{false};
    pool.post([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(ThreadPool, AFailingTaskEndsItsWorkerAndIsLogged)
{
    LogCapture log;
    ThreadPool pool(std::chrono::milliseconds(50));
    pool.post([] { KOVI_THROW(KoviException(L"task failed on purpose", 5)); });
    ASSERT_TRUE(eventually([&] { return pool.liveWorkers() == 0; }));
    EXPECT_TRUE(log.contains(L"task failed on purpose"));

    pool.post([] { throw 42; }); // anything else ends the worker without a word
    ASSERT_TRUE(eventually([&] { return pool.liveWorkers() == 0; }));

    std::atomic<bool> ran{false};
    pool.post([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(ThreadPool, GrowthPastFourWorkersPerProcessorIsLoggedNotCapped)
{
    LogCapture log;
    // Declared before the pool: the pool ends its workers before the gate goes.
    Gate gate;
    ThreadPool pool(std::chrono::milliseconds(60000));
    const int mark = 4 * static_cast<int>(std::max(1u, boost::thread::hardware_concurrency()));
    for (int i = 0; i <= mark; ++i) {
        pool.post([&] { gate.wait(); });
        ASSERT_TRUE(gate.waitForWaiting(i + 1));
    }
    EXPECT_EQ(pool.liveWorkers(), mark + 1);
    EXPECT_FALSE(log.contains(L"ThreadPool: " + std::to_wstring(mark) + L" workers"));
    EXPECT_TRUE(log.contains(L"ThreadPool: " + std::to_wstring(mark + 1) + L" workers run at once"));
    gate.open();
}

// Interrupted tasks that post on their way out need the pool's lock: stop and interruptThread
// must not hold it while they wait for them.
TEST(ThreadPool, WaitingForWorkersDoesNotHoldThePoolLock)
{
    // Declared before the pool: the pool ends its workers before the gate goes.
    Gate gate;
    ThreadPool pool(std::chrono::milliseconds(60000));
    std::atomic<int> reposted{0};
    boost::thread::id first;
    auto task = [&] {
        try {
            gate.wait();
        } catch (const boost::thread_interrupted&) {
            pool.post([&] { ++reposted; });
            throw;
        }
    };
    pool.post([&] {
        first = boost::this_thread::get_id();
        task();
    });
    ASSERT_TRUE(gate.waitForWaiting(1));

    boost::thread interrupting([&] { pool.interruptThread(first); });
    ASSERT_TRUE(interrupting.timed_join(boost::posix_time::seconds(5))) << "interruptThread deadlocked";

    pool.post(task);
    ASSERT_TRUE(gate.waitForWaiting(2));
    boost::thread stopping([&] { pool.stop(); });
    ASSERT_TRUE(stopping.timed_join(boost::posix_time::seconds(5))) << "stop deadlocked";
    gate.open();
}

} // namespace
