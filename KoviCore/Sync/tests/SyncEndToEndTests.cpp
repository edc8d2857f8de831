// The product's main road, as a user meets it: a real local folder paired with a folder of an
// account of the reference storage service, another client working on the same account, the
// engine running by itself. After each step both trees and the file list must agree.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Remote/BandMan.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Storage/StateFileStore.h"
#include "KoviCore/Sync/tests/ServiceWorld.h"
#include "KoviCore/Sync/tests/SpyStorage.h"
#include "KoviUtility/ScopeGuard.h"

namespace {

using namespace SyncTesting;
using Sync::Local;
using Sync::Remote;

struct SyncEndToEndTest : ::testing::Test, ServiceWorld {
    SyncEndToEndTest() : ServiceWorld(true)
    {
        settings.JournalRefreshPeriod = 200;
        fs::create_directories(disk());
        makeRemoteFolder("Sync", at(1));
    }
    ~SyncEndToEndTest() override { close(); }

    fs::path disk() const { return folder.path() / "disk"; }
    fs::path onDisk(const std::string& path) const { return disk() / path; }
    fs::path serverFolder() { return remoteFile("Sync"); }

    void writeDisk(const std::string& path, const std::string& content)
    {
        fs::create_directories(onDisk(path).parent_path());
        std::ofstream(onDisk(path), std::ios::binary | std::ios::trunc) << content;
    }
    void writeDisk(const std::string& path, const std::string& content, const Timestamp& modified)
    {
        writeDisk(path, content);
        const FILETIME t = modified.fileTime();
        Platform::SetFileTimesByPath(onDisk(path).wstring(), nullptr, nullptr, &t);
    }

    // The session: the service, then the folder pair kept in the user's settings.
    // The session: the service, then the folder pair kept in the user's settings; with
    // pairsFirst the pairs come first, so that the engine's local load scans the local side
    // through them.
    void open()
    {
        if (!pairsFirst)
            makeService();
        links = Sync::SymbolicLinks::New(localUpdater, list);
        if (links->list().empty())
            links->add(SyncWorld::storagePath("Sync"), KoviUtils::WindowsPath(disk().wstring()), true);
        if (pairsFirst)
            makeService();
        if (atReady)
            service->ready.connect(atReady);
        service->start();
    }
    // With pairsFirst the engine saves its state before the pairs go: a pair taken down gives its
    // folder back to the cache's own tree.
    void close()
    {
        if (pairsFirst)
            service.reset();
        links.reset();
        service.reset();
    }
    void reopen()
    {
        close();
        list = FileList::New(local, remote);
        makeUpdaters();
        open();
    }

    // A copy of the state files the last save left (with the service closed), and the save put
    // back from it, as an abrupt end would leave the engine to start from.
    using KeptState = std::vector<std::pair<fs::path, fs::path>>;
    KeptState keepState()
    {
        const fs::path kept = folder.path() / "kept-state";
        fs::create_directories(kept);
        KeptState saved;
        for (const wchar_t* name : {L"state.local", L"state.remote", L"xattributes"}) {
            const KoviUtils::WindowsPath file = local->stateFilePath(name);
            for (const fs::path& path : {fs::path(file.nativeUtf8()),
                                         fs::path(Platform::WideToUtf8(Sync::StateFileStore::lastPath(file)))}) {
                if (!fs::exists(path))
                    continue;
                saved.emplace_back(path, kept / path.filename());
                fs::copy_file(path, kept / path.filename(), fs::copy_options::overwrite_existing);
                fs::last_write_time(kept / path.filename(), fs::last_write_time(path));
            }
        }
        return saved;
    }
    static void restoreState(const KeptState& saved)
    {
        for (const auto& [path, copy] : saved) {
            fs::remove(path);
            fs::copy_file(copy, path);
            fs::last_write_time(path, fs::last_write_time(copy));
        }
    }

    // Both folders hold the same tree and every File of the pair is in step; `why` tells what
    // was found otherwise. A file in conflict (`apartFrom`, a path in the pair) may differ.
    bool inStep(std::string* why = nullptr, const std::string& apartFrom = {})
    {
        const auto fail = [&](const std::string& reason) {
            if (why)
                *why = reason;
            return false;
        };
        Tree tree = treeAt(disk());
        Tree server = treeAt(serverFolder());
        tree.erase(apartFrom);
        server.erase(apartFrom);
        if (tree != server) {
            // The first entry that keeps them apart, for a wait that gives up.
            std::string first;
            for (const auto& [entry, content] : tree) {
                const auto there = server.find(entry);
                if (there == server.end() || there->second != content) {
                    first = entry + (there == server.end() ? " only on the disk" : " differs");
                    break;
                }
            }
            for (const auto& [entry, content] : server) {
                if (first.empty() && !tree.count(entry))
                    first = entry + " only on the server";
            }
            return fail("the trees differ: " + first);
        }
        // Equal trees the engine has not read yet are not in step: each entry needs its File.
        for (const auto& [entry, content] : tree) {
            const std::string path = entry.back() == '/' ? entry.substr(0, entry.size() - 1) : entry;
            const File::Ptr file = fileOf(path);
            if (!file || !file->local()->exists() || !file->remote()->exists())
                return fail(path + " is not known to the list on both sides");
        }
        for (const auto& file : list->members()) {
            const auto l = file->local();
            const auto r = file->remote();
            if (!l->exists() && !r->exists())
                continue;
            const std::string path = Platform::WideToUtf8((r->exists() ? r : l)->path().string());
            if ((path != "Sync" && path.rfind("Sync/", 0) != 0) || path == "Sync/" + apartFrom)
                continue;
            if (!l->exists() || !r->exists())
                return fail(path + " is not on both sides of the list");
            // (A folder holding the file in conflict stays dirty with it.)
            if ((file->isDirty() && (apartFrom.empty() || !file->isDirectory())) || file->conflict())
                return fail(path + " is dirty or in conflict, failures " + std::to_string(file->failureCount()));
            if (!file->isDirectory() && (l->modified() != r->modified() || l->size() != r->size()))
                return fail(path + " has different times or sizes");
        }
        return true;
    }
    // A large tree takes seconds on an idle machine and minutes on one loaded with other work (a
    // sanitised build beside long test batches): a fixed minute cut such a run off while the
    // engine was still carrying files over. The wait goes on while the engine visibly works (the
    // two trees or what still keeps them apart change) and gives up after a minute in which
    // nothing moved, as a stuck engine shows; the ten minutes in all catch one that keeps
    // changing things without ever settling.
    void expectInStep(const char* step)
    {
        SCOPED_TRACE(step);
        std::string why;
        const auto progress = [&] { return std::make_tuple(treeAt(disk()), treeAt(serverFolder()), why); };
        const auto start = Clock::now();
        auto seen = progress();
        auto lastChange = start, lastLook = start;
        bool done = false;
        while (!(done = inStep(&why))) {
            const auto now = Clock::now();
            if (now - start > std::chrono::minutes(10) || now - lastChange > std::chrono::seconds(60))
                break;
            if (now - lastLook > std::chrono::seconds(1)) {
                lastLook = now;
                auto current = progress();
                if (current != seen) {
                    seen = std::move(current);
                    lastChange = now;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(done) << why;
    }

    // Writes a large new file and stops the engine in the middle of its upload (slowed down so
    // that the stop comes in the middle, as in the test of a resumed upload): the server keeps
    // the unfinished copy, without times, for a later attempt to resume.
    void cutUpload(const std::string& path, const std::string& content)
    {
        const auto limiter = Sync::BandMan::instance();
        limiter->setLimit(Sync::BandMan::Upload, 2u << 20);
        const auto unlimit = KoviUtils::MakeGuard([&] { limiter->setLimit(Sync::BandMan::Upload, 0); });
        writeDisk(path, content);
        ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return relay.sent() > (4u << 20); }));
        service->stop();
        limiter->setLimit(Sync::BandMan::Upload, 0);
        ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return relay.openConnections() == 0; }));
        std::error_code noCopy;
        ASSERT_LT(fs::file_size(serverFolder() / path, noCopy), content.size());
        ASSERT_FALSE(noCopy) << "the cut upload left its copy";
    }

    // Every request of that method from the engine is refused (503) until the faults are cleared.
    void refuseEngine(const char* method)
    {
        StorageServer::FaultRule refuse;
        refuse.method = method;
        refuse.status = 503;
        refuse.remaining = -1;
        refuse.clientId = "client-sync-test";
        server.server().faults().add(refuse);
    }

    // The engine's requests of `method` are answered late (a reply lost to the engine's time-out
    // when that is shorter).
    void stallEngine(const char* method, std::chrono::milliseconds delay)
    {
        StorageServer::FaultRule stall;
        stall.kind = StorageServer::FaultKind::Delay;
        stall.method = method;
        stall.delay = delay;
        stall.clientId = "client-sync-test";
        server.server().faults().add(stall);
    }

    // The user makes a folder or a file, and the engine's create of it on the server stalls past
    // the engine's time-out, with the journal refused: the server has made the entry, whose id
    // the engine never heard.
    void makeWithLostReply(const char* method, const char* name, bool folder)
    {
        refuseJournal();
        stallEngine(method, std::chrono::milliseconds(1500));
        if (folder)
            fs::create_directories(onDisk(name));
        else
            writeDisk(name, "made here");
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return fs::exists(serverFolder() / name); }));
    }

    // Every journal request is refused (500) until the faults are cleared: the engine carries the
    // user's changes over before it learns of the other client's.
    void refuseJournal()
    {
        StorageServer::FaultRule journal;
        journal.method = "POST";
        journal.path = "/Pages/SOAP";
        journal.status = 500;
        journal.remaining = -1;
        server.server().faults().add(journal);
    }

    File::Ptr fileOf(const std::string& pathInPair)
    {
        const auto state = list->findState<Remote>(SyncWorld::storagePath("Sync/" + pathInPair));
        return state ? state->file() : File::Ptr();
    }

    Sync::SymbolicLinks::Ptr links;
    bool pairsFirst = false;
    // Run on the engine's thread when it reports both sides read, before its first pass.
    std::function<void()> atReady;
};

