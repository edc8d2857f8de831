#include "KoviCore/Storage/ExclusionPatterns.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/FileListErrors.h"
#include "KoviCore/Storage/FilterCache.h"
#include "KoviCore/Storage/FileLock.h"

#include <gtest/gtest.h>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Exclusion patterns ----

TEST(ExclusionPatterns, MatchWholeNamesIgnoringCase)
{
    Sync::ExclusionPatterns patterns;
    // Spaces, tabs and line breaks all part the words, and a run of them adds no extra word: four
    // patterns come out. The value returned by add is the number of words refused, not the number
    // taken.
    EXPECT_EQ(patterns.add(L" .*\\.TMP\ttmp\n~\\$.*  Ärger\\d+ "), 0u);
    EXPECT_EQ(patterns.size(), 4u);

    const struct {
        const wchar_t* name;
        bool excluded;
    } cases[] = {
        {L"a.tmp", true},
        {L"B.Tmp", true},
        {L"a.tmp.txt", false}, // the whole name must match, not a part of it
        {L"TMP", true},
        {L"tmpfile", false},
        {L"atmp", false},
        {L"~$report.docx", true},
        {L"x~$report.docx", false},
        {L"ärger12", true}, // letter case folded beyond ASCII too
        {L"ÄRGER7", true},
        {L"ärger", false},
        {L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(patterns.matches(c.name), c.excluded) << "name '" << std::wstring(c.name) << "'";
}

TEST(ExclusionPatterns, InvalidWordIsSkippedAndTheOthersStay)
{
    Sync::ExclusionPatterns patterns;
    // The unclosed group and the leading star are not valid expressions, so two words are refused
    // and two stay. A refused word is not kept as plain text either, as the last check shows.
    EXPECT_EQ(patterns.add(L"first\\.txt ([unclosed *bad .*\\.bak"), 2u);
    EXPECT_EQ(patterns.size(), 2u);
    EXPECT_TRUE(patterns.matches(L"FIRST.TXT"));
    EXPECT_TRUE(patterns.matches(L"old.bak"));
    EXPECT_FALSE(patterns.matches(L"([unclosed"));

    // Adding again only adds what is new.
    EXPECT_EQ(patterns.add(L"first\\.txt later"), 0u);
    // The first word is already held and only the second is new: 2 + 1 = 3.
    EXPECT_EQ(patterns.size(), 3u);
    EXPECT_TRUE(patterns.matches(L"Later"));
}

TEST(ExclusionPatterns, EmptySettingExcludesNothing)
{
    Sync::ExclusionPatterns patterns;
    EXPECT_EQ(patterns.add(L" \t\r\n "), 0u);
    EXPECT_TRUE(patterns.empty());
    EXPECT_FALSE(patterns.matches(L"anything"));
}

// ---- Filter cache arithmetic, on stand-in States ----

struct FakeState {
    // The cache needs no more from a state than size(), and the filters read the two flags. The
    // fields are open so that a test can change a state behind the cache's back and then report it
    // with update.
    std::uint64_t bytes = 0;
    bool pending = false;
    bool broken = false;
    std::uint64_t size() const { return bytes; }
};
using FakePtr = boost::shared_ptr<FakeState>;
using FakeFilter = boost::function<bool(const FakePtr&)>;
using FakeCache = Sync::BasicFilterCache<FakeState, FakeFilter>;

// A broken state makes the filter throw, standing for a State whose lock cannot be had in time.
// The failure can thus be brought about at will, without threads.
const FakeFilter pendingFilter = [](const FakePtr& s) {
    if (s->broken)
        throw Sync::EFileList::Locked();
    return s->pending;
};
const FakeFilter everything = [](const FakePtr&) { return true; };

// The sizes 100, 20, 3 and 4000 differ so much that a wrong total shows which state was counted or
// missed. All but the 20 are pending: pendingFilter selects 4103 in three states, and everything
// selects 4123 in four.
struct FilterCacheTest : ::testing::Test {
    FilterCacheTest()
    {
        for (std::uint64_t size : {100u, 20u, 3u, 4000u}) {
            auto state = boost::make_shared<FakeState>();
            state->bytes = size;
            state->pending = size != 20;
            states.push_back(state);
        }
    }

    // The cache gets a function that shows it every state, which it needs only when it does not
    // hold the selection yet. What comes back is the set of members.
    FakeCache::StateSet lookup(const FakeFilter& filter)
    {
        ++walks;
        return cache.lookup(filter, [&](auto visit) {
            for (const auto& s : states)
                visit(s);
        });
    }

    // Adds up the present sizes of the members, independently of the total the cache keeps, so
    // that the two can be compared.
    std::uint64_t sumOfMembers(const FakeFilter& filter)
    {
        std::uint64_t sum = 0;
        for (const auto& s : lookup(filter))
            sum += s->size();
        return sum;
    }

    std::vector<FakePtr> states;
    FakeCache cache;
    int walks = 0;
};

TEST_F(FilterCacheTest, TotalIsZeroUntilLookedUpThenTheSumOfMembers)
{
    // Asking for a total does not compute a selection: it is 0 until a lookup has recorded one.
    // The filter everything is not looked up in this test, so its total stays 0 although it would
    // match all four states.
    EXPECT_EQ(cache.total(pendingFilter), 0u);
    EXPECT_FALSE(cache.holds(pendingFilter));
    EXPECT_EQ(lookup(pendingFilter).size(), 3u);
    EXPECT_EQ(cache.total(pendingFilter), 4103u);
    EXPECT_EQ(cache.total(everything), 0u);
}

TEST_F(FilterCacheTest, UpdatesAndRemovalsKeepTotalsCurrent)
{
    // Both selections must be recorded first, since update and remove only keep up those the cache
    // already holds.
    lookup(pendingFilter);
    lookup(everything);

    // The cache replaces the size it recorded by the new one: 4103 - 100 + 150 = 4153.
    states[0]->bytes = 150; // size change of a member
    cache.update(states[0]);
    EXPECT_EQ(cache.total(pendingFilter), 4153u);

    // The state now meets the filter and adds its 20, which gives 4173.
    states[1]->pending = true; // joins
    cache.update(states[1]);
    EXPECT_EQ(cache.total(pendingFilter), 4173u);

    // The size changes together with the flag, so the cache must take off the 4000 it recorded and
    // not the present 1: 4173 - 4000 = 173. The other selection keeps the state at its new size:
    // 4173 - 4000 + 1 = 174.
    states[3]->pending = false; // leaves, with its recorded size
    states[3]->bytes = 1;
    cache.update(states[3]);
    EXPECT_EQ(cache.total(pendingFilter), 173u);
    EXPECT_EQ(cache.total(everything), 174u);

    // The first state was last recorded with 150, so the totals fall from 173 to 23 and from 174
    // to 24.
    cache.remove(states[0]);
    EXPECT_EQ(cache.total(pendingFilter), 23u);
    EXPECT_EQ(cache.total(everything), 24u);
    cache.remove(states[0]); // twice changes nothing
    EXPECT_EQ(cache.total(everything), 24u);

    // Still the selection computed once, never walked again.
    const int walksBefore = walks;
    // The removed state is still in the fixture's vector and still pending, so a fresh walk would
    // find three members. Two show that the recorded selection was used.
    EXPECT_EQ(lookup(pendingFilter).size(), 2u);
    EXPECT_EQ(cache.total(pendingFilter), 23u);
    EXPECT_EQ(walks, walksBefore + 1);
    // The vector now loses the removed state too, so that both describe the same states when
    // members and totals are compared.
    states.erase(states.begin());
    EXPECT_EQ(sumOfMembers(pendingFilter), cache.total(pendingFilter));
    EXPECT_EQ(sumOfMembers(everything), cache.total(everything));
}

// An update runs the filter of each recorded selection. One that throws costs only its own
// selection, because its membership is no longer known, and the exception does not reach the
// caller of update. The other selection still takes the new size: 4123 - 3 + 5 = 4125.
TEST_F(FilterCacheTest, FailingFilterForgetsItsSelectionOnly)
{
    lookup(pendingFilter);
    lookup(everything);
    states[2]->broken = true;
    states[2]->bytes = 5;
    cache.update(states[2]);
    EXPECT_FALSE(cache.holds(pendingFilter));
    EXPECT_EQ(cache.total(everything), 4125u);

    // A failure while the selection is first computed records nothing.
    EXPECT_THROW(lookup(pendingFilter), Sync::EFileList::Locked);
    EXPECT_FALSE(cache.holds(pendingFilter));
    // Once the filter can answer again, the next lookup computes the selection anew, with the
    // changed size: 100 + 5 + 4000 = 4105.
    states[2]->broken = false;
    EXPECT_EQ(lookup(pendingFilter).size(), 3u);
    EXPECT_EQ(cache.total(pendingFilter), 4105u);
}

// ---- The file list ----

using Sync::File;
using Sync::FileList;
using Sync::FileLock;
using Sync::FileLockTimings;
using Sync::FileState;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using std::chrono::milliseconds;
namespace EFile = Sync::EFile;

// T1 is the time the helpers give every File they add. T2 is later and serves for changes and
// deletions, and as the current time of the storages.
const Timestamp T1 = Timestamp::fromUInt64(130000000000000000ull);
const Timestamp T2 = Timestamp::fromUInt64(130000000010000000ull);

// Storages the list only holds and hands out.
struct NullStorage : Sync::Storage {
    // The queries for properties and the opening of a file throw, so a test notices if the list
    // begins to read through its storages. The operations that would change something are silently
    // accepted.
    Timestamp GetCurrentTime() override { return T2; }
    std::wstring ToStoragePath(const UnixPath& path) override { return path.string(); }
    FileProps GetFileProps(const UnixPath&) override { throw Sync::ENotImplemented(); }
    void GetFileProps(const UnixPath&, Listing&) override { throw Sync::ENotImplemented(); }
    void SetFileTimes(const UnixPath&, const Timestamp&, const Timestamp&) override {}
    void SetFileAttributesW(const UnixPath&, bool, bool, bool) override {}
    void Touch(const UnixPath&) override {}
    bool FileObjectExists(const UnixPath&) override { return false; }
    void CreateDirectoryW(const UnixPath&, const Timestamp&) override {}
    void DeleteFileObject(const UnixPath&, const Timestamp&) override {}
    void MoveFileObject(const UnixPath&, const UnixPath&, bool, const Timestamp&, const Timestamp&) override {}
    boost::shared_ptr<Storage::File> OpenFileObject(const UnixPath&, DWORD, DWORD, DWORD, Sync::PosixReadOnly,
                                                    const Timestamp&, const Timestamp&) override
    {
        throw Sync::ENotImplemented();
    }
};

struct FileListTest : ::testing::Test {
    boost::shared_ptr<Sync::Storage> localStorage = boost::make_shared<NullStorage>();
    boost::shared_ptr<Sync::Storage> remoteStorage = boost::make_shared<NullStorage>();
    // Members are initialised in the order they are declared, so the two storages must stay above
    // the list that is made from them. The fixture's pointers also keep the storages alive, since
    // the list does not.
    boost::shared_ptr<FileList> list = FileList::New(localStorage, remoteStorage);

    // Adds a File that exists on the local side only, with both times at T1. Adding the same path
    // through the remote helper does not set up the other side of this File: tests that need both
    // sides call init on its remote State.
    File::Ptr local(const std::wstring& path, std::uint64_t size = 10, const std::wstring& id = L"", bool dir = false)
    {
        return list->add<Sync::Local>(id, dir, UnixPath(path), FileList::Modified(T1), FileList::Created(T1), size);
    }
    File::Ptr remote(const std::wstring& path, std::uint64_t size = 10, const std::wstring& id = L"", bool dir = false)
    {
        return list->add<Sync::Remote>(id, dir, UnixPath(path), FileList::Modified(T1), FileList::Created(T1), size);
    }
    // A File the list has not seen, as the state files make them.
    File::Ptr loose(const std::wstring& id = L"")
    {
        auto file = boost::make_shared<File>(false, id, false, list);
        file->attach();
        return file;
    }
    // Looks for this very object, so a File that has left is told from a later one with the same
    // path or id.
    bool isMember(const File::Ptr& file) const { return list->members().count(file) != 0; }
};

TEST_F(FileListTest, RootAndUnknownLookups)
{
    const auto root = list->root();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isRoot());
    EXPECT_TRUE(root->isDirectory());
    EXPECT_EQ(root->id(), L"");
    EXPECT_EQ(list->findRef(0), root);
    EXPECT_EQ(list->size(), 0u);

    // Adding the root again is accepted and changes nothing: it keeps reference 0 and is not
    // counted in the size.
    list->add(root);
    EXPECT_EQ(list->size(), 0u);
    EXPECT_EQ(root->reference(), 0);

    // An unused reference and unknown ids must all fail in the same way, with an exception that
    // names no File.
    for (auto lookup : std::vector<std::function<void()>>{[&] { list->findRef(1); }, [&] { list->findId(L""); },
                                                          [&] { list->findId(L"nobody"); }}) {
        try {
            lookup();
            ADD_FAILURE() << "found";
        } catch (const EFile::NotExists& e) {
            EXPECT_FALSE(e.fileObject);
            EXPECT_NE(e.line, 0);
            EXPECT_EQ(e.messageText, L"Cannot find file state object in memory.");
        }
    }

    local(L"x", 1, L"X");
    EXPECT_THROW(list->findId(L""), EFile::NotExists);
}

TEST_F(FileListTest, StoragesAreHeldWeakly)
{
    EXPECT_EQ(list->localStorage(), localStorage);
    EXPECT_EQ(list->storage<Sync::Remote>(), remoteStorage);
    EXPECT_EQ(list->root()->local()->storage(), localStorage);
    // This releases the last owner, so the list's own pointer reads as empty afterwards. The local
    // side is not affected.
    remoteStorage.reset();
    EXPECT_FALSE(list->remoteStorage());
    EXPECT_EQ(list->storage<Sync::Local>(), localStorage);
}

// The counter only goes up. It stands at 3 after a and b, moves to 8 when a File brings reference
// 7, to 41 when one is restored under 40, and to 101 when raised past 100.
TEST_F(FileListTest, ReferencesAreNeverHandedOutTwice)
{
    const auto a = local(L"a");
    const auto b = local(L"b");
    EXPECT_EQ(a->reference(), 1);
    EXPECT_EQ(b->reference(), 2);

    // The reference of a File that left stays unused, and still finds nothing.
    list->remove(b);
    EXPECT_EQ(b->reference(), 2);
    EXPECT_THROW(list->findRef(2), EFile::NotExists);
    EXPECT_EQ(local(L"c")->reference(), 3);

    // A File that carries a reference keeps it, and the counter moves past it.
    const auto seven = loose();
    seven->setReference(7);
    list->add(seven);
    EXPECT_EQ(list->findRef(7), seven);
    EXPECT_EQ(local(L"d")->reference(), 8);
    list->remove(seven);
    EXPECT_EQ(local(L"e")->reference(), 9);

    // A reference another member holds is not taken over.
    const auto clash = loose();
    // Reference 1 still belongs to a, so the newcomer is given the next free one, 10, in place of
    // the one it carried.
    clash->setReference(1);
    list->add(clash);
    EXPECT_EQ(list->findRef(1), a);
    EXPECT_EQ(clash->reference(), 10);

    // Restored Files under their own reference, and a counter raised past a loaded one.
    const auto restored = loose();
    list->add(restored, 40);
    EXPECT_EQ(list->findRef(40), restored);
    list->raiseReferencesPast(100);
    // Raising past 50 must not pull the counter back from 101.
    list->raiseReferencesPast(50);
    // Reading the next reference does not use it up: the File added after clear still receives
    // 101.
    EXPECT_EQ(list->nextReference(), 101);

    // clear forgets every reference, the counter goes on.
    list->clear();
    for (std::int64_t old : {1, 3, 8, 9, 10, 40})
        EXPECT_THROW(list->findRef(old), EFile::NotExists) << old;
    EXPECT_EQ(local(L"f")->reference(), 101);
}

// An id belongs to one File across both sides: a remote File with the id of a local one drives the
// local one out of the list. The File driven out loses its id and its place in the tree, which
// keeps it from being found by an old route. Files without an id do not clash with each other.
TEST_F(FileListTest, SameIdDropsTheEarlierFile)
{
    const auto first = local(L"first", 10, L"ID");
    const auto noId = local(L"plain");
    ASSERT_EQ(list->findId(L"ID"), first);
    const auto firstRef = first->reference();

    const auto second = remote(L"second", 20, L"ID");
    EXPECT_EQ(list->findId(L"ID"), second);
    EXPECT_FALSE(isMember(first));
    EXPECT_THROW(list->findRef(firstRef), EFile::NotExists);
    EXPECT_EQ(first->id(), L"");
    EXPECT_FALSE(first->local()->exists()); // its trees are detached
    EXPECT_FALSE(list->findState<Sync::Local>(UnixPath(L"first")));
    EXPECT_TRUE(isMember(noId));
    EXPECT_EQ(list->size(), 2u);

    // A change of id moves the File in the index.
    second->setId(L"OTHER");
    EXPECT_EQ(list->findId(L"OTHER"), second);
    EXPECT_THROW(list->findId(L"ID"), EFile::NotExists);
    EXPECT_EQ(list->findRef(second->reference()), second);
}

// Removing twice, removing a null pointer and removing a File that was not added are all without
// effect, so callers need not check membership first.
TEST_F(FileListTest, RemoveToleratesMissingEntries)
{
    const auto file = local(L"f", 1, L"F");
    list->remove(file);
    list->remove(file);
    list->remove(File::Ptr());
    list->remove(loose(L"F"));
    EXPECT_FALSE(isMember(file));
    EXPECT_THROW(list->findId(L"F"), EFile::NotExists);
    EXPECT_EQ(list->size(), 0u);
}

TEST_F(FileListTest, FindStateFollowsTheSideTree)
{
    const auto dir = local(L"dir", 0, L"", true);
    const auto leaf = local(L"dir/leaf");
    // Names are compared without regard to case. A path whose folder is missing gives an empty
    // pointer, unlike the lookups by id and reference, which throw, and the empty path gives the
    // root.
    EXPECT_EQ(list->findState<Sync::Local>(UnixPath(L"DIR/Leaf")), leaf->local());
    EXPECT_FALSE(list->findState<Sync::Remote>(UnixPath(L"dir/leaf")));
    EXPECT_FALSE(list->findState<Sync::Local>(UnixPath(L"dir/none/leaf")));
    EXPECT_EQ(list->findState<Sync::Local>(UnixPath()), list->root()->local());
}

// The order compares paths part by part. As plain text "a b" would come before "a/b", because a
// space sorts before a slash; here everything inside a follows a directly. Case does count: A0
// stands before a. A File with no local side is left out of the local listing.
TEST_F(FileListTest, MembersInPathOrderPutFoldersFirst)
{
    local(L"a b");
    local(L"a", 0, L"", true);
    local(L"a/b", 0, L"", true);
    local(L"a/b/c");
    local(L"A0");
    remote(L"only-remote");
    std::vector<std::wstring> paths;
    for (const auto& [path, file] : list->membersInPathOrder<Sync::Local>())
        paths.push_back(path.string());
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"A0", L"a", L"a/b", L"a/b/c", L"a b"}));
}

