// Folder pairs and their collection against a real folder-link storage over temporary folders,
// the real file list and the recording local updater. Changes reach the pairs through their watchers'
// signals, raised by the tests; the end-to-end tests let real watchers raise them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KoviCore/Local/SymbolicLink.h"
#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Local/tests/FolderPairWorld.h"
#include "KoviCore/Storage/FileErrors.h"

namespace {

namespace fs = std::filesystem;
using EngineFakes::UpdateCall;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;
using Sync::SymbolicLinks;
namespace ESymbolicLink = Sync::ESymbolicLink;

std::vector<std::wstring> Lines(const std::vector<UpdateCall>& calls)
{
    std::vector<std::wstring> lines;
    for (const auto& call : calls)
        lines.push_back(call.path.string() + L" " + std::to_wstring(call.flags) + (call.withCallback ? L" cb" : L""));
    return lines;
}

void WriteFile(const fs::path& path, const std::string& text = "x")
{
    std::ofstream(path, std::ios::binary) << text;
}

std::size_t CountOf(const std::wstring& text, const std::wstring& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class SymbolicLinkTest : public ::testing::Test {
protected:
    KoviTest::FolderPairWorld world;

    SymbolicLinks::Ptr links = world.open();

    // A pair over a new folder disk/<folder>, with the remote folder's tree read as the updater's
    // first pass over its dirty paths would, and the calls and records so far forgotten.
    SymbolicLinks::PairPtr pair(const std::wstring& remote, const std::string& folder, bool persistent = true)
    {
        world.makeFolder(folder);
        auto made = links->add(UnixPath(remote), world.local(folder), persistent);
        world.updater->updatePath(UnixPath(remote), Sync::UpdateEntry | Sync::UpdateListing | Sync::UpdateRecursive);
        world.updater->clearCalls();
        world.clearRecords();
        return made;
    }
};

// --- Errors ----------------------------------------------------------------------------------

TEST(SymbolicLinkErrors, MessagesCodesAndResults)
{
    struct Case {
        const ESymbolicLink::Exception& error;
        std::wstring message;
        HRESULT result;
    };
    const ESymbolicLink::CreateFailed createFailed;
    const ESymbolicLink::RemoteExist remoteExist;
    const ESymbolicLink::LocalExist localExist;
    const ESymbolicLink::BadPath badPath;
    const ESymbolicLink::NotExist notExist;
    const Case cases[] = {
        {createFailed, L"Could not create the symbolic link", static_cast<HRESULT>(0x80048011)},
        {remoteExist, L"A symbolic link already exists for the remote path.", static_cast<HRESULT>(0x8004800E)},
        {localExist, L"A symbolic link already exists for the local path.", static_cast<HRESULT>(0x8004800D)},
        {badPath, L"The paths are not valid", static_cast<HRESULT>(0x80048010)},
        {notExist, L"", static_cast<HRESULT>(0x8004800F)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.code, 0);
        EXPECT_EQ(c.error.resultCode(), c.result) << c.message;
    }
    // A copy thrown with its site keeps type, message and site.
    try {
        KOVI_THROW(ESymbolicLink::LocalExist());
    } catch (const ESymbolicLink::Exception& e) {
        const auto copy = dynamic_cast<const ESymbolicLink::LocalExist&>(e);
        EXPECT_EQ(copy.resultCode(), static_cast<HRESULT>(0x8004800D));
        EXPECT_GT(copy.line, 0);
        EXPECT_NE(copy.file.find(L"SymbolicLinkTests"), std::wstring::npos);
    }
}

// --- New and destroy --------------------------------------------------------------------------

TEST_F(SymbolicLinkTest, NewRegistersResetsQueuesAndWatches)
{
    world.makeFolder("Docs");
    WriteFile(world.store() / "root" / "Stale.txt");
    // What the cache's tree recorded for the remote folder before the pair existed.
    fs::create_directories(world.store() / "root" / "Docs");
    WriteFile(world.store() / "root" / "Docs" / "cached.txt");
    world.updater->updatePath(UnixPath(L"Docs"), Sync::UpdateEntry | Sync::UpdateListing);
    const auto before = world.fileList->findState<Sync::Local>(UnixPath(L"Docs"));
    ASSERT_TRUE(before);
    world.updater->clearCalls();

    auto made = links->add(UnixPath(L"Docs"), world.local("Docs"), true);

    EXPECT_EQ(world.storage->findByRemoteRoot(UnixPath(L"Docs")), made->storageLink());
    EXPECT_EQ(made->remotePath(), UnixPath(L"Docs"));
    EXPECT_EQ(made->localPath(), world.local("Docs"));
    EXPECT_EQ(Lines(world.updater->calls()), std::vector<std::wstring>{L"Docs 1"});
    EXPECT_EQ(world.updater->dirty().at(L"Docs"), 5);
    // The remote folder's old local State was reset, and the cache's files below it are gone.
    EXPECT_FALSE(before->exists());
    EXPECT_FALSE(fs::exists(world.store() / "root" / "Docs" / "cached.txt"));
    EXPECT_TRUE(made->waitUntilWatching(3000));
    EXPECT_EQ(CountOf(world.logText(), L"Symbolic Link (/Docs) : " + world.local("Docs").native() + L"\r\n"), 1u);
    EXPECT_EQ(links->list(), SymbolicLinks::Set{made});
}

TEST_F(SymbolicLinkTest, NewFailsWithCreateFailedAndLeavesNothingBehind)
{
    const fs::path file = world.disk("file");
    WriteFile(file);
    struct Case {
        const char* name;
        WindowsPath local;
    };
    const Case cases[] = {{"missing", world.local("missing")}, {"file", world.local("file")}};
    for (const auto& c : cases) {
        world.updater->clearCalls();
        EXPECT_THROW(links->add(UnixPath(L"Docs"), c.local, true), ESymbolicLink::CreateFailed) << c.name;
        EXPECT_FALSE(world.storage->findByRemoteRoot(UnixPath(L"Docs"))) << c.name;
        EXPECT_TRUE(links->list().empty());
        // The half-built pair was taken down: the remote folder's tree was read again. The
        // remote folder made in the cache before the pair was registered stays.
        EXPECT_EQ(Lines(world.updater->calls()), (std::vector<std::wstring>{L"Docs 1", L"Docs 5"})) << c.name;
        EXPECT_TRUE(fs::is_directory(world.store() / "root" / "Docs")) << c.name;
    }
    // The cause was logged before it was replaced.
    const std::wstring log = world.logText();
    EXPECT_NE(log.find(L"Path is not a directory"), std::wstring::npos);
    EXPECT_EQ(CountOf(log, L"Symbolic Link ("), 0u);
    EXPECT_FALSE(world.saved().size());
}

// A pair's remote folder may lie in a part of the tree the file list has not read yet: its
// ancestors are read first, and the pass over the dirty paths then reads the whole local folder.
TEST_F(SymbolicLinkTest, APairDeepInAnUnreadTreeStartsAndIsScanned)
{
    world.makeFolder("Deep/sub");
    WriteFile(world.disk("Deep/sub/f.txt"), "12345");
    auto made = links->add(UnixPath(L"a/b/Docs"), world.local("Deep"), true);
    ASSERT_TRUE(made);
    EXPECT_TRUE(world.fileList->findState<Sync::Local>(UnixPath(L"a/b"))->exists());

    world.updater->updateDirty();
    const auto file = world.fileList->findState<Sync::Local>(UnixPath(L"a/b/Docs/sub/f.txt"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 5u);
    EXPECT_TRUE(world.fileList->findState<Sync::Local>(UnixPath(L"a/b/Docs"))->isLinkRoot());
}

TEST_F(SymbolicLinkTest, DestroyUnregistersAndRereadsEvenWithoutRecord)
{
    auto made = pair(L"Docs", "Docs");
    WriteFile(world.disk("Docs/keep.txt"));
    // The storage dropping the record takes the pair down through the collection, record gone.
    world.storage->RemoveSymbolicLink(made->storageLink());
    EXPECT_EQ(Lines(world.updater->calls()), (std::vector<std::wstring>{L"Docs 5"}));
    world.updater->clearCalls();

    // A pair is taken down once.
    made->destroy();
    made->destroy();

    EXPECT_FALSE(made->waitUntilWatching(0));
    EXPECT_FALSE(world.watcher("Docs"));
    EXPECT_TRUE(world.updater->calls().empty());
    EXPECT_TRUE(fs::exists(world.disk("Docs/keep.txt")));
    EXPECT_EQ(made->localPath(), world.local("Docs"));
}

TEST_F(SymbolicLinkTest, HandlesAreUniqueAndFound)
{
    auto a = pair(L"A", "A");
    auto b = pair(L"B", "B");
    EXPECT_NE(a->handle(), 0u);
    EXPECT_NE(a->handle(), b->handle());
    EXPECT_EQ(links->findByHandle(a->handle()), a);
    EXPECT_EQ(links->findByHandle(b->handle()), b);
    EXPECT_FALSE(links->findByHandle(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(a.get()))));
    EXPECT_FALSE(links->findByHandle(0));
}

// --- Handlers -------------------------------------------------------------------------------

TEST_F(SymbolicLinkTest, HandlersUpdateTheStoragePathAndReport)
{
    auto made = pair(L"Docs", "Docs");
    fs::create_directories(world.disk("Docs/sub"));
    WriteFile(world.disk("Docs/sub/a.txt"));

    auto watch = world.watcher("Docs");
    watch->created(WindowsPath(L"sub"));
    watch->modified(WindowsPath(L"sub/a.txt"));
    watch->rescan(WindowsPath(L"sub"), false);
    watch->rescan(WindowsPath(L"sub"), true);
    watch->rescan(WindowsPath(), false);

    EXPECT_EQ(Lines(world.updater->calls()), (std::vector<std::wstring>{L"Docs/sub 5 cb", L"Docs/sub/a.txt 1 cb",
                                                                        L"Docs/sub 2", L"Docs/sub 6", L"Docs 2"}));
    EXPECT_EQ(world.records(), (std::vector<std::wstring>{L"1 Docs/sub", L"2 Docs/sub/a.txt", L"2 Docs/sub",
                                                          L"2 Docs/sub", L"2 Docs"}));
}

TEST_F(SymbolicLinkTest, DeletionMarksTheSubtreeDeleted)
{
    auto made = pair(L"Docs", "Docs");
    fs::create_directories(world.disk("Docs/sub"));
    WriteFile(world.disk("Docs/sub/a.txt"));
    made->onCreate(WindowsPath(L"sub"));
    world.updater->updatePath(UnixPath(L"Docs/sub"), Sync::UpdateListing);
    const auto folder = world.fileList->findState<Sync::Local>(UnixPath(L"Docs/sub"));
    const auto file = world.fileList->findState<Sync::Local>(UnixPath(L"Docs/sub/a.txt"));
    ASSERT_TRUE(folder && file);
    world.updater->clearCalls();
    world.clearRecords();

    fs::remove_all(world.disk("Docs/sub"));
    world.watcher("Docs")->deleted(WindowsPath(L"sub"));

    EXPECT_EQ(Lines(world.updater->calls()), std::vector<std::wstring>{L"Docs/sub 1 cb"});
    EXPECT_FALSE(folder->deleted().isNull());
    EXPECT_EQ(file->deleted(), folder->deleted());
    EXPECT_EQ(world.records(), std::vector<std::wstring>{L"3 Docs/sub"});
}

// An entry gone by the time a creation or change is handled is left to the deletion report: those
// handlers keep the updater's own reaction (which would reset the State) out of their update.
TEST_F(SymbolicLinkTest, OnlyTheDeletionHandlerActsOnAVanishedEntry)
{
    auto made = pair(L"Docs", "Docs");
    WriteFile(world.disk("Docs/a.txt"));
    made->onCreate(WindowsPath(L"a.txt"));
    const auto state = world.fileList->findState<Sync::Local>(UnixPath(L"Docs/a.txt"));
    ASSERT_TRUE(state && state->exists());
    fs::remove(world.disk("Docs/a.txt"));

    auto watch = world.watcher("Docs");
    watch->created(WindowsPath(L"a.txt"));
    watch->modified(WindowsPath(L"a.txt"));
    EXPECT_TRUE(state->exists());
    EXPECT_TRUE(state->deleted().isNull());

    watch->deleted(WindowsPath(L"a.txt"));
    EXPECT_FALSE(state->deleted().isNull());
}

TEST_F(SymbolicLinkTest, MoveKeepsTheFile)
{
    auto made = pair(L"Docs", "Docs");
    WriteFile(world.disk("Docs/old.txt"));
    made->onCreate(WindowsPath(L"old.txt"));
    const auto file = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/old.txt"));
    world.updater->clearCalls();
    world.clearRecords();

    fs::rename(world.disk("Docs/old.txt"), world.disk("Docs/new.txt"));
    world.watcher("Docs")->moved(WindowsPath(L"old.txt"), WindowsPath(L"new.txt"));

    EXPECT_EQ(world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/new.txt")), file);
    // The old name is read too, for a letter-case twin left out for the File's sake.
    EXPECT_EQ(Lines(world.updater->calls()), (std::vector<std::wstring>{L"Docs/new.txt 5 cb", L"Docs/old.txt 1 cb"}));
    EXPECT_EQ(world.records(), std::vector<std::wstring>{L"4 Docs/new.txt"});
}

// The watcher pairs a removal with an addition of the same name elsewhere by the name alone. The
// File moves only onto the entry it last read; onto another one (a download's file still
// arriving, another file made there, a folder) the pairing was wrong: the File there would own
// an entry that another File is about to take, and the user's deletion would never travel.
TEST_F(SymbolicLinkTest, AMoveByNameCarriesTheFileOnlyOntoTheEntryItLastRead)
{
    auto made = pair(L"Docs", "Docs");
    auto watch = world.watcher("Docs");
    const auto setModified = [](const fs::path& path, time_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& from, const fs::path& to)> act;
        bool moves;
    };
    const Case cases[] = {
        {"the entry itself", [](const fs::path& from, const fs::path& to) { fs::rename(from, to); }, true},
        {"a download's file still arriving",
         [&](const fs::path& from, const fs::path& to) {
             fs::remove(from);
             WriteFile(to, "");
             setModified(to, 86400);
         },
         false},
        {"another file of the same size",
         [&](const fs::path& from, const fs::path& to) {
             fs::remove(from);
             WriteFile(to, "other");
             setModified(to, 1700000000);
         },
         false},
        {"a folder", [](const fs::path& from, const fs::path& to) { fs::remove(from); fs::create_directory(to); },
         false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folders of their own each round: what a round leaves in the list stays out of the next.
        const std::string n = std::to_string(++round);
        const std::wstring w(n.begin(), n.end());
        fs::create_directories(world.disk("Docs/a" + n));
        fs::create_directories(world.disk("Docs/b" + n));
        WriteFile(world.disk("Docs/a" + n + "/x.txt"), "first");
        setModified(world.disk("Docs/a" + n + "/x.txt"), 1600000000);
        made->onCreate(WindowsPath(L"a" + w));
        made->onCreate(WindowsPath(L"b" + w));
        world.updater->updatePath(UnixPath(L"Docs/a" + w), Sync::UpdateListing);
        const auto file = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/a" + w + L"/x.txt"));
        ASSERT_TRUE(file && file->local()->exists());

        c.act(world.disk("Docs/a" + n + "/x.txt"), world.disk("Docs/b" + n + "/x.txt"));
        watch->movedByName(WindowsPath(L"a" + w + L"/x.txt"), WindowsPath(L"b" + w + L"/x.txt"));

        const auto atNew = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/b" + w + L"/x.txt"));
        ASSERT_TRUE(atNew) << "the new entry is read";
        EXPECT_EQ(atNew == file, c.moves);
        EXPECT_EQ(file->local()->deleted().isNull(), c.moves) << "the old entry's deletion travels";
    }
}

// A file made and renamed at once: its creation is read after the rename, finds nothing, and the
// move has no File to carry. The new name must still be read, or the file stays unknown.
TEST_F(SymbolicLinkTest, AMoveFromAPathWithoutAFileReadsTheNewPath)
{
    auto made = pair(L"Docs", "Docs");
    WriteFile(world.disk("Docs/new.txt"));
    auto watch = world.watcher("Docs");
    watch->created(WindowsPath(L"made.txt"));
    world.updater->clearCalls();

    watch->moved(WindowsPath(L"made.txt"), WindowsPath(L"new.txt"));

    EXPECT_EQ(Lines(world.updater->calls()), (std::vector<std::wstring>{L"Docs/new.txt 5 cb", L"Docs/made.txt 1 cb"}));
    EXPECT_EQ(world.records(), std::vector<std::wstring>{L"4 Docs/new.txt"});
    const auto state = world.fileList->findState<Sync::Local>(UnixPath(L"Docs/new.txt"));
    EXPECT_TRUE(state && state->exists());
    EXPECT_FALSE(world.fileList->findState<Sync::Local>(UnixPath(L"Docs/made.txt")));
}

// The user renames a download's placeholder while the engine's clean-up of left placeholders
// removes it: the clean-up finds nothing at the old name and lets go of the File (no server
// file, no content), and the report of the rename, which looked the File up at the old name a
// moment before, waits for it meanwhile. It must not put that File's State back at the new name:
// no longer the list's, the File is seen by no pass, and the empty file stayed there for good,
// neither sent up (it has no times) nor removed. The new name is read as a new entry instead,
// a left placeholder of a File of the list, which the next clean-up removes.
TEST_F(SymbolicLinkTest, AMoveReportedAsTheEngineLetsGoOfTheFileReadsTheNewNameAsNew)
{
    auto made = pair(L"Docs", "Docs");
    WriteFile(world.disk("Docs/d0.txt"), "");
    const timespec placeholderTime[2] = {{86400, 0}, {86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, world.disk("Docs/d0.txt").c_str(), placeholderTime, 0), 0);
    made->onCreate(WindowsPath(L"d0.txt"));
    const auto file = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/d0.txt"));
    ASSERT_TRUE(file && Sync::FileState::leftPlaceholder()(file->local()));

    fs::rename(world.disk("Docs/d0.txt"), world.disk("Docs/d3.txt"));
    std::promise<void> handled;
    const std::future<void> done = handled.get_future();
    std::thread reporter;
    {
        auto lock = file->writeLock();
        reporter = std::thread([&] {
            world.watcher("Docs")->moved(WindowsPath(L"d0.txt"), WindowsPath(L"d3.txt"));
            handled.set_value();
        });
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "the report did not wait for the File";
        // What the clean-up does once its removal has found the old name empty.
        file->local()->path(UnixPath(), KoviUtils::Timestamp::now());
        file->drop();
    }
    reporter.join();

    const auto atNew = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/d3.txt"));
    ASSERT_TRUE(atNew) << "the new name is read";
    EXPECT_NE(atNew, file) << "the File let go of came back at the new name";
    EXPECT_EQ(world.fileList->members().count(atNew), 1u) << "a File of the list has the name";
    EXPECT_TRUE(Sync::FileState::leftPlaceholder()(atNew->local())) << "for the clean-up of left placeholders";
}

// A move onto a name that the list still gives another File, whose entry is gone from it:
// deleted by the user before the move (its deletion not carried over yet) or replaced by the move
// itself. Two Files cannot share the name: the move is the deletion of the old name and a new
// content for the File at the new one. It used to fail half-way: the moved File stayed at its
// old name, where nothing was left, and the entry at the new name was never read.
TEST_F(SymbolicLinkTest, AMoveOntoTheNameOfAGoneEntryIsADeletionAndANewContent)
{
    auto made = pair(L"Docs", "Docs");
    auto watch = world.watcher("Docs");
    for (const bool deletedFirst : {true, false}) {
        SCOPED_TRACE(deletedFirst ? "deleted before the move" : "replaced by the move");
        WriteFile(world.disk("Docs/a0.txt"), "old");
        WriteFile(world.disk("Docs/b3.txt"), "the moved one");
        made->onCreate(WindowsPath(L"a0.txt"));
        made->onCreate(WindowsPath(L"b3.txt"));
        const auto holder = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/a0.txt"));
        const auto moved = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/b3.txt"));
        ASSERT_TRUE(holder && moved);
        if (deletedFirst) {
            fs::remove(world.disk("Docs/a0.txt"));
            watch->deleted(WindowsPath(L"a0.txt"));
            ASSERT_FALSE(holder->local()->deleted().isNull());
        }

        fs::rename(world.disk("Docs/b3.txt"), world.disk("Docs/a0.txt"));
        watch->moved(WindowsPath(L"b3.txt"), WindowsPath(L"a0.txt"));

        EXPECT_FALSE(moved->local()->deleted().isNull()) << "the old name's deletion travels";
        EXPECT_TRUE(holder->local()->exists());
        EXPECT_EQ(holder->local()->size(), 13u);
        EXPECT_EQ(holder->local()->path(), UnixPath(L"Docs/a0.txt"));
        fs::remove(world.disk("Docs/a0.txt"));
        moved->drop();
        holder->drop();
    }
}

// The user moved a file into a folder the engine was sending to the trash (another client had
// deleted it), and the trash took the file along: the report of the move names a folder the list
// no longer holds. The old name's deletion travels; the content is in the trash.
TEST_F(SymbolicLinkTest, AMoveIntoAFolderTheListNoLongerHoldsIsADeletionOfTheOldName)
{
    auto made = pair(L"Docs", "Docs");
    WriteFile(world.disk("Docs/notes1.txt"), "moved");
    made->onCreate(WindowsPath(L"notes1.txt"));
    const auto file = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/notes1.txt"));
    ASSERT_TRUE(file);

    fs::create_directories(world.disk("Docs/Dir-e"));
    fs::rename(world.disk("Docs/notes1.txt"), world.disk("Docs/Dir-e/notes1.txt"));
    fs::remove_all(world.disk("Docs/Dir-e"));
    world.watcher("Docs")->moved(WindowsPath(L"notes1.txt"), WindowsPath(L"Dir-e/notes1.txt"));

    EXPECT_FALSE(file->local()->deleted().isNull()) << "the old name's deletion travels";
    EXPECT_EQ(file->local()->path(), UnixPath(L"Docs/notes1.txt"));
}

// Local names that differ only in letter case are one name for the list: of two such entries the
// one the list knows keeps the name, the other is left out of synchronisation. A move of the one
// left out moves nothing of the known one; a move onto such a twin's name takes the moved entry
// out of the synchronised tree; and once the known one moves away, the one left out is taken up.
TEST_F(SymbolicLinkTest, MovesOfAndOntoLetterCaseTwins)
{
    auto made = pair(L"Docs", "Docs");
    auto watch = world.watcher("Docs");
    const auto fileAt = [&](const wchar_t* path) {
        return world.fileList->root()->findFile<Sync::Local>(UnixPath(path));
    };
    const auto localPath = [&](const Sync::File::Ptr& file) { return file->local()->path().string(); };
    WriteFile(world.disk("Docs/notes.txt"), "known");
    made->onCreate(WindowsPath(L"notes.txt"));
    const auto known = fileAt(L"Docs/notes.txt");
    ASSERT_TRUE(known);
    WriteFile(world.disk("Docs/Notes.txt"), "twin");
    made->onCreate(WindowsPath(L"Notes.txt"));
    ASSERT_EQ(localPath(known), L"Docs/notes.txt") << "the twin is left out";

    // The twin moves: the known entry stays where it is; the twin's new name is a new entry.
    fs::rename(world.disk("Docs/Notes.txt"), world.disk("Docs/twin.txt"));
    watch->moved(WindowsPath(L"Notes.txt"), WindowsPath(L"twin.txt"));
    EXPECT_EQ(localPath(known), L"Docs/notes.txt");
    EXPECT_TRUE(known->local()->deleted().isNull());
    const auto twin = fileAt(L"Docs/twin.txt");
    ASSERT_TRUE(twin);
    EXPECT_NE(twin, known);

    // It moves back onto the twin's name: it leaves the synchronised tree.
    fs::rename(world.disk("Docs/twin.txt"), world.disk("Docs/NOTES.txt"));
    watch->moved(WindowsPath(L"twin.txt"), WindowsPath(L"NOTES.txt"));
    EXPECT_FALSE(twin->local()->deleted().isNull());
    EXPECT_EQ(localPath(known), L"Docs/notes.txt");
    EXPECT_TRUE(known->local()->exists());

    // The known entry moves away: the twin left out is read and takes the free name.
    fs::rename(world.disk("Docs/notes.txt"), world.disk("Docs/kept.txt"));
    watch->moved(WindowsPath(L"notes.txt"), WindowsPath(L"kept.txt"));
    EXPECT_EQ(localPath(known), L"Docs/kept.txt");
    const auto takenUp = fileAt(L"Docs/NOTES.txt");
    ASSERT_TRUE(takenUp);
    EXPECT_NE(takenUp, known);
    EXPECT_EQ(localPath(takenUp), L"Docs/NOTES.txt");
    EXPECT_TRUE(takenUp->local()->exists());
}

// The engine loads the saved state while the user renames a file in letter case: the report
// waits until the load has ended, and then moves the loaded File. Handled at once, on the list
// the load had cleared, it read the new name (and the pair's folder) as new entries, whose States
// took the places the load then met with the saved records (the list finds names in any letter
// case): those records were skipped, and the File's history with them.
TEST_F(SymbolicLinkTest, AReportWaitsWhileTheListLoadsItsSavedState)
{
    auto made = pair(L"Docs", "Docs");
    WriteFile(world.disk("Docs/notes.txt"));
    made->onCreate(WindowsPath(L"notes.txt"));
    {
        const auto file = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/notes.txt"));
        ASSERT_TRUE(file);
        auto lock = file->writeLock();
        file->setId(L"r-1");
    }
    const fs::path saved = world.store().parent_path();
    const WindowsPath localFile((saved / "state.local").wstring());
    const WindowsPath remoteFile((saved / "state.remote").wstring());
    world.fileList->save(localFile, remoteFile);

    std::promise<void> handled;
    const std::future<void> done = handled.get_future();
    std::thread reporter;
    {
        const auto loading = world.fileList->loading();
        world.fileList->clear();
        fs::rename(world.disk("Docs/notes.txt"), world.disk("Docs/Notes.txt"));
        reporter = std::thread([&] {
            world.watcher("Docs")->moved(WindowsPath(L"notes.txt"), WindowsPath(L"Notes.txt"));
            handled.set_value();
        });
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "the report was handled while the list loaded";
        world.fileList->load(localFile, remoteFile);
    }
    reporter.join();

    const auto file = world.fileList->root()->findFile<Sync::Local>(UnixPath(L"Docs/Notes.txt"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->id(), L"r-1");
    EXPECT_EQ(file->local()->name(), L"Notes.txt");
}

TEST_F(SymbolicLinkTest, NestedPairsEachHandleTheirOwnTree)
{
    world.makeFolder("P/Q");
    auto outer = pair(L"Outer", "P");
    const auto before = world.fileList->findState<Sync::Local>(UnixPath(L"Outer/Q"));
    ASSERT_TRUE(before && before->exists());
    auto inner = pair(L"Inner", "P/Q");
    // The folder had been known as part of the outer pair's tree; that record is stale now.
    EXPECT_FALSE(before->exists());
    WriteFile(world.disk("P/Q/x"));
    WriteFile(world.disk("P/y"));

    EXPECT_TRUE(outer->ownsPath(world.local("P/y")));
    EXPECT_FALSE(outer->ownsPath(world.local("P/Q/x")));
    EXPECT_TRUE(inner->ownsPath(world.local("P/Q/x")));
    EXPECT_TRUE(inner->ownsPath(world.local("P/Q")));
    EXPECT_FALSE(inner->ownsPath(world.local("P/y")));
    // Local folders are compared exactly: "q" is not the inner pair's folder.
    EXPECT_TRUE(outer->ownsPath(world.local("P/q/x")));

    // The outer pair's watcher sees the whole tree, the inner pair's folder included.
    world.watcher("P")->created(WindowsPath(L"Q/x"));
    world.watcher("P/Q")->created(WindowsPath(L"x"));
    EXPECT_EQ(Lines(world.updater->calls()), std::vector<std::wstring>{L"Inner/x 5 cb"});

    // A move from the outer tree into the inner one: the outer pair loses the file, the inner
    // pair's own watcher reports the addition.
    outer->onCreate(WindowsPath(L"y"));
    world.updater->clearCalls();
    fs::rename(world.disk("P/y"), world.disk("P/Q/y"));
    world.watcher("P")->moved(WindowsPath(L"y"), WindowsPath(L"Q/y"));
    EXPECT_EQ(Lines(world.updater->calls()), std::vector<std::wstring>{L"Outer/y 1 cb"});
    EXPECT_FALSE(world.fileList->findState<Sync::Local>(UnixPath(L"Outer/y"))->deleted().isNull());
}

TEST_F(SymbolicLinkTest, PairAroundTheStoreIgnoresTheStore)
{
    // The store lives in the test folder; a pair on that folder contains it.
    const WindowsPath around(world.store().parent_path().wstring());
    auto made = links->add(UnixPath(L"All"), around, false);
    world.updater->clearCalls();

    made->onCreate(WindowsPath(L"store/root/x"));
    made->onModified(WindowsPath(L"store"));
    EXPECT_TRUE(world.updater->calls().empty());
    EXPECT_TRUE(made->ignoresPath(around / L"store"));
    EXPECT_FALSE(made->ignoresPath(around / L"storeroom"));
}

TEST_F(SymbolicLinkTest, HandlersDoNothingOnceTheCollectionIsGone)
{
    auto made = pair(L"Docs", "Docs");
    WriteFile(world.disk("Docs/a.txt"));
    links.reset();
    world.collection.reset();
    world.updater->clearCalls();

    made->onCreate(WindowsPath(L"a.txt"));
    made->onRescanDirectory(WindowsPath(), true);

    EXPECT_FALSE(made->ownsPath(world.local("Docs/a.txt")));
    EXPECT_TRUE(world.updater->calls().empty());
    EXPECT_TRUE(world.records().empty());
}

TEST_F(SymbolicLinkTest, HandlerFailuresStayInTheHandler)
{
    auto made = pair(L"Docs", "Docs");
    world.updater->beforeUpdate = [](const UnixPath& path, int) {
        KOVI_THROW(Sync::EStorage::Critical(0, path, UnixPath(), L"injected"));
    };
    EXPECT_NO_THROW(made->onCreate(WindowsPath(L"a.txt")));
    EXPECT_NO_THROW(made->onRescanDirectory(WindowsPath(), true));
    EXPECT_TRUE(world.records().empty());
    world.updater->beforeUpdate = nullptr;
}

// --- The collection -------------------------------------------------------------------------

TEST_F(SymbolicLinkTest, AddRefusesBadAndTakenFolders)
{
    auto docs = pair(L"Docs", "Docs");
    world.makeFolder("Other");
    world.makeFolder("docs");
    struct Case {
        const char* name;
        std::function<void()> add;
        const std::type_info& error;
    };
    const std::wstring other = world.local("Other").native();
    const Case cases[] = {
        {"empty remote", [&] { links->add(UnixPath(), world.local("Other"), true); }, typeid(ESymbolicLink::BadPath)},
        {"root remote", [&] { links->add(UnixPath(L"/"), world.local("Other"), true); }, typeid(ESymbolicLink::BadPath)},
        {"empty local", [&] { links->add(UnixPath(L"X"), WindowsPath(), true); }, typeid(ESymbolicLink::BadPath)},
        {"relative local", [&] { links->add(UnixPath(L"X"), WindowsPath(L"disk/Other"), true); },
         typeid(ESymbolicLink::BadPath)},
        {"drive letter", [&] { links->add(UnixPath(L"X"), WindowsPath(L"c:/Other"), true); },
         typeid(ESymbolicLink::BadPath)},
        {"network name", [&] { links->add(UnixPath(L"X"), WindowsPath(L"//host/share"), true); },
         typeid(ESymbolicLink::BadPath)},
        {"backslash", [&] { links->add(UnixPath(L"X"), other.substr(0, other.rfind(L'/')) + L"\\Other", true); },
         typeid(ESymbolicLink::BadPath)},
        {"remote taken", [&] { links->add(UnixPath(L"Docs"), world.local("Other"), true); },
         typeid(ESymbolicLink::RemoteExist)},
        {"local taken", [&] { links->add(UnixPath(L"X"), world.local("Docs"), true); },
         typeid(ESymbolicLink::LocalExist)},
        {"local taken, other spelling", [&] { links->add(UnixPath(L"X"), world.local("Other/../Docs"), true); },
         typeid(ESymbolicLink::LocalExist)},
        {"both taken", [&] { links->add(UnixPath(L"Docs"), world.local("Docs"), true); },
         typeid(ESymbolicLink::RemoteExist)},
    };
    const auto savedBefore = world.saved();
    for (const auto& c : cases) {
        try {
            c.add();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ESymbolicLink::Exception& e) {
            EXPECT_EQ(typeid(e), c.error) << c.name;
            EXPECT_NE(e.function.find(L"addImpl"), std::wstring::npos) << c.name;
        }
    }
    EXPECT_EQ(links->list(), SymbolicLinks::Set{docs});
    EXPECT_EQ(world.saved(), savedBefore);

    // Letter case tells folders apart, remote and local alike.
    auto upper = links->add(UnixPath(L"DOCS"), world.local("docs"), true);
    EXPECT_EQ(links->list().size(), 2u);
    EXPECT_EQ(links->findByRemotePath(UnixPath(L"DOCS")), upper);
    EXPECT_EQ(links->findByLocalPath(world.local("docs")), upper);
    EXPECT_EQ(links->findByLocalPath(world.local("Docs")), docs);
}

TEST_F(SymbolicLinkTest, LookupsFindTheDeepestPair)
{
    auto outer = pair(L"a", "P");
    auto inner = pair(L"a/b", "P/Q");
    auto other = pair(L"ab", "R");

    struct RemoteCase {
        const wchar_t* path;
        SymbolicLinks::PairPtr expected;
    };
    const RemoteCase remotes[] = {{L"a/b/x", inner}, {L"a/b", inner}, {L"a/c", outer}, {L"a", outer},
                                  {L"ab/c", other}, {L"A/b", nullptr}, {L"z", nullptr}};
    for (const auto& c : remotes)
        EXPECT_EQ(links->findRoot(UnixPath(c.path)), c.expected) << c.path;

    struct LocalCase {
        const char* path;
        SymbolicLinks::PairPtr expected;
    };
    const LocalCase locals[] = {{"P/Q/x", inner}, {"P/Q", inner}, {"P/Qx", outer}, {"P", outer},
                                {"R", other}, {"p", nullptr}, {"", nullptr}};
    for (const auto& c : locals)
        EXPECT_EQ(links->findLocalRoot(world.local(c.path)), c.expected) << c.path;

    EXPECT_EQ(links->findByStorageLink(inner->storageLink()), inner);
    EXPECT_FALSE(links->findByStorageLink(Sync::SymLinkStorage::SymbolicLink::New(UnixPath(L"a/b"), world.local("P/Q"))));
    EXPECT_FALSE(links->findByRemotePath(UnixPath(L"a/b/x")));
    EXPECT_FALSE(links->findByLocalPath(world.local("P/Q/x")));
}

TEST_F(SymbolicLinkTest, RemoveRereadsTheEnclosingPairAndAnnounces)
{
    auto outer = pair(L"Outer", "P");
    auto inner = pair(L"Inner", "P/Q");
    auto apart = pair(L"Apart", "R");
    WriteFile(world.disk("P/Q/keep.txt"));
    EXPECT_EQ(world.changes, 0);

    links->remove(inner);

    EXPECT_EQ(links->list(), (SymbolicLinks::Set{outer, apart}));
    EXPECT_EQ(world.changes, 1);
    EXPECT_EQ(Lines(world.updater->calls()), (std::vector<std::wstring>{L"Inner 5", L"Outer 5"}));
    EXPECT_TRUE(fs::exists(world.disk("P/Q/keep.txt")));
    EXPECT_FALSE(world.storage->findByRemoteRoot(UnixPath(L"Inner")));
    EXPECT_EQ(world.saved().size(), 2u);
    // Changes in the removed pair's folder now belong to the outer pair.
    EXPECT_TRUE(outer->ownsPath(world.local("P/Q/keep.txt")));
}

TEST_F(SymbolicLinkTest, SaveNumbersThePersistentPairsInSetOrder)
{
    EXPECT_TRUE(world.saved().empty());
    pair(L"P1", "P1");
    pair(L"T", "T", false);
    pair(L"P2", "P2");

    KoviTest::FolderPairWorld::Saved expected;
    for (const auto& p : links->list()) {
        if (p->persistent())
            expected.emplace_back(p->remotePath().string(), p->localPath().native());
    }
    EXPECT_EQ(world.saved(), expected);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected[0].second.front(), L'/');
}

TEST_F(SymbolicLinkTest, StorageDropOrMoveOfAPairReachesTheCollection)
{
    // The file list knows the remote parent of the pair's folder.
    world.storage->CreateDirectoryW(UnixPath(L"a"), KoviUtils::Timestamp());
    world.updater->updatePath(UnixPath(L"a"), Sync::UpdateEntry);
    auto a = pair(L"a/b", "AB");
    auto c = pair(L"c", "C");
    WriteFile(world.disk("C/keep.txt"));

    // The engine deleted the remote root of a pair.
    world.storage->DeleteFileHelper(UnixPath(L"c"), UnixPath(), true, true);
    EXPECT_EQ(links->list(), SymbolicLinks::Set{a});
    EXPECT_EQ(world.changes, 1);
    EXPECT_TRUE(fs::exists(world.disk("C/keep.txt")));
    EXPECT_EQ(world.saved(), (KoviTest::FolderPairWorld::Saved{{L"a/b", world.local("AB").native()}}));

    // The engine moved a remote folder above a pair.
    world.storage->CreateDirectoryW(UnixPath(L"z"), KoviUtils::Timestamp());
    world.storage->MoveFileHelper(UnixPath(L"a"), UnixPath(L"z/a"), false, false);
    EXPECT_EQ(a->remotePath(), UnixPath(L"z/a/b"));
    EXPECT_EQ(world.changes, 2);
    EXPECT_EQ(world.saved(), (KoviTest::FolderPairWorld::Saved{{L"z/a/b", world.local("AB").native()}}));
}

// --- Load -----------------------------------------------------------------------------------

class SymbolicLinkLoadTest : public ::testing::Test {
protected:
    KoviTest::FolderPairWorld world;

    std::set<std::wstring> loadedRemotes()
    {
        std::set<std::wstring> remotes;
        for (const auto& p : world.collection->list())
            remotes.insert(p->remotePath().string());
        return remotes;
    }
};

TEST_F(SymbolicLinkLoadTest, ReadsPastGapsAndHalfEntries)
{
    for (const char* name : {"one", "two", "three", "four", "five"})
        world.makeFolder(name);
    using Saved = KoviTest::FolderPairWorld::Saved;
    world.setSaved(L"RemotePath1", L"one");
    world.setSaved(L"LocalPath1", world.local("one").native());
    world.setSaved(L"RemotePath2", L"two");
    world.setSaved(L"LocalPath2", world.local("two").native());
    // 3 is half an entry, 4 is missing, 5 and 12 follow the gap.
    world.setSaved(L"RemotePath3", L"three");
    world.setSaved(L"remotepath5", L"five");
    world.setSaved(L"LOCALPATH5", world.local("five").native());
    world.setSaved(L"RemotePath12", L"four");
    world.setSaved(L"LocalPath12", world.local("four").native());
    world.setSaved(L"RemotePath013", L"ignored");

    world.open();

    EXPECT_EQ(loadedRemotes(), (std::set<std::wstring>{L"one", L"two", L"five", L"four"}));
    EXPECT_EQ(world.changes, 0);
    // Loading does not save: the half entry is still there.
    EXPECT_EQ(world.saved().size(), 2u);
    world.collection->save();
    const Saved saved = world.saved();
    EXPECT_EQ(saved.size(), 4u);
    EXPECT_EQ(std::set<Saved::value_type>(saved.begin(), saved.end()),
              (std::set<Saved::value_type>{{L"one", world.local("one").native()},
                                           {L"two", world.local("two").native()},
                                           {L"five", world.local("five").native()},
                                           {L"four", world.local("four").native()}}));
}

TEST_F(SymbolicLinkLoadTest, KeepsEntriesWhoseFolderIsMissing)
{
    world.makeFolder("here");
    const std::wstring away = world.local("away").native();
    world.setSaved(L"RemotePath1", L"away");
    world.setSaved(L"LocalPath1", away);
    world.setSaved(L"RemotePath2", L"here");
    world.setSaved(L"LocalPath2", world.local("here").native());
    // Entries that can never load are not kept.
    world.setSaved(L"RemotePath3", L"bad");
    world.setSaved(L"LocalPath3", away + L"\\x");
    world.setSaved(L"RemotePath4", L"here");
    world.setSaved(L"LocalPath4", world.local("here").native() + L"2");

    auto links = world.open();

    EXPECT_EQ(loadedRemotes(), std::set<std::wstring>{L"here"});
    ASSERT_EQ(links->unloadedEntries().size(), 1u);
    EXPECT_NE(world.logText().find(L"Could not create the symbolic link"), std::wstring::npos);

    world.makeFolder("other");
    links->add(UnixPath(L"other"), world.local("other"), true);
    // The kept entry is written after the pairs.
    const auto saved = world.saved();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved.back(), (KoviTest::FolderPairWorld::Saved::value_type{L"away", away}));

    // Once the folder is back, the next log-in recreates the pair.
    world.makeFolder("away");
    links.reset();
    world.collection.reset();
    world.open();
    EXPECT_EQ(loadedRemotes(), (std::set<std::wstring>{L"here", L"other", L"away"}));

    // A pair that takes the remote folder of a kept entry supersedes it.
    fs::remove_all(world.disk("away"));
    world.collection.reset();
    world.open();
    ASSERT_EQ(world.collection->unloadedEntries().size(), 1u);
    world.makeFolder("elsewhere");
    world.collection->add(UnixPath(L"away"), world.local("elsewhere"), true);
    EXPECT_TRUE(world.collection->unloadedEntries().empty());
    const auto last = world.saved();
    EXPECT_EQ(std::count_if(last.begin(), last.end(), [](const auto& e) { return e.first == L"away"; }), 1);
}

// --- Threads --------------------------------------------------------------------------------

TEST_F(SymbolicLinkTest, OwnerLookupsRunWhilePairsComeAndGo)
{
    auto steady = pair(L"Steady", "S");
    world.makeFolder("S/inner");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> rounds{0};
    // What the watcher threads ask, from threads of their own.
    std::vector<boost::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                if (!steady->ownsPath(world.local("S/x")))
                    ++wrong;
                links->findLocalRoot(world.local("S/inner/y"));
                ++rounds;
            }
        });
    }
    for (int i = 0; i < 15; ++i) {
        auto inner = links->add(UnixPath(L"Inner"), world.local("S/inner"), false);
        links->remove(inner);
    }
    while (rounds < 100)
        boost::this_thread::yield();
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(links->list(), SymbolicLinks::Set{steady});
}

