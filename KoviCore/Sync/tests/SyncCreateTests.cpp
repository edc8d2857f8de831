// Creating files and folders on the other side, in both directions, between a temporary local
// folder and the reference storage service; resuming interrupted transfers; moves.

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "KoviCore/Storage/SideUpdater.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Sync/ActionErrors.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SyncFunctions.h"
#include "KoviCore/Sync/tests/SpyStorage.h"
#include "KoviCore/Sync/tests/SyncWorld.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

namespace {

using namespace SyncTesting;
using Sync::Local;
using Sync::Remote;
namespace Actions = Sync::Actions;

// The two instances of each action, named (a template's comma cannot stand in a test macro).
const auto createUp = &Actions::syncCreateFile<Local, Remote>;
const auto createDown = &Actions::syncCreateFile<Remote, Local>;
const auto createFolderUp = &Actions::syncCreateDirectory<Local, Remote>;
const auto createFolderDown = &Actions::syncCreateDirectory<Remote, Local>;
const auto moveUp = &Actions::syncMoveFile<Local, Remote>;
// A download move begins in a later millisecond than the File's local State last took a place:
// one placed within the move's millisecond reads as placed by the watcher since (a move of the
// user's, which the move leaves be), and the tests place States themselves, without a watcher.
void moveDown(const File::Ptr& file, const Actions::ProgressCallback& progress)
{
    const Timestamp placed = file->local()->moved();
    while (!(placed < Timestamp::now()))
        std::this_thread::yield();
    Actions::syncMoveFile<Remote, Local>(file, progress);
}

struct SyncCreateTest : ::testing::Test, SyncWorld {
    Recorder recorder;

    // The File's action records of that status so far.
    std::ptrdiff_t recordsOf(const File::Ptr& file, Sync::SyncActionStatus status) const
    {
        return std::count_if(recorder.records.begin(), recorder.records.end(),
                             [&](const auto& record) { return record.file == file && record.status == status; });
    }
    // Both sides hold the content at the path, where the File stands in step.
    void expectInStepAt(const File::Ptr& file, const std::string& path, const std::string& content)
    {
        EXPECT_EQ(readFile(localFile(path)), content);
        EXPECT_EQ(readFile(remoteFile(path)), content);
        EXPECT_EQ(file->local()->path(), SyncWorld::storagePath(path));
        EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath(path));
        EXPECT_EQ(file->pathSyncState(), Sync::UP_TO_DATE);
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    }
    // Uploads the File's new local file in the background, the service holding its reply back
    // for `delay`, and waits (10 s at most) until the service holds the file with the time: the
    // upload's outcome goes to `uploaded` once the reply comes or the engine gives up.
    std::future<void> uploadWithLateReply(const File::Ptr& file, const std::string& name, const Timestamp& time,
                                          std::chrono::milliseconds delay, Recorder& uploaded)
    {
        auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PUT", "/" + name);
        rule.delay = delay;
        server.server().faults().add(rule);
        auto upload = std::async(std::launch::async, [this, file, &uploaded] {
            try {
                createUp(file, false, uploaded.callback());
            } catch (...) {
            }
        });
        const auto made = [&] {
            try {
                return others->GetFileProps(SyncWorld::storagePath(name)).getModified() == time;
            } catch (const Sync::EStorage::NotExists&) {
                return false;
            }
        };
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!made() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(made());
        return upload;
    }
    // Uploads the File's new local file with the connection cut after its first MiB, and waits
    // until the service has stored what arrived: a copy without times, which the File records as
    // its own unfinished upload.
    void cutUpload(const File::Ptr& file)
    {
        relay.cutNextUploadAfter(1 << 20);
        EXPECT_ANY_THROW(createUp(file, false, recorder.callback()));
        relay.cutNextUploadAfter(0);
        const KoviUtils::UnixPath path = file->local()->path();
        ASSERT_TRUE(awaitServiceDone());
        journalReadSinceTheCut(file);
        ASSERT_TRUE(remote->GetFileProps(path).getModified().isNull());
        ASSERT_TRUE(Sync::holdsOwnUnfinishedUpload(file->remote()));
    }
    // The File that reads the copy of that id at `path` records it as the engine's own, with no
    // local entry there, and its removal takes the copy off the server.
    void expectRemovedAsOwnCopy(const std::wstring& copyId, const std::string& path)
    {
        const File::Ptr copy = list->lookupId(copyId);
        ASSERT_TRUE(copy);
        EXPECT_TRUE(Sync::leftUnfinishedUpload(copy->remote())) << "the copy is another client's upload";
        Actions::removeLeftUnfinishedUpload(copy);
        EXPECT_FALSE(fs::exists(remoteFile(path))) << "the copy stays";
    }
    // A file in step at data3.txt, renamed to b2.txt by another client and read so, with the local
    // storage behind a spy.
    std::pair<boost::shared_ptr<SpyStorage>, File::Ptr> renamedOnTheServer(const std::string& content)
    {
        const auto spy = boost::make_shared<SpyStorage>(local);
        list = FileList::New(spy, remote);
        writeLocal("data3.txt", content, at(2));
        writeRemote("data3.txt", content, at(2));
        const File::Ptr file = inStep("data3.txt");
        remote->MoveFileObject(SyncWorld::storagePath("data3.txt"), SyncWorld::storagePath("b2.txt"), false,
                               Timestamp(), Timestamp());
        file->remote()->path(SyncWorld::storagePath("b2.txt"), Timestamp::now());
        return {spy, file};
    }
    // As cutUpload, for a File that must know its copy's id. The engine's look right after the
    // cut can come before the service has made the copy (a loaded machine): a read of the copy,
    // which joins it to the File, gives the id then.
    std::wstring cutUploadKnowingTheCopy(const File::Ptr& file, Sync::StateUpdater<Remote>& updater)
    {
        cutUpload(file);
        if (HasFatalFailure())
            return std::wstring();
        if (file->id().empty())
            updater.updatePath(file->remote()->path(), Sync::UpdateEntry);
        EXPECT_FALSE(file->id().empty());
        return file->id();
    }
    // A file in step at `name` that the user renamed to `newName` and wrote `content` into: the
    // File's local State follows the rename, as the watcher's report of it does.
    File::Ptr renamedAndWrittenByTheUser(const std::string& name, const std::string& newName,
                                         const std::string& content, unsigned seed)
    {
        const std::string old = randomBytes(2000, seed);
        writeLocal(name, old, at(2));
        writeRemote(name, old, at(2));
        const File::Ptr file = inStep(name);
        fs::rename(localFile(name), localFile(newName));
        writeLocal(newName, content, at(3));
        file->local()->path(SyncWorld::storagePath(newName), Timestamp::now());
        return file;
    }
};

TEST_F(SyncCreateTest, UploadCreatesTheFileWithItsTimesAndAdoptsTheServerId)
{
    const std::string content = randomBytes(3000000, 1);
    writeLocal("up.bin", content, at(100));
    const File::Ptr file = found<Local>("up.bin");
    ASSERT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);

    // While the data travels the File is free: another thread takes its lock at once.
    bool freeDuringTransfer = false;
    createUp(file, false, [&](const Sync::Actions::ProgressData& record) {
        recorder.records.push_back(record);
        if (record.done != 0 && !freeDuringTransfer)
            freeDuringTransfer = std::async(std::launch::async, [&] {
                                     try {
                                         file->writeLock();
                                         return true;
                                     } catch (const Sync::EFile::Locked&) {
                                         return false;
                                     }
                                 }).get();
    });
    EXPECT_TRUE(freeDuringTransfer);

    EXPECT_EQ(readFile(remoteFile("up.bin")), content);
    const auto props = remote->GetFileProps(SyncWorld::storagePath("up.bin"));
    EXPECT_EQ(props.getModified(), at(100));
    EXPECT_FALSE(props.id.empty());
    EXPECT_EQ(file->id(), props.id);
    EXPECT_EQ(list->findId(props.id), file);
    EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath("up.bin"));
    EXPECT_EQ(file->remote()->modified(), at(100));
    EXPECT_EQ(file->remote()->size(), content.size());
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    EXPECT_EQ(recorder.steps().front(), Sync::ACTION_STATUS_STARTED);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_TRUE(recorder.last().workStarted);
    EXPECT_EQ(recorder.last().direction, Sync::LOCAL_TO_REMOTE);
    EXPECT_EQ(recorder.last().done, content.size());
    EXPECT_EQ(file->failureCount(), 0u);
}

TEST_F(SyncCreateTest, DownloadCreatesTheFileOnlyWhenItsDataIsWanted)
{
    const std::string content = randomBytes(5000, 2);
    writeRemote("down.bin", content, at(200));
    // The local State's time and size take the remote's together: between the two, other
    // threads (told after each release of the File) would see it changed on both sides.
    int conflictsSeen = 0;
    const boost::signals2::scoped_connection watch = list->fileChanged.connect([&](const File::Ptr& changed) {
        conflictsSeen += changed->conflict() ? 1 : 0;
    });

    // Not wanted, not forced, outside every folder pair: the list learns the file, no data moves.
    {
        const File::Ptr file = found<Remote>("down.bin");
        createDown(file, false, recorder.callback());
        EXPECT_FALSE(fs::exists(localFile("down.bin")));
        EXPECT_EQ(file->local()->path(), SyncWorld::storagePath("down.bin"));
        EXPECT_EQ(file->local()->modified(), at(200));
        EXPECT_EQ(file->local()->size(), content.size());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(recorder.last().workStarted);
        file->drop();
    }
    // Forced (the drive or the cache wants it), wanted, or inside a folder pair: the data
    // arrives with its times.
    for (const char* why : {"forced", "wanted", "in a folder pair"}) {
        SCOPED_TRACE(why);
        const bool force = why == std::string("forced");
        recorder.records.clear();
        const File::Ptr file = found<Remote>("down.bin");
        if (why == std::string("wanted"))
            file->local()->setWantsCached(true);
        list->root()->local()->setLinkRoot(why == std::string("in a folder pair"));
        createDown(file, force, recorder.callback());
        EXPECT_EQ(readFile(localFile("down.bin")), content);
        const auto props = local->GetFileProps(SyncWorld::storagePath("down.bin"));
        EXPECT_EQ(props.getModified(), at(200));
        EXPECT_EQ(props.getCreated(), file->remote()->created());
        EXPECT_TRUE(recorder.last().workStarted);
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        file->drop();
        fs::remove(localFile("down.bin"));
    }
    EXPECT_EQ(conflictsSeen, 0);
}

// A cache fill (forced, nothing changed) of a file in step whose local copy is missing: in the
// cache the copy comes again; in a folder pair the user deleted the file, before or after the
// watcher reported it, and the deletion travels to the server instead of the file coming back.
TEST_F(SyncCreateTest, ACacheFillDoesNotBringBackAFileTheUserDeletedInAFolderPair)
{
    const std::string content = randomBytes(4000, 3);
    struct Case {
        const char* name;
        bool pair;
        bool reported;
    };
    for (const Case& c : {Case{"in the cache", false, false}, Case{"in a pair, not reported yet", true, false},
                          Case{"in a pair, reported", true, true}}) {
        SCOPED_TRACE(c.name);
        list->root()->local()->setLinkRoot(c.pair);
        writeLocal("gone.bin", content, at(300));
        writeRemote("gone.bin", content, at(300));
        const File::Ptr file = inStep("gone.bin");
        ASSERT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        fs::remove(localFile("gone.bin"));
        if (c.reported)
            Sync::onLocalEntryGone(file->local());

        recorder.records.clear();
        createDown(file, true, recorder.callback());
        if (!c.pair) {
            EXPECT_EQ(readFile(localFile("gone.bin")), content);
            EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
            file->drop();
            fs::remove(localFile("gone.bin"));
            fs::remove(remoteFile("gone.bin"));
            continue;
        }
        EXPECT_FALSE(fs::exists(localFile("gone.bin")));
        EXPECT_TRUE(recorder.records.empty() || !recorder.last().workStarted);
        if (!c.reported)
            Sync::onLocalEntryGone(file->local());
        ASSERT_TRUE(file->local()->isDeleted());
        Actions::syncDeleteFile<Local, Remote>(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(fs::exists(remoteFile("gone.bin")));
        EXPECT_FALSE(fs::exists(localFile("gone.bin")));
    }
}

// The same the other way: a cache fill of the server (forced, nothing changed) of a file in step
// whose server copy another client deleted, before the engine read the deletion. In a folder pair
// the local copy is not sent up again: the deletion comes down and takes it to the trash.
TEST_F(SyncCreateTest, AnUploadFillDoesNotBringBackAFileAnotherClientDeletedInAFolderPair)
{
    const std::string content = randomBytes(4000, 4);
    list->root()->local()->setLinkRoot(true);
    writeLocal("theirs.bin", content, at(300));
    writeRemote("theirs.bin", content, at(300));
    const File::Ptr file = inStep("theirs.bin");
    ASSERT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    fs::remove(remoteFile("theirs.bin"));

    recorder.records.clear();
    createUp(file, true, recorder.callback());
    EXPECT_FALSE(fs::exists(remoteFile("theirs.bin"))) << "the deleted file was sent up again";
    EXPECT_TRUE(recorder.records.empty() || !recorder.last().workStarted);
    EXPECT_EQ(readFile(localFile("theirs.bin")), content);
}

// A reading that meets an entry at the place where the user's new file is being sent up, before
// the create's reply names the copy (the user has renamed the file meanwhile, so the local name
// tells nothing), takes the entry for the copy where it can be one: still arriving (no times), or
// with the time the create stamps. Another client's write there, with a
// time of its own (the service puts it in place of the copy still arriving and refuses the
// upload), is that client's file, a File of its own, and both contents stay. Taken for the copy,
// it joined the creating File, and one of the two contents later went over the other without a
// conflict.
TEST_F(SyncCreateTest, AnEntryAtACreatesPlaceWithAnotherClientsTimeIsNotItsCopy)
{
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const std::string mine = "the user's new file";
    for (const bool theirs : {false, true}) {
        SCOPED_TRACE(theirs ? "another client's write" : "the create's copy");
        const std::string name = theirs ? "f2.txt" : "f3.txt";
        const std::string renamed = theirs ? "e2.txt" : "e3.txt";
        const UnixPath place = SyncWorld::storagePath(name);
        writeLocal(name, mine, at(60));
        const File::Ptr file = found<Local>(name);
        list->beginCreate(file, place, at(60), mine.size());
        fs::rename(localFile(name), localFile(renamed));
        file->local()->path(SyncWorld::storagePath(renamed), Timestamp::now());
        writeRemote(name, theirs ? "another client's write" : mine, theirs ? at(70) : at(60));
        updater->updatePath(place, Sync::UpdateEntry);
        list->endCreate(file, place);
        const auto entry = list->findState<Remote>(place);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->file() == file, !theirs);
    }
}

TEST_F(SyncCreateTest, NothingToDoAndConflicts)
{
    writeLocal("a.txt", "local", at(10));
    writeRemote("a.txt", "remote", at(20));
    const File::Ptr file = inStep("a.txt");
    ASSERT_EQ(file->modifySyncState(), Sync::CONFLICT) << "different times on the two sides";

    // Both modified: one CONFLICT record, the error, no failure counted, nothing written.
    EXPECT_THROW(createUp(file, false, recorder.callback()),
                 Sync::EActions::BothConflict);
    EXPECT_EQ(recorder.statuses(), std::vector<Sync::SyncActionStatus>{Sync::ACTION_STATUS_CONFLICT});
    EXPECT_FALSE(recorder.last().workStarted);
    EXPECT_EQ(file->failureCount(), 0u);
    EXPECT_EQ(readFile(remoteFile("a.txt")), "remote");

    // Only the destination modified, even forced: nothing happens and nothing is fired; the
    // source not modified and not forced: nothing either.
    recorder.records.clear();
    ASSERT_TRUE(file->resolveModifiedConflict(Sync::RESOLVE_REMOTE));
    ASSERT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL);
    createUp(file, true, recorder.callback());
    createUp(file, false, recorder.callback());
    EXPECT_TRUE(recorder.records.empty());
    EXPECT_EQ(readFile(remoteFile("a.txt")), "remote");
}

TEST_F(SyncCreateTest, FoldersAreCreatedAndAnExistingFolderTakesTheTimes)
{
    makeLocalFolder("docs");
    local->SetFileTimes(SyncWorld::storagePath("docs"), at(30), at(31));
    const File::Ptr up = found<Local>("docs");
    createUp(up, false, recorder.callback());
    const auto props = remote->GetFileProps(SyncWorld::storagePath("docs"));
    EXPECT_TRUE(props.directory);
    EXPECT_EQ(up->id(), props.id);
    EXPECT_EQ(up->remote()->path(), SyncWorld::storagePath("docs"));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);

    // Downloading a folder that exists locally already: its times are set, COMPLETED.
    makeRemoteFolder("pics", at(40));
    makeLocalFolder("pics");
    const File::Ptr down = found<Remote>("pics");
    createFolderDown(down, recorder.callback());
    const auto localProps = local->GetFileProps(SyncWorld::storagePath("pics"));
    EXPECT_EQ(localProps.getModified(), at(40));
    EXPECT_EQ(down->local()->path(), SyncWorld::storagePath("pics"));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);

    // A file of the folder's name on the destination is not adopted as the folder.
    makeRemoteFolder("clash", at(50));
    writeLocal("clash", "a file", at(51));
    const File::Ptr clash = found<Remote>("clash");
    EXPECT_THROW(createFolderDown(clash, recorder.callback()), Sync::EStorage::Exists);
    EXPECT_EQ(readFile(localFile("clash")), "a file");
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
    EXPECT_EQ(clash->failureCount(), 1u);
}

// The user renames a folder while the engine's create of it waits for the server's reply. The
// server's folder stands at the name the create began with, which is no rename of the server's
// meeting the user's: the user's rename is the change to carry over. Taken for two renames, the
// File stayed a conflict of paths, and the two sides never agreed.
TEST_F(SyncCreateTest, AFolderRenamedWhileItsCreateRanTakesTheRenameUpNext)
{
    makeLocalFolder("dir-r");
    const File::Ptr folder = found<Local>("dir-r");
    auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "MKCOL", "/dir-r");
    rule.delay = std::chrono::milliseconds(1000);
    server.server().faults().add(rule);
    auto create = std::async(std::launch::async, [&] { createUp(folder, false, recorder.callback()); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(remoteFile("dir-r")) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(remoteFile("dir-r")));
    fs::rename(localFile("dir-r"), localFile("dir-s"));
    folder->local()->path(SyncWorld::storagePath("dir-s"), Timestamp::now());
    create.get();
    server.server().faults().clear();
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(folder->conflict());
    EXPECT_EQ(folder->pathSyncState(), Sync::LOCAL_TO_REMOTE);

    moveUp(folder, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_TRUE(fs::is_directory(remoteFile("dir-s")));
    EXPECT_FALSE(fs::exists(remoteFile("dir-r")));
    EXPECT_EQ(folder->pathSyncState(), Sync::UP_TO_DATE);
}

// The server refuses an upload (507, no space) at a name where another client's file has
// appeared since the local file was read. The refused upload wrote nothing: the file there, with
// its times, is the other client's. Recorded as the File's own unfinished copy, it stood for this
// File on the server, which then took its content for the user's file's, while the File that
// knows the other client's file by its id was drawn onto a name already held, for good.
TEST_F(SyncCreateTest, ARefusedUploadRecordsNoCopyOfItsOwnWhereAnotherClientsFileStands)
{
    writeLocal("taken.txt", "the user's", at(10));
    const File::Ptr file = found<Local>("taken.txt");
    writeRemote("taken.txt", "another client's", at(20));
    auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Status, "PUT", "/taken.txt");
    rule.status = 507;
    server.server().faults().add(rule);
    EXPECT_ANY_THROW(createUp(file, false, recorder.callback()));
    server.server().faults().clear();
    EXPECT_FALSE(Sync::isOwnUnfinishedUpload(file->remote()));
    EXPECT_FALSE(file->remote()->placedPath());
    EXPECT_EQ(readFile(remoteFile("taken.txt")), "another client's");
}

