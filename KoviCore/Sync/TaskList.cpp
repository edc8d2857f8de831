/*
 * Runs transfer bodies on threads of their own and keeps one entry per File for them. Interrupting
 * a task ends its thread but leaves the entry, which findOrStart goes on returning until join, get
 * or reap drops it. One recursive mutex covers the map, so the methods can call each other. It
 * stays locked through joins and waits, so a body must be able to finish without calling into the
 * list. Endings are therefore counted under a separate mutex, on which reap waits.
 */
#include "KoviCore/Sync/TaskList.h"

#include <boost/make_shared.hpp>

#include "KoviUtility/Guards.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Win32/TickCount.h"

namespace Sync {

namespace {

using Guard = boost::lock_guard<boost::recursive_mutex>;

constexpr std::int64_t GetWaitMs = 25;
constexpr std::int64_t ReapWaitMs = 250;

// Whether the thread has ended, waiting for it at most timeoutMs (without a limit when 0 or less).
// A thread joined before (by an interruption of the list) has ended too.
bool ended(boost::thread& thread, std::int64_t timeoutMs)
{
    if (!thread.joinable())
        return true;
    // Zero means no limit here, whereas Boost's timed_join only polls with it; forgetEnded
    // therefore calls timed_join directly.
    if (timeoutMs <= 0) {
        thread.join();
        return true;
    }
    return thread.timed_join(boost::posix_time::milliseconds(timeoutMs));
}

} // namespace

TaskList::Task::Task(boost::shared_ptr<boost::thread> thread, boost::shared_ptr<File> file, Kind kind)
    : thread(std::move(thread)), file(std::move(file)), kind(kind)
{
}

void TaskList::Task::touch()
{
    Guard guard(lock_);
    // 0 means "never touched": a touch at tick 0 would make a download of the drive look like
    // one of the scheduler's.
    const std::uint32_t now = GetTickCount();
    lastTouch_ = now != 0 ? now : 1;
}

std::uint32_t TaskList::Task::lastTouch() const
{
    Guard guard(lock_);
    return lastTouch_;
}

TaskList::~TaskList()
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    // Boost's joins are interruption points: without this, a pending interruption of the
    // destroying thread could cut the joins short and leave tasks running.
    boost::this_thread::disable_interruption quiet;
    KoviUtils::runGuarded(site, [this] { interruptAll(); });
}

TaskList::TaskPtr TaskList::newTask(const Body& body, Kind kind, const boost::shared_ptr<File>& file)
{
    if (!file)
        return TaskPtr();
    Guard guard(mutex_);
    const auto done = boost::make_shared<std::atomic<bool>>(false);
    // The thread holds its own copies of the body, the File and the endings record and never
    // touches the list, so it can end while another thread holds mutex_ and joins it.
    const auto thread = boost::make_shared<boost::thread>([body, file, done, endings = endings_] {
        static const KoviUtils::CodeLocation site = KOVI_HERE;
        try {
            KoviUtils::runGuarded(site, [&] { body(file); });
        } catch (const boost::thread_interrupted&) {
        }
        // The scheduler waits for the first of its tasks to end, not for each in turn: the next
        // transfer starts as soon as a slot is free.
        done->store(true);
        // An exception leaving the thread function would end the process. If the count is missed,
        // reap still finds the task by its flag once its wait times out.
        try {
            boost::this_thread::disable_interruption quiet;
            {
                // The flag was set before the count rises, so a reap woken by the new count can
                // drop this task in the same call.
                const boost::lock_guard<boost::mutex> lock(endings->mutex);
                ++endings->count;
            }
            endings->ended.notify_all();
        } catch (...) {
        }
    });
    const auto task = boost::make_shared<Task>(thread, file, kind);
    task->bodyDone_ = done;
    tasks_[file] = task;
    return task;
}

TaskList::TaskPtr TaskList::findOrStart(const Chooser& choose, Kind kind, const boost::shared_ptr<File>& file,
                                        bool& started)
{
    started = false;
    if (!file)
        return TaskPtr();
    // Held from the lookup to the registration, so two callers asking for the same File cannot
    // both start a task. The chooser runs under this lock, and only when there is no entry.
    Guard guard(mutex_);
    const auto found = tasks_.find(file);
    if (found != tasks_.end() && found->second)
        return found->second;
    const Body body = choose();
    if (!body)
        return TaskPtr();
    started = true;
    return newTask(body, kind, file);
}

