// The drive's tree through the cached storage: a real local storage in a temporary folder as the
// cache, the real file list and Files, a fake server and fakes of the engine's services.

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KoviCore/Cache/CachedFile.h"
#include "KoviCore/Cache/tests/EngineFakes.h"
#include "KoviUtility/ScopeGuard.h"

namespace {

using namespace EngineFakes;
using CacheCopy = EngineWorld::CacheCopy;
using FilePtr = boost::shared_ptr<Sync::File>;

// Runs the call and returns the storage error it raised (a failed expectation when none).
template <class Error = Sync::EStorage::Exception>
Error raised(const std::function<void()>& call)
{
    // Only errors of the asked kind are caught, and the catch takes types derived from it as well.
    // Any other exception passes through to the test, so a refusal of the wrong kind fails there
    // instead of being mistaken for the expected one.
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    // The call returned normally. The failure is recorded first, then the throw ends the test,
    // since there is no error to return. Callers can therefore use the result without checking it,
    // or drop it when only the kind of error matters.
    ADD_FAILURE() << "no error raised";
    throw std::runtime_error("no error raised");
}

// The storage errors put their kind's text before the description given at the throw site.
bool describes(const std::wstring& description, const std::wstring& expected)
{
    // Compares the tail of the text. The length check must come first: the sizes are unsigned, so
    // with a description shorter than the expected text the subtraction would wrap to a huge start
    // position and compare would throw.
    return description.size() >= expected.size() &&
           description.compare(description.size() - expected.size(), expected.size(), expected) == 0;
}

// Fixture with one folder and a file in each of three cache states: whole in the cache (12 bytes),
// absent from it (17 bytes) and present only as a placeholder (10 bytes). Tests reach the files
// both by path through the storage and by the File pointers kept here, so they can compare what
// the drive shows with the State behind it.
class CachedStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        docs = w.addFolder(L"docs");
        cached = w.addFile(L"docs/cached.txt", "cached bytes");
        remoteOnly = w.addFile(L"docs/remote.txt", "remote only bytes", CacheCopy::None);
        placeholder = w.addFile(L"docs/partial.bin", "0123456789", CacheCopy::Placeholder, 4);
        // The tests lean on these three starting states. A fatal failure here makes gtest skip the
        // test body, so a wrong set-up is not reported as a fault of the storage. The placeholder
        // counts as not cached although the cache has an entry for it.
        ASSERT_TRUE(cached->local()->isCached());
        ASSERT_FALSE(remoteOnly->local()->isCached());
        ASSERT_FALSE(placeholder->local()->isCached());
    }

    // Lists a folder through the storage and returns the names in the listing's own order, which
    // the tests compare with lists written alphabetically.
    std::vector<std::wstring> names(const UnixPath& folder)
    {
        Sync::Storage::Listing listing;
        // An entry left from before the call. The storage has to empty the listing before filling
        // it; otherwise "stale" would turn up among the names and break the comparisons.
        listing[L"stale"] = Sync::Storage::FileProps();
        w.storage->GetFileProps(folder, listing);
        std::vector<std::wstring> out;
        for (const auto& entry : listing)
            out.push_back(entry.first);
        return out;
    }

    // Declared before the File pointers, so it is destroyed after them: members go in reverse
    // order of declaration.
    EngineWorld w;
    FilePtr docs;
    FilePtr cached;
    FilePtr remoteOnly;
    FilePtr placeholder;
};

// ---- The tree, online and offline ----

TEST_F(CachedStorageTest, OnlineEveryPresentLocalStateIsOnTheDrive)
{
    using V = std::vector<std::wstring>;
    // The extra parentheses keep the commas inside the braces from being read as separators of the
    // macro's arguments. The one-name list on the next line has no comma and needs none.
    EXPECT_EQ(names(L"docs"), (V{L"cached.txt", L"partial.bin", L"remote.txt"}));
    EXPECT_EQ(names(L""), V{L"docs"});
    for (const wchar_t* path : {L"", L"docs", L"docs/cached.txt", L"docs/remote.txt", L"docs/partial.bin"})
        EXPECT_TRUE(w.storage->FileObjectExists(path)) << path;

    // An uncached file shows the size it will have once downloaded.
    const auto props = w.storage->GetFileProps(L"docs/remote.txt");
    // The length of "remote only bytes": the size comes from the file list, since the cache has
    // nothing to measure.
    EXPECT_EQ(props.size, 17u);
    EXPECT_EQ(props.id, remoteOnly->id());
    EXPECT_FALSE(props.directory);
    EXPECT_EQ(props.modified, T(100));
    EXPECT_EQ(props.accessed, T(100));
}

// Going offline hides what the cache cannot serve. The folder stays visible because it is in the
// cache itself, while two of its three files drop out of the listing.
TEST_F(CachedStorageTest, OfflineOnlyCachedEntriesAreShownAndTheRootAlways)
{
    w.storage->setOnline(false);
    EXPECT_EQ(names(L"docs"), std::vector<std::wstring>{L"cached.txt"});
    EXPECT_TRUE(w.storage->FileObjectExists(L""));
    EXPECT_TRUE(w.storage->FileObjectExists(L"docs"));
    EXPECT_TRUE(w.storage->GetFileProps(L"").directory);

    struct Case {
        const wchar_t* path;
        const wchar_t* description;
    };
    // Two reasons lead to the same error type. The first two paths have a File in the list but no
    // whole cache copy; the last has no File at all. Only the description tells them apart, which
    // is why it is compared as well.
    for (const Case& c : {Case{L"docs/remote.txt", L"Not cached"}, Case{L"docs/partial.bin", L"Not cached"},
                          Case{L"docs/missing.txt", L"EFile::NotExists"}}) {
        // The existence query answers false where the query for properties raises, so a caller of
        // the first needs no error handling for a hidden file.
        EXPECT_FALSE(w.storage->FileObjectExists(c.path)) << c.path;
        const auto error = raised<Sync::EStorage::NotExists>([&] { w.storage->GetFileProps(c.path); });
        EXPECT_PRED2(describes, error.description, c.description) << c.path;
        EXPECT_EQ(error.sourcePath, UnixPath(c.path));
        EXPECT_NE(error.line, 0) << "stamped with its site";
    }

    // Back online, the same entries reappear.
    w.storage->setOnline(true);
    EXPECT_EQ(names(L"docs").size(), 3u);
}

