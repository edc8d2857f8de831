// What the layer above asks of a session: files by id and path, the dirty set, cache wishes,
// re-reads and folder pairs with the synchronisation paused around them.

#include "KoviCore/Session/tests/SessionWorld.h"

#include "KoviCore/Session/DriveMapping.h"
#include "KoviCore/Remote/RemoteStorage.h"

#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/SynchronizationService.h"

namespace CoreSessionTests {
namespace {

using Files = std::set<boost::shared_ptr<Sync::File>>;
using Sync::Actions::StateUpdateData;

// Entries made by newFile carry this one stamp as both modification and creation time, so no
// expectation depends on the clock.
const KoviUtils::Timestamp Time = KoviUtils::Timestamp::fromUInt64(133'000'000'000'000'000ull);

// Entries go straight into the session's file list instead of being created on disk and waited
// for, so a test decides exactly which change marks and cache wishes each one has.
class SessionOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = world.makeSession();
        // The dirty set stays empty until the local side is loaded, so tests can only start after
        // that. A fatal failure here makes gtest skip the test body.
        ASSERT_TRUE(pumpUntil([&] { return session->syncService()->localLoaded(); }));
        // Keeps pumping a little longer, so work posted at the end of the load is handled before a
        // test adds its own entries.
        pumpFor(std::chrono::milliseconds(100));
    }
    // Side is the side that knows the entry; the other one still lacks it. The id is "id-" plus
    // the whole path, so docs/a.txt gets id-docs/a.txt. Tests add a folder before what lies in it.
    template <class Side = Sync::Local>
    boost::shared_ptr<Sync::File> newFile(const std::wstring& path, bool directory = false)
    {
        return session->fileList()->add<Side>(L"id-" + path, directory, KoviUtils::UnixPath(path),
                                              Sync::FileList::Modified(Time), Sync::FileList::Created(Time), 10);
    }
    // Known locally with nothing left to carry over.
    static void settled(const boost::shared_ptr<Sync::File>& file)
    {
        // A fresh entry counts as changed, as l.txt shows in the dirty set test. With all three
        // marks cleared, only a cache wish can still make it dirty.
        file->local()->setModifiedChanged(false);
        file->local()->setNameChanged(false);
        file->local()->setParentChanged(false);
    }