TaskList::TaskPtr TaskList::find(const boost::shared_ptr<File>& file) const
{
    Guard guard(mutex_);
    const auto found = tasks_.find(file);
    return found == tasks_.end() ? TaskPtr() : found->second;
}

void TaskList::join(const boost::shared_ptr<File>& file, std::int64_t timeoutMs)
{
    Guard guard(mutex_);
    const auto found = tasks_.find(file);
    if (found == tasks_.end())
        return;
    if (!found->second || ended(*found->second->thread, timeoutMs))
        tasks_.erase(found);
}

// Gives a task that is just finishing up to GetWaitMs to end. If it ends, its entry is dropped and
// the result is empty; otherwise the running task is returned.
TaskList::TaskPtr TaskList::get(const boost::shared_ptr<File>& file)
{
    Guard guard(mutex_);
    join(file, GetWaitMs);
    return find(file);
}

void TaskList::stop(const boost::shared_ptr<File>& file)
{
    Guard guard(mutex_);
    const auto found = tasks_.find(file);
    if (found != tasks_.end() && found->second)
        KoviUtils::InterruptAndJoin(*found->second->thread, __FILE__, __LINE__);
}

void TaskList::interruptAll()
{
    Guard guard(mutex_);
    for (const auto& [file, task] : tasks_) {
        if (task)
            KoviUtils::InterruptAndJoin(*task->thread, __FILE__, __LINE__);
    }
}

void TaskList::upkeep(std::uint32_t idleMs)
{
    Guard guard(mutex_);
    for (const auto& [file, task] : tasks_) {
        if (!task)
            continue;
        // With idleMs 0 the tasks never touched are stopped, otherwise the touched ones left idle
        // that long. Touched at 0xFFFFFF00 and checked at 0x100, a task has been idle 0x200, or
        // 512 ms, and stays under a limit of 15000.
        const std::uint32_t touched = task->lastTouch();
        // Unsigned differences: right across the wrap of the tick count.
        const bool stopIt = idleMs == 0 ? touched == 0 : touched != 0 && GetTickCount() - touched >= idleMs;
        if (stopIt)
            KoviUtils::InterruptAndJoin(*task->thread, __FILE__, __LINE__);
    }
}

// Ended tasks count too until their entries are dropped.
unsigned TaskList::count() const
{
    Guard guard(mutex_);
    return static_cast<unsigned>(tasks_.size());
}

unsigned TaskList::countDownloads() const
{
    Guard guard(mutex_);
    unsigned downloads = 0;
    for (const auto& [file, task] : tasks_) {
        if (task && task->kind == Download)
            ++downloads;
    }
    return downloads;
}

std::uint64_t TaskList::endingsSeen() const
{
    const boost::lock_guard<boost::mutex> lock(endings_->mutex);
    return endings_->count;
}

// The caller must hold mutex_, as the map is changed here without locking.
std::size_t TaskList::forgetEnded()
{
    std::size_t forgotten = 0;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        const TaskPtr& task = it->second;
        // A body that has returned leaves its thread at once: the join is brief.
        const bool gone = !task || !task->thread->joinable() || (task->bodyDone_ && task->bodyDone_->load())
            || task->thread->timed_join(boost::posix_time::milliseconds(0));
        if (gone && task && task->thread->joinable())
            task->thread->join();
        if (gone) {
            it = tasks_.erase(it);
            ++forgotten;
        } else {
            ++it;
        }
    }
    return forgotten;
}

void TaskList::reap()
{
    Guard guard(mutex_);
    // Read before the scan: if the count is 7 here and a task ends just after being scanned, the
    // wait sees 8 and returns at once.
    const std::uint64_t seen = endingsSeen();
    if (forgetEnded() > 0 || tasks_.empty())
        return;
    {
        boost::unique_lock<boost::mutex> lock(endings_->mutex);
        endings_->ended.timed_wait(lock, boost::posix_time::milliseconds(ReapWaitMs),
                                   [&] { return endings_->count != seen; });
    }
    forgetEnded();
}

} // namespace Sync
