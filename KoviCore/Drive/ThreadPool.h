#pragma once
// Runs the virtual drive's requests off the listen thread. The request dispatcher posts one task
// per request; a worker is started whenever a task is posted while no worker waits for work, with
// no upper limit: a read that waits for a download holds its worker, and a cap could leave the
// requests that would end that wait queued behind it. Past four workers per processor the growth
// is logged. Idle workers wait in slices (5000 ms) and end only when the pool stops or when they
// are interrupted (the dispatcher interrupts the workers of a user whose handler goes away).
//
// The pool lock guards the queue and the worker table. stop and interruptThread never wait for a
// worker while they hold it, since a worker needs it to take its next task; each worker is joined
// by one thread at a time. A worker's entry stays in the table after it has ended, until the pool
// is destroyed.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <vector>

class ThreadPool {
public:
    using Task = boost::function<void()>;

    explicit ThreadPool(std::chrono::milliseconds idleSlice = std::chrono::milliseconds(5000));
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Stops the pool; tasks still queued are dropped without running.
    ~ThreadPool();

    // Queues the task; starts a worker when none waits for work.
    void post(Task task);
    // Interrupts the worker and waits until it has ended; an unknown identifier is ignored.
    void interruptThread(boost::thread::id id);
    // Ends every worker (a running task at its next interruption point) and waits for them. The
    // pool takes tasks again afterwards, starting new workers as needed.
    void stop();

    // Workers that have not ended.
    int liveWorkers() const { return live_.load(); }
    int idleWorkers() const { return idle_.load(); }

    // A worker's wait for work: true with the next task, false when the worker must end.
    bool getTask(Task& task);

private:
    struct Worker {
        boost::thread thread;
        boost::mutex joining;
    };
    enum class Signal { Task, Stop, Timeout };

    void DispatchTasks();
    Signal waitForSignal();
    static void interruptAndJoin(const boost::shared_ptr<Worker>& worker);

    const std::chrono::milliseconds idleSlice_;
    boost::recursive_mutex lock_;
    std::deque<Task> tasks_;
    std::map<boost::thread::id, boost::shared_ptr<Worker>> workers_;
    std::atomic<int> idle_{0};
    std::atomic<int> live_{0};

    // The task event (automatically reset: one waiter takes it) and the stop event (manually
    // reset), under their own lock so that a worker waits for both at once.
    boost::mutex signalLock_;
    boost::condition_variable signalChanged_;
    bool taskSignalled_ = false;
    bool stopSignalled_ = false;
};