TEST_F(CachedStorageTest, ADeletedLocalStateIsNotAlive)
{
    // Deleted without leaving its parent's table: found by name, but not present.
    remoteOnly->local()->setDeleted(T(200));
    EXPECT_FALSE(w.storage->FileObjectExists(L"docs/remote.txt"));
    // Three entries less the deleted one. The listing leaves out the same file that the lookup by
    // name refuses.
    EXPECT_EQ(names(L"docs").size(), 2u);
}

TEST_F(CachedStorageTest, RecordsComeFromTheLocalState)
{
    // The flags are set on the State directly, not through the storage, so the cache copy on disk
    // knows nothing of them. Records that show them must have been built from the State.
    cached->local()->setHidden(true);
    cached->local()->setReadOnly(true);
    cached->local()->setServerReadOnly(true);
    const auto file = w.storage->GetFileProps(L"docs/cached.txt");
    EXPECT_TRUE(file.hidden);
    EXPECT_TRUE(file.readOnly);
    EXPECT_TRUE(file.serverReadOnly);
    EXPECT_TRUE(file.immutable) << "server read-only makes it immutable on the drive";
    EXPECT_EQ(file.size, 12u);

    // The listing record of a child is the same record.
    Sync::Storage::Listing listing;
    // Here the record is built while listing the parent, a different call from asking for the file
    // itself. Both must give the same flags.
    w.storage->GetFileProps(L"docs", listing);
    EXPECT_TRUE(listing[L"cached.txt"].hidden);
    EXPECT_TRUE(listing[L"cached.txt"].immutable);

    const auto folder = w.storage->GetFileProps(L"docs");
    EXPECT_TRUE(folder.directory);
    EXPECT_FALSE(folder.immutable);
    EXPECT_TRUE(w.storage->GetFileProps(L"").immutable) << "the root is always immutable";
}

// ---- Access checks ----

TEST_F(CachedStorageTest, ServerFlagsRefuseChanges)
{
    // Two different protections: this folder refuses new entries inside it, while frozen.txt below
    // refuses changes to itself although its own folder is writable.
    w.addFolder(L"locked", CacheCopy::Full, /*serverReadOnly*/ true);
    w.add(L"docs/frozen.txt", false, "x", CacheCopy::Full, 0, false, /*immutable*/ true);

    struct Case {
        const char* name;
        std::function<void()> call;
        const wchar_t* description;
    };
    // The description names the check that refused. Changes to an object that is itself protected,
    // the root included, stop at checkImmutable; adding something to a protected folder stops at
    // checkReadOnly. In the last case the source is free to move and only the destination's folder
    // stands in the way.
    const Case cases[] = {
        {"delete root", [&] { w.storage->DeleteFileObject(L"", Timestamp()); }, L"CachedStorage::checkImmutable - Windows"},
        {"delete immutable", [&] { w.storage->DeleteFileObject(L"docs/frozen.txt", Timestamp()); },
         L"CachedStorage::checkImmutable - Windows"},
        {"times of immutable", [&] { w.storage->SetFileTimes(L"docs/frozen.txt", T(1), T(2)); },
         L"CachedStorage::checkImmutable - Windows"},
        {"move immutable", [&] { w.storage->MoveFileObject(L"docs/frozen.txt", L"f.txt", false, Timestamp(), Timestamp()); },
         L"CachedStorage::checkImmutable - Windows"},
        {"folder in read-only", [&] { w.storage->CreateDirectoryW(L"locked/new", Timestamp()); },
         L"CachedStorage::checkReadOnly - Windows"},
        {"move into read-only",
         [&] { w.storage->MoveFileObject(L"docs/cached.txt", L"locked/c.txt", false, Timestamp(), Timestamp()); },
         L"CachedStorage::checkReadOnly - Windows"},
    };
    for (const Case& c : cases) {
        const auto error = raised<Sync::EStorage::AccessDenied>(c.call);
        EXPECT_PRED2(describes, error.description, c.description) << c.name;
        EXPECT_EQ(error.code, 5) << c.name;
    }
    // A refusal must come before any side effect: the files are still in the cache, no folder was
    // made there and no progress record was sent.
    EXPECT_TRUE(w.inCache(L"docs/frozen.txt"));
    EXPECT_TRUE(w.inCache(L"docs/cached.txt"));
    EXPECT_FALSE(w.inCache(L"locked/new"));
    EXPECT_TRUE(w.progress().empty());
}

// ---- Times and attributes ----