TEST_F(FileListTest, LockWaitEndsInLockedAndAWriterMayRead)
{
    list->setLockWait(milliseconds(50));
    const auto file = local(L"f");

    {
        // The thread that holds the write lock may look things up and take a read lock, which the
        // list's own methods rely on when called under it.
        auto write = list->writeLock();
        EXPECT_EQ(list->findRef(file->reference()), file);
        auto read = list->readLock();
    }

    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        auto write = list->writeLock();
        held.set_value();
        done.get_future().wait();
    });
    // Waiting for this signal makes sure that the other thread has the lock before the clock
    // starts.
    held.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    try {
        list->findRef(file->reference());
        ADD_FAILURE() << "no time-out";
    } catch (const Sync::EFileList::Locked& e) {
        EXPECT_EQ(e.messageText, L"The file list has been locked by another thread");
        EXPECT_EQ(e.code, 0);
        EXPECT_NE(e.line, 0);
    }
    // The bound lies a little below the wait of 50 ms to leave room for the clock's rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(45));
    EXPECT_THROW(list->add(loose()), Sync::EFileList::Locked);
    // The holder sleeps until this is set, so it must come before join, or join would not return.
    // The size of 1 afterwards shows that the refused add left nothing behind.
    done.set_value();
    holder.join();
    EXPECT_EQ(list->size(), 1u);

    // Holding only a read lock, the write lock is refused at once instead of waiting for itself.
    list->setLockWait(milliseconds(5000));
    // With a wait of 5000 ms, an answer within 1000 ms can only be a refusal at once.
    auto read = list->readLock();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(list->remove(file), Sync::EFileList::Locked);
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(1000));
    EXPECT_TRUE(isMember(file));
}