    // Declared before the session, so it is destroyed after it: the fixture drops its session
    // while the world it came from still exists.
    SessionWorld world;
    boost::shared_ptr<Session> session;
};

// Two failures are kept apart: EFile::NotExists when the path belongs to the session but names no
// known file, and EStorage::NotExists when it belongs to none of the session's places.
TEST_F(SessionOperations, FilesAreFoundByIdAndByEveryKindOfPath)
{
    newFile(L"docs", true);
    const auto file = newFile(L"docs/a.txt");
    // The cases with X: depend on this letter. Y: stays foreign and serves as the counterexample
    // at the end.
    session->setDriveLetterForTesting(L'X');
    const std::string cache = session->localStorage()->cacheFolder().nativeUtf8();
    const std::string outside = (world.folder.path() / "elsewhere" / "a.txt").string();

    EXPECT_EQ(session->fileById(L"id-docs/a.txt"), file);
    EXPECT_THROW(session->fileById(L"nobody"), Sync::EFile::NotExists);
    EXPECT_EQ(session->rootFile(), session->fileList()->root());

    struct Case {
        std::wstring path;
        bool found;
    };
    // Four spellings lead to the same file: the drive letter in either case, a path without a
    // letter, and the full path below the cache folder. The two missing names lie inside known
    // places, so they fail on the file, not on the storage.
    for (const Case& c : {Case{L"X:\\docs\\a.txt", true}, Case{L"x:\\docs\\a.txt", true},
                          Case{L"docs\\a.txt", true}, Case{Platform::Utf8ToWide(cache + "/docs/a.txt"), true},
                          Case{L"X:\\docs\\missing.txt", false}, Case{Platform::Utf8ToWide(cache + "/missing"), false}}) {
        if (c.found)
            EXPECT_EQ(session->fileByPath(KoviUtils::WindowsPath(c.path)), file) << c.path;
        else
            EXPECT_THROW(session->fileByPath(KoviUtils::WindowsPath(c.path)), Sync::EFile::NotExists) << c.path;
    }
    // Outside the drive, the local root and every folder pair.
    EXPECT_THROW(session->fileByPath(KoviUtils::WindowsPath(Platform::Utf8ToWide(outside))), Sync::EStorage::NotExists);
    // The rest of the path matches a known file, so only the foreign letter can cause this
    // failure.
    EXPECT_THROW(session->fileByPath(KoviUtils::WindowsPath(L"Y:\\docs\\a.txt")), Sync::EStorage::NotExists);
}

// The mapped letter reaches the paths the layer above hands in, and the label the drive's volume
// queries; a refused mapping keeps the label it had.
TEST_F(SessionOperations, MappingTheDriveGivesItsLetterAndLabel)
{
    const auto file = newFile(L"a.txt");
    session->mapDrive(L'Q', L"Online files", std::wstring());
    EXPECT_EQ(session->fileByPath(KoviUtils::WindowsPath(L"Q:\\a.txt")), file);
    EXPECT_EQ(session->remoteStorage()->location, L"Online files");
    // A digit can never be a drive letter, so the refusal does not depend on which drives the
    // machine has in use.
    EXPECT_THROW(session->mapDrive(L'1', L"Other", std::wstring()), EDriveMapping::Exception);
    EXPECT_EQ(session->remoteStorage()->location, L"Online files");
}

// The paired folder lies outside the cache folder, so its disk paths can only be resolved through
// the pair: b.txt in that folder has to come out as Paired/b.txt.
TEST_F(SessionOperations, AFileInAFolderPairIsFoundThroughThePair)
{
    const fs::path folder = world.folder.path() / "paired";
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the pair is created and read.
    std::ofstream(folder / "b.txt") << "b";
    session->createSymbolicLink(KoviUtils::UnixPath(L"Paired"), KoviUtils::WindowsPath(folder.wstring()), true);
    session->updateLocal(session->rootFile(), true);
    const std::wstring inPair = (folder / "b.txt").wstring();
    // The entry can turn up some time after updateLocal returns, so the test pumps until the file
    // list knows it.
    ASSERT_TRUE(pumpUntil([&] {
        return session->fileList()->findState<Sync::Local>(KoviUtils::UnixPath(L"Paired/b.txt")) != nullptr;
    }));
    EXPECT_EQ(session->fileByPath(KoviUtils::WindowsPath(inPair))->localPath(), KoviUtils::UnixPath(L"Paired/b.txt"));
    // The pair claims the path, so the error concerns the file and not the storage.
    EXPECT_THROW(session->fileByPath(KoviUtils::WindowsPath((folder / "none.txt").wstring())), Sync::EFile::NotExists);
}

// Four files cover the cases: a local change, a remote change, a settled file without a cache wish
// and a settled one with it. Only the third is not dirty.
TEST_F(SessionOperations, TheDirtySetHoldsChangesOfBothSidesOnceTheLocalSideIsLoaded)
{
    const auto local = newFile(L"l.txt");
    const auto remote = newFile<Sync::Remote>(L"r.txt");
    // Known locally only, nothing marked and not wanted in the cache: not dirty, but still to be
    // created on the other side.
    const auto quiet = newFile(L"q.txt");
    settled(quiet);
    quiet->local()->setWantsCached(false);
    const auto fill = newFile(L"fill.txt");
    settled(fill);
    fill->local()->setWantsCached(true);
    // Starts with a file that is not dirty, which shows that dirty() replaces the contents of the
    // set instead of adding to them.
    Files files{quiet};
    session->dirty(files);
    EXPECT_EQ(files, (Files{local, remote, fill}));
    EXPECT_TRUE(session->fileDirty(local));
    EXPECT_TRUE(session->fileDirty(fill));
    EXPECT_FALSE(session->fileDirty(quiet));
    EXPECT_FALSE(session->fileDirty(nullptr));

    Files pending{local};
    // Pending is wider than dirty: quiet belongs here too, because the other side does not have it
    // yet.
    session->updatePending(pending);
    EXPECT_EQ(pending, (Files{local, remote, quiet, fill}));
    session->storageUpdatePending(pending);
    EXPECT_EQ(pending, (Files{local, remote, quiet, fill}));
}

// Does without the fixture, whose SetUp waits for the very load this test has to get ahead of.
TEST(SessionOperationsEarly, TheDirtySetIsEmptyBeforeTheLocalSideIsLoaded)
{
    SessionWorld world;
    // A local tree that takes the loader a while to read.
    const fs::path cache = world.folder.path() / "local" / "early" / "root";
    fs::create_directories(cache);
    for (int i = 0; i < 2000; ++i)
        std::ofstream(cache / ("f" + std::to_string(i))) << "x";
    auto session = world.makeSession("early");
    // Seeded with the root, so an empty result shows that the set was cleared and not just left
    // alone.
    Files files{session->rootFile()};
    session->dirty(files);
    // Asked after dirty(), not before: if the load is still unfinished now, it was unfinished
    // during the call as well. If it has finished, the answer proves nothing and the test is
    // skipped.
    if (session->syncService()->localLoaded())
        GTEST_SKIP() << "the local side loaded before the test could ask";
    EXPECT_TRUE(files.empty());
    // Once loaded, the files found locally wait to be uploaded.
    ASSERT_TRUE(pumpUntil([&] { return session->syncService()->localLoaded(); }));
    session->dirty(files);
    // One entry for each file written above; the root itself is not among them.
    EXPECT_EQ(files.size(), 2000u);
}

// Withdrawing a wish holds back only files that had no other reason to be transferred. The
// unchanged file gets the cancelled retry wait, while the changed one keeps its place because its
// change still has to be carried over.
TEST_F(SessionOperations, ClearingACacheWishStopsTheUnchangedFilesBelowAndReportsEachFile)
{
    // Nothing is wanted in the cache unless asked for (the default caches small files).
    session->setCacheDefault(Sync::CACHEDEFAULT_NOCACHE);
    session->applyCacheSettings();
    const auto folder = newFile(L"f", true);
    const auto unchanged = newFile(L"f/u.txt");
    const auto changed = newFile(L"f/c.txt");
    const auto outside = newFile(L"o.txt");
    // The folder and u.txt are settled but c.txt is not, and that difference decides the retry
    // waits at the end.
    settled(folder);
    settled(unchanged);
    // Lets notifications caused by the setup run out before the recorder is connected, so it
    // counts only what the wishes cause.
    pumpFor(std::chrono::milliseconds(100));
    std::vector<std::wstring> reported;
    session->connectLocalStateChanged([&](const StateUpdateData& change) {
        EXPECT_EQ(change.type, Sync::ACTION_TYPE_UPDATE);
        // A cache wish moves nothing, so the old and the new path have to agree.
        EXPECT_EQ(change.oldLocalPath, change.newLocalPath);
        reported.push_back(change.newLocalPath);
    });

    // The wish is set on the folder alone. Both files below inherit it, and o.txt beside the
    // folder does not.
    session->wantCached(folder, true);
    EXPECT_TRUE(session->wantCached(unchanged));
    EXPECT_TRUE(session->wantCached(changed));
    EXPECT_FALSE(session->wantCached(outside));
    EXPECT_EQ(unchanged->minRetryWait(), 0u);
    // The folder itself and the two files below it.
    EXPECT_EQ(reported.size(), 3u);

    reported.clear();
    session->wantCached(folder, false);
    // The order of the reports is not part of the expectation, so they are sorted before
    // comparing.
    std::sort(reported.begin(), reported.end());
    // Reported at once, on this thread.
    EXPECT_EQ(reported, (std::vector<std::wstring>{L"f", L"f/c.txt", L"f/u.txt"}));
    EXPECT_FALSE(session->wantCached(unchanged));
    EXPECT_EQ(unchanged->minRetryWait(), Sync::SynchronizationService::CancelledRetryWait);
    // A folder has no transfer to stop.
    EXPECT_EQ(folder->minRetryWait(), 0u);
    EXPECT_EQ(changed->minRetryWait(), 0u);
    EXPECT_EQ(outside->minRetryWait(), 0u);

    // Inheriting again follows the file list's default.
    session->inheritWantCached(folder, true);
    EXPECT_TRUE(session->inheritWantCached(unchanged));
    EXPECT_FALSE(session->wantCached(nullptr));
    // Without a file there is nothing to set, and the call just has to return.
    session->wantCached(nullptr, true);
}

// Online against the reference service, synchronised once.
class SessionOnlineOperations : public ::testing::Test {
protected:
    // The settings and old.txt have to be in place before the session is made, and wantOnline
    // before it goes online. Waiting for the first SS_SYNCED ensures that both sides know old.txt
    // when a test starts.
    void SetUp() override
    {
        world.quickSettings();
        const fs::path tree = world.service->treeOf(TestServer::alice);
        std::ofstream(tree / "old.txt") << "old";
        session = world.makeSession();
        session->wantOnline = true;
        session->online(true);
        ASSERT_TRUE(pumpUntil([&] { return world.count(Session::SS_SYNCED) > 0; }));
    }

