// The state updaters against a temporary local folder and the reference storage service: what
// each update bit reads, the dirty record, whole scans on one and on several workers, how an
// entry finds its File, entries gone, refused listings, missing parents, the handler of one call,
// interruption and the user the workers act as.

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Sync/tests/UpdaterWorld.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Security/Token.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

namespace {

using namespace SyncTesting;
namespace fs = std::filesystem;
using Reads = std::vector<std::string>;
using Sync::UpdateAncestors;
using Sync::UpdateEntry;
using Sync::UpdateListing;
using Sync::UpdateRecursive;

struct StateUpdaterTest : ::testing::Test, UpdaterWorld {
    // What the handler of an updater was given, as paths.
    struct GoneRecord {
        std::vector<std::string> paths;
        Sync::EntryGoneHandler handler()
        {
            return [this](const File::StatePtr& state) {
                paths.push_back(Platform::WideToUtf8(state->path().string()));
            };
        }
    };

    std::map<std::string, int> dirtyOf(const Sync::StateUpdater<Local>& updater) const
    {
        std::map<std::string, int> out;
        for (const auto& [path, bits] : updater.dirtyPaths())
            out[Platform::WideToUtf8(path.string())] = bits;
        return out;
    }
};

// A tree below `root` of `folders` folders (up to four levels) and `files` files, with names of 1
// to 40 characters mixing letter case, blanks and letters beyond ASCII. Returns what a plain walk
// of it finds, in the form of UpdaterWorld::known.
std::set<std::string> makeTree(const fs::path& root, int folders, int files, unsigned seed)
{
    std::mt19937 random(seed);
    const std::vector<std::string> letters = {"a", "B", "c", "D", "e", "F", "x", "Y", "z", " ", "é", "Ü", "ß", "ø"};
    const auto name = [&](int index) {
        // A unique prefix keeps two names from differing in letter case only.
        std::string text = std::to_string(index);
        const int extra = static_cast<int>(random() % 36);
        for (int i = 0; i < extra; ++i)
            text += letters[random() % letters.size()];
        return text + "q";
    };
    std::vector<std::pair<std::string, int>> dirs = {{"", 0}};
    int index = 0;
    for (int i = 0; i < folders; ++i) {
        std::pair<std::string, int> parent;
        do
            parent = dirs[random() % dirs.size()];
        while (parent.second >= 4);
        const std::string path = (parent.first.empty() ? "" : parent.first + "/") + name(index++);
        fs::create_directories(root / path);
        dirs.emplace_back(path, parent.second + 1);
    }
    for (int i = 0; i < files; ++i) {
        const std::string& folder = dirs[random() % dirs.size()].first;
        std::ofstream(root / ((folder.empty() ? "" : folder + "/") + name(index++)), std::ios::binary)
            << std::string(random() % 300, 'k');
    }
    std::set<std::string> walked;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        walked.insert(entry.is_directory() ? relative + "/" : relative + " " + std::to_string(entry.file_size()));
    }
    return walked;
}

// --- The dirty record and the bits --------------------------------------------------------------

TEST_F(StateUpdaterTest, DirtyPathsWaitForThePassAndMergeTheirBits)
{
    auto updater = this->updater<Local>();
    writeLocal("a/f.txt", "12345", at(1));
    EXPECT_FALSE(updater->hasDirty());

    updater->pushDirty(L"a", UpdateEntry);
    updater->pushDirty(L"a", UpdateRecursive);
    updater->pushDirty(L"b", UpdateAncestors);
    EXPECT_EQ(dirtyOf(*updater), (std::map<std::string, int>{{"a", 5}, {"b", 8}}));
    EXPECT_TRUE(updater->hasDirty());
    EXPECT_TRUE(spyLocal->reads().empty()) << "marking reads nothing";

    updater->updateDirty();
    EXPECT_FALSE(updater->hasDirty());
    EXPECT_EQ(spyLocal->reads(), (Reads{"entry a", "list a"})) << "b has no ancestor to read";
    EXPECT_EQ(known<Local>(), (std::set<std::string>{"a/", "a/f.txt 5"}));
}