TEST_F(SyncEndToEndTest, TreesMadeOnEitherSideAppearWholeOnTheOther)
{
    for (int i = 0; i < 150; ++i)
        writeDisk("mine/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", randomBytes(100 + i * 37, i));
    makeRemoteFolder("Sync/theirs", at(2));
    for (int d = 0; d < 10; ++d)
        makeRemoteFolder("Sync/theirs/d" + std::to_string(d), at(2));
    for (int i = 0; i < 150; ++i)
        writeRemote("Sync/theirs/d" + std::to_string(i % 10) + "/g" + std::to_string(i) + ".txt",
                    randomBytes(200 + i * 53, 1000 + i), at(3));
    open();
    expectInStep("first synchronisation");
    EXPECT_EQ(treeAt(disk()).size(), 2u + 20u + 300u);
}

TEST_F(SyncEndToEndTest, ChangesRenamesMovesAndDeletionsTravelBothWays)
{
    writeDisk("docs/a.txt", "a");
    writeDisk("docs/b.txt", "b");
    writeDisk("docs/sub/c.txt", randomBytes(2 << 20, 7));
    writeDisk("old.txt", "old");
    makeRemoteFolder("Sync/shared", at(2));
    writeRemote("Sync/shared/r.txt", "r", at(3));
    writeRemote("Sync/shared/gone.txt", "gone", at(3));
    open();
    expectInStep("first synchronisation");
    const std::wstring bigId = fileOf("docs/sub/c.txt")->id();

    // The user: edits a file, renames one, renames a folder with its content, deletes a file.
    writeDisk("docs/a.txt", "a edited by the user");
    fs::rename(onDisk("docs/b.txt"), onDisk("docs/b renamed.txt"));
    fs::rename(onDisk("docs"), onDisk("papers"));
    fs::remove(onDisk("old.txt"));
    // Another client: edits, renames and deletes in its folder.
    rewriteRemote("Sync/shared/r.txt", "r edited elsewhere", at(50));
    others->MoveFileObject(SyncWorld::storagePath("Sync/shared/r.txt"), SyncWorld::storagePath("Sync/shared/r2.txt"),
                           false, Timestamp(), Timestamp());
    others->DeleteFileObject(SyncWorld::storagePath("Sync/shared/gone.txt"), Timestamp());
    relay.resetCounts();
    expectInStep("after the changes");

    EXPECT_EQ(readFile(serverFolder() / "papers/a.txt"), "a edited by the user");
    EXPECT_TRUE(fs::exists(serverFolder() / "papers/b renamed.txt"));
    EXPECT_FALSE(fs::exists(serverFolder() / "docs"));
    EXPECT_FALSE(fs::exists(serverFolder() / "old.txt"));
    EXPECT_EQ(readFile(onDisk("shared/r2.txt")), "r edited elsewhere");
    EXPECT_FALSE(fs::exists(onDisk("shared/gone.txt")));
    // The renamed folder moved on the server: its big file kept its id and was not sent again.
    EXPECT_EQ(fileOf("papers/sub/c.txt")->id(), bigId);
    EXPECT_LT(relay.sent(), 1u << 20);
}

// The user renames a folder onto the name another client has just given a new folder of its own:
// on the disk the two are one folder now, and so they become on the server, with what each side
// put in them; nothing stays behind under the old name.
TEST_F(SyncEndToEndTest, AFolderRenamedOntoANameTheOtherSideJustTookBecomesOneFolder)
{
    writeDisk("mine/a.txt", "a");
    writeDisk("mine/sub/b.txt", "b");
    open();
    expectInStep("first synchronisation");
    service->stop();

    fs::rename(onDisk("mine"), onDisk("theirs"));
    makeRemoteFolder("Sync/theirs", at(50));
    makeRemoteFolder("Sync/theirs/their sub", at(51));
    writeRemote("Sync/theirs/t.txt", "t", at(52));
    service->start();
    expectInStep("after the rename");

    EXPECT_EQ(readFile(serverFolder() / "theirs/a.txt"), "a");
    EXPECT_EQ(readFile(serverFolder() / "theirs/sub/b.txt"), "b");
    EXPECT_EQ(readFile(onDisk("theirs/t.txt")), "t");
    EXPECT_TRUE(fs::is_directory(onDisk("theirs/their sub")));
    EXPECT_FALSE(fs::exists(serverFolder() / "mine"));
    EXPECT_FALSE(fs::exists(onDisk("mine")));
}

// The engine's load cannot read the server (it answers, but its folders cannot be listed). Taken
// as loaded, the server looked empty to the engine: a local file whose server copy another client
// deleted before the engine first read the server went up again as new. The load is made again
// until the server has been read, and only then is the engine loaded.
TEST_F(SyncEndToEndTest, ALoadThatCouldNotReadTheServerIsMadeAgain)
{
    writeRemote("Sync/theirs.txt", "on the server before the start", at(2));
    refuseEngine("PROPFIND");
    open();
    EXPECT_FALSE(within(std::chrono::seconds(3), [&] { return service->remoteLoaded(); }));
    server.server().faults().clear();
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return service->remoteLoaded(); }));
    EXPECT_TRUE(list->findState<Remote>(SyncWorld::storagePath("Sync/theirs.txt")));
    expectInStep("after the load");
    EXPECT_EQ(readFile(onDisk("theirs.txt")), "on the server before the start");
}

// The other way round: another client renames a server folder onto the name of a folder the user
// has just made, before the engine makes it on the server. The server answers the create with the
// renamed folder's id; the two folders become one on both sides, nothing of either lost and
// nothing left behind under the old name.
TEST_F(SyncEndToEndTest, AServerFolderRenamedOntoANameTheUserJustTookBecomesOneFolder)
{
    writeDisk("mine/a.txt", "a");
    writeDisk("mine/sub/b.txt", "b");
    open();
    expectInStep("first synchronisation");
    const File::Ptr mine = fileOf("mine");
    ASSERT_TRUE(mine);

    // The user's folder reaches the server only once the engine has seen the rename.
    refuseEngine("MKCOL");
    writeDisk("theirs/t.txt", "t");
    fs::create_directories(onDisk("theirs/their sub"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        return list->findState<Local>(SyncWorld::storagePath("Sync/theirs/t.txt")) != nullptr;
    }));
    others->MoveFileObject(SyncWorld::storagePath("Sync/mine"), SyncWorld::storagePath("Sync/theirs"), false, {}, {});
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        const auto state = list->findState<Remote>(SyncWorld::storagePath("Sync/theirs"));
        return state && state->file() == mine;
    }));
    server.server().faults().clear();
    expectInStep("after the rename");

    EXPECT_EQ(readFile(onDisk("theirs/a.txt")), "a");
    EXPECT_EQ(readFile(onDisk("theirs/sub/b.txt")), "b");
    EXPECT_EQ(readFile(serverFolder() / "theirs/t.txt"), "t");
    EXPECT_TRUE(fs::is_directory(serverFolder() / "theirs/their sub"));
    EXPECT_FALSE(fs::exists(onDisk("mine")));
    EXPECT_FALSE(fs::exists(serverFolder() / "mine"));
}

// While the engine is stopped, the user renames a file onto the name another client gives another
// file on the server: each move finds the other file there. The rename the engine learns of later
// goes back to its old name and the other travels; both files are kept, on both sides.
TEST_F(SyncEndToEndTest, TwoFilesRenamedOntoOneNameOnEitherSideKeepTheEarlierRename)
{
    writeDisk("mine.txt", "mine");
    writeDisk("theirs.txt", "theirs");
    open();
    expectInStep("first synchronisation");
    service->stop();
    fs::rename(onDisk("mine.txt"), onDisk("both.txt"));
    others->MoveFileObject(SyncWorld::storagePath("Sync/theirs.txt"), SyncWorld::storagePath("Sync/both.txt"), false,
                           {}, {});
    service->start();
    expectInStep("after the renames");
    // Which rename is the earlier one depends on the order of the two sides' first reads.
    const Tree tree = treeAt(disk());
    EXPECT_TRUE(tree == (Tree{{"both.txt", "mine"}, {"theirs.txt", "theirs"}})
                || tree == (Tree{{"both.txt", "theirs"}, {"mine.txt", "mine"}}));
}