TEST_F(SyncCreateTest, AFileWithoutItsParentOnBothSidesWaits)
{
    makeLocalFolder("new");
    writeLocal("new/x.txt", "x", at(5));
    found<Local>("new");
    const File::Ptr file = found<Local>("new/x.txt");
    EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EFile::NoParent);
    EXPECT_EQ(recorder.steps(),
              (std::vector<Sync::SyncActionStatus>{Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_FAILED}));
    EXPECT_EQ(file->failureCount(), 0u);
}

// An existing destination is never overwritten: a complete file of another's stays as it is.
TEST_F(SyncCreateTest, AnExistingDestinationWithTimesIsLeftAlone)
{
    writeLocal("taken.txt", "mine", at(10));
    writeRemote("taken.txt", "theirs", at(20));
    const File::Ptr file = found<Local>("taken.txt");
    EXPECT_THROW(createUp(file, false, recorder.callback()),
                 Sync::EStorage::InvalidState);
    EXPECT_EQ(readFile(remoteFile("taken.txt")), "theirs");
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
    EXPECT_EQ(file->failureCount(), 1u);
}

TEST_F(SyncCreateTest, AnInterruptedUploadIsResumedAndOnlyTheRestTravels)
{
    Platform::FakeTickClock ticks(1000);
    const std::string content = randomBytes(4 << 20, 3);
    writeLocal("big.bin", content, at(60));
    const File::Ptr file = found<Local>("big.bin");

    relay.cutNextUploadAfter(1 << 20);
    EXPECT_ANY_THROW(createUp(file, false, recorder.callback()));
    EXPECT_EQ(file->failureCount(), 1u);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
    EXPECT_FALSE(file->remote()->exists()) << "the remote State waits for the whole file";
    // The service finishes with the cut request on its own time.
    ASSERT_TRUE(awaitServiceDone());
    const Sync::Storage::FileProps partial = remote->GetFileProps(SyncWorld::storagePath("big.bin"));
    ASSERT_TRUE(partial.getModified().isNull()) << "an unfinished upload reads as a file without times";
    ASSERT_GT(partial.size, 0u);
    ASSERT_LT(partial.size, content.size());

    ticks.advance(5001);
    journalReadSinceTheCut(file);
    recorder.records.clear();
    relay.resetCounts();
    createUp(file, false, recorder.callback());
    EXPECT_EQ(readFile(remoteFile("big.bin")), content);
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("big.bin")).getModified(), at(60));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    // While the rest travels the progress counts the part that was there.
    const auto during = std::find_if(recorder.records.begin(), recorder.records.end(),
                                     [](const auto& r) { return r.done != 0; });
    ASSERT_NE(during, recorder.records.end());
    EXPECT_EQ(during->total, content.size());
    EXPECT_GE(during->done, partial.size);
    EXPECT_EQ(file->failureCount(), 0u);
    // The rest, a signature of the whole and a delta that only refers to what is there.
    EXPECT_LT(relay.sent(), content.size() - partial.size + content.size() / 20);
}

// Another client writes over a resumed upload right after its patch, within the same second:
// only the size tells. The resume must not take that copy for its own, or the other client's
// content would be carried neither way (as for an update's patch).
TEST_F(SyncCreateTest, AWriteOverAResumedUploadRightAfterItsPatchIsTheServersChange)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    Platform::FakeTickClock ticks(1000);
    const std::string content = randomBytes(2 << 20, 7);
    writeLocal("big.bin", content, at(60));
    const File::Ptr file = found<Local>("big.bin");
    relay.cutNextUploadAfter(1 << 20);
    EXPECT_ANY_THROW(createUp(file, false, recorder.callback()));
    // The service finishes with the cut request on its own time.
    ASSERT_TRUE(awaitServiceDone());
    const std::uint64_t partial = remote->GetFileProps(SyncWorld::storagePath("big.bin")).size;
    ASSERT_GT(partial, 0u);

    const std::string theirs = "another client's content";
    bool wrote = false;
    spy->beforeRead = [&](const std::string& kind, const UnixPath& path) {
        std::error_code error;
        if (wrote || kind != "entry" || !(path == SyncWorld::storagePath("big.bin")) ||
            fs::file_size(remoteFile("big.bin"), error) != content.size() || readFile(remoteFile("big.bin")) != content)
            return;
        wrote = true;
        rewriteRemote("big.bin", theirs, at(60));
    };
    ticks.advance(5001);
    journalReadSinceTheCut(file);
    createUp(file, false, recorder.callback());
    spy->beforeRead = nullptr;
    ASSERT_TRUE(wrote);
    EXPECT_EQ(readFile(remoteFile("big.bin")), theirs);
    EXPECT_EQ(file->remote()->size(), theirs.size());
    EXPECT_FALSE(file->conflict());
    EXPECT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL) << "the other client's content travels";
}

// Another client renames the unfinished copy of the user's new file on the server: the copy an
// upload cut short left, before the engine resumes it or while the resume is on its way (its
// writes then find nothing), or the new upload's file itself while its body arrives (the server
// keeps the body in the moved file, without times, and refuses the upload). No reply named the
// copy's id. The engine must still know the renamed copy for its own: it learns the id from a
// look at the copy (right after the cut, or the resume's), or the journal's entry of the move
// names the place where the File records the copy (also where the looks after the refusal failed,
// and told nothing of the name). Its record then follows the rename, the copy
// that left the File's place is removed (no attempt resumes it there) and the user's file goes
// up under the user's name, once. Taken for another client's upload still arriving, the renamed
// copy stayed on the server for good, neither downloaded nor removed. So too where an earlier
// upload under another name was cut, and the user renamed the file before the new upload: that
// upload removed the earlier copy, and the File, which kept the removed copy's id, did not take
// the new copy's from the journal's move.
TEST_F(SyncCreateTest, AnUnfinishedUploadAnotherClientRenamesIsRemovedAndTheFileGoesUpAgain)
{
    enum class When { BeforeTheResume, DuringTheResume, WhileTheBodyArrives, WhileTheBodyArrivesLooksFailing };
    const struct {
        When when;
        const char* name;
        const char* renamed;
        const char* what;
        // The local file's name when an earlier upload of it was cut, before the user renamed it.
        const char* earlier = nullptr;
    } cases[] = {
        {When::BeforeTheResume, "a1.txt", "a2.txt", "renamed before the resume"},
        {When::DuringTheResume, "b1.txt", "b2.txt", "renamed during the resume, the look after the cut failed"},
        {When::WhileTheBodyArrives, "c1.txt", "c2.txt", "renamed while the new upload's body arrives"},
        {When::WhileTheBodyArrivesLooksFailing, "d1.txt", "d2.txt",
         "renamed while the body arrives, the looks after the refusal failed"},
        {When::WhileTheBodyArrives, "e1.txt", "e2.txt",
         "renamed while the body arrives, an earlier copy under the old local name removed", "e0.txt"},
    };
    Platform::FakeTickClock ticks(1000);
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    unsigned seed = 21;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = randomBytes(4 << 20, ++seed);
        writeLocal(c.earlier ? c.earlier : c.name, content, at(60));
        const File::Ptr file = found<Local>(c.earlier ? c.earlier : c.name);
        if (c.earlier) {
            cutUploadKnowingTheCopy(file, *updater);
            ASSERT_FALSE(HasFatalFailure());
            fs::rename(localFile(c.earlier), localFile(c.name));
            file->local()->path(SyncWorld::storagePath(c.name), Timestamp::now());
            ticks.advance(600000);
        }
        bool renamed = false;
        const auto rename = [&] {
            renamed = true;
            others->MoveFileObject(SyncWorld::storagePath(c.name), SyncWorld::storagePath(c.renamed), false, {}, {});
        };
        switch (c.when) {
        case When::BeforeTheResume:
            cutUploadKnowingTheCopy(file, *updater);
            ASSERT_FALSE(HasFatalFailure());
            rename();
            break;
        case When::DuringTheResume: {
            StorageServer::FaultRule look;
            look.method = "PROPFIND";
            look.status = 503;
            look.clientId = "client-sync-test";
            server.server().faults().add(look);
            cutUpload(file);
            ASSERT_FALSE(HasFatalFailure());
            spy->beforeOpen = [&](const KoviUtils::UnixPath&, DWORD disposition) {
                if (disposition == OPEN_EXISTING && !renamed)
                    rename();
            };
            // Past the wait of a create whose reply may have been lost, too: the cut can come
            // after the whole body has left, and no journal is read here.
            ticks.advance(180000);
            EXPECT_ANY_THROW(createUp(file, false, recorder.callback()));
            spy->beforeOpen = nullptr;
            break;
        }
        case When::WhileTheBodyArrives:
        case When::WhileTheBodyArrivesLooksFailing:
            EXPECT_ANY_THROW(createUp(file, false, [&](const Sync::Actions::ProgressData& record) {
                if (renamed || record.done == 0)
                    return;
                // The service makes the file when the request's head arrives.
                for (int i = 0; i < 100 && !fs::exists(remoteFile(c.name)); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                rename();
                if (c.when == When::WhileTheBodyArrivesLooksFailing) {
                    StorageServer::FaultRule look;
                    look.method = "PROPFIND";
                    look.status = 502;
                    look.remaining = -1;
                    look.clientId = "client-sync-test";
                    server.server().faults().add(look);
                }
            }));
            server.server().faults().clear();
            break;
        }
        ASSERT_TRUE(renamed);
        ASSERT_TRUE(fs::exists(remoteFile(c.renamed)));
        ASSERT_TRUE(remote->GetFileProps(SyncWorld::storagePath(c.renamed)).getModified().isNull());
        // The rename as the engine reads it: the copy by its id at the new name, or the journal.
        if (c.when == When::WhileTheBodyArrives || c.when == When::WhileTheBodyArrivesLooksFailing)
            updater->updateJournal(soap->GetJournal(Timestamp()));
        else
            updater->updatePath(SyncWorld::storagePath(c.renamed), Sync::UpdateEntry);

        ticks.advance(600000);
        EXPECT_NO_THROW(createUp(file, false, recorder.callback()));
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(fs::exists(remoteFile(c.renamed))) << "the renamed copy stays";
        EXPECT_TRUE(readFile(remoteFile(c.name)) == content);
        EXPECT_FALSE(list->findState<Remote>(SyncWorld::storagePath(c.renamed)));
        if (c.earlier) {
            EXPECT_FALSE(fs::exists(remoteFile(c.earlier)));
        }
    }
}

// Another client renames the folder of the user's new file in letter case only while the upload's
// body arrives: the server keeps the body in the moved file, without times, and refuses the upload,
// and the look after the refusal finds that copy at the upload's own name, since the server finds
// names in any letter case. The copy is the upload's own: once the user deletes the file, its
// deletion removes the copy, and a file the user keeps goes up in its place. Taken for another
// client's upload still arriving, the copy was no record of the File's, which went with the user's
// deletion, and the copy stayed on the server for good, neither downloaded nor removed.
TEST_F(SyncCreateTest, AnUploadsCopyWhoseFolderIsRenamedInLetterCaseWhileTheBodyArrivesStaysTheFilesOwn)
{
    Platform::FakeTickClock ticks(1000);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const struct {
        bool userDeletes;
        // The engine reads the renamed folder before the refusal comes, the copy joined to the File
        // under the folder's new spelling.
        bool readWhileTheBodyArrives;
        const char* folder;
        const char* renamed;
    } cases[] = {
        {true, false, "dir-notes", "Dir-notes"},
        {true, true, "dir-a", "Dir-A"},
        {false, false, "dir-e", "DIR-E"},
    };
    unsigned seed = 41;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.userDeletes ? "the user deletes the file" : "the user keeps the file")
                     + (c.readWhileTheBodyArrives ? ", the folder read while the body arrives" : ""));
        makeLocalFolder(c.folder);
        makeRemoteFolder(c.folder, at(5));
        inStep(c.folder);
        const std::string name = std::string(c.folder) + "/c1.txt";
        const std::string moved = std::string(c.renamed) + "/c1.txt";
        const std::string content = randomBytes(4 << 20, ++seed);
        writeLocal(name, content, at(60));
        const File::Ptr file = found<Local>(name);
        bool renamed = false;
        EXPECT_ANY_THROW(createUp(file, false, [&](const Sync::Actions::ProgressData& record) {
            if (renamed || record.done == 0)
                return;
            // The service makes the file when the request's head arrives.
            for (int i = 0; i < 100 && !fs::exists(remoteFile(name)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            renamed = true;
            others->MoveFileObject(SyncWorld::storagePath(c.folder), SyncWorld::storagePath(c.renamed), false, {}, {});
            if (c.readWhileTheBodyArrives)
                updater->updatePath(SyncWorld::storagePath(c.renamed), Sync::UpdateEntry | Sync::UpdateListing);
        }));
        ASSERT_TRUE(renamed);
        ASSERT_TRUE(remote->GetFileProps(SyncWorld::storagePath(moved)).getModified().isNull());

        // The engine reads the renamed folder; the copy joins the File by the local file's place.
        updater->updatePath(SyncWorld::storagePath(c.renamed), Sync::UpdateEntry | Sync::UpdateListing);
        ticks.advance(600000);
        if (c.userDeletes) {
            fs::remove(localFile(name));
            file->local()->setDeleted(Timestamp::now());
            list->purge();
            Actions::syncDeleteFile<Local, Remote>(file, recorder.callback());
            EXPECT_FALSE(fs::exists(remoteFile(moved))) << "the copy stays on the server";
        } else {
            createUp(file, false, recorder.callback());
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
            EXPECT_TRUE(readFile(remoteFile(moved)) == content);
            EXPECT_FALSE(file->remote()->modified().isNull());
        }
    }
}

// The same, with a stop while the look after the refusal waits for its answer: the copy stays on
// record as the File's own, as after a look that fails. Unrecorded, the File of the file the user
// then deleted had neither side, and the copy stayed on the server for good.
TEST_F(SyncCreateTest, AStopInTheLookAfterAnUploadRefusedForItsFoldersRenameKeepsTheCopyOnRecord)
{
    Platform::FakeTickClock ticks(1000);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    makeLocalFolder("dir-s");
    makeRemoteFolder("dir-s", at(5));
    inStep("dir-s");
    const std::string name = "dir-s/c1.txt";
    const std::string moved = "Dir-S/c1.txt";
    writeLocal(name, randomBytes(4 << 20, 45), at(60));
    const File::Ptr file = found<Local>(name);
    bool renamed = false;
    boost::thread worker([&] {
        try {
            createUp(file, false, [&](const Sync::Actions::ProgressData& record) {
                if (renamed || record.done == 0)
                    return;
                for (int i = 0; i < 100 && !fs::exists(remoteFile(name)); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                renamed = true;
                others->MoveFileObject(SyncWorld::storagePath("dir-s"), SyncWorld::storagePath("Dir-S"), false, {}, {});
                // The look after the refusal waits.
                auto look = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PROPFIND", "/" + name);
                look.clientId = Platform::WideToUtf8(ClientId);
                look.delay = std::chrono::milliseconds(5000);
                server.server().faults().add(look);
            });
        } catch (...) {
        }
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(renamed && server.server().faults().size() == 0) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool looking = renamed && server.server().faults().size() == 0;
    worker.interrupt();
    worker.join();
    server.server().faults().clear();
    ASSERT_TRUE(looking);
    ASSERT_TRUE(remote->GetFileProps(SyncWorld::storagePath(moved)).getModified().isNull());

    EXPECT_TRUE(Sync::holdsOwnUnfinishedUpload(file->remote()));
    updater->updatePath(SyncWorld::storagePath("Dir-S"), Sync::UpdateEntry | Sync::UpdateListing);
    ticks.advance(600000);
    fs::remove(localFile(name));
    file->local()->setDeleted(Timestamp::now());
    list->purge();
    Actions::syncDeleteFile<Local, Remote>(file, recorder.callback());
    EXPECT_FALSE(fs::exists(remoteFile(moved))) << "the copy stays on the server";
}

// The File knows the id of its unfinished copy (see above), so the copy's disappearance reads as
// a deletion on the server. Another client deletes the copy: the user's file, which the copy
// never held, is not taken to the trash; the deletion is refused and the file goes up again, once
// the journal has told what became of the copy (read gone, it may have been moved).
TEST_F(SyncCreateTest, AnotherClientsDeletionOfAnUnfinishedUploadLeavesTheUsersFile)
{
    Platform::FakeTickClock ticks(1000);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const std::string content = randomBytes(4 << 20, 23);
    writeLocal("d1.txt", content, at(60));
    const File::Ptr file = found<Local>("d1.txt");
    ASSERT_FALSE(cutUploadKnowingTheCopy(file, *updater).empty());

    others->DeleteFileObject(SyncWorld::storagePath("d1.txt"), {});
    updater->updatePath(SyncWorld::storagePath("d1.txt"), Sync::UpdateEntry);
    Actions::syncDeleteFile<Remote, Local>(file, recorder.callback());
    EXPECT_TRUE(readFile(localFile("d1.txt")) == content);
    EXPECT_EQ(trashed(), "");
    ticks.advance(600000);
    EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EActions::NotRunnable);

    updater->updateJournal(soap->GetJournal(Timestamp()));
    Actions::syncDeleteFile<Remote, Local>(file, recorder.callback());
    EXPECT_EQ(trashed(), "");
    ticks.advance(600000);
    createUp(file, false, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_TRUE(readFile(remoteFile("d1.txt")) == content);
    EXPECT_TRUE(readFile(localFile("d1.txt")) == content);
}

// Another client moves the copy a cut upload left before the engine has read that move, while the
// user renames the file or leaves it in place. The copy is missing where the File recorded it:
// the record stays, and the new upload waits, until the journal has told where the copy went;
// found there, the copy is removed. Dropped at once (or written anew at its old place), the record
// left the moved copy to nobody: the File took the new upload's id, the journal's move matched no
// File, and the copy stayed on the server for good as another client's upload still arriving. A
// copy the journal never accounts for holds the upload no longer than the wait's bound. The File
// may never have learned the copy's id (the copy moved while its body arrived, and the look after
// the failed upload found nothing): the journal's move away from the record's place tells it.
TEST_F(SyncCreateTest, AnUnfinishedCopyMovedAwayBeforeTheJournalToldIsFoundThereAndRemoved)
{
    Platform::FakeTickClock ticks(1000);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const struct {
        bool journalRead;
        bool idKnown;
        const char* name;
        const char* renamed;
        const char* moved;
    } cases[] = {
        {true, true, "f0.txt", "b2.txt", "data1.txt"},
        {true, true, "a0.txt", "a0.txt", "c1.txt"},
        {false, true, "f1.txt", "b3.txt", "data2.txt"},
        {true, false, "f2.txt", "b4.txt", "data3.txt"},
        {true, false, "a1.txt", "a1.txt", "c2.txt"},
    };
    unsigned seed = 31;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.journalRead ? ", the journal tells the move" : ", no journal read")
                     + (c.idKnown ? "" : ", the copy's id unknown"));
        const bool inPlace = c.name == std::string(c.renamed);
        const std::string content = randomBytes(4 << 20, ++seed);
        writeLocal(c.name, content, at(60));
        const File::Ptr file = found<Local>(c.name);
        const std::wstring copyId = cutUploadKnowingTheCopy(file, *updater);
        ASSERT_FALSE(copyId.empty());
        if (!c.idKnown)
            file->setId(std::wstring());

        if (!inPlace) {
            fs::rename(localFile(c.name), localFile(c.renamed));
            file->local()->path(SyncWorld::storagePath(c.renamed), Timestamp::now());
        }
        others->MoveFileObject(SyncWorld::storagePath(c.name), SyncWorld::storagePath(c.moved), false, {}, {});

        ticks.advance(600000);
        EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EActions::NotRunnable);
        EXPECT_TRUE(Sync::holdsOwnUnfinishedUpload(file->remote()));
        EXPECT_EQ(file->id(), c.idKnown ? copyId : std::wstring());
        EXPECT_FALSE(file->canRetry());
        if (!inPlace) {
            EXPECT_FALSE(fs::exists(remoteFile(c.renamed)));
        }

        if (c.journalRead) {
            updater->updateJournal(soap->GetJournal(Timestamp()));
            EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath(c.moved));
        }
        ticks.advance(600000);
        createUp(file, false, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_TRUE(readFile(remoteFile(c.renamed)) == content);
        if (!inPlace) {
            EXPECT_FALSE(fs::exists(remoteFile(c.name)));
        }
        EXPECT_EQ(fs::exists(remoteFile(c.moved)), !c.journalRead);
        EXPECT_NE(file->id(), copyId);
    }
}

