// Transfers: the task list, the scheduler's choices and limit, the virtual drive's downloads,
// cancelling and stopping, and file contents carried both ways by the running engine, between a
// temporary local folder and the reference storage service.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/TaskList.h"
#include "KoviCore/Sync/tests/ServiceWorld.h"
#include "KoviUtility/ScopeGuard.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/TickCount.h"

namespace {

using namespace SyncTesting;
using Sync::TaskList;
using Sync::Actions::ProgressData;
using namespace std::chrono_literals;

// ---- The task list ----------------------------------------------------------------------------

// A File of no list: the task list keys its tasks by the File and reads nothing else of it.
File::Ptr looseFile(bool directory = false)
{
    return boost::make_shared<File>(false, L"", directory, boost::shared_ptr<Sync::FileListHooks>());
}

// Task bodies that run until the gate opens or their thread is interrupted.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    std::atomic<int> interrupted{0};

    TaskList::Body body()
    {
        return [this](const File::Ptr&) {
            ++entered;
            try {
                while (!open)
                    boost::this_thread::sleep(boost::posix_time::milliseconds(2));
            } catch (const boost::thread_interrupted&) {
                ++interrupted;
                ++left;
                throw;
            }
            ++left;
        };
    }
};

// A task the list has interrupted and joined, or one that was never started, has no thread to join.
bool stopped(const TaskList::TaskPtr& task)
{
    return !task->thread->joinable();
}

TEST(TaskListTest, ATaskStaysCountedUntilALookFindsItEnded)
{
    Gate gate;
    TaskList tasks;
    const File::Ptr down = looseFile();
    const File::Ptr up = looseFile();
    EXPECT_FALSE(tasks.newTask(gate.body(), TaskList::Download, File::Ptr()));
    const TaskList::TaskPtr download = tasks.newTask(gate.body(), TaskList::Download, down);
    const TaskList::TaskPtr upload = tasks.newTask(gate.body(), TaskList::Upload, up);
    EXPECT_EQ(download->kind, TaskList::Download);
    EXPECT_EQ(download->file, down);
    EXPECT_EQ(download->lastTouch(), 0u) << "the scheduler's tasks are never touched";
    EXPECT_EQ(tasks.count(), 2u);
    EXPECT_EQ(tasks.countDownloads(), 1u);
    EXPECT_EQ(tasks.get(down), download) << "running: returned";

    // Running tasks survive a reap, which waits a while for one of them to end.
    const auto before = Clock::now();
    tasks.reap();
    EXPECT_GE(Clock::now() - before, 200ms) << "250 ms for the first end";
    EXPECT_EQ(tasks.count(), 2u);

    // Ended tasks still count (and still steer the scheduler's choice) until looked at.
    gate.open = true;
    ASSERT_TRUE(within(5s, [&] { return gate.left == 2; }));
    EXPECT_EQ(tasks.count(), 2u);
    EXPECT_EQ(tasks.countDownloads(), 1u);
    // get gives an ending thread 25 ms; a loaded machine may need a few more looks.
    EXPECT_TRUE(within(5s, [&] { return !tasks.get(down); })) << "ended: forgotten";
    EXPECT_EQ(tasks.count(), 1u);
    EXPECT_EQ(tasks.countDownloads(), 0u);
    EXPECT_EQ(tasks.find(up), upload) << "find waits for nothing and forgets nothing";
    tasks.reap();
    EXPECT_EQ(tasks.count(), 0u);
    EXPECT_FALSE(tasks.find(up));
}