// A file rewritten within the second of its last write keeps its time (the storages keep whole
// seconds): its new size alone must carry the change over, either way.
TEST_F(SyncEndToEndTest, AFileRewrittenWithinTheSameSecondTravelsByItsSize)
{
    writeDisk("mine.txt", "first content, long", at(100));
    writeRemote("Sync/theirs.txt", "first content, long", at(100));
    open();
    expectInStep("first synchronisation");

    writeDisk("mine.txt", "short", at(100));
    rewriteRemote("Sync/theirs.txt", "short", at(100));
    expectInStep("after the rewrites");
    EXPECT_EQ(readFile(serverFolder() / "mine.txt"), "short");
    EXPECT_EQ(readFile(onDisk("theirs.txt")), "short");
}

// The user deletes a file just after the engine's deletion pass has looked (a slow request of
// another deletion holds the pass up), while the server's record of the file still lags behind the
// content its download brought (another client wrote it again within its listed second, and no
// reading of the server has told the size since). The transfers of that pass took the record for a
// change the user never saw: the file came down again. It waits for the next deletion pass, which
// carries the deletion over.
TEST_F(SyncEndToEndTest, AFileDeletedWhileTheDeletionPassWaitsIsNotBroughtBackForALaggingServerRecord)
{
    writeDisk("slow.txt", "held up", at(100));
    writeRemote("Sync/slow.txt", "held up", at(100));
    writeRemote("Sync/c2.txt", "the server's file, written twice", at(200));
    open();
    expectInStep("first synchronisation");
    const File::Ptr file = fileOf("c2.txt");
    ASSERT_TRUE(file);

    StorageServer::FaultRule stall;
    stall.kind = StorageServer::FaultKind::Delay;
    stall.method = "DELETE";
    stall.path = "/Sync/slow.txt";
    stall.delay = std::chrono::milliseconds(2000);
    server.server().faults().add(stall);
    fs::remove(onDisk("slow.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return server.server().faults().size() == 0; }));
    {
        auto lock = file->writeLock();
        file->remote()->setSize(file->remote()->size() - 5);
        file->remote()->setModifiedChanged(true);
        file->reconcile();
    }
    fs::remove(onDisk("c2.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return file->local()->isDeleted(); }));

    expectInStep("after the deletions");
    EXPECT_FALSE(fs::exists(onDisk("c2.txt")));
    EXPECT_FALSE(fs::exists(serverFolder() / "c2.txt"));
    EXPECT_FALSE(fs::exists(serverFolder() / "slow.txt"));
}

// Deletions made while the engine was stopped are carried over after the restart, on both sides;
// nothing deleted comes back.
TEST_F(SyncEndToEndTest, DeletionsMadeWhileStoppedAreCarriedOverAfterARestart)
{
    pairsFirst = true;
    writeDisk("mine.txt", "mine");
    writeRemote("Sync/theirs.txt", "theirs", at(3));
    open();
    expectInStep("first synchronisation");
    close();

    fs::remove(onDisk("mine.txt"));
    others->DeleteFileObject(SyncWorld::storagePath("Sync/theirs.txt"), Timestamp());
    reopen();
    expectInStep("after the restart");
    EXPECT_FALSE(fs::exists(serverFolder() / "mine.txt"));
    EXPECT_FALSE(fs::exists(onDisk("mine.txt")));
    EXPECT_FALSE(fs::exists(onDisk("theirs.txt")));
}

// A crash takes the engine back to its last save: a file synchronised since is found on both
// sides with no record of it. Copies alike are in step: nothing travels, and a deletion on the
// server once both sides are read removes the local copy instead of bringing the file back.
TEST_F(SyncEndToEndTest, AFileUnknownToTheSavedStateFoundAlikeOnBothSidesIsInStep)
{
    pairsFirst = true;
    writeDisk("kept.txt", "kept");
    open();
    expectInStep("first synchronisation");
    close();

    const std::string content = randomBytes(200000, 11);
    writeDisk("both.txt", content, at(40));
    writeRemote("Sync/both.txt", content, at(40));
    relay.resetCounts();
    const int readyBefore = readies;
    reopen();
    // Until the engine has read both sides the trees agree with nothing known of the file, and a
    // deletion made then cannot be told from a new local file: the deletion waits for the read.
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return readies > readyBefore; }));
    expectInStep("after the restart");
    const File::Ptr both = fileOf("both.txt");
    ASSERT_TRUE(both && both->local()->exists() && both->remote()->exists());
    EXPECT_LT(relay.sent(), content.size());
    EXPECT_LT(relay.received(), content.size());

    others->DeleteFileObject(SyncWorld::storagePath("Sync/both.txt"), Timestamp());
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return !fs::exists(onDisk("both.txt")); }));
    expectInStep("after the deletion");
    EXPECT_FALSE(fs::exists(serverFolder() / "both.txt"));
    EXPECT_EQ(readFile(trash() / "both.txt"), content);
}

// An abrupt stop takes the engine back to its last save, which knows nothing of what it did
// since: here it followed another client's moves of files to new names, with that client's
// changes, and brought down new files the other client made at the old names. The save still
// places each moved file at its old name, where the local file now is the new file's copy. The
// moved file's local copy is as alike to the server's under its new name (`c1`), or the user
// wrote it after the engine's last run (`c2`): either way it is the moved file's, which meets the
// server's content as a change of both sides would, and the new file's copy is the new file's.
// The other client's deletion of the new files takes their local copies with them.
TEST_F(SyncEndToEndTest, AStartFromAnOlderSaveTellsANewFilesCopyAtARecordedNameFromTheFileRecorded)
{
    pairsFirst = true;
    writeDisk("kept.txt", "kept");
    writeDisk("c1.txt", "first", at(40));
    writeDisk("c2.txt", "first", at(40));
    open();
    expectInStep("first synchronisation");
    close();
    const auto saved = keepState();

    for (const char* name : {"c1", "c2"}) {
        const std::string file = name;
        others->MoveFileObject(SyncWorld::storagePath("Sync/" + file + ".txt"),
                               SyncWorld::storagePath("Sync/" + file + "-moved.txt"), false, {}, {});
        rewriteRemote("Sync/" + file + "-moved.txt", "moved and written", at(50));
        writeRemote("Sync/" + file + ".txt", "new at the old name", at(51));
    }
    reopen();
    expectInStep("after the other client's changes");
    ASSERT_EQ(readFile(onDisk("c1-moved.txt")), "moved and written");
    ASSERT_EQ(readFile(onDisk("c1.txt")), "new at the old name");

    close();
    writeDisk("c2-moved.txt", "written by the user", at(60));
    restoreState(saved);
    reopen();
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        const File::Ptr moved = fileOf("c2-moved.txt");
        return moved && moved->conflict() && moved->local()->size() == std::string("written by the user").size();
    })) << "the user's write of the moved file does not meet the other client's";
    std::string why;
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return inStep(&why, "c2-moved.txt"); })) << why;
    const Tree both{{"c1-moved.txt", "moved and written"}, {"c1.txt", "new at the old name"},
                    {"c2-moved.txt", "moved and written"}, {"c2.txt", "new at the old name"},
                    {"kept.txt", "kept"}};
    EXPECT_EQ(treeAt(serverFolder()), both);
    Tree mine = both;
    mine["c2-moved.txt"] = "written by the user";
    EXPECT_EQ(treeAt(disk()), mine);

    for (const char* name : {"c1.txt", "c2.txt"})
        others->DeleteFileObject(SyncWorld::storagePath(std::string("Sync/") + name), Timestamp());
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        return !fs::exists(onDisk("c1.txt")) && !fs::exists(onDisk("c2.txt"));
    }));
    EXPECT_EQ(readFile(trash() / "c1.txt"), "new at the old name");
    EXPECT_EQ(readFile(trash() / "c2.txt"), "new at the old name");
    EXPECT_EQ(treeAt(serverFolder()), (Tree{{"c1-moved.txt", "moved and written"},
                                            {"c2-moved.txt", "moved and written"}, {"kept.txt", "kept"}}));
}

// As above, where the user had renamed the local file in letter case before the other client
// wrote and moved the server's file, and then wrote the renamed file: the engine carried the
// rename up, sent the user's content up as a new file at that name (the server's file gone from
// there) and brought the moved file down. The save knows none of it: to the start from it, the
// user's rename meets the other client's move. The download at the moved file's name is that
// file's copy, and the renamed file with the user's content is the new file's: all in step, no
// conflict, and the user's deletion of the download then reaches the server. The two renames used
// to stand in conflict, the download and the upload as Files of their own, each refused for good
// the name the other held, and the deleted download's server file stayed.
TEST_F(SyncEndToEndTest, AStartFromAnOlderSaveTellsAMovedFilesDownloadBesideTheUsersRenamedFile)
{
    pairsFirst = true;
    writeDisk("n1.txt", "first", at(40));
    open();
    expectInStep("first synchronisation");
    close();
    const auto saved = keepState();

    // What the engine and the other client did after that save.
    fs::rename(onDisk("n1.txt"), onDisk("N1.txt"));
    others->MoveFileObject(SyncWorld::storagePath("Sync/n1.txt"), SyncWorld::storagePath("Sync/N1.txt"), false, {}, {});
    rewriteRemote("Sync/N1.txt", "theirs", at(50));
    others->MoveFileObject(SyncWorld::storagePath("Sync/N1.txt"), SyncWorld::storagePath("Sync/d1.txt"), false, {}, {});
    writeDisk("N1.txt", "mine, written after", at(60));
    writeRemote("Sync/N1.txt", "mine, written after", at(60));
    writeDisk("d1.txt", "theirs", at(50));

    restoreState(saved);
    reopen();
    std::string why;
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return inStep(&why); })) << why;
    const Tree both{{"N1.txt", "mine, written after"}, {"d1.txt", "theirs"}};
    EXPECT_EQ(treeAt(disk()), both);
    EXPECT_EQ(treeAt(serverFolder()), both);

    fs::remove(onDisk("d1.txt"));
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return !fs::exists(serverFolder() / "d1.txt"); }));
    EXPECT_EQ(treeAt(serverFolder()), (Tree{{"N1.txt", "mine, written after"}}));
}