TEST_F(StateUpdaterTest, EachBitReadsItsPart)
{
    // x/{f1, y/{f2, z/{f3}}}
    writeLocal("x/f1", "1", at(1));
    writeLocal("x/y/f2", "22", at(2));
    writeLocal("x/y/z/f3", "333", at(3));
    struct Case {
        const char* path;
        int bits;
        unsigned threads;
        Reads reads;
        // Workers list in no fixed order.
        bool sorted;
    };
    const Case cases[] = {
        {"x", 1, 5, {"entry x"}, false},
        {"x", 2, 5, {"list x"}, false},
        // The subfolder found is queued, not listed: the calling thread lists one folder.
        {"x", 3, 5, {"entry x", "list x"}, false},
        // 4 lists the folder itself too, but does not read its entry.
        {"x", 4, 5, {"list x", "list x/y", "list x/y/z"}, true},
        {"x", 6, 5, {"list x", "list x/y", "list x/y/z"}, true},
        {"x", 5, 5, {"entry x", "list x", "list x/y", "list x/y/z"}, true},
        {"x", 5, 1, {"entry x", "list x", "list x/y", "list x/y/z"}, true},
        // Without workers only the first level is listed.
        {"x", 5, 0, {"entry x", "list x"}, false},
        // The ancestors from the top down, the root not read.
        {"x/y/z", 8, 5, {"entry x", "entry x/y"}, false},
        {"x/y/z", 9, 5, {"entry x", "entry x/y", "entry x/y/z"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " bits " + std::to_string(c.bits) + " threads " + std::to_string(c.threads));
        list = FileList::New(spyLocal, spyRemote);
        auto updater = this->updater<Local>();
        updater->maxThreads = c.threads;
        // The top folder known, so that a listing alone has a parent to enter entries under.
        updater->updatePath(L"x", UpdateEntry);
        spyLocal->clear();

        updater->updatePath(storagePath(c.path), c.bits);
        EXPECT_EQ(c.sorted ? spyLocal->sortedReads() : spyLocal->reads(), c.reads);
    }
}

TEST_F(StateUpdaterTest, ARecursiveUpdateListsLevelAfterLevel)
{
    for (const char* folder : {"t/a/a1/a2", "t/b/b1", "t/c"})
        makeLocalFolder(folder);
    auto updater = this->updater<Local>();
    updater->maxThreads = 1;
    updater->updatePath(L"t", UpdateEntry | UpdateRecursive);
    EXPECT_EQ(spyLocal->reads(),
              (Reads{"entry t", "list t", "list t/a", "list t/b", "list t/c", "list t/a/a1", "list t/b/b1",
                     "list t/a/a1/a2"}));
}

TEST_F(StateUpdaterTest, APassReadsEachFolderOnce)
{
    writeLocal("a/b/c/f.txt", "f", at(1));
    writeLocal("a/b/d/g.txt", "g", at(1));
    auto updater = this->updater<Local>();
    updater->updatePath(L"", UpdateListing);
    spyLocal->clear();

    // The folder's own recursion lists a/b; its own record reads only its entry again.
    updater->pushDirty(L"a", UpdateEntry | UpdateRecursive);
    updater->pushDirty(L"a/b", UpdateEntry | UpdateRecursive);
    // Two paths with the same ancestors: those are read once.
    updater->pushDirty(L"a/b/c/f.txt", UpdateEntry | UpdateAncestors);
    updater->pushDirty(L"a/b/d/g.txt", UpdateEntry | UpdateAncestors);
    updater->updateDirty();
    for (const char* read : {"list a", "list a/b", "list a/b/c", "entry a", "entry a/b", "entry a/b/c"})
        EXPECT_EQ(spyLocal->count(read), 1u) << read;

    // The next pass starts afresh.
    spyLocal->clear();
    updater->pushDirty(L"a/b", UpdateListing);
    updater->updateDirty();
    EXPECT_EQ(spyLocal->reads(), Reads{"list a/b"});
}

// --- Whole scans ----------------------------------------------------------------------------------

TEST_F(StateUpdaterTest, AScanFindsWhatAPlainWalkFinds)
{
    const std::set<std::string> walked = makeTree(localFile(""), 150, 3000, 7);
    ASSERT_GT(walked.size(), 3000u);
    for (const unsigned threads : {1u, 5u}) {
        SCOPED_TRACE(threads);
        list = FileList::New(spyLocal, spyRemote);
        auto updater = this->updater<Local>();
        updater->maxThreads = threads;
        updater->updatePath(L"", UpdateRecursive);
        EXPECT_EQ(known<Local>(), walked);
        EXPECT_EQ(list->size(), walked.size());

        // A second scan of the same tree finds the same Files and changes none.
        const auto members = list->members();
        updater->updatePath(L"", UpdateRecursive);
        EXPECT_EQ(list->members(), members);
        EXPECT_EQ(known<Local>(), walked);
    }
}

TEST_F(StateUpdaterTest, ARemoteScanFindsWhatTheServiceHolds)
{
    const std::set<std::string> walked = makeTree(server.treeOf(Server::alice), 40, 600, 11);
    for (const unsigned threads : {1u, 5u}) {
        SCOPED_TRACE(threads);
        list = FileList::New(spyLocal, spyRemote);
        auto updater = this->updater<Remote>();
        updater->maxThreads = threads;
        updater->updatePath(L"", UpdateRecursive);
        EXPECT_EQ(known<Remote>(), walked);
        // Every File carries the server's id, each its own.
        std::set<std::wstring> ids;
        for (const auto& file : list->members()) {
            EXPECT_FALSE(file->id().empty());
            ids.insert(file->id());
            EXPECT_EQ(list->findId(file->id()), file);
        }
        EXPECT_EQ(ids.size(), walked.size());
    }
}

// --- Finding an entry's File -------------------------------------------------------------------

TEST_F(StateUpdaterTest, AnEntryFindsItsFileByIdByPathAndByTheOtherSidesPath)
{
    auto localUpdater = updater<Local>();
    auto remoteUpdater = updater<Remote>();
    makeRemoteFolder("m", at(1));
    makeRemoteFolder("n", at(1));
    writeRemote("m/moved.txt", "moved", at(2));
    writeRemote("only-remote.txt", "remote", at(3));
    writeRemote("renamed-remote.txt", "x", at(3));
    writeRemote("deleted-locally.txt", "theirs", at(3));
    writeRemote("deletion-gave-way.txt", "theirs", at(3));
    writeLocal("changed.txt", "before", at(4));
    remoteUpdater->updatePath(L"", UpdateRecursive);
    localUpdater->updatePath(L"", UpdateRecursive);

    // By id: a move on the server moves the remote State of the same File.
    const File::Ptr moved = state<Remote>("m/moved.txt")->file();
    remote->MoveFileObject(storagePath("m/moved.txt"), storagePath("n/there.txt"), false, Timestamp(), Timestamp());
    remoteUpdater->updatePath(L"n/there.txt", UpdateEntry);
    EXPECT_EQ(state<Remote>("n/there.txt")->file(), moved);
    EXPECT_FALSE(state<Remote>("m/moved.txt"));
    EXPECT_TRUE(moved->remote()->deleted().isNull());
    EXPECT_TRUE(moved->remote()->isPathChanged());

    // By this side's path: the same File takes the new content's size and time.
    const File::Ptr changed = state<Local>("changed.txt")->file();
    writeLocal("changed.txt", "after the change", at(5));
    localUpdater->updatePath(L"changed.txt", UpdateEntry);
    EXPECT_EQ(state<Local>("changed.txt")->file(), changed);
    EXPECT_EQ(changed->local()->size(), 16u);
    EXPECT_EQ(changed->local()->modified(), at(5));

    // By the other side's path: an entry that appears where the other side has one joins it.
    const File::Ptr remoteOnly = state<Remote>("only-remote.txt")->file();
    writeLocal("only-remote.txt", "remote", at(3));
    localUpdater->updatePath(L"only-remote.txt", UpdateEntry);
    EXPECT_EQ(state<Local>("only-remote.txt")->file(), remoteOnly);
    EXPECT_TRUE(remoteOnly->bothExist());

    // ... unless the File's State of this side is in the tree elsewhere: that entry is still
    // there, and a new File takes the new one.
    const File::Ptr elsewhere = state<Remote>("renamed-remote.txt")->file();
    writeLocal("old-name.txt", "x", at(3));
    {
        auto lock = elsewhere->writeLock();
        elsewhere->local()->init(at(3), storagePath("old-name.txt"), at(3), 1);
    }
    writeLocal("renamed-remote.txt", "a different file", at(6));
    localUpdater->updatePath(L"renamed-remote.txt", UpdateEntry);
    EXPECT_NE(state<Local>("renamed-remote.txt")->file(), elsewhere);
    EXPECT_EQ(elsewhere->localPath(), storagePath("old-name.txt"));

    // ... but where that entry is gone (read as deleted there, or a deletion that gave way to the
    // server's change since, which leaves the State without its deletion), nothing is left to
    // lose: the new entry joins the File (the download that brings the server's copy back after
    // the user renamed and deleted the file writes it at the server's name).
    for (const bool readAsDeleted : {true, false}) {
        SCOPED_TRACE(readAsDeleted ? "read as deleted" : "its deletion gave way");
        const std::string name = readAsDeleted ? "deleted-locally.txt" : "deletion-gave-way.txt";
        const std::string renamed = "renamed-" + name;
        const File::Ptr gone = state<Remote>(name)->file();
        {
            auto lock = gone->writeLock();
            gone->local()->init(at(3), storagePath(renamed), at(3), 6);
            if (readAsDeleted)
                gone->local()->setDeleted(at(8));
        }
        writeLocal(name, "theirs", at(9));
        localUpdater->updatePath(storagePath(name), UpdateEntry);
        EXPECT_EQ(state<Local>(name)->file(), gone);
        EXPECT_FALSE(state<Local>(renamed));
        EXPECT_TRUE(gone->local()->deleted().isNull());
        EXPECT_TRUE(gone->bothExist());
    }

    // A File the server did not know yet takes the id of the entry found at its path.
    writeRemote("uploaded.txt", "u", at(7));
    const File::Ptr uploaded = list->add<Remote>(L"", false, storagePath("uploaded.txt"), FileList::Modified(at(7)),
                                                 FileList::Created(at(7)), 1);
    remoteUpdater->updatePath(L"uploaded.txt", UpdateEntry);
    EXPECT_EQ(uploaded->id(), remote->GetFileProps(storagePath("uploaded.txt")).id);
    EXPECT_EQ(list->findId(uploaded->id()), uploaded);
}

// An entry found by its place can change hands before the updater holds the File: a folder the
// engine makes for another File takes the place over, and the first File's State leaves the tree,
// deleted. Written into the first File, the entry would bring that State back with no place in
// the tree, and its deletion would never travel.
TEST_F(StateUpdaterTest, AnEntryWhosePlaceChangedHandsWhileItWasReadGoesToItsNewFile)
{
    auto localUpdater = updater<Local>();
    writeLocal("taken/inside.txt", "i", at(1));
    localUpdater->updatePath(L"", UpdateRecursive);
    const File::Ptr first = state<Local>("taken")->file();
    const File::Ptr second = list->add<Remote>(L"", true, storagePath("theirs"), FileList::Modified(at(2)),
                                               FileList::Created(at(2)), 0);
    boost::thread reader;
    {
        auto lock = first->writeLock();
        reader = boost::thread([&] { localUpdater->updatePath(L"taken", UpdateEntry); });
        // Time for the reader to find the first File and wait for it. A reader that comes later
        // finds the second File at once and shows nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Timestamp now = Timestamp::now();
        first->local()->path(UnixPath(), now);
        first->local()->setDeleted(now);
        auto secondLock = second->writeLock();
        second->local()->init(at(2), storagePath("taken"), at(2), 0);
    }
    reader.join();

    EXPECT_EQ(state<Local>("taken")->file(), second);
    EXPECT_FALSE(first->local()->deleted().isNull());
    EXPECT_FALSE(first->local()->placedPath());
}

// A File can be forgotten between the updater's lookup and its lock: a deletion of the engine's
// drops it the moment a new entry takes its name (the user saved a new file as the trash took the
// copy). The reading is the new file's and goes to a File of its own. Written into the forgotten
// File, it went with it, and the new file stayed unknown for good.
TEST_F(StateUpdaterTest, AnEntryReadAsItsFileIsForgottenGoesToANewFile)
{
    const auto reader = updater<Local>();
    writeLocal("saved.txt", "the old copy", at(1));
    reader->updatePath(L"saved.txt", UpdateEntry);
    ASSERT_TRUE(state<Local>("saved.txt"));
    const File::Ptr first = state<Local>("saved.txt")->file();
    fs::remove(localFile("saved.txt"));
    writeLocal("saved.txt", "the new file", at(5));

    boost::thread reading;
    {
        auto lock = first->writeLock();
        reading = boost::thread([&] { reader->updatePath(L"saved.txt", UpdateEntry); });
        // Time for the reading to find the File and wait for it. A reading that comes later
        // finds nothing at the name and shows nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first->drop();
    }
    reading.join();

    const File::StatePtr now = state<Local>("saved.txt");
    ASSERT_TRUE(now) << "the new file is known";
    EXPECT_NE(now->file(), first);
    EXPECT_EQ(now->size(), std::string("the new file").size());
    EXPECT_EQ(now->modified(), at(5));
    EXPECT_FALSE(first->local()->placedPath());
}

// The user renamed a file while its resumed upload still waited for its reply, and the engine
// moved the server's file to the new name: the create's place is free. Another client then makes a
// new file of the old name: it is a file of its own, not the create's copy. Taken for the copy, its
// content came down over the user's, and the File's own server file became a file of its own. An
// entry there with the time and size the create stamps is still the copy.
TEST_F(StateUpdaterTest, AnotherClientsFileAtTheCreatesPlaceIsNotItsCopy)
{
    struct Case {
        const char* name;
        const char* content;
        std::int64_t seconds;
        bool copy;
    };
    for (const Case& c : {Case{"theirs", "", 70, false}, Case{"copy", "the whole file", 50, true}}) {
        SCOPED_TRACE(c.name);
        const std::string renamed = std::string(c.name) + "-renamed.txt";
        const std::string place = std::string(c.name) + ".txt";
        writeLocal(renamed, "the whole file", at(50));
        writeRemote(renamed, "the whole file", at(50));
        updater<Local>()->updatePath(storagePath(renamed), UpdateEntry);
        updater<Remote>()->updatePath(storagePath(renamed), UpdateEntry);
        const File::Ptr file = state<Local>(renamed)->file();
        ASSERT_EQ(state<Remote>(renamed), file->remote());
        const std::wstring id = file->id();
        list->beginCreate(file, storagePath(place), at(50), std::string("the whole file").size());

        writeRemote(place, c.content, at(c.seconds));
        updater<Remote>()->updatePath(storagePath(place), UpdateEntry);
        list->endCreate(file, storagePath(place));

        ASSERT_TRUE(state<Remote>(place));
        EXPECT_EQ(state<Remote>(place)->file() == file, c.copy);
        if (!c.copy) {
            EXPECT_EQ(file->id(), id);
            EXPECT_EQ(state<Remote>(renamed), file->remote()) << "the File keeps its own server file";
        }
    }
}

// Another client deleted a file and made or moved another one onto its name before the updater
// read either change: the entry there is another server entry. The File's own counts as gone, so
// that its deletion travels (the local copy to the trash) and the journal's deletion of its id
// still finds it, and a new File takes the entry. Taken by the first File, the other entry's
// content read as a change of it and came down over the local copy. A deletion read before the
// name was taken again goes the same way. A folder stays one File, with the new id: its entries
// are read one by one.
TEST_F(StateUpdaterTest, AnotherServerEntryAtAKnownFilesPlaceIsANewFile)
{
    struct Case {
        const char* name;
        bool folder;
        bool deletionReadFirst;
        int bits;
    };
    const Case cases[] = {
        {"listed.txt", false, false, UpdateListing},
        {"read-alone.txt", false, false, UpdateEntry},
        {"deletion-read-first.txt", false, true, UpdateListing},
        {"folder", true, false, UpdateListing},
    };
    auto remoteUpdater = updater<Remote>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder)
            makeRemoteFolder(c.name, at(1));
        else
            writeRemote(c.name, "first", at(1));
        remoteUpdater->updatePath(L"", UpdateListing);
        const File::Ptr first = state<Remote>(c.name)->file();
        const std::wstring firstId = first->id();
        ASSERT_FALSE(firstId.empty());

        remote->DeleteFileObject(storagePath(c.name), Timestamp());
        if (c.deletionReadFirst) {
            remoteUpdater->updatePath(L"", UpdateListing);
            ASSERT_TRUE(first->remote()->isDeleted());
        }
        if (c.folder)
            makeRemoteFolder(c.name, at(2));
        else
            writeRemote(c.name, "second", at(2));
        const std::wstring secondId = remote->GetFileProps(storagePath(c.name)).id;
        ASSERT_NE(secondId, firstId);
        remoteUpdater->updatePath(c.bits == UpdateEntry ? storagePath(c.name) : UnixPath(), c.bits);

        const File::Ptr now = state<Remote>(c.name)->file();
        EXPECT_EQ(now->id(), secondId);
        if (c.folder) {
            EXPECT_EQ(now, first);
            continue;
        }
        EXPECT_NE(now, first);
        EXPECT_EQ(now->remote()->size(), 6u);
        EXPECT_EQ(list->findId(firstId), first);
        EXPECT_TRUE(first->remote()->isDeleted());
        EXPECT_FALSE(first->remote()->placedPath());
    }
}