    SessionWorld world;
    boost::shared_ptr<Session> session;
};

TEST_F(SessionOnlineOperations, ARemoteReReadFollowsTheRemotePathDuringALocalRename)
{
    // With the synchronisation running, the rename below could be carried over, and the two paths
    // would no longer differ.
    session->setSyncing(false);
    const auto file = session->fileList()->root()->findFile<Sync::Remote>(KoviUtils::UnixPath(L"old.txt"));
    ASSERT_EQ(file->remote()->size(), 3u);
    // Renamed locally, the rename not carried over yet; meanwhile the remote file grew.
    file->local()->rename(L"new.txt", KoviUtils::Timestamp::now());
    ASSERT_EQ(file->localPath(), KoviUtils::UnixPath(L"new.txt"));
    // Opening the stream truncates the file, so its size goes from 3 bytes to the 14 of the new
    // text.
    std::ofstream(world.service->treeOf(TestServer::alice) / "old.txt") << "longer content";

    // The service knows the file only as old.txt. A re-read under the local name new.txt would not
    // reach it, and the size would stay at 3.
    session->updateRemote(file, false);

    EXPECT_TRUE(pumpUntil([&] { return file->remote()->size() == 14u; }, std::chrono::seconds(5)));
    EXPECT_EQ(file->remotePath(), KoviUtils::UnixPath(L"old.txt"));
    session->loadJournal();
}

TEST_F(SessionOnlineOperations, FolderPairChangesPauseRunningSynchronisationAndRestoreIt)
{
    const fs::path folder = world.folder.path() / "pair";
    fs::create_directories(folder);
    ASSERT_TRUE(session->syncService()->running());
    // Forgets the statuses of the first synchronisation, so an SS_PAUSED counted below comes from
    // the folder pair.
    world.statuses.clear();

    auto link = session->createSymbolicLink(KoviUtils::UnixPath(L"Pair"), KoviUtils::WindowsPath(folder.wstring()), true);
    ASSERT_TRUE(link);
    // The restart may come after the call has returned, hence the wait instead of a direct check.
    EXPECT_TRUE(pumpUntil([&] { return session->syncService()->running(); }, std::chrono::seconds(5)));
    EXPECT_EQ(session->getSymbolicLinks()->list(), Sync::SymbolicLinks::Set{link});
    // Running again does not prove there was a pause; only the recorded status does.
    ASSERT_TRUE(pumpUntil([&] { return world.count(Session::SS_PAUSED) > 0; }));

    // A failure passes on with the synchronisation running again.
    EXPECT_THROW(session->createSymbolicLink(KoviUtils::UnixPath(L"Pair"), KoviUtils::WindowsPath(folder.wstring()), true),
                 Sync::ESymbolicLink::RemoteExist);
    EXPECT_TRUE(pumpUntil([&] { return session->syncService()->running(); }, std::chrono::seconds(5)));

    session->symbolicLinkUnlink(link);
    EXPECT_TRUE(pumpUntil([&] { return session->syncService()->running(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(session->getSymbolicLinks()->list().empty());

    // Stopped, it stays stopped.
    session->setSyncing(false);
    // The path Pair is free again because the first link was removed, so this call succeeds.
    link = session->createSymbolicLink(KoviUtils::UnixPath(L"Pair"), KoviUtils::WindowsPath(folder.wstring()), true);
    EXPECT_FALSE(session->syncService()->running());
    session->symbolicLinkUnlink(link);
    EXPECT_FALSE(session->syncService()->running());
}

} // namespace
} // namespace CoreSessionTests
