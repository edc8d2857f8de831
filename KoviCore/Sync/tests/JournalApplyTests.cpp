// The server's journal applied by the remote state updater, against the reference storage
// service: the paths and bits each kind of entry marks, deletions timed by the journal, moves
// found by id, and the entries handed back when the pass is interrupted or fails, or when their
// read fails.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Sync/Journal.h"
#include "KoviCore/Sync/SyncFunctions.h"
#include "KoviCore/Sync/tests/UpdaterWorld.h"

namespace {

using namespace SyncTesting;
using Entry = Sync::Journal::Entry;
using Marks = std::vector<std::pair<std::string, int>>;
using Sync::UpdateEntry;
using Sync::UpdateListing;
using Sync::UpdateRecursive;

// The remote updater with every mark it is given recorded; its pass over the dirty paths can be
// made to fail.
class MarkingUpdater : public Sync::StateUpdater<Remote> {
public:
    static boost::shared_ptr<MarkingUpdater> New(const boost::shared_ptr<FileList>& list)
    {
        return boost::shared_ptr<MarkingUpdater>(new MarkingUpdater(list));
    }

    void pushDirty(const UnixPath& path, int bits) override
    {
        marks.emplace_back(Platform::WideToUtf8(path.string()), bits);
        StateUpdater::pushDirty(path, bits);
    }
    void updateDirty() override
    {
        if (failPass)
            KOVI_THROW(KoviException(L"injected failure of the pass"));
        StateUpdater::updateDirty();
    }

    Marks marks;
    bool failPass = false;

private:
    explicit MarkingUpdater(const boost::shared_ptr<FileList>& list) : StateUpdater(list, &Sync::onRemoteEntryGone) {}
};

struct JournalApplyTest : ::testing::Test, UpdaterWorld {
    // Entries in the order given, each one second later than the one before unless a time is given.
    void add(Entry::Type type, const std::string& uri, const std::string& detail = "", const std::wstring& uriId = L"",
             std::int64_t seconds = 0)
    {
        const Timestamp time = at(seconds != 0 ? seconds : ++clock);
        journal->addEntry(time, Timestamp(), type, storagePath(uri), storagePath(detail), uriId, L"", false);
    }
    // The user's new file "sent.txt", whose upload was cut: its File records the unfinished copy
    // at that name on the server, whose id it never learned.
    File::Ptr cutUploadOfSent()
    {
        writeLocal("sent.txt", "the whole file", at(50));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        const File::Ptr file = state<Local>("sent.txt")->file();
        file->remote()->path(storagePath("sent.txt"), Timestamp::now());
        Sync::markOwnUnfinishedUpload(file->remote(), true);
        return file;
    }
    // A file of the same content on both sides, read by both updaters: its File is in step.
    File::Ptr inStepOnBothSides(const std::string& name, const std::string& content)
    {
        writeRemote(name, content, at(50));
        writeLocal(name, content, at(50));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        this->updater<Remote>()->updatePath(UnixPath(), UpdateRecursive);
        return state<Local>(name)->file();
    }
    // A move of the engine's own, as the journal keeps it after another client's change.
    void addOwnMove(const std::string& from, const std::string& to, const std::wstring& uriId = L"")
    {
        journal->addEntry(at(++clock), Timestamp(), Entry::Move, storagePath(from), storagePath(to), uriId, L"", true,
                          true);
    }

    // A change of the engine's own, as the journal keeps it, with the entry's time after it.
    void addOwn(Entry::Type type, const std::string& uri, const std::wstring& uriId, bool isDir,
                std::int64_t modified = 50)
    {
        journal->addEntry(at(++clock), at(modified), type, storagePath(uri), UnixPath(), uriId, L"", isDir, true);
    }

    // The engine's own write of a file with the placeholder time: a resume's rest, sent before
    // the patch that gives the copy its time.
    void addOwnUnfinishedWrite(const std::string& uri, const std::wstring& uriId)
    {
        journal->addEntry(at(++clock), KoviUtils::Time19700102, Entry::Modified, storagePath(uri), UnixPath(), uriId,
                          L"", false, true);
    }

    std::vector<Entry::Type> typesLeft() const
    {
        std::vector<Entry::Type> out;
        for (const auto& entry : journal->entries())
            out.push_back(entry->type);
        return out;
    }

