#include "FileTestFakes.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include "Platform/Win32/TickCount.h"

#include <atomic>
#include <chrono>
#include <future>

namespace {

using namespace FileTestFakes;
using Sync::FileLock;
namespace EFile = Sync::EFile;
using Sync::Local;
using Sync::Remote;

class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedTimings = FileLock::timings();
        Sync::FileLockTimings t;
        t.readWait = std::chrono::milliseconds(50);
        t.writeTries = 2;
        t.writePause = std::chrono::milliseconds(10);
        t.lastWriteWait = std::chrono::milliseconds(20);
        FileLock::setTimings(t);
        savedRetry = File::retrySettings();
    }
    void TearDown() override
    {
        FileLock::setTimings(savedTimings);
        File::setRetrySettings(savedRetry);
    }

    File::Ptr synced(const std::wstring& path, bool directory = false, Timestamp modified = T(1))
    {
        return list->both(path, directory, modified);
    }

    Sync::FileLockTimings savedTimings;
    File::RetrySettings savedRetry;
    boost::shared_ptr<FakeList> list = FakeList::make();
};

// --- Pair rule, directions, status ---

TEST_F(FileTest, ModifiedTimesPairUpIntoDirections)
{
    const struct {
        const char* what;
        std::uint64_t local, remote;
        Sync::DirtyDirection direction;
        Sync::SyncStatus status;
    } cases[] = {
        {"equal", 5, 5, Sync::UP_TO_DATE, Sync::SYNCSTATUS_NOSYNC},
        {"local newer", 6, 5, Sync::LOCAL_TO_REMOTE, Sync::SYNCSTATUS_SYNCING},
        {"remote newer", 5, 6, Sync::REMOTE_TO_LOCAL, Sync::SYNCSTATUS_SYNCING},
        {"both changed", 7, 8, Sync::CONFLICT, Sync::SYNCSTATUS_CONFLICT},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = synced(L"f" + std::to_wstring(n++), false, T(5));
        if (c.local != 5)
            file->local()->setModified(T(c.local));
        if (c.remote != 5)
            file->remote()->setModified(T(c.remote));
        EXPECT_EQ(c.direction, file->modifySyncState());
        EXPECT_EQ(c.direction == Sync::CONFLICT, file->conflict());
        EXPECT_EQ(c.direction == Sync::CONFLICT, file->local()->inConflict());
        EXPECT_EQ(c.status, file->syncState());
    }
}

TEST_F(FileTest, OneSidedValuesTravelFromTheirSide)
{
    auto remoteOnly = list->remote(L"r.txt");
    EXPECT_EQ(Sync::REMOTE_TO_LOCAL, remoteOnly->modifySyncState());
    EXPECT_EQ(Sync::REMOTE_TO_LOCAL, remoteOnly->pathSyncState());
    auto localOnly = list->local(L"l.txt");
    EXPECT_EQ(Sync::LOCAL_TO_REMOTE, localOnly->modifySyncState());
    EXPECT_EQ(Sync::LOCAL_TO_REMOTE, localOnly->pathSyncState());
    // A flag set by hand on the side without a value is put right by the next reconcile.
    localOnly->remote()->setModifiedChanged(true);
    localOnly->reconcile();
    EXPECT_EQ(Sync::LOCAL_TO_REMOTE, localOnly->modifySyncState());
}

TEST_F(FileTest, FoldersCarryNoContentChange)
{
    auto folder = synced(L"dir", true, T(1));
    folder->local()->setModified(T(2));
    folder->remote()->setModified(T(3));
    EXPECT_EQ(Sync::UP_TO_DATE, folder->modifySyncState());
    EXPECT_FALSE(folder->conflict());
}

