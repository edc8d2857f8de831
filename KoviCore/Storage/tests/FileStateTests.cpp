/*
 * Checks FileState, the record of one side of a File, and the tree, pairing and change tracking
 * built on it. A FakeList supplies the root, the settings and two fake storages; tests add entries
 * on one side or both, change a State and then read the effect through the State, its File or the
 * list. Changes spread beyond the State that is touched: upwards as dirty marks, downwards as
 * hidden, excluded or deleted, and across to the other side when two Files merge. The setters are
 * mostly called without an explicit lock, and the last test shows that they fail with
 * EFile::Locked when another thread is reading the File.
 */
#include "FileTestFakes.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include "KoviCore/Storage/SideUpdater.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "Platform/Win32/Strings.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace FileTestFakes;
using Sync::FileLock;
namespace EFile = Sync::EFile;
using Sync::Local;
using Sync::Remote;

class FileStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = FileLock::timings();
        Sync::FileLockTimings t;
        // Short waits keep a refused lock cheap: a read gives up after 50 ms, a write after 2 * 10
        // + 20 = 40 ms.
        t.readWait = std::chrono::milliseconds(50);
        t.writeTries = 2;
        t.writePause = std::chrono::milliseconds(10);
        t.lastWriteWait = std::chrono::milliseconds(20);
        FileLock::setTimings(t);
    }
    void TearDown() override { FileLock::setTimings(saved); }

    FileState::Ptr localRoot() { return list->root()->local(); }
    FileState::Ptr remoteRoot() { return list->root()->remote(); }

    Sync::FileLockTimings saved;
    // GoogleTest builds a new fixture object for each test, so the tree, settings and storages
    // start afresh every time.
    boost::shared_ptr<FakeList> list = FakeList::make();
};

// --- Tree and names ---

TEST_F(FileStateTest, PathsFollowTheTreeAndRootPathIsEmpty)
{
    auto a = list->local(L"a", true);
    auto b = list->local(L"a/b", true);
    auto c = list->local(L"a/b/c.txt");
    EXPECT_EQ(UnixPath(L"a/b/c.txt"), c->localPath());
    EXPECT_EQ(UnixPath(), list->root()->localPath());
    EXPECT_EQ(UnixPath(), list->root()->remotePath());
    EXPECT_EQ(b->local(), c->local()->parent());
    // The same State is reached by following parents up from the entry and by walking names down
    // from the root.
    EXPECT_EQ(c->local(), FileState::findState(UnixPath(L"a/b/c.txt"), localRoot()));
    EXPECT_EQ(c, list->root()->findFile<Local>(UnixPath(L"a/b/c.txt")));
    // The two sides are separate trees: this folder was added on the local side, so a remote
    // lookup of the same path finds nothing.
    EXPECT_THROW(list->root()->findFile<Remote>(UnixPath(L"a")), EFile::NotExists);
    // A missing folder in the middle of the path raises the same error as a missing last name.
    EXPECT_THROW(FileState::findState(UnixPath(L"a/x/c.txt"), localRoot()), EFile::NotExists);
    EXPECT_THROW(localRoot()->parent(), EFile::NoParent);
    // The remote side of these Files is not in any tree.
    EXPECT_THROW(c->remotePath(), EFile::NoParent);
    EXPECT_FALSE(c->remote()->exists());
}

TEST_F(FileStateTest, LookupsFoldCasePerCharacter)
{
    // The stored names below keep the spelling they were given, while lookups ignore letter case.
    // Folding goes no further than case: a plain A does not match the umlaut, and neither a
    // trailing space nor a cut-off name is accepted.
    auto folder = list->local(L"Folder", true);
    // Latin-1, other Basic Multilingual Plane and astral characters are kept in different widths.
    auto latin = list->local(L"Folder/ÄBC.txt");
    auto cyrillic = list->local(L"Folder/Привет.doc");
    auto astral = list->local(L"Folder/\U0001F600 Smile");
    const struct {
        const wchar_t* name;
        File::Ptr found;
    } cases[] = {
        {L"ÄBC.txt", latin},       {L"äbc.TXT", latin},          {L"ABC.txt", nullptr},
        {L"äbc.txt ", nullptr},    {L"", nullptr},               {L"пРИВЕТ.DOC", cyrillic},
        {L"Привет.do", nullptr},   {L"\U0001F600 SMILE", astral},
    };
    for (const auto& c : cases) {
        // The name is converted to UTF-8 so that it can be printed in the test's message.
        SCOPED_TRACE(testing::Message() << "name " << Platform::WideToUtf8(c.name));
        if (c.found)
            EXPECT_EQ(c.found->local(), folder->local()->child(c.name));
        else
            EXPECT_THROW(folder->local()->child(c.name), EFile::NotExists);
    }
    EXPECT_EQ(folder, list->root()->findFile<Local>(UnixPath(L"FOLDER")));
    EXPECT_EQ(L"ÄBC.txt", latin->local()->name());
    EXPECT_EQ(L"Привет.doc", cyrillic->local()->name());
    EXPECT_EQ(UnixPath(L"Folder/\U0001F600 Smile"), astral->localPath());
}

TEST_F(FileStateTest, AddToParentRefusesTakenNamesAndFiles)
{
    auto folder = list->local(L"docs", true);
    auto first = list->local(L"docs/Report.txt");
    // Another letter case is the same entry.
    EXPECT_THROW(list->local(L"docs/REPORT.TXT"), EFile::Exists);
    auto plain = list->local(L"plain.txt");
    // Written out instead of using a throw macro because two errors must be told apart, and
    // because the error has to carry the file that stood where a folder was needed.
    try {
        list->local(L"plain.txt/inner.txt");
        FAIL() << "entered under a file";
    } catch (const EFile::NotExists&) {
        FAIL() << "the parent exists";
    } catch (const EFile::NotDirectory& e) {
        EXPECT_EQ(plain, e.fileObject);
    }
    // The refused additions left the first entry where it was, and it is still found under another
    // letter case.
    EXPECT_EQ(first->local(), folder->local()->child(L"report.txt"));
}