    boost::shared_ptr<Sync::Journal> journal = Sync::Journal::New();
    std::int64_t clock = 100;
};

TEST_F(JournalApplyTest, EachKindMarksItsPaths)
{
    struct Case {
        const char* name;
        std::function<void(JournalApplyTest&)> entries;
        Marks marks;
    };
    const Case cases[] = {
        // The changed entry is read again as a child of its folder.
        {"modified", [](auto& t) { t.add(Entry::Modified, "a/b.txt"); }, {{"a", 3}}},
        {"modified at the top", [](auto& t) { t.add(Entry::Modified, "top.txt"); }, {{"", 3}}},
        // Only the destination: the moved entry is found by its id.
        {"move", [](auto& t) { t.add(Entry::Move, "x/f", "y/f"); }, {{"y/f", 5}}},
        {"copy", [](auto& t) { t.add(Entry::Copy, "x/f", "z/f"); }, {{"z/f", 5}}},
        {"flush", [](auto& t) { t.add(Entry::Flush, "u"); }, {{"u", 5}}},
        {"nothing to mark",
         [](auto& t) {
             t.add(Entry::Move, "x/f", "");
             t.add(Entry::Copy, "x/f", "");
             t.add(Entry::Modified, "");
             t.add(static_cast<Entry::Type>(9), "x/f", "y/f");
         },
         {}},
        // A flush is marked while the journal is sorted, before any other entry, whatever the
        // times; then the modified entries, then the moves and copies, each in time order.
        {"order",
         [](auto& t) {
             t.add(Entry::Move, "m/1", "n/1", L"", 10);
             t.add(Entry::Modified, "p/2", "", L"", 11);
             t.add(Entry::Flush, "q", "", L"", 12);
             t.add(Entry::Modified, "r/3", "", L"", 9);
         },
         {{"q", 5}, {"r", 3}, {"p", 3}, {"n/1", 5}}},
        // The engine's own moves are not applied; an entry before one names places as they were
        // before it, and is read where the move took them.
        {"before an own move of their folder",
         [](auto& t) {
             t.add(Entry::Modified, "a/b.txt");
             t.add(Entry::Move, "x/f", "a/g");
             t.add(Entry::Copy, "x/f", "a/sub/h");
             t.add(Entry::Flush, "a/sub");
             t.add(Entry::Move, "a/old", "x/new");
             t.addOwnMove("a", "c");
         },
         {{"c/sub", 5}, {"c", 3}, {"c/g", 5}, {"c/sub/h", 5}, {"x/new", 5}}},
        {"after an own move",
         [](auto& t) {
             t.addOwnMove("a", "c");
             t.add(Entry::Modified, "a/b.txt");
         },
         {{"a", 3}}},
        {"own moves one after another, in any letter case",
         [](auto& t) {
             t.add(Entry::Modified, "A/b/x.txt");
             t.addOwnMove("a", "c");
             t.add(Entry::Modified, "c/y.txt");
             t.addOwnMove("c/B", "d");
         },
         {{"d", 3}, {"c", 3}}},
        {"an own move of the entry itself",
         [](auto& t) {
             t.add(Entry::Modified, "a/b.txt");
             t.addOwnMove("a/b.txt", "e/b.txt");
         },
         {{"e", 3}}},
        {"a name that only begins like the moved one",
         [](auto& t) {
             t.add(Entry::Modified, "ab/x.txt");
             t.addOwnMove("a", "c");
         },
         {{"ab", 3}}},
        {"an own move alone", [](auto& t) { t.addOwnMove("a", "c"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto updater = MarkingUpdater::New(list);
        journal = Sync::Journal::New();
        c.entries(*this);
        updater->updateJournal(journal);
        EXPECT_EQ(updater->marks, c.marks);
        EXPECT_EQ(journal->size(), 0u);
        EXPECT_FALSE(updater->hasDirty()) << "every mark was read in the same pass";
    }
}

TEST_F(JournalApplyTest, DeletionsTakeTheJournalsTime)
{
    auto updater = this->updater<Remote>();
    writeRemote("docs/gone.txt", "g", at(1));
    writeRemote("docs/kept.txt", "k", at(1));
    writeRemote("docs/marked.txt", "m", at(1));
    updater->updatePath(L"docs", UpdateEntry | UpdateListing);
    const auto gone = state<Remote>("docs/gone.txt");
    const auto marked = state<Remote>("docs/marked.txt");
    const std::wstring goneId = gone->file()->id();
    const std::wstring markedId = marked->file()->id();
    remote->DeleteFileObject(storagePath("docs/gone.txt"), Timestamp());
    remote->DeleteFileObject(storagePath("docs/marked.txt"), Timestamp());

    // The listing of docs finds gone.txt missing and marks it at the server's time; the journal
    // then gives both deletions their own time. An id no File carries stops nothing.
    add(Entry::Delete, "docs/gone.txt", "", goneId, 500);
    add(Entry::Delete, "docs/other.txt", "", L"no-such-id", 501);
    add(Entry::Delete, "docs/marked.txt", "", markedId, 502);
    add(Entry::Modified, "docs/kept.txt", "", L"", 503);
    updater->updateJournal(journal);
    EXPECT_EQ(gone->deleted(), at(500));
    EXPECT_EQ(marked->deleted(), at(502));
    EXPECT_TRUE(state<Remote>("docs/kept.txt")->deleted().isNull());
    EXPECT_EQ(journal->size(), 0u);
    EXPECT_EQ(journal->newest(), at(503));
}

TEST_F(JournalApplyTest, AMoveIsFoundByIdWithoutListingItsSource)
{
    auto updater = this->updater<Remote>();
    writeRemote("x/f.txt", "f", at(1));
    writeRemote("x/stays.txt", "s", at(1));
    makeRemoteFolder("y", at(1));
    updater->updatePath(L"", UpdateRecursive);
    const File::Ptr moved = state<Remote>("x/f.txt")->file();
    remote->MoveFileObject(storagePath("x/f.txt"), storagePath("y/g.txt"), false, Timestamp(), Timestamp());
    spyRemote->clear();

    add(Entry::Move, "x/f.txt", "y/g.txt", moved->id());
    updater->updateJournal(journal);
    EXPECT_EQ(state<Remote>("y/g.txt")->file(), moved);
    EXPECT_TRUE(moved->remote()->deleted().isNull());
    EXPECT_EQ(spyRemote->count("list x"), 0u);
    EXPECT_EQ(spyRemote->count("entry y/g.txt"), 1u);
}

// The engine's own move of a file whose reply was lost (it timed out), and whose look at the new
// place failed as well: the File still stands at the old place. The journal's own move reads the
// new place, where the File is found by its id. Unread, a listing of the old folder (another
// client's change beside it) read the file as deleted by the server, the user's file went to the
// trash, and the server's file stayed unknown at its new place for good; without such a listing
// the File waited at a place that holds nothing. A File the engine has dropped meanwhile leaves
// the server's file to be read as a new entry. A move the File recorded reads nothing.
TEST_F(JournalApplyTest, AnOwnMoveWhoseReplyWasLostIsReadWhereItWent)
{
    struct Case {
        const char* folder;
        bool besideChanged;
        bool recorded;
        bool known;
    };
    const Case cases[] = {
        {"listed", true, false, true},
        {"alone", false, false, true},
        {"recorded", true, true, true},
        {"dropped", false, false, false},
    };
    for (const Case& c : cases) {
        const std::string f = c.folder;
        if (c.known)
            writeRemote(f + "/b3.txt", "moved", at(1));
        writeRemote(f + "/a3.txt", "beside", at(1));
        makeRemoteFolder(f + "/dir-f", at(1));
    }
    auto updater = this->updater<Remote>();
    updater->updatePath(UnixPath(), UpdateRecursive);
    std::map<std::string, File::Ptr> files;
    for (const Case& c : cases) {
        const std::string f = c.folder;
        const std::string to = f + "/dir-f/b3.txt";
        if (c.known) {
            files[f] = state<Remote>(f + "/b3.txt")->file();
            remote->MoveFileObject(storagePath(f + "/b3.txt"), storagePath(to), false, Timestamp(), Timestamp());
            if (c.recorded)
                files[f]->remote()->path(storagePath(to), Timestamp::now());
        } else {
            writeRemote(to, "moved", at(1));
        }
        if (c.besideChanged) {
            rewriteRemote(f + "/a3.txt", "changed", at(2));
            add(Entry::Modified, f + "/a3.txt", "", state<Remote>(f + "/a3.txt")->file()->id());
        }
        addOwnMove(f + "/b3.txt", to, remote->GetFileProps(storagePath(to)).id);
    }
    spyRemote->clear();
    updater->updateJournal(journal);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string to = std::string(c.folder) + "/dir-f/b3.txt";
        const File::StatePtr moved = state<Remote>(to);
        if (!moved) {
            ADD_FAILURE() << "the file is unknown where it went";
            continue;
        }
        EXPECT_TRUE(moved->deleted().isNull());
        EXPECT_EQ(moved->size(), 5u);
        if (c.known) {
            EXPECT_EQ(moved->file(), files[c.folder]);
        }
        if (c.recorded) {
            EXPECT_EQ(spyRemote->count("entry " + to), 0u);
        }
    }
    EXPECT_EQ(journal->size(), 0u);
}

// Another client's moves of one entry fetched together: the entry is only at the place the last
// of them took it to, where it is found by its id. Its earlier place, read as well, holds nothing,
// and where the File's State stood there already (read there between the moves, or the same name
// in other letter case), the read reported it gone: the File read as deleted, then as changed
// where it went, and the user's change of the file met that as a conflict. A folder moved after
// the entry was moved into it takes it along the same way.
TEST_F(JournalApplyTest, AnEntryMovedTwiceInOneFetchIsReadOnlyWhereItWentLast)
{
    struct Case {
        const char* name;
        const char* first;
        // The place the first move took it to; where another move took that place; and where
        // the entry is at last.
        const char* between;
        const char* then;
        const char* to;
        const char* last;
        // The list read the entry where the first move took it, before the second.
        bool readBetween;
    };
    const Case cases[] = {
        {"moved on", "b1.txt", "a1.txt", "a1.txt", "c1.txt", "c1.txt", true},
        {"moved back", "b2.txt", "a2.txt", "a2.txt", "b2.txt", "b2.txt", true},
        {"first only in letter case", "b3.txt", "B3.txt", "B3.txt", "c3.txt", "c3.txt", false},
        {"its folder moved after it", "b4.txt", "d4/a4.txt", "d4", "e4", "e4/a4.txt", true},
    };
    makeRemoteFolder("d4", at(40));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeRemote(c.first, "the first", at(50));
        writeLocal(c.first, "the first", at(50));
        const File::Ptr file = inStep(c.first);
        writeLocal(c.first, "the user's change", at(60));
        this->updater<Local>()->updatePath(storagePath(c.first), UpdateEntry);
        ASSERT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);

        auto updater = this->updater<Remote>();
        const std::wstring movedId = file->id();
        others->MoveFileObject(storagePath(c.first), storagePath(c.between), false, Timestamp(), Timestamp());
        if (c.readBetween)
            updater->updatePath(storagePath(c.between), UpdateEntry);
        const std::wstring thenId = remote->GetFileProps(storagePath(c.then)).id;
        others->MoveFileObject(storagePath(c.then), storagePath(c.to), false, Timestamp(), Timestamp());

        journal = Sync::Journal::New();
        add(Entry::Move, c.first, c.between, movedId);
        add(Entry::Move, c.then, c.to, thenId);
        updater->updateJournal(journal);

        EXPECT_EQ(state<Remote>(c.last), file->remote());
        EXPECT_TRUE(file->remote()->deleted().isNull());
        EXPECT_FALSE(file->remote()->isModified());
        EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE) << "the user's change is still to go up";
    }
}

