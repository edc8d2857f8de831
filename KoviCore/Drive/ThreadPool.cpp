/*
 * Runs posted tasks on worker threads that are added on demand. A task goes from post through the
 * queue to a worker looping in DispatchTasks, where getTask looks in the queue first and waits for
 * a signal when it is empty. The queue and worker table are guarded by lock_ and the two signals
 * by signalLock_; code that needs both takes lock_ first, and keeping that order prevents a
 * deadlock.
 */
#include "KoviCore/Drive/ThreadPool.h"

#include <boost/make_shared.hpp>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"

namespace {

int growthWarningMark()
{
    // hardware_concurrency returns 0 when the count is unknown, so the mark is at least 4; 8
    // processors give 32.
    return 4 * static_cast<int>(std::max(1u, boost::thread::hardware_concurrency()));
}

} // namespace

ThreadPool::ThreadPool(std::chrono::milliseconds idleSlice) : idleSlice_(idleSlice) {}

ThreadPool::~ThreadPool()
{
    // Joining is an interruption point and can throw, and an exception must not leave a
    // destructor.
    try {
        stop();
    } catch (...) {
    }
    boost::recursive_mutex::scoped_lock lock(lock_);
    tasks_.clear();
    workers_.clear();
}

void ThreadPool::post(Task task)
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    tasks_.push_back(std::move(task));
    if (idle_.load() == 0) {
        auto worker = boost::make_shared<Worker>();
        worker->thread = boost::thread([this] { DispatchTasks(); });
        // lock_ is still held, so the new worker cannot take a task before interruptThread can
        // find its entry.
        workers_[worker->thread.get_id()] = worker;
        const int live = ++live_;
        if (live > growthWarningMark())
            KOVI_LOG(KoviUtils::LogWarning, L"ThreadPool: %d workers run at once", live);
    }
    {
        boost::lock_guard<boost::mutex> signal(signalLock_);
        taskSignalled_ = true;
    }
    signalChanged_.notify_one();
}

void ThreadPool::interruptAndJoin(const boost::shared_ptr<Worker>& worker)
{
    // Held across the join: a second caller waits here, then finds the thread no longer joinable.
    boost::lock_guard<boost::mutex> joining(worker->joining);
    if (!worker->thread.joinable())
        return;
    worker->thread.interrupt();
    // A worker that stops its own pool can only be told to end.
    if (worker->thread.get_id() != boost::this_thread::get_id())
        worker->thread.join();
}

void ThreadPool::interruptThread(boost::thread::id id)
{
    boost::shared_ptr<Worker> worker;
    {
        boost::recursive_mutex::scoped_lock lock(lock_);
        const auto found = workers_.find(id);
        if (found == workers_.end())
            return;
        worker = found->second;
    }
    interruptAndJoin(worker);
}

void ThreadPool::stop()
{
    std::vector<boost::shared_ptr<Worker>> workers;
    {
        boost::recursive_mutex::scoped_lock lock(lock_);
        {
            boost::lock_guard<boost::mutex> signal(signalLock_);
            stopSignalled_ = true;
        }
        signalChanged_.notify_all();
        for (const auto& entry : workers_)
            workers.push_back(entry.second);
    }
    for (const auto& worker : workers)
        interruptAndJoin(worker);
    boost::lock_guard<boost::mutex> signal(signalLock_);
    stopSignalled_ = false;
}

ThreadPool::Signal ThreadPool::waitForSignal()
{
    boost::unique_lock<boost::mutex> signal(signalLock_);
    signalChanged_.timed_wait(signal, boost::posix_time::milliseconds(idleSlice_.count()),
                            [this] { return taskSignalled_ || stopSignalled_; });
    // Stop wins when both are set, and its flag stays up so that every waiter sees it.
    if (stopSignalled_)
        return Signal::Stop;
    if (taskSignalled_) {
        taskSignalled_ = false;
        return Signal::Task;
    }
    return Signal::Timeout;
}

bool ThreadPool::getTask(Task& task)
{
    ++idle_;
    // The guard also restores the count when an interruption leaves by exception.
    auto busy = KoviUtils::MakeGuard([this] { --idle_; });
    for (;;) {
        // Lets an interrupted worker end between tasks even while the queue is full.
        boost::this_thread::interruption_point();
        {
            boost::recursive_mutex::scoped_lock lock(lock_);
            if (!tasks_.empty()) {
                task = std::move(tasks_.front());
                tasks_.pop_front();
                return true;
            }
        }
        if (waitForSignal() == Signal::Stop)
            return false;
    }
}

void ThreadPool::DispatchTasks()
{
    auto ended = KoviUtils::MakeGuard([this] { --live_; });
    try {
        Task task;
        while (getTask(task)) {
            task();
            // Releases what the finished task captured before a wait that may be long.
            task.clear();
        }
    } catch (const KoviException& e) {
        // The exception has already left the loop, so this worker ends.
        e.log(KOVI_LOG_SITE);
    } catch (...) {
        // Interruption included: the worker ends without a word.
    }
}