// Each File is excluded for one reason: a hidden flag, a hidden folder above it, a system flag,
// its own excluded flag or a name pattern. Switching off one of the two settings releases only the
// Files that depend on it: without the hidden rule the folder and the document inside it are both
// free again.
TEST_F(FileListTest, ExclusionRules)
{
    list->setExcluded(L".*\\.TMP (broken desktop\\.ini");
    const auto hiddenDir = local(L"hidden", 0, L"", true);
    hiddenDir->local()->setHidden(true);
    const auto inHidden = local(L"hidden/doc.txt");
    const auto system = local(L"sys.bin");
    system->local()->setSystem(true);
    const auto flagged = local(L"flagged.txt");
    flagged->local()->setExcluded(true);
    const auto tmp = local(L"B.Tmp");
    const auto ini = local(L"Desktop.INI");
    const auto plain = local(L"a.tmp.txt");

    const struct {
        bool excludeHidden;
        bool excludeSystem;
        std::vector<File::Ptr> excluded;
    } cases[] = {
        {true, true, {hiddenDir, inHidden, system, flagged, tmp, ini}},
        {false, true, {system, flagged, tmp, ini}},
        {true, false, {hiddenDir, inHidden, flagged, tmp, ini}},
    };
    for (const auto& c : cases) {
        list->setExcludeHidden(c.excludeHidden);
        list->setExcludeSystem(c.excludeSystem);
        for (const auto& file : {hiddenDir, inHidden, system, flagged, tmp, ini, plain}) {
            const bool expected = std::count(c.excluded.begin(), c.excluded.end(), file) != 0;
            EXPECT_EQ(list->isExcluded(file->local()), expected)
                << file->localPath().string() << " hidden " << c.excludeHidden << " system " << c.excludeSystem;
        }
    }
    EXPECT_FALSE(list->isExcluded(FileState::Ptr()));
    // The invalid word in the setting was dropped, so even a name spelled exactly like it does not
    // match. An empty State pointer counts as not excluded.
    EXPECT_FALSE(list->matchesExcluded(L"(broken"));
}