TEST_F(FileTest, PathChangesAndTheirConflicts)
{
    list->local(L"x", true);
    list->remote(L"y", true);
    auto file = synced(L"f.txt");
    EXPECT_EQ(Sync::UP_TO_DATE, file->pathSyncState());
    // The same rename on both sides agrees.
    file->local()->rename(L"g.txt", T(2));
    EXPECT_EQ(Sync::LOCAL_TO_REMOTE, file->pathSyncState());
    file->remote()->rename(L"g.txt", T(3));
    EXPECT_EQ(Sync::UP_TO_DATE, file->pathSyncState());
    // Letter case is a change of its own.
    file->remote()->rename(L"G.txt", T(4));
    EXPECT_EQ(Sync::REMOTE_TO_LOCAL, file->pathSyncState());
    // Moves to different folders on the two sides conflict.
    file->remote()->setNameChanged(false);
    file->local()->path(UnixPath(L"x/G.txt"), T(5));
    file->remote()->path(UnixPath(L"y/G.txt"), T(6));
    EXPECT_EQ(Sync::CONFLICT, file->pathSyncState());
    EXPECT_EQ(Sync::SYNCSTATUS_CONFLICT, file->syncState());
}

TEST_F(FileTest, DeleteDirections)
{
    // Times in seconds; 0: not deleted on that side.
    const struct {
        std::uint64_t localDeleted, remoteDeleted;
        std::int32_t expected;
    } cases[] = {
        {0, 0, 0},
        {0, 11, 1},
        {10, 0, 2},
        {10, 11, 3},
        // Deleted at the same time on both sides: nothing left to carry over.
        {10, 10, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto file = synced(L"d" + std::to_wstring(n++));
        if (c.localDeleted)
            file->local()->setDeleted(T(c.localDeleted));
        if (c.remoteDeleted)
            file->remote()->setDeleted(T(c.remoteDeleted));
        EXPECT_EQ(c.expected, file->deleteSyncState()) << c.localDeleted << " " << c.remoteDeleted;
    }
}

TEST_F(FileTest, SyncStatusRules)
{
    EXPECT_EQ(Sync::SYNCSTATUS_NOSYNC, list->root()->syncState());
    auto file = synced(L"s.txt");
    list->cacheByDefault = false;
    EXPECT_EQ(Sync::SYNCSTATUS_NOSYNC, file->syncState());
    file->local()->setWantsCached(true);
    EXPECT_EQ(Sync::SYNCSTATUS_SYNCED, file->syncState());
    file->local()->setModified(T(9));
    EXPECT_EQ(Sync::SYNCSTATUS_SYNCING, file->syncState());
    file->remote()->setExcluded(true);
    EXPECT_TRUE(file->isExcluded());
    EXPECT_EQ(Sync::SYNCSTATUS_NOSYNC, file->syncState());
    // The local change is not excluded: still work to do.
    EXPECT_TRUE(file->isDirty());
    file->local()->setExcluded(true);
    EXPECT_FALSE(file->isDirty());
}

TEST_F(FileTest, ResolvingModificationConflicts)
{
    const struct {
        Sync::ConflictResolution resolution;
        std::uint64_t local, remote;
        Sync::DirtyDirection after;
    } cases[] = {
        {Sync::RESOLVE_LOCAL, 7, 8, Sync::LOCAL_TO_REMOTE},
        {Sync::RESOLVE_REMOTE, 7, 8, Sync::REMOTE_TO_LOCAL},
        {Sync::RESOLVE_LATEST, 7, 8, Sync::REMOTE_TO_LOCAL},
        {Sync::RESOLVE_LATEST, 9, 8, Sync::LOCAL_TO_REMOTE},
        {Sync::RESOLVE_EARLIEST, 7, 8, Sync::LOCAL_TO_REMOTE},
        {Sync::RESOLVE_EARLIEST, 9, 8, Sync::REMOTE_TO_LOCAL},
        {Sync::ConflictResolution(4), 7, 8, Sync::CONFLICT},
        {Sync::ConflictResolution(-1), 7, 8, Sync::CONFLICT},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        auto file = synced(L"c" + std::to_wstring(n++), false, T(5));
        file->local()->setModified(T(c.local));
        file->remote()->setModified(T(c.remote));
        ASSERT_EQ(Sync::CONFLICT, file->modifySyncState());
        // The caller is told whether its resolution took effect.
        EXPECT_EQ(c.after != Sync::CONFLICT, file->resolveModifiedConflict(c.resolution));
        EXPECT_EQ(c.after, file->modifySyncState());
        EXPECT_EQ(c.after == Sync::CONFLICT, file->conflict());
    }
    // Without a conflict nothing happens, and the caller learns so: a resolution that comes
    // after the conflict has gone (or before it arose) must not pass for one that was applied.
    auto plain = synced(L"plain", false, T(5));
    EXPECT_FALSE(plain->resolveModifiedConflict(Sync::RESOLVE_REMOTE));
    EXPECT_EQ(Sync::UP_TO_DATE, plain->modifySyncState());
    plain->local()->setModified(T(6));
    EXPECT_FALSE(plain->resolveModifiedConflict(Sync::RESOLVE_REMOTE));
    EXPECT_EQ(Sync::LOCAL_TO_REMOTE, plain->modifySyncState());
    // A second resolution of a conflict already resolved is no longer applied.
    plain->remote()->setModified(T(7));
    ASSERT_EQ(Sync::CONFLICT, plain->modifySyncState());
    EXPECT_TRUE(plain->resolveModifiedConflict(Sync::RESOLVE_LOCAL));
    EXPECT_FALSE(plain->resolveModifiedConflict(Sync::RESOLVE_REMOTE));
    EXPECT_EQ(Sync::LOCAL_TO_REMOTE, plain->modifySyncState());
}

TEST_F(FileTest, ResolvingPathConflictsComparesMovedTimes)
{
    list->local(L"x", true);
    list->remote(L"y", true);
    auto file = synced(L"p.txt");
    file->local()->path(UnixPath(L"x/p.txt"), T(20));
    file->remote()->path(UnixPath(L"y/p.txt"), T(30));
    ASSERT_EQ(Sync::CONFLICT, file->pathSyncState());
    EXPECT_TRUE(file->resolvePathConflict(Sync::RESOLVE_LATEST));
    EXPECT_EQ(Sync::REMOTE_TO_LOCAL, file->pathSyncState());
    EXPECT_FALSE(file->local()->nameChanged() || file->local()->parentChanged());
    EXPECT_FALSE(file->conflict());
}

// --- Retry back-off ---

TEST_F(FileTest, RetryBackOffTable)
{
    Platform::FakeTickClock clock(1000);
    const struct {
        std::uint32_t failures;
        std::uint32_t minRetryWait;
        std::uint32_t refusedAt, allowedAt;
    } cases[] = {
        {1, 0, 5000, 5001},          {2, 0, 10000, 10001},          {3, 0, 15000, 15001},
        {4, 0, 5000, 5001},          {5, 0, 10000, 10001},          {6, 0, 20000, 20001},
        {4, 300000, 300000, 300001}, {20, 0, 1800000, 1800001},     {40, 0, 1800000, 1800001},
        {64, 0, 1800000, 1800001},   {100, 0, 1800000, 1800001},    {1000, 0, 1800000, 1800001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        auto file = synced(L"r" + std::to_wstring(c.failures) + L"-" + std::to_wstring(c.minRetryWait));
        clock.set(1000);
        EXPECT_TRUE(file->canRetry());
        for (std::uint32_t i = 0; i < c.failures; ++i)
            file->addFailure();
        file->setMinRetryWait(c.minRetryWait);
        EXPECT_EQ(c.failures, file->failureCount());
        clock.set(1000 + c.refusedAt);
        EXPECT_FALSE(file->canRetry());
        clock.set(1000 + c.allowedAt);
        EXPECT_TRUE(file->canRetry());
        file->resetFailures();
        EXPECT_EQ(0u, file->minRetryWait());
        clock.set(1000);
        EXPECT_TRUE(file->canRetry());
    }
}

// A file that keeps failing, tried again as soon as it may be: the pauses between attempts
// grow with every failure up to the maximum and stay there; they never fall back to retrying
// at every pass once the first failure lies far back.
TEST_F(FileTest, RetryPausesGrowFromTheLatestFailure)
{
    Platform::FakeTickClock clock(1000);
    auto file = synced(L"keeps-failing.txt");
    std::uint32_t now = 1000;
    std::uint32_t previousPause = 0;
    for (int attempt = 1; attempt <= 30; ++attempt) {
        SCOPED_TRACE(attempt);
        file->addFailure();
        EXPECT_EQ(now, file->lastFailureTick());
        const std::uint32_t failedAt = now;
        // Step in 1 s strides to the first tick at which a retry is allowed.
        while (!file->canRetry()) {
            now += 1000;
            clock.set(now);
        }
        const std::uint32_t pause = now - failedAt;
        if (attempt >= 5) {
            EXPECT_GE(pause, previousPause);
        }
        EXPECT_LE(pause, 1800000u + 1000u);
        previousPause = pause;
    }
    EXPECT_GT(previousPause, 1800000u) << "the longest pause is reached and kept";
    EXPECT_EQ(1000u, file->firstFailureTick());
}

TEST_F(FileTest, RetrySettingsAndTickEdges)
{
    Platform::FakeTickClock clock(0);
    auto file = synced(L"t.txt");
    // A run that starts at tick 0 still counts as started.
    file->addFailure();
    EXPECT_EQ(1u, file->firstFailureTick());
    clock.set(5000);
    EXPECT_FALSE(file->canRetry());
    clock.set(5002);
    EXPECT_TRUE(file->canRetry());
    file->resetFailures();

    // Across the wrap of the tick count.
    clock.set(0xFFFFF000u);
    file->addFailure();
    clock.set(0x00000300u);
    EXPECT_FALSE(file->canRetry());
    clock.set(0x00000389u);
    EXPECT_TRUE(file->canRetry());
    file->resetFailures();

    // The doubling is capped by the maximum, but the minimum itself is not.
    File::setRetrySettings({1, 4000, 3000});
    clock.set(100);
    file->addFailure();
    file->addFailure();
    clock.set(100 + 4000);
    EXPECT_FALSE(file->canRetry());
    file->addFailure();
    clock.set(100 + 3001);
    EXPECT_TRUE(file->canRetry());
}

// A create whose outcome is unknown holds the File until a journal fetch begun after the failure
// has been read, or until the wait's bound has passed, also across the wrap of the tick count. A
// reset of the failure record (a reader's, the drive's) keeps the wait; a success ends it, and so
// does a remote State that exists (the entry was learned otherwise).
TEST_F(FileTest, ACreateOfUnknownOutcomeWaitsForAFetchBegunAfterIt)
{
    Platform::FakeTickClock clock(0);
    File::RetrySettings settings = File::retrySettings();
    settings.createOutcomeWait = 3000;
    File::setRetrySettings(settings);
    for (const std::uint32_t failedAt : {1000u, 0xFFFFFF00u}) {
        SCOPED_TRACE(failedAt);
        auto file = list->local(L"c" + std::to_wstring(failedAt));
        clock.set(failedAt);
        file->awaitCreateOutcome();
        // Fetches begun before the failure, or at its very tick, may not hold the entry.
        file->createOutcomeRead(failedAt - 5);
        file->createOutcomeRead(failedAt);
        file->resetFailures();
        clock.set(failedAt + 2999);
        EXPECT_TRUE(file->awaitsCreateOutcome());
        EXPECT_FALSE(file->canRetry());
        clock.set(failedAt + 3000);
        EXPECT_TRUE(file->canRetry()) << "the bound has passed";

        clock.set(failedAt + 10);
        file->awaitCreateOutcome();
        EXPECT_FALSE(file->canRetry());
        file->createOutcomeRead(failedAt + 11);
        EXPECT_TRUE(file->canRetry()) << "read past the failure";

        file->awaitCreateOutcome();
        file->endCreateOutcomeWait();
        EXPECT_TRUE(file->canRetry()) << "a success";

        auto known = synced(L"k" + std::to_wstring(failedAt));
        known->awaitCreateOutcome();
        EXPECT_TRUE(known->canRetry()) << "the entry is known";
    }
}

// The journal's own creation entry can reach the File while its create still waits for the reply:
// the File takes the entry's id then, and another client's deletion of the entry leaves its
// remote State gone. The reply's time-out that ends the attempt afterwards learns nothing new, and
// the File is not held: held, the deletion would wait the whole bound before it came down. A File
// whose id is still the one it had when the create began (none, or the server file an update
// found gone before it fell back to a create) waits as before.
TEST_F(FileTest, ACreateThatLearnedItsIdWhileItRanDoesNotWaitForItsOutcome)
{
    Platform::FakeTickClock clock(1000);
    File::RetrySettings settings = File::retrySettings();
    settings.createOutcomeWait = 3000;
    File::setRetrySettings(settings);
    const auto learned = list->local(L"learned.txt");
    learned->setId(L"made");
    learned->awaitCreateOutcome();
    EXPECT_FALSE(learned->awaitsCreateOutcome());
    EXPECT_TRUE(learned->canRetry());

    const auto unknown = list->local(L"unknown.txt");
    unknown->awaitCreateOutcome();
    EXPECT_TRUE(unknown->awaitsCreateOutcome());
    // The id learned after the time-out ends the wait as well.
    unknown->setId(L"made later");
    EXPECT_FALSE(unknown->awaitsCreateOutcome());
    EXPECT_TRUE(unknown->canRetry());
    const auto fellBack = list->local(L"fell-back.txt");
    fellBack->setId(L"gone");
    fellBack->awaitCreateOutcome(L"gone");
    EXPECT_TRUE(fellBack->awaitsCreateOutcome());
}

TEST_F(FileTest, CancelWaitIsSetWhileAnotherThreadHoldsTheLock)
{
    Platform::FakeTickClock clock(10);
    auto file = synced(L"w.txt");
    file->addFailure();
    std::promise<void> held, done;
    boost::thread writer([&] {
        auto lock = file->writeLock();
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    file->setMinRetryWait(300000);
    done.set_value();
    writer.join();
    clock.set(10 + 300000);
    EXPECT_FALSE(file->canRetry());
    clock.set(10 + 300001);
    EXPECT_TRUE(file->canRetry());
}

// --- Errors ---

TEST_F(FileTest, ErrorMessagesAndFullText)
{
    auto file = synced(L"x.txt");
    const struct {
        KoviException error;
        const wchar_t* message;
    } cases[] = {
        {EFile::Exists(), L"File state object was found where it wasnt expected."},
        {EFile::NotExists(), L"Cannot find file state object in memory."},
        {EFile::InvalidPath(), L"The path is invalid."},
        {EFile::NoParent(), L"The state object has no parent."},
        {EFile::NotDirectory(), L"You cannot add child files to non-directory file object"},
        {EFile::Locked({}), L"The file object has been locked by another thread"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message, c.error.messageText);
        EXPECT_EQ(0, c.error.code);
    }
    EXPECT_EQ(L"Cannot find file state object in memory.\n Local path: '<Not Set>' Remote path: '<Not Set>'",
              EFile::NotExists().message());
    EXPECT_EQ(L"The path is invalid.\n Local path: 'x.txt' Remote path: 'x.txt'", EFile::InvalidPath(file).message());
    file->remote()->path(UnixPath(), T(2));
    EXPECT_EQ(L"The path is invalid.\n Local path: 'x.txt' Remote path: '<Not Set>'",
              EFile::InvalidPath(file).message());
}

// --- Identity, attach, detach ---

TEST_F(FileTest, AttachSetsTheSidesWishes)
{
    auto file = boost::make_shared<File>(false, L"id", false, list);
    file->local()->setWantsCached(false);
    file->attach();
    EXPECT_TRUE(boost::logic::indeterminate(file->local()->wantsCached()));
    EXPECT_EQ(true, bool(file->remote()->wantsCached()));
    EXPECT_EQ(file->local(), file->other(file->remote()));
    EXPECT_EQ(file->remote(), file->local()->other());
    EXPECT_EQ(file, file->local()->file());
    EXPECT_EQ(list->localStore, file->local()->storage());
    EXPECT_EQ(list->remoteStore, file->remote()->storage());
    EXPECT_EQ(list->root()->remote(), file->remote()->rootState());
    EXPECT_EQ(list, file->fileList<FakeList>());
}

TEST_F(FileTest, SetIdReentersTheIndexes)
{
    auto file = synced(L"i.txt");
    file->setId(L"abc");
    EXPECT_EQ(file, list->ids[L"abc"]);
    file->setId(L"def");
    EXPECT_EQ(0u, list->ids.count(L"abc"));
    EXPECT_EQ(file, list->ids[L"def"]);
    EXPECT_EQ(L"def", file->id());
}

TEST_F(FileTest, DetachLeavesAnEmptyShellAndReportsNothing)
{
    auto folder = synced(L"folder", true);
    auto child = synced(L"folder/child.txt");
    folder->setId(L"folder-id");
    folder->addFailure();
    list->forget();

    folder->detach();
    EXPECT_TRUE(folder->id().empty());
    EXPECT_EQ(0u, folder->failureCount());
    EXPECT_TRUE(folder->neitherExists());
    EXPECT_EQ(0u, list->members.count(folder));
    EXPECT_EQ(0u, list->ids.count(L"folder-id"));
    // Reset first (and reported as any change), then taken out of the filter caches, after which
    // nothing more is reported.
    const std::string events = list->eventsOf(folder);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ("rr", events.substr(events.size() - 2));
    EXPECT_TRUE(child->neitherExists());
    EXPECT_THROW(list->root()->findFile<Remote>(UnixPath(L"folder")), EFile::NotExists);
    EXPECT_FALSE(list->root()->isDirty());
    // Holders may still read it.
    EXPECT_EQ(Sync::SYNCSTATUS_NOSYNC, folder->syncState());
}

TEST_F(FileTest, DropLeavesTheListFirst)
{
    auto file = synced(L"gone.txt");
    file->setId(L"gone");
    file->drop();
    EXPECT_EQ(0u, list->members.count(file));
    EXPECT_EQ(0u, list->ids.count(L"gone"));
    EXPECT_THROW(list->root()->findFile<Local>(UnixPath(L"gone.txt")), EFile::NotExists);
}

TEST_F(FileTest, ChangesAreReportedToTheFilterCachesAfterTheLastWriteLock)
{
    auto file = synced(L"n.txt");
    list->forget();
    {
        auto lock = file->writeLock();
        file->local()->setSize(10);
        file->remote()->setSize(10);
        EXPECT_TRUE(list->events.empty());
    }
    ASSERT_EQ(2u, list->events.size());
    EXPECT_EQ(file->local(), list->events[0].second);
    EXPECT_EQ(file->remote(), list->events[1].second);
}

TEST_F(FileTest, TransferFileIsKeptUntilCleared)
{
    auto file = synced(L"dl.bin");
    EXPECT_FALSE(file->transferFile());
    auto open = boost::shared_ptr<Sync::Storage::File>();
    file->setTransferFile(open);
    EXPECT_EQ(open, file->transferFile());
    file->clearTransferFile();
    EXPECT_FALSE(file->transferFile());
}

TEST_F(FileTest, ReadersWaitForAWriterAndGiveUpInTime)
{
    auto file = synced(L"lock.txt");
    std::promise<void> held, done;
    boost::thread writer([&] {
        auto lock = file->writeLock();
        file->local()->setSize(3);
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(file->id(), EFile::Locked);
    EXPECT_THROW(file->canRetry(), EFile::Locked);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    done.set_value();
    writer.join();
    EXPECT_EQ(3u, file->local()->size());
}

} // namespace