// An upload cut short leaves its copy, which the File records with its id (the resume looked at
// it, and its patch was refused) when the engine saves. The next run finishes the copy, and then
// an abrupt stop takes the engine back to that save, from which the copy is still unfinished;
// meanwhile another client deletes the finished file. The journal since the save tells the
// engine's own finish before the deletion: the local copy goes to the trash. Read as the copy
// gone unfinished, the file went up again, a file another client deleted come back.
TEST_F(SyncEndToEndTest, AFileWhoseUploadFinishedAfterTheSaveGoesWithAnotherClientsDeletion)
{
    pairsFirst = true;
    const std::string content = randomBytes(300000, 5);
    open();
    expectInStep("empty");
    refuseEngine("SIGNATURE");
    relay.cutNextUploadAfter(100000);
    // Written aside and moved in whole: read while still being written, the file could go up
    // empty first, and the rest as a change, never cut.
    {
        const fs::path aside = folder.path() / "b1.txt";
        std::ofstream(aside, std::ios::binary | std::ios::trunc) << content;
        fs::rename(aside, onDisk("b1.txt"));
    }
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        const File::Ptr file = fileOf("b1.txt");
        return file && !file->id().empty() && fs::exists(serverFolder() / "b1.txt");
    })) << "the File learns its copy's id";
    close();
    ASSERT_LT(fs::file_size(serverFolder() / "b1.txt"), content.size()) << "the copy is unfinished";
    const auto saved = keepState();
    server.server().faults().clear();
    reopen();
    expectInStep("the upload finished");
    ASSERT_TRUE(readFile(serverFolder() / "b1.txt") == content);

    close();
    restoreState(saved);
    others->DeleteFileObject(SyncWorld::storagePath("Sync/b1.txt"), Timestamp());
    reopen();
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !fs::exists(onDisk("b1.txt")); }));
    expectInStep("after the deletion");
    EXPECT_FALSE(fs::exists(serverFolder() / "b1.txt"));
    EXPECT_TRUE(readFile(trash() / "b1.txt") == content);
}

// The engine sent up a file the user made after the last save, and an abrupt stop took it back to
// that save, which knows nothing of the file: the start's scan finds it new. Another client
// deletes the server's copy as the engine starts, or while it is stopped. The journal since the
// save tells the engine's own creation of the file and then the deletion: the local copy goes to
// the trash. Sent up again as a new file, it came back on the server, a file another client
// deleted come back.
TEST_F(SyncEndToEndTest, AFileSentUpAfterTheSaveGoesWithAnotherClientsDeletionAtTheStart)
{
    pairsFirst = true;
    writeDisk("kept.txt", "kept");
    open();
    expectInStep("first synchronisation");
    // The save, a run that sends up the user's new file, and the save put back.
    const auto sendUpAfterTheSave = [&](const std::string& name) {
        // The journal since the save then holds the engine's own changes alone: the other
        // client's changes before it lie in an earlier second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        close();
        const auto saved = keepState();
        reopen();
        expectInStep("after the start");
        writeDisk(name, "made by the user");
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return fs::exists(serverFolder() / name); }));
        expectInStep("the file sent up");
        close();
        restoreState(saved);
    };

    sendUpAfterTheSave("a3.txt");
    // The start's read of the folder fails once, so that the deletion comes after the journal's
    // fetch and before the folder is read.
    StorageServer::FaultRule busy;
    busy.method = "PROPFIND";
    busy.path = "/Sync";
    busy.status = 503;
    busy.clientId = "client-sync-test";
    server.server().faults().add(busy);
    atReady = [&] { others->DeleteFileObject(SyncWorld::storagePath("Sync/a3.txt"), Timestamp()); };
    reopen();
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !fs::exists(onDisk("a3.txt")); }));
    expectInStep("after the deletion");
    EXPECT_FALSE(fs::exists(serverFolder() / "a3.txt"));
    EXPECT_EQ(readFile(trash() / "a3.txt"), "made by the user");

    // Deleted while the engine is stopped, the file is gone by the time the start's fetch looks
    // at the engine's creation of it; the deletion in the same fetch stands for its reply.
    atReady = nullptr;
    sendUpAfterTheSave("a4.txt");
    others->DeleteFileObject(SyncWorld::storagePath("Sync/a4.txt"), Timestamp());
    reopen();
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !fs::exists(onDisk("a4.txt")); }));
    expectInStep("after the deletion while stopped");
    EXPECT_FALSE(fs::exists(serverFolder() / "a4.txt"));
    EXPECT_EQ(readFile(trash() / "a4.txt"), "made by the user");
}

// The user renamed a file after the last save, and the engine carried the rename. Another client
// then renamed the file in letter case and moved a file of its own onto the name the user left,
// which the engine, back at the save after an abrupt stop, brought down there. A second abrupt
// stop: the save holds the first file at the old name, where the disk has the other client's file,
// and the server's name of the first file is the renamed local copy's in another letter case. The
// copy is where the engine moved the file, and the entry at the old name the other client's file,
// whose deletion by the user must reach the server. Taken for a change of the first file, it stood
// in conflict with the server's name for good, and the deletion let the other client's file come
// down again.
TEST_F(SyncEndToEndTest, AFileFetchedOntoANameTheUserLeftIsTheServersAfterAnAbruptStop)
{
    pairsFirst = true;
    writeRemote("Sync/a0.txt", "first at a0", at(10));
    open();
    expectInStep("first synchronisation");
    close();
    const auto saved = keepState();

    reopen();
    expectInStep("after the start");
    writeRemote("Sync/b3.txt", "the other client's", at(11));
    fs::rename(onDisk("a0.txt"), onDisk("e3.txt"));
    expectInStep("the rename carried");
    close();
    others->MoveFileObject(SyncWorld::storagePath("Sync/e3.txt"), SyncWorld::storagePath("Sync/E3.txt"), false,
                           Timestamp(), Timestamp());
    others->MoveFileObject(SyncWorld::storagePath("Sync/b3.txt"), SyncWorld::storagePath("Sync/a0.txt"), false,
                           Timestamp(), Timestamp());

    restoreState(saved);
    reopen();
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        return fs::exists(onDisk("a0.txt")) && readFile(onDisk("a0.txt")) == "the other client's";
    }));
    close();

    restoreState(saved);
    refuseJournal();
    const int readyBefore = readies;
    reopen();
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return readies > readyBefore; }));
    server.server().faults().clear();
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        const File::Ptr file = fileOf("a0.txt");
        return file && file->local()->exists() && !file->isDirty();
    })) << "the other client's file is never in step";
    fs::remove(onDisk("a0.txt"));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return !fs::exists(serverFolder() / "a0.txt") && !fs::exists(onDisk("a0.txt"));
    })) << "disk: " << ::testing::PrintToString(treeAt(disk()))
        << " server: " << ::testing::PrintToString(treeAt(serverFolder()));
    expectInStep("after the deletion");
}

// A start whose journal cannot be read reads the server in full, and a folder that scan is refused
// keeps what the save knew of it. The journal since the save, read once it can be, brings what
// changed there meanwhile: taken as read up to the scan, it left those changes out for good (a
// file another client deleted stayed on the disk, a folder it made never came down).
TEST_F(SyncEndToEndTest, ChangesInAFolderTheFullLoadCouldNotReadComeWithTheJournalSinceTheSave)
{
    pairsFirst = true;
    writeDisk("dir/gone.txt", "gone");
    writeDisk("dir/kept.txt", "kept");
    open();
    expectInStep("first synchronisation");
    close();

    others->DeleteFileObject(SyncWorld::storagePath("Sync/dir/gone.txt"), Timestamp());
    makeRemoteFolder("Sync/dir/made", at(50));
    // The journal counts in whole seconds and gives the entries of its first second again: the
    // load comes in a later second than the changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    refuseJournal();
    StorageServer::FaultRule locked;
    locked.method = "PROPFIND";
    locked.path = "/Sync/dir";
    locked.prefix = true;
    locked.status = 423;
    locked.remaining = -1;
    locked.clientId = "client-sync-test";
    server.server().faults().add(locked);
    const int readyBefore = readies;
    reopen();
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return readies > readyBefore; }));
    server.server().faults().clear();
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
        return !fs::exists(onDisk("dir/gone.txt")) && fs::is_directory(onDisk("dir/made"));
    })) << "the changes in the folder the scan could not read never came";
    expectInStep("after the journal");
}