TEST_F(CachedStorageTest, TimesReachTheCacheCopyAndTheState)
{
    // The creation time comes first, the modification time second: T(10) ends up in created and
    // T(20) in modified.
    w.storage->SetFileTimes(L"docs/cached.txt", T(10), T(20));
    EXPECT_EQ(cached->local()->modified(), T(20));
    EXPECT_EQ(cached->local()->created(), T(10));
    // Asks the local storage directly, past the cached one, to see the time on the cache copy
    // itself and not the State's value again.
    EXPECT_EQ(w.local->GetFileProps(L"docs/cached.txt").modified, T(20));
    EXPECT_TRUE(cached->local()->isModified()) << "the engine carries the new time to the server";

    // Not in the cache: only the State changes.
    w.storage->SetFileTimes(L"docs/remote.txt", T(11), T(21));
    EXPECT_EQ(remoteOnly->local()->modified(), T(21));
    EXPECT_FALSE(w.inCache(L"docs/remote.txt"));

    // A time not given stays as it was.
    w.storage->SetFileTimes(L"docs/cached.txt", Timestamp(), T(30));
    EXPECT_EQ(cached->local()->created(), T(10));
    EXPECT_EQ(cached->local()->modified(), T(30));
}

TEST_F(CachedStorageTest, AttributesReachTheCacheCopyAndTheState)
{
    // All three flags go on together, so this call shows that each arrives but not which argument
    // is which. The later call with only the first one set ties that one to read-only.
    w.storage->SetFileAttributesW(L"docs/cached.txt", true, true, true);
    EXPECT_TRUE(cached->local()->readOnly());
    EXPECT_TRUE(cached->local()->ownHidden());
    EXPECT_TRUE(cached->local()->archive());
    // Reads the mode from the disk with stat, independently of both storages. The owner's write
    // bit must be gone from the cache copy.
    struct stat info {};
    ASSERT_EQ(::stat(w.cachePath(L"docs/cached.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IWUSR, 0u) << "read-only reaches the cache copy";

    w.storage->SetFileAttributesW(L"docs/remote.txt", true, false, false);
    EXPECT_TRUE(remoteOnly->local()->readOnly());
    // Takes the flags off the cache copy again, so that it is not left read-only when the fixture
    // is torn down.
    w.storage->SetFileAttributesW(L"docs/cached.txt", false, false, false);
}

// ---- Create ----

TEST_F(CachedStorageTest, CreateDirectoryEntersTheFolderAndReportsIt)
{
    // One call has four effects, checked in turn: a folder in the cache, a File in the list, one
    // report to the local updater and one progress record. The server is not touched.
    w.storage->CreateDirectoryW(L"docs/new", T(50));
    EXPECT_TRUE(w.inCache(L"docs/new"));
    ASSERT_TRUE(w.storage->FileObjectExists(L"docs/new"));
    // Looks the File up by its local path. It has a local State but no remote one yet, and that
    // difference is what tells the engine there is a folder to create on the server.
    const FilePtr file = w.fileList->root()->findFile<Sync::Local>(L"docs/new");
    EXPECT_TRUE(file->isDirectory());
    EXPECT_FALSE(file->remote()->exists()) << "the engine creates it on the server";

    const auto calls = w.localUpdater->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, UnixPath(L"docs/new"));
    EXPECT_EQ(calls[0].flags, Sync::UpdateEntry);

    const auto records = w.progress();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, Sync::ACTION_TYPE_CREATE);
    EXPECT_EQ(records[0].status, Sync::ACTION_STATUS_REFRESH);
    EXPECT_EQ(records[0].direction, Sync::UP_TO_DATE);
    // The record points to the same File object the list holds, not to a copy. The paths come in
    // two forms: relative to the drive, and the full path inside the cache folder as the local
    // storage builds it.
    EXPECT_EQ(records[0].file, file);
    EXPECT_EQ(records[0].localFilePath, L"docs/new");
    EXPECT_EQ(records[0].localFullFilePath, w.local->ToStoragePath(L"docs/new"));
    EXPECT_FALSE(records[0].startTime.isNull());
}

TEST_F(CachedStorageTest, CreateDirectoryWithoutATimeTakesTheServersClock)
{
    // The fake server's clock is set to an unusual value, so T(777) on the new folder can only
    // have come from there and not from the machine's own clock.
    w.remote->setNow(T(777));
    w.storage->CreateDirectoryW(L"stamped", Timestamp());
    EXPECT_EQ(w.fileList->root()->findFile<Sync::Local>(L"stamped")->local()->modified(), T(777));
}

TEST_F(CachedStorageTest, CreateDirectoryRefusesExistingAndOrphanPaths)
{
    // A folder, a cached file and an uncached file each block the name. The last has nothing on
    // disk, so the check has to consult the file list; looking in the cache alone would let the
    // folder be created over it.
    for (const wchar_t* path : {L"docs", L"docs/cached.txt", L"docs/remote.txt"}) {
        const auto error = raised<Sync::EStorage::Exists>([&] { w.storage->CreateDirectoryW(path, T(1)); });
        EXPECT_PRED2(describes, error.description, L"CachedStorage::nonExistingFile") << path;
    }
    // The parent folder does not exist, which is a different error from a name already taken. The
    // returned error is dropped: raised() itself fails the test when nothing is thrown.
    raised<Sync::EStorage::NotExists>([&] { w.storage->CreateDirectoryW(L"nowhere/new", T(1)); });
    // None of the four refused calls may leave a report or a record behind.
    EXPECT_TRUE(w.localUpdater->calls().empty());
    EXPECT_TRUE(w.progress().empty());
}

// ---- Delete ----

TEST_F(CachedStorageTest, DeleteRemovesTheCacheCopyAndMarksTheStateDeleted)
{
    w.remote->setNow(T(900));
    // Gives the File an earlier failure, so that the zero checked below shows the deletion resets
    // the count.
    cached->addFailure();
    // The time passed in is T(1), yet the State is stamped T(900): the deletion takes the server's
    // clock and not the caller's argument.
    w.storage->DeleteFileObject(L"docs/cached.txt", T(1));
    EXPECT_FALSE(w.inCache(L"docs/cached.txt"));
    EXPECT_EQ(cached->local()->deleted(), T(900));
    EXPECT_EQ(cached->failureCount(), 0u);
    EXPECT_TRUE(cached->remote()->exists()) << "the engine deletes it on the server";
    EXPECT_FALSE(w.storage->FileObjectExists(L"docs/cached.txt"));

    const auto records = w.progress();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, Sync::ACTION_TYPE_DELETE);
    EXPECT_EQ(records[0].localFilePath, L"docs/cached.txt") << "built while the path still existed";

    // Never cached: still marked deleted.
    w.storage->DeleteFileObject(L"docs/remote.txt", Timestamp());
    EXPECT_EQ(remoteOnly->local()->deleted(), T(900));
}

