#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Local/tests/LocalStorageFixture.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "Platform/Win32/Strings.h"

namespace {

namespace fs = std::filesystem;
namespace EStorage = Sync::EStorage;
using KoviTest::LocalStorageTest;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;
using Sync::SymLinkStorage;
using Link = SymLinkStorage::SymbolicLink;
using LinkPtr = SymLinkStorage::SymbolicLinkPtr;

WindowsPath local(const fs::path& path)
{
    return WindowsPath(Platform::Utf8ToWide(path.string()));
}

std::string utf8(const std::wstring& text)
{
    return Platform::WideToUtf8(text);
}

// The type of the storage failure the call raised ("none" when it raised nothing), with its
// description.
struct Raised {
    std::string type;
    std::wstring description;
};

Raised raisedBy(const std::function<void()>& call)
{
    try {
        call();
    } catch (const EStorage::NotExists& e) {
        return {"NotExists", e.description};
    } catch (const EStorage::NotDirectory& e) {
        return {"NotDirectory", e.description};
    } catch (const EStorage::Exists& e) {
        return {"Exists", e.description};
    } catch (const EStorage::AccessDenied& e) {
        return {"AccessDenied", e.description};
    } catch (const EStorage::ModifiedTime& e) {
        return {"ModifiedTime", e.description};
    } catch (const EStorage::Exception& e) {
        return {"other storage error", e.description};
    }
    return {"none", L""};
}

// ---- Records ----------------------------------------------------------------------------------

TEST(SymLinkRecord, MapsElementWiseBothWays)
{
    const LinkPtr docs = Link::New(UnixPath(L"a"), WindowsPath(L"/home/u/A"));
    const LinkPtr drive = Link::New(UnixPath(L"Drive"), WindowsPath(L"/"));

    struct Case {
        LinkPtr link;
        const wchar_t* remote;
        const wchar_t* local;
    };
    const std::vector<Case> cases = {
        {docs, L"a", L"/home/u/A"},
        {docs, L"a/x/y", L"/home/u/A/x/y"},
        // The folder's name recurring deeper is an ordinary element.
        {docs, L"a/a/A", L"/home/u/A/a/A"},
        // A pair on a whole volume root: two elements below it.
        {drive, L"Drive/x/y", L"/x/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.remote));
        EXPECT_EQ(c.link->resolve(UnixPath(c.remote)).string(), c.local);
        EXPECT_EQ(c.link->resolve(WindowsPath(c.local)).string(), c.remote);
    }

    struct Refused {
        std::function<void()> call;
        std::string type;
    };
    const std::vector<Refused> refused = {
        // "a" is not an ancestor of "ab": a text search would have matched it.
        {[&] { docs->resolve(UnixPath(L"ab/x")); }, "NotExists"},
        {[&] { docs->resolve(UnixPath(L"b")); }, "NotExists"},
        // Local folders differ by letter case on Linux.
        {[&] { docs->resolve(WindowsPath(L"/home/u/a/x")); }, "NotExists"},
        {[&] { docs->resolve(WindowsPath(L"/home/u/AB")); }, "NotExists"},
        // A remote ".." would reach any folder on disk.
        {[&] { docs->resolve(UnixPath(L"a/../../etc")); }, "AccessDenied"},
        // "x:y" would lose its "x:" as a remote path; ".." would climb.
        {[&] { docs->resolve(WindowsPath(L"/home/u/A/x:y")); }, "NotExists"},
        {[&] { docs->resolve(WindowsPath(L"/home/u/A/../B")); }, "NotExists"},
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(raisedBy(refused[i].call).type, refused[i].type);
    }
}

TEST(SymLinkRecord, TestsFollowTheRemoteFolder)
{
    const LinkPtr link = Link::New(UnixPath(L"a/b"), WindowsPath(L"/home/u/B/./x/.."));
    EXPECT_EQ(link->localPath().string(), L"/home/u/B");

    EXPECT_TRUE(link->isRemoteRoot(UnixPath(L"a/b")));
    EXPECT_TRUE(link->isRemoteChildOf(UnixPath(L"a")));
    EXPECT_FALSE(link->isRemoteChildOf(UnixPath(L"")));
    EXPECT_TRUE(link->liesWithin(UnixPath(L"a")));
    EXPECT_FALSE(link->liesWithin(UnixPath(L"a/b/c")));
    EXPECT_TRUE(link->containsRemote(UnixPath(L"a/b/c")));
    EXPECT_FALSE(link->containsRemote(UnixPath(L"a/bc")));
    EXPECT_TRUE(link->containsLocal(WindowsPath(L"/home/u/B/c")));

    link->setRemotePath(UnixPath(L"z/b"));
    EXPECT_FALSE(link->containsRemote(UnixPath(L"a/b/c")));
    EXPECT_EQ(link->resolve(UnixPath(L"z/b/c")).string(), L"/home/u/B/c");
}

// ---- Storage ----------------------------------------------------------------------------------

class SymLinkStorageTest : public LocalStorageTest {
protected:
    void SetUp() override
    {
        LocalStorageTest::SetUp();
        storage_.reset();
        fs::create_directories(home());
        links = boost::make_shared<SymLinkStorage>(local(store()));
        // No desktop trash here: recycling goes to the store's own recycle folder.
        links->setRecycleHelperPath(Platform::Utf8ToWide((folder_.path() / "no-such-helper").string()));
        links->symbolicLinkRemoved.connect([this](LinkPtr link) { removed.push_back(link); });
        links->symbolicLinkMoved.connect([this](LinkPtr link) { moved.push_back(link); });
    }

    void TearDown() override
    {
        links.reset();
        LocalStorageTest::TearDown();
    }

    fs::path home() const { return folder_.path() / "home"; }

    // A pair over a folder below home(), created when missing.
    LinkPtr addPair(const std::wstring& remote, const fs::path& folder)
    {
        fs::create_directories(folder);
        const LinkPtr link = Link::New(UnixPath(remote), local(folder));
        links->AddSymbolicLink(link);
        return link;
    }

    std::wstring mapped(const std::wstring& remote) { return links->ToCachePath(UnixPath(remote)).string(); }

    Sync::Storage::Listing listing(const std::wstring& remote)
    {
        Sync::Storage::Listing result;
        links->GetFileProps(UnixPath(remote), result);
        return result;
    }

    boost::shared_ptr<SymLinkStorage> links;
    std::vector<LinkPtr> removed;
    std::vector<LinkPtr> moved;
};

TEST_F(SymLinkStorageTest, MapsNestedPairsAndTheOwnerRuleBothWays)
{
    const LinkPtr outer = addPair(L"a", home() / "A");
    const LinkPtr inner = addPair(L"a/b", home() / "B");
    // The second pair's folder lies inside the first one's: /c/inner/x would be the same file as
    // /d/x, so it belongs to neither pair.
    const LinkPtr first = addPair(L"c", home() / "C");
    const LinkPtr nested = addPair(L"d", home() / "C" / "inner");

    struct Case {
        const wchar_t* remote;
        fs::path local;
        LinkPtr owner;
    };
    const std::vector<Case> cases = {
        {L"a", home() / "A", outer},
        {L"a/c/f.txt", home() / "A" / "c" / "f.txt", outer},
        {L"a/b", home() / "B", inner},
        {L"a/b/x", home() / "B" / "x", inner},
        {L"c/y", home() / "C" / "y", first},
        {L"c/inner/x", cache() / "c" / "inner" / "x", nullptr},
        {L"d/x", home() / "C" / "inner" / "x", nested},
        {L"ab/x", cache() / "ab" / "x", nullptr},
        {L"", cache(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.remote));
        EXPECT_EQ(mapped(c.remote), local(c.local).string());
        EXPECT_EQ(links->findSymbolicLink(UnixPath(c.remote)), c.owner);
    }

    struct Back {
        fs::path local;
        const wchar_t* remote;  // nullptr: "Not a symbolic path"
    };
    const std::vector<Back> back = {
        {home() / "A" / "f.txt", L"a/f.txt"},
        {home() / "B" / "x" / "y", L"a/b/x/y"},
        {home() / "C" / "inner" / "x", L"d/x"},
        {cache() / "z" / "y", L"z/y"},
        // A pair's own folder has no remote path of its own.
        {home() / "A", nullptr},
        {home() / "a" / "f.txt", nullptr},
        {home() / "Other" / "f.txt", nullptr},
    };
    for (const Back& b : back) {
        SCOPED_TRACE(b.local.string());
        if (b.remote) {
            EXPECT_EQ(links->GetRelativePath(local(b.local)), b.remote);
        } else {
            const Raised raised = raisedBy([&] { links->GetRelativePath(local(b.local)); });
            EXPECT_EQ(raised.type, "NotExists");
            EXPECT_NE(raised.description.find(L"Not a symbolic path"), std::wstring::npos);
        }
    }
}

TEST_F(SymLinkStorageTest, APairNeverReachesIntoTheStore)
{
    // The folder holding the store: its "store" sub-folder must stay out of reach.
    addPair(L"e", folder_.path());
    const Raised raised = raisedBy([&] { links->ToCachePath(UnixPath(L"e/store/root/x")); });
    EXPECT_EQ(raised.type, "AccessDenied");
    EXPECT_EQ(raised.description, L"In localRoot");
    EXPECT_EQ(listing(L"e").count(L"store"), 0u);
}

TEST_F(SymLinkStorageTest, ListingsMergePairRootsAndMirrorFoldersInTheCache)
{
    fs::create_directories(cache() / "docs" / "old");
    const LinkPtr project = addPair(L"docs/proj", home() / "Proj");
    writeFile(home() / "Proj" / "f.txt");
    writeFile(home() / "Proj" / "sub" / "g.txt");
    setModified(home() / "Proj" / "sub", 1500000000);
    // What the cache may hold from before: a stray file and a folder the pair no longer has.
    writeFile(cache() / "docs" / "proj" / "stale.txt");
    fs::create_directories(cache() / "docs" / "proj" / "gone");

    const Sync::Storage::Listing docs = listing(L"docs");
    ASSERT_EQ(docs.count(L"proj"), 1u);
    EXPECT_TRUE(docs.at(L"proj").linkRoot);
    EXPECT_TRUE(docs.at(L"proj").directory);
    EXPECT_EQ(docs.count(L"old"), 1u);
    EXPECT_TRUE(links->GetFileProps(UnixPath(L"docs/proj")).linkRoot);
    EXPECT_FALSE(links->GetFileProps(UnixPath(L"docs/proj/sub")).linkRoot);

    const Sync::Storage::Listing proj = listing(L"docs/proj");
    EXPECT_EQ(proj.size(), 2u);
    EXPECT_EQ(proj.count(L"f.txt"), 1u);
    EXPECT_EQ(proj.count(L"sub"), 1u);

    // The cache's copy holds the folders, with their times, and no file.
    EXPECT_TRUE(fs::is_directory(cache() / "docs" / "proj" / "sub"));
    EXPECT_EQ(modifiedOnDisk(cache() / "docs" / "proj" / "sub"), 1500000000);
    EXPECT_FALSE(fs::exists(cache() / "docs" / "proj" / "f.txt"));
    EXPECT_FALSE(fs::exists(cache() / "docs" / "proj" / "stale.txt"));
    EXPECT_FALSE(fs::exists(cache() / "docs" / "proj" / "gone"));

    // A file replacing a folder inside the pair: the copy drops the folder.
    fs::remove_all(home() / "Proj" / "sub");
    writeFile(home() / "Proj" / "sub");
    EXPECT_FALSE(links->GetFileProps(UnixPath(L"docs/proj/sub")).directory);
    EXPECT_FALSE(fs::exists(cache() / "docs" / "proj" / "sub"));
}

TEST_F(SymLinkStorageTest, PairFoldersInsideAListedFolderFollowTheirRemoteFolders)
{
    addPair(L"a", home() / "A");
    // Lies in A's folder, but is another remote folder's content.
    addPair(L"x", home() / "A" / "Hidden");
    // Lies in A's folder at its natural place: listed as the pair it is, on the first listing.
    addPair(L"a/b", home() / "A" / "b");
    writeFile(home() / "A" / "plain.txt");

    const Sync::Storage::Listing children = listing(L"a");
    EXPECT_EQ(children.count(L"Hidden"), 0u);
    ASSERT_EQ(children.count(L"b"), 1u);
    EXPECT_TRUE(children.at(L"b").linkRoot);
    EXPECT_EQ(children.count(L"plain.txt"), 1u);
    const Sync::Storage::Listing root = listing(L"");
    EXPECT_EQ(root.count(L"a"), 1u);
    EXPECT_EQ(root.count(L"x"), 1u);
}

TEST_F(SymLinkStorageTest, AddRefusesBadPairsAndLeavesTheTable)
{
    const LinkPtr existing = addPair(L"p", home() / "P");
    writeFile(home() / "file");
    struct Case {
        const char* name;
        LinkPtr link;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"same remote folder", Link::New(UnixPath(L"p"), local(home() / "Q")), "Exists"},
        {"missing folder", Link::New(UnixPath(L"q"), local(home() / "missing")), "NotExists"},
        {"file", Link::New(UnixPath(L"r"), local(home() / "file")), "NotDirectory"},
    };
    fs::create_directories(home() / "Q");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raisedBy([&] { links->AddSymbolicLink(c.link); }).type, c.type);
        EXPECT_EQ(links->symbolicLinks(), std::vector<LinkPtr>{existing});
    }
    links->AddSymbolicLink(nullptr);
    EXPECT_EQ(links->symbolicLinks().size(), 1u);
}