// The same after a start whose journal cannot be read: the server is read in full before the
// engine reports both sides read, so the file is one File in step by then, and the user's
// deletion made at once reaches the server. Taken for a journal without changes, the failed
// fetch left the server unread: the local copy stood alone, its deletion forgot it, and the
// server's copy stayed (or came back down once a listing met it).
TEST_F(SyncEndToEndTest, AStartWhoseJournalCannotBeReadReadsTheServerBeforeItIsReady)
{
    pairsFirst = true;
    writeDisk("kept.txt", "kept");
    open();
    expectInStep("first synchronisation");
    close();

    writeDisk("both.txt", "alike", at(40));
    writeRemote("Sync/both.txt", "alike", at(40));
    writeRemote("Sync/theirs.txt", "theirs", at(41));
    refuseJournal();
    std::atomic<bool> ready{false};
    std::atomic<bool> joined{false};
    atReady = [&] {
        const File::Ptr both = fileOf("both.txt");
        joined = both && both->local()->exists() && both->remote()->exists() && !both->isDirty();
        fs::remove(onDisk("both.txt"));
        ready = true;
    };
    reopen();
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return bool(ready); }));
    EXPECT_TRUE(joined) << "the engine was ready before it had read the server";
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return !fs::exists(serverFolder() / "both.txt"); }))
        << "the deletion did not reach the server";
    expectInStep("after the deletion");
    EXPECT_FALSE(fs::exists(onDisk("both.txt")));
    EXPECT_EQ(readFile(onDisk("theirs.txt")), "theirs");
}

// A file changed on both sides between two passes: nothing is overwritten until the user picks
// a side; each resolution gives its result.
TEST_F(SyncEndToEndTest, AFileChangedOnBothSidesWaitsForAResolution)
{
    const struct {
        const char* name;
        Sync::ConflictResolution resolution;
        std::int64_t localTime, remoteTime;
        bool localWins;
    } cases[] = {
        {"local.txt", Sync::RESOLVE_LOCAL, 100, 200, true},
        {"remote.txt", Sync::RESOLVE_REMOTE, 200, 100, false},
        {"latest.txt", Sync::RESOLVE_LATEST, 100, 200, false},
        {"earliest.txt", Sync::RESOLVE_EARLIEST, 100, 200, true},
    };
    for (const auto& c : cases)
        writeDisk(c.name, "original");
    open();
    expectInStep("first synchronisation");
    service->stop();

    for (const auto& c : cases) {
        writeDisk(c.name, "local version", at(c.localTime));
        rewriteRemote("Sync/" + std::string(c.name), "remote version", at(c.remoteTime));
    }
    service->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
            const auto file = fileOf(c.name);
            return file && file->modifySyncState() == Sync::CONFLICT;
        }));
    }
    // A few passes later nothing has been overwritten either way.
    const int passes = synceds + syncings;
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return synceds + syncings >= passes + 3; }));
    for (const auto& c : cases) {
        EXPECT_EQ(readFile(onDisk(c.name)), "local version") << c.name;
        EXPECT_EQ(readFile(serverFolder() / c.name), "remote version") << c.name;
        EXPECT_EQ(fileOf(c.name)->failureCount(), 0u) << "a conflict is no failure";
    }

    for (const auto& c : cases)
        EXPECT_TRUE(fileOf(c.name)->resolveModifiedConflict(c.resolution)) << c.name;
    expectInStep("after the resolutions");
    for (const auto& c : cases) {
        const std::string winner = c.localWins ? "local version" : "remote version";
        EXPECT_EQ(readFile(onDisk(c.name)), winner) << c.name;
        EXPECT_EQ(readFile(serverFolder() / c.name), winner) << c.name;
    }
}

// The engine stopped in the middle of a large upload and started again from the saved state:
// the upload goes on from where the server's copy ends.
TEST_F(SyncEndToEndTest, AnUploadCutByAStopFinishesAfterARestartWithoutStartingOver)
{
    // The session's order (see the test below).
    pairsFirst = true;
    const std::string content = randomBytes(16 << 20, 11);
    open();
    expectInStep("empty");
    // Uploads at 2 MiB/s, so that the stop comes in the middle: the 6 s left after the first
    // 4 MiB outlast a stop on a busy machine.
    const auto limiter = Sync::BandMan::instance();
    limiter->setLimit(Sync::BandMan::Upload, 2u << 20);
    // Written aside and moved in whole: on a busy machine the local updater could read the file
    // while it was still being written, empty, and the rest then went up as a patch, which the
    // service applies only once all of it has arrived, so that the stop left no partial copy.
    {
        const fs::path aside = folder.path() / "big.bin";
        std::ofstream(aside, std::ios::binary | std::ios::trunc) << content;
        fs::rename(aside, onDisk("big.bin"));
    }
    // Stop once a good part has reached the server.
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return relay.sent() > (4u << 20); }));
    service->stop();
    limiter->setLimit(Sync::BandMan::Upload, 0);
    // The cut request still carries what the engine had written into the connection before the
    // stop, and the service ends it on its own time, much later on a busy machine. Until then it
    // writes into the partial copy (and at its end truncates the copy to what it received): the
    // restart must not meet it, nor may its bytes count as the restart's.
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return relay.openConnections() == 0; }));
    std::error_code noCopy;
    const std::uint64_t partial = fs::file_size(serverFolder() / "big.bin", noCopy);
    ASSERT_FALSE(noCopy);
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, content.size()) << "the stop came in the middle of the upload";
    reopen();
    relay.resetCounts();
    expectInStep("after the restart");
    // (Compared without printing: a 16 MiB mismatch printed in full takes gigabytes.)
    const std::string stored = readFile(serverFolder() / "big.bin");
    EXPECT_TRUE(stored == content) << "the server holds " << stored.size() << " bytes, not the " << content.size()
                                   << " written";
    EXPECT_LT(relay.sent(), content.size() - partial + content.size() / 10);
}

// A file that grew within the second of its last upload keeps its time: only its size tells the
// change, and only the saved local State knows that the server's copy is the engine's own older
// one. A session saves its state before its folder pairs go, and opens them before the engine
// loads: a pair taken down first gives the local States back to the cache's tree, and the
// restart then meets an unknown file of the same time and another size on either side, which
// is a conflict.
TEST_F(SyncEndToEndTest, AFileThatGrewWithinTheSecondOfItsUploadTravelsAfterARestart)
{
    pairsFirst = true;
    writeDisk("grown.bin", randomBytes(300000, 1), at(100));
    open();
    expectInStep("first synchronisation");
    service->stop();
    const std::string grown = randomBytes(500000, 2);
    writeDisk("grown.bin", grown, at(100));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return fileOf("grown.bin")->local()->size() == grown.size(); }));
    reopen();
    expectInStep("after the restart");
    EXPECT_TRUE(readFile(serverFolder() / "grown.bin") == grown);
    EXPECT_FALSE(fileOf("grown.bin")->conflict());
}

// Two local names that differ only in letter case are one name on the server. The file there
// stays the one it was synchronised with; the newcomer is left out (and logged), and the rest
// goes on. The newcomer used to take the File over: the server's file was renamed and replaced
// by its content.
TEST_F(SyncEndToEndTest, ALocalNameDifferingOnlyInCaseDoesNotTakeOverTheServersFile)
{
    writeDisk("notes.txt", "the first");
    writeDisk("Dir/inner.txt", "inner");
    open();
    expectInStep("first synchronisation");

    writeDisk("Notes.txt", "a twin in another case");
    writeDisk("dir/other.txt", "in a twin folder");
    writeDisk("after.txt", "made after the twins");
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return fs::exists(serverFolder() / "after.txt"); }));
    // A full scan reads the twins again.
    localUpdater->updatePath(SyncWorld::storagePath("Sync"), Sync::UpdateRecursive);
    const int passes = synceds + syncings;
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return synceds + syncings >= passes + 3; }));

    EXPECT_EQ(treeAt(serverFolder()), (Tree{{"Dir/", ""},
                                            {"Dir/inner.txt", "inner"},
                                            {"after.txt", "made after the twins"},
                                            {"notes.txt", "the first"}}));
    EXPECT_EQ(readFile(onDisk("Notes.txt")), "a twin in another case");
    EXPECT_EQ(readFile(onDisk("dir/other.txt")), "in a twin folder");
    EXPECT_EQ(Platform::WideToUtf8(fileOf("notes.txt")->local()->name()), "notes.txt");
    EXPECT_EQ(fileOf("dir/inner.txt")->local()->path(), SyncWorld::storagePath("Sync/Dir/inner.txt"));
    EXPECT_TRUE(fileOf("dir/inner.txt")->local()->deleted().isNull());
}

// A local rename onto a name whose entry the user deleted just before (or that the rename itself
// replaced), while the engine had not carried that deletion over yet. Both sides end with the
// renamed content under the new name and nothing under the old one. The rename used to be lost:
// the File stayed at its old name and the entry at the new one was never read.
TEST_F(SyncEndToEndTest, ARenameOntoTheNameOfADeletedFileIsFollowed)
{
    writeDisk("a0.txt", "deleted");
    writeDisk("b3.txt", "the renamed one");
    writeDisk("c0.txt", "replaced");
    writeDisk("d3.txt", "replacing");
    open();
    expectInStep("first synchronisation");

    // The pair's watcher goes on while the engine is stopped.
    service->stop();
    fs::remove(onDisk("a0.txt"));
    fs::rename(onDisk("b3.txt"), onDisk("a0.txt"));
    fs::rename(onDisk("d3.txt"), onDisk("c0.txt"));
    service->start();
    expectInStep("after the renames");
    EXPECT_EQ(treeAt(serverFolder()), (Tree{{"a0.txt", "the renamed one"}, {"c0.txt", "replacing"}}));
}

