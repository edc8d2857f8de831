// The synchronisation service over a temporary local folder and the reference storage service:
// cold and warm starts, the journal, the state files, the thread's life and its failure ladder.

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "KoviCore/Storage/StateFileStore.h"
#include "KoviCore/Sync/Journal.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviCore/Sync/tests/ServiceWorld.h"
#include "KoviCore/Sync/tests/SpyStorage.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

namespace {

using namespace SyncTesting;
using Sync::Local;
using Sync::Remote;
using Sync::SynchronizationService;

struct SynchronizationServiceTest : ::testing::Test, ServiceWorld {
};

TEST_F(SynchronizationServiceTest, SettingsHaveTheirDefaultsAndSetTheRetryBackOff)
{
    const SynchronizationService::Settings defaults;
    EXPECT_EQ(defaults.CacheRetainPeriod, 120000u);
    EXPECT_EQ(defaults.SynchronizationPeriod, 5000u);
    EXPECT_EQ(defaults.MaxSyncThreads, 3u);
    EXPECT_EQ(defaults.MinReadChunkSize, 4096u);
    EXPECT_EQ(defaults.JournalRefreshPeriod, 60000u);
    EXPECT_EQ(defaults.FullUpdateThreshold, 1000u);
    EXPECT_EQ(defaults.DownloadIdlePeriod, 15000u);
    EXPECT_EQ(defaults.InitialAttempts, 3u);
    EXPECT_EQ(defaults.MinRetryTime, 5000u);
    EXPECT_EQ(defaults.MaxRetryTime, 1800000u);
    EXPECT_EQ(defaults.CancelRetryTime, 300000u);

    const File::RetrySettings saved = File::retrySettings();
    settings.InitialAttempts = 7;
    settings.MinRetryTime = 11;
    settings.MaxRetryTime = 13;
    makeService();
    EXPECT_EQ(File::retrySettings().initialAttempts, 7u);
    EXPECT_EQ(File::retrySettings().minRetryTime, 11u);
    EXPECT_EQ(File::retrySettings().maxRetryTime, 13u);
    File::setRetrySettings(saved);
}

TEST_F(SynchronizationServiceTest, AColdStartScansBothSidesAndKeepsLocalFilesInTheCache)
{
    writeLocal("mine/a.txt", "a", at(1));
    makeLocalFolder("mine/empty");
    makeRemoteFolder("theirs", at(2));
    writeRemote("theirs/b.txt", "b", at(3));
    const Timestamp beforeStart = remote->GetCurrentTime();

    makeService();
    // The local tree loads before synchronisation is switched on.
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return service->localLoaded(); }));
    EXPECT_TRUE(knows<Local>("mine/a.txt"));
    EXPECT_FALSE(service->remoteLoaded());

    startAndSettle();
    EXPECT_EQ(readies, 1);
    EXPECT_EQ(loadeds, 2);
    EXPECT_FALSE(service->stateLoaded());
    EXPECT_TRUE(knows<Remote>("theirs/b.txt"));
    EXPECT_TRUE(knows<Local>("mine/empty"));
    EXPECT_TRUE(list->findState<Local>(SyncWorld::storagePath("mine/a.txt"))->wantsCachedEffective());
    // The server's time taken before the scan, in whole seconds.
    EXPECT_GE(service->journalTime(), Timestamp(beforeStart.fileTime()));
    EXPECT_LE(service->journalTime(), remote->GetCurrentTime());
    EXPECT_FALSE(service->initialPass());
}