// The scheduler refills a slot when the first of its tasks ends: a reap neither waits for the
// tasks still running nor looks at them one after the other (the old way waited 250 ms for each).
TEST(TaskListTest, AReapForgetsWhatEndedWithoutWaitingForTheTasksStillRunning)
{
    Gate slow;
    TaskList tasks;
    for (int i = 0; i < 3; ++i)
        tasks.newTask(slow.body(), TaskList::Upload, looseFile());
    std::atomic<bool> release{false};
    std::atomic<int> returned{0};
    const auto quickBody = [&](const File::Ptr&) {
        while (!release)
            boost::this_thread::sleep(boost::posix_time::milliseconds(1));
        ++returned;
    };

    // Ended before the reap: forgotten at once.
    const File::Ptr ended = looseFile();
    tasks.newTask(quickBody, TaskList::Download, ended);
    release = true;
    ASSERT_TRUE(within(5s, [&] { return returned == 1; }));
    auto before = Clock::now();
    tasks.reap();
    EXPECT_LT(Clock::now() - before, 200ms);
    EXPECT_FALSE(tasks.find(ended));
    EXPECT_EQ(tasks.count(), 3u);

    // Ending while the reap waits: the reap returns with it gone.
    release = false;
    const File::Ptr ending = looseFile();
    tasks.newTask(quickBody, TaskList::Download, ending);
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    before = Clock::now();
    EXPECT_TRUE(within(5s, [&] {
        tasks.reap();
        return !tasks.find(ending);
    }));
    EXPECT_LT(Clock::now() - before, 600ms);
    opener.join();
    EXPECT_EQ(tasks.count(), 3u);
    EXPECT_EQ(tasks.countDownloads(), 0u);
    slow.open = true;
}