TEST_F(SymLinkStorageTest, AddAndRemoveClearTheCachedFilesOfThePairTree)
{
    writeFile(cache() / "p" / "cached.txt");
    writeFile(cache() / "p" / "sub" / "deep.txt");
    const LinkPtr pair = addPair(L"p", home() / "P");
    EXPECT_FALSE(fs::exists(cache() / "p" / "cached.txt"));
    EXPECT_FALSE(fs::exists(cache() / "p" / "sub" / "deep.txt"));
    EXPECT_TRUE(fs::is_directory(cache() / "p" / "sub"));

    // A file that reached the copy while the pair was registered goes with the pair.
    writeFile(cache() / "p" / "sub" / "late.txt");
    links->RemoveSymbolicLink(pair);
    EXPECT_FALSE(fs::exists(cache() / "p" / "sub" / "late.txt"));
    EXPECT_EQ(removed, std::vector<LinkPtr>{pair});
    links->RemoveSymbolicLink(pair);
    EXPECT_EQ(removed.size(), 1u);
}

TEST_F(SymLinkStorageTest, MovesReBaseThePairsBelowTheMovedFolder)
{
    fs::create_directories(cache() / "a");
    const LinkPtr below = addPair(L"a/b", home() / "B");
    const LinkPtr similar = addPair(L"ab/c", home() / "C");
    writeFile(home() / "B" / "f.txt");

    links->MoveFileObject(UnixPath(L"a"), UnixPath(L"z"), false, Timestamp(), Timestamp());
    EXPECT_EQ(below->remotePath().string(), L"z/b");
    EXPECT_EQ(similar->remotePath().string(), L"ab/c");
    EXPECT_EQ(moved, std::vector<LinkPtr>{below});
    EXPECT_EQ(mapped(L"z/b/f.txt"), local(home() / "B" / "f.txt").string());

    // Moving the pair's root moves only its remote folder: the user's folder stays put.
    moved.clear();
    links->MoveFileObject(UnixPath(L"z/b"), UnixPath(L"q"), false, Timestamp(), Timestamp());
    EXPECT_EQ(below->remotePath().string(), L"q");
    EXPECT_EQ(moved, std::vector<LinkPtr>{below});
    EXPECT_TRUE(fs::exists(home() / "B" / "f.txt"));
    EXPECT_EQ(listing(L"").count(L"q"), 1u);
    EXPECT_TRUE(removed.empty());
}

