// The structure and deletion passes, run by the synchronisation service's own loop over a
// temporary local folder and the reference storage service: new folders, moves and deletions
// carried over in both directions and in the order that makes them succeed, what is left alone,
// a stale deletion that must not win, and what one File's failure does to the rest of the pass.
//
// Each test changes both sides while the loop is stopped and brings the file list up to date as
// the watcher and the journal would, so that the passes meet all the changes at once; then it
// runs the loop for a counted number of passes. File contents are not looked at: they travel in
// transfer tasks, not in these passes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Sync/tests/ServiceWorld.h"
#include "KoviCore/Sync/tests/SpyStorage.h"
#include "Platform/Win32/Strings.h"

namespace {

using namespace SyncTesting;
using Sync::Local;
using Sync::Remote;
using Paths = std::vector<std::string>;

struct SyncPassesTest : ::testing::Test, ServiceWorld {
    SyncPassesTest()
    {
        // A File whose action failed is tried again in the next pass.
        settings.MinRetryTime = 20;
    }

    // Loads both sides, completes the initial pass and stops the loop.
    void open()
    {
        makeService();
        service->syncing.connect([this] { ++passes; });
        service->synced.connect([this] { ++passes; });
        service->progressCallback = [this](const Sync::Actions::ProgressData& record) {
            std::lock_guard<std::mutex> lock(recordsMutex);
            records.push_back(record);
        };
        // The initial pass may announce work it finds before it has done it: wait for the pass
        // itself to complete.
        service->start();
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return !service->initialPass(); }));
        service->stop();
    }

    // Starts the loop, lets it complete `count` passes begun after this call, and stops it. Every
    // pass but the initial one announces itself with syncing or synced.
    void runPasses(int count)
    {
        const int before = passes;
        service->start();
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return passes > before + count; }));
        service->stop();
    }

    // --- What the watcher of a local folder reports ---

    void localCreated(const std::string& path)
    {
        localUpdater->updatePathWithCallback(storagePath(path), Sync::UpdateEntry | Sync::UpdateRecursive,
                                             &Sync::ignoreEntryGone);
    }
    void localDeleted(const std::string& path)
    {
        fs::remove_all(localFile(path));
        localUpdater->updatePathWithCallback(storagePath(path), Sync::UpdateEntry, &Sync::markTreeDeleted);
    }
    void localMoved(const std::string& from, const std::string& to)
    {
        fs::rename(localFile(from), localFile(to));
        list->findState<Local>(storagePath(from))->path(storagePath(to), Timestamp::now());
        localUpdater->updatePathWithCallback(storagePath(to), Sync::UpdateEntry | Sync::UpdateRecursive,
                                             &Sync::ignoreEntryGone);
    }

    // --- Another client's changes, and the journal that reports them ---

    void remoteMoved(const std::string& from, const std::string& to)
    {
        others->MoveFileObject(storagePath(from), storagePath(to), false, Timestamp(), Timestamp());
    }
    // A folder and everything in it, in one request.
    void remoteDeletedTree(const std::string& path) { ASSERT_EQ(server.request("DELETE", "/" + path).status, 204); }
    void remoteChangesArrive()
    {
        service->loadJournal(true);
        service->processJournal();
    }

    // The same entry on both sides before the first load, which pairs them.
    void both(const std::string& path, const std::string& content = "x")
    {
        writeLocal(path, content, at(10));
        writeRemote(path, content, at(10));
    }
    void bothFolders(const std::string& path)
    {
        makeLocalFolder(path);
        makeRemoteFolder(path, at(5));
    }

    File::Ptr fileAt(const std::string& path) { return list->findState<Remote>(storagePath(path))->file(); }
    std::wstring remoteId(const std::string& path) { return remote->GetFileProps(storagePath(path)).id; }

    // The source paths of the records of that kind, in the order they were reported.
    Paths reported(Sync::DirtyDirection direction, Sync::SyncActionType type, Sync::SyncActionStatus status)
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        Paths paths;
        for (const auto& record : records) {
            if (record.direction == direction && record.type == type && record.status == status)
                paths.push_back(Platform::WideToUtf8(direction == Sync::REMOTE_TO_LOCAL ? record.remoteFilePath
                                                                                         : record.localFilePath));
        }
        return paths;
    }
    std::size_t countOf(Sync::SyncActionStatus status)
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        std::size_t count = 0;
        for (const auto& record : records)
            count += record.status == status;
        return count;
    }

    // The engine's log so far.
    std::string logText() const
    {
        const std::string bytes = readFile(folder.path() / "settings" / "CoreLog.log");
        std::u16string units(bytes.size() / 2, u'\0');
        std::memcpy(units.data(), bytes.data(), units.size() * 2);
        return Platform::WideToUtf8(Platform::Utf16ToWide(units));
    }

    std::atomic<int> passes{0};
    std::mutex recordsMutex;
    std::vector<Sync::Actions::ProgressData> records;
};