// Another client moved a folder (or a file) into a second folder, then gave the second the first
// one's name: each now stands where the other stood, or below it. Read where the second went, that
// folder met the first one's State still at the name, and its read failed on every pass: neither
// ever moved, and the files below stayed on one side each for good. Each is read where it went,
// with its files, as one unchanged entry: nothing reads as deleted, and nothing as changed (which
// would send the files again, and meet a change of the user's as a conflict), and the local
// entries only follow (no move of theirs to meet the server's as a conflict). The journal reads
// the second folder's new place, where the first is found below it; a full listing of the side
// does the same from the top.
TEST_F(JournalApplyTest, EntriesMovedIntoEachOthersPlacesAreReadWhereTheyWent)
{
    struct Case {
        const char* top;
        bool firstIsFolder;
        bool byJournal;
    };
    const Case cases[] = {
        {"folders-journal", true, true},
        {"folders-listing", true, false},
        {"file-journal", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top);
        const std::string top = c.top;
        const std::string first = top + "/dir-c";
        const std::string second = top + "/Dir-d";
        std::vector<std::string> known = {top, second, second + "/a1.txt", first};
        std::map<std::string, std::string> wentTo = {
            {first, first + "/dir-c"}, {second, first}, {second + "/a1.txt", first + "/a1.txt"}};
        writeRemote(second + "/a1.txt", "a1", at(50));
        writeLocal(second + "/a1.txt", "a1", at(50));
        if (c.firstIsFolder) {
            writeRemote(first + "/c1.txt", "c1", at(50));
            writeLocal(first + "/c1.txt", "c1", at(50));
            known.push_back(first + "/c1.txt");
            wentTo[first + "/c1.txt"] = first + "/dir-c/c1.txt";
        } else {
            writeRemote(first, "the first", at(50));
            writeLocal(first, "the first", at(50));
        }
        std::map<std::string, File::Ptr> files;
        for (const std::string& path : known) {
            files[path] = inStep(path);
            auto lock = files[path]->writeLock();
            files[path]->remote()->setModifiedChanged(false);
        }

        others->MoveFileObject(storagePath(first), storagePath(second + "/dir-c"), false, Timestamp(), Timestamp());
        others->MoveFileObject(storagePath(second), storagePath(first), false, Timestamp(), Timestamp());
        auto updater = this->updater<Remote>();
        if (c.byJournal) {
            journal = Sync::Journal::New();
            journal->addEntry(at(++clock), Timestamp(), Entry::Move, storagePath(first),
                              storagePath(second + "/dir-c"), files[first]->id(), L"", c.firstIsFolder);
            journal->addEntry(at(++clock), Timestamp(), Entry::Move, storagePath(second), storagePath(first),
                              files[second]->id(), L"", true);
            updater->updateJournal(journal);
        } else {
            updater->updatePath(UnixPath(), UpdateRecursive);
        }

        for (const auto& [was, now] : wentTo) {
            SCOPED_TRACE(was);
            const File::Ptr& file = files[was];
            EXPECT_EQ(state<Remote>(now), file->remote());
            EXPECT_FALSE(file->remote()->isDeleted());
            EXPECT_FALSE(file->remote()->isModified());
            EXPECT_FALSE(file->local()->isPathChanged()) << "the move is the server's, to carry down";
        }
        EXPECT_FALSE(state<Remote>(second));
    }
}

TEST_F(JournalApplyTest, AnEmptyJournalStillUpdatesTheDirtyPaths)
{
    auto updater = this->updater<Remote>();
    writeRemote("late.txt", "l", at(1));
    updater->pushDirty(L"late.txt", UpdateEntry);
    updater->updateJournal(journal);
    EXPECT_FALSE(updater->hasDirty());
    EXPECT_TRUE(state<Remote>("late.txt"));
}

// What was not applied when the pass ends early waits in the caller's journal: the deletions, and
// the entries whose marked paths were not read yet (their paths stay dirty as well). The journal's
// time stays at the first of them, which is what the engine saves: a stop forgets the dirty paths,
// and an entry left out came again only while its second was the newest the fetch brings.
TEST_F(JournalApplyTest, AnInterruptedPassHandsBackWhatItHasNotRead)
{
    auto updater = this->updater<Remote>();
    writeRemote("docs/a.txt", "a", at(1));
    writeRemote("y/f.txt", "f", at(1));
    updater->updatePath(L"", UpdateRecursive);
    const std::wstring id = state<Remote>("docs/a.txt")->file()->id();
    add(Entry::Delete, "docs/a.txt", "", id);
    add(Entry::Modified, "docs/b.txt");
    add(Entry::Move, "x/f.txt", "y/f.txt");
    add(Entry::Flush, "z");
    const Timestamp oldest = journal->oldest();
    const Timestamp newest = journal->newest();
    {
        HeldRead held(*spyRemote, "list", L"docs");
        interruptWhenHeld(held, [&] { updater->updateJournal(journal); });
    }
    EXPECT_EQ(typesLeft(), (std::vector<Entry::Type>{Entry::Delete, Entry::Modified, Entry::Move, Entry::Flush}));
    EXPECT_EQ(journal->oldest(), oldest);
    EXPECT_EQ(journal->newest(), newest);
    std::map<std::string, int> dirty;
    for (const auto& [path, bits] : updater->dirtyPaths())
        dirty[Platform::WideToUtf8(path.string())] = bits;
    EXPECT_EQ(dirty, (std::map<std::string, int>{{"docs", 3}, {"y/f.txt", 5}, {"z", 5}}));

    // The next call applies what is left.
    updater->updateJournal(journal);
    EXPECT_EQ(journal->size(), 0u);
    EXPECT_EQ(state<Remote>("docs/a.txt")->deleted(), at(101));
}

TEST_F(JournalApplyTest, AFailedPassHandsTheUnappliedEntriesBack)
{
    auto updater = MarkingUpdater::New(list);
    updater->failPass = true;
    add(Entry::Delete, "d.txt", "", L"some-id");
    add(Entry::Modified, "a/m.txt");
    add(Entry::Copy, "a/c.txt", "b/c.txt");
    add(Entry::Flush, "f");
    EXPECT_NO_THROW(updater->updateJournal(journal));
    EXPECT_EQ(typesLeft(), (std::vector<Entry::Type>{Entry::Delete, Entry::Modified, Entry::Copy, Entry::Flush}));
    EXPECT_EQ(updater->marks, (Marks{{"f", 5}, {"a", 3}, {"b/c.txt", 5}}));
    EXPECT_NE(logText().find("injected failure of the pass"), std::string::npos);
}

// A read of a path the journal named that a failure ended (a dropped connection, a server fault),
// of the folder's entry or of its listing: the entries that asked for it wait in the journal for
// the next call, which reads the path again. Taken as applied, they came again only while their
// second was the journal's newest: once a later change moved the journal on, a file another
// client made in that folder never came down. An entry whose read went through is applied; one
// the fetches brought twice waits once.
TEST_F(JournalApplyTest, AnEntryWhoseReadFailedWaitsInTheJournal)
{
    for (const std::string kind : {"entry", "list"}) {
        SCOPED_TRACE(kind);
        const std::string folder = "docs-" + kind;
        const std::string other = "other-" + kind;
        makeRemoteFolder(folder, at(1));
        makeRemoteFolder(other, at(1));
        auto updater = this->updater<Remote>();
        updater->updatePath(L"", UpdateRecursive);
        writeRemote(folder + "/new.txt", "n", at(2));
        writeRemote(other + "/read.txt", "r", at(2));

        journal = Sync::Journal::New();
        add(Entry::Modified, folder + "/new.txt");
        const Timestamp unread = journal->newest();
        add(Entry::Modified, folder + "/new.txt", "", L"", clock);
        add(Entry::Modified, other + "/read.txt");
        const Timestamp newest = journal->newest();
        spyRemote->beforeRead = [&](const std::string& read, const UnixPath& path) {
            if (read == kind && path == storagePath(folder))
                KOVI_THROW(Sync::EStorage::Critical(0, path, UnixPath(), L"injected"));
        };
        updater->updateJournal(journal);
        EXPECT_FALSE(state<Remote>(folder + "/new.txt"));
        EXPECT_TRUE(state<Remote>(other + "/read.txt"));
        EXPECT_EQ(typesLeft(), std::vector<Entry::Type>{Entry::Modified});
        EXPECT_EQ(journal->oldest(), unread);
        EXPECT_EQ(journal->newest(), newest);

        spyRemote->beforeRead = nullptr;
        updater->updateJournal(journal);
        EXPECT_TRUE(state<Remote>(folder + "/new.txt"));
        EXPECT_EQ(journal->size(), 0u);
    }
}