TEST_F(CachedStorageTest, DeleteOfAFolderNeedsItEmpty)
{
    // The folder still holds three live files. The refusal has to come before the cache is
    // touched, or the cached file would be lost although the call failed.
    const auto error = raised<Sync::EStorage::NotEmpty>([&] { w.storage->DeleteFileObject(L"docs", Timestamp()); });
    EXPECT_PRED2(describes, error.description, L"CachedStorage::DeleteFileObject");
    EXPECT_TRUE(w.inCache(L"docs/cached.txt"));

    // Children deleted through the drive no longer hold the folder, though their Files remain
    // until the engine has synchronised the deletion.
    for (const wchar_t* path : {L"docs/cached.txt", L"docs/remote.txt", L"docs/partial.bin"})
        w.storage->DeleteFileObject(path, Timestamp());
    // Makes sure the case is the intended one: hasNoLiveChild() still answers false for this
    // folder. The deletion that follows must succeed all the same, so the storage cannot rely on
    // that answer alone.
    ASSERT_FALSE(docs->local()->hasNoLiveChild());
    w.storage->DeleteFileObject(L"docs", Timestamp());
    EXPECT_FALSE(w.inCache(L"docs"));
    EXPECT_TRUE(docs->local()->isDeleted());
    EXPECT_EQ(names(L""), std::vector<std::wstring>{});
}

// ---- Move ----

TEST_F(CachedStorageTest, MoveToAFreeNameMovesCacheCopyAndState)
{
    // As with deletion, an earlier failure is planted to show that a successful move resets the
    // count.
    cached->addFailure();
    w.storage->MoveFileObject(L"docs/cached.txt", L"moved.txt", false, Timestamp(), Timestamp());
    EXPECT_FALSE(w.inCache(L"docs/cached.txt"));
    EXPECT_EQ(w.cacheBytes(L"moved.txt"), "cached bytes");
    // Compares pointers: the same File object is found under the new path. A move to a free name
    // keeps the File and its history instead of deleting one and creating another.
    EXPECT_EQ(w.fileList->root()->findFile<Sync::Local>(L"moved.txt"), cached);
    EXPECT_EQ(cached->failureCount(), 0u);
    const auto records = w.progress();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, Sync::ACTION_TYPE_MOVE);
    // The record carries the path the file had before the move, even though it is read after the
    // move is done.
    EXPECT_EQ(records[0].localFilePath, L"docs/cached.txt");

    // Not in the cache: it moves in the file list only.
    w.storage->MoveFileObject(L"docs/remote.txt", L"docs/r2.txt", false, Timestamp(), Timestamp());
    EXPECT_EQ(remoteOnly->localPath(), UnixPath(L"docs/r2.txt"));
}

TEST_F(CachedStorageTest, ChangingOnlyLetterCaseNeverCountsAsReplacing)
{
    // Replacing is not allowed in this call, so if the file were taken for an obstacle to its own
    // new name, the move would fail with Exists. The single progress record also shows the plain
    // move, since replacing a file sends two.
    w.storage->MoveFileObject(L"docs/cached.txt", L"docs/CACHED.txt", false, Timestamp(), Timestamp());
    EXPECT_EQ(cached->localPath(), UnixPath(L"docs/CACHED.txt"));
    EXPECT_EQ(w.cacheBytes(L"docs/CACHED.txt"), "cached bytes");
    EXPECT_EQ(w.progress().size(), 1u);
}

