// The session's status: the engine's signals and status changes from any thread reach the status
// handler on the service thread, in order; a refused upload (402, 507) halts synchronisation and
// its status outlives the engine's stop.

#include "KoviCore/Session/tests/SessionWorld.h"

#include <thread>

#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Sync/SynchronizationService.h"

namespace CoreSessionTests {
namespace {

TEST(SessionStatus, EngineSignalsAndStatusChangesReachTheHandlerInOrderOnTheServiceThread)
{
    SessionWorld world;
    auto session = world.makeSession();
    // What the local load at construction reports is not the matter here.
    ASSERT_TRUE(pumpUntil([&] { return session->syncService()->localLoaded(); }));
    pumpFor(std::chrono::milliseconds(100));
    world.statuses.clear();

    const std::thread::id serviceThread = std::this_thread::get_id();
    bool elsewhere = false;
    session->connectSessionStatus([&](Status status) {
        world.statuses.push_back(status);
        elsewhere = elsewhere || std::this_thread::get_id() != serviceThread;
    });
    const auto engine = session->syncService();
    std::thread([&] {
        engine->loading();
        engine->syncing();
        engine->synced();
        // Offline: loaded reports offline, stopped nothing.
        engine->loaded();
        engine->stopped();
        session->setStatus(Session::SS_NO_CONNECTION);
    }).join();

    // Stored at once, reported when the service thread gets to its messages.
    EXPECT_EQ(session->status, Session::SS_NO_CONNECTION);
    EXPECT_TRUE(world.statuses.empty());
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(world.statuses, (std::vector<Status>{Session::SS_LOADING, Session::SS_SYNCING, Session::SS_SYNCED,
                                                   Session::SS_OFFLINE, Session::SS_NO_CONNECTION}));
    EXPECT_FALSE(elsewhere);
}

TEST(SessionStatus, WhileOnlineLoadedChangesNothingAndAStopPauses)
{
    SessionWorld world;
    world.quickSettings();
    auto session = world.makeSession();
    session->online(true);
    ASSERT_TRUE(pumpUntil([&] { return world.count(Session::SS_SYNCED) > 0; }));

    session->setSyncing(false);
    std::thread([&] { session->syncService()->loaded(); }).join();
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(world.statuses.back(), Session::SS_PAUSED);
    EXPECT_EQ(session->status, Session::SS_PAUSED);
    EXPECT_TRUE(session->online());
}

// The service refuses an upload: payment required (an unpaid account) or no space (quota used
// up). Transfers and synchronisation stop, the space figures are forgotten and the drive serves
// the cache alone; the session stays online and the status stays through the engine's stop.
TEST(SessionStatus, ARefusedUploadHaltsSynchronisationAndItsStatusStays)
{
    struct Case {
        const char* name;
        void (*refuse)(StorageServer::AccountInfo&);
        Status status;
    };
    const Case cases[] = {
        {"payment required", [](StorageServer::AccountInfo& info) { info.unpaid = true; },
         Session::SS_PAYMENT_REQUIRED},
        {"no space", [](StorageServer::AccountInfo& info) { info.quota = 10; }, Session::SS_NO_SPACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionWorld world;
        world.quickSettings();
        auto session = world.makeSession();
        session->online(true);
        ASSERT_TRUE(pumpUntil([&] { return world.count(Session::SS_SYNCED) > 0; }));

        const auto account = world.service->server().accounts().find(TestServer::alice.name);
        StorageServer::AccountInfo info = account->info();
        c.refuse(info);
        account->setInfo(info);
        fs::create_directories(SessionWorld::localFile(session, ""));
        std::ofstream(SessionWorld::localFile(session, "big.bin")) << std::string(1000, 'x');
        session->syncService()->markDirty(KoviUtils::UnixPath(L"big.bin"));

        ASSERT_TRUE(pumpUntil([&] { return session->status == c.status; }));
        EXPECT_FALSE(session->syncService()->running());
        EXPECT_EQ(session->remoteStorageService()->totalSpace(), 0u);
        EXPECT_FALSE(session->cachedStorage()->isOnline());
        EXPECT_TRUE(session->online());
        EXPECT_TRUE(session->hasCheckThread());

        // The engine's stop has been reported meanwhile; the halt's status is the last word.
        pumpFor(std::chrono::milliseconds(500));
        EXPECT_EQ(session->status, c.status);
        EXPECT_EQ(world.statuses.back(), c.status);
        EXPECT_EQ(world.count(Session::SS_PAUSED), 0u);
    }
}

} // namespace
} // namespace CoreSessionTests