// A create whose reply was lost left the File without the id of the entry the server made. The
// engine's own change in the journal hands it that id, before another client's deletion of the
// entry by that id is applied. An own change of an entry the engine has since deleted itself, one
// of another kind than the File, one at a place whose File already knows the server's entry, and
// another client's new entry of the same name hand nothing.
TEST_F(JournalApplyTest, AnOwnCreationHandsItsIdToTheFileWhoseCreateLostItsReply)
{
    for (const char* name : {"lost", "undone", "kind", "theirs"})
        makeLocalFolder(name);
    writeLocal("file.txt", "made here", at(50));
    writeRemote("known.txt", "known", at(50));
    this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
    auto updater = this->updater<Remote>();
    updater->updatePath(UnixPath(), UpdateRecursive);
    writeLocal("known.txt", "known", at(50));
    this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
    const std::wstring knownId = state<Remote>("known.txt")->file()->id();
    ASSERT_FALSE(knownId.empty());

    // The upload whose reply was lost left its record of the copy at the place.
    const File::StatePtr sent = state<Local>("file.txt")->file()->remote();
    sent->path(storagePath("file.txt"), Timestamp::now());
    Sync::markOwnUnfinishedUpload(sent, true);

    addOwn(Entry::Modified, "lost", L"id-lost", true);
    addOwn(Entry::Modified, "file.txt", L"id-file", false);
    addOwn(Entry::Modified, "undone", L"id-undone", true);
    addOwn(Entry::Delete, "undone", L"id-undone", true);
    addOwn(Entry::Modified, "kind", L"id-kind", false);
    addOwn(Entry::Modified, "known.txt", L"id-other", false);
    add(Entry::Modified, "theirs", "", L"id-theirs");
    add(Entry::Delete, "lost", "", L"id-lost", 500);
    add(Entry::Delete, "file.txt", "", L"id-file", 501);
    updater->updateJournal(journal);

    const File::Ptr lost = state<Local>("lost")->file();
    EXPECT_EQ(lost->id(), L"id-lost");
    EXPECT_EQ(lost->remote()->deleted(), at(500));
    const File::Ptr file = state<Local>("file.txt")->file();
    EXPECT_EQ(file->id(), L"id-file");
    EXPECT_EQ(file->remote()->deleted(), at(501));
    EXPECT_EQ(file->remote()->size(), 9u);
    for (const char* name : {"undone", "kind", "theirs"}) {
        SCOPED_TRACE(name);
        const File::Ptr other = state<Local>(name)->file();
        EXPECT_TRUE(other->id().empty());
        EXPECT_FALSE(other->remote()->placedPath());
    }
    EXPECT_EQ(state<Local>("known.txt")->file()->id(), knownId);
    EXPECT_EQ(journal->size(), 0u);
}

// After a start from a save older than the engine's create of a file, the journal brings that
// create again, and the File the local scan found at its place knows nothing of it: the local file
// may hold a write made since, within the create's second. The create hands that File nothing, so
// what the server holds there now meets the local file as a new entry of each side, here a
// conflict, and the user's content is never taken for what the create sent.
TEST_F(JournalApplyTest, AnOwnCreationFromBeforeAStartHandsNothingToAFileTheScanFound)
{
    writeRemote("notes.txt", "the other client's content", at(50));
    writeLocal("notes.txt", "the user's", at(50));
    this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
    const std::wstring id = remote->GetFileProps(storagePath("notes.txt")).id;
    addOwn(Entry::Modified, "notes.txt", id, false);
    add(Entry::Modified, "notes.txt", "", id);
    this->updater<Remote>()->updateJournal(journal);

    const File::Ptr file = state<Local>("notes.txt")->file();
    EXPECT_EQ(file->remote()->size(), 26u);
    EXPECT_EQ(file->modifySyncState(), Sync::CONFLICT);
}

// The same start, with no change of another client's in the create's folder: the journal's own
// create is the only news there of the server's file, and the load through the journal reads no
// folder besides.
// - The local file is there: the folder is read all the same, the server's file meets it (the
//   same content: in step), and another client's later deletion of it, which names it by its id
//   alone, reaches the File. Unread, the deletion matched no File, and the local file went up
//   again: the deleted file came back.
// - The user deleted the local folder since: the server's file is the user's, which the user has
//   deleted, and it goes from the server, and the folder after it. Read as another client's file,
//   it came back down, and the folder with it; unknown, it stayed on the server for good, the
//   folder's deletion there refused as not empty.
TEST_F(JournalApplyTest, AnOwnCreationFromBeforeAStartIsMadeKnownWhenNothingElseReadsIt)
{
    list->root()->local()->setLinkRoot(true);
    auto updater = this->updater<Remote>();
    for (const bool localThere : {true, false}) {
        SCOPED_TRACE(localThere ? "the local file there" : "the local folder deleted since");
        const std::string folder = localThere ? "kept" : "gone";
        const std::string path = folder + "/d1.txt";
        makeLocalFolder(folder);
        remote->CreateDirectoryW(storagePath(folder), at(50));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        updater->updatePath(UnixPath(), UpdateRecursive);
        // The save knew the folder; the file is new to it.
        writeRemote(path, "the user's", at(50));
        if (localThere)
            writeLocal(path, "the user's", at(50));
        else
            fs::remove_all(localFile(folder));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        const std::wstring id = remote->GetFileProps(storagePath(path)).id;
        addOwn(Entry::Modified, path, id, false);
        updater->updateJournal(journal);

        const auto read = state<Remote>(path);
        ASSERT_TRUE(read);
        const File::Ptr file = read->file();
        EXPECT_EQ(file->id(), id);
        EXPECT_TRUE(read->exists());
        if (!localThere) {
            EXPECT_TRUE(file->local()->isDeleted());
            EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
            Recorder recorder;
            Sync::Actions::syncDeleteFile<Local, Remote>(file, recorder.callback());
            Sync::Actions::syncDeleteFile<Local, Remote>(state<Local>(folder)->file(), recorder.callback());
            EXPECT_FALSE(fs::exists(remoteFile(folder)));
            continue;
        }
        EXPECT_EQ(state<Local>(path)->file(), file);
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        add(Entry::Delete, path, "", id, 500);
        updater->updateJournal(journal);
        EXPECT_EQ(file->remote()->deleted(), at(500));
    }
}

// The engine's update of the user's file reached the server, but its reply did not (a stop came
// while it was on its way, or it timed out): the File still records the server's older content.
// The journal's own change tells what the server holds. Another client's deletion of the file
// read in the same fetch then reaches a File in step, and the local copy goes to the trash. Taken
// for the user's change still to travel, the copy went up again: the deleted file came back.
TEST_F(JournalApplyTest, AnOwnUpdateWhoseReplyWasLostIsWhatTheServerHolds)
{
    auto updater = this->updater<Remote>();
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "then deleted by another client" : "still there");
        const std::string path = deleted ? "gone.txt" : "kept.txt";
        writeRemote(path, "first", at(50));
        writeLocal(path, "first", at(50));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        updater->updatePath(UnixPath(), UpdateRecursive);
        const File::Ptr file = state<Local>(path)->file();
        ASSERT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        const std::wstring id = file->id();
        ASSERT_FALSE(id.empty());

        // The user's write, and the engine's update of it, which the server took.
        writeLocal(path, "the user's second", at(60));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        rewriteRemote(path, "the user's second", at(60));
        addOwn(Entry::Modified, path, id, false, 60);
        if (deleted) {
            others->DeleteFileObject(storagePath(path), Timestamp::now());
            add(Entry::Delete, path, "", id, 500);
        }
        updater->updateJournal(journal);

        EXPECT_FALSE(file->local()->isModified()) << "the content the server took is still to travel";
        EXPECT_EQ(file->remote()->size(), 17u);
        EXPECT_EQ(file->remote()->deleted(), deleted ? at(500) : Timestamp());
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    }
}