// The limit itself still counts as within it: 15728640 bytes are cached and one byte more is not.
// A File that exists on neither side is cached when all are, but not under a limit. A setting
// outside the known values, such as 7, caches nothing.
TEST_F(FileListTest, CachedByDefault)
{
    EXPECT_EQ(list->cacheDefault(), Sync::CACHEDEFAULT_NOCACHE);
    EXPECT_EQ(list->cacheDefaultLimit(), 15728640u);

    const auto exact = local(L"exact", 15728640);
    const auto over = local(L"over", 15728641);
    const auto gone = loose(); // exists on neither side
    const struct {
        std::uint32_t setting;
        File::Ptr file;
        bool cached;
    } cases[] = {
        {Sync::CACHEDEFAULT_NOCACHE, exact, false},
        {Sync::CACHEDEFAULT_CACHEALL, over, true},
        {Sync::CACHEDEFAULT_CACHEALL, gone, true},
        {Sync::CACHEDEFAULT_CACHELIMIT, exact, true},
        {Sync::CACHEDEFAULT_CACHELIMIT, over, false},
        {Sync::CACHEDEFAULT_CACHELIMIT, gone, false},
        {7, exact, false},
    };
    for (const auto& c : cases) {
        list->setCacheDefault(c.setting);
        EXPECT_EQ(list->cachedByDefault(c.file->local()), c.cached)
            << "setting " << c.setting << " size " << c.file->local()->size();
    }
}