// A listing reads the copy a cut upload left as gone before the journal has told that another
// client moved it, by itself or with its folder. The refused deletion (and, for the folder, the
// refused deletion of the folder, which forgets the folder's server side) keeps the copy's id and
// record, and the new upload waits; the journal's move then brings the copy to the File by its id,
// and it is removed where it went. The refusal used to give the id up (and the folder's the
// record): the upload made the file anew, and the moved copy stayed on the server for good, a file
// without times that nothing downloads or removes.
TEST_F(SyncCreateTest, AnUnfinishedCopyReadAsGoneBeforeItsMoveWasToldIsRemovedWhereItWent)
{
    Platform::FakeTickClock ticks(1000);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const struct {
        const char* folder;
        const char* name;
        const char* gone;
        const char* movedTo;
        const char* copyThere;
    } cases[] = {
        {"", "g1.txt", "g1.txt", "h1.txt", "h1.txt"},
        {"dir-notes", "dir-notes/d1.txt", "dir-notes", "dir-b", "dir-b/d1.txt"},
    };
    unsigned seed = 51;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool inFolder = *c.folder != '\0';
        File::Ptr folder;
        if (inFolder) {
            makeLocalFolder(c.folder);
            folder = found<Local>(c.folder);
            createFolderUp(folder, recorder.callback());
        }
        const std::string content = randomBytes(4 << 20, ++seed);
        writeLocal(c.name, content, at(60));
        const File::Ptr file = found<Local>(c.name);
        const std::wstring copyId = cutUploadKnowingTheCopy(file, *updater);
        ASSERT_FALSE(copyId.empty());

        others->MoveFileObject(SyncWorld::storagePath(c.gone), SyncWorld::storagePath(c.movedTo), false, {}, {});
        updater->updatePath(SyncWorld::storagePath(c.gone), Sync::UpdateEntry);
        ASSERT_TRUE(file->remote()->isDeleted());
        // The deletion pass: the entries of a folder before the folder.
        Actions::syncDeleteFile<Remote, Local>(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
        if (inFolder) {
            Actions::syncDeleteFile<Remote, Local>(folder, recorder.callback());
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
            createFolderUp(folder, recorder.callback());
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        }
        EXPECT_EQ(file->id(), copyId);
        ticks.advance(600000);
        EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EActions::NotRunnable);
        EXPECT_FALSE(fs::exists(remoteFile(c.name)));

        updater->updateJournal(soap->GetJournal(Timestamp()));
        EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath(c.copyThere));
        ticks.advance(600000);
        createUp(file, false, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_TRUE(readFile(remoteFile(c.name)) == content);
        EXPECT_FALSE(fs::exists(remoteFile(c.copyThere))) << "the moved copy stays";
        EXPECT_TRUE(readFile(localFile(c.name)) == content);
        EXPECT_EQ(trashed(), "");
    }
}

// Another client moves the copy a cut upload left, whose id the File knows, and an entry takes the
// copy's place before the engine has read that move: another client's new file there, which a
// listing reads (the File gives the copy's id up and pairs with that file), or the File's own new
// upload, which looked for the copy just before the move and then wrote a new file there. The
// journal's move of the copy then still finds it the engine's own, and it is removed where it
// went. It used to match no File: the copy read as another client's upload still arriving, and
// stayed on the server for good.
TEST_F(SyncCreateTest, AnUnfinishedCopyMovedAwayWhileAnotherEntryTookItsPlaceIsRemovedWhereItWent)
{
    Platform::FakeTickClock ticks(1000);
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const struct {
        bool ownUpload;
        const char* name;
        const char* movedTo;
    } cases[] = {
        {false, "a2.txt", "c2.txt"},
        {true, "b2.txt", "d2.txt"},
    };
    unsigned seed = 61;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ownUpload ? "the File's own new upload" : "another client's new file");
        const std::string content = randomBytes(4 << 20, ++seed);
        writeLocal(c.name, content, at(60));
        const File::Ptr file = found<Local>(c.name);
        const std::wstring copyId = cutUploadKnowingTheCopy(file, *updater);
        ASSERT_FALSE(copyId.empty());
        const auto move = [&] {
            others->MoveFileObject(SyncWorld::storagePath(c.name), SyncWorld::storagePath(c.movedTo), false, {}, {});
        };

        if (c.ownUpload) {
            bool moved = false;
            spy->beforeOpen = [&](const KoviUtils::UnixPath& path, DWORD disposition) {
                if (!moved && disposition == CREATE_NEW && path == SyncWorld::storagePath(c.name)) {
                    moved = true;
                    move();
                }
            };
            ticks.advance(600000);
            createUp(file, false, recorder.callback());
            spy->beforeOpen = nullptr;
            ASSERT_TRUE(moved);
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
            EXPECT_TRUE(readFile(remoteFile(c.name)) == content);
        } else {
            move();
            writeRemote(c.name, "another client's new file", at(70));
            updater->updatePath(SyncWorld::storagePath(c.name), Sync::UpdateEntry);
            Actions::syncDeleteFile<Remote, Local>(file, recorder.callback());
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);
        }
        EXPECT_NE(file->id(), copyId);

        updater->updateJournal(soap->GetJournal(Timestamp()));
        const File::Ptr copy = list->lookupId(copyId);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->remote()->path(), SyncWorld::storagePath(c.movedTo));
        EXPECT_TRUE(Sync::leftUnfinishedUpload(copy->remote())) << "the moved copy is another client's upload";
        Actions::removeLeftUnfinishedUpload(copy);
        EXPECT_FALSE(fs::exists(remoteFile(c.movedTo))) << "the moved copy stays";
        EXPECT_TRUE(readFile(localFile(c.name)) == content);
    }
}

// The removal of a copy no attempt will finish looks at it first; another client's write over it
// can land between that look and the deletion. The deletion carries the copy's placeholder time
// as its precondition: the other client's file stays, and the File gives up its record.
TEST_F(SyncCreateTest, AWriteOverALeftUnfinishedCopyJustBeforeItsRemovalStays)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const std::string content = randomBytes(4 << 20, 41);
    writeLocal("c1.txt", content, at(60));
    const File::Ptr file = found<Local>("c1.txt");
    cutUpload(file);
    ASSERT_FALSE(HasFatalFailure());

    fs::rename(localFile("c1.txt"), localFile("e1.txt"));
    file->local()->path(SyncWorld::storagePath("e1.txt"), Timestamp::now());
    const std::string theirs = "written over the copy elsewhere";
    bool written = false;
    spy->beforeDelete = [&](const KoviUtils::UnixPath& path) {
        if (written || !(path == SyncWorld::storagePath("c1.txt")))
            return;
        written = true;
        const auto over = others->OpenFileObject(path, FILE_ALL_ACCESS, FILE_SHARE_READ, OPEN_EXISTING,
                                                 Sync::PosixReadOnlyNone, at(70), {});
        over->Write(0, theirs.size(), theirs.data());
    };
    EXPECT_FALSE(Actions::removeLeftUnfinishedUpload(file));
    ASSERT_TRUE(written);
    ASSERT_TRUE(fs::exists(remoteFile("c1.txt")));
    EXPECT_EQ(readFile(remoteFile("c1.txt")).substr(0, theirs.size()), theirs);
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("c1.txt")).getModified(), at(70));
    EXPECT_FALSE(Sync::holdsOwnUnfinishedUpload(file->remote()));
}

// Another client moves the copy a cut upload left between the removal's look at it and its
// deletion, which the server answers as done (there is nothing at the place). The journal's move
// of the copy then still finds it the engine's own, and it is removed where it went. It used to
// match no File: the copy read as another client's upload still arriving, and stayed on the
// server for good.
TEST_F(SyncCreateTest, AnUnfinishedCopyMovedAwayJustBeforeItsRemovalIsRemovedWhereItWent)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const std::string content = randomBytes(4 << 20, 44);
    writeLocal("d3.txt", content, at(60));
    const File::Ptr file = found<Local>("d3.txt");
    const std::wstring copyId = cutUploadKnowingTheCopy(file, *updater);
    ASSERT_FALSE(copyId.empty());
    fs::rename(localFile("d3.txt"), localFile("e3.txt"));
    file->local()->path(SyncWorld::storagePath("e3.txt"), Timestamp::now());
    const Timestamp before = Timestamp::now();
    bool moved = false;
    spy->beforeDelete = [&](const KoviUtils::UnixPath& path) {
        if (moved || !(path == SyncWorld::storagePath("d3.txt")))
            return;
        moved = true;
        others->MoveFileObject(path, SyncWorld::storagePath("a1.txt"), false, {}, {});
    };
    Actions::removeLeftUnfinishedUpload(file);
    spy->beforeDelete = nullptr;
    ASSERT_TRUE(moved);
    ASSERT_TRUE(fs::exists(remoteFile("a1.txt")));

    updater->updateJournal(soap->GetJournal(before));
    expectRemovedAsOwnCopy(copyId, "a1.txt");
}

// The File's record of its cut copy may stand elsewhere than the copy: another client moved the
// folder the engine knew away and made a new one of its name, into which the upload wrote by its
// path, and the journal's move of the known folder took the record along. There the copy is
// missing, the File's wait for word of a move is spent, and its new upload gives the copy's id up.
// No journal's move names the copy, which never moved: read where it is, it is the engine's own
// all the same, and removed. It used to read as another client's upload still arriving, which
// nothing finishes or removes.
TEST_F(SyncCreateTest, ACutCopyWhoseRecordStoodElsewhereIsRemovedWhereItIsRead)
{
    Platform::FakeTickClock ticks(1000);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const std::string content = randomBytes(4 << 20, 45);
    writeLocal("notes1.txt", content, at(60));
    const File::Ptr file = found<Local>("notes1.txt");
    const std::wstring copyId = cutUploadKnowingTheCopy(file, *updater);
    ASSERT_FALSE(copyId.empty());
    // (As a move of a folder above would leave both sides: the record and the local file elsewhere.)
    fs::rename(localFile("notes1.txt"), localFile("data3.txt"));
    file->local()->path(SyncWorld::storagePath("data3.txt"), Timestamp::now());
    file->remote()->path(SyncWorld::storagePath("data3.txt"), Timestamp::now());

    ticks.advance(600000);
    EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EActions::NotRunnable);
    ticks.advance(600000);
    createUp(file, false, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_TRUE(readFile(remoteFile("data3.txt")) == content);
    ASSERT_NE(file->id(), copyId);

    updater->updatePath(SyncWorld::storagePath("notes1.txt"), Sync::UpdateEntry);
    expectRemovedAsOwnCopy(copyId, "notes1.txt");
}

// The user moved a file whose upload was cut onto a name where another client then made a file,
// and the other client deleted the cut copy. Read while the user's File still recorded its copy,
// the server's file became a File of its own: two Files, each with an id, do not join. Once the
// copy's record goes (missing, the wait for word of its move spent), the user's file meets the
// server's at the name, in conflict, both contents kept. The two used to stay apart for good: the
// upload found the name taken, the download found it the other File's.
TEST_F(SyncCreateTest, AUsersFileWhoseCutCopyWentMeetsTheServersFileAtItsName)
{
    Platform::FakeTickClock ticks(1000);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const std::string content = randomBytes(4 << 20, 46);
    writeLocal("notes3.txt", content, at(60));
    const File::Ptr file = found<Local>("notes3.txt");
    ASSERT_FALSE(cutUploadKnowingTheCopy(file, *updater).empty());
    fs::rename(localFile("notes3.txt"), localFile("a1.txt"));
    file->local()->path(SyncWorld::storagePath("a1.txt"), Timestamp::now());
    const Timestamp before = Timestamp::now();
    others->DeleteFileObject(SyncWorld::storagePath("notes3.txt"), {});
    writeRemote("a1.txt", "another client's file", at(10));
    updater->updateJournal(soap->GetJournal(before));
    const File::StatePtr theirs = list->findState<Remote>(SyncWorld::storagePath("a1.txt"));
    ASSERT_TRUE(theirs);
    ASSERT_NE(theirs->file(), file);
    Actions::syncDeleteFile<Remote, Local>(file, recorder.callback());
    ASSERT_TRUE(readFile(localFile("a1.txt")) == content);

    ticks.advance(600000);
    EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EActions::NotRunnable);
    ticks.advance(600000);
    // (The copy's record goes, and the upload meets the server's file.)
    EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EActions::BothConflict);
    const File::StatePtr met = list->findState<Remote>(SyncWorld::storagePath("a1.txt"));
    ASSERT_TRUE(met);
    ASSERT_EQ(met->file(), file) << "the user's file and the server's stay apart";
    EXPECT_EQ(file->modifySyncState(), Sync::CONFLICT);
    EXPECT_TRUE(readFile(localFile("a1.txt")) == content);
    EXPECT_EQ(readFile(remoteFile("a1.txt")), "another client's file");
}

// The user moved a file whose upload was cut onto a new name, and another client moved a server
// file whose download had only put its placeholder in place onto that same name: the user's file
// joins the server's File there. The placeholder, which holds nothing of the user's, and the cut
// copy at the old name both leave, each removed by its clean-up, the one not taking the File (and
// so the only record of the other) along. The placeholder used to stay on the disk for good.
TEST_F(SyncCreateTest, APlaceholderAndACutCopyLeaveWhenTheUsersFileJoinsTheServersFileAtItsName)
{
    // The user's file, moved from d2.txt, and the copy its cut upload left there, whose id no
    // reply named.
    const std::string content = "the user's file";
    writeLocal("b1.txt", content, at(60));
    const File::Ptr file = found<Local>("b1.txt");
    writeRemote("d2.txt", "the user's", KoviUtils::Time19700102);
    {
        auto lock = file->writeLock();
        file->remote()->init(Timestamp(), SyncWorld::storagePath("d2.txt"), Timestamp(), 10);
        Sync::markOwnUnfinishedUpload(file->remote(), true);
    }
    ASSERT_TRUE(Sync::leftUnfinishedUpload(file->remote()));

    writeRemote("e0.txt", "another client's file", at(10));
    const File::Ptr theirs = found<Remote>("e0.txt");
    writeLocal("e0.txt", "another", KoviUtils::Time19700102);
    {
        auto lock = theirs->writeLock();
        theirs->local()->init(Timestamp(), SyncWorld::storagePath("e0.txt"), Timestamp(), 0);
    }
    others->MoveFileObject(SyncWorld::storagePath("e0.txt"), SyncWorld::storagePath("b1.txt"), false, Timestamp(),
                           Timestamp());
    theirs->remote()->path(SyncWorld::storagePath("b1.txt"), Timestamp::now());
    ASSERT_EQ(theirs->local()->path(), SyncWorld::storagePath("b1.txt"));

    // In the pass's order.
    Actions::removeLeftPlaceholder(file);
    EXPECT_FALSE(fs::exists(localFile("e0.txt"))) << "the placeholder stays";
    ASSERT_FALSE(file->detached()) << "the record of the cut copy went with the placeholder's";
    Actions::removeLeftUnfinishedUpload(file);
    EXPECT_FALSE(fs::exists(remoteFile("d2.txt"))) << "the cut copy stays";
    EXPECT_EQ(readFile(localFile("b1.txt")), content);
    EXPECT_EQ(readFile(remoteFile("b1.txt")), "another client's file");
    EXPECT_EQ(theirs->modifySyncState(), Sync::CONFLICT);
}

// Another client's upload still arriving reads as a file without times, as an interrupted upload
// of ours does. When its owner finishes it after the engine looked, the resume must not write over
// the finished file: the create fails, the other client's content and time stay.
TEST_F(SyncCreateTest, AnotherClientsUploadFinishedWhileTheResumeStartsIsNotWrittenOver)
{
    const std::string theirs = "the other client's content, arriving in two parts";
    const std::size_t firstPart = theirs.size() / 2;
    writeRemote("shared.txt", theirs.substr(0, firstPart), KoviUtils::Time19700102);
    ASSERT_TRUE(remote->GetFileProps(SyncWorld::storagePath("shared.txt")).getModified().isNull());
    writeLocal("shared.txt", "the content made here at the same time", at(10));

    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const File::Ptr file = found<Local>("shared.txt");
    // The listing found the copy at the file's place and joined it to the File, as it joins an
    // interrupted upload of ours.
    {
        const auto props = remote->GetFileProps(SyncWorld::storagePath("shared.txt"));
        auto lock = file->writeLock();
        file->remote()->init(props.getModified(), SyncWorld::storagePath("shared.txt"), props.getCreated(), props.size);
        file->reconcile();
    }
    // The resume opens the existing file: the other client's last part arrives just then.
    bool finished = false;
    spy->beforeOpen = [&](const KoviUtils::UnixPath&, DWORD disposition) {
        if (disposition != OPEN_EXISTING || finished)
            return;
        finished = true;
        const auto rest = others->OpenFileObject(SyncWorld::storagePath("shared.txt"), FILE_ALL_ACCESS,
                                                 FILE_SHARE_READ, OPEN_EXISTING, Sync::PosixReadOnlyNone, at(20), {});
        rest->Write(firstPart, theirs.size() - firstPart, theirs.data() + firstPart);
    };

    EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EStorage::InvalidState);
    ASSERT_TRUE(finished);
    EXPECT_EQ(readFile(remoteFile("shared.txt")), theirs);
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("shared.txt")).getModified(), at(20));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
    EXPECT_FALSE(file->remote()->exists());
}