// The File's entry went up, and another client then moved it away. The user's write that followed
// went up as a new entry at the File's place (its update found the server file gone and fell back
// to a create), cut short by a stop: the File gave up the moved entry's id, and records the
// unfinished copy at its place. The journal, fetched from the save's time, brings the engine's
// first create again, and the other client's move. The record is the later copy's (the place
// holds a copy without times of another id). Handed the moved entry's id, the File followed it
// to its new name and took the user's file along, and the copy at the place, no File's any more,
// stayed on the server for good. So too where the look at the place fails (refused as locked),
// and where another client moved the copy on as well before the look (the place is empty then,
// and only the journal's later move of a file without times tells whose the record is): the
// copy, read where it went, is the engine's own to remove.
TEST_F(JournalApplyTest, AnOwnCreationDoesNotTakeTheRecordOfALaterCopyAtItsPlace)
{
    struct Case {
        const char* name;
        bool lookRefused;
        bool copyMovedOn;
    };
    const Case cases[] = {
        {"the look at the place answered", false, false},
        {"the look at the place refused", true, false},
        {"the copy moved on as well", false, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(i);
        const std::string movedTo = "c" + n + ".txt", mine = "notes" + n + ".txt";
        const std::string copyAt = c.copyMovedOn ? "a" + n + ".txt" : mine;
        writeRemote(movedTo, "the first", at(50));
        writeRemote(copyAt, "the user's", KoviUtils::Time19700102);
        const std::wstring movedId = remote->GetFileProps(storagePath(movedTo)).id;
        const std::wstring copyId = remote->GetFileProps(storagePath(copyAt)).id;
        writeLocal(mine, "the user's second", at(60));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        const File::Ptr file = state<Local>(mine)->file();
        const File::StatePtr sent = file->remote();
        sent->path(storagePath(mine), Timestamp::now());
        Sync::markOwnUnfinishedUpload(sent, true);

        bool refused = !c.lookRefused;
        spyRemote->beforeRead = [&](const std::string& read, const UnixPath& path) {
            if (!refused && read == "entry" && path == storagePath(mine)) {
                refused = true;
                KOVI_THROW(Sync::EStorage::FileLocked(423, path, UnixPath(), L"injected"));
            }
        };
        journal = Sync::Journal::New();
        addOwn(Entry::Modified, mine, movedId, false);
        // The moved entry has its times: a finished file, not a copy of the File's.
        journal->addEntry(at(++clock), at(50), Entry::Move, storagePath(mine), storagePath(movedTo), movedId, L"",
                          false);
        if (c.copyMovedOn)
            journal->addEntry(at(++clock), KoviUtils::Time19700102, Entry::Move, storagePath(mine),
                              storagePath(copyAt), copyId, L"", false);
        this->updater<Remote>()->updateJournal(journal);
        spyRemote->beforeRead = nullptr;
        EXPECT_TRUE(refused);

        EXPECT_EQ(file->id(), copyId);
        EXPECT_EQ(file->remote()->path(), storagePath(copyAt));
        EXPECT_EQ(file->local()->path(), storagePath(mine)) << "the user's file stays where it is";
        if (c.copyMovedOn)
            EXPECT_TRUE(Sync::leftUnfinishedUpload(file->remote())) << "the copy is the engine's own to remove";
        else
            EXPECT_TRUE(Sync::holdsOwnUnfinishedUpload(file->remote())) << "the copy is still the File's to resume";
        const File::StatePtr moved = state<Remote>(movedTo);
        ASSERT_TRUE(moved);
        EXPECT_NE(moved->file(), file);
        EXPECT_EQ(moved->file()->id(), movedId);
    }
}

// The same cut copy, moved away by another client after the journal was fetched but before the
// look at the place: the fetch tells only the move of the entry the File gave up, and the File,
// its place found empty, takes that entry (a create whose reply was lost, its entry moved since,
// looks the same). The next fetch's move of a file without times away from the place names the
// copy: it is the engine's own to remove, not another client's upload still arriving, which
// nothing finishes or removes.
TEST_F(JournalApplyTest, AnOwnCopyMovedAwayUnseenBeforeTheFileTookAnEntryOfTheJournalStaysTheEnginesToRemove)
{
    writeRemote("c7.txt", "the first", at(50));
    writeRemote("a7.txt", "the user's", KoviUtils::Time19700102);
    const std::wstring movedId = remote->GetFileProps(storagePath("c7.txt")).id;
    const std::wstring copyId = remote->GetFileProps(storagePath("a7.txt")).id;
    writeLocal("notes7.txt", "the user's second", at(60));
    this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
    const File::Ptr file = state<Local>("notes7.txt")->file();
    const File::StatePtr sent = file->remote();
    sent->path(storagePath("notes7.txt"), Timestamp::now());
    Sync::markOwnUnfinishedUpload(sent, true);

    auto updater = this->updater<Remote>();
    addOwn(Entry::Modified, "notes7.txt", movedId, false);
    journal->addEntry(at(++clock), at(50), Entry::Move, storagePath("notes7.txt"), storagePath("c7.txt"), movedId,
                      L"", false);
    updater->updateJournal(journal);
    ASSERT_EQ(file->id(), movedId);

    journal->addEntry(at(++clock), KoviUtils::Time19700102, Entry::Move, storagePath("notes7.txt"),
                      storagePath("a7.txt"), copyId, L"", false);
    updater->updateJournal(journal);

    const File::StatePtr copy = state<Remote>("a7.txt");
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->file(), file);
    EXPECT_EQ(copy->file()->id(), copyId);
    EXPECT_TRUE(Sync::leftUnfinishedUpload(copy)) << "the copy is the engine's own to remove";
}

// An update found its server file gone from its name (another client moved it, and the File has
// followed it there since) and fell back to a create at the name, whose reply is still to come;
// the user has renamed the local file meanwhile. The journal's word of the engine's own create
// names the copy where no local file stands any more: taken for a file the user had deleted since,
// it became a File of its own with that deletion to carry, which would take the copy of the
// user's file from the server. The folder is read instead, and the copy joins the updating File;
// the moved file becomes a file of its own.
TEST_F(JournalApplyTest, AnOwnCreationOfAnUpdatesFallbackCreateIsTheUpdatingFiles)
{
    list->root()->local()->setLinkRoot(true);
    writeRemote("g1.txt", "the older content", at(10));
    const std::wstring movedId = remote->GetFileProps(storagePath("g1.txt")).id;
    const std::string content = "the user's content";
    writeLocal("g2.txt", content, at(20));
    const File::Ptr file = found<Remote>("g1.txt");
    {
        auto lock = file->writeLock();
        file->local()->init(at(20), storagePath("g2.txt"), at(20), content.size());
    }
    writeRemote("g0.txt", content, at(20));
    const std::wstring copyId = remote->GetFileProps(storagePath("g0.txt")).id;
    list->beginCreate(file, storagePath("g0.txt"));
    addOwn(Entry::Modified, "g0.txt", copyId, false, 20);
    this->updater<Remote>()->updateJournal(journal);
    this->updater<Remote>()->updateDirty();
    list->endCreate(file, storagePath("g0.txt"));

    EXPECT_FALSE(state<Local>("g0.txt")) << "no deletion of the user's";
    const auto copy = state<Remote>("g0.txt");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->file(), file);
    EXPECT_EQ(file->id(), copyId);
    const auto moved = state<Remote>("g1.txt");
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->file(), file);
    EXPECT_EQ(moved->file()->id(), movedId);
    EXPECT_TRUE(fs::exists(remoteFile("g0.txt")));
}

// The same start, where the user deleted the local folder the engine made on the server, with a
// file it sent up into it: both go from the server.
TEST_F(JournalApplyTest, AnOwnFolderFromBeforeAStartTheUserDeletedGoesFromTheServer)
{
    list->root()->local()->setLinkRoot(true);
    remote->CreateDirectoryW(storagePath("made"), at(50));
    writeRemote("made/d1.txt", "the user's", at(50));
    addOwn(Entry::Modified, "made", remote->GetFileProps(storagePath("made")).id, true);
    addOwn(Entry::Modified, "made/d1.txt", remote->GetFileProps(storagePath("made/d1.txt")).id, false);
    this->updater<Remote>()->updateJournal(journal);

    const auto folder = state<Local>("made");
    const auto file = state<Local>("made/d1.txt");
    ASSERT_TRUE(folder && file);
    EXPECT_TRUE(folder->isDeleted());
    EXPECT_TRUE(file->isDeleted());
    Recorder recorder;
    Sync::Actions::syncDeleteFile<Local, Remote>(file->file(), recorder.callback());
    Sync::Actions::syncDeleteFile<Local, Remote>(folder->file(), recorder.callback());
    EXPECT_FALSE(fs::exists(remoteFile("made")));
}