// The engine's upload of the user's new file left only its record at the name (a stop cut it
// before the server kept anything), and another client then moved a known file onto that name.
// The moved entry, found by its id, takes the name: the record, which names no server entry,
// counts as gone there. Kept, it refused the entry its place on every read, whether the listing
// of the folder or the journal's move (one read alone) brought it, so the known file stayed at its
// old name while the user's file retried its upload onto the taken one for good.
TEST_F(StateUpdaterTest, AnEntryMovedOntoTheNameOfAnUploadsRecordTakesThePlace)
{
    auto localUpdater = updater<Local>();
    auto remoteUpdater = updater<Remote>();
    for (const int bits : {UpdateListing, UpdateEntry}) {
        const std::string known = bits == UpdateListing ? "listed.txt" : "alone.txt";
        const std::string name = bits == UpdateListing ? "new-listed.txt" : "new-alone.txt";
        SCOPED_TRACE(name);
        writeRemote(known, "known", at(1));
        remoteUpdater->updatePath(L"", UpdateListing);
        writeLocal(known, "known", at(1));
        localUpdater->updatePath(storagePath(known), UpdateEntry);
        const File::Ptr moved = state<Remote>(known)->file();
        ASSERT_FALSE(moved->id().empty());
        ASSERT_EQ(state<Local>(known)->file(), moved);
        writeLocal(name, "the user's", at(2));
        localUpdater->updatePath(storagePath(name), UpdateEntry);
        const File::Ptr users = state<Local>(name)->file();
        users->remote()->path(storagePath(name), Timestamp::now());
        Sync::markOwnUnfinishedUpload(users->remote(), true);

        remote->MoveFileObject(storagePath(known), storagePath(name), false, Timestamp(), Timestamp());
        remoteUpdater->updatePath(bits == UpdateEntry ? storagePath(name) : UnixPath(), bits);

        EXPECT_EQ(state<Remote>(name)->file(), moved);
        EXPECT_EQ(moved->remote()->size(), 5u);
        EXPECT_FALSE(users->remote()->placedPath());
        EXPECT_EQ(state<Local>(name)->file(), users);
    }
}