TEST_F(SymLinkStorageTest, DeletingAPairsRemoteRootUnregistersItAndKeepsTheFolder)
{
    const LinkPtr pair = addPair(L"p", home() / "P");
    writeFile(home() / "P" / "keep.txt");
    EXPECT_FALSE(links->DeleteFileHelper(UnixPath(L"p"), UnixPath(L"p"), true, true));
    EXPECT_EQ(removed, std::vector<LinkPtr>{pair});
    EXPECT_TRUE(links->symbolicLinks().empty());
    EXPECT_TRUE(fs::exists(home() / "P" / "keep.txt"));

    // A deletion of a remote folder holding a pair's root: the pair goes the same way and the
    // user's files stay where they are.
    fs::create_directories(cache() / "t");
    const LinkPtr inside = addPair(L"t/in", home() / "In");
    writeFile(home() / "In" / "mine.txt");
    links->DeleteFileObject(UnixPath(L"t"), Timestamp());
    EXPECT_FALSE(fs::exists(cache() / "t"));
    EXPECT_TRUE(fs::exists(home() / "In" / "mine.txt"));
    EXPECT_EQ(removed.back(), inside);
    EXPECT_TRUE(links->symbolicLinks().empty());
}

// However a deletion reaches a pair's remote root (the root itself, or a folder holding it), the
// pair goes and the user's folder keeps its files: a walk through the merged tree would empty the
// folder into the recycle folder, and a recycled folder would leave the pair over nothing.
TEST_F(SymLinkStorageTest, DeletionsReachingAPairRootKeepTheUsersFiles)
{
    using Delete = std::function<void(SymLinkStorage&, const UnixPath&, const Timestamp&)>;
    const Delete plain = [](SymLinkStorage& s, const UnixPath& p, const Timestamp& t) { s.DeleteFileObject(p, t); };
    const Delete safe = [](SymLinkStorage& s, const UnixPath& p, const Timestamp& t) { s.SafeDeleteFileObject(p, t); };
    struct Case {
        const char* name;
        const wchar_t* deleted;
        Delete call;
    };
    const std::vector<Case> cases = {
        {"root", L"t/in", plain},
        {"root, recycled", L"t/in", safe},
        {"holder, recycled", L"t", safe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(cache() / "t");
        removed.clear();
        const LinkPtr pair = addPair(L"t/in", home() / "In");
        writeFile(home() / "In" / "mine.txt", "mine");
        setModified(home() / "In", 1500000000);

        // A deletion refused for a later change leaves the pair where it is.
        EXPECT_EQ(raisedBy([&] { c.call(*links, UnixPath(c.deleted), KoviTest::timeFromUnix(1400000000)); }).type,
                  "ModifiedTime");
        EXPECT_EQ(links->symbolicLinks(), std::vector<LinkPtr>{pair});

        c.call(*links, UnixPath(c.deleted), Timestamp());
        EXPECT_EQ(removed, std::vector<LinkPtr>{pair});
        EXPECT_TRUE(links->symbolicLinks().empty());
        EXPECT_EQ(KoviTest::readBytes(home() / "In" / "mine.txt"), "mine");
        EXPECT_FALSE(fs::exists(cache() / "t" / "in"));
    }
}

TEST_F(SymLinkStorageTest, DeletionsInsideAPairGoToTheRecycleFolder)
{
    addPair(L"p", home() / "P");
    writeFile(home() / "P" / "doc.txt", "mine");
    links->DeleteFileObject(UnixPath(L"p/doc.txt"), Timestamp());
    EXPECT_FALSE(fs::exists(home() / "P" / "doc.txt"));
    EXPECT_EQ(KoviTest::readBytes(store() / "recycle" / "doc.txt"), "mine");
}

TEST_F(SymLinkStorageTest, ListingFailsWhenAPairFolderIsGone)
{
    fs::create_directories(cache() / "a");
    addPair(L"a/p", home() / "P");
    listing(L"a");
    ASSERT_TRUE(fs::is_directory(cache() / "a" / "p"));
    fs::remove_all(home() / "P");
    EXPECT_EQ(raisedBy([&] { listing(L"a"); }).type, "NotExists");
    EXPECT_FALSE(fs::exists(cache() / "a" / "p"));
}

// A failed look names the entry by its storage path, in the cache's own tree and in a pair's
// folder alike: the engine reads the entry again at that path, on both sides. Named by its place
// on disk, the entry was read again at a storage path that leads nowhere, and the server was
// asked about the folders of the user's disk.
TEST_F(SymLinkStorageTest, AFailedLookNamesTheEntryByItsStoragePath)
{
    addPair(L"p", home() / "P");
    writeFile(home() / "P" / "file.txt");
    fs::create_directories(cache() / "c");
    const struct {
        const wchar_t* path;
        bool listing;
    } cases[] = {
        {L"c/gone.txt", false},
        {L"c/none", true},
        {L"p/gone.txt", false},
        // A file in a folder the user deleted, as a download into it finds.
        {L"p/none/gone.txt", false},
        {L"p/none", true},
        {L"p/file.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.path) + (c.listing ? " listed" : ""));
        try {
            if (c.listing)
                listing(c.path);
            else
                links->GetFileProps(UnixPath(c.path));
            ADD_FAILURE() << "the look did not fail";
        } catch (const EStorage::Exception& e) {
            EXPECT_EQ(utf8(e.sourcePath.string()), utf8(c.path));
        }
    }
}

TEST_F(SymLinkStorageTest, FolderChangesInsideAPairReachTheCachesCopy)
{
    addPair(L"p", home() / "P");
    links->CreateDirectoryW(UnixPath(L"p/new"), Timestamp());
    links->CreateDirectoryW(UnixPath(L"p/new/deeper"), Timestamp());
    EXPECT_TRUE(fs::is_directory(home() / "P" / "new" / "deeper"));
    EXPECT_TRUE(fs::is_directory(cache() / "p" / "new" / "deeper"));

    links->SetFileTimes(UnixPath(L"p/new"), Timestamp(), KoviTest::timeFromUnix(1400000000));
    EXPECT_EQ(modifiedOnDisk(home() / "P" / "new"), 1400000000);
    EXPECT_EQ(modifiedOnDisk(cache() / "p" / "new"), 1400000000);

    // A move brings the copies of both parent folders in line; deeper levels follow their own
    // listings.
    links->MoveFileObject(UnixPath(L"p/new"), UnixPath(L"p/renamed"), false, Timestamp(), Timestamp());
    EXPECT_TRUE(fs::is_directory(home() / "P" / "renamed" / "deeper"));
    EXPECT_TRUE(fs::is_directory(cache() / "p" / "renamed"));
    EXPECT_FALSE(fs::exists(cache() / "p" / "new"));
    listing(L"p/renamed");
    EXPECT_TRUE(fs::is_directory(cache() / "p" / "renamed" / "deeper"));
}

// A parent folder missing in a pair's folder is the user's, moved or deleted (here renamed in
// letter case the moment the engine makes a folder in it): the make fails, and nothing is made at
// the old spelling beside the renamed folder. The cache makes its missing folders as before.
TEST_F(SymLinkStorageTest, AFolderMadeInAPairNeverMakesAMissingParent)
{
    addPair(L"p", home() / "P");
    links->CreateDirectoryW(UnixPath(L"p/dir-f"), Timestamp());
    fs::rename(home() / "P" / "dir-f", home() / "P" / "Dir-f");
    EXPECT_THROW(links->CreateDirectoryW(UnixPath(L"p/dir-f/dir-a"), Timestamp()), EStorage::NotExists);
    EXPECT_FALSE(fs::exists(home() / "P" / "dir-f"));
    EXPECT_FALSE(fs::exists(home() / "P" / "Dir-f" / "dir-a"));

    links->CreateDirectoryW(UnixPath(L"cached/new/deeper"), Timestamp());
    EXPECT_TRUE(fs::is_directory(cache() / "cached" / "new" / "deeper"));
}

// The signals' handlers may wait for another thread that needs the table lock (the folder pair
// stops its watcher thread): the lock must be free while they run.
TEST_F(SymLinkStorageTest, SignalsRunWithTheTableLockFree)
{
    fs::create_directories(cache() / "a");
    addPair(L"a/b", home() / "B");
    const LinkPtr root = addPair(L"r", home() / "R");

    std::vector<std::thread> lookups;
    int finished = 0;
    auto lookUpFromAnotherThread = [&](LinkPtr) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> lookedUp = done->get_future();
        lookups.emplace_back([this, done] {
            links->findByRemotePath(UnixPath(L"a"));
            done->set_value();
        });
        if (lookedUp.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            ++finished;
    };
    links->symbolicLinkRemoved.connect(lookUpFromAnotherThread);
    links->symbolicLinkMoved.connect(lookUpFromAnotherThread);

    links->MoveFileObject(UnixPath(L"a"), UnixPath(L"z"), false, Timestamp(), Timestamp());
    links->DeleteFileHelper(UnixPath(L"r"), UnixPath(L"r"), true, true);
    for (std::thread& lookup : lookups)
        lookup.join();
    EXPECT_EQ(lookups.size(), 2u);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(removed, std::vector<LinkPtr>{root});
}

} // namespace