TEST(TaskListTest, FindOrStartStartsOneTaskForAFileWhoeverAsksAtOnce)
{
    Gate gate;
    TaskList tasks;
    const File::Ptr file = looseFile();
    constexpr int Callers = 16;
    std::vector<TaskList::TaskPtr> seen(Callers);
    std::atomic<int> starts{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < Callers; ++i) {
        callers.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            bool started = false;
            seen[i] = tasks.findOrStart([&] { return gate.body(); }, TaskList::Download, file, started);
            if (started)
                ++starts;
        });
    }
    go = true;
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(tasks.count(), 1u);
    for (const auto& task : seen)
        EXPECT_EQ(task, seen.front());
    ASSERT_TRUE(within(5s, [&] { return gate.entered == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.entered.load(), 1) << "one body runs for the File";

    // Ended, the task still answers for the File: a caller that looked before it was started
    // and waited for the list meanwhile must not repeat its work. A look with get forgets it;
    // then the next caller starts anew.
    gate.open = true;
    ASSERT_TRUE(within(5s, [&] { return gate.left == 1; }));
    bool started = false;
    EXPECT_EQ(tasks.findOrStart([&] { return gate.body(); }, TaskList::Upload, file, started), seen.front());
    EXPECT_FALSE(started);
    ASSERT_TRUE(within(5s, [&] { return !tasks.get(file); }));
    // The choice is made under the list's mutex; an empty body starts nothing.
    EXPECT_FALSE(tasks.findOrStart([] { return TaskList::Body(); }, TaskList::Upload, file, started));
    EXPECT_FALSE(started);
    const TaskList::TaskPtr next = tasks.findOrStart([&] { return gate.body(); }, TaskList::Upload, file, started);
    EXPECT_TRUE(started);
    EXPECT_NE(next, seen.front());
    EXPECT_EQ(tasks.find(file), next);
    EXPECT_EQ(tasks.count(), 1u);
    EXPECT_FALSE(tasks.findOrStart([&] { return gate.body(); }, TaskList::Upload, File::Ptr(), started));
    EXPECT_FALSE(started);
}

TEST(TaskListTest, UpkeepStopsTheDrivesIdleDownloadsOrTheSchedulersTasks)
{
    Platform::FakeTickClock clock(0);
    Gate gate;
    TaskList tasks;
    const TaskList::TaskPtr scheduled = tasks.newTask(gate.body(), TaskList::Upload, looseFile());
    // Touched at tick 0: still a download of the drive, not one of the scheduler's.
    const TaskList::TaskPtr atZero = tasks.newTask(gate.body(), TaskList::Download, looseFile());
    atZero->touch();
    EXPECT_NE(atZero->lastTouch(), 0u);
    clock.set(0xFFFFF000);
    const TaskList::TaskPtr idle = tasks.newTask(gate.body(), TaskList::Download, looseFile());
    idle->touch();
    // The count wraps meanwhile.
    clock.advance(10000);
    const TaskList::TaskPtr fresh = tasks.newTask(gate.body(), TaskList::Download, looseFile());
    fresh->touch();
    EXPECT_EQ(fresh->lastTouch(), 0xFFFFF000u + 10000u);

    tasks.upkeep(15000);
    EXPECT_FALSE(stopped(idle)) << "asked for 10 s ago";
    clock.advance(4999);
    tasks.upkeep(15000);
    EXPECT_FALSE(stopped(idle));
    clock.advance(1);
    tasks.upkeep(15000);
    EXPECT_TRUE(stopped(idle)) << "not asked for 15 s";
    EXPECT_FALSE(stopped(fresh));
    EXPECT_FALSE(stopped(scheduled)) << "a task never touched is not idle";

    // 0: every task the scheduler started, none of the drive's.
    tasks.upkeep(0);
    EXPECT_TRUE(stopped(scheduled));
    EXPECT_FALSE(stopped(atZero));
    EXPECT_FALSE(stopped(fresh));
    EXPECT_EQ(gate.interrupted.load(), 2);
    EXPECT_EQ(tasks.count(), 4u) << "stopped tasks stay recorded";
}

TEST(TaskListTest, StopAndInterruptAllEndTasksButKeepTheirRecords)
{
    Gate gate;
    {
        TaskList tasks;
        const File::Ptr a = looseFile();
        const TaskList::TaskPtr first = tasks.newTask(gate.body(), TaskList::Download, a);
        const TaskList::TaskPtr second = tasks.newTask(gate.body(), TaskList::Upload, looseFile());
        tasks.stop(looseFile());
        tasks.stop(a);
        EXPECT_TRUE(stopped(first));
        EXPECT_FALSE(stopped(second));
        tasks.interruptAll();
        EXPECT_TRUE(stopped(second));
        EXPECT_EQ(tasks.count(), 2u);
        EXPECT_FALSE(tasks.get(a));
        tasks.reap();
        EXPECT_EQ(tasks.count(), 0u);
        // A list that goes with a task still running ends it first.
        tasks.newTask(gate.body(), TaskList::Download, looseFile());
        ASSERT_TRUE(within(5s, [&] { return gate.entered == 3; }));
    }
    EXPECT_EQ(gate.interrupted.load(), 3);
    EXPECT_EQ(gate.left.load(), 3);
}

// ---- The service's transfers ------------------------------------------------------------------

bool ends(const ProgressData& record)
{
    return record.status == Sync::ACTION_STATUS_COMPLETED || record.status == Sync::ACTION_STATUS_FAILED
        || record.status == Sync::ACTION_STATUS_CANCELLED || record.status == Sync::ACTION_STATUS_CONFLICT;
}

// The progress records of the service's actions, from every task thread; `onFirst` runs on the
// task's thread at each File's first record. A File that is held parks its task, interruptibly,
// at the first record of data moved, until it is released: by then the action has let go of the
// File's lock, which it holds while it reports its start.
class Progress {
public:
    Sync::Actions::ProgressCallback callback()
    {
        return [this](const ProgressData& record) { take(record); };
    }

    void hold(const File::Ptr& file)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.insert(file);
    }
    void release(const File::Ptr& file)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.erase(file);
    }
    bool parked(const File::Ptr& file) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return parked_.count(file) != 0;
    }
    std::vector<ProgressData> of(const File::Ptr& file) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ProgressData> found;
        for (const auto& record : records_)
            if (record.file == file)
                found.push_back(record);
        return found;
    }
    int endsOf(const File::Ptr& file) const
    {
        int n = 0;
        for (const auto& record : of(file))
            n += ends(record) ? 1 : 0;
        return n;
    }
    // The Files in the order of their first records.
    std::vector<File::Ptr> order() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }

    std::function<void(const ProgressData&)> onFirst;

private:
    void take(const ProgressData& record)
    {
        bool first = false;
        bool firstData = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
            first = seen_.insert(record.file).second;
            if (first)
                order_.push_back(record.file);
            firstData = record.done != 0 && moving_.insert(record.file).second;
        }
        if (first && onFirst)
            onFirst(record);
        if (!firstData)
            return;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!held_.count(record.file))
                    return;
                parked_.insert(record.file);
            }
            boost::this_thread::sleep(boost::posix_time::milliseconds(2));
        }
    }

    mutable std::mutex mutex_;
    std::vector<ProgressData> records_;
    std::set<File::Ptr> seen_;
    std::set<File::Ptr> moving_;
    std::vector<File::Ptr> order_;
    std::set<File::Ptr> held_;
    std::set<File::Ptr> parked_;
};