// A known file left its name in a change the list does not know (the engine's own deletion or
// move, made after the state it started from was saved, or another client's not read yet), and
// another client then moved a second known file onto that name. The server holds one entry at a
// name, the moved one: the first File's State, which stands there with content and another id,
// counts as gone and leaves the place. Kept, it refused the moved entry its place on every read,
// and failed the folder's listing before it could report either file gone: the moved file stayed
// at its old name, and came down there again and again. A first file that went elsewhere is
// taken up again where it is read.
TEST_F(StateUpdaterTest, AnEntryMovedOntoTheNameOfAFileThatLeftItTakesThePlace)
{
    struct Case {
        // A folder of the case's own.
        const char* folder;
        // Where the first file went in that folder; nowhere: it was deleted.
        const char* wentTo;
        int bits;
    };
    const Case cases[] = {
        {"listed", nullptr, UpdateListing},
        {"alone", nullptr, UpdateEntry},
        {"aside", "went-aside.txt", UpdateEntry},
    };
    auto remoteUpdater = updater<Remote>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = c.folder;
        const std::string name = folder + "/taken.txt";
        const std::string origin = folder + "/moved.txt";
        writeRemote(name, "first", at(1));
        writeRemote(origin, "the moved one", at(1));
        remoteUpdater->updatePath(storagePath(folder), UpdateEntry | UpdateListing);
        ASSERT_TRUE(state<Remote>(name) && state<Remote>(origin));
        const File::Ptr first = state<Remote>(name)->file();
        const File::Ptr moved = state<Remote>(origin)->file();
        ASSERT_FALSE(first->id().empty());

        if (c.wentTo)
            remote->MoveFileObject(storagePath(name), storagePath(folder + "/" + c.wentTo), false, Timestamp(),
                                   Timestamp());
        else
            remote->DeleteFileObject(storagePath(name), Timestamp());
        remote->MoveFileObject(storagePath(origin), storagePath(name), false, Timestamp(), Timestamp());
        remoteUpdater->updatePath(storagePath(c.bits == UpdateEntry ? name : folder), c.bits);

        EXPECT_EQ(state<Remote>(name), moved->remote());
        EXPECT_EQ(moved->remote()->size(), 13u);
        EXPECT_FALSE(state<Remote>(origin));
        EXPECT_EQ(list->findId(first->id()), first);
        if (!c.wentTo) {
            EXPECT_TRUE(first->remote()->isDeleted());
            EXPECT_FALSE(first->remote()->placedPath());
            continue;
        }
        remoteUpdater->updatePath(storagePath(folder + "/" + c.wentTo), UpdateEntry);
        EXPECT_EQ(state<Remote>(folder + "/" + c.wentTo), first->remote());
        EXPECT_FALSE(first->remote()->isDeleted());
    }
}