TEST_F(FileStateTest, DeadEntryIsReplacedByANewStateOfTheSameName)
{
    auto folder = list->local(L"f", true);
    {
        // A File that goes away without leaving its tree leaves a dead entry behind.
        auto lost = list->local(L"f/x.txt");
        list->remove(lost);
        list->forget();
    }
    EXPECT_THROW(folder->local()->child(L"x.txt"), EFile::NotExists);
    EXPECT_TRUE(folder->local()->hasNoLiveChild());
    {
        // Readers leave the dead entry alone and still find nothing.
        auto readLock = folder->readLock();
        EXPECT_THROW(folder->local()->child(L"X.TXT"), EFile::NotExists);
    }
    // The new name differs from the dead one in case alone. It would be refused as taken if the
    // dead entry still counted.
    auto again = list->local(L"f/X.txt");
    EXPECT_EQ(again->local(), folder->local()->child(L"x.txt"));
    EXPECT_TRUE(again->local()->exists());
}

TEST_F(FileStateTest, ManyChildrenStayFindableThroughGrowthAndRemoval)
{
    auto folder = list->local(L"big", true);
    std::vector<File::Ptr> files;
    // Enough entries to make the folder's lookup structure grow several times; the removals that
    // follow must not hide the remaining neighbours.
    for (int i = 0; i < 300; ++i)
        files.push_back(list->local(L"big/n" + std::to_wstring(i)));
    // An empty path takes a State out of its folder. This removes the even numbers and leaves 150
    // of the 300 entries.
    for (int i = 0; i < 300; i += 2)
        files[i]->local()->path(UnixPath(), T(2));
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        // The survivors are looked up with a capital N, so folding is checked after the removals
        // too.
        if (i % 2)
            EXPECT_EQ(files[i]->local(), folder->local()->child(L"N" + std::to_wstring(i)));
        else
            EXPECT_THROW(folder->local()->child(L"n" + std::to_wstring(i)), EFile::NotExists);
    }
    EXPECT_EQ(150u, folder->local()->children().size());
}

// --- Setters ---

TEST_F(FileStateTest, ModifiedCreatedAndDeletedSetters)
{
    auto file = list->local(L"a.txt");
    auto s = file->local();

    // Deletion is a mark with a time: from here on the State no longer counts as existing,
    // although nothing has taken it out of the tree.
    s->setDeleted(T(10));
    EXPECT_TRUE(s->isDeleted());
    EXPECT_FALSE(s->exists());
    // A modified time revives a deleted State, even the same time as before.
    s->setModified(T(1));
    EXPECT_TRUE(s->deleted().isNull());
    EXPECT_FALSE(s->isDeleted());
    EXPECT_TRUE(s->modifiedChanged());
    EXPECT_TRUE(s->exists());

    // A File outside the tree whose remote side has no times yet, which is the starting point the
    // created time needs here.
    auto fresh = boost::make_shared<File>(false, L"", false, list);
    fresh->attach();
    auto r = fresh->remote();
    // With no modified time present, the created time fills it in as well, so both read T(7).
    // Later on they are independent: setting one to T(8) or the other to T(3) leaves its partner
    // alone.
    r->setCreated(T(7));
    EXPECT_EQ(T(7), r->modified());
    EXPECT_EQ(T(7), r->created());
    // The created time does not follow later modifications.
    r->setModified(T(8));
    EXPECT_EQ(T(7), r->created());
    r->setCreated(T(3));
    EXPECT_EQ(T(8), r->modified());
}

TEST_F(FileStateTest, RecordRoundTripsEveryStoredValue)
{
    auto file = list->local(L"r.txt");
    FileState::Record r;
    // The four times differ from one another, so two fields swapped on the way in or out would
    // show up.
    r.nameChanged = true;
    r.parentChanged = true;
    r.modified = T(4);
    r.modifiedChanged = true;
    r.deleted = T(5);
    r.deletedChanged = true;
    r.created = T(2);
    r.moved = T(3);
    // Too large for 32 bits, so a size cut down anywhere along the way would come back changed.
    r.size = 1234567890123ull;
    // The third state of the tribool has to survive as well; storing a plain true or false would
    // lose the inherited wish.
    r.wantsCached = boost::logic::indeterminate;
    r.serverReadOnly = r.immutable = r.readOnly = r.hidden = r.archive = r.system = r.excluded = true;
    file->remote()->restore(r);
    const FileState::Record back = file->remote()->record();
    EXPECT_TRUE(back.nameChanged && back.parentChanged && back.modifiedChanged && back.deletedChanged);
    EXPECT_EQ(T(4), back.modified);
    EXPECT_EQ(T(5), back.deleted);
    EXPECT_EQ(T(2), back.created);
    EXPECT_EQ(T(3), back.moved);
    EXPECT_EQ(1234567890123ull, back.size);
    EXPECT_TRUE(boost::logic::indeterminate(back.wantsCached));
    EXPECT_TRUE(back.serverReadOnly && back.immutable && back.readOnly && back.hidden && back.archive && back.system
                && back.excluded);
}

// --- Renames and moves ---

TEST_F(FileStateTest, MoveWithinTheParentIsARenameStampedNow)
{
    list->both(L"a", true);
    list->both(L"d", true);
    auto b = list->both(L"a/b");
    ASSERT_EQ(Sync::UP_TO_DATE, b->pathSyncState());
    // Taken before the move, because a rename is stamped with the current time and can only be
    // compared with a lower bound.
    const Timestamp before = Timestamp::now();
    // Just the last name differs, so this counts as a rename: the T(42) handed in is not used, and
    // the parent is not marked as changed.
    b->local()->path(UnixPath(L"a/c"), T(42));
    EXPECT_EQ(UnixPath(L"a/c"), b->localPath());
    EXPECT_GE(b->local()->moved(), before);
    EXPECT_TRUE(b->local()->nameChanged());
    EXPECT_FALSE(b->local()->parentChanged());

    // Now the folder differs as well, so the given time is kept and the parent is marked. The
    // local side has moved away from the remote one, which makes the path travel from local to
    // remote.
    b->local()->path(UnixPath(L"d/c"), T(42));
    EXPECT_EQ(UnixPath(L"d/c"), b->localPath());
    EXPECT_EQ(T(42), b->local()->moved());
    EXPECT_TRUE(b->local()->parentChanged());
    EXPECT_EQ(Sync::LOCAL_TO_REMOTE, b->pathSyncState());
    EXPECT_THROW(list->root()->findFile<Local>(UnixPath(L"a/c")), EFile::NotExists);
}