// A service over the world, made and left stopped until a test starts it; its actions report to
// `progress`.
struct TransfersWorld : ServiceWorld {
    TransfersWorld()
    {
        // The journal is asked for in every pass, so that other clients' changes arrive at once.
        settings.JournalRefreshPeriod = 100;
    }
    ~TransfersWorld()
    {
        // Before `progress` goes: the service's task threads report to it.
        service.reset();
    }

    void open(bool waitForTheLocalLoad = true)
    {
        makeService();
        service->progressCallback = progress.callback();
        syncingCount = 0;
        service->syncing.connect([this] { ++syncingCount; });
        if (waitForTheLocalLoad) {
            ASSERT_TRUE(within(10s, [&] { return service->localLoaded(); }));
        }
    }

    TaskList& tasks() { return service->tasks(); }

    // Passes after the initial one: each emits syncing or synced.
    int passes() const { return synceds + syncingCount; }

    Progress progress;
    std::atomic<int> syncingCount{0};
};

struct TransfersTest : ::testing::Test, TransfersWorld {
};

TEST_F(TransfersTest, DownloadFileServesTheDriveWithOneTaskThatItKeepsAlive)
{
    open();
    const std::string content = randomBytes(40000, 7);
    const File::Ptr file = onServer("drive.bin", content);
    Platform::FakeTickClock clock(1000);
    progress.hold(file);
    EXPECT_TRUE(service->downloadFile(file));
    ASSERT_TRUE(within(10s, [&] { return progress.parked(file); }));
    const TaskList::TaskPtr task = tasks().find(file);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->kind, TaskList::Download);
    EXPECT_EQ(task->lastTouch(), 1000u);

    // Asked again while it runs: the same task, kept alive; nothing else starts.
    clock.set(1500);
    EXPECT_FALSE(service->downloadFile(file));
    EXPECT_EQ(task->lastTouch(), 1500u);
    EXPECT_EQ(tasks().count(), 1u);

    progress.release(file);
    task->thread->join();
    EXPECT_EQ(readFile(localFile("drive.bin")), content);
    EXPECT_TRUE(file->local()->isCached());
    // The ended task is forgotten by the next request, which finds the file cached.
    EXPECT_EQ(tasks().count(), 1u);
    EXPECT_FALSE(service->downloadFile(file));
    EXPECT_EQ(tasks().count(), 0u);
    EXPECT_EQ(progress.endsOf(file), 1);
    EXPECT_EQ(progress.of(file).back().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->failureCount(), 0u);
}

// The cache reads a download in progress through views of its transfer file. A view used after
// the download has ended opens the copy again by the way it was first opened: never in a way that
// could empty the finished copy.
TEST_F(TransfersTest, AViewOfAFinishedDownloadNeverEmptiesTheCopy)
{
    open();
    const std::string content = randomBytes(200000, 5);
    const File::Ptr file = onServer("viewed.bin", content);
    progress.hold(file);
    ASSERT_TRUE(service->downloadFile(file));
    ASSERT_TRUE(within(10s, [&] { return progress.parked(file); }));
    const auto transfer = file->transferFile();
    ASSERT_TRUE(transfer);
    const auto stale = transfer->Concurrent();
    progress.release(file);
    tasks().join(file, 0);
    EXPECT_FALSE(file->transferFile()) << "the download no longer offers it";
    ASSERT_EQ(readFile(localFile("viewed.bin")), content);

    char buffer[16];
    try {
        stale->Read(0, sizeof buffer, buffer);
    } catch (const Sync::EStorage::Exception&) {
        // Refused: the copy was created new and cannot be created again.
    }
    EXPECT_EQ(readFile(localFile("viewed.bin")), content);
    EXPECT_TRUE(file->local()->isCached());
}