// The same, with the other client's last part landing while the resume sends: the server checks a
// write's conditions when it arrives, and one written into the file as it arrives does not meet
// them again at its end. The engine's rest, landing after the other client's finish, would put back
// the mark of unfinished content, and the patch after it would write over the finished file
// unseen. A copy the File does not record as its own gets no write of the rest: the patch, checked
// once more when it lands, is refused, and the other client's content and time stay.
TEST_F(SyncCreateTest, AnotherClientsUploadFinishedWhileTheResumeSendsIsNotWrittenOver)
{
    const std::string theirs = randomBytes(1 << 20, 11);
    const std::size_t firstPart = 256 << 10;
    writeRemote("shared.bin", theirs.substr(0, firstPart), KoviUtils::Time19700102);
    writeLocal("shared.bin", randomBytes(3 << 20, 12), at(10));

    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const File::Ptr file = found<Local>("shared.bin");
    {
        const auto props = remote->GetFileProps(SyncWorld::storagePath("shared.bin"));
        auto lock = file->writeLock();
        file->remote()->init(props.getModified(), SyncWorld::storagePath("shared.bin"), props.getCreated(), props.size);
        file->reconcile();
    }
    // From the resume's opening on, the other client's last part lands while the engine sends:
    // once what the engine sends has begun to reach the copy (its conditions were met), or, where
    // nothing of it goes into the copy, halfway through.
    bool resuming = false;
    bool finished = false;
    spy->beforeOpen = [&](const KoviUtils::UnixPath&, DWORD disposition) {
        if (disposition == OPEN_EXISTING)
            resuming = true;
    };
    const Sync::Actions::ProgressCallback progress = [&](const Sync::Actions::ProgressData& record) {
        recorder.records.push_back(record);
        std::error_code error;
        const bool reached = fs::file_size(remoteFile("shared.bin"), error) > firstPart;
        if (!resuming || finished || (!reached && record.done < (firstPart + record.total) / 2))
            return;
        finished = true;
        const auto rest = others->OpenFileObject(SyncWorld::storagePath("shared.bin"), FILE_ALL_ACCESS,
                                                 FILE_SHARE_READ, OPEN_EXISTING, Sync::PosixReadOnlyNone, at(20), {});
        rest->Write(firstPart, theirs.size() - firstPart, theirs.data() + firstPart);
    };

    EXPECT_THROW(createUp(file, false, progress), Sync::EStorage::InvalidState);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(readFile(remoteFile("shared.bin")) == theirs) << "the other client's content stays";
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("shared.bin")).getModified(), at(20));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
}

// Another client's upload that began after the engine read the server is no copy the File knows:
// the create does not write the rest of its own content into it (the two would mix, and the
// other client's finish would go unseen), it fails and leaves the copy to its owner, so that the
// finished file meets the local one as a conflict.
TEST_F(SyncCreateTest, AnotherClientsUploadBegunAfterTheEngineLookedIsNotContinued)
{
    writeLocal("shared.txt", "the content made here at the same time", at(10));
    const File::Ptr file = found<Local>("shared.txt");
    const std::string theirs = "the other client's content, arriving in two parts";
    const std::size_t firstPart = theirs.size() / 2;
    writeRemote("shared.txt", theirs.substr(0, firstPart), KoviUtils::Time19700102);

    EXPECT_THROW(createUp(file, false, recorder.callback()), Sync::EStorage::InvalidState);
    EXPECT_EQ(readFile(remoteFile("shared.txt")), theirs.substr(0, firstPart));
    EXPECT_TRUE(remote->GetFileProps(SyncWorld::storagePath("shared.txt")).getModified().isNull());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
    EXPECT_FALSE(file->remote()->exists());
    EXPECT_FALSE(Sync::holdsOwnUnfinishedUpload(file->remote())) << "the copy is not recorded as the engine's";

    const auto rest = others->OpenFileObject(SyncWorld::storagePath("shared.txt"), FILE_ALL_ACCESS, FILE_SHARE_READ,
                                             OPEN_EXISTING, Sync::PosixReadOnlyNone, at(20), {});
    rest->Write(firstPart, theirs.size() - firstPart, theirs.data() + firstPart);
    EXPECT_EQ(readFile(remoteFile("shared.txt")), theirs);
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("shared.txt")).getModified(), at(20));
}

TEST_F(SyncCreateTest, AnInterruptedDownloadIsResumedAndOnlyTheRestTravels)
{
    Platform::FakeTickClock ticks(1000);
    const std::string content = randomBytes(4 << 20, 4);
    writeRemote("big.bin", content, at(70));
    const File::Ptr file = found<Remote>("big.bin");

    auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::CutBody, "GET", "/big.bin");
    rule.bytes = 1 << 20;
    server.server().faults().add(rule);
    EXPECT_ANY_THROW(createDown(file, true, recorder.callback()));
    EXPECT_EQ(file->failureCount(), 1u);
    const auto partial = local->GetFileProps(SyncWorld::storagePath("big.bin"));
    ASSERT_TRUE(partial.getModified().isNull()) << "an unfinished download reads as a file without times";
    ASSERT_EQ(partial.size, 1u << 20);
    EXPECT_FALSE(file->local()->exists());

    ticks.advance(5001);
    relay.resetCounts();
    createDown(file, true, recorder.callback());
    EXPECT_EQ(readFile(localFile("big.bin")), content);
    EXPECT_EQ(local->GetFileProps(SyncWorld::storagePath("big.bin")).getModified(), at(70));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    EXPECT_LT(relay.received(), content.size() - partial.size + content.size() / 20);
}

// The user renames the placeholder of a cut download (in letter case, or to another name) before
// the download is tried again; the watcher takes the File's local State along. The engine does not
// follow a move of a copy without content: the renamed placeholder goes, and the download starts
// again at the server's name. Left where it went, no File named it any more once the download
// had taken the State to the server's name: an empty file on this side alone, for good. One the
// user has written into since is theirs, and stays.
TEST_F(SyncCreateTest, APlaceholderTheUserRenamedBeforeItsDownloadResumedGoes)
{
    Platform::FakeTickClock ticks(1000);
    list->root()->local()->setLinkRoot(true);
    const std::string content = randomBytes(600000, 8);
    struct Case {
        const char* name;
        const char* renamed;
        bool written;
    };
    for (const Case& c : {Case{"b2.txt", "B2.txt", false}, Case{"c2.txt", "d2.txt", false},
                          Case{"e2.txt", "E2.txt", true}}) {
        SCOPED_TRACE(std::string(c.name) + " renamed to " + c.renamed + (c.written ? ", written since" : ""));
        writeRemote(c.name, content, at(80));
        const File::Ptr file = found<Remote>(c.name);
        auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::CutBody, "GET", std::string("/") + c.name);
        rule.bytes = 100000;
        server.server().faults().add(rule);
        EXPECT_ANY_THROW(createDown(file, false, recorder.callback()));
        ASSERT_TRUE(local->GetFileProps(SyncWorld::storagePath(c.name)).isPlaceholder());
        fs::rename(localFile(c.name), localFile(c.renamed));
        if (c.written)
            writeLocal(c.renamed, "the user's", at(90));
        {
            auto lock = file->writeLock();
            file->local()->path(SyncWorld::storagePath(c.renamed), Timestamp::now());
        }
        ticks.advance(5001);

        if (c.written) {
            EXPECT_ANY_THROW(createDown(file, false, recorder.callback()));
            EXPECT_EQ(readFile(localFile(c.renamed)), "the user's");
            EXPECT_FALSE(fs::exists(localFile(c.name)));
            continue;
        }
        createDown(file, false, recorder.callback());
        EXPECT_FALSE(fs::exists(localFile(c.renamed))) << "the renamed placeholder is left to no File";
        EXPECT_EQ(readFile(localFile(c.name)), content);
        EXPECT_EQ(file->local()->path(), SyncWorld::storagePath(c.name));
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    }
}

// The user writes into the local file while a download fills it (a fresh one, through the view
// the cache shares, and a resumed one, straight into the file). What the user wrote stays whole:
// the download stops instead of writing its bytes over theirs and stamping the server's time on
// the mix.
TEST_F(SyncCreateTest, ADownloadStopsWhereTheUserWritesIntoItsFile)
{
    Platform::FakeTickClock ticks(1000);
    const std::string content = randomBytes(2 << 20, 6);
    const std::string users = randomBytes(300000, 7);
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "a resumed download" : "a fresh download");
        const std::string name = resumed ? "resumed.bin" : "fresh.bin";
        writeRemote(name, content, at(90));
        const File::Ptr file = found<Remote>(name);
        std::uint64_t before = 0;
        if (resumed) {
            auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::CutBody, "GET", "/" + name);
            rule.bytes = 256 << 10;
            server.server().faults().add(rule);
            EXPECT_ANY_THROW(createDown(file, true, recorder.callback()));
            before = local->GetFileProps(SyncWorld::storagePath(name)).size;
            ASSERT_GT(before, 0u);
            ticks.advance(5001);
        }
        bool wrote = false;
        const auto writeOnFirstProgress = [&](const Sync::Actions::ProgressData& record) {
            if (wrote || record.status != Sync::ACTION_STATUS_STARTED || record.done <= before)
                return;
            std::ofstream(localFile(name), std::ios::binary | std::ios::trunc) << users;
            wrote = true;
        };
        EXPECT_ANY_THROW(createDown(file, true, writeOnFirstProgress));
        ASSERT_TRUE(wrote);
        EXPECT_TRUE(readFile(localFile(name)) == users) << "the user's content was written over";
        EXPECT_FALSE(local->GetFileProps(SyncWorld::storagePath(name)).getModified() == at(90));
        EXPECT_FALSE(file->transferFile());
        EXPECT_TRUE(readFile(remoteFile(name)) == content);
    }
}

TEST_F(SyncCreateTest, InterruptionEndsALongTransferPromptlyAndLeavesItResumable)
{
    Platform::FakeTickClock ticks(1000);
    const std::string content = randomBytes(8 << 20, 5);
    writeRemote("slow.bin", content, at(80));
    const File::Ptr file = found<Remote>("slow.bin");
    auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "GET", "/slow.bin");
    rule.delay = std::chrono::milliseconds(3000);
    server.server().faults().add(rule);

    bool cancelled = false;
    boost::thread worker([&] {
        try {
            createDown(file, true, recorder.callback());
        } catch (const boost::thread_interrupted&) {
            cancelled = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = std::chrono::steady_clock::now();
    worker.interrupt();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_CANCELLED);
    EXPECT_EQ(file->failureCount(), 1u);
    EXPECT_FALSE(file->transferFile()) << "the transfer file is cleared on every way out";
    EXPECT_FALSE(file->local()->exists());

    ticks.advance(5001);
    createDown(file, true, recorder.callback());
    EXPECT_EQ(readFile(localFile("slow.bin")), content);
}

// Once the last byte of an upload has gone, the service stores the file with its time whatever
// the engine does next. A stop that comes while the reply is awaited must not keep the File from
// recording it: after a restart that copy would read as a file of another client's.
TEST_F(SyncCreateTest, AStopAfterTheLastByteOfAnUploadStillRecordsIt)
{
    const std::string content = randomBytes(300000, 6);
    writeLocal("up.bin", content, at(90));
    const File::Ptr file = found<Local>("up.bin");
    auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PUT", "/up.bin");
    rule.delay = std::chrono::milliseconds(1500);
    server.server().faults().add(rule);

    boost::thread worker([&] {
        try {
            createUp(file, false, recorder.callback());
        } catch (const boost::thread_interrupted&) {
        }
    });
    const auto stored = [&] {
        try {
            const auto props = others->GetFileProps(SyncWorld::storagePath("up.bin"));
            return !props.isPlaceholder() && props.size == content.size();
        } catch (const Sync::EStorage::NotExists&) {
            return false;
        }
    };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stored() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(stored());
    worker.interrupt();
    worker.join();
    EXPECT_TRUE(file->remote()->exists());
    EXPECT_EQ(file->remote()->modified(), at(90));
    EXPECT_EQ(file->remote()->size(), content.size());
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
}

// The connection drops once the whole body has left the engine, before the reply, and the service
// keeps what had arrived: a copy without times. The engine looks whether the upload made the file
// after all, and a stop comes while that look waits for its answer. The copy is recorded as the
// File's own all the same, as after a stop in any other step past the cut: unrecorded, the File
// of a user's file deleted meanwhile (read while the look waited, or after) had neither side, the
// save dropped it, and the copy stayed on the server for good, another client's upload to every
// later reading. The listing may have joined the copy to the File while the look waited.
TEST_F(SyncCreateTest, AStopWhileTheLookAfterALostUploadReplyWaitsStillRecordsTheCopy)
{
    Platform::FakeTickClock ticks(1000);
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const struct {
        bool readWhileTheLookWaits;
        const char* name;
    } cases[] = {{false, "c1.txt"}, {true, "c2.txt"}};
    unsigned seed = 51;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.readWhileTheLookWaits ? ", the copy read while the look waits" : ""));
        // Small enough to leave the engine whole into the sockets' buffers before the cut.
        const std::string content = randomBytes(64 << 10, ++seed);
        writeLocal(c.name, content, at(60));
        const File::Ptr file = found<Local>(c.name);
        auto look = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PROPFIND", std::string("/") + c.name);
        look.clientId = Platform::WideToUtf8(ClientId);
        look.delay = std::chrono::milliseconds(5000);
        server.server().faults().add(look);
        relay.cutNextUploadAfter(20000);
        boost::thread worker([&] {
            try {
                createUp(file, false, recorder.callback());
            } catch (...) {
            }
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.server().faults().size() != 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        relay.cutNextUploadAfter(0);
        const bool looking = server.server().faults().size() == 0;
        if (looking && c.readWhileTheLookWaits)
            updater->updatePath(SyncWorld::storagePath(c.name), Sync::UpdateEntry);
        fs::remove(localFile(c.name));
        file->local()->setDeleted(Timestamp::now());
        worker.interrupt();
        worker.join();
        server.server().faults().clear();
        ASSERT_TRUE(looking);
        ASSERT_TRUE(remote->GetFileProps(SyncWorld::storagePath(c.name)).getModified().isNull());

        EXPECT_TRUE(Sync::holdsOwnUnfinishedUpload(file->remote()));
        list->purge();
        ticks.advance(600000);
        Actions::syncDeleteFile<Local, Remote>(file, recorder.callback());
        EXPECT_FALSE(fs::exists(remoteFile(c.name))) << "the copy stays on the server";
    }
}

// The user renames a new file while its upload waits for the reply, the copy already stored at
// the first name. A listing then found no File at that name (the source had moved away) and made a
// new one, which brought the engine's own copy down beside the renamed file; the reply gave the id
// to the creating File and dropped the new one, its local copy left unknown for good. The copy is
// the creating File's, and the rename follows it up.
TEST_F(SyncCreateTest, ACopyListedWhileItsCreateAwaitsTheReplyIsTheCreatingFilesAfterTheSourceMoved)
{
    const std::string content = randomBytes(3000, 9);
    writeLocal("first.txt", content, at(92));
    const File::Ptr file = found<Local>("first.txt");
    auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PUT", "/first.txt");
    rule.delay = std::chrono::milliseconds(1500);
    server.server().faults().add(rule);

    boost::thread worker([&] { createUp(file, false, recorder.callback()); });
    const bool wasStored = awaitStoredRemote("first.txt");
    fs::rename(localFile("first.txt"), localFile("second.txt"));
    file->local()->path(SyncWorld::storagePath("second.txt"), Timestamp::now());
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    updater->updatePath(SyncWorld::storagePath(""), Sync::UpdateListing);
    const auto listed = list->findState<Remote>(SyncWorld::storagePath("first.txt"));
    const Sync::DirtyDirection whileWaiting = file->pathSyncState();
    worker.join();
    server.server().faults().clear();
    ASSERT_TRUE(wasStored);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->file(), file) << "no File of its own";
    EXPECT_EQ(whileWaiting, Sync::LOCAL_TO_REMOTE) << "the rename is to carry, no conflict meanwhile";
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(list->findId(remote->GetFileProps(SyncWorld::storagePath("first.txt")).id), file);

    moveUp(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(readFile(remoteFile("second.txt")), content);
    EXPECT_FALSE(fs::exists(remoteFile("first.txt")));
    EXPECT_FALSE(fs::exists(localFile("first.txt")));
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
}