// Another client deletes a file and, before the engine reads the journal, moves a file of its own
// onto the name, or makes the name again. The local copy, in step with what it deleted, goes to
// the trash, and the other file comes down in its place. The engine used to take the other file
// for a change of the deleted one and wrote it over the local copy, which was then lost.
TEST_F(SyncEndToEndTest, AFileDeletedByAnotherClientWhoseNameItTookAgainGoesToTheTrash)
{
    struct Case {
        const char* name;
        bool moved;
    };
    const Case cases[] = {{"c0.txt", true}, {"c1.txt", false}};
    for (const Case& c : cases)
        writeDisk(c.name, std::string("deleted elsewhere ") + c.name);
    open();
    expectInStep("first synchronisation");

    refuseJournal();
    for (const Case& c : cases) {
        const UnixPath place = SyncWorld::storagePath(std::string("Sync/") + c.name);
        others->DeleteFileObject(place, Timestamp());
        if (c.moved) {
            writeRemote("Sync/theirs.txt", std::string("theirs at ") + c.name, at(60));
            others->MoveFileObject(SyncWorld::storagePath("Sync/theirs.txt"), place, false, {}, {});
        } else {
            writeRemote(std::string("Sync/") + c.name, std::string("theirs at ") + c.name, at(60));
        }
    }
    server.server().faults().clear();
    expectInStep("after the other client's changes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readFile(onDisk(c.name)), std::string("theirs at ") + c.name);
        EXPECT_EQ(readFile(trash() / c.name), std::string("deleted elsewhere ") + c.name);
    }
}

// As above, with the local copy written after the other client's deletion: the deletion is
// refused and the copy goes up again as a new file, which meets the other client's new file of
// that name as the same name made on both sides does: one File, in conflict, both contents kept.
// The two used to stay two Files, each refused for good the name that the other held.
TEST_F(SyncEndToEndTest, ALocalCopyWrittenAfterAnotherClientDeletedAndMadeItsNameAgainMeetsTheNewFile)
{
    writeDisk("b2.txt", "ours first");
    open();
    expectInStep("first synchronisation");

    service->stop();
    others->DeleteFileObject(SyncWorld::storagePath("Sync/b2.txt"), Timestamp());
    writeRemote("Sync/b2.txt", "theirs, made anew", at(60));
    // Later than the deletion, whatever the grain of either clock.
    writeDisk("b2.txt", "ours, written after", Timestamp::fromUInt64(Timestamp::now().toUInt64() + 30 * 10'000'000ull));
    service->start();
    const UnixPath place = SyncWorld::storagePath("Sync/b2.txt");
    const std::wstring theirs = others->GetFileProps(place).id;
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        const auto local = list->findState<Local>(place);
        const auto remote = list->findState<Remote>(place);
        return local && remote && local->file() == remote->file() && local->file()->id() == theirs
            && local->file()->conflict();
    }));
    EXPECT_EQ(readFile(onDisk("b2.txt")), "ours, written after");
    EXPECT_EQ(readFile(serverFolder() / "b2.txt"), "theirs, made anew");
}

// An upload cut short leaves its unfinished copy on the server for a later attempt to resume.
// When the user renames the file first, or deletes it (here with its folder, while another
// client adds files in it), no attempt will: the copy leaves the server, while the folder stays
// for the files added to it. Both copies used to stay on the server for good.
TEST_F(SyncEndToEndTest, AnUnfinishedUploadOfAFileTheUserRenamedLeavesTheServer)
{
    const std::string content = randomBytes(16 << 20, 12);
    open();
    expectInStep("empty");
    cutUpload("big.bin", content);
    ASSERT_FALSE(HasFatalFailure());

    fs::rename(onDisk("big.bin"), onDisk("renamed.bin"));
    service->start();
    expectInStep("after the rename");
    EXPECT_FALSE(fs::exists(serverFolder() / "big.bin"));
    EXPECT_TRUE(readFile(serverFolder() / "renamed.bin") == content);
}

TEST_F(SyncEndToEndTest, AnUnfinishedUploadOfAFileTheUserDeletedLeavesTheServer)
{
    const std::string content = randomBytes(16 << 20, 12);
    open();
    expectInStep("empty");
    cutUpload("notes/a1.txt", content);
    ASSERT_FALSE(HasFatalFailure());

    fs::remove_all(onDisk("notes"));
    writeRemote("Sync/notes/data2.txt", "added elsewhere", at(5));
    writeRemote("Sync/notes/notes0.txt", "added elsewhere too", at(5));
    service->start();
    expectInStep("after the deletion");
    EXPECT_FALSE(fs::exists(serverFolder() / "notes/a1.txt"));
    EXPECT_FALSE(fs::exists(onDisk("notes/a1.txt")));
    EXPECT_EQ(readFile(onDisk("notes/data2.txt")), "added elsewhere");
    EXPECT_EQ(readFile(onDisk("notes/notes0.txt")), "added elsewhere too");
}

// A download cut short leaves a placeholder (a file without times) that a later attempt
// resumes. One that no download will finish (its server file was deleted or renamed since, or
// the user renamed the placeholder) holds nothing of anybody's: it leaves the folder instead of
// standing there for ever, while a placeholder of a file still on the server is finished.
// The watcher reads on its own thread: a placeholder it brings in after a pass looked for left
// ones meets that pass's purge of the Files that exist on neither side first, which must not
// take the placeholder's File (and so the engine's only record of that file) along.
TEST_F(SyncEndToEndTest, APlaceholderNoDownloadWillFinishLeavesTheFolder)
{
    writeRemote("Sync/kept.txt", "kept on the server", at(3));
    open();
    expectInStep("first synchronisation");
    service->stop();
    writeDisk("gone.txt", "par", KoviUtils::Time19700102);
    writeDisk("sub/Renamed.txt", "", KoviUtils::Time19700102);
    fs::remove(onDisk("kept.txt"));
    writeDisk("kept.txt", "kep", KoviUtils::Time19700102);
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        const auto state = list->findState<Local>(SyncWorld::storagePath("Sync/sub/Renamed.txt"));
        return state && Sync::FileState::leftPlaceholder()(state);
    }));
    list->purge();
    service->start();
    expectInStep("after the restart");
    EXPECT_FALSE(fs::exists(onDisk("gone.txt")));
    EXPECT_FALSE(fs::exists(onDisk("sub/Renamed.txt")));
    EXPECT_EQ(readFile(onDisk("kept.txt")), "kept on the server");
}


// An upload cut short leaves a copy without times on the server, which the File follows by its
// id. Another client renames that copy while the user writes the file again: the user's content
// survives as one file, and no copy without content is left behind on the server.
TEST_F(SyncEndToEndTest, AnUnfinishedUploadRenamedByAnotherClientIsFinishedUnderItsNewName)
{
    open();
    expectInStep("empty");
    service->stop();
    // What the interrupted upload of the user's first content left on the server.
    writeDisk("d3.txt", "the first content");
    writeRemote("Sync/d3.txt", "the first", KoviUtils::Time19700102);
    // Until the rename, no upload reaches the server: the File finds the copy and cannot finish it.
    refuseEngine("PUT");
    service->start();
    // The File is taken once both sides of `d3.txt` are its own: once the rename is seen, the
    // local file may move to the new name at any moment.
    File::Ptr file;
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        const auto local = list->findState<Local>(SyncWorld::storagePath("Sync/d3.txt"));
        const auto remote = list->findState<Remote>(SyncWorld::storagePath("Sync/d3.txt"));
        if (local && remote && local->file() == remote->file())
            file = local->file();
        return file != nullptr;
    }));
    const auto joined = [&](const std::string& remotePath) {
        const auto state = list->findState<Remote>(SyncWorld::storagePath("Sync/" + remotePath));
        return state && state->file() == file;
    };
    others->MoveFileObject(SyncWorld::storagePath("Sync/d3.txt"), SyncWorld::storagePath("Sync/c0.txt"), false, {},
                           {});
    writeDisk("d3.txt", "the user's last content");
    // The rename is read when the File follows the copy there, or (the copy already recorded as
    // the engine's own, below) when the pass removes it there.
    ASSERT_TRUE(within(std::chrono::seconds(20),
                       [&] { return joined("c0.txt") || !fs::exists(serverFolder() / "c0.txt"); }));
    server.server().faults().clear();
    expectInStep("after the rename");
    // Under the new name as a rule; under the old one when a refused attempt had already recorded
    // the copy as the engine's own and the pass removed it before the rename came down (the other
    // client's rename of a copy without content is then not kept). Either way one file, with the
    // user's last content, and no copy without content.
    const Tree tree = treeAt(serverFolder());
    EXPECT_TRUE(tree == (Tree{{"c0.txt", "the user's last content"}})
                || tree == (Tree{{"d3.txt", "the user's last content"}}));
}