TEST_F(TransfersTest, ADriveDownloadNobodyAsksForAnyMoreIsInterrupted)
{
    open();
    const File::Ptr file = onServer("idle.bin", "idle content");
    Platform::FakeTickClock clock(50000);
    progress.hold(file);
    ASSERT_TRUE(service->downloadFile(file));
    ASSERT_TRUE(within(10s, [&] { return progress.parked(file); }));
    const TaskList::TaskPtr task = tasks().find(file);

    clock.advance(settings.DownloadIdlePeriod - 1);
    tasks().upkeep(settings.DownloadIdlePeriod);
    EXPECT_FALSE(stopped(task));
    // A reader asks again: the idle time starts anew.
    EXPECT_FALSE(service->downloadFile(file));
    clock.advance(settings.DownloadIdlePeriod - 1);
    tasks().upkeep(settings.DownloadIdlePeriod);
    EXPECT_FALSE(stopped(task));
    clock.advance(1);
    tasks().upkeep(settings.DownloadIdlePeriod);
    EXPECT_TRUE(stopped(task));
    EXPECT_EQ(progress.of(file).back().status, Sync::ACTION_STATUS_CANCELLED);
    EXPECT_EQ(file->failureCount(), 1u);
    EXPECT_FALSE(file->local()->isCached());
}

TEST_F(TransfersTest, AReaderClearsTheBackOffOfOlderFailuresOnly)
{
    open();
    // How long before the request the File's first failure came; none: no failure.
    struct Case {
        const char* name;
        bool failed;
        std::uint32_t failedAt;
        std::uint32_t askedAt;
        bool downloads;
    };
    const Case cases[] = {
        {"no failure", false, 0, 100000, true},
        {"failed 1 ms before", true, 100000, 100001, false},
        {"failed 4999 ms before", true, 100000, 104999, false},
        {"failed 5000 ms before", true, 100000, 105000, true},
        {"failed at the same tick", true, 100000, 100000, true},
        {"failed 512 ms before, across the wrap", true, 0xFFFFFF00, 0x100, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "backoff" + std::to_string(n++) + ".txt";
        const File::Ptr file = onServer(name, "content");
        Platform::FakeTickClock clock(c.failedAt);
        if (c.failed)
            file->addFailure();
        clock.set(c.askedAt);
        // A task starts either way; one that may not run yet fails the reader by the failure
        // left on the File.
        EXPECT_TRUE(service->downloadFile(file));
        tasks().join(file, 0);
        EXPECT_EQ(file->local()->isCached(), c.downloads);
        EXPECT_EQ(file->failureCount(), c.downloads ? 0u : 1u);
        if (!c.downloads) {
            EXPECT_EQ(file->firstFailureTick(), c.failedAt);
        }
    }
}

TEST_F(TransfersTest, DownloadFileRefusesWhatTheDriveCannotHave)
{
    open();
    const File::Ptr deleted = onServer("deleted.txt", "d");
    deleted->local()->setDeleted(at(20));
    const File::Ptr excluded = onServer("excluded.txt", "e");
    excluded->remote()->setExcluded(true);
    for (const File::Ptr& file : {deleted, excluded, File::Ptr()}) {
        try {
            service->downloadFile(file);
            ADD_FAILURE() << "no refusal";
        } catch (const Sync::EStorage::NotExists& error) {
            EXPECT_NE(error.description.find(L"SynchronizationService::downloadFile"), std::wstring::npos);
        }
    }
    EXPECT_EQ(tasks().count(), 0u);
}

TEST_F(TransfersTest, CancelSyncStopsTheTransferAndHoldsItsRetryBack)
{
    settings.CancelRetryTime = 7000;
    open();
    const File::Ptr file = onServer("cancel.bin", "to be cancelled");
    progress.hold(file);
    ASSERT_TRUE(service->downloadFile(file));
    ASSERT_TRUE(within(10s, [&] { return progress.parked(file); }));
    const TaskList::TaskPtr task = tasks().find(file);
    service->cancelSync(file);
    EXPECT_TRUE(stopped(task));
    EXPECT_EQ(file->minRetryWait(), 7000u);
    EXPECT_EQ(file->failureCount(), 1u) << "the cancelled transfer counts as failed";
    EXPECT_FALSE(file->canRetry());

    // Folders are never cancelled; nothing at all is no failure.
    Gate gate;
    const File::Ptr folder = looseFile(true);
    const TaskList::TaskPtr folderTask = tasks().newTask(gate.body(), TaskList::Download, folder);
    service->cancelSync(folder);
    EXPECT_FALSE(stopped(folderTask));
    EXPECT_EQ(folder->minRetryWait(), 0u);
    service->cancelSync(File::Ptr());
    gate.open = true;
    folderTask->thread->join();
}

TEST_F(TransfersTest, TasksActAsTheSessionsUser)
{
    // Root can act as another user; otherwise the process's own user stands in, which a thread
    // also has to impersonate explicitly.
    KoviUtils::ScopedHandle token(Platform::IsPrivileged() ? Platform::OpenUserTokenByName(L"nobody") : nullptr);
    if (!token) {
        HANDLE own = nullptr;
        ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
        token.reset(own);
    }
    const uid_t user = Platform::TokenIdentity(token.get())->uid;
    // The service takes the token of the thread that makes it, as the session's thread does. (Its
    // local load, as that user, may well be refused the test's folder: nothing here needs it.)
    boost::thread maker([&] {
        ::ImpersonateLoggedOnUser(token.get());
        open(false);
        ::RevertToSelf();
    });
    maker.join();
    const File::Ptr file = onServer("whose.txt", "content");
    std::atomic<bool> impersonating{false};
    std::atomic<uid_t> actingAs{0};
    progress.onFirst = [&](const ProgressData&) {
        impersonating = Platform::IsImpersonating();
        actingAs = Platform::CurrentThreadIdentity()->uid;
    };
    ASSERT_TRUE(service->downloadFile(file));
    tasks().join(file, 0);
    EXPECT_TRUE(impersonating.load());
    EXPECT_EQ(actingAs.load(), user);
}

TEST_F(TransfersTest, StoppingEndsTheSchedulersTasksAndLeavesTheDrivesDownloadsRunning)
{
    const std::string upContent = randomBytes(20000, 1);
    writeLocal("up.bin", upContent, at(30));
    open();
    const File::Ptr drive = onServer("drive.bin", "for a reader");
    progress.hold(drive);
    ASSERT_TRUE(service->downloadFile(drive));
    const File::Ptr up = list->root()->findFile<Local>(storagePath("up.bin"));
    progress.hold(up);
    service->start();
    ASSERT_TRUE(within(20s, [&] { return progress.parked(up) && progress.parked(drive); }));
    const TaskList::TaskPtr upload = tasks().find(up);
    const TaskList::TaskPtr download = tasks().find(drive);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->kind, TaskList::Upload);

    service->stop();
    EXPECT_TRUE(stopped(upload));
    EXPECT_FALSE(stopped(download));
    EXPECT_EQ(progress.of(up).back().status, Sync::ACTION_STATUS_CANCELLED);
    progress.release(drive);
    download->thread->join();
    EXPECT_EQ(readFile(localFile("drive.bin")), "for a reader");
}