// Another client deletes the file an upload made while the upload's reply is held up, and the
// engine reads the journal meanwhile: its own creation of the entry, then the deletion, both naming
// the entry by its id. Handed the id only at the create's end, the File missed the deletion; a
// reply that then timed out found nothing at the place and the file went up again, and a reply
// that came recorded the copy over the deletion. Either way the user's file came back on the
// server. The deletion stands, and takes the local copy to the trash.
TEST_F(SyncCreateTest, AnotherClientsDeletionOfACreatesEntryReadBeforeTheReplyStands)
{
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    for (const bool replyLost : {false, true}) {
        SCOPED_TRACE(replyLost ? "the reply lost" : "the reply late");
        const std::string name = replyLost ? "lost.txt" : "late.txt";
        const std::string content = randomBytes(3000, replyLost ? 31 : 32);
        writeLocal(name, content, at(94));
        const File::Ptr file = found<Local>(name);
        remote->requestTimeout = replyLost ? 1500 : Sync::RemoteStorage::DefaultRequestTimeout;
        Recorder uploaded;
        auto upload =
            uploadWithLateReply(file, name, at(94), std::chrono::milliseconds(replyLost ? 3000 : 1500), uploaded);
        ASSERT_FALSE(HasFailure()) << "the upload made the file";
        others->DeleteFileObject(SyncWorld::storagePath(name), {});
        updater->updateJournal(soap->GetJournal(Timestamp()));
        upload.get();
        server.server().faults().clear();
        remote->requestTimeout = Sync::RemoteStorage::DefaultRequestTimeout;
        EXPECT_EQ(uploaded.last().status, replyLost ? Sync::ACTION_STATUS_FAILED : Sync::ACTION_STATUS_COMPLETED);
        EXPECT_TRUE(file->remote()->isDeleted()) << "still to be carried over";

        file->resetFailures();
        Actions::syncDeleteFile<Remote, Local>(file, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(fs::exists(localFile(name)));
        EXPECT_EQ(readFile(trash() / name), content);
        EXPECT_FALSE(fs::exists(remoteFile(name))) << "not sent up again";
    }
}

// The reply to an upload is lost, and a listing meanwhile joined the entry the upload made to the
// File. Another client deletes that entry, the engine reads the deletion, and the client makes a
// file of the same time and size at the name: the file the timed-out upload then finds at its
// place is not the one it made (the id tells). The File keeps the deletion, and the client's file
// is left to a File of its own.
TEST_F(SyncCreateTest, AnUploadWhoseReplyIsLostTakesNoOtherEntryMadeInThePlaceOfItsOwn)
{
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const std::string content = randomBytes(3000, 33);
    writeLocal("lost.txt", content, at(94));
    const File::Ptr file = found<Local>("lost.txt");
    remote->requestTimeout = 1500;
    Recorder uploaded;
    auto upload = uploadWithLateReply(file, "lost.txt", at(94), std::chrono::milliseconds(3000), uploaded);
    ASSERT_FALSE(HasFailure()) << "the upload made the file";
    updater->updatePath(SyncWorld::storagePath(""), Sync::UpdateListing);
    const std::wstring madeId = file->id();
    ASSERT_FALSE(madeId.empty()) << "the listing joined the entry to the File";
    others->DeleteFileObject(SyncWorld::storagePath("lost.txt"), {});
    updater->updateJournal(soap->GetJournal(Timestamp()));
    writeRemote("lost.txt", randomBytes(3000, 34), at(94));
    upload.get();
    server.server().faults().clear();
    remote->requestTimeout = Sync::RemoteStorage::DefaultRequestTimeout;
    EXPECT_EQ(uploaded.last().status, Sync::ACTION_STATUS_FAILED);
    EXPECT_TRUE(file->remote()->isDeleted());
    EXPECT_NE(file->id(), remote->GetFileProps(SyncWorld::storagePath("lost.txt")).id);
}

// A file that grows while its upload runs, within the same second (the user still writing it):
// the service holds what was read, under the file's time, and only the size tells the two
// apart. The engine's own copy is no change of the server's: the growth is the local side's
// alone and travels next, where reading both as changed would wait for a resolution for ever.
TEST_F(SyncCreateTest, AFileThatGrowsWithinTheSecondOfItsUploadIsAChangeOfTheLocalSideOnly)
{
    const std::string first = randomBytes(3000000, 7);
    const std::string grown = first + randomBytes(500000, 8);
    writeLocal("grow.bin", first, at(91));
    const File::Ptr file = found<Local>("grow.bin");
    const auto updater = Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone);
    bool wrote = false;
    createUp(file, false, [&](const Sync::Actions::ProgressData& record) {
        if (record.done != 0 && !wrote) {
            wrote = true;
            writeLocal("grow.bin", grown, at(91));
            updater->updatePath(SyncWorld::storagePath("grow.bin"), Sync::UpdateEntry);
        }
    });
    ASSERT_TRUE(wrote);
    ASSERT_EQ(file->local()->size(), grown.size());
    EXPECT_EQ(file->remote()->modified(), at(91));
    EXPECT_EQ(file->remote()->size(), remote->GetFileProps(SyncWorld::storagePath("grow.bin")).size);
    EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
    EXPECT_FALSE(file->conflict());

    // Grown before the upload opens it, after its State was read: the File records what the
    // service got, not the older size, which the service's copy would contradict at once.
    writeLocal("early.bin", first, at(92));
    const File::Ptr early = found<Local>("early.bin");
    writeLocal("early.bin", grown, at(92));
    createUp(early, false, recorder.callback());
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("early.bin")).size, grown.size());
    EXPECT_EQ(early->remote()->size(), grown.size());
    EXPECT_FALSE(early->conflict());

    // The same when the upload resumes an unfinished copy.
    writeLocal("resumed.bin", first, at(93));
    const File::Ptr resumed = found<Local>("resumed.bin");
    relay.cutNextUploadAfter(1 << 20);
    EXPECT_ANY_THROW(createUp(resumed, false, recorder.callback()));
    relay.cutNextUploadAfter(0);
    ASSERT_TRUE(awaitServiceDone());
    journalReadSinceTheCut(resumed);
    writeLocal("resumed.bin", grown, at(93));
    resumed->resetFailures();
    createUp(resumed, false, recorder.callback());
    EXPECT_EQ(readFile(remoteFile("resumed.bin")), grown);
    EXPECT_EQ(resumed->remote()->size(), grown.size());
}

// Another client deleted the server file of a File in step while the user renamed the local file
// and wrote into it: the user's content goes up as a new file under the new name. Its upload was
// cut: the copy is the File's own unfinished upload, read as the File's and resumed by the next
// attempt. Left out because the remote State still stood, deleted, at the old name, the copy was
// known to no File: read as another client's upload still arriving, it stayed on the server for
// good once the deletion had come down.
TEST_F(SyncCreateTest, ACutUploadOfAFileWhoseServerFileWasDeletedRecordsTheCopy)
{
    const std::string content = randomBytes(3000000, 62);
    const File::Ptr file = renamedAndWrittenByTheUser("notes3.txt", "b1.txt", content, 61);
    Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone)
        ->updatePath(SyncWorld::storagePath("b1.txt"), Sync::UpdateEntry);
    remote->DeleteFileObject(SyncWorld::storagePath("notes3.txt"), Timestamp());
    file->remote()->setDeleted(at(4));

    cutUpload(file);
    EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath("b1.txt"));
    EXPECT_TRUE(file->remote()->deleted().isNull());
    Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone)
        ->updatePath(UnixPath(), Sync::UpdateEntry | Sync::UpdateRecursive);
    const File::StatePtr read = list->findState<Remote>(SyncWorld::storagePath("b1.txt"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->file(), file) << "the copy read as another File's";

    file->resetFailures();
    createUp(file, false, recorder.callback());
    expectInStepAt(file, "b1.txt", content);
}

// The same where another client moved the server file (unread yet) as the user renamed the local
// file: the update finds the server file gone and falls back to a create under the new name,
// which is cut. The copy is the File's own unfinished upload, and the moved file a new one once
// read. Left at the old name, the remote State followed the moved file, and the copy read as
// another client's upload still arriving: the user's rename met it as a name taken on the server
// on every pass, and it stayed there for good.
TEST_F(SyncCreateTest, ACutUploadOfAFileWhoseServerFileAnotherClientMovedRecordsTheCopy)
{
    const std::string content = randomBytes(3000000, 64);
    const File::Ptr file = renamedAndWrittenByTheUser("d1.txt", "a1.txt", content, 63);
    const std::wstring oldId = file->id();
    Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone)
        ->updatePath(SyncWorld::storagePath("a1.txt"), Sync::UpdateEntry);
    remote->MoveFileObject(SyncWorld::storagePath("d1.txt"), SyncWorld::storagePath("data0.txt"), false, Timestamp(),
                           Timestamp());

    cutUpload(file);
    EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath("a1.txt"));
    EXPECT_NE(file->id(), oldId);
    Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone)
        ->updatePath(UnixPath(), Sync::UpdateEntry | Sync::UpdateRecursive);
    const File::StatePtr read = list->findState<Remote>(SyncWorld::storagePath("a1.txt"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->file(), file) << "the copy read as another File's";
    const File::StatePtr moved = list->findState<Remote>(SyncWorld::storagePath("data0.txt"));
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->file(), file);
    EXPECT_EQ(moved->file()->id(), oldId);

    file->resetFailures();
    createUp(file, false, recorder.callback());
    expectInStepAt(file, "a1.txt", content);
}

// Another client renamed a file in step in letter case, which the engine read, and then deleted it,
// which it has not read yet; the user moved the local file away and made a new one under the old
// name. The server makes the upload's entry there: the renamed file's record no longer stands for
// anything at the name, and the new File records its entry, which another client's deletion then
// reaches by its id.
TEST_F(SyncCreateTest, AnUploadMadeWhereAnotherFilesRecordStillStandsInAnotherLetterCaseIsRecorded)
{
    const std::string old = randomBytes(2000, 65);
    writeLocal("f3.txt", old, at(2));
    writeRemote("f3.txt", old, at(2));
    const File::Ptr renamed = inStep("f3.txt");
    remote->MoveFileObject(SyncWorld::storagePath("f3.txt"), SyncWorld::storagePath("F3.txt"), false, Timestamp(),
                           Timestamp());
    renamed->remote()->path(SyncWorld::storagePath("F3.txt"), Timestamp::now());
    remote->DeleteFileObject(SyncWorld::storagePath("F3.txt"), Timestamp());
    fs::rename(localFile("f3.txt"), localFile("c0.txt"));
    renamed->local()->path(SyncWorld::storagePath("c0.txt"), Timestamp::now());
    const std::string content = randomBytes(2321, 66);
    writeLocal("f3.txt", content, at(3));
    const File::Ptr made = found<Local>("f3.txt");
    ASSERT_NE(made, renamed);

    createUp(made, false, recorder.callback());
    expectInStepAt(made, "f3.txt", content);
    EXPECT_FALSE(made->id().empty());
    EXPECT_FALSE(renamed->remote()->deleted().isNull());
    EXPECT_FALSE(renamed->remote()->placedPath());
    EXPECT_EQ(renamed->local()->path(), SyncWorld::storagePath("c0.txt"));
}

// Another client deleted a file the user had renamed and changed: the deletion pass kept the user's
// file, which goes up as a new one, and the upload is cut. The copy is the File's own unfinished
// upload: moved by another client, it is found the File's where it went and removed, and the file
// goes up again under its name.
TEST_F(SyncCreateTest, ACutUploadOfAFileKeptFromAServerDeletionRecordsTheCopy)
{
    const std::string content = randomBytes(3000000, 68);
    const File::Ptr file = renamedAndWrittenByTheUser("f3.txt", "e1.txt", content, 67);
    file->local()->setContent(at(3), content.size());
    others->DeleteFileObject(SyncWorld::storagePath("f3.txt"), Timestamp());
    file->remote()->setDeleted(at(4));
    Actions::syncDeleteFile<Remote, Local>(file, recorder.callback());
    ASSERT_EQ(recorder.last().status, Sync::ACTION_STATUS_IGNORED);

    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    cutUploadKnowingTheCopy(file, *updater);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath("e1.txt"));
    others->MoveFileObject(SyncWorld::storagePath("e1.txt"), SyncWorld::storagePath("d2.txt"), false, Timestamp(),
                           Timestamp());
    updater->updatePath(UnixPath(), Sync::UpdateEntry | Sync::UpdateRecursive);
    const File::StatePtr moved = list->findState<Remote>(SyncWorld::storagePath("d2.txt"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->file(), file) << "the moved copy read as another client's upload";
    Actions::removeLeftUnfinishedUpload(file);
    EXPECT_FALSE(fs::exists(remoteFile("d2.txt")));
    file->resetFailures();
    createUp(file, false, recorder.callback());
    expectInStepAt(file, "e1.txt", content);
}

// The user writes the file again in a later second once the resume of its upload opened it (here
// as the server copy is opened): the resume's delta reads the new content, which the patch stamps
// with the older time. That copy is the engine's own, the later time a change of the local side
// alone; taken for another client's write, the File read as changed on both sides.
TEST_F(SyncCreateTest, AFileWrittenInALaterSecondOnceItsResumeOpenedItIsAChangeOfTheLocalSideOnly)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    const std::string first = randomBytes(3000000, 9);
    const std::string again = randomBytes(3100000, 10);
    writeLocal("resumed.bin", first, at(93));
    const File::Ptr file = found<Local>("resumed.bin");
    relay.cutNextUploadAfter(1 << 20);
    EXPECT_ANY_THROW(createUp(file, false, recorder.callback()));
    relay.cutNextUploadAfter(0);
    ASSERT_TRUE(awaitServiceDone());
    journalReadSinceTheCut(file);
    bool wrote = false;
    spy->beforeOpen = [&](const UnixPath&, DWORD) {
        if (!wrote)
            writeLocal("resumed.bin", again, at(94));
        wrote = true;
    };
    file->resetFailures();
    createUp(file, false, recorder.callback());
    spy->beforeOpen = nullptr;
    ASSERT_TRUE(wrote);
    EXPECT_EQ(readFile(remoteFile("resumed.bin")), again);
    EXPECT_EQ(file->remote()->size(), again.size());
    EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
    EXPECT_FALSE(file->conflict());
}

TEST_F(SyncCreateTest, MovesTravelBothWaysAndKeepTheRemoteId)
{
    makeLocalFolder("a");
    makeRemoteFolder("a", at(1));
    makeLocalFolder("b");
    makeRemoteFolder("b", at(1));
    writeLocal("a/f.txt", "f", at(2));
    writeRemote("a/f.txt", "f", at(2));
    inStep("a");
    inStep("b");
    const File::Ptr file = inStep("a/f.txt");
    const std::wstring id = file->id();

    // A local move into another folder and a rename go to the server.
    fs::rename(localFile("a/f.txt"), localFile("b/g.txt"));
    file->local()->path(SyncWorld::storagePath("b/g.txt"), Timestamp::now());
    ASSERT_EQ(file->pathSyncState(), Sync::LOCAL_TO_REMOTE);
    moveUp(file, recorder.callback());
    EXPECT_TRUE(fs::exists(remoteFile("b/g.txt")));
    EXPECT_FALSE(fs::exists(remoteFile("a/f.txt")));
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("b/g.txt")).id, id);
    EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath("b/g.txt"));
    EXPECT_EQ(file->pathSyncState(), Sync::UP_TO_DATE);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);

    // A remote rename comes down.
    remote->MoveFileObject(SyncWorld::storagePath("b/g.txt"), SyncWorld::storagePath("b/h.txt"), false, Timestamp(),
                           Timestamp());
    file->remote()->path(SyncWorld::storagePath("b/h.txt"), Timestamp::now());
    moveDown(file, recorder.callback());
    EXPECT_EQ(readFile(localFile("b/h.txt")), "f");
    EXPECT_EQ(file->local()->path(), SyncWorld::storagePath("b/h.txt"));
    EXPECT_EQ(file->id(), id);

    // A remote rename of a file whose content changed too: the local entry moves with its own
    // time, so the change still travels afterwards (it would pass for in step otherwise).
    rewriteRemote("b/h.txt", "f, edited", at(60));
    remote->MoveFileObject(SyncWorld::storagePath("b/h.txt"), SyncWorld::storagePath("b/k.txt"), false, Timestamp(),
                           Timestamp());
    file->remote()->path(SyncWorld::storagePath("b/k.txt"), Timestamp::now());
    file->remote()->setModified(at(60));
    moveDown(file, recorder.callback());
    EXPECT_EQ(readFile(localFile("b/k.txt")), "f");
    EXPECT_EQ(local->GetFileProps(SyncWorld::storagePath("b/k.txt")).getModified(), at(2));
    EXPECT_EQ(file->modifySyncState(), Sync::REMOTE_TO_LOCAL);
    fs::rename(localFile("b/k.txt"), localFile("b/h.txt"));
    remote->MoveFileObject(SyncWorld::storagePath("b/k.txt"), SyncWorld::storagePath("b/h.txt"), false, Timestamp(),
                           Timestamp());
    file->local()->path(SyncWorld::storagePath("b/h.txt"), Timestamp::now());
    file->remote()->path(SyncWorld::storagePath("b/h.txt"), Timestamp::now());

    // A download move whose old local path is gone: no storage work, the State follows.
    fs::remove(localFile("b/h.txt"));
    remote->MoveFileObject(SyncWorld::storagePath("b/h.txt"), SyncWorld::storagePath("a/h.txt"), false, Timestamp(),
                           Timestamp());
    file->remote()->path(SyncWorld::storagePath("a/h.txt"), Timestamp::now());
    recorder.records.clear();
    moveDown(file, recorder.callback());
    EXPECT_EQ(file->local()->path(), SyncWorld::storagePath("a/h.txt"));
    EXPECT_FALSE(recorder.last().workStarted);
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
}