TEST_F(FileStateTest, MoveIntoOwnSubtreeIsRefusedAndKeepsThePlace)
{
    auto a = list->local(L"a", true);
    auto x = list->local(L"a/x", true);
    list->local(L"a/x/y", true);
    // Directly under itself, under a child, under a deeper descendant.
    for (const wchar_t* target : {L"a/a", L"a/x/a", L"a/x/y/a"}) {
        SCOPED_TRACE(Platform::WideToUtf8(target));
        // A folder placed below itself would form a ring that is cut off from the root. The
        // refusal has to come before anything is taken out of its old place, or the entries below
        // would lose their path too.
        EXPECT_THROW(a->local()->path(UnixPath(target), T(9)), EFile::InvalidPath);
        EXPECT_EQ(UnixPath(L"a"), a->localPath());
        EXPECT_EQ(a->local(), localRoot()->child(L"a"));
        EXPECT_EQ(UnixPath(L"a/x"), x->localPath());
    }
}

TEST_F(FileStateTest, FailedMovesRestoreTheOldPlaceAndReportTheError)
{
    list->local(L"src", true);
    list->local(L"dst", true);
    auto taken = list->local(L"dst/name.txt");
    auto file = list->local(L"src/file.txt");
    // Cleared first, because adding the file may have set these marks. With a known time and both
    // flags off, a failed move that leaves a trace becomes visible.
    file->local()->setNameChanged(false);
    file->local()->setParentChanged(false);
    file->local()->setMoved(T(1));

    // Another parent, name taken there.
    EXPECT_THROW(file->local()->path(UnixPath(L"dst/NAME.txt"), T(50)), EFile::Exists);
    // No such parent.
    EXPECT_THROW(file->local()->path(UnixPath(L"nowhere/file.txt"), T(50)), EFile::NotExists);
    // Same parent, name taken: the rename's failure is reported too.
    list->local(L"src/other.txt");
    EXPECT_THROW(file->local()->path(UnixPath(L"src/Other.TXT"), T(50)), EFile::Exists);
    // The same clash through a direct rename, which has to report the error just as a move within
    // the folder does.
    EXPECT_THROW(file->local()->rename(L"OTHER.txt", T(50)), EFile::Exists);

    EXPECT_EQ(UnixPath(L"src/file.txt"), file->localPath());
    // Looked up from the root on purpose: the folder must list the file again, not merely be
    // remembered by it.
    EXPECT_EQ(file->local(), list->root()->local()->child(L"src")->child(L"file.txt"));
    EXPECT_EQ(T(1), file->local()->moved());
    EXPECT_FALSE(file->local()->nameChanged());
    EXPECT_FALSE(file->local()->parentChanged());
    EXPECT_EQ(UnixPath(L"dst/name.txt"), taken->localPath());
}

TEST_F(FileStateTest, EmptyPathTakesTheStateOutOfTheTree)
{
    auto a = list->local(L"a", true);
    auto b = list->local(L"a/b");
    // No path means no place: the name, the parent and the moved time are cleared, and the T(3)
    // given here is not kept.
    b->local()->path(UnixPath(), T(3));
    EXPECT_FALSE(b->local()->exists());
    EXPECT_TRUE(b->local()->name().empty());
    EXPECT_TRUE(b->local()->moved().isNull());
    EXPECT_THROW(b->local()->parent(), EFile::NoParent);
    EXPECT_TRUE(a->local()->hasNoLiveChild());
}

TEST_F(FileStateTest, RenameKeepsTheStateFindableUnderEveryCase)
{
    auto f = list->local(L"dir", true);
    auto file = list->local(L"dir/readme");
    // Old and new name are the same entry to the folder. The file must not collide with itself,
    // and afterwards the folder must hold it once, not under two spellings.
    file->local()->rename(L"README", T(5));
    EXPECT_EQ(L"README", file->local()->name());
    EXPECT_EQ(T(5), file->local()->moved());
    EXPECT_EQ(file->local(), f->local()->child(L"readme"));
    EXPECT_EQ(1u, f->local()->children().size());
}

// --- Exclusion, hidden, caching wishes ---

TEST_F(FileStateTest, HiddenFolderHidesAndExcludesEverythingBelow)
{
    auto top = list->local(L"top", true);
    auto mid = list->local(L"top/mid", true);
    auto leaf = list->local(L"top/mid/leaf.txt");
    // Evaluated (and remembered) before the folder turns hidden.
    EXPECT_FALSE(leaf->local()->isExcluded());
    EXPECT_TRUE(leaf->isDirty());

    top->local()->setHidden(true);
    // hidden() takes the folders above into account, while ownHidden() tells about the entry's own
    // flag alone.
    EXPECT_TRUE(leaf->local()->hidden());
    EXPECT_FALSE(leaf->local()->ownHidden());
    EXPECT_TRUE(mid->local()->isExcluded());
    EXPECT_TRUE(leaf->local()->isExcluded());
    EXPECT_TRUE(leaf->isExcluded());
    // An excluded entry takes no part in syncing, which its File shows as a status of its own.
    EXPECT_EQ(Sync::SYNCSTATUS_NOSYNC, leaf->syncState());
    // Excluded work is no work: nothing is dirty up to the root.
    EXPECT_FALSE(leaf->isDirty());
    EXPECT_FALSE(list->root()->isDirty());

    // The effect has to be fully reversible: showing the folder again brings back both the leaf's
    // work and the dirty mark at the root.
    top->local()->setHidden(false);
    EXPECT_FALSE(leaf->local()->isExcluded());
    EXPECT_TRUE(list->root()->isDirty());

    // With this setting off, hidden entries are still reported as hidden but are synced like
    // others.
    list->excludeHidden = false;
    top->local()->setHidden(true);
    EXPECT_TRUE(leaf->local()->hidden());
    EXPECT_FALSE(leaf->local()->isExcluded());
}

