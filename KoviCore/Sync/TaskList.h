#pragma once
// The running transfer tasks of one synchronisation service: one thread per File, each recorded
// under its File until a look at it finds the thread ended. A File has at most one recorded task.
//
// Every operation holds the list's mutex for its whole run, also while it waits for threads: a
// task's thread must never need the list to finish.

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

#include "KoviCore/Storage/File.h"

namespace Sync {

class TaskList {
public:
    // The task kinds, as the directions of DirtyDirection.
    enum Kind : std::int32_t { Download = REMOTE_TO_LOCAL, Upload = LOCAL_TO_REMOTE };

    class Task {
    public:
        Task(boost::shared_ptr<boost::thread> thread, boost::shared_ptr<File> file, Kind kind);

        // A reader of the virtual drive still wants the download.
        void touch();
        // GetTickCount of the last touch; 0 when never touched (a task the scheduler started).
        std::uint32_t lastTouch() const;

        const boost::shared_ptr<boost::thread> thread;
        const boost::shared_ptr<File> file;
        const Kind kind;

    private:
        friend class TaskList;
        mutable boost::recursive_mutex lock_;
        std::uint32_t lastTouch_ = 0;
        // Set by the task's thread once its body has returned (the list's tasks only).
        boost::shared_ptr<const std::atomic<bool>> bodyDone_;
    };
    using TaskPtr = boost::shared_ptr<Task>;
    using Body = boost::function<void(const boost::shared_ptr<File>&)>;
    // Gives the body of a task to start, or an empty one for none.
    using Chooser = boost::function<Body()>;

    TaskList() = default;
    // Interrupts every task still recorded and waits for it: no task outlives its owner.
    ~TaskList();
    TaskList(const TaskList&) = delete;
    TaskList& operator=(const TaskList&) = delete;

    // Starts a thread running the body with the File and records it; empty for an empty File.
    TaskPtr newTask(const Body& body, Kind kind, const boost::shared_ptr<File>& file);
    // The task recorded for the File, or, when none is, a new one running the body that `choose`
    // gives (nothing is started when it gives an empty body), in one step under the list's mutex:
    // two callers never start two tasks for one File, and the choice sees the end of every task
    // that was forgotten. `started` tells which. A caller looks with get first (which forgets an
    // ended task); a task found here was started since, for the same work, and is returned even
    // when it has ended already: the caller may have waited long for the list.
    TaskPtr findOrStart(const Chooser& choose, Kind kind, const boost::shared_ptr<File>& file, bool& started);
    // The recorded task, running or ended; empty when none.
    TaskPtr find(const boost::shared_ptr<File>& file) const;
    // Waits for the File's task (without a limit when the timeout is 0 or less); forgets it when
    // it has ended.
    void join(const boost::shared_ptr<File>& file, std::int64_t timeoutMs);
    // join with 25 ms, then find: a finished task is forgotten, a running one returned.
    TaskPtr get(const boost::shared_ptr<File>& file);
    // Interrupts the File's task and waits for it; the task stays recorded.
    void stop(const boost::shared_ptr<File>& file);
    // Interrupts every task and waits for each; they stay recorded.
    void interruptAll();
    // idleMs not 0: stops every touched task not touched for idleMs; 0: stops every task never
    // touched. They stay recorded.
    void upkeep(std::uint32_t idleMs);
    // Recorded tasks, running or ended.
    unsigned count() const;
    unsigned countDownloads() const;
    // Forgets the tasks that have ended; when none has, first waits up to 250 ms for one to end.
    void reap();

private:
    // The ends of the list's task bodies, told by their threads without the list's mutex.
    struct Endings {
        boost::mutex mutex;
        boost::condition_variable ended;
        std::uint64_t count = 0;
    };
    std::uint64_t endingsSeen() const;
    // Forgets every task whose thread has ended or is about to; how many went.
    std::size_t forgetEnded();

    mutable boost::recursive_mutex mutex_;
    std::map<boost::shared_ptr<File>, TaskPtr> tasks_;
    // Shared with the threads, which may outlive a record that a newer task of its File replaced.
    const boost::shared_ptr<Endings> endings_ = boost::make_shared<Endings>();
};

} // namespace Sync