// A server folder no local folder stands for (another client's new folder, or one whose local
// side is to be made again) meets a folder the user made at its name, and the server answers the
// create with its id. The new folder becomes that folder, with what the server holds below it:
// the id alone passed over, the other File was dropped with every entry below it, and those
// server files were never read again. So too where the other File's local folder was read as gone
// from where a start from an older save placed it (another client had moved the server folder,
// and the engine its local folder after it, unknown to the save): the list drops that File all
// the same once the id passes, and its deletion has no folder left to carry.
TEST_F(SyncCreateTest, ANewFolderMeetingAServerFolderKnownOnlyThereTakesItOverWithItsEntries)
{
    for (const bool localGone : {false, true}) {
        SCOPED_TRACE(localGone ? "its local folder read as gone elsewhere" : "known only on the server");
        const std::string dir = localGone ? "dir-d" : "dir";
        makeRemoteFolder(dir, at(1));
        writeRemote(dir + "/theirs.txt", "theirs", at(2));
        const File::Ptr known = found<Remote>(dir);
        const File::Ptr theirs = found<Remote>(dir + "/theirs.txt");
        if (localGone) {
            auto lock = known->writeLock();
            known->local()->init(at(1), SyncWorld::storagePath("dir-b"), at(1), 0);
            known->local()->setDeleted(Timestamp::now());
        }
        makeLocalFolder(dir);
        const File::Ptr mine = found<Local>(dir);
        ASSERT_NE(mine, known);

        createUp(mine, false, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_EQ(mine->id(), remote->GetFileProps(SyncWorld::storagePath(dir)).id);
        EXPECT_EQ(list->findState<Remote>(SyncWorld::storagePath(dir)), mine->remote());
        EXPECT_EQ(list->findState<Remote>(SyncWorld::storagePath(dir + "/theirs.txt")), theirs->remote());
        EXPECT_EQ(theirs->remote()->parent(), mine->remote());
        list->purge();
        EXPECT_TRUE(known->neitherExists());
    }
}

// Another client moved a folder the engine has in step onto another name, and the engine has not
// learnt it yet; the user makes a folder at the new name, and the server answers the create with
// the moved folder's id. The new folder takes it over, with what the server holds below it, whose
// local entries then move down into it. The id alone passed over, the moved folder's File was
// dropped with every entry below it, local ones included (a file the user added there, not on the
// server yet), and those were never read again.
TEST_F(SyncCreateTest, ANewFolderMeetingAServerFolderMovedThereUnseenTakesItOverWithItsEntries)
{
    makeLocalFolder("old");
    makeRemoteFolder("old", at(1));
    const File::Ptr moved = inStep("old");
    writeLocal("old/kept.txt", "kept", at(2));
    writeRemote("old/kept.txt", "kept", at(2));
    const File::Ptr kept = inStep("old/kept.txt");
    writeLocal("old/mine.txt", "mine", at(3));
    const File::Ptr mine = found<Local>("old/mine.txt");
    others->MoveFileObject(SyncWorld::storagePath("old"), SyncWorld::storagePath("new"), false, Timestamp(),
                           Timestamp());
    makeLocalFolder("new");
    const File::Ptr made = found<Local>("new");

    createUp(made, false, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(made->id(), remote->GetFileProps(SyncWorld::storagePath("new")).id);
    EXPECT_TRUE(moved->id().empty());
    EXPECT_EQ(kept->remote()->parent(), made->remote());
    EXPECT_EQ(kept->local()->path(), SyncWorld::storagePath("old/kept.txt"));
    list->purge();
    EXPECT_EQ(list->findState<Local>(SyncWorld::storagePath("old/mine.txt")), mine->local());
    EXPECT_EQ(list->findState<Local>(SyncWorld::storagePath("old/kept.txt")), kept->local());

    moveDown(kept, recorder.callback());
    EXPECT_EQ(readFile(localFile("new/kept.txt")), "kept");
    EXPECT_EQ(kept->pathSyncState(), Sync::UP_TO_DATE);
}

// The user renames a folder in step and makes a new one at its old name, both read before the
// next pass, which takes the new folder first (its name comes first). The server still holds the
// renamed folder at that name: the create waits for the rename to go up, then makes a folder of
// its own. Made at once, it was answered with the renamed folder's id, which passed to the new
// folder's File: the list dropped the renamed folder's File, and its local folder never went up.
TEST_F(SyncCreateTest, ANewFolderAtTheOldNameOfARenamedOneWaitsForTheRenameToGoUp)
{
    makeLocalFolder("a");
    makeRemoteFolder("a", at(1));
    const File::Ptr renamed = inStep("a");
    const std::wstring id = renamed->id();
    fs::rename(localFile("a"), localFile("b"));
    renamed->local()->path(SyncWorld::storagePath("b"), Timestamp::now());
    makeLocalFolder("a");
    const File::Ptr made = found<Local>("a");
    ASSERT_NE(made, renamed);

    createFolderUp(made, recorder.callback());
    EXPECT_TRUE(made->id().empty());
    EXPECT_EQ(list->lookupId(id), renamed);
    EXPECT_EQ(list->findState<Remote>(SyncWorld::storagePath("a")), renamed->remote());

    moveUp(renamed, recorder.callback());
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("b")).id, id);
    EXPECT_EQ(renamed->pathSyncState(), Sync::UP_TO_DATE);
    createFolderUp(made, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(made->id(), remote->GetFileProps(SyncWorld::storagePath("a")).id);
    EXPECT_NE(made->id(), id);
    EXPECT_EQ(list->findState<Remote>(SyncWorld::storagePath("a")), made->remote());
    EXPECT_EQ(list->lookupId(id), renamed);
}

// One side renames a folder (or a file) in step, makes a new folder at its old name and moves the
// renamed one into it. The new folder's create waits for the move away from its name, and the
// move needs the new folder on the other side: the entry first moves aside under its new name,
// the new folder is made, and the move into it follows. Waiting on each other, neither went, and
// the entries below stood apart on the two sides for good.
TEST_F(SyncCreateTest, AnEntryMovedIntoANewFolderAtItsOwnOldNameMovesAsideFirst)
{
    struct Case {
        const char* what;
        bool up;
        bool folder;
        const char* old;
        const char* renamed;
        // A new folder made inside the new one, which the entry goes into; none where empty.
        const char* between;
    };
    const Case cases[] = {
        {"a folder with a file, moved on the local side", true, true, "a1", "b1", ""},
        {"a file, moved on the local side", true, false, "a2", "b2", ""},
        {"a folder with a file, moved by another client", false, true, "a3", "b3", ""},
        {"a file, moved by another client", false, false, "a4", "b4", ""},
        {"a folder moved into a new folder inside the new one, on the local side", true, true, "a5", "b5", "x"},
        {"a file moved into a new folder inside the new one, by another client", false, false, "a6", "b6", "x"},
    };
    // The id of the server's entry at the path; none where nothing is there.
    const auto idAt = [&](const std::string& path) {
        const UnixPath at = SyncWorld::storagePath(path);
        return remote->FileObjectExists(at) ? remote->GetFileProps(at).id : std::wstring();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old = c.old;
        const std::string renamed = c.renamed;
        const std::string between = *c.between ? old + "/" + c.between : std::string();
        const std::string inside = (between.empty() ? old : between) + "/" + renamed;
        File::Ptr child;
        if (c.folder) {
            makeLocalFolder(old);
            makeRemoteFolder(old, at(1));
            writeLocal(old + "/f.txt", "kept", at(5));
            writeRemote(old + "/f.txt", "kept", at(5));
        } else {
            writeLocal(old, "kept", at(5));
            writeRemote(old, "kept", at(5));
        }
        const File::Ptr moved = inStep(old);
        if (c.folder)
            child = inStep(old + "/f.txt");
        const std::wstring id = moved->id();

        File::Ptr made;
        File::Ptr madeBetween;
        if (c.up) {
            fs::rename(localFile(old), localFile(renamed));
            moved->local()->path(SyncWorld::storagePath(renamed), Timestamp::now());
            makeLocalFolder(old);
            made = found<Local>(old);
            if (!between.empty()) {
                makeLocalFolder(between);
                madeBetween = found<Local>(between);
            }
            fs::rename(localFile(renamed), localFile(inside));
            moved->local()->path(SyncWorld::storagePath(inside), Timestamp::now());
        } else {
            others->MoveFileObject(SyncWorld::storagePath(old), SyncWorld::storagePath(renamed), false, {}, {});
            moved->remote()->path(SyncWorld::storagePath(renamed), Timestamp::now());
            makeRemoteFolder(old, at(2));
            made = found<Remote>(old);
            if (!between.empty()) {
                makeRemoteFolder(between, at(2));
                madeBetween = found<Remote>(between);
            }
            others->MoveFileObject(SyncWorld::storagePath(renamed), SyncWorld::storagePath(inside), false, {}, {});
            moved->remote()->path(SyncWorld::storagePath(inside), Timestamp::now());
        }
        ASSERT_NE(made, moved);

        // Passes as the engine runs them: the new folders first (their names come first), then
        // the move.
        for (int pass = 0; pass < 4 && moved->pathSyncState() != Sync::UP_TO_DATE; ++pass) {
            for (const File::Ptr& folder : {made, madeBetween}) {
                try {
                    if (folder)
                        (c.up ? createFolderUp : createFolderDown)(folder, recorder.callback());
                } catch (...) {
                    // A refusal of this pass; the next one tries again.
                }
            }
            try {
                if (c.up)
                    moveUp(moved, recorder.callback());
                else
                    moveDown(moved, recorder.callback());
            } catch (...) {
                // A refusal of this pass; the next one tries again.
            }
        }
        EXPECT_EQ(moved->pathSyncState(), Sync::UP_TO_DATE);
        EXPECT_EQ(moved->id(), id);
        EXPECT_EQ(idAt(inside), id);
        EXPECT_EQ(moved->local()->path(), SyncWorld::storagePath(inside));
        EXPECT_EQ(moved->remote()->path(), SyncWorld::storagePath(inside));
        ASSERT_TRUE(made->bothExist());
        EXPECT_EQ(made->remote()->path(), SyncWorld::storagePath(old));
        EXPECT_NE(made->id(), id);
        EXPECT_EQ(made->id(), idAt(old));
        EXPECT_FALSE(fs::exists(localFile(renamed)));
        EXPECT_FALSE(fs::exists(remoteFile(renamed)));
        if (c.folder) {
            expectInStepAt(child, inside + "/f.txt", "kept");
        } else {
            EXPECT_EQ(readFile(localFile(inside)), "kept");
            EXPECT_EQ(readFile(remoteFile(inside)), "kept");
        }
    }
}

// The watcher read a new file while it was still empty, and the user wrote it within the same
// second before its upload began. The server stores the whole file, but the reply is lost (it
// times out here). What the server holds is what the upload read, not the size the File knew:
// the upload is done. Taken for a failure, the copy stayed on the server unknown to the engine,
// and a rename or deletion of the local file never reached it.
TEST_F(SyncCreateTest, AnUploadWhoseReplyIsLostIsDoneWithTheSizeItSent)
{
    writeLocal("grown.txt", "", at(50));
    const File::Ptr file = found<Local>("grown.txt");
    ASSERT_EQ(file->local()->size(), 0u);
    writeLocal("grown.txt", "made here", at(50));
    remote->requestTimeout = 300;
    auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PUT", "/grown.txt");
    rule.delay = std::chrono::milliseconds(1000);
    server.server().faults().add(rule);

    // The upload counts as running (the File stays in the list whatever the user does meanwhile)
    // from its start to its end, past the lost reply.
    bool runningThroughout = true;
    createUp(file, false, [&](const Sync::Actions::ProgressData& data) {
        runningThroughout = runningThroughout && file->uploadRunning();
        recorder.callback()(data);
    });
    server.server().faults().clear();
    EXPECT_TRUE(runningThroughout);
    EXPECT_FALSE(file->uploadRunning());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->failureCount(), 0u);
    EXPECT_EQ(readFile(remoteFile("grown.txt")), "made here");
    EXPECT_EQ(file->remote()->size(), 9u);
    EXPECT_EQ(file->id(), remote->GetFileProps(SyncWorld::storagePath("grown.txt")).id);
    EXPECT_FALSE(Sync::holdsOwnUnfinishedUpload(file->remote()));
}

// The user deletes a new file while its upload waits for the reply, and the upload's removal of
// the entry it made fails. The File keeps the entry, and the user's deletion goes over later.
// Dropped with neither side, the File left the entry on the server unknown for good.
TEST_F(SyncCreateTest, AnUploadWhoseSourceWentAndWhoseRemovalFailedLeavesTheEntryToTheDeletion)
{
    writeLocal("gone.txt", "made here", at(50));
    const File::Ptr file = found<Local>("gone.txt");
    auto late = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PUT", "/gone.txt");
    late.delay = std::chrono::milliseconds(1000);
    server.server().faults().add(late);
    auto refused = StorageServer::Testing::faultOn(StorageServer::FaultKind::Status, "DELETE", "/gone.txt");
    refused.status = 502;
    server.server().faults().add(refused);

    auto create = std::async(std::launch::async, [&] { createUp(file, false, recorder.callback()); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(remoteFile("gone.txt")) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(remoteFile("gone.txt")));
    fs::remove(localFile("gone.txt"));
    file->local()->setDeleted(Timestamp::now());
    EXPECT_ANY_THROW(create.get());
    server.server().faults().clear();
    ASSERT_TRUE(fs::exists(remoteFile("gone.txt")));
    EXPECT_EQ(file->remote()->placedPath(), SyncWorld::storagePath("gone.txt"));
    EXPECT_EQ(file->id(), remote->GetFileProps(SyncWorld::storagePath("gone.txt")).id);

    file->resetFailures();
    Actions::syncDeleteFile<Local, Remote>(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_FALSE(fs::exists(remoteFile("gone.txt")));
}

// The same, where another client deletes the entry the upload made while the engine's removal of
// it is on its way, and the engine reads that deletion before the removal fails: the deletion
// stands, and the File knows no server file the server no longer has.
TEST_F(SyncCreateTest, AnotherClientsDeletionReadWhileTheRemovalOfAnUploadWhoseSourceWentFailsStands)
{
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    writeLocal("gone.txt", "made here", at(50));
    const File::Ptr file = found<Local>("gone.txt");
    auto late = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PUT", "/gone.txt");
    late.delay = std::chrono::milliseconds(1000);
    server.server().faults().add(late);
    const std::string engine = Platform::WideToUtf8(ClientId);
    auto slow = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "DELETE", "/gone.txt");
    slow.delay = std::chrono::milliseconds(1500);
    slow.clientId = engine;
    server.server().faults().add(slow);
    auto refused = StorageServer::Testing::faultOn(StorageServer::FaultKind::Status, "DELETE", "/gone.txt");
    refused.status = 502;
    refused.clientId = engine;
    server.server().faults().add(refused);

    auto create = std::async(std::launch::async, [&] { createUp(file, false, recorder.callback()); });
    const auto waitFor = [](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    ASSERT_TRUE(waitFor([&] { return fs::exists(remoteFile("gone.txt")); }));
    fs::remove(localFile("gone.txt"));
    file->local()->setDeleted(Timestamp::now());
    // The reply came, and the removal is on its way.
    ASSERT_TRUE(waitFor([&] { return !file->id().empty(); }));
    others->DeleteFileObject(SyncWorld::storagePath("gone.txt"), {});
    updater->updateJournal(soap->GetJournal(Timestamp()));
    ASSERT_TRUE(file->remote()->isDeleted());
    EXPECT_ANY_THROW(create.get());
    server.server().faults().clear();
    EXPECT_TRUE(file->remote()->isDeleted());
    EXPECT_FALSE(file->remote()->exists());
}

// The user renames a new file while the server's reply to its upload is late. A listing meanwhile
// met the file the upload made there and joined it to the File, and the rename went up as a move
// of that server file. The late reply leaves the server side where the move took it: put back at
// the name the upload began with, the File knew a server file the server no longer had, and a stop
// then saved it so. A change of letter case only is a move as well (the server finds the file
// under either spelling, and lists it under the new one); an upload whose reply never comes finds
// what it made under the new spelling, and ends the same way.
TEST_F(SyncCreateTest, AnUploadRenamedBeforeItsLateReplyStaysWhereTheRenameTookIt)
{
    const auto updater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    const struct {
        const char* name;
        const char* renamed;
        bool replyLost;
    } cases[] = {{"c0.txt", "C0.txt", false}, {"c1.txt", "d1.txt", false}, {"c2.txt", "C2.txt", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " renamed " + c.renamed + (c.replyLost ? ", reply lost" : ""));
        writeLocal(c.name, c.name, at(70));
        const File::Ptr file = found<Local>(c.name);
        auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PUT", std::string("/") + c.name);
        rule.delay = std::chrono::milliseconds(c.replyLost ? 3000 : 1500);
        remote->requestTimeout = c.replyLost ? 1500 : Sync::RemoteStorage::DefaultRequestTimeout;
        server.server().faults().add(rule);

        Recorder uploaded;
        auto upload = std::async(std::launch::async, [&] { createUp(file, false, uploaded.callback()); });
        const auto made = [&] {
            try {
                return others->GetFileProps(SyncWorld::storagePath(c.name)).getModified() == at(70);
            } catch (const Sync::EStorage::NotExists&) {
                return false;
            }
        };
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!made() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(made());
        updater->updatePath(SyncWorld::storagePath(c.name), Sync::UpdateEntry);
        ASSERT_TRUE(file->remote()->exists());

        fs::rename(localFile(c.name), localFile(c.renamed));
        file->local()->path(SyncWorld::storagePath(c.renamed), Timestamp::now());
        moveUp(file, recorder.callback());
        ASSERT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        upload.get();
        EXPECT_EQ(uploaded.last().status, Sync::ACTION_STATUS_COMPLETED);
        expectInStepAt(file, c.renamed, c.name);
    }
}

// The server makes the move but its reply is lost (it times out here). Taken for a failure, the
// entry was then read as gone from its old place and the deletion carried over to the local copy
// at its new one, while the server's entry there, an own change the journal leaves out, was never
// read. Where the server's entry at the new place is the File's, the move is done; a move the
// server refused stays a failure.
TEST_F(SyncCreateTest, AMoveWhoseReplyIsLostIsDoneWhereTheServerMadeIt)
{
    makeLocalFolder("a");
    makeRemoteFolder("a", at(1));
    inStep("a");
    remote->requestTimeout = 300;
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "made, reply lost" : "refused");
        writeLocal("f.txt", "f", at(2));
        writeRemote("f.txt", "f", at(2));
        const File::Ptr file = inStep("f.txt");
        fs::rename(localFile("f.txt"), localFile("a/f.txt"));
        file->local()->path(SyncWorld::storagePath("a/f.txt"), Timestamp::now());
        auto rule = StorageServer::Testing::faultOn(made ? StorageServer::FaultKind::Delay
                                                         : StorageServer::FaultKind::Status,
                                                    "MOVE", "/f.txt");
        rule.delay = std::chrono::milliseconds(1000);
        rule.status = 503;
        server.server().faults().add(rule);

        recorder.records.clear();
        if (made) {
            moveUp(file, recorder.callback());
            EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath("a/f.txt"));
            EXPECT_EQ(file->pathSyncState(), Sync::UP_TO_DATE);
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
            EXPECT_EQ(file->failureCount(), 0u);
        } else {
            EXPECT_ANY_THROW(moveUp(file, recorder.callback()));
            EXPECT_TRUE(fs::exists(remoteFile("f.txt")));
            EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath("f.txt"));
            EXPECT_EQ(file->pathSyncState(), Sync::LOCAL_TO_REMOTE);
        }
        server.server().faults().clear();
        fs::remove(localFile("a/f.txt"));
        others->DeleteFileObject(SyncWorld::storagePath(made ? "a/f.txt" : "f.txt"), Timestamp());
        file->drop();
    }
}

// An earlier attempt of the move was made on the server, its reply lost and the look after it
// failed as well: the File still records its server entry at the old name. The next attempt finds
// the new name taken, by the File's own entry: the move is done. Taken for another entry, the move
// was a conflict of paths on every pass, until a listing read the entry as gone from its old name
// and the deletion carried over to the user's file. Another entry at the new name stays a conflict.
TEST_F(SyncCreateTest, AMoveWhoseLostReplyWentUncheckedIsDoneWhenItsNameIsTakenByItsOwnEntry)
{
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "its own entry" : "another entry");
        const std::string from = own ? "b1.txt" : "b2.txt";
        const std::string to = own ? "e1.txt" : "e2.txt";
        writeLocal(from, "the user's file", at(2));
        writeRemote(from, "the user's file", at(2));
        const File::Ptr file = inStep(from);
        fs::rename(localFile(from), localFile(to));
        file->local()->path(SyncWorld::storagePath(to), Timestamp::now());
        if (own)
            others->MoveFileObject(SyncWorld::storagePath(from), SyncWorld::storagePath(to), false, Timestamp(),
                                   Timestamp());
        else
            writeRemote(to, "another client's file", at(3));

        recorder.records.clear();
        if (own) {
            moveUp(file, recorder.callback());
            EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath(to));
            EXPECT_EQ(file->pathSyncState(), Sync::UP_TO_DATE);
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        } else {
            EXPECT_ANY_THROW(moveUp(file, recorder.callback()));
            EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_CONFLICT);
            EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath(from));
        }
    }
}