TEST_F(FileStateTest, ExclusionOverrideOfListAndFile)
{
    auto file = list->local(L"log.txt");
    list->excludedNames.insert(L"secret");
    auto secret = list->local(L"secret");
    const boost::logic::tribool I = boost::logic::indeterminate;
    // The File's setting counts only once the list has one. With the list undecided, a File set to
    // true stays included; with the list set to false, the same File is excluded. An undecided
    // File follows the list. The name on the exclusion list is excluded in every row, whatever the
    // settings say.
    const struct {
        boost::logic::tribool listSetting, fileSetting;
        bool plainExcluded, secretExcluded;
    } cases[] = {
        {I, I, false, true},         {I, false, false, true},   {I, true, false, true},
        {true, I, true, true},       {true, false, false, true}, {false, I, false, true},
        {false, true, true, true},
    };
    for (const auto& c : cases) {
        list->exclusionSetting = c.listSetting;
        file->setExcludeOverride(c.fileSetting);
        secret->setExcludeOverride(c.fileSetting);
        EXPECT_EQ(c.plainExcluded, file->local()->isExcluded());
        EXPECT_EQ(c.secretExcluded, secret->local()->isExcluded());
    }
    // The root reports the list's setting but is exempt from it, since excluding the root would
    // exclude the whole tree.
    list->exclusionSetting = true;
    EXPECT_TRUE(bool(list->root()->excludeOverride()));
    // The root is never excluded.
    EXPECT_FALSE(list->root()->local()->isExcluded());
}

TEST_F(FileStateTest, EffectiveWishToBeCached)
{
    auto pair = list->remote(L"pair", true);
    auto inPair = list->remote(L"pair/f.txt");
    auto plain = list->local(L"p.txt");
    const auto root = list->root()->local();
    // A wish set on the root has no effect: it goes on inheriting and does not count as wanted.
    root->setWantsCached(true);
    EXPECT_FALSE(root->wantsCachedEffective());
    EXPECT_TRUE(root->inheritsWantsCached());

    EXPECT_TRUE(plain->local()->inheritsWantsCached());
    // An entry without a wish of its own follows the list's default, so switching the default
    // changes the answer without touching the entry.
    list->cacheByDefault = false;
    EXPECT_FALSE(plain->local()->wantsCachedEffective());
    list->cacheByDefault = true;
    EXPECT_TRUE(plain->local()->wantsCachedEffective());
    plain->local()->setWantsCached(false);
    EXPECT_FALSE(plain->local()->wantsCachedEffective());
    EXPECT_FALSE(plain->local()->inheritsWantsCached());
    // Gives the entry's own answer up and lets the default decide again.
    plain->local()->setInheritWantsCached(true);
    EXPECT_TRUE(plain->local()->inheritsWantsCached());

    // The default is switched off first, so that a true answer below can only come from the folder
    // pair.
    list->cacheByDefault = false;
    pair->remote()->setLinkRoot(true);
    inPair->remote()->setWantsCached(boost::logic::indeterminate);
    EXPECT_TRUE(inPair->remote()->wantsCachedEffective());
    // Inside a folder pair the content is wanted even against the entry's own false.
    inPair->remote()->setWantsCached(false);
    EXPECT_TRUE(inPair->remote()->wantsCachedEffective());
    // isLinkRoot() also answers for entries below the pair's folder; linkRoot() reads the flag of
    // this entry, which was not set.
    EXPECT_TRUE(inPair->remote()->isLinkRoot());
    EXPECT_FALSE(inPair->remote()->linkRoot());
    // Inside a folder pair the wish cannot be given back to the default.
    inPair->remote()->setInheritWantsCached(true);
    EXPECT_FALSE(boost::logic::indeterminate(inPair->remote()->wantsCached()));
}

TEST_F(FileStateTest, NewStatesInheritTheParentsWish)
{
    auto folder = list->remote(L"music", true);
    // Has to be set before the song is added, because a new State takes its wish from the folder
    // at that point.
    folder->remote()->setWantsCached(false);
    auto song = list->remote(L"music/song.mp3");
    EXPECT_EQ(false, bool(song->remote()->wantsCached()));
}