TEST_F(FileListTest, CachedByDefaultCountsTheSizeAboutToArrive)
{
    list->setCacheDefault(Sync::CACHEDEFAULT_CACHELIMIT);
    const auto file = local(L"growing", 100);
    // The remote side first gets the same time and size as the local one, so that the two agree
    // and only the change that follows is waiting to be carried over.
    file->remote()->init(T1, UnixPath(L"growing"), T1, 100);
    file->remote()->setSize(20000000);
    file->remote()->setModified(T2);
    ASSERT_TRUE(file->remote()->needsSync());
    ASSERT_FALSE(file->local()->needsSync());

    // The local side has 100 bytes, which would fit, but the 20000000 about to arrive from the
    // remote side decide for both States. With the limit raised to exactly that size the answer
    // turns to true.
    EXPECT_FALSE(list->cachedByDefault(file->local()));
    EXPECT_FALSE(list->cachedByDefault(file->remote()));
    list->setCacheDefaultLimit(20000000);
    EXPECT_TRUE(list->cachedByDefault(file->local()));
}

TEST_F(FileListTest, FilterCachesFollowChangesAndRemovals)
{
    static const FileState::Filter files = [](const FileState::Ptr& s) { return s->exists() && !s->isDirectory(); };
    static const FileState::Filter any = [](const FileState::Ptr&) { return true; };
    local(L"dir", 0, L"", true);
    const auto a = local(L"dir/a", 100);
    const auto b = local(L"b", 20);
    remote(L"r", 5000);

    // Reading the cache directly gives 0, because nothing has been selected yet. The list's own
    // total computes the selection first: 100 + 20 = 120, the folder left out by the filter.
    EXPECT_EQ(list->filterCache<Sync::Local>()->total(files), 0u);
    EXPECT_EQ(list->total<Sync::Local>(files), 120u);
    EXPECT_EQ(list->total<Sync::Remote>(files), 5000u);
    FileList::Members found;
    list->collect<Sync::Local>(files, found);
    EXPECT_EQ(found, (FileList::Members{a, b}));

    // From here on no call reports the changes to the cache: the States do so through the list.
    // The total goes from 120 to 150, to 157 with the new File, and to 137 once b is dropped.
    a->local()->setSize(130);
    EXPECT_EQ(list->total<Sync::Local>(files), 150u);
    const auto c = local(L"dir/c", 7);
    EXPECT_EQ(list->total<Sync::Local>(files), 157u);
    list->total<Sync::Local>(any);
    b->drop();
    EXPECT_EQ(list->total<Sync::Local>(files), 137u);
    // Even a selection the detached State would still satisfy lets it go.
    EXPECT_EQ(list->filterCache<Sync::Local>()->lookup(any, [](const auto&) {}).count(b->local()), 0u);
    // A deleted State no longer exists for the filter, so its 7 bytes leave the total although the
    // File is still a member.
    c->local()->setDeleted(T2);
    EXPECT_EQ(list->total<Sync::Local>(files), 130u);
    EXPECT_EQ(list->total<Sync::Remote>(files), 5000u);

    // By default collect replaces what the set held, so b is gone from it. With the last argument
    // true it adds instead, and the set then holds a and the remote File.
    list->collect<Sync::Local>(files, found);
    EXPECT_EQ(found, (FileList::Members{a}));
    list->collect<Sync::Remote>(files, found, true);
    EXPECT_EQ(found.size(), 2u);

    // A change of the caching default starts both caches afresh.
    const auto before = list->filterCache<Sync::Local>();
    list->setCacheDefault(Sync::CACHEDEFAULT_CACHEALL);
    EXPECT_NE(list->filterCache<Sync::Local>(), before);
    EXPECT_FALSE(list->filterCache<Sync::Remote>()->holds(files));
    EXPECT_EQ(before->total(files), 130u); // a holder of the old one still reads it
}