// In a folder pair, a server rename of a folder in which the user has just deleted a file, whose
// report the watcher has not delivered yet: it names the file's old place, which its State left
// with the folder, and the deletion was never recorded. The rename records it for the entries
// below the folder that are gone from the disk; the others stay as they are.
TEST_F(SyncCreateTest, ADownloadMoveOfAFolderCarriesTheDeletionOfAnEntryBelowIt)
{
    list->root()->local()->setLinkRoot(true);
    makeLocalFolder("g");
    makeRemoteFolder("g", at(1));
    writeLocal("g/gone.txt", "x", at(2));
    writeRemote("g/gone.txt", "x", at(2));
    writeLocal("g/kept.txt", "y", at(2));
    writeRemote("g/kept.txt", "y", at(2));
    const File::Ptr folder = inStep("g");
    const File::Ptr gone = inStep("g/gone.txt");
    const File::Ptr kept = inStep("g/kept.txt");
    remote->MoveFileObject(SyncWorld::storagePath("g"), SyncWorld::storagePath("h"), false, Timestamp(),
                           Timestamp());
    folder->remote()->path(SyncWorld::storagePath("h"), Timestamp::now());
    fs::remove(localFile("g/gone.txt"));

    moveDown(folder, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_TRUE(fs::exists(localFile("h/kept.txt")));
    EXPECT_TRUE(gone->local()->isDeleted());
    EXPECT_FALSE(kept->local()->isDeleted());
    EXPECT_TRUE(kept->local()->exists());
}

// In a folder pair, a server rename of a folder the user deletes meanwhile: the watcher's report
// of the deletion names the old local place, which the State leaves with the move, so the move
// itself records the deletion, and the renamed server folder goes with it. Where the new place
// holds the entry (the user made the same rename), the State only follows.
TEST_F(SyncCreateTest, ADownloadMoveOfAnEntryTheUserDeletedMeanwhileCarriesTheDeletion)
{
    list->root()->local()->setLinkRoot(true);
    for (const bool sameRenameLocally : {false, true}) {
        SCOPED_TRACE(sameRenameLocally ? "renamed alike locally" : "deleted locally");
        const std::string from = sameRenameLocally ? "e" : "d";
        const std::string to = sameRenameLocally ? "f" : "c";
        makeLocalFolder(from);
        makeRemoteFolder(from, at(1));
        writeLocal(from + "/x.txt", "x", at(2));
        writeRemote(from + "/x.txt", "x", at(2));
        const File::Ptr folder = inStep(from);
        const File::Ptr child = inStep(from + "/x.txt");
        remote->MoveFileObject(SyncWorld::storagePath(from), SyncWorld::storagePath(to), false, Timestamp(),
                               Timestamp());
        folder->remote()->path(SyncWorld::storagePath(to), Timestamp::now());
        if (sameRenameLocally)
            fs::rename(localFile(from), localFile(to));
        else
            fs::remove_all(localFile(from));

        recorder.records.clear();
        moveDown(folder, recorder.callback());
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_EQ(folder->local()->path(), SyncWorld::storagePath(to));
        if (sameRenameLocally) {
            EXPECT_FALSE(folder->local()->isDeleted());
            EXPECT_EQ(folder->pathSyncState(), Sync::UP_TO_DATE);
            continue;
        }
        EXPECT_TRUE(folder->local()->isDeleted());
        EXPECT_TRUE(child->local()->isDeleted());
        for (const File::Ptr& file : {child, folder})
            Actions::syncDeleteFile<Local, Remote>(file, recorder.callback());
        EXPECT_FALSE(fs::exists(remoteFile(to)));
        EXPECT_TRUE(folder->neitherExists());
    }
}

// The user writes a file after the engine read it and before the engine's move carries the
// server's rename over: the new content, here of the same size, keeps its own time at the new
// name, so that it is seen as the user's change. Stamped with the recorded time, it passed for
// the content the two sides share, and a later server write came down over it.
TEST_F(SyncCreateTest, AFileWrittenJustBeforeTheDownloadMoveKeepsItsOwnTime)
{
    const auto [spy, file] = renamedOnTheServer("server's");
    spy->beforeMove = [&](const UnixPath&) { writeLocal("data3.txt", "the user", at(30)); };

    moveDown(file, recorder.callback());
    spy->beforeMove = nullptr;
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(readFile(localFile("b2.txt")), "the user");
    EXPECT_EQ(local->GetFileProps(SyncWorld::storagePath("b2.txt")).getModified(), at(30));
    const auto updater = Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone);
    updater->updatePath(SyncWorld::storagePath("b2.txt"), Sync::UpdateEntry);
    EXPECT_EQ(file->local()->path(), SyncWorld::storagePath("b2.txt"));
    EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
}

// The user renames a file right after the engine's move carried the server's rename over, and
// the watcher reports both renames before the move records its own: the File stays where the
// watcher saw the file last. Put back at the move's name, it stood where no file is, in step, and
// the user's rename never travelled.
TEST_F(SyncCreateTest, AUsersRenameRightAfterTheDownloadMoveIsKept)
{
    const auto [spy, file] = renamedOnTheServer("shared");
    // The watcher's reports of the engine's rename and of the user's, as it applies them.
    spy->afterMove = [&](const UnixPath& to) {
        file->local()->path(to, Timestamp::now());
        fs::rename(localFile("b2.txt"), localFile("e1.txt"));
        file->local()->path(SyncWorld::storagePath("e1.txt"), Timestamp::now());
    };

    moveDown(file, recorder.callback());
    spy->afterMove = nullptr;
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->local()->path(), SyncWorld::storagePath("e1.txt"));
    EXPECT_TRUE(file->local()->isPathChanged());
}

// The same where the user renames the file back to the name the move came from, here after a
// server rename that changed the letter case only: the watcher saw the file last at its old name,
// where the File then stands again, and stays. Taken for a State the watcher had not yet moved, it
// was put at the move's name, where no file is, and the user's rename never travelled.
TEST_F(SyncCreateTest, AUsersRenameBackRightAfterTheDownloadMoveIsKept)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    writeLocal("c0.txt", "shared", at(2));
    writeRemote("c0.txt", "shared", at(2));
    const File::Ptr file = inStep("c0.txt");
    remote->MoveFileObject(SyncWorld::storagePath("c0.txt"), SyncWorld::storagePath("C0.txt"), false, Timestamp(),
                           Timestamp());
    file->remote()->path(SyncWorld::storagePath("C0.txt"), Timestamp::now());
    spy->afterMove = [&](const UnixPath& to) {
        file->local()->path(to, Timestamp::now());
        fs::rename(localFile("C0.txt"), localFile("c0.txt"));
        file->local()->path(SyncWorld::storagePath("c0.txt"), Timestamp::now());
    };

    moveDown(file, recorder.callback());
    spy->afterMove = nullptr;
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->local()->path(), SyncWorld::storagePath("c0.txt"));
    EXPECT_TRUE(file->local()->isPathChanged());
}

// The mirror case on the server: the user writes and renames a file while another client writes
// the server file under its old name, after the engine read it. The upload move finds the server
// file changed and leaves it where it is; the File learns of the server's content and holds both
// changes, a conflict that keeps both. Stamped with the recorded time at the new name, the other
// client's content passed for the shared one and the user's upload replaced it.
TEST_F(SyncCreateTest, AServerFileWrittenJustBeforeTheUploadMoveStaysAndIsRead)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    writeLocal("e0.txt", "shared", at(2));
    writeRemote("e0.txt", "shared", at(2));
    const File::Ptr file = inStep("e0.txt");
    writeLocal("e0.txt", "the user's", at(20));
    fs::rename(localFile("e0.txt"), localFile("d3.txt"));
    {
        auto lock = file->writeLock();
        file->local()->setModified(at(20));
        file->local()->setSize(10);
        file->local()->path(SyncWorld::storagePath("d3.txt"), Timestamp::now());
    }
    spy->beforeMove = [&](const UnixPath&) { rewriteRemote("e0.txt", "another client's", at(30)); };

    EXPECT_THROW(moveUp(file, recorder.callback()), Sync::EActions::ModifiedConflict);
    spy->beforeMove = nullptr;
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_CONFLICT);
    EXPECT_EQ(readFile(remoteFile("e0.txt")), "another client's");
    EXPECT_FALSE(fs::exists(remoteFile("d3.txt")));
    EXPECT_EQ(file->remote()->path(), SyncWorld::storagePath("e0.txt"));
    EXPECT_EQ(file->remote()->modified(), at(30));
    EXPECT_EQ(file->modifySyncState(), Sync::CONFLICT);
    EXPECT_EQ(file->failureCount(), 0u);

    // Once the File knows the server's content, the rename itself travels.
    moveUp(file, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(readFile(remoteFile("d3.txt")), "another client's");
    EXPECT_EQ(remote->GetFileProps(SyncWorld::storagePath("d3.txt")).getModified(), at(30));
    EXPECT_EQ(file->modifySyncState(), Sync::CONFLICT);
}

// The same, where the other client deletes the server file and makes a new one under its name:
// the new file is no change of the File's, whose server entry has gone. The move fails, the File
// takes nothing of the new file, and the user's renamed file keeps its content (the deletion,
// once read, takes it to the trash).
TEST_F(SyncCreateTest, AServerFileMadeAnewJustBeforeTheUploadMoveIsNoChangeOfTheFile)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    writeLocal("e0.txt", "shared", at(2));
    writeRemote("e0.txt", "shared", at(2));
    const File::Ptr file = inStep("e0.txt");
    const std::wstring id = file->id();
    ASSERT_FALSE(id.empty());
    fs::rename(localFile("e0.txt"), localFile("d3.txt"));
    file->local()->path(SyncWorld::storagePath("d3.txt"), Timestamp::now());
    spy->beforeMove = [&](const UnixPath&) {
        others->DeleteFileObject(SyncWorld::storagePath("e0.txt"), {});
        writeRemote("e0.txt", "another client's new file", at(30));
    };

    EXPECT_ANY_THROW(moveUp(file, recorder.callback()));
    spy->beforeMove = nullptr;
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
    EXPECT_EQ(file->id(), id);
    EXPECT_FALSE(file->remote()->isModified());
    EXPECT_EQ(file->remote()->modified(), at(2));
    EXPECT_EQ(readFile(localFile("d3.txt")), "shared");
    EXPECT_FALSE(fs::exists(remoteFile("d3.txt")));
}

// In a folder pair, another client moves a file into a folder, and the user deletes that folder
// (the moved file with it) right after the engine's local rename, before the move records the
// file's new place. The watcher reports the folder's deletion while the file's State still stands
// at the old name, so the subtree marked deleted leaves it out. Recorded at its new place as
// present, the file was what kept the server's folder: its deletion was refused, the folder made
// again and the file brought down once more.
TEST_F(SyncCreateTest, AFileMovedDownIntoAFolderTheUserDeletesMeanwhileIsDeletedWithIt)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    list->root()->local()->setLinkRoot(true);
    makeLocalFolder("dir-b");
    makeRemoteFolder("dir-b", at(1));
    writeLocal("d1.txt", "d1", at(2));
    writeRemote("d1.txt", "d1", at(2));
    const File::Ptr folder = inStep("dir-b");
    const File::Ptr file = inStep("d1.txt");
    remote->MoveFileObject(SyncWorld::storagePath("d1.txt"), SyncWorld::storagePath("dir-b/d1.txt"), false,
                           Timestamp(), Timestamp());
    file->remote()->path(SyncWorld::storagePath("dir-b/d1.txt"), Timestamp::now());
    spy->afterMove = [&](const UnixPath&) {
        fs::remove_all(localFile("dir-b"));
        Sync::markTreeDeleted(folder->local());
    };

    moveDown(file, recorder.callback());
    spy->afterMove = nullptr;
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(file->local()->path(), SyncWorld::storagePath("dir-b/d1.txt"));
    ASSERT_TRUE(file->local()->isDeleted()) << "the file left out of the deleted folder";
    for (const File::Ptr& gone : {file, folder})
        Actions::syncDeleteFile<Local, Remote>(gone, recorder.callback());
    EXPECT_FALSE(fs::exists(remoteFile("dir-b")));
    EXPECT_FALSE(fs::exists(localFile("dir-b")));
}

// In a folder pair, another client's new folder comes down and the user deletes it at once: right
// after it is made, or once it has its attributes, before the create records it. The watcher's
// report finds no State then. The folder reads as the user's deletion, which goes up.
TEST_F(SyncCreateTest, AFolderTheUserDeletesTheMomentItsDownloadMadeItIsDeletedOnTheServer)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    list->root()->local()->setLinkRoot(true);
    for (const bool beforeAttributes : {true, false}) {
        SCOPED_TRACE(beforeAttributes ? "deleted before its attributes" : "deleted once it had them");
        const std::string name = beforeAttributes ? "dir-a" : "dir-b";
        makeRemoteFolder(name, at(1));
        const File::Ptr folder = found<Remote>(name);
        const auto remove = [&](const UnixPath&) { fs::remove_all(localFile(name)); };
        if (beforeAttributes)
            spy->afterCreateDirectory = remove;
        else
            spy->afterSetAttributes = remove;

        createFolderDown(folder, recorder.callback());
        spy->afterCreateDirectory = nullptr;
        spy->afterSetAttributes = nullptr;
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
        EXPECT_FALSE(fs::exists(localFile(name)));
        ASSERT_TRUE(folder->local()->isDeleted()) << "the user's deletion to carry over";
        Actions::syncDeleteFile<Local, Remote>(folder, recorder.callback());
        EXPECT_FALSE(fs::exists(remoteFile(name)));
    }
}

TEST_F(SyncCreateTest, MoveConflicts)
{
    writeLocal("m.txt", "m", at(2));
    writeRemote("m.txt", "m", at(2));
    const File::Ptr file = inStep("m.txt");

    // The new path is taken on the destination by an entry the File does not know.
    fs::rename(localFile("m.txt"), localFile("n.txt"));
    file->local()->path(SyncWorld::storagePath("n.txt"), Timestamp::now());
    writeRemote("n.txt", "theirs", at(4));
    EXPECT_THROW(moveUp(file, recorder.callback()), Sync::EActions::PathConflict);
    EXPECT_EQ(readFile(remoteFile("n.txt")), "theirs");
    EXPECT_TRUE(fs::exists(remoteFile("m.txt")));
    EXPECT_EQ(recorder.statuses(),
              (std::vector<Sync::SyncActionStatus>{Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_CONFLICT}));
    EXPECT_EQ(file->failureCount(), 0u);

    // Both sides renamed: CONFLICT and PathConflict, nothing moved.
    remote->MoveFileObject(SyncWorld::storagePath("m.txt"), SyncWorld::storagePath("p.txt"), false, Timestamp(),
                           Timestamp());
    file->remote()->path(SyncWorld::storagePath("p.txt"), Timestamp::now());
    ASSERT_EQ(file->pathSyncState(), Sync::CONFLICT);
    recorder.records.clear();
    EXPECT_THROW(moveDown(file, recorder.callback()), Sync::EActions::PathConflict);
    EXPECT_EQ(recorder.statuses(), std::vector<Sync::SyncActionStatus>{Sync::ACTION_STATUS_CONFLICT});
    EXPECT_TRUE(fs::exists(localFile("n.txt")));
    EXPECT_FALSE(fs::exists(localFile("p.txt")));
}

// Two Files renamed onto one name, one by the user and one by another client on the server: each
// move finds the other File's entry at the new name, and the two refusals would wait on each other
// for good. The later rename goes back to its File's name on the other side (on equal times the
// local rename stands), whichever of the two moves comes first, with a CONFLICT record for its
// File; the earlier rename then travels. Where the old name is taken as well, both stay refused.
TEST_F(SyncCreateTest, TwoFilesRenamedOntoOneNameOnEitherSideKeepTheEarlierRename)
{
    struct Case {
        const char* what;
        std::int64_t localMoved;
        std::int64_t remoteMoved;
        bool upFirst;
        bool oldNameTaken;
    };
    const Case cases[] = {
        {"local rename earlier, upload move first", 10, 20, true, false},
        {"local rename earlier, download move first", 10, 20, false, false},
        {"server rename earlier, upload move first", 20, 10, true, false},
        {"server rename earlier, download move first", 20, 10, false, false},
        {"same time, download move first", 10, 10, false, false},
        {"local rename later, its old name taken locally", 20, 10, true, true},
        {"server rename later, its old name taken on the server", 10, 20, false, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(index++);
        const std::string a = "a" + n + ".txt", b = "b" + n + ".txt", p = "p" + n + ".txt";
        writeLocal(a, "mine", at(2));
        writeRemote(a, "mine", at(2));
        writeLocal(b, "theirs", at(3));
        writeRemote(b, "theirs", at(3));
        const File::Ptr mine = inStep(a);
        const File::Ptr theirs = inStep(b);
        fs::rename(localFile(a), localFile(p));
        mine->local()->path(SyncWorld::storagePath(p), Timestamp::now());
        mine->local()->setMoved(at(c.localMoved));
        others->MoveFileObject(SyncWorld::storagePath(b), SyncWorld::storagePath(p), false, Timestamp(), Timestamp());
        theirs->remote()->path(SyncWorld::storagePath(p), Timestamp::now());
        theirs->remote()->setMoved(at(c.remoteMoved));
        const bool localStands = c.localMoved <= c.remoteMoved;
        if (c.oldNameTaken) {
            if (localStands)
                writeRemote(b, "another", at(4));
            else
                writeLocal(a, "another", at(4));
        }

        recorder.records.clear();
        for (int attempt = 0; attempt < 2; ++attempt) {
            for (const bool up : {c.upFirst, !c.upFirst}) {
                try {
                    if (up)
                        moveUp(mine, recorder.callback());
                    else
                        moveDown(theirs, recorder.callback());
                } catch (const Sync::EActions::PathConflict&) {
                }
            }
        }

        if (c.oldNameTaken) {
            EXPECT_EQ(readFile(localFile(p)), "mine");
            EXPECT_EQ(readFile(remoteFile(p)), "theirs");
            EXPECT_EQ(readFile(localFile(b)), "theirs");
            EXPECT_EQ(readFile(remoteFile(a)), "mine");
            EXPECT_EQ(mine->pathSyncState(), Sync::LOCAL_TO_REMOTE);
            EXPECT_EQ(theirs->pathSyncState(), Sync::REMOTE_TO_LOCAL);
            continue;
        }
        const File::Ptr& stands = localStands ? mine : theirs;
        const File::Ptr& undone = localStands ? theirs : mine;
        const std::string back = localStands ? b : a;
        const std::string standsContent = localStands ? "mine" : "theirs";
        const std::string undoneContent = localStands ? "theirs" : "mine";
        expectInStepAt(stands, p, standsContent);
        expectInStepAt(undone, back, undoneContent);
        EXPECT_FALSE(fs::exists(localFile(localStands ? a : b)));
        EXPECT_FALSE(fs::exists(remoteFile(localStands ? a : b)));
        EXPECT_EQ(recordsOf(undone, Sync::ACTION_STATUS_CONFLICT), 1);
        EXPECT_EQ(recordsOf(stands, Sync::ACTION_STATUS_CONFLICT), 0);
        EXPECT_EQ(recordsOf(stands, Sync::ACTION_STATUS_COMPLETED), 1);
    }
}

// A rename onto the name of a new file of the other side (another client's upload the user has
// not got yet, or the user's new file the server has not got yet): the new file has no earlier
// name to go back to, so the rename gives way, with a CONFLICT record, and the new file travels.
TEST_F(SyncCreateTest, ARenameOntoANewFileOfTheOtherSideGivesWay)
{
    list->root()->local()->setLinkRoot(true);
    for (const bool userRenames : {true, false}) {
        SCOPED_TRACE(userRenames ? "the user's rename, a new file on the server"
                                 : "the server's rename, the user's new file");
        const std::string n = userRenames ? "1" : "2";
        const std::string old = "old" + n + ".txt", name = "name" + n + ".txt";
        writeLocal(old, "renamed", at(2));
        writeRemote(old, "renamed", at(2));
        const File::Ptr renamed = inStep(old);
        File::Ptr created;
        if (userRenames) {
            writeRemote(name, "new", at(5));
            created = found<Remote>(name);
            fs::rename(localFile(old), localFile(name));
            renamed->local()->path(SyncWorld::storagePath(name), Timestamp::now());
        } else {
            writeLocal(name, "new", at(5));
            created = found<Local>(name);
            others->MoveFileObject(SyncWorld::storagePath(old), SyncWorld::storagePath(name), false, Timestamp(),
                                   Timestamp());
            renamed->remote()->path(SyncWorld::storagePath(name), Timestamp::now());
        }

        recorder.records.clear();
        EXPECT_THROW(userRenames ? moveUp(renamed, recorder.callback()) : moveDown(renamed, recorder.callback()),
                     Sync::EActions::PathConflict);
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_CONFLICT);
        userRenames ? createDown(created, false, recorder.callback()) : createUp(created, false, recorder.callback());

        expectInStepAt(renamed, old, "renamed");
        expectInStepAt(created, name, "new");
    }
}