// The same start, where the local scan found the folder the engine made on the server, as a new
// File of its own: that File takes the server's folder, through the read of the folder above,
// whether the folder is still there or the user has deleted it since (the scan, or the watcher
// after it, marked it deleted), and whether or not the folder above is another client's new one
// that the same fetch makes known. Left unread, the server's folder stayed unknown for good: it
// never came down, nor went, and the folder above, which the user deleted, came back empty, its
// deletion refused by the server as not empty.
TEST_F(JournalApplyTest, AnOwnFolderFromBeforeAStartIsTheFolderTheScanFoundThere)
{
    list->root()->local()->setLinkRoot(true);
    struct Case {
        const char* name;
        bool aboveKnown;
        bool deletedSince;
    };
    const Case cases[] = {
        {"above known, deleted since", true, true},
        {"above new, still there", false, false},
        {"above new, deleted since", false, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string above = "above" + std::to_string(i), path = above + "/made";
        makeLocalFolder(path);
        others->CreateDirectoryW(storagePath(above), at(50));
        if (c.aboveKnown)
            this->updater<Remote>()->updatePath(UnixPath(), UpdateRecursive);
        remote->CreateDirectoryW(storagePath(path), at(50));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        const File::Ptr scanned = state<Local>(path)->file();
        if (c.deletedSince) {
            fs::remove(localFile(path));
            this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
            ASSERT_TRUE(scanned->local()->isDeleted());
        }
        journal = Sync::Journal::New();
        if (!c.aboveKnown)
            add(Entry::Modified, above, "", remote->GetFileProps(storagePath(above)).id);
        const std::wstring id = remote->GetFileProps(storagePath(path)).id;
        addOwn(Entry::Modified, path, id, true);
        this->updater<Remote>()->updateJournal(journal);

        const auto read = state<Remote>(path);
        EXPECT_TRUE(read) << "the server's folder is unknown";
        if (!read)
            continue;
        EXPECT_EQ(read->file(), scanned);
        EXPECT_EQ(scanned->id(), id);
        if (!c.deletedSince) {
            EXPECT_TRUE(scanned->bothExist());
            continue;
        }
        Recorder recorder;
        Sync::Actions::syncDeleteFile<Local, Remote>(scanned, recorder.callback());
        EXPECT_FALSE(fs::exists(remoteFile(path))) << "the user's deletion stays undone";
    }
}

// The same start, where another client wrote over the entry the create made, whose local file the
// user has deleted since: the other client's content is no deletion of the user's, and it comes
// down. Within the create's second, only the journal's record of that write, after the create,
// tells it.
TEST_F(JournalApplyTest, AnOwnCreationAnotherClientChangedSinceComesDownThoughTheUserDeletedIt)
{
    list->root()->local()->setLinkRoot(true);
    auto updater = this->updater<Remote>();
    for (const std::int64_t written : {60, 50}) {
        SCOPED_TRACE(written == 50 ? "within the create's second" : "later");
        const std::string path = "d" + std::to_string(written) + ".txt";
        writeRemote(path, "the user's", at(50));
        const std::wstring id = remote->GetFileProps(storagePath(path)).id;
        rewriteRemote(path, "the other client's", at(written));
        addOwn(Entry::Modified, path, id, false);
        add(Entry::Modified, path, "", id);
        updater->updateJournal(journal);

        const auto read = state<Remote>(path);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->file()->id(), id);
        EXPECT_FALSE(read->file()->local()->isDeleted());
        EXPECT_EQ(read->file()->modifySyncState(), Sync::REMOTE_TO_LOCAL);
    }
}

// Another client moved the File's server entry away, and the user's write then went up as a new
// entry at the File's place (the update found its server file gone and fell back to a create);
// the engine also brought the moved file down. A start from a save older than all that brings
// both changes again, and the scan finds the download as a new local file. Kept by the File, the
// old id drew its remote State along to the moved file, which then met the download as a second
// file of that name, and the File's new entry came down over the user's file as another one's.
// The File takes the entry its create made; the moved one is the download's.
TEST_F(JournalApplyTest, AnOwnCreationAtAPlaceAnotherClientEmptiedFirstIsTheEntryOfTheFileThere)
{
    auto updater = this->updater<Remote>();
    const File::Ptr file = inStepOnBothSides("d1.txt", "the first");
    const std::wstring oldId = file->id();
    ASSERT_FALSE(oldId.empty());
    ASSERT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);

    others->MoveFileObject(storagePath("d1.txt"), storagePath("e1.txt"), false, Timestamp(), Timestamp());
    writeRemote("d1.txt", "the user's second", at(50));
    const std::wstring newId = remote->GetFileProps(storagePath("d1.txt")).id;
    writeLocal("d1.txt", "the user's second", at(50));
    writeLocal("e1.txt", "the first", at(50));
    this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
    add(Entry::Move, "d1.txt", "e1.txt", oldId);
    addOwn(Entry::Modified, "d1.txt", newId, false);
    updater->updateJournal(journal);

    EXPECT_EQ(file->id(), newId);
    EXPECT_EQ(file->remote()->path(), storagePath("d1.txt"));
    EXPECT_EQ(file->remote()->size(), 17u);
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
    const File::Ptr download = state<Local>("e1.txt")->file();
    EXPECT_NE(download, file);
    EXPECT_EQ(download->id(), oldId);
    EXPECT_EQ(download->remote()->path(), storagePath("e1.txt"));
    EXPECT_EQ(download->modifySyncState(), Sync::UP_TO_DATE);
}

// The same, where another client then deleted the engine's new entry and moved the first one back
// to the place, all within the second the journal is fetched from again: each fetch brings the
// entries once more, and the File there stands for the first entry again. Handed the deleted
// entry's id on every fetch, it read as deleted by the server: the user's file went to the trash
// and came down again, for as long as no later change moved the journal on.
TEST_F(JournalApplyTest, AnOwnCreationAtAPlaceTheFilesEntryCameBackToLaterIsNotTheFilesAgain)
{
    auto updater = this->updater<Remote>();
    const File::Ptr file = inStepOnBothSides("d1.txt", "the first");
    const std::wstring firstId = file->id();
    ASSERT_FALSE(firstId.empty());

    // The engine's create at the place, deleted since, and the first entry back there.
    others->MoveFileObject(storagePath("d1.txt"), storagePath("e1.txt"), false, Timestamp(), Timestamp());
    writeRemote("d1.txt", "the user's second", at(50));
    const std::wstring secondId = remote->GetFileProps(storagePath("d1.txt")).id;
    others->DeleteFileObject(storagePath("d1.txt"), Timestamp::now());
    others->MoveFileObject(storagePath("e1.txt"), storagePath("d1.txt"), false, Timestamp(), Timestamp());
    add(Entry::Move, "d1.txt", "e1.txt", firstId);
    addOwn(Entry::Modified, "d1.txt", secondId, false);
    add(Entry::Delete, "d1.txt", "", secondId);
    add(Entry::Move, "e1.txt", "d1.txt", firstId);
    updater->updateJournal(journal);

    EXPECT_EQ(state<Local>("d1.txt")->file(), file);
    EXPECT_EQ(file->id(), firstId);
    EXPECT_EQ(file->remote()->path(), storagePath("d1.txt"));
    EXPECT_TRUE(file->remote()->deleted().isNull());
    EXPECT_EQ(file->remote()->size(), 9u);
    EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
}

// The user's upload was cut, leaving the engine's own copy without times at the place, and another
// client moved that copy away before the engine sent the file up anew there. A start from a save
// older than the new create brings the move and then the create. The File takes the new entry,
// and the moved copy is still the engine's own, for it to remove: taken for another client's
// upload still arriving, it stayed on the server for good. The File may have learned the copy's
// id, or not.
TEST_F(JournalApplyTest, AnOwnCopyMovedAwayBeforeAnOwnCreateAtItsPlaceStaysTheEnginesToRemove)
{
    for (const bool idKnown : {false, true}) {
        SCOPED_TRACE(idKnown ? "the copy's id known" : "the copy's id unknown");
        const std::string name = idKnown ? "known.txt" : "unknown.txt";
        const std::string movedTo = idKnown ? "moved-known.txt" : "moved-unknown.txt";
        writeRemote(movedTo, "the first part", KoviUtils::Time19700102);
        const std::wstring copyId = remote->GetFileProps(storagePath(movedTo)).id;
        writeLocal(name, "the whole file", at(50));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        const File::Ptr file = state<Local>(name)->file();
        const File::StatePtr sent = file->remote();
        sent->path(storagePath(name), Timestamp::now());
        Sync::markOwnUnfinishedUpload(sent, true);
        if (idKnown)
            file->setId(copyId);
        writeRemote(name, "the whole file", at(50));
        const std::wstring newId = remote->GetFileProps(storagePath(name)).id;

        add(Entry::Move, name, movedTo, copyId);
        addOwn(Entry::Modified, name, newId, false);
        this->updater<Remote>()->updateJournal(journal);

        EXPECT_EQ(file->id(), newId);
        EXPECT_EQ(file->remote()->path(), storagePath(name));
        EXPECT_EQ(file->modifySyncState(), Sync::UP_TO_DATE);
        const File::StatePtr copy = state<Remote>(movedTo);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy->file(), file);
        EXPECT_EQ(copy->file()->id(), copyId);
        EXPECT_TRUE(Sync::leftUnfinishedUpload(copy)) << "the copy is the engine's own to remove";
    }
}