// The watcher takes a File's local State to where the user moved the file as soon as the move is
// reported, on its own thread, while a pass may be listing the folder the file left: the listing
// may have been read before the move (it shows the old name) or after it (it does not), and is
// used once the State has moved. Neither the old name nor the moved State is the listing's to
// judge: the File stays one, at the new name, with the server's file it moves there.
TEST_F(StateUpdaterTest, AFileMovedWhileItsFolderIsListedStaysOneFileAtItsNewName)
{
    auto localUpdater = updater<Local>();
    auto remoteUpdater = updater<Remote>();
    for (const std::string when : {"before", "after"}) {
        SCOPED_TRACE("listed " + when + " the move");
        const std::string from = when + "/a0.txt";
        const std::string to = when + "/dir-f/a0.txt";
        writeRemote(from, "moved", at(1));
        makeRemoteFolder(when + "/dir-f", at(1));
        writeLocal(from, "moved", at(1));
        makeLocalFolder(when + "/dir-f");
        remoteUpdater->updatePath(storagePath(when), UpdateEntry | UpdateRecursive);
        localUpdater->updatePath(storagePath(when), UpdateEntry | UpdateRecursive);
        const File::Ptr file = state<Local>(from)->file();
        ASSERT_EQ(state<Remote>(from)->file(), file);

        bool moved = false;
        const auto move = [&](const std::string& kind, const UnixPath& read) {
            if (moved || kind != "list" || !(read == storagePath(when)))
                return;
            moved = true;
            fs::rename(localFile(from), localFile(to));
            auto lock = file->writeLock();
            file->local()->path(storagePath(to), Timestamp::now());
        };
        (when == "before" ? spyLocal->afterRead : spyLocal->beforeRead) = move;
        localUpdater->updatePath(storagePath(when), UpdateListing | UpdateRecursive);
        spyLocal->afterRead = nullptr;
        spyLocal->beforeRead = nullptr;
        ASSERT_TRUE(moved);
        // The watcher's reads of the two names, once the pass has let it in.
        localUpdater->updatePathWithCallback(storagePath(to), UpdateEntry | UpdateRecursive, &Sync::ignoreEntryGone);
        localUpdater->updatePathWithCallback(storagePath(from), UpdateEntry, &Sync::ignoreEntryGone);

        EXPECT_EQ(state<Local>(to), file->local());
        EXPECT_TRUE(file->local()->exists());
        EXPECT_FALSE(state<Local>(from));
        EXPECT_EQ(state<Remote>(from), file->remote());
        EXPECT_EQ(file->pathSyncState(), Sync::LOCAL_TO_REMOTE);
    }
}

