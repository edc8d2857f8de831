// The session's events: progress, local changes and folder-pair changes reported on engine
// threads reach their handlers on the service thread.

#include "KoviCore/Session/tests/SessionWorld.h"

#include <thread>

#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/SynchronizationService.h"

namespace CoreSessionTests {
namespace {

using Sync::Actions::ProgressData;
using Sync::Actions::StateUpdateData;

// The test's own thread plays the service thread and a short-lived second thread plays the engine.
// Reports from the second thread must wait until the first one pumps its messages, while reports
// made on the service thread itself must arrive before the call returns.
TEST(SessionEvents, EngineReportsReachTheHandlersOnTheServiceThread)
{
    SessionWorld world;
    auto session = world.makeSession();
    ASSERT_TRUE(pumpUntil([&] { return session->syncService()->localLoaded(); }));
    // Lets whatever the first load posted arrive before the handlers are connected, so that it is
    // not counted below.
    pumpFor(std::chrono::milliseconds(100));

    const std::thread::id serviceThread = std::this_thread::get_id();
    // Latches to true once a progress or local-change handler runs on another thread, so a single
    // check at the end covers every delivery of both kinds.
    bool elsewhere = false;
    std::vector<ProgressData> progress;
    std::vector<StateUpdateData> changes;
    int linksChanged = 0;
    session->connectUpdateStorageProgress([&](const ProgressData& record) {
        progress.push_back(record);
        elsewhere = elsewhere || std::this_thread::get_id() != serviceThread;
    });
    session->connectLocalStateChanged([&](const StateUpdateData& change) {
        changes.push_back(change);
        elsewhere = elsewhere || std::this_thread::get_id() != serviceThread;
    });
    session->connectSymbolicLinkChanged([&] { ++linksChanged; });

    const KoviUtils::Timestamp time = KoviUtils::Timestamp::fromUInt64(133'000'000'000'000'000ull);
    const auto file = session->fileList()->add<Sync::Local>(L"id-a", false, KoviUtils::UnixPath(L"a.txt"),
                                                            Sync::FileList::Modified(time),
                                                            Sync::FileList::Created(time), 1000);
    // Entering the file is a change of its own.
    pumpFor(std::chrono::milliseconds(100));
    // Drops the change caused by adding the file. The progress list is not cleared, so the later
    // check that it is empty also demands that adding a file reports no progress.
    changes.clear();
    world.statuses.clear();
    // Joined at once, so all reports are made before this thread pumps again, and the captured
    // references outlive their use.
    std::thread([&] {
        // A download in progress, reported three times before the service thread looks.
        for (std::uint64_t done : {100u, 400u, 900u}) {
            ProgressData record(file, Sync::ACTION_TYPE_UPDATE, Sync::ACTION_STATUS_STARTED, 0, 1000,
                                Sync::REMOTE_TO_LOCAL);
            record.done = done;
            record.workStarted = true;
            session->syncService()->progressCallback(record);
        }
        session->symbolicLinks()->changed();
        session->fileList()->fileChanged(file);
        session->fileList()->fileChanged(session->fileList()->root());
    }).join();
    // join() pumps no messages, so a record here would mean the handler had been called directly
    // on the engine thread.
    EXPECT_TRUE(progress.empty());
    pumpFor(std::chrono::milliseconds(200));

    // Waiting progress reports of one file collapse into the newest: 100 and 400 are superseded,
    // and only the record with 900 is delivered.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].done, 900u);
    EXPECT_EQ(linksChanged, 1);
    // The file's change, not the root's.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, Sync::ACTION_TYPE_UPDATE);
    EXPECT_EQ(changes[0].oldLocalPath, L"a.txt");
    EXPECT_EQ(changes[0].newLocalPath, L"a.txt");

    // On the service thread a report is delivered at once: a completed download is progress
    // and then a local change; a refresh without storage work is a local change alone.
    progress.clear();
    changes.clear();
    ProgressData completed(file, Sync::ACTION_TYPE_UPDATE, Sync::ACTION_STATUS_COMPLETED, 100, 1000,
                           Sync::REMOTE_TO_LOCAL);
    completed.workStarted = true;
    // No pump follows this call, so the checks below hold only if both handlers ran inside it.
    session->syncService()->progressCallback(completed);
    EXPECT_EQ(progress.size(), 1u);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].newLocalPath, L"a.txt");
    ProgressData refresh(file, Sync::ACTION_TYPE_CREATE, Sync::ACTION_STATUS_REFRESH, 0, 0, Sync::UP_TO_DATE);
    session->cachedStorage()->reportProgress(refresh);
    // Still the single record of the completed download; the refresh added none.
    EXPECT_EQ(progress.size(), 1u);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].type, Sync::ACTION_TYPE_CREATE);
    EXPECT_FALSE(elsewhere);
    // The statuses were cleared before the engine thread started, so none of these reports may
    // have changed the session's status.
    EXPECT_TRUE(world.statuses.empty());
}