TEST_F(SyncPassesTest, NewFoldersAreMadeOnTheOtherSideEachBeforeWhatItHolds)
{
    open();
    // "a b" sorts after the whole of "a": its name extends the folder's.
    for (const char* path : {"down", "down/a", "down/a/b", "down/a b"})
        makeRemoteFolder(path, at(1));
    for (const char* path : {"up/c/d", "up/c d"})
        makeLocalFolder(path);
    localCreated("up");
    remoteChangesArrive();

    runPasses(1);
    EXPECT_EQ(reported(Sync::REMOTE_TO_LOCAL, Sync::ACTION_TYPE_CREATE, Sync::ACTION_STATUS_COMPLETED),
              (Paths{"down", "down/a", "down/a/b", "down/a b"}));
    EXPECT_EQ(reported(Sync::LOCAL_TO_REMOTE, Sync::ACTION_TYPE_CREATE, Sync::ACTION_STATUS_COMPLETED),
              (Paths{"up", "up/c", "up/c/d", "up/c d"}));
    EXPECT_EQ(countOf(Sync::ACTION_STATUS_FAILED), 0u) << "no entry came before its folder";
    EXPECT_TRUE(fs::is_directory(localFile("down/a/b")));
    EXPECT_TRUE(fs::is_directory(localFile("down/a b")));
    EXPECT_TRUE(fs::is_directory(remoteFile("up/c/d")));
    EXPECT_TRUE(fs::is_directory(remoteFile("up/c d")));
    for (const char* path : {"down/a/b", "up/c/d"}) {
        const File::Ptr file = fileAt(path);
        EXPECT_FALSE(file->isDirty()) << path;
        EXPECT_FALSE(file->id().empty()) << path;
    }
}

TEST_F(SyncPassesTest, DuringTheInitialPassOnlyRecordsOfWorkAreReported)
{
    makeRemoteFolder("early", at(1));
    open();
    makeRemoteFolder("later", at(2));
    remoteChangesArrive();
    runPasses(1);

    std::lock_guard<std::mutex> lock(recordsMutex);
    std::vector<std::pair<Sync::SyncActionStatus, bool>> early, later;
    for (const auto& record : records) {
        auto& seen = record.remoteFilePath == L"early" ? early : later;
        seen.emplace_back(record.status, record.workStarted);
    }
    using Seen = std::vector<std::pair<Sync::SyncActionStatus, bool>>;
    EXPECT_EQ(early, (Seen{{Sync::ACTION_STATUS_STARTED, true}, {Sync::ACTION_STATUS_COMPLETED, true}}));
    EXPECT_EQ(later, (Seen{{Sync::ACTION_STATUS_STARTED, false},
                           {Sync::ACTION_STATUS_STARTED, true},
                           {Sync::ACTION_STATUS_COMPLETED, true}}));
}