// The engine's cut upload left its own copy without times and never learned its id; another
// client moved the copy away. A listing reads the place and the copy where it went before the
// journal tells the move (here a full read of the server, as after a start whose journal could not
// be read). The record at the old place stays for the journal, and the move then shows the copy,
// known by its id as another client's upload still arriving, to be the engine's own, for it to
// remove. Forgotten by the listing, the record left the copy on the server for good.
TEST_F(JournalApplyTest, AnOwnCopyReadWhereItWentBeforeTheJournalToldTheMoveIsStillTheEnginesToRemove)
{
    writeRemote("moved.txt", "the first part", KoviUtils::Time19700102);
    const std::wstring copyId = remote->GetFileProps(storagePath("moved.txt")).id;
    const File::Ptr file = cutUploadOfSent();
    const File::StatePtr sent = file->remote();

    auto updater = this->updater<Remote>();
    updater->updatePath(UnixPath(), UpdateEntry | UpdateRecursive);
    EXPECT_TRUE(Sync::holdsOwnUnfinishedUpload(sent)) << "the listing forgot the record";
    const File::StatePtr read = state<Remote>("moved.txt");
    ASSERT_TRUE(read);
    EXPECT_FALSE(Sync::holdsOwnUnfinishedUpload(read));

    add(Entry::Move, "sent.txt", "moved.txt", copyId);
    updater->updateJournal(journal);

    const File::StatePtr copy = state<Remote>("moved.txt");
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->file(), file);
    EXPECT_EQ(copy->file()->id(), copyId);
    EXPECT_TRUE(Sync::leftUnfinishedUpload(copy)) << "the copy is the engine's own to remove";
    EXPECT_FALSE(Sync::holdsOwnUnfinishedUpload(file->remote()));
    EXPECT_TRUE(file->id().empty());
    EXPECT_EQ(file->modifySyncState(), Sync::LOCAL_TO_REMOTE);
}

// The engine's cut upload left its own copy without times, whose id the File learned, and another
// client moved the copy into another folder. The same fetch brings another change beside the
// copy's old place, whose folder is listed before the place the copy went to: the listing reports
// the copy gone. Found where it went by its id, still without times, the copy has moved, and the
// record goes along, for the engine to remove the copy, which no attempt resumes there. Lost, the
// copy read as another client's upload still arriving: once the user deleted the local file, the
// File went, and the copy stayed on the server for good.
TEST_F(JournalApplyTest, AnOwnCopyReadGoneBesideItsOldPlaceKeepsItsRecordWhereItWent)
{
    writeRemote("sent.txt", "the first part", KoviUtils::Time19700102);
    makeRemoteFolder("away", at(1));
    writeLocal("sent.txt", "the whole file", at(50));
    this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
    auto updater = this->updater<Remote>();
    updater->updatePath(UnixPath(), UpdateEntry | UpdateRecursive);
    const File::Ptr file = state<Local>("sent.txt")->file();
    const File::StatePtr copy = file->remote();
    ASSERT_EQ(state<Remote>("sent.txt"), copy);
    Sync::markOwnUnfinishedUpload(copy, true);
    const std::wstring copyId = file->id();
    ASSERT_FALSE(copyId.empty());

    others->MoveFileObject(storagePath("sent.txt"), storagePath("away/sent.txt"), false, Timestamp(), Timestamp());
    writeRemote("beside.txt", "another client's file", at(60));
    add(Entry::Modified, "beside.txt", "", remote->GetFileProps(storagePath("beside.txt")).id);
    add(Entry::Move, "sent.txt", "away/sent.txt", copyId);
    updater->updateJournal(journal);

    EXPECT_EQ(state<Remote>("away/sent.txt"), copy);
    EXPECT_TRUE(copy->deleted().isNull());
    EXPECT_TRUE(Sync::leftUnfinishedUpload(copy)) << "the copy is the engine's own to remove";
}

// Another client moved the engine's copy away while its create's body arrived, twice in one
// second: the first copy, whose id the File learned from the journal's move, the engine removed
// where it went; the next upload's copy, recorded at the File's place without an id, went the same
// way. The journal brings its newest second again on every fetch, so the next fetch tells the
// first move once more, then the engine's own removal of that copy, then the move of the second.
// The removed copy is nothing of the File's: handed its id, the File took the second move for
// another client's and the second copy read where it went as another client's upload still
// arriving, which nothing finishes or removes.
TEST_F(JournalApplyTest, AMoveOfACopyTheEngineRemovedSinceHandsItsIdToNoFile)
{
    writeRemote("first.txt", "the first part", KoviUtils::Time19700102);
    const std::wstring removedId = remote->GetFileProps(storagePath("first.txt")).id;
    remote->DeleteFileObject(storagePath("first.txt"), Timestamp());
    writeRemote("second.txt", "the first part", KoviUtils::Time19700102);
    const std::wstring copyId = remote->GetFileProps(storagePath("second.txt")).id;
    const File::Ptr file = cutUploadOfSent();
    const File::StatePtr sent = file->remote();

    add(Entry::Move, "sent.txt", "first.txt", removedId);
    addOwn(Entry::Delete, "first.txt", removedId, false);
    add(Entry::Move, "sent.txt", "second.txt", copyId);
    this->updater<Remote>()->updateJournal(journal);

    EXPECT_EQ(file->id(), copyId);
    EXPECT_EQ(file->remote()->path(), storagePath("second.txt"));
    EXPECT_TRUE(Sync::leftUnfinishedUpload(file->remote())) << "the copy is the engine's own to remove";
    EXPECT_EQ(list->lookupId(removedId), File::Ptr());
}

// Another client moved the engine's copy away while its create still wrote it: the server keeps
// the body in the moved file, without times, and the create, whose reply is held up, has recorded
// nothing yet (a stop may end it before it does, and the save then holds nothing of the copy). The
// journal's move leaves the create's place: the moved file is the engine's own copy to remove, not
// another client's upload still arriving, which nothing finishes or removes. So too where the user
// has renamed the local file since the create began: the create is known by the place it writes.
// Moved from a place where no create of the engine's writes, it stays another client's.
TEST_F(JournalApplyTest, ACopyMovedAwayWhileItsCreateStillWritesIsTheEnginesToRemove)
{
    struct Case {
        const char* name;
        const char* moved;
        bool creating;
        const char* renamedTo;
    };
    for (const Case& c : {Case{"sent.txt", "moved.txt", true, nullptr}, Case{"kept.txt", "theirs.txt", false, nullptr},
                          Case{"left.txt", "taken.txt", true, "renamed.txt"}}) {
        SCOPED_TRACE(c.name);
        writeRemote(c.moved, "the first part", KoviUtils::Time19700102);
        const std::wstring copyId = remote->GetFileProps(storagePath(c.moved)).id;
        writeLocal(c.name, "the whole file", at(50));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        const File::Ptr file = state<Local>(c.name)->file();
        file->setUploadRunning(c.creating);
        if (c.creating)
            list->beginCreate(file, storagePath(c.name));
        if (c.renamedTo) {
            // What the watcher does with the user's rename: the State moves along.
            fs::rename(localFile(c.name), localFile(c.renamedTo));
            auto lock = file->writeLock();
            file->local()->path(storagePath(c.renamedTo), Timestamp::now());
        }

        add(Entry::Move, c.name, c.moved, copyId);
        this->updater<Remote>()->updateJournal(journal);
        file->setUploadRunning(false);
        list->endCreate(file, storagePath(c.name));

        const File::StatePtr copy = state<Remote>(c.moved);
        ASSERT_TRUE(copy) << "the moved file was never read";
        EXPECT_NE(copy->file(), file);
        EXPECT_EQ(copy->file()->id(), copyId);
        EXPECT_EQ(Sync::leftUnfinishedUpload(copy), c.creating) << "whose copy it is";
        EXPECT_TRUE(file->id().empty());
    }
}

