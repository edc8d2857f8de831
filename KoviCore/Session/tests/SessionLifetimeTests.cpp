// Building and tearing down a core session: the settings it reads with their defaults, the
// request handler it registers for its user, and a teardown that leaves nothing behind.

#include "KoviCore/Session/tests/SessionWorld.h"

#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Drive/MrxCallback.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Security/Token.h"

namespace CoreSessionTests {
namespace {

using Settings = KoviUtils::Settings;

// What a session took from the settings.
struct Taken {
    Sync::SynchronizationService::Settings block;
    std::uint32_t maxUpdateThreads[2];
    std::uint32_t periods[3];
    bool excludeHidden, excludeSystem;
    bool excludesTmp;
    std::int64_t serverOffset;
    std::int32_t requestTimeout;
    std::uint32_t serviceTimeout;
};

Taken taken(const Session& session)
{
    Taken t{};
    t.block = session.syncService()->settings();
    t.maxUpdateThreads[0] = session.localUpdater()->maxThreads;
    t.maxUpdateThreads[1] = session.remoteUpdater()->maxThreads;
    t.periods[0] = session.loginRefreshPeriod();
    t.periods[1] = session.spaceRefreshPeriod();
    t.periods[2] = session.pingWaitPeriod();
    t.excludeHidden = session.fileList()->excludeHidden();
    t.excludeSystem = session.fileList()->excludeSystem();
    t.excludesTmp = session.fileList()->matchesExcluded(L"a.tmp");
    t.serverOffset = session.remoteStorage()->serverOffset;
    t.requestTimeout = session.remoteStorage()->requestTimeout;
    t.serviceTimeout = session.remoteStorageService()->timeout();
    return t;
}

TEST(SessionLifetime, AnEmptyRegistryGivesTheDefaults)
{
    SessionWorld world;
    auto session = world.makeSession();
    const Taken t = taken(*session);

    EXPECT_EQ(t.block.CacheRetainPeriod, 120000u);
    EXPECT_EQ(t.block.SynchronizationPeriod, 5000u);
    EXPECT_EQ(t.block.MinReadChunkSize, 4096u);
    EXPECT_EQ(t.block.MaxSyncThreads, 3u);
    EXPECT_EQ(t.block.InitialAttempts, 3u);
    EXPECT_EQ(t.block.MinRetryTime, 5000u);
    EXPECT_EQ(t.block.MaxRetryTime, 1800000u);
    EXPECT_EQ(t.block.JournalRefreshPeriod, 60000u);
    EXPECT_EQ(t.block.FullUpdateThreshold, 1000u);
    EXPECT_EQ(t.block.DownloadIdlePeriod, 15000u);
    EXPECT_EQ(t.block.CancelRetryTime, 300000u);
    EXPECT_EQ(t.maxUpdateThreads[0], 5u);
    EXPECT_EQ(t.maxUpdateThreads[1], 5u);
    EXPECT_EQ(t.periods[0], 900000u);
    EXPECT_EQ(t.periods[1], 120000u);
    EXPECT_EQ(t.periods[2], 5000u);
    EXPECT_TRUE(t.excludeHidden);
    EXPECT_TRUE(t.excludeSystem);
    EXPECT_FALSE(t.excludesTmp);
    // No saved offset: not known.
    EXPECT_EQ(t.serverOffset, 0);
    EXPECT_EQ(t.requestTimeout, 30000);
    EXPECT_EQ(t.serviceTimeout, 30000u);
    EXPECT_EQ(session->status, Session::SS_OFFLINE);
    EXPECT_FALSE(session->online());
    EXPECT_FALSE(session->wantOnline);
    EXPECT_FALSE(session->hasCheckThread());

    EXPECT_THROW(Settings().LastServerOffset.get(), KoviUtils::Registry::Exception);
    session->remoteStorage()->serverOffset = 123456789;
    session.reset();
    EXPECT_EQ(Settings().LastServerOffset.get(), 123456789u);
}

TEST(SessionLifetime, SettingsReachTheirReceiversAndAnUnreadableOneKeepsItsDefault)
{
    SessionWorld world;
    {
        Settings settings;
        settings.CacheRetainPeriod.set(1);
        settings.SynchronizationPeriod.set(2);
        settings.MinReadChunkSize.set(3);
        // 0 is passed on as it is.
        settings.MaxSyncThreads.set(0);
        settings.InitialAttempts.set(5);
        settings.MinRetryTime.set(6);
        settings.MaxRetryTime.set(7);
        settings.JournalRefreshPeriod.set(8);
        settings.FullUpdateThreshold.set(9);
        settings.MaxUpdateThreads.set(2);
        settings.LoginRefreshPeriod.set(11);
        settings.SpaceRefreshPeriod.set(12);
        settings.PingWaitPeriod.set(13);
        settings.ExcludeHidden.set(false);
        settings.ExcludeSystem.set(false);
        settings.ExcludedExtensions.set(L"a.tmp");
        settings.LastServerOffset.set(4242);
        settings.ConnectionTimeout.set(7000);
        // A value of the wrong type reads as absent.
        KoviUtils::Registry::RegKey key(HKEY_LOCAL_MACHINE, KoviUtils::ProductKeyPath);
        key.setValue<std::wstring>(L"DownloadIdlePeriod", L"soon");
    }
    auto session = world.makeSession();
    const Taken t = taken(*session);

    EXPECT_EQ(t.block.CacheRetainPeriod, 1u);
    EXPECT_EQ(t.block.SynchronizationPeriod, 2u);
    EXPECT_EQ(t.block.MinReadChunkSize, 3u);
    EXPECT_EQ(t.block.MaxSyncThreads, 0u);
    EXPECT_EQ(t.block.InitialAttempts, 5u);
    EXPECT_EQ(t.block.MinRetryTime, 6u);
    EXPECT_EQ(t.block.MaxRetryTime, 7u);
    EXPECT_EQ(t.block.JournalRefreshPeriod, 8u);
    EXPECT_EQ(t.block.FullUpdateThreshold, 9u);
    EXPECT_EQ(t.block.DownloadIdlePeriod, 15000u);
    EXPECT_EQ(t.maxUpdateThreads[0], 2u);
    EXPECT_EQ(t.maxUpdateThreads[1], 2u);
    EXPECT_EQ(t.periods[0], 11u);
    EXPECT_EQ(t.periods[1], 12u);
    EXPECT_EQ(t.periods[2], 13u);
    EXPECT_FALSE(t.excludeHidden);
    EXPECT_FALSE(t.excludeSystem);
    EXPECT_TRUE(t.excludesTmp);
    EXPECT_EQ(t.serverOffset, 4242);
    EXPECT_EQ(t.requestTimeout, 7000);
    EXPECT_EQ(t.serviceTimeout, 7000u);
}

// A step of construction that fails (here: a user the system does not know) passes its failure on.
TEST(SessionLifetime, AFailedConstructionLeavesNoSession)
{
    SessionWorld world;
    EXPECT_THROW(Session::New(L"no-such-user-of-this-system", Platform::Utf8ToWide((world.folder.path() / "l").string()),
                              L"alice", L"secret", world.service->soapUrl(), L"c"),
                 KoviException);
}

// Two users' sessions in one process: each registers its own handler under its own uid, and
// tearing one down (online, its check thread asleep) reports SS_NO_SESSION once, unregisters
// only its own handler and leaves none of its engine objects held by anything.
TEST(SessionLifetime, TeardownLeavesNothingRunningAndTheOtherUserAlone)
{
    const Platform::Identity other = Platform::LookupUser(1);
    if (!other || other->uid == ::geteuid())
        GTEST_SKIP() << "needs a second user (uid 1) in the user database";
    SessionWorld world;
    world.quickSettings();
    auto mine = world.makeSession("mine");
    auto theirs = world.makeSession("theirs", TestServer::alice.password, other->name);
    ASSERT_NE(mine->windowsUid(), theirs->windowsUid());
    EXPECT_EQ(dispatcher()->findHandler(mine->windowsUid()).get(), mine->requestHandler().get());
    EXPECT_EQ(dispatcher()->findHandler(theirs->windowsUid()).get(), theirs->requestHandler().get());

    mine->online(true);
    ASSERT_TRUE(mine->hasCheckThread());
    pumpFor(std::chrono::milliseconds(300));

    const boost::weak_ptr<Sync::SynchronizationService> engine = mine->syncService();
    const boost::weak_ptr<Sync::FileList> list = mine->fileList();
    const boost::weak_ptr<Sync::CachedStorage> cache = mine->cachedStorage();
    const boost::weak_ptr<Sync::RemoteStorageService> soap = mine->remoteStorageService();
    const uid_t uid = mine->windowsUid();
    int noSession = 0;
    mine->connectSessionStatus([&](Status status) { noSession += status == Session::SS_NO_SESSION; });
    mine.reset();

    EXPECT_EQ(noSession, 1);
    EXPECT_TRUE(engine.expired());
    EXPECT_TRUE(list.expired());
    EXPECT_TRUE(cache.expired());
    EXPECT_TRUE(soap.expired());
    EXPECT_FALSE(dispatcher()->findHandler(uid));
    EXPECT_EQ(dispatcher()->findHandler(theirs->windowsUid()).get(), theirs->requestHandler().get());
    // Nothing the dead session queued reaches anyone.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(noSession, 1);
}

// The session's end is the last status it reports, also where the session lives on past its
// owner's release (a call of its own further up the thread holds it, an event call that pumps
// messages): the owner ends the reports first, and what the session reports later, as it stops,
// reaches no one. Heard at its destruction, the end came after the service's shutdown.
TEST(SessionLifetime, TheEndIsTheLastStatusEvenWhereTheSessionLivesOn)
{
    SessionWorld world;
    world.quickSettings();
    auto session = world.makeSession("mine");
    std::vector<Status> heard;
    session->connectSessionStatus([&](Status status) { heard.push_back(status); });
    session->notifyStatus(Session::SS_SYNCING);
    boost::shared_ptr<Session> held = session;
    session->endStatusReports();
    session.reset();
    held->notifyStatus(Session::SS_SYNCED);
    held.reset();
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(heard, (std::vector<Status>{Session::SS_SYNCING, Session::SS_NO_SESSION}));
}

} // namespace
} // namespace CoreSessionTests