// The same name made on both sides within one second: the entry read second joins the File of the
// first with the same time and another size. Both contents are changes still to travel, which
// meet as a conflict; neither may read as in step with the other.
TEST_F(StateUpdaterTest, AnEntryJoiningTheOtherSideWithTheSameTimeAndAnotherSizeIsAConflict)
{
    auto localUpdater = updater<Local>();
    auto remoteUpdater = updater<Remote>();
    const struct {
        const char* name;
        std::string localContent, remoteContent;
        bool localFirst;
    } cases[] = {
        // The first read empty: a new State's size before it is written is 0 as well.
        {"empty-here.txt", "", "made elsewhere", true},
        {"empty-there.txt", "made here", "", false},
        {"here-first.txt", "made here, longer", "there", true},
        {"there-first.txt", "made here, longer", "there", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeLocal(c.name, c.localContent, at(9));
        writeRemote(c.name, c.remoteContent, at(9));
        if (c.localFirst) {
            localUpdater->updatePath(storagePath(c.name), UpdateEntry);
            remoteUpdater->updatePath(storagePath(c.name), UpdateEntry);
        } else {
            remoteUpdater->updatePath(storagePath(c.name), UpdateEntry);
            localUpdater->updatePath(storagePath(c.name), UpdateEntry);
        }
        const File::Ptr file = state<Local>(c.name)->file();
        ASSERT_EQ(state<Remote>(c.name)->file(), file);
        EXPECT_EQ(file->local()->size(), c.localContent.size());
        EXPECT_EQ(file->remote()->size(), c.remoteContent.size());
        EXPECT_EQ(file->modifySyncState(), Sync::CONFLICT);
    }
}

// The online storage finds a name in any letter case, so a path read on its own (from the
// journal, perhaps an older entry) may not spell the name as stored: the State takes the name
// the storage keeps, whichever case the path had.
TEST_F(StateUpdaterTest, ARemoteEntryKeepsTheLetterCaseTheStorageGivesIt)
{
    auto remoteUpdater = updater<Remote>();
    writeRemote("notes.txt", "n", at(2));
    remoteUpdater->updatePath(L"", UpdateRecursive);
    const File::Ptr file = state<Remote>("notes.txt")->file();
    const auto nameOf = [&] { return Platform::WideToUtf8(file->remote()->name()); };

    // A path in another case than the stored name changes nothing.
    remoteUpdater->updatePath(storagePath("NOTES.txt"), UpdateEntry);
    EXPECT_EQ(nameOf(), "notes.txt");

    // A change of case on the server is taken; the old spelling read again later leaves it.
    remote->MoveFileObject(storagePath("notes.txt"), storagePath("Notes.txt"), false, Timestamp(), Timestamp());
    remoteUpdater->updatePath(storagePath("Notes.txt"), UpdateEntry);
    EXPECT_EQ(nameOf(), "Notes.txt");
    remoteUpdater->updatePath(storagePath("notes.txt"), UpdateEntry);
    EXPECT_EQ(nameOf(), "Notes.txt");
    EXPECT_EQ(state<Remote>("notes.txt")->file(), file);
    EXPECT_TRUE(file->remote()->deleted().isNull());
}

// Local names are case-sensitive while the list finds names in any case: a local path read as
// gone says nothing of the State spelt otherwise (the engine reads a local path in the server's
// spelling, for one, after the user changed its case). Reported gone, a renamed folder was
// marked deleted with everything in it, and the deletion met on both sides forgot the lot.
TEST_F(StateUpdaterTest, ALocalPathGoneInOneLetterCaseLeavesTheEntrySpeltInAnother)
{
    GoneRecord gone;
    const auto localUpdater = Sync::StateUpdater<Local>::New(list, gone.handler());
    writeLocal("Dir/inner.txt", "i", at(1));
    writeLocal("Notes.txt", "n", at(1));
    localUpdater->updatePath(UnixPath(), UpdateRecursive);
    ASSERT_TRUE(state<Local>("Dir/inner.txt"));

    // The folder, a file, and a path whose folder is spelt otherwise.
    for (const char* read : {"dir", "notes.txt", "dir/inner.txt", "DIR/INNER.TXT"}) {
        SCOPED_TRACE(read);
        localUpdater->updatePath(storagePath(read), UpdateEntry);
        EXPECT_EQ(gone.paths, Reads{});
        EXPECT_EQ(known<Local>(), (std::set<std::string>{"Dir/", "Dir/inner.txt 1", "Notes.txt 1"}));
    }

    // An entry gone under its own spelling too is reported, whichever spelling was read.
    fs::remove(localFile("Notes.txt"));
    localUpdater->updatePath(storagePath("notes.txt"), UpdateEntry);
    EXPECT_EQ(gone.paths, Reads{"Notes.txt"});
}

// Of two local names that differ only in letter case, the one the list does not know is left
// out. Once the known one goes, the other is free: it is read then, a file as a folder with what
// is inside it, where it used to wait for the next full scan.
TEST_F(StateUpdaterTest, ANameLeftOutAsALetterCaseTwinIsReadWhenItsPartnerGoes)
{
    const auto localUpdater = updater<Local>();
    writeLocal("notes.txt", "n", at(1));
    writeLocal("Dir/inner.txt", "i", at(1));
    localUpdater->updatePath(UnixPath(), UpdateRecursive);
    writeLocal("Notes.txt", "twin", at(2));
    writeLocal("dir/other.txt", "o", at(2));
    localUpdater->updatePath(storagePath("Notes.txt"), UpdateEntry);
    localUpdater->updatePath(storagePath("dir"), UpdateEntry | UpdateRecursive);
    ASSERT_EQ(known<Local>(), (std::set<std::string>{"Dir/", "Dir/inner.txt 1", "notes.txt 1"}));

    fs::remove(localFile("notes.txt"));
    localUpdater->updatePath(storagePath("notes.txt"), UpdateEntry);
    EXPECT_EQ(known<Local>(), (std::set<std::string>{"Dir/", "Dir/inner.txt 1", "Notes.txt 4"}));
    fs::remove_all(localFile("Dir"));
    localUpdater->updatePath(storagePath("Dir"), UpdateEntry);
    EXPECT_EQ(known<Local>(), (std::set<std::string>{"Notes.txt 4", "dir/", "dir/other.txt 1"}));
}

// A folder's listing holds one of two names that differ only in letter case (the first in byte
// order). Where it drops the one the list does not know, as a scan after a start does, that name
// is left out as the watcher's twin is, and read once its partner goes. Unnoted, it stayed
// unread for as long as the engine ran.
TEST_F(StateUpdaterTest, ATwinAFolderListingDropsIsReadWhenItsPartnerGoes)
{
    struct Case {
        const char* known;
        const char* twin;
        bool folder;
    };
    const Case cases[] = {
        {"B1.txt", "b1.txt", false}, // the listing drops the twin
        {"c1.txt", "C1.txt", false}, // the listing drops the known one and reads it in the twin's place
        {"Dir", "dir", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.twin);
        const std::string known = c.folder ? std::string(c.known) + "/inner.txt" : c.known;
        const std::string twin = c.folder ? std::string(c.twin) + "/other.txt" : c.twin;
        writeLocal(known, "k", at(1));
        updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        writeLocal(twin, "twin", at(2));

        // A start: a new updater scans the whole tree.
        const auto localUpdater = updater<Local>();
        localUpdater->updatePath(UnixPath(), UpdateRecursive);
        ASSERT_TRUE(state<Local>(known));
        ASSERT_EQ(Platform::WideToUtf8(state<Local>(known)->file()->localPath().string()), known);

        fs::remove_all(localFile(c.known));
        localUpdater->updatePath(storagePath(c.known), UpdateEntry);
        const auto read = state<Local>(twin);
        ASSERT_TRUE(read);
        EXPECT_EQ(Platform::WideToUtf8(read->file()->localPath().string()), twin);
        EXPECT_EQ(read->size(), 4u);
        fs::remove_all(localFile(c.twin));
        localUpdater->updatePath(storagePath(c.twin), UpdateEntry);
    }
}

TEST_F(StateUpdaterTest, AttributesAndThePlaceholderFollowTheStorage)
{
    auto updater = this->updater<Local>();
    writeLocal("ro.txt", "abc", at(1));
    fs::permissions(localFile("ro.txt"), fs::perms::owner_write, fs::perm_options::remove);
    updater->updatePath(L"ro.txt", UpdateEntry);
    EXPECT_TRUE(state<Local>("ro.txt")->readOnly());
    fs::permissions(localFile("ro.txt"), fs::perms::owner_write, fs::perm_options::add);
    updater->updatePath(L"ro.txt", UpdateEntry);
    EXPECT_FALSE(state<Local>("ro.txt")->readOnly());

    // A placeholder (content not downloaded yet) gives no times: the entry is not there yet.
    writeLocal("partial.bin", "par", KoviUtils::Time19700102);
    updater->updatePath(L"partial.bin", UpdateEntry);
    ASSERT_TRUE(state<Local>("partial.bin"));
    EXPECT_FALSE(state<Local>("partial.bin")->exists());

    // The root stands for the storage and is never written.
    updater->updatePath(L"", UpdateEntry);
    EXPECT_TRUE(list->root()->local()->exists());
    EXPECT_TRUE(list->root()->local()->modified().isNull());
}

// --- The engine's own uploads ------------------------------------------------------------------------

// The engine's upload ends and is recorded while a reading of the server's is on its way back:
// the reading shows the file as it was before the upload (the old content, a copy still arriving
// without times, nothing yet). Written over the record, it read as the server's change: the file
// came down again, its upload was sent once more and refused, or the new file read as deleted.
// The file is read again instead, which also shows another client's write made after the upload.
TEST_F(StateUpdaterTest, AReadingOlderThanTheEnginesOwnUploadLeavesItsRecord)
{
    enum Before { Old, Arriving, Absent, AbsentRecordedThere };
    struct Case {
        const char* name;
        int bits;
        Before before;
        bool anotherWritesAfter;
    };
    const Case cases[] = {
        {"listed-old.txt", UpdateListing, Old, false},
        {"listed-arriving.txt", UpdateListing, Arriving, false},
        {"listed-absent.txt", UpdateListing, AbsentRecordedThere, false},
        {"listed-then-theirs.txt", UpdateListing, Old, true},
        {"alone-old.txt", UpdateEntry, Old, false},
        {"alone-absent.txt", UpdateEntry, Absent, false},
    };
    auto localUpdater = updater<Local>();
    auto remoteUpdater = updater<Remote>();
    const std::string mine = "the user's content";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UnixPath path = storagePath(c.name);
        writeLocal(c.name, mine, at(2));
        localUpdater->updatePath(path, UpdateEntry);
        const File::Ptr file = state<Local>(c.name)->file();
        if (c.before == Old) {
            writeRemote(c.name, "old", at(1));
            remoteUpdater->updatePath(path, UpdateEntry);
            ASSERT_EQ(state<Remote>(c.name)->file(), file);
        } else if (c.before == Arriving) {
            writeRemote(c.name, mine.substr(0, 4), KoviUtils::Time19700102);
        } else if (c.before == AbsentRecordedThere) {
            // The record an earlier attempt's copy left, which the server no longer holds.
            file->remote()->path(path, Timestamp::now());
        }

        // The upload ends, and the engine records it, between the server's answer and its use.
        bool done = false;
        spyRemote->afterRead = [&](const std::string& kind, const UnixPath& read) {
            if (done || kind != (c.bits == UpdateListing ? "list" : "entry")
                || !(read == (c.bits == UpdateListing ? UnixPath() : path)))
                return;
            done = true;
            if (c.before == Absent || c.before == AbsentRecordedThere)
                writeRemote(c.name, mine, at(2));
            else
                rewriteRemote(c.name, mine, at(2));
            const auto made = remote->GetFileProps(path);
            file->setId(made.id);
            if (!file->remote()->placedPath())
                file->remote()->path(path, Timestamp::now());
            file->remote()->setTransferredContent(at(2), made.getCreated(), mine.size());
            if (c.anotherWritesAfter)
                rewriteRemote(c.name, "another client's", at(3));
        };
        remoteUpdater->updatePath(c.bits == UpdateListing ? UnixPath() : path, c.bits);
        spyRemote->afterRead = nullptr;
        ASSERT_TRUE(done);

        const File::StatePtr now = file->remote();
        EXPECT_EQ(state<Remote>(c.name), now);
        EXPECT_FALSE(now->isDeleted());
        EXPECT_EQ(now->modified(), c.anotherWritesAfter ? at(3) : at(2));
        EXPECT_EQ(now->size(), c.anotherWritesAfter ? 16u : mine.size());
        EXPECT_EQ(file->modifySyncState(), c.anotherWritesAfter ? Sync::REMOTE_TO_LOCAL : Sync::UP_TO_DATE);
    }
}