// A change report of a File comes after its writer's lock is let go, and another thread may
// take the File's write lock meanwhile and drop it, which lets the File's States go from the
// caches under that lock. The report's filters read the State under the File's lock, with the
// cache held: the drop, waiting for the cache, and the report waited on each other until each
// selection's filter gave up its read wait in turn, and the selections were forgotten one by one.
// A busy cache takes the dropped State out at its next operation instead.
TEST_F(FileListTest, AChangeReportCrossingADropOfItsFileNeitherStallsNorForgetsTheSelections)
{
    // Static so that the filters, which capture nothing, can reach it, and atomic because the
    // reporting thread sets it while this one watches.
    static std::atomic<bool> filtering{false};
    static const FileState::Filter small = [](const FileState::Ptr& s) {
        filtering = true;
        return s->size() < 50;
    };
    static const FileState::Filter large = [](const FileState::Ptr& s) {
        filtering = true;
        return s->size() >= 50;
    };
    static const FileState::Filter present = [](const FileState::Ptr& s) {
        filtering = true;
        return s->exists();
    };
    // The timings are shared by all File locks, so they are saved here and put back once the
    // threads are done.
    const FileLockTimings saved = FileLock::timings();
    FileLockTimings timings = saved;
    timings.readWait = std::chrono::milliseconds(300);
    FileLock::setTimings(timings);

    const auto kept = local(L"kept", 100);
    const auto dropped = local(L"dropped", 10);
    // Records all three selections, since a report only concerns those already held. The filters
    // have set the flag while doing so, and it must be cleared before the report starts.
    for (const auto* filter : {&small, &large, &present})
        list->total<Sync::Local>(*filter);
    filtering = false;

    // The File's write lock is held first, so the filter sets its flag and then waits in its read
    // of the State. It is kept in an optional so that it can be let go before the end of the
    // scope.
    std::optional<FileLock> held(dropped->writeLock());
    auto report = std::async(std::launch::async, [&] { list->updateFilterCache(dropped->local()); });
    // The report is let in first: its filter waits for the File, the cache held.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait is bounded, so a report that does not reach a filter fails the test instead of
    // hanging it.
    while (!filtering && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    ASSERT_TRUE(filtering);
    // The drop runs while the report still waits for this File. Only after it is the lock
    // released, so the report's filters read a State that has already been let go.
    dropped->drop();
    held.reset();
    // Waits for the report to end and passes on any exception it threw, so the checks below see
    // the cache at rest.
    report.get();
    FileLock::setTimings(saved);

    const auto cache = list->filterCache<Sync::Local>();
    for (const auto* filter : {&small, &large, &present}) {
        EXPECT_TRUE(cache->holds(*filter));
        // The report read the let-go State after the drop (its size 0 now meets `small`): the
        // removal still takes it out.
        EXPECT_EQ(cache->lookup(*filter, [](const auto&) {}).count(dropped->local()), 0u);
    }
    // Only the kept File is left, with its 100 bytes. The total of small is 0 either way, which is
    // why membership is checked as well.
    EXPECT_EQ(cache->total(present), 100u);
    EXPECT_EQ(cache->total(small), 0u);
    EXPECT_EQ(cache->lookup(large, [](const auto&) {}).count(kept->local()), 1u);
}

TEST_F(FileListTest, ClearEmptiesEverythingButKeepsTheRootUsable)
{
    static const FileState::Filter any = [](const FileState::Ptr&) { return true; };
    local(L"dir", 0, L"DIR", true);
    const auto leaf = local(L"dir/leaf", 5, L"LEAF");
    EXPECT_EQ(list->total<Sync::Local>(any), 5u);

    list->clear();
    EXPECT_EQ(list->size(), 0u);
    EXPECT_THROW(list->findId(L"LEAF"), EFile::NotExists);
    EXPECT_THROW(list->findRef(leaf->reference()), EFile::NotExists);
    EXPECT_FALSE(list->findState<Sync::Local>(UnixPath(L"dir")));
    EXPECT_FALSE(list->filterCache<Sync::Local>()->holds(any));
    EXPECT_EQ(list->findRef(0), list->root());

    // The same path and id can be used again at once, which shows that neither the tree nor the id
    // index kept a trace of the earlier File.
    const auto again = local(L"dir", 0, L"DIR", true);
    EXPECT_EQ(list->findState<Sync::Local>(UnixPath(L"dir")), again->local());
    EXPECT_EQ(list->findId(L"DIR"), again);
}

TEST_F(FileListTest, PurgeKeepsOnlyFilesThatExistSomewhere)
{
    local(L"dir", 0, L"", true);
    const auto both = local(L"both", 1, L"BOTH");
    // Sets up the remote side of the same File, so that it exists on both.
    both->remote()->init(T1, UnixPath(L"both"), T1, 1);
    const auto localOnly = local(L"dir/local");
    const auto remoteOnly = remote(L"remote");
    const auto deleted = local(L"deleted");
    deleted->local()->setDeleted(T2);
    const auto never = loose();
    list->add(never);
    // The reference is noted before the purge, as the lookup below needs it afterwards.
    const auto deletedRef = deleted->reference();
    // A local placeholder (a file without times) in the tree is on the disk: the engine has yet
    // to remove it.
    const auto placeholder = list->add<Sync::Local>(L"", false, UnixPath(L"dir/placeholder"),
                                                    FileList::Modified(Timestamp()), FileList::Created(Timestamp()), 0);

    list->purge();
    EXPECT_FALSE(isMember(deleted));
    EXPECT_FALSE(isMember(never));
    EXPECT_THROW(list->findRef(deletedRef), EFile::NotExists);
    EXPECT_TRUE(isMember(both));
    EXPECT_TRUE(isMember(localOnly));
    EXPECT_TRUE(isMember(remoteOnly));
    EXPECT_TRUE(isMember(placeholder));
    // The placeholder is left out of the check because it has no times and so does not count as
    // existing, though it stays a member.
    for (const auto& file : list->members()) {
        if (file != placeholder) {
            EXPECT_TRUE(file->local()->exists() || file->remote()->exists()) << file->localPath().string();
        }
    }
}

TEST_F(FileListTest, DirtyChangesAreSignalled)
{
    std::vector<File::Ptr> reported;
    // Connected before the File is added, because adding it is what makes it dirty. The check only
    // asks that the File was reported, not how often.
    list->dirtyChanged.connect([&](const File::Ptr& file) { reported.push_back(file); });
    const auto file = local(L"new");
    ASSERT_TRUE(file->isDirty()); // only on one side: to be carried over
    EXPECT_NE(std::find(reported.begin(), reported.end(), file), reported.end());
}

TEST_F(FileListTest, LocalStateChangesAreSignalledOncePerRelease)
{
    const auto file = local(L"l");
    const auto other = remote(L"r");
    std::vector<File::Ptr> reported;
    // Connected after both Files were made, so that their arrival is not among the reports.
    list->fileChanged.connect([&](const File::Ptr& changed) { reported.push_back(changed); });

    {
        // The lock gathers the three changes into one report, which is sent when it is released.
        // Listeners therefore do not run while this thread still holds the File.
        auto lock = file->writeLock();
        file->local()->setSize(20);
        file->local()->setWantsCached(true);
        file->local()->rename(L"l2", T1);
        // Not yet: the File is still held.
        EXPECT_TRUE(reported.empty());
    }
    EXPECT_EQ(reported, std::vector<File::Ptr>{file});

    // The remote side, a lock taken only to look, and restoring saved values say nothing.
    reported.clear();
    other->remote()->setSize(30);
    { auto lock = file->writeLock(); }
    // Writes back exactly what is there, as loading saved values does, and must stay silent.
    file->local()->restore(file->local()->record());
    EXPECT_TRUE(reported.empty());

    // No lock is held here, so the report is out when the call returns. The File was added on the
    // remote side, but a change of its local State is reported all the same.
    other->local()->setWantsCached(false);
    EXPECT_EQ(reported, std::vector<File::Ptr>{other});
}

// A load of saved state waits for the reports of outside changes under way, and a report waits
// while a load runs: either, entered among the other's work, took places the other then met.
TEST_F(FileListTest, ALoadAndTheReportsOfOutsideChangesWaitForEachOther)
{
    // False means that the other thread was still waiting after 300 ms. A blocked call can only be
    // seen by such a wait, so each blocked case costs that time.
    const auto ended = [](std::future<void>& done) {
        return done.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    };
    {
        std::optional<FileList::Report> report(list->report());
        std::future<void> loaded = std::async(std::launch::async, [&] { const auto loading = list->loading(); });
        EXPECT_FALSE(ended(loaded)) << "a load began while a report was under way";
        // Letting the report go is what frees the load: the same future that was still open must
        // now finish.
        report.reset();
        EXPECT_TRUE(ended(loaded));
    }
    {
        std::optional<FileList::Loading> loading(list->loading());
        // A load nests.
        { const auto inner = list->loading(); }
        // Tried from another thread, because it is the load running in this one that must keep the
        // report out.
        std::future<void> reported = std::async(std::launch::async, [&] { const auto report = list->report(); });
        EXPECT_FALSE(ended(reported)) << "a report was entered while the list loaded";
        loading.reset();
        EXPECT_TRUE(ended(reported));
    }
}

} // namespace