TEST_F(SynchronizationServiceTest, AWarmStartLoadsTheStateFilesAndOnlyTheJournalSinceThem)
{
    writeLocal("a.txt", "a", at(1));
    makeRemoteFolder("r", at(2));
    writeRemote("r/b.txt", "b", at(3));
    makeService();
    startAndSettle();
    service->stop();
    const Timestamp savedJournalTime = service->journalTime();
    service.reset(); // saves
    ASSERT_TRUE(fs::exists(stateFile(L"state.local")));
    ASSERT_TRUE(fs::exists(stateFile(L"state.remote")));

    // Meanwhile another client adds a file and the user one locally.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    rewriteRemote("r/b.txt", "b2", at(50));
    writeRemote("r/c.txt", "c", at(51));
    writeLocal("d.txt", "d", at(52));

    restart();
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return service->localLoaded(); }));
    EXPECT_TRUE(service->stateLoaded());
    EXPECT_EQ(service->journalTime(), savedJournalTime) << "read back from the files' times";
    EXPECT_TRUE(knows<Remote>("r/b.txt")) << "from the saved state";
    EXPECT_TRUE(knows<Local>("d.txt")) << "the local scan after the load";
    EXPECT_FALSE(list->findState<Local>(SyncWorld::storagePath("d.txt"))->wantsCachedEffective())
        << "only a cold start keeps the local files in the cache";

    startAndSettle();
    EXPECT_TRUE(knows<Remote>("r/c.txt")) << "from the journal";
    EXPECT_EQ(list->findState<Remote>(SyncWorld::storagePath("r/b.txt"))->modified(), at(50));
    EXPECT_EQ(counting->lastSince >= savedJournalTime, true);
    EXPECT_GT(service->journalTime(), savedJournalTime);
}

TEST_F(SynchronizationServiceTest, AJournalLongerThanTheThresholdMakesAFullLoad)
{
    for (const std::uint32_t threshold : {3u, 2u}) {
        SCOPED_TRACE(threshold);
        makeService();
        startAndSettle();
        service.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const std::string folder = "t" + std::to_string(threshold);
        makeRemoteFolder(folder, at(10));
        writeRemote(folder + "/1", "1", at(11));
        writeRemote(folder + "/2", "2", at(12));

        settings.FullUpdateThreshold = threshold;
        const int requestsBefore = counting->requests;
        // The server keeps whole seconds: "before" lies after every change.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // (The journal time is kept in whole seconds.)
        const Timestamp before(remote->GetCurrentTime().fileTime());
        restart();
        startAndSettle();
        EXPECT_TRUE(knows<Remote>(folder + "/2"));
        EXPECT_GT(counting->requests, requestsBefore) << "the journal was asked first";
        if (threshold == 3) {
            // Three entries are applied: the journal time is the newest entry's.
            EXPECT_LT(service->journalTime(), remote->GetCurrentTime());
        } else {
            // One more than the threshold: a full load from the server's time before the scan.
            EXPECT_GE(service->journalTime(), before);
        }
        service.reset();
    }
}

TEST_F(SynchronizationServiceTest, UnusableStateFilesLeadToAColdStartAndAreDeleted)
{
    writeLocal("a.txt", "a", at(1));
    makeService();
    startAndSettle();
    service.reset();

    // Only one file of the pair, with stale siblings of an earlier rotation beside it.
    fs::remove(stateFile(L"state.remote"));
    std::ofstream(stateFile(L"state.local").string() + ".temp") << "stale";
    std::ofstream(stateFile(L"state.remote").string() + ".temp") << "stale";
    std::ofstream(stateFile(L"xattributes")) << "x";

    restart();
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return service->localLoaded(); }));
    EXPECT_FALSE(service->stateLoaded());
    EXPECT_TRUE(knows<Local>("a.txt"));
    for (const wchar_t* name : {L"state.local", L"state.remote", L"xattributes", L"state.local.temp",
                                L"state.remote.temp", L"state.local.last", L"state.remote.last"})
        EXPECT_FALSE(fs::exists(stateFile(name))) << fs::path(name);
}

TEST_F(SynchronizationServiceTest, SavedFilesCarryTheJournalTimeAndNothingIsSavedBeforeBothTreesLoad)
{
    // The online storage does not answer: the remote tree never loads, nothing is saved.
    server.server().faults().add([] {
        StorageServer::FaultRule rule;
        rule.kind = StorageServer::FaultKind::Status;
        rule.method = "HEAD";
        rule.status = 503;
        rule.remaining = -1;
        return rule;
    }());
    makeService();
    service->start();
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return stoppeds == 1; }));
    EXPECT_FALSE(service->remoteLoaded());
    service.reset();
    EXPECT_FALSE(fs::exists(stateFile(L"state.local")));

    server.server().faults().clear();
    restart();
    startAndSettle();
    service->stop();
    service->saveStateFiles();
    for (const wchar_t* name : {L"state.local", L"state.remote"}) {
        FILETIME created{};
        FILETIME written{};
        ASSERT_TRUE(Platform::GetFileTimesByPath(local->stateFilePath(name).native(), &created, nullptr, &written));
        EXPECT_EQ(Timestamp(written), service->journalTime());
        // The creation time where the file system keeps it, else the birth time of the file.
        EXPECT_GE(Timestamp(created), service->journalTime());
    }
}