// Gives each test a loaded session whose local changes are collected in a list. Tests add files
// with newFile() and take the collected changes with arrived(), which pumps first; a report made
// on the service thread can be read from the list directly.
class SessionLocalChanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = world.makeSession();
        ASSERT_TRUE(pumpUntil([&] { return session->syncService()->localLoaded(); }));
        pumpFor(std::chrono::milliseconds(100));
        session->connectLocalStateChanged([&](const StateUpdateData& change) { changes.push_back(change); });
    }
    // Side selects whether the file starts with a local or a remote state. The size starts at 10,
    // so a test must set another value to cause a real change.
    template <class Side>
    boost::shared_ptr<Sync::File> newFile(const std::wstring& name)
    {
        const KoviUtils::Timestamp time = KoviUtils::Timestamp::fromUInt64(133'000'000'000'000'000ull);
        return session->fileList()->add<Side>(L"id-" + name, false, KoviUtils::UnixPath(name),
                                              Sync::FileList::Modified(time), Sync::FileList::Created(time), 10);
    }
    // Lets the posted events arrive and hands them over.
    std::vector<StateUpdateData> arrived()
    {
        pumpFor(std::chrono::milliseconds(100));
        std::vector<StateUpdateData> seen;
        // The swap empties the list, so each call returns only what came since the previous one;
        // calling it and ignoring the result discards the events of a test's preparation.
        seen.swap(changes);
        return seen;
    }

    // Declared before the session pointer, so it is destroyed after that pointer is released.
    SessionWorld world;
    boost::shared_ptr<Session> session;
    std::vector<StateUpdateData> changes;
};

TEST_F(SessionLocalChanges, AChangeOfTheLocalStateIsReportedOnceAndARemoteOneNot)
{
    const auto local = newFile<Sync::Local>(L"l.txt");
    const auto remote = newFile<Sync::Remote>(L"r.txt");
    arrived();

    // Several values set under one write lock: one report after the release.
    {
        auto lock = local->writeLock();
        local->local()->setSize(20);
        local->local()->setReadOnly(true);
    }
    // This change must add nothing: the single report expected below belongs to the local file.
    remote->remote()->setSize(20);
    std::vector<StateUpdateData> seen = arrived();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, Sync::ACTION_TYPE_UPDATE);
    EXPECT_EQ(seen[0].oldLocalPath, L"l.txt");
    EXPECT_EQ(seen[0].newLocalPath, L"l.txt");
    // The event carries the path relative to the storage as well as the full one, which must match
    // the storage's own conversion.
    const std::wstring full = session->localStorage()->ToStoragePath(KoviUtils::UnixPath(L"l.txt"));
    EXPECT_EQ(seen[0].oldLocalFullPath, KoviUtils::UnixPath(full));

    // Taking a lock to look changes nothing.
    { auto lock = local->writeLock(); }
    local->local()->size();
    EXPECT_TRUE(arrived().empty());
}

TEST_F(SessionLocalChanges, ACompletedDownloadOfAFileWithoutLocalPathStillReports)
{
    const auto remote = newFile<Sync::Remote>(L"only-remote.txt");
    arrived();
    ProgressData completed(remote, Sync::ACTION_TYPE_CREATE, Sync::ACTION_STATUS_COMPLETED, 100, 10,
                           Sync::REMOTE_TO_LOCAL);
    completed.workStarted = true;
    session->syncService()->progressCallback(completed);
    // Read without arrived(), since a report made on this thread is delivered before the call
    // returns.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, Sync::ACTION_TYPE_CREATE);
    // The file has only a remote state, so there is no local path to give; the event must still
    // come, with the path left empty.
    EXPECT_TRUE(changes[0].newLocalPath.empty());
}

TEST_F(SessionLocalChanges, ALaterConnectReplacesAndAnEmptyOneSilences)
{
    const auto file = newFile<Sync::Local>(L"c.txt");
    arrived();
    int first = 0;
    int second = 0;
    int links = 0;
    // Replaces the handler connected in SetUp; the next connect replaces this one in turn, so only
    // the last may count.
    session->connectLocalStateChanged([&](const StateUpdateData&) { ++first; });
    session->connectLocalStateChanged([&](const StateUpdateData&) { ++second; });
    session->connectSymbolicLinkChanged([&] { ++links; });
    file->local()->setSize(30);
    session->symbolicLinks()->changed();
    arrived();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(links, 1);

    session->connectLocalStateChanged(Session::LocalStateChangedHandler());
    session->connectSymbolicLinkChanged(Session::SymbolicLinkChangedHandler());
    // 40 differs from the 30 set before, so this is a real change, and the unchanged counts below
    // come from the empty handlers.
    file->local()->setSize(40);
    session->symbolicLinks()->changed();
    arrived();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(links, 1);
}

} // namespace
} // namespace CoreSessionTests