TEST_F(SyncPassesTest, MovesAndRenamesTravelAsMovesOfTheSameEntries)
{
    both("a.txt");
    both("m.txt");
    both("r.txt");
    bothFolders("docs");
    both("docs/x.txt");
    open();
    const std::wstring fileId = remoteId("a.txt");
    const std::wstring folderId = remoteId("docs");
    const std::wstring childId = remoteId("docs/x.txt");

    localMoved("a.txt", "b.txt");
    // A folder renamed with what it holds.
    localMoved("docs", "papers");
    // A file moved into a folder that is new itself.
    makeLocalFolder("archive");
    localCreated("archive");
    localMoved("m.txt", "archive/m.txt");
    remoteMoved("r.txt", "s.txt");
    remoteChangesArrive();

    runPasses(1);
    EXPECT_EQ(reported(Sync::LOCAL_TO_REMOTE, Sync::ACTION_TYPE_MOVE, Sync::ACTION_STATUS_COMPLETED),
              (Paths{"archive/m.txt", "b.txt", "papers"}));
    EXPECT_EQ(reported(Sync::REMOTE_TO_LOCAL, Sync::ACTION_TYPE_MOVE, Sync::ACTION_STATUS_COMPLETED),
              (Paths{"s.txt"}));
    EXPECT_EQ(countOf(Sync::ACTION_STATUS_FAILED), 0u);
    // Moved where they were, not made anew.
    EXPECT_EQ(remoteId("b.txt"), fileId);
    EXPECT_EQ(remoteId("papers"), folderId);
    EXPECT_EQ(remoteId("papers/x.txt"), childId);
    EXPECT_TRUE(fs::exists(remoteFile("archive/m.txt")));
    for (const char* gone : {"a.txt", "docs", "m.txt"})
        EXPECT_FALSE(fs::exists(remoteFile(gone))) << gone;
    EXPECT_EQ(readFile(localFile("s.txt")), "x");
    EXPECT_FALSE(fs::exists(localFile("r.txt")));
    for (const char* path : {"b.txt", "papers", "archive/m.txt", "s.txt"})
        EXPECT_FALSE(fileAt(path)->isDirty()) << path;
}

TEST_F(SyncPassesTest, ExcludedEntriesAreNeitherMadeMovedNorDeletedOnTheOtherSide)
{
    list->setExcluded(L".*\\.tmp");
    both("notes.txt");
    both("keep.tmp");
    both(".dot");
    open();

    makeLocalFolder(".private");
    localCreated(".private");
    makeRemoteFolder("cache.tmp", at(1));
    // Hidden from here on: the rename is not carried over.
    localMoved("notes.txt", ".notes.txt");
    others->DeleteFileObject(storagePath("keep.tmp"), Timestamp());
    localDeleted(".dot");
    // What is not excluded still travels in the same passes.
    makeLocalFolder("visible");
    localCreated("visible");
    remoteChangesArrive();
    ASSERT_TRUE(fileAt("keep.tmp")->remote()->isDeleted());

    runPasses(2);
    EXPECT_TRUE(fs::is_directory(remoteFile("visible")));
    EXPECT_FALSE(fs::exists(remoteFile(".private")));
    EXPECT_FALSE(fs::exists(localFile("cache.tmp")));
    EXPECT_TRUE(fs::exists(remoteFile("notes.txt")));
    EXPECT_FALSE(fs::exists(remoteFile(".notes.txt")));
    EXPECT_TRUE(fs::exists(localFile("keep.tmp")));
    EXPECT_TRUE(fs::exists(remoteFile(".dot")));
}