TEST_F(FileStateTest, IsCachedAsksTheStorageOnceUntilInvalidated)
{
    // The rows below are measured against this record of 100 bytes: content counts as cached when
    // the storage has the entry, with this size, and it is not a placeholder.
    auto file = list->add<Local>(L"data.bin", false, T(1), L"", 100);
    auto s = file->local();
    const struct {
        const char* what;
        bool present;
        std::uint64_t size;
        Timestamp modified;
        bool cached;
    } cases[] = {
        {"missing", false, 100, T(1), false},
        {"other size", true, 99, T(1), false},
        {"placeholder", true, 100, KoviUtils::Time19700102, false},
        {"present", true, 100, T(1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        list->localStore->entries.clear();
        if (c.present)
            list->localStore->put(L"data.bin", c.size, c.modified);
        // Drops the answer remembered from the previous row, so the storage as it was just set up
        // is really consulted.
        s->invalidateCached();
        auto lock = file->readLock();
        EXPECT_EQ(c.cached, s->isCached());
        // Remembered: a changed storage is not seen until invalidated.
        list->localStore->entries.clear();
        // The storage now matches perfectly, so for the rows that expect false a new check would
        // answer true. For the last row it is the query count that shows nothing was asked.
        list->localStore->put(L"data.bin", 100, T(1));
        const int queries = list->localStore->existsQueries;
        EXPECT_EQ(c.cached, s->isCached());
        EXPECT_EQ(queries, list->localStore->existsQueries);
    }
}

// A download finishes while a reader works out whether the file is cached: the reader's answer
// (from before) must not be remembered over the invalidation that came meanwhile.
TEST_F(FileStateTest, AnInvalidationDuringTheCacheCheckIsNotLost)
{
    auto file = list->add<Local>(L"d.bin", false, T(1), L"", 100);
    auto s = file->local();
    // Half-finished content of 40 of the 100 bytes, so the first check has to find the file not
    // cached.
    list->localStore->put(L"d.bin", 40);
    bool finished = false;
    // Runs between the reading of the entry's properties and the verdict on them, the gap in which
    // a finishing download can slip in.
    list->localStore->afterPropsRead = [&] {
        if (finished)
            return;
        // Set before the invalidation and tested at the top, so the download finishes once and the
        // second check runs undisturbed.
        finished = true;
        list->localStore->put(L"d.bin", 100);
        s->invalidateCached();
    };
    EXPECT_FALSE(s->isCached()) << "what the check saw";
    EXPECT_TRUE(s->isCached()) << "asked again after the invalidation";
    // The hook refers to local variables of this test and must be removed before they go out of
    // scope.
    list->localStore->afterPropsRead = nullptr;
}

TEST_F(FileStateTest, IsCachedStorageFailures)
{
    auto file = list->add<Local>(L"x.bin", false, T(1), L"", 5);
    auto s = file->local();
    auto lock = file->readLock();
    list->localStore->put(L"x.bin", 5);
    // When the storage cannot answer, the file is taken as not cached, and the error does not
    // reach the caller.
    list->localStore->failQueries = true;
    EXPECT_FALSE(s->isCached());
    list->localStore->failQueries = false;
    // A failure is not remembered.
    EXPECT_TRUE(s->isCached());

    s->invalidateCached();
    // The entry is there when it is asked for and gone when its properties are read. That counts
    // as a missing entry, not as a failure, so the answer is remembered.
    list->localStore->vanishBeforeRead = true;
    EXPECT_FALSE(s->isCached());
    list->localStore->vanishBeforeRead = false;
    // A missing entry is.
    EXPECT_FALSE(s->isCached());
    // With the content not cached, there is a mismatch exactly when it is wanted.
    EXPECT_TRUE(s->cacheMismatch() == s->wantsCachedEffective());
}

// --- Dirty propagation ---

TEST_F(FileStateTest, DirtyPropagatesToTheRootAndClearsWhenSynced)
{
    auto a = list->remote(L"a", true);
    auto b = list->remote(L"a/b", true);
    auto c = list->remote(L"a/b/c.txt");
    // Remote-only entries travel to the local side: every level is dirty.
    EXPECT_TRUE(c->remote()->isModified());
    EXPECT_TRUE(c->isDirty());
    // Each folder keeps track of its own dirty children, so a change at the bottom has to be
    // entered on every level for the root to know of it.
    EXPECT_TRUE(b->remote()->hasDirtyChild(c->remote()));
    EXPECT_TRUE(a->remote()->hasDirtyChild(b->remote()));
    EXPECT_TRUE(list->root()->remote()->hasDirtyChild(a->remote()));
    EXPECT_TRUE(list->root()->isDirty());

    // The local side catches up, top down; each level is clean once both sides agree.
    for (const auto& f : {a, b, c}) {
        auto lock = f->writeLock();
        // Gives the local side the remote side's path and time, which is what puts the two in
        // step.
        f->local()->init(T(1), f->remotePath(), T(1), 0);
    }
    for (const auto& f : {a, b, c}) {
        EXPECT_FALSE(f->isDirty()) << Platform::WideToUtf8(f->remotePath().string());
        EXPECT_EQ(Sync::UP_TO_DATE, f->modifySyncState());
        EXPECT_EQ(Sync::UP_TO_DATE, f->pathSyncState());
    }
    EXPECT_FALSE(b->remote()->hasDirtyChild(c->remote()));
    EXPECT_FALSE(list->root()->isDirty());

    // A change deep down marks the path up again, and is reported for each File that turns dirty.
    const int signals = list->dirtySignalsFor(a);
    c->local()->setModified(T(2));
    EXPECT_TRUE(list->root()->isDirty());
    EXPECT_TRUE(a->isDirty());
    // The top folder turned from clean to dirty once and is reported once, although the change
    // happened two levels below.
    EXPECT_EQ(signals + 1, list->dirtySignalsFor(a));
    EXPECT_EQ(Sync::LOCAL_TO_REMOTE, c->modifySyncState());
}

// What a transfer records when it ends: the destination takes the source's time and size. Every
// release of the File shows it to other threads; none may find it changed on both sides.
TEST_F(FileStateTest, AContentTakenInOneStepIsNeverSeenInConflict)
{
    struct Case {
        const wchar_t* name;
        bool toRemote;
        bool destinationExists;
    };
    for (const Case& c : {Case{L"upload-new", true, false}, Case{L"upload-update", true, true},
                          Case{L"download-new", false, false}, Case{L"download-update", false, true}}) {
        SCOPED_TRACE(Platform::WideToUtf8(c.name));
        auto file = c.toRemote ? list->add<Local>(c.name, false, T(1), L"", 100)
                               : list->add<Remote>(c.name, false, T(1), L"", 100);
        auto source = c.toRemote ? file->local() : file->remote();
        auto destination = c.toRemote ? file->remote() : file->local();
        if (c.destinationExists) {
            // For an update, both sides start in step with T(1) and 100 bytes, so what follows is
            // a change on one side alone.
            auto lock = file->writeLock();
            destination->init(T(1), UnixPath(c.name), T(1), 100);
        }
        // The source now holds newer content with T(5) and 300 bytes, and the destination is
        // behind.
        source->setContent(T(5), 300);
        ASSERT_TRUE(source->isModified());

        int conflictsSeen = 0;
        // Looks at the File on every update the list is told about, so even a conflict that lasts
        // from one step to the next is counted.
        list->onUpdate = [&](const FileState::Ptr& state) { conflictsSeen += state->file()->conflict() ? 1 : 0; };
        // A destination that does not exist yet needs its place in the tree before it can take the
        // content. Its path is set with T(6), and this step must not look like a conflict either.
        if (!c.destinationExists)
            destination->path(UnixPath(c.name), T(6));
        // Modified time, created time and size go in with one call. Set one by one, the
        // destination could be seen in between with values that match neither its old state nor
        // the source.
        destination->setContent(T(5), T(4), 300);
        list->onUpdate = nullptr;

        EXPECT_EQ(conflictsSeen, 0);
        EXPECT_EQ(Sync::UP_TO_DATE, file->modifySyncState());
        EXPECT_FALSE(file->isDirty());
        EXPECT_EQ(T(4), destination->created());
        EXPECT_EQ(300u, destination->size());
    }
}

TEST_F(FileStateTest, LeavingTheTreeTakesTheStateOutOfTheDirtySet)
{
    auto folder = list->remote(L"f", true);
    auto item = list->remote(L"f/item");
    // Puts the folder itself in step, so the child is the one reason left for it to be dirty.
    folder->local()->init(T(1), UnixPath(L"f"), T(1), 0);
    EXPECT_TRUE(folder->remote()->hasDirtyChild(item->remote()));
    EXPECT_TRUE(folder->isDirty());
    // The folder must drop the child from its dirty set as it leaves; a forgotten mark would keep
    // the folder and the root dirty with no work to do.
    item->remote()->path(UnixPath(), T(2));
    EXPECT_FALSE(folder->isDirty());
    EXPECT_FALSE(list->root()->isDirty());
}

// --- Pairing and merging ---

TEST_F(FileStateTest, LocalEntryAtARemoteOnlyPathMergesIntoOneFile)
{
    list->localStore->now = T(10);
    auto remoteOnly = list->remote(L"doc.txt", false, T(3), L"server-id-1");
    ASSERT_EQ(1u, list->ids.count(L"server-id-1"));
    // Same path and same time as the remote entry, but added as a File of its own. Adding it sets
    // off the merge.
    auto localNew = list->local(L"doc.txt", false, T(3));

    // The new File took over the remote side and the id.
    EXPECT_TRUE(localNew->bothExist());
    EXPECT_EQ(L"server-id-1", localNew->id());
    // The list's index by id must lead to the File that survives, or later news from the server
    // would reach the emptied one.
    EXPECT_EQ(localNew, list->ids[L"server-id-1"]);
    EXPECT_EQ(UnixPath(L"doc.txt"), localNew->remotePath());
    EXPECT_EQ(localNew->remote(), list->root()->remote()->child(L"doc.txt"));
    EXPECT_TRUE(remoteOnly->neitherExists());
    EXPECT_TRUE(remoteOnly->id().empty());
    EXPECT_EQ(Sync::UP_TO_DATE, localNew->modifySyncState());
    EXPECT_FALSE(localNew->isDirty());
}

// A server file whose download had put its placeholder in place (no times yet) moved to the name
// of a file the user had just made: the two merge into one File, the user's file paired with the
// server's. The placeholder at the old name is an empty file still on the disk: taken out with
// the merge, nothing named it any more, and it stayed there for good, neither sent up (it has no
// times) nor removed. It stays at its place, on the File the merge empties, as a left placeholder
// for the pass's clean-up. So it does where the user's File records the engine's own unfinished
// copy at the name the user moved the file from (its upload was cut): that record stays too, for
// the removal of the copy.
TEST_F(FileStateTest, AMergeLeavesTheDownloadsPlaceholderItReplacesToTheCleanUp)
{
    for (const bool cutUpload : {false, true}) {
        SCOPED_TRACE(cutUpload ? "the user's upload was cut at another name" : "the user's new file");
        // Each round needs a tree of its own, since the first one leaves its files under the same
        // names.
        list = FakeList::make();
        auto server = list->remote(L"data3.txt", false, T(1), L"r-4");
        {
            auto lock = server->writeLock();
            // Empty times and size zero are what mark this local side as a placeholder for a
            // download that has not delivered yet.
            server->local()->init(Timestamp(), UnixPath(L"data3.txt"), Timestamp(), 0);
        }
        auto user = list->local(L"e2.txt", false, T(2));
        if (cutUpload) {
            auto lock = user->writeLock();
            // The remote side also has no times, but it has a place and the size of the content
            // that was being sent; the mark set next declares it the engine's own copy.
            user->remote()->init(Timestamp(), UnixPath(L"d2.txt"), Timestamp(), 100);
            Sync::markOwnUnfinishedUpload(user->remote(), true);
            ASSERT_TRUE(Sync::holdsOwnUnfinishedUpload(user->remote()));
        }
        // The server's file arrives at the name where the user's file already is, and that sets
        // off the merge.
        server->remote()->path(UnixPath(L"e2.txt"), T(3));

        EXPECT_TRUE(server->bothExist());
        // The server's File gives up its placeholder and takes over the user's local side,
        // including its time T(2).
        EXPECT_EQ(UnixPath(L"e2.txt"), server->localPath());
        EXPECT_EQ(T(2), server->local()->modified());
        // The local sides have changed places: the emptied File now stands for the placeholder at
        // the old name, where the clean-up can find it.
        EXPECT_EQ(user->local(), localRoot()->child(L"data3.txt"));
        EXPECT_TRUE(FileState::leftPlaceholder()(user->local()));
        EXPECT_EQ(cutUpload, Sync::holdsOwnUnfinishedUpload(user->remote()));
    }
}

TEST_F(FileStateTest, JoinRefusesWhatDoesNotFit)
{
    auto r1 = list->remote(L"one", false, T(1), L"id-1");
    auto l1 = list->local(L"two", false, T(1));
    // With an id on either side, these are two different objects on the server, and merging would
    // lose one of them.
    l1->setId(L"id-2");
    // Both Files known to the server: no merge.
    EXPECT_FALSE(FileState::join(l1->remote(), r1->remote()));
    // Folders are never merged.
    auto folderRemote = list->remote(L"dir", true);
    auto folderLocal = list->local(L"dir", true);
    // Adding a local folder at the path of a remote one leaves two Files, unlike the plain file in
    // the merge test above.
    EXPECT_FALSE(folderLocal->bothExist());
    EXPECT_FALSE(FileState::join(folderLocal->remote(), folderRemote->remote()));
    // Target side exists already.
    EXPECT_FALSE(FileState::join(r1->remote(), r1->remote()));
}

TEST_F(FileStateTest, DeletedRemoteLetsTheLocalSidePairWithTheNewRemoteEntry)
{
    auto pairFile = list->remote(L"p.txt", false, T(1), L"old");
    {
        auto lock = pairFile->writeLock();
        // Local and remote agree here, so the File starts as an ordinary synced pair.
        pairFile->local()->init(T(1), UnixPath(L"p.txt"), T(1), 0);
    }
    ASSERT_TRUE(pairFile->bothExist());
    // The server replaced the object: a new remote entry under another name, moved over.
    auto replacement = list->remote(L"p.tmp", false, T(2), L"");
    // The name has to be free before the replacement can move to it; a taken name would be
    // refused.
    pairFile->remote()->path(UnixPath(), T(2));
    replacement->remote()->path(UnixPath(L"p.txt"), T(2));
    // Marks the old remote object as deleted. The local side then belongs to the replacement, and
    // the old File ends up with no local side, so the content on the disk goes on as the new
    // object's.
    pairFile->remote()->setDeleted(T(3));
    EXPECT_TRUE(replacement->local()->exists());
    EXPECT_FALSE(pairFile->local()->exists());
}

// --- Reset and the updaters' callbacks ---

TEST_F(FileStateTest, ResetDetachesTheSubtree)
{
    auto a = list->local(L"a", true);
    auto b = list->local(L"a/b", true);
    auto c = list->local(L"a/b/c");
    // A size other than zero, so that the check for zero after the reset has something to prove.
    a->local()->setSize(7);
    a->local()->reset();
    for (const auto& f : {a, b, c}) {
        EXPECT_FALSE(f->local()->exists());
        // Entries below the reset folder lose their place too, even those two levels down, and can
        // no longer give a path.
        EXPECT_THROW(f->localPath(), EFile::NoParent);
    }
    EXPECT_TRUE(a->local()->modified().isNull());
    EXPECT_TRUE(a->local()->created().isNull());
    EXPECT_EQ(0u, a->local()->size());
    EXPECT_TRUE(a->local()->hasNoLiveChild());
    EXPECT_TRUE(localRoot()->hasNoLiveChild());
    EXPECT_FALSE(list->root()->isDirty());
}

TEST_F(FileStateTest, GoneCallbacks)
{
    // The storage's clock supplies the deletion time, which makes it predictable here.
    list->remoteStore->now = T(77);
    auto known = list->remote(L"k", true, T(1), L"id-k");
    auto below = list->remote(L"k/x");
    auto unknown = list->remote(L"u", false, T(1), L"");
    // The entry has an id, so it stays in the tree and is marked deleted, together with what lies
    // below it.
    Sync::onRemoteEntryGone(known->remote());
    EXPECT_EQ(T(77), known->remote()->deleted());
    EXPECT_EQ(T(77), below->remote()->deleted());
    EXPECT_TRUE(known->remote()->isDeleted());
    // Without an id there is nothing to remember as deleted: the entry leaves the tree and gets no
    // deletion time.
    Sync::onRemoteEntryGone(unknown->remote());
    EXPECT_TRUE(unknown->remote()->deleted().isNull());
    EXPECT_THROW(unknown->remotePath(), EFile::NoParent);

    auto deletedLocal = list->local(L"d.txt");
    deletedLocal->local()->setDeleted(T(4));
    // An entry already marked deleted keeps its place when its removal from the disk is confirmed;
    // the live one below is taken out of the tree instead.
    Sync::onLocalEntryGone(deletedLocal->local());
    EXPECT_EQ(UnixPath(L"d.txt"), deletedLocal->localPath());
    auto liveLocal = list->local(L"e.txt");
    Sync::onLocalEntryGone(liveLocal->local());
    EXPECT_THROW(liveLocal->localPath(), EFile::NoParent);

    // The folder pairs' handler for a deleted entry marks the subtree whatever the id; the
    // ignoring handler leaves everything as it is.
    auto folder = list->local(L"f", true);
    auto inside = list->local(L"f/g.txt");
    Sync::ignoreEntryGone(folder->local());
    EXPECT_TRUE(folder->local()->exists());
    list->localStore->now = T(88);
    // Marks the folder and its content with the local storage's time. These entries have no id
    // from the server, and here that makes no difference.
    Sync::markTreeDeleted(folder->local());
    EXPECT_EQ(T(88), folder->local()->deleted());
    EXPECT_EQ(T(88), inside->local()->deleted());
}

TEST_F(FileStateTest, CollectFlags)
{
    auto a = list->local(L"a", true);
    auto b = list->local(L"a/b", true);
    auto c = list->local(L"a/b/c");
    auto d = list->local(L"a/d");
    // Accepts everything, so the flags and the recursion alone decide what is collected.
    auto all = [](const FileState::Ptr&) { return true; };
    const struct {
        File::Ptr from;
        int flags;
        bool recursive;
        std::set<File::Ptr> expected;
    } cases[] = {
        {b, FileState::CollectSelf, false, {b}},
        {c, FileState::CollectAncestors, false, {b}},
        {c, FileState::CollectAncestors, true, {b, a}},
        {a, FileState::CollectChildren, false, {b, d}},
        {a, FileState::CollectChildren, true, {b, c, d}},
        {a, FileState::CollectChildren | FileState::CollectSelf, true, {a, b, c, d}},
        {list->root(), FileState::CollectSelf, true, {}},
    };
    for (const auto& cs : cases) {
        // Starts with the root in it on purpose: collect() has to replace what is in the set, not
        // add to it.
        File::Set out{list->root()};
        // Without recursion, ancestors means the direct parent and children the direct ones. The
        // root is not collected, neither as an ancestor nor when asked for itself.
        cs.from->collect<Local>(all, cs.flags, cs.recursive, out);
        EXPECT_EQ(cs.expected, out);
    }
    File::Set kids;
    a->local()->childFiles(kids);
    EXPECT_EQ((File::Set{b, d}), kids);
}

TEST_F(FileStateTest, WorkFilters)
{
    list->cacheByDefault = true;
    auto up = list->local(L"up.txt");
    auto down = list->remote(L"down.txt");
    list->remoteStore->put(L"up.txt", 0);
    // A new local entry is copied to the remote side; a new remote one waits for its copy.
    EXPECT_TRUE(FileState::transferCandidate()(up->local()));
    EXPECT_TRUE(FileState::needsWorkFilter()(up->local()));
    EXPECT_TRUE(up->local()->needsCopy());
    // The new remote entry first has to be taken over on the local side. Until the two are in step
    // it is not a candidate for caching.
    EXPECT_TRUE(FileState::needsPropagationFilter()(down->remote()));
    EXPECT_FALSE(FileState::cacheCandidate()(down->remote()));

    // In step on both sides but not in the local cache: a cache candidate.
    {
        auto lock = down->writeLock();
        down->local()->init(T(1), UnixPath(L"down.txt"), T(1), 0);
    }
    EXPECT_FALSE(down->isDirty());
    EXPECT_TRUE(FileState::cacheCandidate()(down->local()));
    list->localStore->put(L"down.txt", 0);
    // The earlier check remembered that the content was missing, so storing it changes nothing
    // until that answer is dropped.
    down->local()->invalidateCached();
    EXPECT_FALSE(FileState::cacheCandidate()(down->local()));
    EXPECT_FALSE(FileState::transferCandidate()(list->root()->local()));

    // An entry in step on both sides, from each side. The local side has a remote entry when its
    // content is in the local storage; the remote side has a local entry when the remote State
    // exists, whatever the remote storage answers at the moment.
    const struct {
        const char* what;
        bool remoteSide;
        bool inOtherStorage;
        bool work;
    } cases[] = {
        {"remote entry, not in the local cache", true, false, true},
        {"remote entry, in the local cache", true, true, false},
        {"local entry, not in the remote storage", false, false, false},
        {"local entry, in the remote storage", false, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each row, w0.txt to w3.txt, so no remembered cache answer carries over.
        const std::wstring name = L"w" + std::to_wstring(n++) + L".txt";
        auto file = list->both(name);
        ASSERT_FALSE(file->isDirty());
        const FileState::Ptr s = c.remoteSide ? file->remote() : file->local();
        // The storage of the opposite side, the one in which a copy of this State's content would
        // lie.
        FakeStorage& otherStore = c.remoteSide ? *list->localStore : *list->remoteStore;
        if (c.inOtherStorage)
            otherStore.put(name, 0);
        const int remoteQueries = list->remoteStore->existsQueries;
        EXPECT_EQ(c.work, s->needsWork());
        EXPECT_EQ(c.work, FileState::needsWorkFilter()(s));
        EXPECT_EQ(c.work, s->needsCopy());
        EXPECT_EQ(c.work, FileState::needsPropagationFilter()(s));
        // The remote storage is the server: the local side's rules never ask it.
        if (!c.remoteSide) {
            // An unchanged count shows that the answers came from the States alone, without a
            // request to the server.
            EXPECT_EQ(remoteQueries, list->remoteStore->existsQueries);
        }
    }
}

// --- Threads ---

TEST_F(FileStateTest, ConcurrentCreatesRenamesAndRemovalsUnderOneFolderKeepTheTreeWhole)
{
    // Generous waits: the threads contend for the folder's write lock on every change.
    Sync::FileLockTimings t;
    t.readWait = std::chrono::milliseconds(5000);
    // A write may go on trying for about 200 * 1 + 5000 = 5200 ms, so contention shows up as
    // waiting and not as EFile::Locked.
    t.writeTries = 200;
    t.writePause = std::chrono::milliseconds(1);
    t.lastWriteWait = std::chrono::milliseconds(5000);
    FileLock::setTimings(t);

    auto folder = list->remote(L"shared", true);
    constexpr int Threads = 4;
    constexpr int PerThread = 40;
    // Sized before the threads start, and each thread appends to its own inner vector, so no lock
    // is needed for it.
    std::vector<std::vector<File::Ptr>> made(Threads);
    std::atomic<int> failures{0};
    {
        std::vector<boost::thread> threads;
        for (int n = 0; n < Threads; ++n) {
            // The thread's number is copied because the loop changes it while the threads run; the
            // rest is shared by reference and outlives them.
            threads.emplace_back([&, n] {
                try {
                    for (int i = 0; i < PerThread; ++i) {
                        const std::wstring name = L"t" + std::to_wstring(n) + L"-" + std::to_wstring(i);
                        auto f = list->remote(L"shared/" + name);
                        f->remote()->rename(name + L".renamed", T(3));
                        // Every fourth entry leaves the folder again: 10 of each thread's 40,
                        // which leaves 30 per thread.
                        if (i % 4 == 0)
                            f->remote()->path(UnixPath(), T(4));
                        else
                            made[n].push_back(f);
                        // Readers walk the folder at the same time.
                        (void)folder->remote()->children();
                        (void)f->isDirty();
                    }
                } catch (...) {
                    // An exception that left the thread function would end the whole process, so
                    // it is counted here and checked after the join.
                    ++failures;
                }
            });
        }
        // Everything below reads what the threads wrote, so they must all have ended first.
        for (auto& th : threads)
            th.join();
    }
    ASSERT_EQ(0, failures.load());
    std::size_t expected = 0;
    for (const auto& files : made) {
        expected += files.size();
        for (const auto& f : files) {
            // Looked up under the renamed name, which shows that the folder's entries kept up with
            // the renames.
            EXPECT_EQ(f->remote(), folder->remote()->child(f->remote()->name()));
            EXPECT_TRUE(folder->remote()->hasDirtyChild(f->remote()));
        }
    }
    // With 4 threads this is 4 * 30 = 120. A larger number would mean an entry that was removed or
    // renamed is still listed.
    EXPECT_EQ(expected, folder->remote()->children().size());
    EXPECT_TRUE(list->root()->isDirty());
}

TEST_F(FileStateTest, ChangeUnderAnotherThreadsReadLockFailsAsLockedWithoutChanging)
{
    auto file = list->local(L"busy.txt");
    std::promise<void> held, done;
    boost::thread reader([&] {
        auto lock = file->readLock();
        held.set_value();
        done.get_future().wait();
    });
    // Without this wait the change could come before the reader has its lock, and would then
    // simply succeed.
    held.get_future().wait();
    // The setter asks for the write lock itself and gives up after the fixture's 40 ms. It must do
    // so before it touches a value, as the checks at the end confirm.
    EXPECT_THROW(file->local()->setModified(T(9)), EFile::Locked);
    EXPECT_THROW(file->local()->rename(L"other.txt", T(9)), EFile::Locked);
    // Has to come before the join: the reader waits for this signal and would otherwise not end.
    done.set_value();
    reader.join();
    EXPECT_EQ(T(1), file->local()->modified());
    EXPECT_EQ(L"busy.txt", file->local()->name());
}

} // namespace