// The user deleted the local file of a cut upload while another client moved the engine's copy
// away, by itself or with its folder: the deletion finds nothing at the copy's place (the look
// before it may still have found the copy, and the server answers a deletion of nothing as done),
// and the File, with neither side left, goes. The journal's move then names the copy (or its
// folder) where it went: the copy is the engine's own to remove, whether the File had learned its
// id or not. Read as another client's upload still arriving, it stayed on the server for good.
TEST_F(JournalApplyTest, AnOwnCopyMovedAwayAsTheUsersDeletionOfTheFileRanStaysTheEnginesToRemove)
{
    struct Case {
        const char* name;
        bool idKnown;
        bool movedAfterTheLook;
        const char* folder;
    };
    list->root()->local()->setLinkRoot(true);
    for (const Case& c : {Case{"unknown.txt", false, false, ""}, Case{"known.txt", true, false, ""},
                          Case{"looked.txt", false, true, ""}, Case{"known.txt", true, false, "dir-k"},
                          Case{"unknown.txt", false, false, "dir-u"}}) {
        const std::string folder = c.folder;
        const std::string name = folder.empty() ? c.name : folder + "/" + c.name;
        const std::string movedFolder = folder.empty() ? "" : "moved-" + folder;
        const std::string movedTo = folder.empty() ? std::string("moved-") + c.name : movedFolder + "/" + c.name;
        SCOPED_TRACE(name);
        if (!folder.empty()) {
            writeRemote(folder + "/other.txt", "beside it", at(40));
            writeLocal(folder + "/other.txt", "beside it", at(40));
            this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
            this->updater<Remote>()->updatePath(UnixPath(), UpdateRecursive);
        }
        writeRemote(name, "the first part", KoviUtils::Time19700102);
        const std::wstring copyId = remote->GetFileProps(storagePath(name)).id;
        writeLocal(name, "the whole file", at(50));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        const File::Ptr file = state<Local>(name)->file();
        file->remote()->path(storagePath(name), Timestamp::now());
        Sync::markOwnUnfinishedUpload(file->remote(), true);
        if (c.idKnown)
            file->setId(copyId);
        fs::remove(localFile(name));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        ASSERT_TRUE(file->local()->isDeleted());
        const auto moveCopy = [&] {
            if (folder.empty())
                others->MoveFileObject(storagePath(name), storagePath(movedTo), false, Timestamp(), Timestamp());
            else
                others->MoveFileObject(storagePath(folder), storagePath(movedFolder), false, Timestamp(), Timestamp());
        };
        if (c.movedAfterTheLook)
            spyRemote->beforeDelete = [&](const UnixPath&) { moveCopy(); };
        else
            moveCopy();

        Recorder recorder;
        Sync::Actions::syncDeleteFile<Local, Remote>(file, recorder.callback());
        spyRemote->beforeDelete = nullptr;
        if (folder.empty())
            add(Entry::Move, name, movedTo, copyId);
        else
            journal->addEntry(at(++clock), Timestamp(), Entry::Move, storagePath(folder), storagePath(movedFolder),
                              remote->GetFileProps(storagePath(movedFolder)).id, L"", true);
        this->updater<Remote>()->updateJournal(journal);

        const File::StatePtr copy = state<Remote>(movedTo);
        ASSERT_TRUE(copy) << "the moved file was never read";
        EXPECT_EQ(copy->file()->id(), copyId);
        EXPECT_TRUE(Sync::leftUnfinishedUpload(copy)) << "the copy is the engine's own to remove";
    }
}

// The user's file changed after the upload read it, within the same second (only the size tells),
// before the engine's own change in the journal hands the File its id: the create is still
// waiting for its reply, or lost it, or the change is an older one of an entry the File has given
// up. Where the server's entry is still the one the create made, the File records what it holds,
// the engine's own copy: the user's content goes up. Where another client has moved the entry
// away, nothing tells what it holds until it is read there: the two contents meet as a conflict.
// Either way the server's copy is not taken for another client's change and brought down over the
// user's file, as it was when the File recorded the local side's content as the server's.
TEST_F(JournalApplyTest, AnOwnCreationDoesNotTakeTheUsersLaterContentForTheServers)
{
    struct Case {
        const char* name;
        const char* movedTo;
        bool conflict;
    };
    for (const Case& c : {Case{"grown.txt", nullptr, false}, Case{"left.txt", "moved.txt", true}}) {
        SCOPED_TRACE(c.name);
        writeRemote(c.movedTo ? c.movedTo : c.name, "the first part", at(50));
        writeLocal(c.name, "the first part and the rest", at(50));
        this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);
        const std::wstring id = remote->GetFileProps(storagePath(c.movedTo ? c.movedTo : c.name)).id;
        ASSERT_FALSE(id.empty());
        // The upload whose reply did not come left its record of the copy at the place.
        const File::StatePtr sent = state<Local>(c.name)->file()->remote();
        sent->path(storagePath(c.name), Timestamp::now());
        Sync::markOwnUnfinishedUpload(sent, true);

        addOwn(Entry::Modified, c.name, id, false);
        if (c.movedTo)
            add(Entry::Move, c.name, c.movedTo, id);
        this->updater<Remote>()->updateJournal(journal);

        const File::Ptr file = state<Local>(c.name)->file();
        EXPECT_EQ(file->id(), id);
        EXPECT_TRUE(file->local()->isModified()) << "the user's content is still to travel";
        EXPECT_EQ(file->remote()->isModified(), c.conflict);
        EXPECT_EQ(file->modifySyncState(), c.conflict ? Sync::CONFLICT : Sync::LOCAL_TO_REMOTE);
    }
}

// A start from a save older than the record of the engine's own unfinished copy knows nothing of
// the copy, and the journal brings the engine's own write of it again. The copy, still without
// times, is the engine's own again wherever it stands now: removed where the local file has gone
// (also after another client moved it), resumed where the local file still is. A copy the engine
// finished since, and another client's upload still arriving at the name of a copy gone since,
// stay as they are.
TEST_F(JournalApplyTest, TheEnginesOwnUnfinishedCopyNoFileRecordsIsItsOwnAgainWhereverItIs)
{
    struct Case {
        const char* name;
        bool own;
        bool left;
    };
    const Case cases[] = {
        {"left.txt", true, true},
        {"moved.txt", true, true},
        {"resumed.txt", true, false},
        {"finished.txt", false, false},
        {"theirs.txt", false, false},
    };
    const auto idOf = [&](const std::string& path) { return remote->GetFileProps(storagePath(path)).id; };
    writeRemote("left.txt", "the first part", KoviUtils::Time19700102);
    writeRemote("moved.txt", "the first part", KoviUtils::Time19700102);
    writeRemote("resumed.txt", "the first part", KoviUtils::Time19700102);
    writeLocal("resumed.txt", "the first part and the rest", at(50));
    writeRemote("finished.txt", "the whole", at(60));
    writeRemote("theirs.txt", "another client's first part", KoviUtils::Time19700102);
    this->updater<Local>()->updatePath(UnixPath(), UpdateRecursive);

    addOwnUnfinishedWrite("left.txt", idOf("left.txt"));
    addOwnUnfinishedWrite("away.txt", idOf("moved.txt"));
    add(Entry::Move, "away.txt", "moved.txt", idOf("moved.txt"));
    addOwnUnfinishedWrite("resumed.txt", idOf("resumed.txt"));
    addOwnUnfinishedWrite("finished.txt", idOf("finished.txt"));
    addOwn(Entry::Modified, "finished.txt", idOf("finished.txt"), false);
    addOwnUnfinishedWrite("theirs.txt", L"id-removed-since");
    this->updater<Remote>()->updateJournal(journal);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const File::StatePtr copy = state<Remote>(c.name);
        if (!copy) {
            ADD_FAILURE() << "the copy was never read";
            continue;
        }
        EXPECT_EQ(copy->file()->id(), idOf(c.name));
        EXPECT_EQ(Sync::holdsOwnUnfinishedUpload(copy), c.own);
        EXPECT_EQ(Sync::leftUnfinishedUpload(copy), c.left);
    }
    const File::StatePtr resumed = state<Remote>("resumed.txt");
    EXPECT_TRUE(resumed && resumed->file() == state<Local>("resumed.txt")->file());
}

} // namespace