TEST_F(SyncPassesTest, AConflictOrAMissingParentCostsOnlyThatEntry)
{
    list->setExcluded(L".*\\.tmp");
    both("p.txt");
    open();
    // Renamed on both sides: a conflict in both directions.
    localMoved("p.txt", "p1.txt");
    remoteMoved("p.txt", "p2.txt");
    // A folder inside an excluded one has no parent on the other side, in every pass.
    makeRemoteFolder("cache.tmp", at(1));
    makeRemoteFolder("cache.tmp/sub", at(1));
    // Both come after "p" in each direction's order.
    makeLocalFolder("z");
    localCreated("z");
    makeRemoteFolder("zz", at(1));
    remoteChangesArrive();

    runPasses(2);
    EXPECT_TRUE(fs::is_directory(remoteFile("z")));
    EXPECT_TRUE(fs::is_directory(localFile("zz")));
    const File::Ptr conflicting = fileAt("p2.txt");
    EXPECT_TRUE(conflicting->conflict());
    EXPECT_EQ(conflicting->pathSyncState(), Sync::CONFLICT);
    EXPECT_TRUE(fs::exists(localFile("p1.txt")));
    EXPECT_TRUE(fs::exists(remoteFile("p2.txt")));
    EXPECT_FALSE(fs::exists(localFile("p2.txt")));
    EXPECT_FALSE(fs::exists(remoteFile("p1.txt")));
    EXPECT_FALSE(fs::exists(localFile("cache.tmp")));
    const std::string log = logText();
    EXPECT_NE(log.find("Conflict (Path)"), std::string::npos);
    EXPECT_EQ(log.find("has no parent"), std::string::npos) << "a missing parent is not worth a log line";
}

// Deleted on one side, moved on the other: the move wins, in either order of the two changes.
TEST_F(SyncPassesTest, AStaleDeletionDoesNotDeleteWhatTheOtherSideMoved)
{
    both("f.txt", "keep me");
    open();
    const File::Ptr file = fileAt("f.txt");
    localDeleted("f.txt");
    remoteMoved("f.txt", "g.txt");
    remoteChangesArrive();
    ASSERT_TRUE(file->local()->isDeleted());
    ASSERT_TRUE(file->remote()->isPathChanged());

    runPasses(2);
    EXPECT_EQ(readFile(remoteFile("g.txt")), "keep me");
    EXPECT_FALSE(file->local()->isDeleted());
    EXPECT_TRUE(file->remote()->exists());
    EXPECT_EQ(file->remotePath(), storagePath("g.txt"));
    EXPECT_TRUE(reported(Sync::LOCAL_TO_REMOTE, Sync::ACTION_TYPE_DELETE, Sync::ACTION_STATUS_STARTED).empty());
}

// The user renamed a file, and another client then deleted it on the server. The deletion is
// held back for a while (the rename's move met the server file gone, a failure of the File's):
// the local rename must not undo it meanwhile, as a stale deletion. Reset, it came to nothing,
// and the file went up again under its new name.
TEST_F(SyncPassesTest, AServerDeletionHeldBackIsNotUndoneByTheLocalRenameBeforeIt)
{
    settings.MinRetryTime = 1500;
    both("f.txt", "deleted on the server");
    open();
    const File::Ptr file = fileAt("f.txt");
    localMoved("f.txt", "g.txt");
    remoteDeletedTree("f.txt");
    remoteChangesArrive();
    ASSERT_TRUE(file->remote()->isDeleted());
    ASSERT_TRUE(file->local()->isPathChanged());
    file->addFailure();
    ASSERT_FALSE(file->canRetry());

    runPasses(1);
    EXPECT_TRUE(file->remote()->isDeleted()) << "still to be carried over";
    EXPECT_FALSE(fs::exists(remoteFile("g.txt")));

    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return file->canRetry(); }));
    runPasses(2);
    EXPECT_FALSE(fs::exists(localFile("g.txt")));
    EXPECT_FALSE(fs::exists(remoteFile("g.txt")));
    EXPECT_FALSE(fs::exists(remoteFile("f.txt")));
}