TEST_F(SynchronizationServiceTest, TheJournalIsAskedOncePerPeriodUnlessForced)
{
    Platform::FakeTickClock ticks(1000);
    makeService();
    EXPECT_EQ(service->journalTick(), 0u);
    EXPECT_FALSE(service->loadJournal(false)) << "nothing new, but asked: the first load has no tick";
    EXPECT_EQ(counting->requests, 1);
    EXPECT_EQ(service->journalTick(), 1000u);

    ticks.set(1000 + settings.JournalRefreshPeriod);
    service->loadJournal(false);
    EXPECT_EQ(counting->requests, 1) << "within the period";
    ticks.set(1001 + settings.JournalRefreshPeriod);
    service->loadJournal(false);
    EXPECT_EQ(counting->requests, 2);
    ticks.advance(1);
    service->loadJournal(true);
    EXPECT_EQ(counting->requests, 3) << "forced";

    // The engine changed the online storage: the next pass asks at once.
    service->markDirty(SyncWorld::storagePath("x/y"));
    EXPECT_EQ(service->journalTick(), 0u);
    service->loadJournal(false);
    EXPECT_EQ(counting->requests, 4);

    // Another client's change is fetched, applied to the remote tree, and moves the journal time
    // to its own.
    writeRemote("new.txt", "n", at(5));
    ASSERT_TRUE(service->loadJournal(true));
    const Timestamp newest = service->journal()->newest();
    service->processJournal();
    EXPECT_EQ(service->journal()->size(), 0u);
    EXPECT_EQ(service->journalTime(), newest);
    EXPECT_TRUE(knows<Remote>("new.txt"));
}

TEST_F(SynchronizationServiceTest, OnlyRecordsOfWorkReachTheSessionDuringTheInitialPass)
{
    makeService();
    std::vector<Sync::SyncActionStatus> seen;
    service->progressCallback = [&](const Sync::Actions::ProgressData& record) { seen.push_back(record.status); };
    Sync::Actions::ProgressData idle(File::Ptr(), Sync::ACTION_TYPE_CREATE, Sync::ACTION_STATUS_COMPLETED, 100, 0,
                                     Sync::REMOTE_TO_LOCAL);
    service->initialProgressCallback(idle);
    idle.workStarted = true;
    idle.status = Sync::ACTION_STATUS_STARTED;
    service->initialProgressCallback(idle);
    EXPECT_EQ(seen, std::vector<Sync::SyncActionStatus>{Sync::ACTION_STATUS_STARTED});
}

TEST_F(SynchronizationServiceTest, StartTwiceRunsOneThreadAndStopLeavesNothingRunning)
{
    makeService();
    service->start();
    service->start();
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return synceds > 0; }));
    EXPECT_EQ(readies, 1);
    const auto asked = Clock::now();
    service->stop();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
    EXPECT_FALSE(service->running());
    EXPECT_EQ(stoppeds, 1);

    // A new start after stop runs the loop again without loading again.
    const int loadedBefore = loadeds;
    startAndSettle();
    EXPECT_EQ(loadeds, loadedBefore);
    EXPECT_EQ(readies, 2);
}

// The engine runs from its start on, before its thread takes its first step: a caller that asks
// at once (a pause around a change of the settings, the session after a halt) must not find it
// stopped, and start it a second time or never resume it.
TEST_F(SynchronizationServiceTest, AStartedEngineRunsAtOnce)
{
    makeService();
    startAndSettle();
    service->stop();
    ASSERT_FALSE(service->running());
    for (int i = 0; i < 20; ++i) {
        service->start();
        EXPECT_TRUE(service->running()) << "a start read as stopped";
        service->stop();
        EXPECT_FALSE(service->running());
    }
}