// Another client rewrites a file within the second of its recorded time (only the size tells)
// while the engine is stopped, and the user moves the file's folder. The journal names the file
// where it was when it changed; the engine's own move of the folder on the server is not in it.
// The change is read at the file's new place: the new content comes down, and the list holds its
// size, rather than download again on every pass without ever learning it.
TEST_F(SyncEndToEndTest, AServerChangeAtAPlaceTheEngineMovedSinceIsReadWhereTheFileIsNow)
{
    makeRemoteFolder("Sync/dir-data", at(2));
    const std::string first = randomBytes(2300, 1), second = randomBytes(4824, 2);
    writeRemote("Sync/dir-data/a3.txt", first, at(20));
    open();
    expectInStep("first synchronisation");
    service->stop();
    rewriteRemote("Sync/dir-data/a3.txt", second, at(20));
    fs::rename(onDisk("dir-data"), onDisk("dir-f"));
    // The journal is read only once the move has reached the server.
    refuseJournal();
    service->start();
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return fs::exists(serverFolder() / "dir-f"); }));
    server.server().faults().clear();
    expectInStep("after the move");
    EXPECT_EQ(readFile(onDisk("dir-f/a3.txt")), second);
    const File::Ptr file = fileOf("dir-f/a3.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->remote()->size(), second.size());
}

// While the engine is stopped, another client makes a file in a folder the user moves and
// renames it there, and moves a known file into another folder the user moves. The journal names
// the places the folders had then, and the engine's own moves of the folders on the server, made
// before it reads the journal, are not changes it applies. Each change is read where its folder
// is now: the new file comes down, and the local copy of the moved file follows into the folder.
TEST_F(SyncEndToEndTest, ServerChangesInFoldersTheEngineMovedSinceAreReadWhereTheFoldersAreNow)
{
    const auto path = [](const std::string& inPair) { return SyncWorld::storagePath("Sync/" + inPair); };
    makeRemoteFolder("Sync/dir-notes", at(2));
    makeRemoteFolder("Sync/dir-d", at(2));
    writeRemote("Sync/b1.txt", "b1", at(3));
    open();
    expectInStep("first synchronisation");
    service->stop();
    writeRemote("Sync/dir-notes/f3.txt", "new", at(20));
    others->MoveFileObject(path("dir-notes/f3.txt"), path("dir-notes/a1.txt"), false, {}, {});
    others->MoveFileObject(path("b1.txt"), path("dir-d/b1.txt"), false, {}, {});
    fs::rename(onDisk("dir-notes"), onDisk("dir-a"));
    fs::rename(onDisk("dir-d"), onDisk("dir-e"));
    refuseJournal();
    service->start();
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        return fs::exists(serverFolder() / "dir-a") && fs::exists(serverFolder() / "dir-e");
    }));
    server.server().faults().clear();
    expectInStep("after the moves");
    EXPECT_EQ(treeAt(disk()),
              (Tree{{"dir-a/", ""}, {"dir-a/a1.txt", "new"}, {"dir-e/", ""}, {"dir-e/b1.txt", "b1"}}));
}


// The reply to the engine's create stalls past its time-out: the server made the entry, but the
// engine never learned its id. Another client deletes the entry, and the journal names the
// deletion by that id alone. The engine learns the id from its own creation in the journal: the
// deletion comes down (the local entry goes to the trash) instead of a retried create making the
// entry again.
TEST_F(SyncEndToEndTest, AnEntryWhoseCreateLostItsReplyAndAnotherClientDeletedDoesNotComeBack)
{
    struct Case {
        const char* method;
        const char* name;
        bool folder;
    };
    const Case cases[] = {{"MKCOL", "dir-c", true}, {"PUT", "c.txt", false}};
    remote->requestTimeout = 500;
    open();
    expectInStep("empty");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine reads the journal only once the other client has deleted the entry.
        makeWithLostReply(c.method, c.name, c.folder);
        ASSERT_FALSE(HasFatalFailure());
        // Further attempts are refused: only the journal can tell the engine what the first did.
        server.server().faults().clear();
        refuseJournal();
        refuseEngine(c.method);
        others->DeleteFileObject(SyncWorld::storagePath(std::string("Sync/") + c.name), Timestamp());
        server.server().faults().clear();
        refuseEngine(c.method);
        EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !fs::exists(onDisk(c.name)); }));
        server.server().faults().clear();
        expectInStep("after the deletion");
        EXPECT_FALSE(fs::exists(serverFolder() / c.name));
        EXPECT_TRUE(fs::exists(trash() / c.name));
    }
}

// The reply to the engine's deletion stalls past its time-out: the server deleted the entry, but
// the engine never heard it. Meanwhile the user makes the name again (a file with new content, or
// restored from the trash with its old time), and the watcher reads the new entry into the File
// whose deletion failed. What the user made reaches the server, as it does when the reply comes.
TEST_F(SyncEndToEndTest, AnEntryMadeAgainWhileItsDeletionLostItsReplyReachesTheServer)
{
    struct Case {
        const char* name;
        bool folder;
        const char* inside;
        bool restored;
    };
    const Case cases[] = {{"dir-f", true, nullptr, false},
                          {"dir-g", true, "g.txt", false},
                          {"h.txt", false, nullptr, false},
                          {"i.txt", false, nullptr, true}};
    remote->requestTimeout = 500;
    for (const Case& c : cases) {
        if (c.folder)
            fs::create_directories(onDisk(c.name));
        else
            writeDisk(c.name, "the first content", at(100));
    }
    open();
    expectInStep("first synchronisation");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorageServer::FaultRule stall;
        stall.kind = StorageServer::FaultKind::Delay;
        stall.method = "DELETE";
        stall.path = std::string("/Sync/") + c.name;
        stall.delay = std::chrono::milliseconds(1500);
        stall.clientId = "client-sync-test";
        server.server().faults().add(stall);
        fs::remove_all(onDisk(c.name));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return !fs::exists(serverFolder() / c.name); }));
        if (c.restored)
            writeDisk(c.name, "the first content", at(100));
        else if (!c.folder)
            writeDisk(c.name, "made again", at(200));
        else if (c.inside)
            writeDisk(std::string(c.name) + "/" + c.inside, "made again", at(200));
        else
            fs::create_directories(onDisk(c.name));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return server.server().faults().size() == 0; }));
        expectInStep("after the name was made again");
        EXPECT_TRUE(fs::exists(serverFolder() / c.name));
        if (c.inside) {
            EXPECT_EQ(readFile(serverFolder() / c.name / c.inside), "made again");
        } else if (!c.folder) {
            EXPECT_EQ(readFile(serverFolder() / c.name), c.restored ? "the first content" : "made again");
        }
    }
}

// The reply to an upload stalls, and meanwhile the engine reads the file the upload made on the
// server (another client's change in the folder has it listed). The upload then fails for its
// reply, at a stop: what the File read of the server's file stands, and the saved state keeps it.
TEST_F(SyncEndToEndTest, AnUploadWhoseCopyWasReadBeforeItsReplyFailedKeepsWhatWasRead)
{
    remote->requestTimeout = 3000;
    open();
    expectInStep("empty");
    stallEngine("PUT", std::chrono::milliseconds(6000));
    writeDisk("c1.txt", "made here");
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return fs::exists(serverFolder() / "c1.txt"); }));
    writeRemote("Sync/other.txt", "theirs", at(5));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        const File::Ptr file = fileOf("c1.txt");
        return file && file->remote()->exists() && !file->id().empty();
    }));
    service->stop();
    const File::Ptr file = fileOf("c1.txt");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->remote()->exists());
    EXPECT_FALSE(file->id().empty());
    EXPECT_EQ(file->remote()->size(), 9u);
}

// The user renames a new file while its upload is on its way: the upload ends under the name it
// began with, and the rename follows it to the server. The two names used to meet as a path
// conflict, each side's counting as a rename.
TEST_F(SyncEndToEndTest, ANewFileRenamedWhileItsUploadRunsIsRenamedOnTheServer)
{
    open();
    expectInStep("empty");
    const std::string content = randomBytes(8 << 20, 7);
    {
        const auto limiter = Sync::BandMan::instance();
        limiter->setLimit(Sync::BandMan::Upload, 2u << 20);
        const auto unlimit = KoviUtils::MakeGuard([&] { limiter->setLimit(Sync::BandMan::Upload, 0); });
        writeDisk("big.bin", content);
        ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return relay.sent() > (2u << 20); }));
        fs::rename(onDisk("big.bin"), onDisk("renamed.bin"));
    }
    expectInStep("after the upload");
    EXPECT_TRUE(treeAt(serverFolder()) == (Tree{{"renamed.bin", content}})) << "only the renamed file, whole";
}

// The reply to the engine's upload stalls past its time-out after the server has stored the whole
// file; before the time-out the user renames the file, and may delete it too. The file at the
// upload's place with its time and size is the upload's own: the rename and the deletion reach
// it. It used to stay on the server for good, unknown to the engine: the journal's record of the
// engine's own create came before the upload failed, when the File had no record of the copy yet,
// and after it the local file was no longer at that name (and, deleted, its File had gone).
TEST_F(SyncEndToEndTest, AnUploadWhoseReplyWasLostFollowsTheUsersRenameAndDeletion)
{
    const struct {
        const char* name;
        bool deleted;
    } cases[] = {{"c1.txt", false}, {"c2.txt", true}};
    remote->requestTimeout = 3000;
    open();
    expectInStep("empty");
    Tree expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stallEngine("PUT", std::chrono::milliseconds(6000));
        writeDisk(c.name, "made here");
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return fs::exists(serverFolder() / c.name); }));
        const std::string renamed = std::string("renamed-") + c.name;
        fs::rename(onDisk(c.name), onDisk(renamed));
        if (c.deleted)
            fs::remove(onDisk(renamed));
        else
            expected[renamed] = "made here";
        server.server().faults().clear();
        expectInStep("after the user's changes");
        EXPECT_EQ(treeAt(serverFolder()), expected);
    }
}