TEST_F(SyncPassesTest, DeletionsGoEntriesFirstThenTheirFolders)
{
    for (const std::string top : {"d", "u"}) {
        bothFolders(top);
        both(top + "/x.txt");
        bothFolders(top + "/s");
        both(top + "/s/y.txt");
        bothFolders(top + "/s/e");
    }
    // Never on the local side: it has no local path to be ordered by, and no local copy to delete.
    writeRemote("d/remote-only.txt", "r", at(10));
    open();
    remoteDeletedTree("d");
    localDeleted("u");
    remoteChangesArrive();

    runPasses(1);
    Paths down = reported(Sync::REMOTE_TO_LOCAL, Sync::ACTION_TYPE_DELETE, Sync::ACTION_STATUS_COMPLETED);
    // Reported too once a transfer has given it a place on the local side.
    std::erase(down, "d/remote-only.txt");
    EXPECT_EQ(down, (Paths{"d/x.txt", "d/s/y.txt", "d/s/e", "d/s", "d"}));
    EXPECT_EQ(reported(Sync::LOCAL_TO_REMOTE, Sync::ACTION_TYPE_DELETE, Sync::ACTION_STATUS_COMPLETED),
              (Paths{"u/x.txt", "u/s/y.txt", "u/s/e", "u/s", "u"}));
    EXPECT_EQ(countOf(Sync::ACTION_STATUS_IGNORED), 0u) << "no folder was reached while it held a file";
    EXPECT_FALSE(fs::exists(localFile("d")));
    EXPECT_FALSE(fs::exists(remoteFile("u")));
    EXPECT_EQ(list->size(), 0u) << "the Files left the list";
}

// Unfinished server copies (files without times) whose File has no local entry at their place,
// so that no upload of that File will resume them. Only the engine's own copy, as its cut upload
// recorded it, leaves the server. Another client's upload in progress, which the listing pairs
// with a File all the same, stays, and so does a copy of the engine's that has been finished or
// replaced since. The record outlives a new reading of the server while the copy is unfinished.
TEST_F(SyncPassesTest, OnlyTheEnginesOwnUnfinishedUploadsLeaveTheServer)
{
    struct Case {
        const char* name;
        bool own;
        bool finishedSince;
        bool staysOnServer;
    };
    const Case cases[] = {
        {"own.bin", true, false, false},
        {"theirs.bin", false, false, true},
        {"finished.bin", true, true, true},
    };
    open();
    for (const Case& c : cases) {
        writeRemote(c.name, "unfinished", KoviUtils::Time19700102);
        const File::Ptr file = found<Remote>(c.name);
        ASSERT_FALSE(file->remote()->exists()) << c.name << ": a copy without times counts as no entry";
        if (c.own)
            Sync::markOwnUnfinishedUpload(file->remote(), true);
        if (c.finishedSince)
            rewriteRemote(c.name, "finished", at(20));
    }
    remoteUpdater->updatePath(storagePath(""), Sync::UpdateListing);
    for (const Case& c : cases)
        EXPECT_EQ(Sync::isOwnUnfinishedUpload(list->findState<Remote>(storagePath(c.name))), c.own && !c.finishedSince)
            << c.name;

    runPasses(1);
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(remoteFile(c.name)), c.staysOnServer) << c.name;
}