// --- Entries gone ----------------------------------------------------------------------------------

TEST_F(StateUpdaterTest, EntriesGoneGoToTheSidesHandler)
{
    auto localUpdater = updater<Local>();
    writeLocal("d/gone.txt", "g", at(1));
    writeLocal("d/marked.txt", "m", at(1));
    writeLocal("d/unwanted.txt", "u", at(1));
    writeLocal("d/stays.txt", "s", at(1));
    localUpdater->updatePath(L"d", UpdateEntry | UpdateListing);
    const auto marked = state<Local>("d/marked.txt");
    marked->setDeleted(at(50));
    const auto unwanted = state<Local>("d/unwanted.txt");
    unwanted->setWantsCached(false);
    for (const char* name : {"d/gone.txt", "d/marked.txt", "d/unwanted.txt"})
        fs::remove(localFile(name));

    localUpdater->updatePath(L"d", UpdateListing);
    // Forgotten: gone locally without a deletion of its own.
    EXPECT_FALSE(state<Local>("d/gone.txt"));
    // Kept: its deletion still has to travel; and one the cache need not hold is not missed.
    EXPECT_EQ(marked->deleted(), at(50));
    EXPECT_EQ(state<Local>("d/unwanted.txt"), unwanted);
    EXPECT_TRUE(state<Local>("d/stays.txt")->exists());

    // A single entry read as gone, the same way.
    fs::remove(localFile("d/stays.txt"));
    localUpdater->updatePath(L"d/stays.txt", UpdateEntry);
    EXPECT_FALSE(state<Local>("d/stays.txt"));

    // Remote: an entry the server knew is deleted at the server's time, one without an id is
    // forgotten.
    auto remoteUpdater = updater<Remote>();
    writeRemote("r/known.txt", "k", at(1));
    writeRemote("r/other.txt", "o", at(1));
    remoteUpdater->updatePath(L"r", UpdateEntry | UpdateListing);
    const auto known = state<Remote>("r/known.txt");
    const File::Ptr unknown = list->add<Remote>(L"", false, storagePath("r/never-uploaded.txt"),
                                                FileList::Modified(at(2)), FileList::Created(at(2)), 1);
    remote->DeleteFileObject(storagePath("r/known.txt"), Timestamp());
    const Timestamp before = remote->GetCurrentTime();
    remoteUpdater->updatePath(L"r", UpdateListing);
    EXPECT_GE(known->deleted(), before);
    EXPECT_LE(known->deleted(), remote->GetCurrentTime());
    EXPECT_TRUE(known->isDeleted());
    EXPECT_THROW(unknown->remotePath(), Sync::EFile::NoParent);
    EXPECT_TRUE(state<Remote>("r/other.txt")->deleted().isNull());
}

TEST_F(StateUpdaterTest, ARootThatReadsAsGoneIsKept)
{
    auto updater = this->updater<Remote>();
    writeRemote("a.txt", "a", at(1));
    updater->updatePath(L"", UpdateListing);
    spyRemote->beforeRead = [](const std::string& kind, const UnixPath& path) {
        if (kind == "entry" && path.empty())
            KOVI_THROW(Sync::EStorage::NotExists(404, path, UnixPath(), L"injected"));
    };
    updater->updatePath(L"", UpdateEntry);
    EXPECT_TRUE(state<Remote>("a.txt")->exists());
    EXPECT_TRUE(state<Remote>("a.txt")->deleted().isNull());
}

// A listing refused for any reason but the folder being gone says nothing about the children:
// they stay as they were (no deletion reaches the other side), and the next pass tries again.
TEST_F(StateUpdaterTest, ARefusedListingLeavesTheChildrenAlone)
{
    auto localUpdater = updater<Local>();
    auto remoteUpdater = updater<Remote>();
    writeLocal("docs/a.txt", "a", at(1));
    writeRemote("docs/a.txt", "a", at(1));
    localUpdater->updatePath(L"docs", UpdateEntry | UpdateListing);
    remoteUpdater->updatePath(L"docs", UpdateEntry | UpdateListing);

    // The server refuses the listing (a withdrawn right, an expired log-in).
    for (const int status : {403, 401, 500}) {
        SCOPED_TRACE(status);
        auto rule = StorageServer::Testing::faultOn(StorageServer::FaultKind::Status, "PROPFIND", "/docs");
        rule.prefix = true;
        rule.status = status;
        server.server().faults().add(rule);
        remoteUpdater->updatePath(L"docs", UpdateListing);
        EXPECT_TRUE(state<Remote>("docs/a.txt")->exists());
        EXPECT_TRUE(state<Remote>("docs/a.txt")->deleted().isNull());
    }
    // The local storage refuses it.
    spyLocal->beforeRead = [](const std::string& kind, const UnixPath& path) {
        if (kind == "list")
            KOVI_THROW(Sync::EStorage::AccessDenied(5, path, UnixPath(), L"injected"));
    };
    localUpdater->updatePath(L"docs", UpdateListing);
    EXPECT_TRUE(state<Local>("docs/a.txt")->exists());
    spyLocal->beforeRead = nullptr;

    // A folder that is gone, or is no folder any more, has no children left.
    remote->DeleteFileObject(storagePath("docs/a.txt"), Timestamp());
    remote->DeleteFileObject(storagePath("docs"), Timestamp());
    remoteUpdater->updatePath(L"docs", UpdateListing);
    EXPECT_FALSE(state<Remote>("docs/a.txt")->deleted().isNull());
    fs::remove_all(localFile("docs"));
    std::ofstream(localFile("docs")) << "now a file";
    localUpdater->updatePath(L"docs", UpdateListing);
    EXPECT_FALSE(state<Local>("docs/a.txt"));
}

// --- Missing parents ------------------------------------------------------------------------------