// The user's rename gives way to another client's new file, and the user renames the file again
// the moment it is back at its old name (or back onto the new file's name): the watcher reports
// the engine's move back and the user's rename before the move back records its own. The File
// stays where the watcher saw the file last, and its rename then travels. Put back at the old
// name, it stood where no file is, in step with the server's, and the renamed file, no longer any
// File's, never went up (a change of the server's content came down as a new copy at the old name).
TEST_F(SyncCreateTest, AUsersRenameRightAfterTheRenameGaveWayIsKept)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    for (const bool renamedBack : {false, true}) {
        SCOPED_TRACE(renamedBack ? "renamed back onto the new file's name" : "renamed to a third name");
        const std::string n = renamedBack ? "2" : "1";
        const std::string old = "old" + n + ".txt", name = "name" + n + ".txt";
        const std::string renamedTo = renamedBack ? name : "other" + n + ".txt";
        writeLocal(old, "renamed", at(2));
        writeRemote(old, "renamed", at(2));
        const File::Ptr file = inStep(old);
        writeRemote(name, "new", at(5));
        found<Remote>(name);
        fs::rename(localFile(old), localFile(name));
        file->local()->path(SyncWorld::storagePath(name), Timestamp::now());
        // The watcher's reports of the move back and of the user's rename, as it applies them.
        spy->afterMove = [&](const UnixPath& to) {
            file->local()->path(to, Timestamp::now());
            fs::rename(localFile(old), localFile(renamedTo));
            file->local()->path(SyncWorld::storagePath(renamedTo), Timestamp::now());
        };

        EXPECT_THROW(moveUp(file, recorder.callback()), Sync::EActions::PathConflict);
        spy->afterMove = nullptr;
        EXPECT_EQ(file->local()->path(), SyncWorld::storagePath(renamedTo));
        EXPECT_TRUE(file->local()->isPathChanged());
        if (!renamedBack) {
            moveUp(file, recorder.callback());
            expectInStepAt(file, renamedTo, "renamed");
        }
    }
}

// Two folders moved each into the other, one on each side: another client moved d into a on the
// server, the user moved a into d. Each move would take its folder into its own subtree on its
// destination (the server refuses it, the local rename fails), and the two refusals would wait on
// each other for good. The later move goes back, as for two renames onto one name, whichever of
// the two moves comes first, with a CONFLICT record for its folder; the earlier one then travels,
// and the files inside go with their folders on both sides.
TEST_F(SyncCreateTest, FoldersMovedEachIntoTheOtherOnEitherSideKeepTheEarlierMove)
{
    struct Case {
        const char* what;
        std::int64_t localMoved;
        std::int64_t remoteMoved;
        bool upFirst;
    };
    const Case cases[] = {
        {"local move later, upload move first", 20, 10, true},
        {"local move later, download move first", 20, 10, false},
        {"server move later, upload move first", 10, 20, true},
        {"server move later, download move first", 10, 20, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(index++);
        const std::string a = "a" + n, d = "d" + n;
        for (const std::string& folder : {a, d}) {
            makeLocalFolder(folder);
            makeRemoteFolder(folder, at(1));
            writeLocal(folder + "/in.txt", folder, at(2));
            writeRemote(folder + "/in.txt", folder, at(2));
        }
        const File::Ptr movedByUser = inStep(a);
        const File::Ptr moved = inStep(d);
        const File::Ptr inA = inStep(a + "/in.txt");
        const File::Ptr inD = inStep(d + "/in.txt");
        others->MoveFileObject(SyncWorld::storagePath(d), SyncWorld::storagePath(a + "/" + d), false, Timestamp(),
                               Timestamp());
        moved->remote()->path(SyncWorld::storagePath(a + "/" + d), Timestamp::now());
        moved->remote()->setMoved(at(c.remoteMoved));
        fs::rename(localFile(a), localFile(d + "/" + a));
        movedByUser->local()->path(SyncWorld::storagePath(d + "/" + a), Timestamp::now());
        movedByUser->local()->setMoved(at(c.localMoved));

        recorder.records.clear();
        for (int attempt = 0; attempt < 2; ++attempt) {
            for (const bool up : {c.upFirst, !c.upFirst}) {
                try {
                    if (up)
                        moveUp(movedByUser, recorder.callback());
                    else
                        moveDown(moved, recorder.callback());
                } catch (const KoviException&) {
                }
            }
        }

        const bool localStands = c.localMoved < c.remoteMoved;
        const File::Ptr& stands = localStands ? movedByUser : moved;
        const File::Ptr& undone = localStands ? moved : movedByUser;
        const std::string outer = localStands ? d : a, inner = outer + "/" + (localStands ? a : d);
        for (const auto& [folder, path] : {std::pair{stands, inner}, std::pair{undone, outer}}) {
            EXPECT_TRUE(fs::is_directory(localFile(path))) << path;
            EXPECT_TRUE(fs::is_directory(remoteFile(path))) << path;
            EXPECT_EQ(folder->local()->path(), SyncWorld::storagePath(path));
            EXPECT_EQ(folder->remote()->path(), SyncWorld::storagePath(path));
            EXPECT_EQ(folder->pathSyncState(), Sync::UP_TO_DATE);
        }
        expectInStepAt(localStands ? inA : inD, inner + "/in.txt", localStands ? a : d);
        expectInStepAt(localStands ? inD : inA, outer + "/in.txt", localStands ? d : a);
        EXPECT_FALSE(fs::exists(localFile(localStands ? a : d)));
        EXPECT_FALSE(fs::exists(remoteFile(localStands ? a : d)));
        EXPECT_EQ(recordsOf(undone, Sync::ACTION_STATUS_CONFLICT), 1);
        EXPECT_EQ(recordsOf(stands, Sync::ACTION_STATUS_CONFLICT), 0);
        EXPECT_EQ(recordsOf(stands, Sync::ACTION_STATUS_COMPLETED), 1);
    }
}

// Local names are exact, the server's ignore letter case, and the engine keeps one File per name
// of the server's: a download move onto a local name that another File holds in another letter
// case meets that File as it would at the same spelling. Moved there on the disk, the entry would
// stand beside the other File's as its letter-case twin, which no listing shows with it, while the
// File could not take the name in the list: its old name would read as a deletion of the server's
// file.
TEST_F(SyncCreateTest, ADownloadMoveOntoALocalNameHeldInAnotherLetterCaseMeetsThatFile)
{
    list->root()->local()->setLinkRoot(true);
    for (const bool holderRenamed : {false, true}) {
        SCOPED_TRACE(holderRenamed ? "the user renamed another file onto the name" : "the user's new file");
        const std::string n = holderRenamed ? "1" : "2";
        const std::string old = "old" + n + ".txt", mine = "notes" + n + ".txt", theirs = "Notes" + n + ".txt";
        writeLocal(old, "renamed", at(2));
        writeRemote(old, "renamed", at(2));
        const File::Ptr renamed = inStep(old);
        File::Ptr holder;
        if (holderRenamed) {
            const std::string other = "other" + n + ".txt";
            writeLocal(other, "other", at(3));
            writeRemote(other, "other", at(3));
            holder = inStep(other);
            fs::rename(localFile(other), localFile(mine));
            holder->local()->path(SyncWorld::storagePath(mine), Timestamp::now());
            holder->local()->setMoved(at(10));
        } else {
            writeLocal(mine, "new", at(5));
            holder = found<Local>(mine);
        }
        others->MoveFileObject(SyncWorld::storagePath(old), SyncWorld::storagePath(theirs), false, Timestamp(),
                               Timestamp());
        renamed->remote()->path(SyncWorld::storagePath(theirs), Timestamp::now());
        renamed->remote()->setMoved(at(20));

        // The user's name came first either way: the server's rename gives way to it.
        recorder.records.clear();
        EXPECT_THROW(moveDown(renamed, recorder.callback()), Sync::EActions::PathConflict);
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_CONFLICT);
        EXPECT_FALSE(fs::exists(localFile(theirs)));
        if (holderRenamed)
            moveUp(holder, recorder.callback());
        else
            createUp(holder, false, recorder.callback());

        expectInStepAt(renamed, old, "renamed");
        expectInStepAt(holder, mine, holderRenamed ? "other" : "new");
    }
}

// Another client renames a file in letter case only while the user has a file of the new spelling
// beside the File's own (saved under the old spelling right after the engine's rename away from
// it, say): a letter-case twin the list leaves out. The rename down cannot take the name: it is a
// conflict of paths, shown until the twin goes, and neither file is touched meanwhile.
TEST_F(SyncCreateTest, ARenameInLetterCaseOntoTheUsersLetterCaseTwinIsAConflictOfPaths)
{
    list->root()->local()->setLinkRoot(true);
    writeLocal("F1.txt", "shared", at(2));
    writeRemote("F1.txt", "shared", at(2));
    const File::Ptr file = inStep("F1.txt");
    others->MoveFileObject(SyncWorld::storagePath("F1.txt"), SyncWorld::storagePath("f1.txt"), false, Timestamp(),
                           Timestamp());
    file->remote()->path(SyncWorld::storagePath("f1.txt"), Timestamp::now());
    writeLocal("f1.txt", "the user's twin", at(5));

    for (int pass = 0; pass < 2; ++pass) {
        recorder.records.clear();
        EXPECT_THROW(moveDown(file, recorder.callback()), Sync::EActions::PathConflict);
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_CONFLICT);
        EXPECT_EQ(file->failureCount(), 0u);
    }
    EXPECT_EQ(readFile(localFile("F1.txt")), "shared");
    EXPECT_EQ(readFile(localFile("f1.txt")), "the user's twin");
    EXPECT_EQ(file->local()->path(), SyncWorld::storagePath("F1.txt"));

    // The user removes the twin: the rename goes through.
    fs::remove(localFile("f1.txt"));
    moveDown(file, recorder.callback());
    expectInStepAt(file, "f1.txt", "shared");
}

// The same for a local name whose entry the user deleted, the deletion not gone over yet: the
// name is still that File's in the list, and the move waits until it has gone. Moved there on the
// disk, the entry could not be placed at the name, and its old name read as a deletion.
TEST_F(SyncCreateTest, ADownloadMoveOntoANameWhoseDeletionHasNotGoneOverWaits)
{
    list->root()->local()->setLinkRoot(true);
    writeLocal("old.txt", "renamed", at(2));
    writeRemote("old.txt", "renamed", at(2));
    const File::Ptr renamed = inStep("old.txt");
    writeLocal("new.txt", "mine", at(5));
    const File::Ptr mine = found<Local>("new.txt");
    fs::remove(localFile("new.txt"));
    mine->local()->setDeleted(Timestamp::now());
    others->MoveFileObject(SyncWorld::storagePath("old.txt"), SyncWorld::storagePath("new.txt"), false, Timestamp(),
                           Timestamp());
    renamed->remote()->path(SyncWorld::storagePath("new.txt"), Timestamp::now());

    EXPECT_THROW(moveDown(renamed, recorder.callback()), Sync::EActions::PathConflict);
    EXPECT_FALSE(fs::exists(localFile("new.txt")));
    EXPECT_EQ(renamed->local()->path(), SyncWorld::storagePath("old.txt"));
    // The user's file, on neither side now, leaves the list, and the name with it.
    list->purge();
    moveDown(renamed, recorder.callback());
    expectInStepAt(renamed, "new.txt", "renamed");
}

// The user renamed a folder in letter case only while another client renamed it otherwise: the
// File is a conflict of paths, its local folder at the new spelling. Another client then makes a
// new folder at the old spelling. The disk keeps the two names apart, the list does not: the new
// folder's download waits while the other File holds the name, whether or not a folder of that
// spelling is on the disk (the user's own, left out as a twin). Made there, the new folder stood
// beside the renamed one as its twin; taken for the renamed folder moved onto the name, it took
// its place in the list, and the renamed folder, read as deleted, was deleted on the server,
// while its local entries were left to no File.
TEST_F(SyncCreateTest, AFolderDownloadOntoALocalNameHeldInAnotherLetterCaseWaits)
{
    for (const bool twinOnDisk : {false, true}) {
        SCOPED_TRACE(twinOnDisk ? "a folder of the old spelling on the disk" : "none of that spelling");
        const std::string n = twinOnDisk ? "2" : "1";
        const std::string old = "dir-b" + n, mine = "Dir-b" + n, theirs = "dir-a" + n;
        makeLocalFolder(old);
        makeRemoteFolder(old, at(1));
        const File::Ptr renamed = inStep(old);
        fs::rename(localFile(old), localFile(mine));
        renamed->local()->path(SyncWorld::storagePath(mine), Timestamp::now());
        renamed->local()->setMoved(at(10));
        others->MoveFileObject(SyncWorld::storagePath(old), SyncWorld::storagePath(theirs), false, Timestamp(),
                               Timestamp());
        renamed->remote()->path(SyncWorld::storagePath(theirs), Timestamp::now());
        renamed->remote()->setMoved(at(12));
        makeRemoteFolder(old, at(13));
        const File::Ptr made = found<Remote>(old);
        ASSERT_NE(made, renamed);
        if (twinOnDisk)
            makeLocalFolder(old);

        EXPECT_THROW(createFolderDown(made, recorder.callback()), Sync::EStorage::Exists);
        EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
        EXPECT_EQ(fs::exists(localFile(old)), twinOnDisk);
        EXPECT_FALSE(made->local()->exists());
        EXPECT_EQ(list->findState<Local>(SyncWorld::storagePath(old)), renamed->local());
        EXPECT_EQ(renamed->local()->path(), SyncWorld::storagePath(mine));
        EXPECT_TRUE(renamed->local()->deleted().isNull());
        EXPECT_EQ(renamed->pathSyncState(), Sync::CONFLICT);
    }
}

// Another client renamed a file the engine has in step and made a new file at its old name, and
// the user deleted the local copy before the engine carried either over. The local name is still
// the renamed File's (its deletion not carried over yet): the new file's download waits. Written
// there, the copy could not be recorded, and the next read of the name gave it to the renamed
// File, whose deletion by the user was undone.
TEST_F(SyncCreateTest, ADownloadWaitsWhileItsLocalNameIsStillAnotherFilesDeletedEntry)
{
    list->root()->local()->setLinkRoot(true);
    writeLocal("b0.txt", "old", at(2));
    writeRemote("b0.txt", "old", at(2));
    const File::Ptr renamed = inStep("b0.txt");
    others->MoveFileObject(SyncWorld::storagePath("b0.txt"), SyncWorld::storagePath("b2.txt"), false, Timestamp(),
                           Timestamp());
    renamed->remote()->path(SyncWorld::storagePath("b2.txt"), Timestamp::now());
    fs::remove(localFile("b0.txt"));
    renamed->local()->setDeleted(Timestamp::now());
    writeRemote("b0.txt", "new", at(5));
    const File::Ptr made = found<Remote>("b0.txt");

    EXPECT_ANY_THROW(createDown(made, false, recorder.callback()));
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
    EXPECT_FALSE(fs::exists(localFile("b0.txt")));
    EXPECT_FALSE(made->local()->exists());
    EXPECT_EQ(list->findState<Local>(SyncWorld::storagePath("b0.txt")), renamed->local());
}

// Another client moved the server file away after the engine read it: the download finds no
// source. The placeholder it opened at the local name is no content of anyone's, and the File
// follows the server file elsewhere: it does not stay behind as an empty file that never travels.
// The failure is the storage's own (the engine reads the server file's place again on it): the
// download's look for a copy to resume once held the placeholder open twice, and failed as
// locked instead, which sent the engine to download the file again and again.
TEST_F(SyncCreateTest, ADownloadWhoseServerFileHasGoneLeavesNoEmptyFileBehind)
{
    list->root()->local()->setLinkRoot(true);
    writeRemote("notes.txt", randomBytes(3000, 9), at(200));
    const File::Ptr file = found<Remote>("notes.txt");
    fs::rename(remoteFile("notes.txt"), remoteFile("moved.txt"));

    EXPECT_THROW(createDown(file, false, recorder.callback()), Sync::EStorage::InvalidState);
    EXPECT_FALSE(fs::exists(localFile("notes.txt")));
    EXPECT_FALSE(file->local()->exists());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_FAILED);
}

} // namespace

// A start from an older save: the user renamed a file the save holds in step (the watcher took the
// File's local State along) while another client renamed its server file to a name where the local
// side holds the engine's earlier download of it, a new local file to the save. That file's upload
// meets the server's file at its name and its reply is lost; the look finds there the upload's
// time and size, and the upload takes the server's file over. The other File, which the server's
// file stood for until then, keeps the user's renamed file: it goes up as a new file. Dropped as a
// second File of that server file, it took the renamed file out of the list, and the file never
// went up.
TEST_F(SyncCreateTest, AnUploadThatTakesAnotherFilesServerFileLeavesThatFileItsLocalEntry)
{
    const std::string content = randomBytes(3000, 41);
    writeLocal("a3.txt", content, at(50));
    writeRemote("a3.txt", content, at(50));
    const File::Ptr renamed = inStep("a3.txt");
    const std::wstring id = renamed->id();
    others->MoveFileObject(SyncWorld::storagePath("a3.txt"), SyncWorld::storagePath("data3.txt"), false, Timestamp(),
                           Timestamp());
    fs::rename(localFile("a3.txt"), localFile("a1.txt"));
    writeLocal("a1.txt", "the user's edit", at(60));
    {
        auto lock = renamed->writeLock();
        renamed->remote()->path(SyncWorld::storagePath("data3.txt"), Timestamp::now());
        renamed->local()->path(SyncWorld::storagePath("a1.txt"), Timestamp::now());
        renamed->local()->setContent(at(60), at(60), 15);
    }
    writeLocal("data3.txt", content, at(50));
    const File::Ptr download = found<Local>("data3.txt");
    ASSERT_NE(download, renamed);

    remote->requestTimeout = 300;
    auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Delay, "PUT", "/data3.txt");
    rule.delay = std::chrono::milliseconds(1000);
    server.server().faults().add(rule);
    createUp(download, false, recorder.callback());
    server.server().faults().clear();
    remote->requestTimeout = Sync::RemoteStorage::DefaultRequestTimeout;
    ASSERT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(download->id(), id);
    EXPECT_EQ(list->lookupId(id), download);

    ASSERT_EQ(list->findState<Local>(SyncWorld::storagePath("a1.txt")), renamed->local()) << "still listed";
    EXPECT_TRUE(renamed->id().empty());
    EXPECT_FALSE(renamed->remote()->exists());
    EXPECT_EQ(renamed->modifySyncState(), Sync::LOCAL_TO_REMOTE);
    createUp(renamed, false, recorder.callback());
    EXPECT_EQ(recorder.last().status, Sync::ACTION_STATUS_COMPLETED);
    EXPECT_EQ(readFile(remoteFile("a1.txt")), "the user's edit");
    EXPECT_TRUE(readFile(remoteFile("data3.txt")) == content);
}