// A File can hold two records for the pass's clean-ups at once: a download's placeholder left
// on the disk and the copy of a cut upload left on the server (the user's file, whose upload was
// cut, joined the server's File at the name its server file came to, and the placeholder of that
// File's download went to the user's File). Each clean-up keeps the File while the other's record
// stands: here the placeholder's removal fails once, and the copy leaves first. Dropped with the
// copy's removal, the File took the only record of the placeholder along, and it stayed on the
// disk for good.
TEST_F(SyncPassesTest, APlaceholderAndACutCopyOfOneFileEachLeaveInTheirTurn)
{
    const auto spy = boost::make_shared<SpyStorage>(local);
    list = FileList::New(spy, remote);
    makeUpdaters();
    open();
    writeLocal("e0.txt", "another", KoviUtils::Time19700102);
    const File::Ptr file = found<Local>("e0.txt");
    writeRemote("d2.txt", "the user's", KoviUtils::Time19700102);
    {
        auto lock = file->writeLock();
        file->remote()->init(Timestamp(), storagePath("d2.txt"), Timestamp(), 10);
        Sync::markOwnUnfinishedUpload(file->remote(), true);
    }
    ASSERT_TRUE(Sync::FileState::leftPlaceholder()(file->local()));
    ASSERT_TRUE(Sync::leftUnfinishedUpload(file->remote()));
    bool refused = false;
    spy->beforeDelete = [&](const UnixPath& path) {
        if (refused || !(path == storagePath("e0.txt")))
            return;
        refused = true;
        KOVI_THROW(Sync::EStorage::FileLocked(0, path, UnixPath(), L"in use"));
    };

    runPasses(1);
    spy->beforeDelete = nullptr;
    ASSERT_TRUE(refused);
    EXPECT_FALSE(fs::exists(remoteFile("d2.txt")));
    runPasses(1);
    EXPECT_FALSE(fs::exists(localFile("e0.txt")));
}

// One entry's failure, for each kind of failure, in each pass: two entries wait, and the request
// of the first one visited fails once.
TEST_F(SyncPassesTest, OneEntrysFailureEndsThePassOnlyForNoSpaceOrPayment)
{
    struct Row {
        const char* pass;
        int status;
        // The signal emitted, and the thread ended.
        std::atomic<int>* ends;
        // The failed entry is carried over in a later pass.
        bool retried;
        // Both sides read the paths again, the journal included.
        bool rereads;
    };
    const std::vector<Row> rows{
        {"structure", 507, &noSpaces, false, false},
        {"structure", 402, &paymentsRequired, false, false},
        {"structure", 423, nullptr, true, false},
        {"structure", 409, nullptr, true, true},
        {"structure", 500, nullptr, true, false},
        {"deletion", 402, &paymentsRequired, false, false},
        {"deletion", 423, nullptr, true, false},
        // The deletion action forgets the local side: the remote copy stays.
        {"deletion", 409, nullptr, false, true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        both("r" + std::to_string(i) + "a.txt");
        both("r" + std::to_string(i) + "b.txt");
    }
    open();

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.pass) + " " + std::to_string(row.status));
        const std::string prefix = "r" + std::to_string(i);
        const bool structure = row.pass == std::string("structure");
        // Folders are made in ascending order, deletions run in descending order.
        const std::string first = structure ? prefix + "a" : prefix + "b.txt";
        const std::string second = structure ? prefix + "b" : prefix + "a.txt";
        for (const std::string& path : {first, second}) {
            if (structure) {
                makeLocalFolder(path);
                localCreated(path);
            } else {
                localDeleted(path);
            }
        }
        const auto done = [&](const std::string& path) {
            return structure ? fs::is_directory(remoteFile(path)) : !fs::exists(remoteFile(path));
        };
        StorageServer::FaultRule fault;
        fault.kind = StorageServer::FaultKind::Status;
        fault.method = structure ? "MKCOL" : "DELETE";
        fault.path = "/" + first;
        fault.status = row.status;
        server.server().faults().add(fault);
        const int signalled = row.ends ? row.ends->load() : 0;
        const int stopped = stoppeds;
        const int journalRequests = counting->requests;

        service->start();
        if (row.ends) {
            EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return stoppeds > stopped; }));
            EXPECT_EQ(*row.ends, signalled + 1);
            service->stop();
            EXPECT_FALSE(done(first));
            EXPECT_FALSE(done(second)) << "the pass ended with the failure";
            continue;
        }
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return done(second); })) << "the pass went on";
        if (row.retried) {
            EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return done(first); }));
        } else {
            const int now = passes;
            EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return passes > now + 2; }));
            EXPECT_FALSE(done(first));
        }
        service->stop();
        EXPECT_EQ(stoppeds, stopped + 1) << "ended by stop only";
        EXPECT_EQ(counting->requests > journalRequests, row.rereads);
    }
}

} // namespace