TEST_F(StateUpdaterTest, AMissingParentIsReadFirstOncePerPass)
{
    GoneRecord gone;
    auto updater = Sync::StateUpdater<Local>::New(list, gone.handler());
    writeLocal("a/b/c.txt", "c", at(1));

    updater->updatePath(L"a/b/c.txt", UpdateEntry);
    EXPECT_EQ(spyLocal->reads(), (Reads{"entry a/b/c.txt", "entry a", "entry a/b", "entry a/b/c.txt"}));
    EXPECT_EQ(known<Local>(), (std::set<std::string>{"a/", "a/b/", "a/b/c.txt 1"}));
    EXPECT_TRUE(gone.paths.empty());

    // A parent that cannot be read: one more try, then the failure is logged like any other.
    writeLocal("p/q/r.txt", "r", at(1));
    writeLocal("s/t/u.txt", "u", at(1));
    spyLocal->clear();
    spyLocal->beforeRead = [](const std::string& kind, const UnixPath& path) {
        if (kind == "entry" && (path == UnixPath(L"p/q") || path == UnixPath(L"s/t")))
            KOVI_THROW(Sync::EStorage::Critical(0, path, UnixPath(), L"injected"));
    };
    updater->pushDirty(L"p/q/r.txt", UpdateEntry);
    updater->pushDirty(L"s/t/u.txt", UpdateEntry);
    updater->updateDirty();
    EXPECT_EQ(spyLocal->count("entry p/q/r.txt"), 2u);
    EXPECT_EQ(spyLocal->count("entry s/t/u.txt"), 2u);
    EXPECT_FALSE(updater->hasDirty());
    EXPECT_FALSE(state<Local>("p/q/r.txt"));
    EXPECT_NE(logText().find("'p/q/r.txt'"), std::string::npos);

    // With the ancestors asked for already, nothing more is tried.
    spyLocal->clear();
    updater->updatePath(L"p/q/r.txt", UpdateEntry | UpdateAncestors);
    EXPECT_EQ(spyLocal->reads(), (Reads{"entry p", "entry p/q", "entry p/q/r.txt"}));
}

TEST_F(StateUpdaterTest, AMissingParentOnTheServerIsReadToo)
{
    auto updater = this->updater<Remote>();
    writeRemote("x/y/z.txt", "z", at(1));
    updater->updatePath(L"x/y/z.txt", UpdateEntry | UpdateListing);
    EXPECT_EQ(known<Remote>(), (std::set<std::string>{"x/", "x/y/", "x/y/z.txt 1"}));
}

// --- The handler of one call ------------------------------------------------------------------------

template <class Side>
void handlerOfOneCall(StateUpdaterTest& t)
{
    StateUpdaterTest::GoneRecord own;
    StateUpdaterTest::GoneRecord temporary;
    auto updater = Sync::StateUpdater<Side>::New(t.list, own.handler());
    for (const char* name : {"f/one.txt", "f/two.txt", "f/three.txt"}) {
        if constexpr (std::is_same_v<Side, Local>)
            t.writeLocal(name, "x", at(1));
        else
            t.writeRemote(name, "x", at(1));
    }
    updater->updatePath(L"f", UpdateEntry | UpdateListing);
    const auto remove = [&](const char* name) {
        if constexpr (std::is_same_v<Side, Local>)
            fs::remove(t.localFile(name));
        else
            t.remote->DeleteFileObject(SyncWorld::storagePath(name), Timestamp());
    };

    remove("f/one.txt");
    updater->updatePathWithCallback(L"f/one.txt", UpdateEntry, temporary.handler());
    EXPECT_EQ(temporary.paths, std::vector<std::string>{"f/one.txt"});
    EXPECT_TRUE(own.paths.empty());

    // Also when the call is interrupted, the updater's own handler is back afterwards.
    {
        HeldRead held(*t.template spy<Side>(), "entry", L"f/two.txt");
        interruptWhenHeld(held,
                          [&] { updater->updatePathWithCallback(L"f/two.txt", UpdateEntry, temporary.handler()); });
    }
    remove("f/three.txt");
    updater->updatePath(L"f/three.txt", UpdateEntry);
    EXPECT_EQ(own.paths, std::vector<std::string>{"f/three.txt"});
    EXPECT_EQ(temporary.paths.size(), 1u);
}

TEST_F(StateUpdaterTest, TheHandlerOfOneCallIsPutBackOnBothSides)
{
    handlerOfOneCall<Local>(*this);
    handlerOfOneCall<Remote>(*this);
}

// --- Interruption and threads -----------------------------------------------------------------------

TEST_F(StateUpdaterTest, AnInterruptedPassLeavesTheRestDirty)
{
    auto updater = this->updater<Local>();
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        writeLocal(name, name, at(1));
    for (const wchar_t* name : {L"a.txt", L"b.txt", L"c.txt"})
        updater->pushDirty(name, UpdateEntry);
    {
        HeldRead held(*spyLocal, "entry", L"b.txt");
        interruptWhenHeld(held, [&] { updater->updateDirty(); });
    }
    EXPECT_EQ(dirtyOf(*updater), (std::map<std::string, int>{{"b.txt", 1}, {"c.txt", 1}}));
    EXPECT_TRUE(state<Local>("a.txt"));
    updater->updateDirty();
    EXPECT_FALSE(updater->hasDirty());
    EXPECT_TRUE(state<Local>("c.txt"));
}

TEST_F(StateUpdaterTest, AnInterruptedScanStopsItsWorkers)
{
    makeTree(localFile(""), 30, 100, 3);
    auto updater = this->updater<Local>();
    updater->updatePath(L"", UpdateListing);
    spyLocal->clear();
    // The calling thread lists the top; the workers are held in the listings below it while the
    // calling thread waits for them.
    HeldRead held(*spyLocal,
                  [](const std::string& kind, const UnixPath& path) { return kind == "list" && !path.empty(); });
    const auto took = interruptWhenHeld(held, [&] { updater->updatePath(L"", UpdateRecursive); }, 2);
    EXPECT_EQ(held.waiting.load(), 0) << "no worker outlives the update";
    EXPECT_LT(took.count(), 5000);
    // The updater is free again.
    EXPECT_FALSE(updater->hasDirty());
}

// The workers list as the user whose thread made the updater, whatever thread calls it; the
// calling thread reads the entry itself as it is, and is left acting as before.
TEST_F(StateUpdaterTest, WorkersActAsTheUserWhoMadeTheUpdater)
{
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "acting as another user needs root";
    const HANDLE nobody = Platform::OpenUserTokenByName(L"nobody");
    ASSERT_TRUE(nobody);
    KoviUtils::ScopedHandle token(nobody);
    Sync::StateUpdater<Local>::Ptr updater;
    boost::thread maker([&] {
        ::ImpersonateLoggedOnUser(token.get());
        updater = this->updater<Local>();
        ::RevertToSelf();
    });
    maker.join();
    ASSERT_TRUE(updater);
    // The store is the test's (private to root): listed as nobody, it is refused, which is logged.
    writeLocal("d/f.txt", "f", at(1));
    std::mutex mutex;
    std::map<std::string, uid_t> readers;
    spyLocal->beforeRead = [&](const std::string& kind, const UnixPath& path) {
        std::lock_guard<std::mutex> guard(mutex);
        readers[kind + " " + Platform::WideToUtf8(path.string())] = Platform::CurrentThreadIdentity()->uid;
    };
    updater->maxThreads = 2;
    updater->updatePath(L"d", UpdateEntry | UpdateRecursive);
    spyLocal->beforeRead = nullptr;
    EXPECT_EQ(readers.at("entry d"), ::geteuid());
    EXPECT_EQ(readers.at("list d"), 65534u);
    EXPECT_FALSE(Platform::IsImpersonating());
    EXPECT_FALSE(state<Local>("d/f.txt")) << "nothing read as nobody";
}

} // namespace