// Which direction the scheduler serves first, by the tasks already running: one slot is left, a
// local file waits for its upload and a server file for its download.
TEST(TransferSchedulerTest, DirectionPreference)
{
    struct Case {
        const char* name;
        int downloads;
        int uploads;
        bool uploadFirst;
    };
    const Case cases[] = {
        {"nothing runs", 0, 0, true},
        {"two downloads and an upload", 2, 1, true},
        {"a download and an upload", 1, 1, false},
        {"two downloads", 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Outlives the world: the service's task list runs its bodies.
        Gate gate;
        TransfersWorld world;
        world.settings.MaxSyncThreads = c.downloads + c.uploads + 1;
        world.list->setCacheDefault(Sync::CACHEDEFAULT_CACHEALL);
        world.writeLocal("up.txt", "up", at(1));
        world.writeRemote("down.txt", "down", at(2));
        world.open();
        const File::Ptr up = world.list->root()->findFile<Local>(SyncWorld::storagePath("up.txt"));
        for (int i = 0; i < c.downloads + c.uploads; ++i)
            world.tasks().newTask(gate.body(), i < c.downloads ? TaskList::Download : TaskList::Upload, looseFile());
        world.service->start();
        ASSERT_TRUE(within(20s, [&] { return world.progress.order().size() == 2; }));
        EXPECT_EQ(world.progress.order().front() == up, c.uploadFirst);
        world.service->stop();
    }
}

TEST_F(TransfersTest, NoMoreThanMaxSyncThreadsTransferAtOnce)
{
    settings.MaxSyncThreads = 2;
    for (int i = 0; i < 6; ++i)
        writeLocal("f" + std::to_string(i) + ".txt", "file " + std::to_string(i), at(i));
    std::mutex mutex;
    std::set<File::Ptr> active;
    std::size_t most = 0;
    // The callbacks below use this test's locals: nothing may run them once it returns.
    const KoviUtils::ScopeGuard stopFirst([this] { service->stop(); });
    progress.onFirst = [&](const ProgressData& record) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            active.insert(record.file);
            most = std::max(most, active.size());
        }
        // Long enough for the others to start, were they allowed to.
        boost::this_thread::sleep(boost::posix_time::milliseconds(150));
    };
    open();
    service->progressCallback = [&, inner = progress.callback()](const ProgressData& record) {
        inner(record);
        if (ends(record)) {
            std::lock_guard<std::mutex> lock(mutex);
            active.erase(record.file);
        }
    };
    startAndSettle();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(readFile(remoteFile("f" + std::to_string(i) + ".txt")), "file " + std::to_string(i));
    EXPECT_EQ(most, 2u);
}