TEST_F(SymbolicLinkTest, APairRemovedByTheComThreadAndTheStorageAtOnceGoesOnce)
{
    // The storage's handler found the pair just before the COM thread took it out of the set:
    // its remove comes second, for a pair no longer there.
    auto first = pair(L"Late", "Late");
    links->remove(first);
    links->remove(first);
    EXPECT_EQ(Lines(world.updater->calls()), (std::vector<std::wstring>{L"Late 5"}));
    EXPECT_EQ(world.changes, 1);
    world.changes = 0;

    for (int round = 0; round < 20; ++round) {
        auto made = pair(L"Race", "Race");
        std::atomic<bool> go{false};
        // The storage drops the pair's record (the synchronisation thread) while the COM thread
        // removes the pair.
        boost::thread storageSide([&] {
            while (!go)
                boost::this_thread::yield();
            world.storage->RemoveSymbolicLink(made->storageLink());
        });
        go = true;
        links->remove(made);
        storageSide.join();

        EXPECT_TRUE(links->list().empty());
        EXPECT_EQ(Lines(world.updater->calls()), (std::vector<std::wstring>{L"Race 5"})) << "round " << round;
        EXPECT_EQ(world.changes, round + 1);
        made.reset();
    }
}

TEST_F(SymbolicLinkTest, TheStorageSignalHoldsTheCollectionUntilItsHandlerEnds)
{
    auto made = pair(L"Held", "Held");
    const boost::weak_ptr<SymbolicLinks> watched = links;
    std::atomic<bool> inHandler{false};
    std::atomic<bool> released{false};
    bool aliveAfterRelease = false;
    links->changed.connect([&] {
        inHandler = true;
        while (!released)
            boost::this_thread::yield();
        aliveAfterRelease = !watched.expired();
    });
    // The storage drops the pair on its thread; the collection's handler is still running when
    // the last other owner lets the collection go.
    boost::thread storageSide([&] { world.storage->RemoveSymbolicLink(made->storageLink()); });
    while (!inHandler)
        boost::this_thread::yield();
    made.reset();
    links.reset();
    world.collection.reset();
    released = true;
    storageSide.join();

    EXPECT_TRUE(aliveAfterRelease);
    EXPECT_TRUE(watched.expired());
    // Gone with the collection: a later drop reaches nothing.
    EXPECT_EQ(world.storage->symbolicLinkRemoved.num_slots(), 0u);
}

} // namespace