// The service ends while the engine's thread, at its start, waits for the local load. That thread
// joins the load thread itself: were the load thread stopped and joined from the end at the same
// time, a join by the engine's thread done between two slices of the end's wait left every later
// slice finding nothing to wait for, and the end logged "Interruption eaten" over and over for
// good. The engine's thread is stopped first; the load is stopped once nothing else waits for it.
TEST_F(SynchronizationServiceTest, AnEndWhileTheEngineWaitsForItsLoadStopsTheEngineFirst)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    makeUpdaters();
    // The load is held at its first read until it is interrupted, and notes whether the engine's
    // thread had ended by then.
    std::atomic<bool> held{false};
    std::atomic<int> stoppedWhenLoadInterrupted{-1};
    spy->beforeRead = [&](const std::string&, const KoviUtils::UnixPath&) {
        if (held.exchange(true))
            return;
        try {
            for (int i = 0; i < 1000; ++i)
                boost::this_thread::sleep(boost::posix_time::milliseconds(10));
        } catch (const boost::thread_interrupted&) {
            stoppedWhenLoadInterrupted = stoppeds.load();
            throw;
        }
    };
    makeService();
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return held.load(); }));
    // With the load held, only the engine's thread reports loading: right before it waits for
    // the load thread.
    std::atomic<int> loadings{0};
    service->loading.connect([&] { ++loadings; });
    service->start();
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return loadings > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = Clock::now();
    service.reset();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(stoppedWhenLoadInterrupted, 1) << "the load was stopped while the engine's thread waited for it";
    spy->beforeRead = nullptr;
}

// Stopping while the engine waits for a slow online storage, in each phase.
TEST_F(SynchronizationServiceTest, StopEndsPromptlyInEveryPhase)
{
    for (int i = 0; i < 20; ++i)
        makeLocalFolder("tree/" + std::to_string(i));
    for (const char* phase : {"remote load", "pass"}) {
        SCOPED_TRACE(phase);
        restart();
        if (phase == std::string("pass"))
            startAndSettle();
        // Every request now waits three seconds before it is answered.
        StorageServer::FaultRule slow;
        slow.kind = StorageServer::FaultKind::Delay;
        slow.delay = std::chrono::milliseconds(3000);
        slow.remaining = -1;
        server.server().faults().add(slow);
        if (phase == std::string("pass"))
            service->markDirty(SyncWorld::storagePath("tree"));
        else
            service->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto asked = Clock::now();
        service->stop();
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(2000));
        EXPECT_FALSE(service->running());
        server.server().faults().clear();
    }
    // Destroyed while the local tree loads: the load thread ends too.
    restart();
    const auto asked = Clock::now();
    service.reset();
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(2000));
}

TEST_F(SynchronizationServiceTest, PaymentRequiredEndsTheThreadAfterItsSignal)
{
    server.server().faults().add([] {
        StorageServer::FaultRule rule;
        rule.kind = StorageServer::FaultKind::Status;
        rule.method = "HEAD";
        rule.status = 402;
        return rule;
    }());
    makeService();
    service->start();
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return stoppeds == 1; }));
    EXPECT_EQ(paymentsRequired, 1);
    EXPECT_EQ(readies, 0);
    // Ended but still held: start does nothing until stop.
    service->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stoppeds, 1);
    service->stop();
    startAndSettle();
    EXPECT_EQ(readies, 1);
}

TEST_F(SynchronizationServiceTest, AFailingInitialPassIsRetriedAfterAPauseNotAtOnce)
{
    makeService();
    // Shared with the slot, and the service itself rather than the fixture's pointer to it: the
    // slot may still run while the fixture destroys the service, after this body has returned
    // and after the fixture has let go of its pointer.
    const auto attempts = std::make_shared<std::atomic<int>>(0);
    SynchronizationService* const running = service.get();
    // The pass fails at its first step each time: a path is dirty and its report throws.
    localUpdater->pushDirty(SyncWorld::storagePath("x"), Sync::UpdateEntry);
    service->loading.connect([attempts, running] {
        if (running->localLoaded() && running->remoteLoaded()) {
            ++*attempts;
            throw KoviException(L"a failing step", 0);
        }
    });
    service->start();
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return *attempts > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(*attempts, 8) << "a pass that fails is not repeated in a busy loop";
    EXPECT_TRUE(service->initialPass());
}

} // namespace