TEST_F(TransfersTest, ThePendingTestTellsTheLoopWhetherWorkWaits)
{
    writeRemote("drive.txt", "on the server", at(1));
    // A dot file is hidden, and so excluded, on the local side only.
    writeLocal(".hidden.txt", "same", at(2));
    writeRemote(".hidden.txt", "same", at(2));
    open();
    startAndSettle();
    const File::Ptr drive = list->root()->findFile<Remote>(storagePath("drive.txt"));
    const File::Ptr hidden = list->root()->findFile<Remote>(storagePath(".hidden.txt"));
    ASSERT_FALSE(drive->local()->isCached()) << "nobody wanted it yet";
    ASSERT_TRUE(hidden->local()->isExcluded());
    ASSERT_FALSE(hidden->remote()->isExcluded());

    const auto waitPasses = [&](int count) {
        const int until = passes() + count;
        return within(10s, [&] { return passes() >= until; });
    };
    struct Case {
        const char* name;
        std::function<bool()> change;
        bool pending;
    };
    // Each change is made while the engine is stopped and read in as the updaters would, so
    // that the first pass after the start asks the pending test before any transfer could take
    // the work up.
    const Case cases[] = {
        // A change of the server on a File excluded on the other side waits for nothing.
        {"excluded",
         [&] {
             rewriteRemote(".hidden.txt", "changed", at(3));
             remoteUpdater->updatePath(storagePath(".hidden.txt"), Sync::UpdateEntry);
             return hidden->remote()->modified() == at(3);
         },
         false},
        {"wanted in the cache",
         [&] {
             drive->local()->setWantsCached(true);
             return true;
         },
         true},
        {"a new local file",
         [&] {
             writeLocal("new.txt", "new", at(4));
             localUpdater->updatePath(storagePath("new.txt"), Sync::UpdateEntry);
             return true;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->stop();
        const int before = syncingCount;
        ASSERT_TRUE(c.change());
        service->start();
        ASSERT_TRUE(waitPasses(3));
        EXPECT_EQ(syncingCount > before, c.pending);
    }
    // The work that was waiting got done.
    startAndSettle();
    EXPECT_EQ(readFile(localFile("drive.txt")), "on the server");
    EXPECT_EQ(readFile(remoteFile("new.txt")), "new");
}

// Content changed on both sides is not sent either way, nor tried, pass after pass: it waits for
// the user's resolution, and the first pass after it carries the winner over.
TEST_F(TransfersTest, AFileInConflictWaitsForItsResolutionWithoutTransferAttempts)
{
    writeLocal("both.txt", "mine", at(1));
    writeRemote("both.txt", "theirs", at(2));
    open();
    // A conflict is work still pending: the passes report syncing, never synced.
    service->start();
    ASSERT_TRUE(within(20s, [&] { return passes() >= 1; }));
    const File::Ptr file = list->root()->findFile<Local>(storagePath("both.txt"));
    ASSERT_EQ(file->modifySyncState(), Sync::CONFLICT);

    const int from = passes();
    ASSERT_TRUE(within(20s, [&] { return passes() >= from + 5; }));
    // Every pass offers the scheduler its candidates again: an attempt would have shown by now.
    EXPECT_TRUE(progress.of(file).empty()) << progress.of(file).size() << " transfer attempts";
    EXPECT_EQ(file->failureCount(), 0u);
    EXPECT_EQ(readFile(localFile("both.txt")), "mine");
    EXPECT_EQ(readFile(remoteFile("both.txt")), "theirs");

    ASSERT_TRUE(file->resolveModifiedConflict(Sync::RESOLVE_LOCAL));
    EXPECT_TRUE(within(20s, [&] { return progress.endsOf(file) > 0; }));
    startAndSettle();
    EXPECT_EQ(readFile(remoteFile("both.txt")), "mine");
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    ASSERT_EQ(progress.endsOf(file), 1);
    EXPECT_EQ(progress.of(file).back().status, Sync::ACTION_STATUS_COMPLETED);
}

// The drive asks for a file over and over while the scheduler takes it up too: one task, one
// writer, one transfer.
TEST_F(TransfersTest, TheDriveAndTheSchedulerNeverRunTwoTransfersOfOneFile)
{
    const std::string content = randomBytes(300000, 3);
    writeRemote("race.bin", content, at(1));
    open();
    startAndSettle();
    const File::Ptr file = list->root()->findFile<Remote>(storagePath("race.bin"));
    ASSERT_TRUE(file->local()->exists());
    ASSERT_FALSE(file->local()->isCached());

    // The readers begin as the pass that finds the wish begins: its scheduler round follows at once.
    std::atomic<bool> armed{false};
    std::atomic<bool> go{false};
    service->syncing.connect([&] {
        if (armed)
            go = true;
    });
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    const KoviUtils::ScopeGuard stopFirst([this] { service->stop(); });
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            while (!go && !done)
                std::this_thread::yield();
            while (!done) {
                try {
                    service->downloadFile(file);
                } catch (...) {
                    ++refused;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Now the scheduler wants it too.
    const int endsBefore = progress.endsOf(file);
    armed = true;
    file->local()->setWantsCached(true);
    EXPECT_TRUE(within(20s, [&] { return progress.endsOf(file) > endsBefore; }));
    std::this_thread::sleep_for(300ms);
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(progress.endsOf(file), endsBefore + 1);
    EXPECT_EQ(progress.of(file).back().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->failureCount(), 0u);
    EXPECT_EQ(readFile(localFile("race.bin")), content);
}

TEST_F(TransfersTest, ContentTravelsBothWaysThroughTheRunningEngine)
{
    list->setCacheDefault(Sync::CACHEDEFAULT_CACHEALL);
    const std::string mine = randomBytes(200000, 11);
    const std::string theirs = randomBytes(150000, 12);
    writeLocal("mine.bin", mine, at(1));
    writeRemote("theirs.bin", theirs, at(2));
    open();
    startAndSettle();
    EXPECT_EQ(readFile(remoteFile("mine.bin")), mine);
    EXPECT_EQ(readFile(localFile("theirs.bin")), theirs);

    // Both files change, each on the side it came from, and a new one appears on each side.
    std::string mine2 = mine;
    mine2.replace(1000, 5000, randomBytes(5000, 13));
    std::string theirs2 = theirs;
    theirs2.replace(70000, 3000, randomBytes(3000, 14));
    writeLocal("mine.bin", mine2, at(10));
    writeLocal("mine-too.txt", "another of mine", at(11));
    rewriteRemote("theirs.bin", theirs2, at(12));
    writeRemote("theirs-too.txt", "another of theirs", at(13));
    // The local side has no watcher here: the user's changes are pointed out.
    service->markDirty(storagePath("mine.bin"));
    service->markDirty(storagePath("mine-too.txt"));

    EXPECT_TRUE(within(20s, [&] {
        return readFile(remoteFile("mine.bin")) == mine2 && readFile(localFile("theirs.bin")) == theirs2
            && readFile(remoteFile("mine-too.txt")) == "another of mine"
            && readFile(localFile("theirs-too.txt")) == "another of theirs";
    }));
    startAndSettle();
    for (const char* path : {"mine.bin", "mine-too.txt", "theirs.bin", "theirs-too.txt"}) {
        SCOPED_TRACE(path);
        const File::Ptr file = list->root()->findFile<Local>(storagePath(path));
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        EXPECT_EQ(file->failureCount(), 0u);
        EXPECT_EQ(local->GetFileProps(storagePath(path)).getModified(),
                  remote->GetFileProps(storagePath(path)).getModified());
    }
}

} // namespace