TEST_F(CachedStorageTest, MoveOntoAnExistingFileHandsTheContentOver)
{
    // The replaced File takes the moved content and carries it to the server; the moved File is
    // marked deleted. Content the cache does not hold yet is downloaded first, so that the move
    // never leaves it nowhere.
    const auto savedPoll = Sync::CachedStorage::CachedFile::pollInterval();
    // The interval is shared by all cached files, not held per object. A short one keeps the cases
    // that wait for a download quick.
    Sync::CachedStorage::CachedFile::setPollInterval(std::chrono::milliseconds(5));
    // Puts the shared interval back however the test is left, including the early return of a
    // failed ASSERT, so later tests do not run with the short one.
    auto restorePoll = KoviUtils::MakeGuard([&] { Sync::CachedStorage::CachedFile::setPollInterval(savedPoll); });
    struct Case {
        const char* name;
        CacheCopy source;
        CacheCopy destination;
        bool replace;
        // Deleted through the drive first: its File stays until the engine carries the deletion.
        bool destinationDeleted;
    };
    // The first four replace a live file with different parts of the content in the cache, the
    // next two must be refused, and the last needs no permission to replace because its
    // destination was deleted beforehand.
    const Case cases[] = {
        {"cached over uncached", CacheCopy::Full, CacheCopy::None, true, false},
        {"uncached over cached", CacheCopy::None, CacheCopy::Full, true, false},
        {"placeholder over cached", CacheCopy::Placeholder, CacheCopy::Full, true, false},
        {"uncached over placeholder", CacheCopy::None, CacheCopy::Placeholder, true, false},
        {"cached, no replace", CacheCopy::Full, CacheCopy::None, false, false},
        {"uncached, no replace", CacheCopy::None, CacheCopy::Full, false, false},
        {"uncached onto a deleted file, no replace", CacheCopy::None, CacheCopy::Full, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works in a folder of its own, m0 to m6, so files left by one cannot affect the
        // next.
        const std::wstring folder = L"m" + std::to_wstring(n++);
        w.addFolder(folder);
        const UnixPath source(folder + L"/src.txt");
        const UnixPath destination(folder + L"/dst.txt");
        // This text and the replaced one are both 18 bytes long, so the size alone cannot show
        // which content the destination has. The comparison of the bytes does.
        const std::string moved = "the source's bytes";
        const FilePtr sourceFile = w.addFile(source, moved, c.source, 5);
        const FilePtr destinationFile = w.addFile(destination, "the replaced bytes", c.destination, 5);
        if (c.destinationDeleted)
            w.storage->DeleteFileObject(destination, Timestamp());
        // What the cache holds at the destination before the move, or an empty string when it
        // holds nothing, so the refused cases can check it is unchanged.
        const std::string before = w.inCache(destination) ? w.cacheBytes(destination) : std::string();
        // The counts of downloads and records run on through all cases, so each case measures from
        // its own starting point. They are read after the destination may have been deleted,
        // because that deletion sends a record too.
        const int downloads = w.sync->started.load();
        w.localUpdater->clearCalls();
        const std::size_t recordsBefore = w.progress().size();
        w.remote->setNow(T(950));

        // A live destination without permission to replace. A deleted one does not count as
        // existing and goes on to the successful path below, even with replace set to false.
        if (!c.replace && !c.destinationDeleted) {
            const auto error = raised<Sync::EStorage::Exists>(
                [&] { w.storage->MoveFileObject(source, destination, false, Timestamp(), Timestamp()); });
            EXPECT_PRED2(describes, error.description, L"CachedStorage::nonExistingFile");
            EXPECT_TRUE(w.storage->FileObjectExists(source));
            EXPECT_FALSE(sourceFile->local()->isDeleted());
            EXPECT_EQ(w.inCache(destination) ? w.cacheBytes(destination) : std::string(), before);
            // The refusal comes before any download starts, so an uncached source costs no
            // transfer for a move that cannot happen.
            EXPECT_EQ(w.sync->started.load(), downloads);
            continue;
        }

        w.storage->MoveFileObject(source, destination, c.replace, Timestamp(), Timestamp());
        // The drive shows the destination with the moved content, and no longer the source.
        EXPECT_FALSE(w.storage->FileObjectExists(source));
        EXPECT_EQ(w.cacheBytes(destination), moved);
        EXPECT_EQ(w.storage->GetFileProps(destination).size, moved.size());
        // The destination path still leads to the File that was there before. It keeps its
        // identity and takes over the content, while the source's File is the one marked deleted.
        EXPECT_EQ(w.fileList->root()->findFile<Sync::Local>(destination), destinationFile);
        EXPECT_TRUE(destinationFile->local()->isCached());
        // A source that is whole in the cache needs no download. An absent one and a placeholder
        // need exactly one each, since part of the content is not enough to hand over.
        EXPECT_EQ(w.sync->started.load() - downloads, c.source == CacheCopy::Full ? 0 : 1);
        // What the engine carries to the server: the replaced File's new content, the moved
        // File's deletion. Nothing was taken from the server meanwhile.
        EXPECT_EQ(destinationFile->modifySyncState(), Sync::LOCAL_TO_REMOTE);
        EXPECT_EQ(sourceFile->local()->deleted(), T(950));
        EXPECT_TRUE(sourceFile->local()->isDeleted());
        // The fake server still has both files with their old contents: the move changes only the
        // cache and the States and leaves the upload and the deletion to the engine.
        EXPECT_EQ(w.remote->content(source), moved);
        EXPECT_EQ(w.remote->content(destination), "the replaced bytes");

        const auto calls = w.localUpdater->calls();
        ASSERT_FALSE(calls.empty());
        // Only the last report is pinned down. It has to concern the destination, which has the
        // new content by then; others may come before it.
        EXPECT_EQ(calls.back().path, destination);
        EXPECT_EQ(calls.back().flags, 5);
        const auto records = w.progress();
        // Replacing sends two records, the moved File's first and the replaced File's second. A
        // plain move sends one.
        ASSERT_EQ(records.size(), recordsBefore + 2);
        EXPECT_EQ(records[recordsBefore].file, sourceFile);
        EXPECT_EQ(records[recordsBefore + 1].file, destinationFile);
    }

    // A download that fails refuses the move and leaves both files as they were.
    w.addFolder(L"fails");
    const FilePtr source = w.addFile(L"fails/src.txt", "never downloaded", CacheCopy::None);
    w.addFile(L"fails/dst.txt", "kept", CacheCopy::Full);
    // From here the fake service lets downloads fail. The source is not cached, so the move has to
    // wait for one and cannot complete.
    w.sync->failing = true;
    raised<Sync::EStorage::Critical>(
        [&] { w.storage->MoveFileObject(L"fails/src.txt", L"fails/dst.txt", true, Timestamp(), Timestamp()); });
    EXPECT_EQ(w.cacheBytes(L"fails/dst.txt"), "kept");
    EXPECT_TRUE(w.storage->FileObjectExists(L"fails/src.txt"));
    EXPECT_FALSE(source->local()->isDeleted());
}

TEST_F(CachedStorageTest, FoldersAreNeverMergedAndTheCacheStaysAsItWas)
{
    w.addFolder(L"other");
    w.addFile(L"other/inner.txt", "inner");
    w.addFile(L"plain.txt", "plain");
    struct Case {
        const wchar_t* source;
        const wchar_t* destination;
    };
    // A folder onto a folder, a file onto a folder and a folder onto a file. Replacing is allowed
    // in each call and still refused: a folder on either side is enough.
    for (const Case& c : {Case{L"docs", L"other"}, Case{L"plain.txt", L"other"}, Case{L"docs", L"plain.txt"}}) {
        const auto error = raised<Sync::EStorage::AccessDenied>(
            [&] { w.storage->MoveFileObject(c.source, c.destination, true, Timestamp(), Timestamp()); });
        EXPECT_PRED2(describes, error.description, L"Cannot merge directories") << c.source;
        // The error names both ends of the move, so a caller can tell the user which two paths
        // were in conflict.
        EXPECT_EQ(error.sourcePath, UnixPath(c.source));
        EXPECT_EQ(error.destPath, UnixPath(c.destination));
        EXPECT_TRUE(w.inCache(c.source)) << "refused before the cache copy moved";
    }
    EXPECT_EQ(w.cacheBytes(L"other/inner.txt"), "inner");
    EXPECT_EQ(w.cacheBytes(L"docs/cached.txt"), "cached bytes");
    EXPECT_FALSE(docs->local()->isDeleted());
    EXPECT_TRUE(w.progress().empty());
}

class CachedStorageLockTest : public CachedStorageTest {
protected:
    // The lock timings are shared by the whole process. They are saved and cut to a few
    // milliseconds here, because these tests run into a held lock on purpose and have to wait
    // until the attempt gives up; TearDown puts the old values back.
    void SetUp() override
    {
        CachedStorageTest::SetUp();
        saved_ = Sync::FileLock::timings();
        Sync::FileLockTimings quick;
        quick.readWait = std::chrono::milliseconds(50);
        quick.writeTries = 2;
        quick.writePause = std::chrono::milliseconds(10);
        quick.lastWriteWait = std::chrono::milliseconds(10);
        Sync::FileLock::setTimings(quick);
    }
    void TearDown() override { Sync::FileLock::setTimings(saved_); }

    // Holds a read lock on the File on another thread while the call runs.
    void whileReadLocked(const FilePtr& file, const std::function<void()>& call)
    {
        // Two flags for the two directions: held tells the caller that the lock is taken, done
        // tells the holder to let go. They are atomic because both threads use them without a
        // mutex.
        std::atomic<bool> held{false};
        std::atomic<bool> done{false};
        boost::thread holder([&] {
            auto lock = file->readLock();
            held = true;
            while (!done)
                boost::this_thread::sleep(boost::posix_time::milliseconds(1));
        });
        // The call must not start before the lock is really held; otherwise it could finish first
        // and the expected Locked error would not come.
        while (!held)
            boost::this_thread::yield();
        // The holder uses this function's local variables by reference, so it has to be stopped
        // and joined before an exception leaves the function. Setting done comes first, as the
        // join would otherwise wait forever.
        try {
            call();
        } catch (...) {
            done = true;
            holder.join();
            throw;
        }
        done = true;
        holder.join();
    }

    Sync::FileLockTimings saved_;
};

TEST_F(CachedStorageLockTest, MoveHoldsTheWriteLocksOfBothFiles)
{
    auto move = [&] { w.storage->MoveFileObject(L"docs/cached.txt", L"docs/remote.txt", true, Timestamp(), Timestamp()); };
    // Blocks the source first, then the destination. Either one alone must make the move give up,
    // and it must do so with the cache copy still in place and the source not deleted, so the next
    // round starts from the same state.
    for (const FilePtr& busy : {cached, remoteOnly}) {
        whileReadLocked(busy, [&] { EXPECT_THROW(move(), Sync::EFile::Locked); });
        EXPECT_TRUE(w.inCache(L"docs/cached.txt"));
        EXPECT_FALSE(cached->local()->isDeleted());
    }
    // The same move with nobody holding a lock. That it now succeeds shows the locks were the only
    // reason for the earlier errors.
    move();
    EXPECT_TRUE(cached->local()->isDeleted());
}

TEST_F(CachedStorageLockTest, SetFileTimesWaitsForTheFilesLock)
{
    whileReadLocked(cached, [&] { EXPECT_THROW(w.storage->SetFileTimes(L"docs/cached.txt", T(1), T(2)), Sync::EFile::Locked); });
    // The modification time is still the one the file was created with: the lock is taken before
    // anything is changed.
    EXPECT_EQ(cached->local()->modified(), T(100));
}

// ---- Free space ----

TEST_F(CachedStorageTest, FreeSpaceComesFromTheServerWhileOnline)
{
    using Answer = FakeSpaceService::Answer;
    std::uint64_t volumeTotal = 0;
    std::uint64_t volumeFree = 0;
    // The figures of the real volume under the cache, asked from the local storage, serve as the
    // reference for the cases that fall back to it.
    w.local->GetFreeSpace(volumeTotal, volumeFree);
    ASSERT_NE(volumeTotal, 0u);

    struct Case {
        const char* name;
        bool online;
        std::uint64_t storedTotal;
        std::vector<Answer> answers;
        int calls;
        bool fromVolume;
        std::uint64_t total;
        std::uint64_t free;
    };
    // The second figure of an answer is the space in use, and the free space is the difference:
    // 5000 and 1000 give 4000 free, and stored figures of 1000 and 400 give 600. An answer of
    // zeros leads to one more query, a failed query to the volume. In the volume cases the last
    // two columns are not compared.
    const Case cases[] = {
        {"stored figures", true, 1000, {}, 0, false, 1000, 600},
        {"asked once", true, 0, {{5000, 1000, false}}, 1, false, 5000, 4000},
        {"empty answer asked again", true, 0, {{0, 0, false}, {8000, 2000, false}}, 2, false, 8000, 6000},
        {"query fails", true, 0, {{0, 0, true}}, 1, true, 0, 0},
        {"second query fails", true, 0, {{0, 0, false}, {0, 0, true}}, 2, true, 0, 0},
        {"offline", false, 1000, {}, 0, true, 0, 0},
    };
    // All cases share one storage and one service, so the online flag, the stored figures, the
    // queued answers and the call count are set anew each time. Without that, figures stored by
    // one case could spare the next its query.
    for (const Case& c : cases) {
        w.storage->setOnline(c.online);
        w.space->clearSpaceFigures();
        if (c.storedTotal)
            w.space->setSpaceFigures(c.storedTotal, 400);
        w.space->answers.assign(c.answers.begin(), c.answers.end());
        w.space->standing = Answer{0, 0, true};
        w.space->calls = 0;
        // Both start at 1, a value no case expects, so an output the call leaves unwritten is
        // noticed.
        std::uint64_t total = 1;
        std::uint64_t free = 1;
        w.storage->GetFreeSpace(total, free);
        EXPECT_EQ(w.space->calls.load(), c.calls) << c.name;
        if (c.fromVolume) {
            EXPECT_EQ(total, volumeTotal) << c.name;
            // The volume's free space can change between two queries as other programs write to
            // the disk. It is therefore only checked to have been filled in, while the total is
            // compared exactly.
            EXPECT_NE(free, 1u) << c.name;
        } else {
            EXPECT_EQ(total, c.total) << c.name;
            EXPECT_EQ(free, c.free) << c.name;
        }
    }
}

// ---- Exclusion, forwarding, files ----

TEST_F(CachedStorageTest, ExcludedFilesSendNoProgress)
{
    // The pattern matches both names used below, so the move stays within excluded names.
    // Exclusion silences the progress records only: the folder is still created, shown, moved and
    // deleted on the drive.
    w.fileList->setExcluded(L".*\\.tmp");
    w.storage->CreateDirectoryW(L"build.tmp", T(1));
    EXPECT_TRUE(w.storage->FileObjectExists(L"build.tmp"));
    w.storage->MoveFileObject(L"build.tmp", L"out.tmp", false, Timestamp(), Timestamp());
    w.storage->DeleteFileObject(L"out.tmp", Timestamp());
    EXPECT_TRUE(w.progress().empty());
}

TEST_F(CachedStorageTest, ForwardsToTheRightStorage)
{
    // Location, type name and clock are the server's; full paths and the serial number are those
    // of the local cache.
    EXPECT_EQ(w.storage->GetLocation(), w.remote->location);
    EXPECT_EQ(w.storage->GetTypeName(), L"WebDAV");
    w.remote->setNow(T(4242));
    EXPECT_EQ(w.storage->GetCurrentTime(), T(4242));
    EXPECT_EQ(w.storage->ToStoragePath(L"docs/x"), w.local->ToStoragePath(L"docs/x"));
    EXPECT_EQ(w.storage->GetSerialNumber(), w.local->GetSerialNumber());
    EXPECT_NO_THROW(w.storage->Touch(L"docs/remote.txt"));
    EXPECT_EQ(w.storage->self(), w.storage);
}

TEST_F(CachedStorageTest, OpenFileObjectOnlyMakesTheFile)
{
    w.remote->setNow(T(31));
    // The path has no File behind it, and still nothing is raised: this call only builds the
    // object, and the existence of the file is not looked at here. No download is requested
    // either.
    auto file = w.storage->OpenFileObject(L"docs/nothing-here.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                          Sync::PosixReadOnlyNone, Timestamp(), Timestamp());
    ASSERT_TRUE(boost::dynamic_pointer_cast<Sync::CachedStorage::CachedFile>(file));
    EXPECT_EQ(file->GetNewModified(), T(31)) << "a null time becomes the server's time";
    EXPECT_EQ(file->GetStorage(), w.storage);
    EXPECT_EQ(file->shared_from_this(), file);
    EXPECT_EQ(w.sync->requests.load(), 0);
}

TEST_F(CachedStorageTest, OnlineFlagFlipsWhileTheDriveReads)
{
    std::atomic<bool> stop{false};
    boost::thread flipper([&] {
        while (!stop)
            w.storage->setOnline(!w.storage->isOnline());
    });
    // Each read sees one state or the other: the cached file always, the uncached one only while
    // online. Reads go on until both answers for the uncached file have come, or a few seconds.
    int shown = 0;
    int hidden = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((shown == 0 || hidden == 0) && std::chrono::steady_clock::now() < deadline) {
        // The cached file must be found whichever way the flag stands at that moment, so a flip in
        // the middle of the lookup must not hide it.
        EXPECT_TRUE(w.storage->FileObjectExists(L"docs/cached.txt"));
        // Either outcome is right for the uncached file, but nothing in between: it is shown with
        // its full size of 17, or refused as not cached. An error of another kind would escape and
        // fail the test.
        try {
            EXPECT_EQ(w.storage->GetFileProps(L"docs/remote.txt").size, 17u);
            ++shown;
        } catch (const Sync::EStorage::NotExists& error) {
            EXPECT_PRED2(describes, error.description, L"Not cached");
            ++hidden;
        }
    }
    // The flipping thread ends only when it sees this flag, so it must be set before the join. The
    // counts checked afterwards show that both states were really met.
    stop = true;
    flipper.join();
    EXPECT_GT(shown, 0);
    EXPECT_GT(hidden, 0);
}

TEST_F(CachedStorageTest, CacheChecksFollowAStateThatChangesMeanwhile)
{
    // Offline, the drive shows a file only while its cache copy has the State's size. Another
    // thread changes that size meanwhile, as a download or a re-read of the cache does, while the
    // drive asks the storage and the cached file asks at its open.
    w.storage->setOnline(false);
    std::atomic<bool> stop{false};
    boost::thread changer([&] {
        // Waits for the readers in one wait rather than pausing a whole try interval.
        Sync::FileLock::WaitingWrites waiting;
        // Alternates between 13 and 12, starting at 13. The cache copy has 12 bytes, so at 13 the
        // sizes differ and the file is hidden, and at 12 they agree and it is shown again.
        for (std::uint64_t size = 13; !stop; size = size == 12 ? 13 : 12)
            cached->local()->setSize(size);
    });
    int shown = 0;
    int hidden = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((shown == 0 || hidden == 0) && std::chrono::steady_clock::now() < deadline) {
        // The size can change between this question and the opening below, so the two answers need
        // not agree. Only the first is counted.
        if (w.storage->FileObjectExists(L"docs/cached.txt"))
            ++shown;
        else
            ++hidden;
        auto file = w.storage->OpenFileObject(L"docs/cached.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                              Sync::PosixReadOnlyNone, T(1), Timestamp());
        // The open makes its own check. It either succeeds, and the file is closed at once, or
        // raises the "Not cached" error; both are accepted because the State may change at any
        // point in between.
        try {
            file->Open();
            file->Close();
        } catch (const Sync::EStorage::NotExists& error) {
            EXPECT_PRED2(describes, error.description, L"Not cached");
        }
    }
    stop = true;
    changer.join();
    EXPECT_GT(shown, 0);
    EXPECT_GT(hidden, 0);
}

} // namespace

namespace {

// The engine's stand-ins must keep the engine's contracts, or the tests above prove little.
class EngineFakesTest : public ::testing::Test {
protected:
    EngineWorld w;
};

TEST_F(EngineFakesTest, DownloadFileAnswersAsTheEngineDoes)
{
    // The file has 307200 bytes and the download is held at 102400, so the task is certainly
    // unfinished when the second request comes.
    const std::string content(300 * 1024, 'k');
    auto file = w.addFile(L"big.bin", content, CacheCopy::None);
    w.sync->holdAt(100 * 1024);
    w.sync->stepSize = [](std::uint64_t, std::uint64_t) { return std::size_t(40 * 1024); };

    Platform::FakeTickClock clock(1000);
    // True means that this call started a task, false that none was needed. It does not say
    // whether the download succeeds.
    EXPECT_TRUE(w.sync->downloadFile(file));
    // The running task serves early readers through the File's transfer file.
    while (w.sync->finished == 0 && !file->transferFile())
        boost::this_thread::yield();
    ASSERT_TRUE(file->transferFile());
    clock.set(1500);
    EXPECT_FALSE(w.sync->downloadFile(file)) << "already running";
    // The refused request still counts: it moves the time of the last request from 1000 to 1500
    // although no new task starts.
    EXPECT_EQ(w.sync->lastRequest(file), 1500u);

    // The held task has to be released before it is joined, or the join would never return.
    w.sync->release();
    w.sync->joinAll();
    EXPECT_FALSE(file->transferFile());
    EXPECT_TRUE(file->local()->isCached());
    EXPECT_EQ(w.cacheBytes(L"big.bin"), content);
    EXPECT_FALSE(w.sync->downloadFile(file)) << "already cached";
    EXPECT_EQ(w.sync->started.load(), 1);

    // A deleted State turns the request into an error, even though the content was downloaded a
    // moment ago.
    file->local()->setDeleted(T(5));
    EXPECT_THROW(w.sync->downloadFile(file), Sync::EStorage::NotExists);
}

TEST_F(EngineFakesTest, AFailedDownloadIsRecordedAndForgottenAfterFiveSeconds)
{
    auto file = w.addFile(L"f.bin", "content", CacheCopy::None);
    // A clock set by hand makes the ages exact without real waiting. The first failure falls at
    // 10000.
    Platform::FakeTickClock clock(10000);
    w.sync->failing = true;
    EXPECT_TRUE(w.sync->downloadFile(file));
    w.sync->joinAll();
    EXPECT_EQ(file->failureCount(), 1u);

    // The first failure is now 4000 ms old, under the five seconds, so the new one is added to it
    // and the count becomes 2.
    clock.set(14000);
    EXPECT_TRUE(w.sync->downloadFile(file));
    w.sync->joinAll();
    EXPECT_EQ(file->failureCount(), 2u) << "a recent failure is kept";

    // The first failure is 5000 ms old now. This time the download is allowed to succeed, and
    // afterwards the count is zero and the file is cached.
    clock.set(15000);
    w.sync->failing = false;
    EXPECT_TRUE(w.sync->downloadFile(file));
    w.sync->joinAll();
    EXPECT_EQ(file->failureCount(), 0u);
    EXPECT_TRUE(file->local()->isCached());
}

TEST_F(EngineFakesTest, CancelInterruptsTheTaskAndDelaysRetries)
{
    auto file = w.addFile(L"f.bin", std::string(1000, 'c'), CacheCopy::None);
    // Stops the task after 10 of its 1000 bytes, so the cancellation is sure to meet a running
    // download and not a finished one.
    w.sync->holdAt(10);
    ASSERT_TRUE(w.sync->downloadFile(file));
    // Cancel first, release second: the task finds the cancellation when it goes on. In the other
    // order it could finish the download before being cancelled.
    w.sync->cancelSync(file);
    w.sync->release();
    w.sync->joinAll();
    EXPECT_FALSE(w.sync->running(file));
    EXPECT_FALSE(file->local()->isCached());
    // The wait before another try is kept on the File itself, so it outlives the cancelled task.
    EXPECT_EQ(file->minRetryWait(), Sync::SynchronizationService::CancelledRetryWait);
}

} // namespace