// Another client moves the folder a new file's upload goes into while the body arrives, having
// written a file of its own into it; the user keeps the file, or deletes the folder meanwhile.
// The server refuses the upload and keeps its bytes where the folder went. The upload's copy is
// the engine's there: kept, it is the user's file there, whole; deleted, it goes from the server
// with the user's deletion, and the other client's file comes down. The record of the copy used to
// go once a reading found the folder gone, or, where the move was read first, the copy was taken
// for another entry of the File's; either way it stayed on the server for good.
TEST_F(SyncEndToEndTest, AnUploadIntoAFolderAnotherClientMovesWhileTheBodyArrivesIsTheEnginesWhereTheFolderWent)
{
    pairsFirst = true;
    const struct {
        const char* name;
        bool deleted;
        // The engine's look at the place after the refusal is slow: the journal's move comes
        // before the copy is recorded.
        bool moveReadFirst;
    } cases[] = {{"kept", false, false}, {"deleted", true, false}, {"deleted-late", true, true}};
    for (const auto& c : cases)
        makeRemoteFolder(std::string("Sync/from-") + c.name, at(10));
    open();
    expectInStep("first synchronisation");
    Tree expected;
    for (const auto& c : cases)
        expected[std::string("from-") + c.name + "/"] = "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = std::string("from-") + c.name;
        const std::string to = std::string("to-") + c.name;
        const std::string content = randomBytes(6 << 20, c.moveReadFirst ? 14 : c.deleted ? 13 : 12);
        {
            const auto limiter = Sync::BandMan::instance();
            limiter->setLimit(Sync::BandMan::Upload, 2u << 20);
            const auto unlimit = KoviUtils::MakeGuard([&] { limiter->setLimit(Sync::BandMan::Upload, 0); });
            relay.resetCounts();
            {
                const fs::path aside = folder.path() / "a0.bin";
                std::ofstream(aside, std::ios::binary | std::ios::trunc) << content;
                fs::rename(aside, onDisk(from + "/a0.bin"));
            }
            ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return relay.sent() > (1u << 20); }));
            if (c.moveReadFirst) {
                StorageServer::FaultRule slowLook;
                slowLook.kind = StorageServer::FaultKind::Delay;
                slowLook.method = "PROPFIND";
                slowLook.path = "/Sync/" + from + "/a0.bin";
                slowLook.delay = std::chrono::milliseconds(1500);
                slowLook.clientId = "client-sync-test";
                server.server().faults().add(slowLook);
            }
            if (c.deleted)
                fs::remove_all(onDisk(from));
            if (c.deleted && !c.moveReadFirst)
                refuseJournal();
            writeRemote("Sync/" + from + "/e2.txt", "theirs", at(50));
            others->MoveFileObject(SyncWorld::storagePath("Sync/" + from), SyncWorld::storagePath("Sync/" + to),
                                   false, {}, {});
            // The journal waits until the refused upload has recorded its copy, so that the engine
            // learns of the move from a reading first, as on a quick machine.
            if (c.deleted && !c.moveReadFirst) {
                ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
                    const File::Ptr file = fileOf(from + "/a0.bin");
                    return !list->unknownCopiesGivenUp().empty()
                        || (file && Sync::holdsOwnUnfinishedUpload(file->remote()));
                })) << "the refused upload records its copy";
                server.server().faults().clear();
            }
        }
        expected.erase(from + "/");
        expected[to + "/"] = "";
        expected[to + "/e2.txt"] = "theirs";
        if (!c.deleted)
            expected[to + "/a0.bin"] = content;
        // Told by names and sizes: a mismatch of 6 MiB contents printed in full is unreadable.
        const auto shape = [](const Tree& tree) {
            std::string text;
            for (const auto& [path, bytes] : tree)
                text += path + " " + std::to_string(bytes.size()) + "; ";
            return text;
        };
        expectInStep("after the move");
        server.server().faults().clear();
        const Tree onServer = treeAt(serverFolder());
        const Tree mine = treeAt(disk());
        EXPECT_TRUE(onServer == expected) << "the server holds " << shape(onServer);
        EXPECT_TRUE(mine == expected) << "the disk holds " << shape(mine);
    }
}

// The reply to the engine's create of a folder stalls past its time-out after the server has made
// the folder, and before the time-out the user deletes the folder. The folder at the create's
// place with the create's time is the create's own: the deletion reaches it. With neither side
// known, the File used to go once the create had failed, and the journal's record of the engine's
// own create then matched no File: the folder stayed on the server, unknown, until a read of its
// parent brought it down as another client's.
TEST_F(SyncEndToEndTest, AFolderWhoseCreateLostItsReplyGoesWithTheUsersDeletion)
{
    remote->requestTimeout = 1500;
    open();
    expectInStep("empty");
    stallEngine("MKCOL", std::chrono::milliseconds(3000));
    fs::create_directory(onDisk("dir-d"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return fs::exists(serverFolder() / "dir-d"); }));
    fs::remove(onDisk("dir-d"));
    server.server().faults().clear();
    expectInStep("after the deletion");
    EXPECT_EQ(treeAt(serverFolder()), Tree{});
    EXPECT_EQ(treeAt(disk()), Tree{});
}

// The reply to the engine's create stalls past its time-out, and the journal cannot be read for a
// while; meanwhile another client deletes the entry the create made. Retried before the journal
// tells what the first attempt did, the create would make the entry again under a new id, and the
// other client's deletion (named by the first id) would match nothing: the entry would come back.
// The create waits for the journal instead, also through a stop and start of the engine, and the
// deletion comes down.
TEST_F(SyncEndToEndTest, ACreateWhoseReplyWasLostWaitsForTheJournalBeforeItIsRetried)
{
    struct Case {
        const char* method;
        const char* name;
        bool folder;
        bool stopAndStart;
    };
    const Case cases[] = {
        {"MKCOL", "dir-d", true, false}, {"PUT", "d.txt", false, false}, {"MKCOL", "dir-s", true, true}};
    settings.MinRetryTime = 100;
    remote->requestTimeout = 500;
    open();
    expectInStep("empty");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeWithLostReply(c.method, c.name, c.folder);
        ASSERT_FALSE(HasFatalFailure());
        others->DeleteFileObject(SyncWorld::storagePath(std::string("Sync/") + c.name), Timestamp());
        if (c.stopAndStart) {
            service->stop();
            service->start();
        }
        // Passes go by, each failing to read the journal, long after the retry's back-off.
        const int fetches = counting->requests;
        within(std::chrono::seconds(10), [&] {
            return counting->requests > fetches + 8 || fs::exists(serverFolder() / c.name);
        });
        EXPECT_FALSE(fs::exists(serverFolder() / c.name)) << "made again before the journal was read";
        server.server().faults().clear();
        EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !fs::exists(onDisk(c.name)); }));
        expectInStep("after the deletion");
        EXPECT_FALSE(fs::exists(serverFolder() / c.name));
        EXPECT_TRUE(fs::exists(trash() / c.name));
    }
}

// A journal that stays unreadable holds a create whose reply was lost only for a while: the
// create is then retried as after any failure, and finds the entry its first attempt made.
TEST_F(SyncEndToEndTest, ACreateWaitingForAJournalThatStaysUnreadableIsRetriedAfterAWhile)
{
    settings.MinRetryTime = 100;
    settings.CreateOutcomeWait = 1000;
    remote->requestTimeout = 500;
    open();
    expectInStep("empty");
    refuseJournal();
    stallEngine("MKCOL", std::chrono::milliseconds(1500));
    fs::create_directories(onDisk("dir-w/sub"));
    expectInStep("with the journal refused throughout");
    EXPECT_TRUE(fs::is_directory(serverFolder() / "dir-w/sub"));
}

// A download into a folder the user deletes while it runs fails, and the engine reads the file's
// place again on both sides. What it reads on the server is a path of the storage, never the
// place of the file on the user's disk: the engine used to ask the server about each folder of
// that place, from the disk's root down, and got "not found" for each.
TEST_F(SyncEndToEndTest, ADownloadIntoAFolderTheUserDeletedAsksTheServerNothingOfTheDisk)
{
    const auto spy = boost::make_shared<SpyStorage>(remote);
    list = FileList::New(local, spy);
    makeUpdaters();
    fs::create_directories(onDisk("dir"));
    open();
    expectInStep("the folder");

    std::atomic<bool> deleted{false};
    spy->beforeOpen = [&](const UnixPath& path, DWORD) {
        if (path == SyncWorld::storagePath("Sync/dir/new.txt") && !deleted.exchange(true))
            fs::remove_all(onDisk("dir"));
    };
    writeRemote("Sync/dir/new.txt", "theirs", at(20));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return deleted.load(); }));
    // The deletion gives way to the server's new file: the folder comes back with it.
    expectInStep("after the deletion");
    EXPECT_EQ(readFile(onDisk("dir/new.txt")), "theirs");
    for (const std::string& read : spy->reads()) {
        const std::string path = read.substr(read.find(' ') + 1);
        EXPECT_TRUE(path.empty() || path == "Sync" || path.rfind("Sync/", 0) == 0) << read;
    }
}

} // namespace
