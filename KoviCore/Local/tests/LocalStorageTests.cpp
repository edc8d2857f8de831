/*
 * Runs the local storage against a real disk folder: each test arranges files directly, calls the
 * storage by storage path, and then checks the disk directly or through the storage's own
 * properties. Expected failures go through raised(), which hands the exception back so that its
 * code, paths and text can be checked. Two derived storages override single steps, one to act
 * between a rename and the rest of a move, the other to place part of the tree on a second file
 * system. The last tests need no store and check the static path, name and error helpers.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "KoviCore/Local/LocalFile.h"
#include "KoviCore/Local/LocalPaths.h"
#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Local/tests/LocalStorageFixture.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "Platform/Win32/Errors.h"

namespace {

namespace fs = std::filesystem;
using KoviTest::LocalStorageTest;
using KoviTest::readBytes;
using KoviTest::timeFromUnix;
using KoviTest::unixFromTime;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;
using Sync::LocalStorage;
namespace EStorage = Sync::EStorage;

// The exception of type E the call raised, or nothing (a test failure) when it raised none or
// another.
template <class E, class F>
std::optional<E> raised(F&& call)
{
    // The clause for E must stand first, so that the wanted exception is not taken by the general
    // one. A class derived from E is accepted as well and is returned as a plain E. An exception
    // that is neither E nor a KoviException passes through to the test framework.
    try {
        call();
    } catch (const E& error) {
        return error;
    } catch (const KoviException& error) {
        ADD_FAILURE() << "unexpected exception: " << Platform::WideToUtf8(error.message());
        return std::nullopt;
    }
    ADD_FAILURE() << "no exception";
    return std::nullopt;
}

mode_t modeOf(const fs::path& path)
{
    // The structure starts zeroed, so a path that cannot be read gives mode 0. The mask removes
    // the file type bits and leaves the permission bits, such as 0700.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// ---- Layout ---------------------------------------------------------------------------------

TEST_F(LocalStorageTest, LayoutCreatesStoreFoldersPrivately)
{
    // The fixture has already built the storage, so the folders must exist before any operation is
    // called on it.
    for (const char* name : {"root", "recycle", "temp"}) {
        ASSERT_TRUE(fs::is_directory(store() / name)) << name;
        EXPECT_EQ(modeOf(store() / name), 0700u) << name;
    }
    EXPECT_EQ(storage_->GetRootPath().native(), store().wstring());
    EXPECT_EQ(storage_->cacheFolder().native(), cache().wstring());
    EXPECT_EQ(storage_->recycleFolder().native(), (store() / "recycle").wstring());
    EXPECT_EQ(storage_->tempFolder().native(), (store() / "temp").wstring());
    // State files lie beside the three folders, directly in the store, whereas storage paths are
    // resolved below "root". That keeps them out of the synchronised tree.
    EXPECT_EQ(storage_->stateFilePath(L"state.local").native(), (store() / "state.local").wstring());
    EXPECT_EQ(storage_->ToStoragePath(L"a/b.txt"), (cache() / "a" / "b.txt").wstring());
    EXPECT_FALSE(storage_->GetTypeName().empty());
    EXPECT_FALSE(storage_->GetLocation().empty());
    EXPECT_EQ(storage_->GetFileSystemName(), storage_->GetTypeName());
    EXPECT_EQ(fs::path(storage_->getRecycleHelperPath()).filename(), "Rubbo");
}

TEST_F(LocalStorageTest, LayoutRemovesLeftoverTemporaryFilesAndKeepsWhatTheStoreDidNotName)
{
    // Left by patches that never finished: the names the store itself gave them.
    const auto leftover = [&](const wchar_t* path) {
        // Asks the store itself for the name, so the test does not depend on how temporary names
        // are formed.
        return fs::path(storage_->CreateTempFileObject(UnixPath(path), Timestamp())->GetLocalPath().native());
    };
    const fs::path first = leftover(L"docs/report.txt");
    const fs::path second = leftover(L"a");
    writeFile(first, "half a patch");
    // Nothing the store names so: other names, and a folder.
    const fs::path temp = store() / "temp";
    // These come close to a temporary name but miss it: one has no .tmp ending, one has no digits,
    // one has a hyphen with only five digits, and one has a longer word before its digits. Each
    // file holds its own name, so the later check also proves that the content is untouched.
    for (const char* name : {"pat123456", "notes.tmp", "rep-12345.tmp", "report123456.tmp"})
        writeFile(temp / name, name);
    fs::create_directory(temp / "abc123456.tmp");

    // The clean-up runs while a storage is being constructed. The new one is built before the
    // assignment releases the old one, so for a moment both exist over the same folder.
    storage_ = makeStorage();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    for (const char* name : {"pat123456", "notes.tmp", "rep-12345.tmp", "report123456.tmp"})
        EXPECT_EQ(readBytes(temp / name), name);
    EXPECT_TRUE(fs::is_directory(temp / "abc123456.tmp"));
}

TEST_F(LocalStorageTest, LayoutRenewsAnEmptyTemporaryFolder)
{
    // An empty folder is removed and made again, with the store's mode.
    fs::permissions(store() / "temp", fs::perms(0755));
    // The folder had mode 0755. Finding 0700 afterwards shows that a new storage does not simply
    // accept the folder it finds.
    storage_ = makeStorage();
    ASSERT_TRUE(fs::is_directory(store() / "temp"));
    EXPECT_EQ(modeOf(store() / "temp"), 0700u);
}

TEST_F(LocalStorageTest, LayoutRefusesRelativeStoreFolder)
{
    const auto error = raised<EStorage::NotExists>(
        [] { boost::make_shared<LocalStorage>(WindowsPath(L"relative/store")); });
    ASSERT_TRUE(error);
    // 161 is the Win32 code for a bad path name, which the error mapping turns into NotExists.
    EXPECT_EQ(error->code, 161);
    // A relative path would be taken against the working folder, so this checks that the refusal
    // comes before any folder is made there.
    EXPECT_FALSE(fs::exists("relative"));
}

// ---- Traversal refusals ---------------------------------------------------------------------

TEST_F(LocalStorageTest, TraversalNamesAreRefusedAndNothingOutsideTheCacheIsTouched)
{
    // Sentinels beside and above the cache folder, each a target one of the names would reach.
    writeFile(store() / "state.local", "state");
    writeFile(folder_.path() / "outside.txt", "outside");
    fs::create_directories(store() / "recycle" / "kept");
    // The sentinels get a time in 2001. A call that slipped through would leave either the current
    // time or the 2017 time passed below, and both differ from it.
    setModified(store() / "state.local", 1000000000);
    setModified(folder_.path() / "outside.txt", 1000000000);
    writeFile(cache() / "a" / "inside.txt");

    // The names cover parent and current-folder steps, the backslash form and control characters.
    // "a/.." is refused even though it would end inside the cache, so the check looks at each
    // element and not at where the path leads. The explicit length of 5 keeps the text behind the
    // embedded null, which would otherwise be cut off to a plain "nul".
    const std::vector<std::wstring> names = {L"..",         L"./a",        L"a/./b",  L"a/../..",      L"../state.local",
                                             L"a/../../..", L"../recycle", L"x\x01y", L"a/\x7f",        L"..\\state.local",
                                             L"a/..",       L"tab\tname", std::wstring(L"nul\0x", 5), L"line\nbreak"};
    const Timestamp when = timeFromUnix(1500000000);
    for (const std::wstring& text : names) {
        SCOPED_TRACE(Platform::WideToUtf8(text));
        const UnixPath path(text);
        auto expectRefused = [&](auto&& call) {
            // When nothing or something else was raised, raised() has already recorded the
            // failure, so the code is compared only if there is an exception to look at.
            const auto error = raised<EStorage::AccessDenied>(call);
            if (error) {
                EXPECT_EQ(error->code, static_cast<std::int32_t>(ERROR_INVALID_NAME));
            }
        };
        expectRefused([&] { storage_->ToCachePath(path); });
        expectRefused([&] { storage_->ToRecyclePath(path); });
        expectRefused([&] { storage_->ToTempPath(path); });
        expectRefused([&] { storage_->ToStoragePath(path); });
        expectRefused([&] { storage_->GetFileProps(path); });
        expectRefused([&] {
            Sync::Storage::Listing listing;
            storage_->GetFileProps(path, listing);
        });
        expectRefused([&] { storage_->FileObjectExists(path); });
        expectRefused([&] { storage_->CreateDirectoryW(path, when); });
        expectRefused([&] { storage_->DeleteFileObject(path, Timestamp()); });
        expectRefused([&] { storage_->SafeDeleteFileObject(path, Timestamp()); });
        // A move has two paths to check. Here the source is bad, and in the next call the source
        // is a file that exists, so only the destination can cause the refusal. "moved" is looked
        // for at the end to show that nothing arrived there.
        expectRefused([&] { storage_->MoveFileObject(path, L"moved", true, when, Timestamp()); });
        expectRefused([&] { storage_->MoveFileObject(L"a/inside.txt", path, true, when, Timestamp()); });
        expectRefused([&] { storage_->SetFileTimes(path, when, when); });
        expectRefused([&] { storage_->SetFileAttributesW(path, true, true, false); });
        expectRefused([&] { storage_->Touch(path); });
        // CREATE_ALWAYS with write access would empty the target if the name were let through. The
        // sentinels' content would then show it.
        expectRefused([&] { storage_->OpenFileObject(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                                                     Sync::PosixReadOnlyNone, when, Timestamp()); });
    }
    // A state file is named by a single element, so even a harmless "a/b" and the empty name are
    // refused here.
    for (const wchar_t* name : {L"..", L".", L"../x", L"a/b", L"", L"x\x1fy"})
        EXPECT_TRUE(raised<EStorage::AccessDenied>([&] { storage_->stateFilePath(name); }));
    // "." alone is the storage root in the path model: it reaches the cache folder itself, which
    // is never deleted.
    EXPECT_TRUE(UnixPath(L".").empty());
    EXPECT_EQ(storage_->ToCachePath(L".").native(), cache().wstring());
    // This must return without raising, unlike the refused names above.
    storage_->DeleteFileObject(L".", Timestamp());
    EXPECT_TRUE(fs::exists(cache() / "a" / "inside.txt"));

    EXPECT_EQ(readBytes(store() / "state.local"), "state");
    EXPECT_EQ(KoviTest::LocalStorageTest::modifiedOnDisk(store() / "state.local"), 1000000000);
    EXPECT_EQ(readBytes(folder_.path() / "outside.txt"), "outside");
    EXPECT_EQ(KoviTest::LocalStorageTest::modifiedOnDisk(folder_.path() / "outside.txt"), 1000000000);
    EXPECT_TRUE(fs::is_directory(store() / "recycle" / "kept"));
    EXPECT_TRUE(fs::exists(cache() / "a" / "inside.txt"));
    EXPECT_FALSE(fs::exists(cache() / "moved"));
    EXPECT_FALSE(fs::exists(store() / "moved"));
}

// ---- Listing --------------------------------------------------------------------------------

TEST_F(LocalStorageTest, ListingIncludesHiddenEntriesWithTheirProps)
{
    writeFile(cache() / "dir" / ".hidden", "12345");
    writeFile(cache() / "dir" / "plain.txt", "abc");
    fs::create_directories(cache() / "dir" / "sub");
    setModified(cache() / "dir" / "plain.txt", 1300000000);

    // Listing looks names up without regard to case, which the lookup of "PLAIN.TXT" below relies
    // on: at() would throw if the key "plain.txt" did not match.
    Sync::Storage::Listing listing;
    storage_->GetFileProps(L"dir", listing);
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing.count(L"."), 0u);
    EXPECT_EQ(listing.count(L".."), 0u);
    // Nothing set an attribute on this file, so the leading dot alone makes it hidden.
    EXPECT_TRUE(listing.at(L".hidden").hidden);
    EXPECT_EQ(listing.at(L".hidden").size, 5u);
    EXPECT_FALSE(listing.at(L"plain.txt").hidden);
    EXPECT_FALSE(listing.at(L"plain.txt").directory);
    EXPECT_EQ(unixFromTime(listing.at(L"plain.txt").modified), 1300000000);
    EXPECT_TRUE(listing.at(L"sub").directory);
    EXPECT_TRUE(listing.at(L"PLAIN.TXT").shortName.empty());

    const Sync::Storage::FileProps single = storage_->GetFileProps(L"dir/plain.txt");
    EXPECT_EQ(single.size, 3u);
    EXPECT_EQ(unixFromTime(single.modified), 1300000000);
    EXPECT_FALSE(single.root);
    // The empty storage path stands for the cache folder itself.
    EXPECT_TRUE(storage_->GetFileProps(L"").directory);
}

TEST_F(LocalStorageTest, ListingSkipsNamesTheStorageCannotHoldWithOneWarningEach)
{
    // Linux accepts all of these as file names, so they can turn up on disk. They hold characters
    // Windows forbids, end in a dot or a blank, or are device names, which stay reserved in any
    // case and with an extension.
    const std::vector<std::string> unstorable = {"a:b",  "star*", "what?",  "quo\"te", "less<", "more>",
                                                 "pi|pe", "back\\slash", "dot.", "blank ", "nul.txt", "COM1",
                                                 "aux",  "ctl\x01"};
    for (const std::string& name : unstorable)
        writeFile(cache() / "dir" / name);
    writeFile(cache() / "dir" / "kept.txt");
    // Only a single digit makes a COM device name, so "COM10" is an ordinary name and has to be
    // listed.
    writeFile(cache() / "dir" / "COM10");
    writeFile(cache() / "dir" / ".profile");

    Sync::Storage::Listing listing;
    storage_->GetFileProps(L"dir", listing);
    EXPECT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing.count(L"kept.txt"), 1u);
    EXPECT_EQ(listing.count(L"COM10"), 1u);
    EXPECT_EQ(listing.count(L".profile"), 1u);

    const std::wstring log = logText();
    // The log lies in this test's own temporary folder and holds nothing from other tests, so the
    // warnings can be counted exactly: 14 names, 14 warnings.
    EXPECT_EQ(countOf(log, L"cannot be stored"), unstorable.size());
    EXPECT_NE(log.find(L"a:b"), std::wstring::npos);
}

TEST_F(LocalStorageTest, ListingNeverShowsOpensOrFollowsLinksAndSpecialFiles)
{
    // The link targets lie outside the store, so any change to them proves that a link was
    // followed.
    const fs::path outside = folder_.path() / "outside";
    writeFile(outside / "precious.txt", "keep me");
    const fs::path dir = cache() / "dir";
    writeFile(dir / "real.txt");
    fs::create_symlink(outside, dir / "folder-link");
    fs::create_symlink(outside / "precious.txt", dir / "file-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // Opening a FIFO for reading normally waits until a writer appears. No writer ever comes here,
    // so a storage that opened it plainly would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "sock").string();
    // The path has to be strictly shorter than the array, because the address was zeroed and its
    // last byte must stay zero as the terminator. A very long temporary folder would fail here
    // instead of binding a shortened path.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    Sync::Storage::Listing listing;
    storage_->GetFileProps(L"dir", listing);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing.begin()->first, L"real.txt");

    for (const wchar_t* name : {L"dir/folder-link", L"dir/file-link", L"dir/fifo", L"dir/sock", L"dir/dangling"}) {
        SCOPED_TRACE(Platform::WideToUtf8(name));
        // The entries are on disk, but for the storage they count as absent, by single lookup as
        // well as in the listing.
        EXPECT_FALSE(storage_->FileObjectExists(name));
        EXPECT_TRUE(raised<EStorage::NotExists>([&] { storage_->GetFileProps(name); }));
        // Opening a FIFO would block: it must fail at once instead.
        auto file = storage_->OpenFileObject(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                             Sync::PosixReadOnlyNone, Timestamp(), Timestamp());
        // Making the file object is not expected to fail, as the call stands outside the check.
        // The refusal belongs to Open().
        EXPECT_THROW(file->Open(), EStorage::Exception);
    }
    // Listing through a link does not follow it either.
    EXPECT_TRUE(raised<EStorage::InvalidState>([&] {
        Sync::Storage::Listing through;
        storage_->GetFileProps(L"dir/folder-link", through);
    }));

    // Deleting the folder never reaches through the link: what the listing does not show stays,
    // and the folder holding it cannot go.
    EXPECT_THROW(storage_->DeleteFileObject(L"dir", Timestamp()), EStorage::Critical);
    // The failed delete is still partly done: real.txt was listed and is gone, while the link and
    // its target remain. A caller cannot take the exception to mean that nothing changed.
    EXPECT_EQ(readBytes(outside / "precious.txt"), "keep me");
    EXPECT_TRUE(fs::is_symlink(dir / "folder-link"));
    EXPECT_FALSE(fs::exists(dir / "real.txt"));
    ::close(sock);
}

// The storage treats names differing in case as one key, while the disk may hold several such
// files. One of them has to win, and the choice must not depend on the order in which the folder
// is read. The test needs a case-sensitive file system.
TEST_F(LocalStorageTest, ListingKeepsTheFirstOfTwoNamesDifferingInCase)
{
    writeFile(cache() / "dir" / "readme", "lower");
    writeFile(cache() / "dir" / "Readme", "upper");
    writeFile(cache() / "dir" / "README", "capitals");

    Sync::Storage::Listing listing;
    storage_->GetFileProps(L"dir", listing);
    ASSERT_EQ(listing.size(), 1u);
    // Byte order: 'E' < 'e' and 'R' < 'r'.
    EXPECT_EQ(listing.begin()->first, L"README");
    // The size shows whose properties were kept: "capitals" has 8 bytes, the other two contents
    // have 5. The two files left out give one warning each.
    EXPECT_EQ(listing.begin()->second.size, 8u);
    EXPECT_EQ(countOf(logText(), L"differs only in case"), 2u);
}

TEST_F(LocalStorageTest, ListingLeavesOutTheStoreFolder)
{
    writeFile(folder_.path() / "neighbour.txt");
    Sync::Storage::Listing listing;
    // This helper takes a local path instead of a storage path, so the parent of the store can be
    // listed at all. If the store showed up there, a folder containing it would synchronise the
    // storage's own files.
    storage_->GetFilePropsHelper(WindowsPath(folder_.path().wstring()), listing);
    EXPECT_EQ(listing.count(L"neighbour.txt"), 1u);
    EXPECT_EQ(listing.count(L"store"), 0u);
}

TEST_F(LocalStorageTest, ListingAFileOrAMissingFolderFails)
{
    writeFile(cache() / "file.txt");
    // The same listing is passed to both failing listing calls, so the last check shows that a
    // failure leaves no entries behind.
    Sync::Storage::Listing listing;
    const auto notDirectory = raised<EStorage::NotDirectory>([&] { storage_->GetFileProps(L"file.txt", listing); });
    ASSERT_TRUE(notDirectory);
    // 267 is the Win32 code for an invalid folder name. It keeps a file at the path apart from a
    // path that does not exist, which raises NotExists.
    EXPECT_EQ(notDirectory->code, 267);
    EXPECT_TRUE(raised<EStorage::NotExists>([&] { storage_->GetFileProps(L"missing", listing); }));
    EXPECT_TRUE(raised<EStorage::NotExists>([&] { storage_->GetFileProps(L"missing/file.txt"); }));
    EXPECT_TRUE(listing.empty());
}

// ---- Create and delete ----------------------------------------------------------------------

TEST_F(LocalStorageTest, CreateMakesMissingParentsWithTheGivenTime)
{
    const Timestamp when = timeFromUnix(1234567890);
    storage_->CreateDirectoryW(L"a/b/c", when);
    // Only the last folder can be compared by modified time, since nothing has been created inside
    // it.
    const Sync::Storage::FileProps props = storage_->GetFileProps(L"a/b/c");
    EXPECT_TRUE(props.directory);
    EXPECT_EQ(props.modified, when);
    // The parents got the time too, though creating their children moved their modified times
    // on again; the creation time shows it where the volume keeps one.
    for (const wchar_t* folder : {L"a", L"a/b"}) {
        SCOPED_TRACE(Platform::WideToUtf8(folder));
        ASSERT_TRUE(storage_->GetFileProps(folder).directory);
        if (supportsUserXattrs(cache())) {
            EXPECT_EQ(storage_->GetFileProps(folder).created, when);
        }
    }

    // Missing parents are made silently and existing ones are accepted, but the folder asked for
    // must be new. A file under that name counts as a collision too, as the next check shows.
    const auto exists = raised<EStorage::Exists>([&] { storage_->CreateDirectoryW(L"a/b", Timestamp()); });
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->code, 183);
    writeFile(cache() / "file");
    EXPECT_TRUE(raised<EStorage::Exists>([&] { storage_->CreateDirectoryW(L"file", Timestamp()); }));
    // A null time leaves the system's time.
    storage_->CreateDirectoryW(L"fresh", Timestamp());
    // The bound lies in September 2020. It only tells a current time from a null time written to
    // disk as some early date.
    EXPECT_GT(modifiedOnDisk(cache() / "fresh"), 1600000000);
}

// The time passed to a delete is the newest modified time the caller knows of. A file changed
// later holds content the caller has not seen and must survive.
TEST_F(LocalStorageTest, DeleteGuardsTheModifiedTime)
{
    writeFile(cache() / "file.txt", "newer");
    setModified(cache() / "file.txt", 1500000000);

    const auto error = raised<EStorage::ModifiedTime>(
        [&] { storage_->DeleteFileObject(L"file.txt", timeFromUnix(1499999999)); });
    ASSERT_TRUE(error);
    // The exception names the storage path, not the local one.
    EXPECT_EQ(error->sourcePath, UnixPath(L"file.txt"));
    EXPECT_EQ(readBytes(cache() / "file.txt"), "newer");

    // The limit is inclusive: 1500000000 on disk passes with 1500000000 given, while 1499999999
    // was refused above.
    storage_->DeleteFileObject(L"file.txt", timeFromUnix(1500000000));
    EXPECT_FALSE(fs::exists(cache() / "file.txt"));

    // A placeholder (modified 1970-01-02) has no time to compare: it goes whatever time is given.
    writeFile(cache() / "placeholder.txt");
    setModified(cache() / "placeholder.txt", 86400);
    // The time given is a day older than the file's, so an ordinary file would be refused here
    // with ModifiedTime.
    storage_->DeleteFileObject(L"placeholder.txt", timeFromUnix(1));
    EXPECT_FALSE(fs::exists(cache() / "placeholder.txt"));

    // A null time switches the guard off, but the entry still has to exist.
    EXPECT_TRUE(raised<EStorage::NotExists>([&] { storage_->DeleteFileObject(L"gone", Timestamp()); }));
}

TEST_F(LocalStorageTest, DeleteRemovesReadOnlyTreesBottomUpButNeverTheCache)
{
    writeFile(cache() / "tree" / "top.txt");
    writeFile(cache() / "tree" / "sub" / "deep" / "leaf.txt");
    writeFile(cache() / "tree" / "sub" / ".hidden");
    writeFile(cache() / "readonly.txt");
    storage_->SetFileAttributesW(L"readonly.txt", true, false, false);
    storage_->SetFileAttributesW(L"tree/sub/deep/leaf.txt", true, false, false);
    // Without write permission on a folder its entries cannot be removed by an ordinary user. The
    // delete therefore has to make "sub" writable before it can take out what is inside. Run as
    // root, this step proves nothing, as root is not held by the mode.
    fs::permissions(cache() / "tree" / "sub", fs::perms(0555));
    ASSERT_TRUE(storage_->GetFileProps(L"readonly.txt").readOnly);

    storage_->DeleteFileObject(L"readonly.txt", Timestamp());
    storage_->DeleteFileObject(L"tree", Timestamp());
    EXPECT_FALSE(fs::exists(cache() / "readonly.txt"));
    EXPECT_FALSE(fs::exists(cache() / "tree"));

    writeFile(cache() / "kept.txt");
    // The empty path means the cache folder itself. The call does nothing and raises nothing, so
    // kept.txt stays.
    storage_->DeleteFileObject(L"", Timestamp());
    EXPECT_TRUE(fs::exists(cache() / "kept.txt"));
}

TEST_F(LocalStorageTest, DeleteFolderContentsEmptiesAFolder)
{
    writeFile(cache() / "dir" / "a");
    writeFile(cache() / "dir" / "b" / "c");
    // Nested folders go with their content, and only the named folder remains.
    storage_->DeleteFolderContents(L"dir");
    EXPECT_TRUE(fs::is_directory(cache() / "dir"));
    EXPECT_TRUE(fs::is_empty(cache() / "dir"));
}

// ---- Move -----------------------------------------------------------------------------------

TEST_F(LocalStorageTest, MoveOntoAFileNeedsReplace)
{
    writeFile(cache() / "source.txt", "new");
    writeFile(cache() / "target.txt", "old");

    const auto error = raised<EStorage::Exists>(
        [&] { storage_->MoveFileObject(L"source.txt", L"target.txt", false, Timestamp(), Timestamp()); });
    ASSERT_TRUE(error);
    // checkWin32Error() raises nothing for code 0, so this refusal does not come from a failed
    // system call mapped there.
    EXPECT_EQ(error->code, 0);
    // The exception names the destination, because that is the path in the way.
    EXPECT_EQ(error->destPath, UnixPath(L"target.txt"));
    EXPECT_EQ(readBytes(cache() / "source.txt"), "new");
    EXPECT_EQ(readBytes(cache() / "target.txt"), "old");

    const Timestamp stamp = timeFromUnix(1400000000);
    // The first time is stamped on the moved file, and the second, null here, would guard the
    // source's modified time. Swapping the two still compiles, so their order needs care.
    storage_->MoveFileObject(L"source.txt", L"target.txt", true, stamp, Timestamp());
    EXPECT_FALSE(fs::exists(cache() / "source.txt"));
    EXPECT_EQ(readBytes(cache() / "target.txt"), "new");
    EXPECT_EQ(modifiedOnDisk(cache() / "target.txt"), 1400000000);

    // Into a new folder path: the parent must exist.
    EXPECT_TRUE(raised<EStorage::NotExists>(
        [&] { storage_->MoveFileObject(L"target.txt", L"no/such/place", false, Timestamp(), Timestamp()); }));
    // Both a missing destination folder and a missing source raise NotExists, so the type alone
    // does not tell which side is absent.
    EXPECT_TRUE(raised<EStorage::NotExists>(
        [&] { storage_->MoveFileObject(L"missing", L"elsewhere", false, Timestamp(), Timestamp()); }));
}

// Moving uses the same guard as deleting. The source is dated 1500000000, so a limit of 1400000000
// refuses it before anything moves, and a limit equal to the file's time lets it pass.
TEST_F(LocalStorageTest, MoveGuardsTheSourceModifiedTime)
{
    writeFile(cache() / "source.txt");
    setModified(cache() / "source.txt", 1500000000);
    EXPECT_TRUE(raised<EStorage::ModifiedTime>([&] {
        storage_->MoveFileObject(L"source.txt", L"target.txt", false, Timestamp(), timeFromUnix(1400000000));
    }));
    EXPECT_TRUE(fs::exists(cache() / "source.txt"));
    EXPECT_FALSE(fs::exists(cache() / "target.txt"));
    storage_->MoveFileObject(L"source.txt", L"target.txt", false, Timestamp(), timeFromUnix(1500000000));
    EXPECT_TRUE(fs::exists(cache() / "target.txt"));
}

TEST_F(LocalStorageTest, MoveMergesAFolderOntoAnExistingOne)
{
    // The two trees share a file and a subfolder, and each has something the other lacks,
    // including an empty folder that a merge working only file by file would lose.
    writeFile(cache() / "src" / "both.txt", "from source");
    writeFile(cache() / "src" / "only.txt", "only");
    writeFile(cache() / "src" / "sub" / "b.txt", "b");
    fs::create_directories(cache() / "src" / "empty");
    writeFile(cache() / "dst" / "both.txt", "from destination");
    writeFile(cache() / "dst" / "sub" / "c.txt", "c");

    EXPECT_TRUE(raised<EStorage::Exists>(
        [&] { storage_->MoveFileObject(L"src", L"dst", false, Timestamp(), Timestamp()); }));
    // Without replace the refusal comes before any entry is moved, so the source is still whole.
    EXPECT_TRUE(fs::exists(cache() / "src" / "only.txt"));

    storage_->MoveFileObject(L"src", L"dst", true, Timestamp(), Timestamp());
    EXPECT_FALSE(fs::exists(cache() / "src"));
    // On a collision the source's file wins, while files found only in the destination stay, in
    // subfolders as well.
    EXPECT_EQ(readBytes(cache() / "dst" / "both.txt"), "from source");
    EXPECT_EQ(readBytes(cache() / "dst" / "only.txt"), "only");
    EXPECT_EQ(readBytes(cache() / "dst" / "sub" / "b.txt"), "b");
    EXPECT_EQ(readBytes(cache() / "dst" / "sub" / "c.txt"), "c");
    EXPECT_TRUE(fs::is_directory(cache() / "dst" / "empty"));

    // A whole folder onto a free name moves in one step.
    storage_->MoveFileObject(L"dst", L"renamed", false, Timestamp(), Timestamp());
    // After the rename nothing may remain under the old name.
    EXPECT_FALSE(fs::exists(cache() / "dst"));
    EXPECT_EQ(readBytes(cache() / "renamed" / "sub" / "c.txt"), "c");
}

// A local storage that runs a step of the test's right after each entry's move, before the rest
// of the move operation.
class StorageWithStepAfterRename : public LocalStorage {
public:
    using LocalStorage::LocalStorage;
    // May be empty, in which case the storage behaves like its base class. It runs synchronously
    // inside the move, after the rename and before the move's later steps.
    std::function<void(const UnixPath& source)> afterRename;
    bool MoveFileHelper(const UnixPath& source, const UnixPath& destination, bool replace,
                        bool allowOtherVolume) override
    {
        // The base class does the real move and its result is returned unchanged, so the rest of
        // the operation takes the same path as without the step. If the base call throws, the step
        // does not run.
        const bool merge = LocalStorage::MoveFileHelper(source, destination, replace, allowOtherVolume);
        if (afterRename)
            afterRename(source);
        return merge;
    }
};

// The user writes the old name of a file or folder right after it was renamed (a program saving
// it as the synchronisation carries a rename from the server): what is at the old name now is
// the user's new content and stays.
TEST_F(LocalStorageTest, AnEntryMadeAtTheOldNameRightAfterAMoveStays)
{
    // A second storage over the fixture's folder. Building it is harmless to the cache, which is
    // still empty at this point.
    const auto storage = boost::make_shared<StorageWithStepAfterRename>(WindowsPath(store().wstring()));
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        const fs::path old = cache() / (folder ? "dir" : "data3.txt");
        const fs::path moved = cache() / (folder ? "dir2" : "b2.txt");
        writeFile(folder ? old / "inside.txt" : old, "before");
        // In the folder case the written file lies inside the old folder, and writeFile() makes
        // that folder again because it creates missing parents.
        const fs::path written = folder ? old / "new.txt" : old;
        storage->afterRename = [&](const UnixPath&) { writeFile(written, "written since"); };
        // Both entries lie directly in the cache, so their file names are also their storage
        // paths.
        storage->MoveFileObject(UnixPath(old.filename().wstring()), UnixPath(moved.filename().wstring()), false,
                                Timestamp(), Timestamp());
        // The step refers to variables of this loop pass, so it is cleared before they go out of
        // scope.
        storage->afterRename = nullptr;
        EXPECT_EQ(readBytes(folder ? moved / "inside.txt" : moved), "before");
        EXPECT_EQ(readBytes(written), "written since");
    }
}

// On Linux "name.txt" and "NAME.txt" may be two files. A change of case therefore cannot simply be
// let through as a rename of the same file: the storage has to find out whether something else
// holds the new name.
TEST_F(LocalStorageTest, CaseOnlyRenameNeverOverwritesADistinctFile)
{
    writeFile(cache() / "name.txt", "lower");
    // Nothing else holds the new name, so the rename needs no replace.
    storage_->MoveFileObject(L"name.txt", L"NAME.txt", false, Timestamp(), Timestamp());
    EXPECT_FALSE(fs::exists(cache() / "name.txt"));
    EXPECT_EQ(readBytes(cache() / "NAME.txt"), "lower");

    // Two files whose names differ only in case are two files here.
    writeFile(cache() / "Name.txt", "other");
    EXPECT_TRUE(raised<EStorage::Exists>(
        [&] { storage_->MoveFileObject(L"Name.txt", L"NAME.txt", false, Timestamp(), Timestamp()); }));
    EXPECT_EQ(readBytes(cache() / "Name.txt"), "other");
    EXPECT_EQ(readBytes(cache() / "NAME.txt"), "lower");
    // With replace, a distinct file differing only in case is overwritten like any other target.
    storage_->MoveFileObject(L"Name.txt", L"NAME.txt", true, Timestamp(), Timestamp());
    EXPECT_FALSE(fs::exists(cache() / "Name.txt"));
    EXPECT_EQ(readBytes(cache() / "NAME.txt"), "other");

    // The same file under both names (as a case-insensitive volume shows it): no collision, and
    // the clean-up after the move must not delete it through the old name.
    fs::create_hard_link(cache() / "NAME.txt", cache() / "name.txt");
    // The hard link makes both names lead to one file. POSIX rename() leaves both names in place
    // in that case, so only the content is checked and not whether the old name has gone.
    storage_->MoveFileObject(L"name.txt", L"NAME.txt", false, Timestamp(), Timestamp());
    EXPECT_EQ(readBytes(cache() / "NAME.txt"), "other");

    // A distinct folder differing in case is merged only with replace, and its leftovers go.
    writeFile(cache() / "dir" / "a.txt", "a");
    writeFile(cache() / "DIR" / "b.txt", "b");
    EXPECT_TRUE(raised<EStorage::Exists>(
        [&] { storage_->MoveFileObject(L"dir", L"DIR", false, Timestamp(), Timestamp()); }));
    // The merge carries a.txt over and leaves b.txt alone. The emptied "dir" must then go, without
    // "DIR" being taken for it.
    storage_->MoveFileObject(L"dir", L"DIR", true, Timestamp(), Timestamp());
    EXPECT_FALSE(fs::exists(cache() / "dir"));
    EXPECT_EQ(readBytes(cache() / "DIR" / "a.txt"), "a");
    EXPECT_EQ(readBytes(cache() / "DIR" / "b.txt"), "b");
}

// A storage that maps "shm/..." onto another file system, as a folder pair on another volume is
// mapped by the folder-link storage.
class TwoVolumeStorage : public LocalStorage {
public:
    // The base class is constructed before other_ is set. That is sound because virtual calls made
    // during base construction do not reach the override below.
    TwoVolumeStorage(const WindowsPath& root, const WindowsPath& other) : LocalStorage(root), other_(other) {}

    WindowsPath ToCachePath(const UnixPath& path) override
    {
        // "shm/far.txt" becomes far.txt below other_, and "shm" alone becomes other_ itself. Only
        // the first element is compared, so "a/shm" stays in the ordinary cache.
        const std::vector<std::wstring> elements = path.elements();
        if (elements.empty() || elements.front() != L"shm")
            return LocalStorage::ToCachePath(path);
        WindowsPath result = other_;
        // Starts at 1 to leave out the "shm" element, which exists only in storage paths.
        for (std::size_t i = 1; i < elements.size(); ++i)
            result /= elements[i];
        return result;
    }

private:
    WindowsPath other_;
};

// A rename cannot cross file systems, so the storage has to raise DifferentDrive while both sides
// are still unchanged. That leaves the caller free to copy instead.
TEST_F(LocalStorageTest, MoveAcrossFileSystemsRaisesDifferentDriveBeforeMoving)
{
    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    char pattern[] = "/dev/shm/kovi-test-XXXXXX";
    // mkdtemp() writes the final name into the array, so it must be a writable array and not a
    // literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path other = pattern;
    struct stat a {}, b {};
    ::stat(other.c_str(), &a);
    ::stat(folder_.path().c_str(), &b);
    // Equal device numbers mean there is no second file system to test with. The folder is removed
    // first, because GTEST_SKIP returns from the test and the fixture does not know this folder.
    if (a.st_dev == b.st_dev) {
        fs::remove_all(other);
        GTEST_SKIP() << "/dev/shm is on the same file system as the test folder";
    }
    auto twoVolumes = boost::make_shared<TwoVolumeStorage>(WindowsPath(store().wstring()), WindowsPath(other.wstring()));
    writeFile(other / "far.txt", "far");
    writeFile(cache() / "near.txt", "near");

    const auto inbound = raised<EStorage::DifferentDrive>(
        [&] { twoVolumes->MoveFileObject(L"shm/far.txt", L"far.txt", false, Timestamp(), Timestamp()); });
    ASSERT_TRUE(inbound);
    // 17 is the Win32 code for a move to a different device.
    EXPECT_EQ(inbound->code, 17);
    EXPECT_TRUE(raised<EStorage::DifferentDrive>(
        [&] { twoVolumes->MoveFileObject(L"near.txt", L"shm/near.txt", true, Timestamp(), Timestamp()); }));
    // Both directions are checked. The outbound move was even allowed to replace, which shows that
    // replace does not permit crossing.
    EXPECT_EQ(readBytes(other / "far.txt"), "far");
    EXPECT_FALSE(fs::exists(cache() / "far.txt"));
    EXPECT_EQ(readBytes(cache() / "near.txt"), "near");
    EXPECT_FALSE(fs::exists(other / "near.txt"));

    // With copying allowed the move crosses.
    EXPECT_FALSE(twoVolumes->MoveFileHelper(L"shm/far.txt", L"far.txt", false, true));
    // A move that crosses has to copy the content and then remove the source, so both halves are
    // checked.
    EXPECT_EQ(readBytes(cache() / "far.txt"), "far");
    EXPECT_FALSE(fs::exists(other / "far.txt"));
    fs::remove_all(other);
}

// ---- Times and attributes -------------------------------------------------------------------

TEST_F(LocalStorageTest, TimesKeepCreationApartFromModification)
{
    writeFile(cache() / "file.txt");
    // This sets the access time to 1500000000 as well, the value the access time is compared with
    // below.
    setModified(cache() / "file.txt", 1500000000);
    const Timestamp created = timeFromUnix(1000000000);
    const Timestamp modified = timeFromUnix(1100000000);

    // A null time means that this time is left as it is. Here only the modified time is given,
    // further down only the creation time.
    storage_->SetFileTimes(L"file.txt", Timestamp(), modified);
    Sync::Storage::FileProps props = storage_->GetFileProps(L"file.txt");
    EXPECT_EQ(props.modified, modified);
    // The access time is left alone by SetFileTimes.
    EXPECT_EQ(unixFromTime(props.accessed), 1500000000);

    // Linux has no call to set a file's creation time, so without extended attributes a given one
    // cannot be kept, and the rest of the test would fail for reasons outside the storage.
    if (!supportsUserXattrs(cache()))
        GTEST_SKIP() << "no user extended attributes here: creation times are not kept";
    storage_->SetFileTimes(L"file.txt", created, Timestamp());
    props = storage_->GetFileProps(L"file.txt");
    EXPECT_EQ(props.created, created);
    // Setting the creation time must not disturb the modified time written before it.
    EXPECT_EQ(props.modified, modified);

    // Folders keep both too.
    fs::create_directories(cache() / "dir");
    storage_->SetFileTimes(L"dir", created, modified);
    props = storage_->GetFileProps(L"dir");
    EXPECT_EQ(props.created, created);
    EXPECT_EQ(props.modified, modified);
}

TEST_F(LocalStorageTest, TouchChangesOnlyTheAccessTime)
{
    writeFile(cache() / "file.txt");
    setModified(cache() / "file.txt", 1500000000);
    // The clock is read through the storage and cut to whole seconds, as is the access time. A
    // touch within the same second gives an equal value, hence the comparison with "greater or
    // equal".
    const std::int64_t before = unixFromTime(storage_->GetCurrentTime());
    storage_->Touch(L"file.txt");
    const Sync::Storage::FileProps props = storage_->GetFileProps(L"file.txt");
    EXPECT_EQ(unixFromTime(props.modified), 1500000000);
    EXPECT_GE(unixFromTime(props.accessed), before);
    EXPECT_TRUE(raised<EStorage::NotExists>([&] { storage_->Touch(L"missing"); }));
    EXPECT_TRUE(raised<EStorage::NotExists>([&] { storage_->SetFileTimes(L"missing", Timestamp(), Timestamp()); }));
}

TEST_F(LocalStorageTest, AttributesAreSetAndCleared)
{
    writeFile(cache() / "file.txt");
    storage_->SetFileAttributesW(L"file.txt", true, false, false);
    Sync::Storage::FileProps props = storage_->GetFileProps(L"file.txt");
    EXPECT_TRUE(props.readOnly);
    // Read-only clears the write bits of owner, group and others alike.
    EXPECT_EQ(modeOf(cache() / "file.txt") & 0222, 0u);

    storage_->SetFileAttributesW(L"file.txt", false, false, false);
    EXPECT_FALSE(storage_->GetFileProps(L"file.txt").readOnly);
    // Only the owner's write bit is required to come back. What the group and others get is left
    // open.
    EXPECT_NE(modeOf(cache() / "file.txt") & 0200, 0u);
    EXPECT_TRUE(raised<EStorage::NotExists>([&] { storage_->SetFileAttributesW(L"missing", false, false, false); }));

    if (!supportsUserXattrs(cache()))
        GTEST_SKIP() << "no user extended attributes here: hidden and archive are not kept";
    // The name has no leading dot, so hidden must come from the stored attribute here.
    storage_->SetFileAttributesW(L"file.txt", false, true, true);
    props = storage_->GetFileProps(L"file.txt");
    EXPECT_TRUE(props.hidden);
    EXPECT_TRUE(props.archive);
    storage_->SetFileAttributesW(L"file.txt", false, false, false);
    props = storage_->GetFileProps(L"file.txt");
    EXPECT_FALSE(props.hidden);
    EXPECT_FALSE(props.archive);
}

// FAT cannot hold times before 1980, so the 1970 time that marks a placeholder is written there as
// 1980-01-02 and turned back on reading. On other volumes this must not happen, or files really
// dated 1980-01-02 would look like placeholders.
TEST_F(LocalStorageTest, FatVolumeStoresTheMinimalTimeAsItsFloor)
{
    writeFile(cache() / "file.txt");
    // Not FAT: the minimal time is written as it is, and a file really dated 1980-01-02 reads so.
    EXPECT_EQ(storage_->getTimeFloor(), KoviUtils::Time19700102);
    storage_->SetFileTimes(L"file.txt", Timestamp(), KoviUtils::Time19700102);
    // 86400 seconds is exactly one day after the start of 1970.
    EXPECT_EQ(modifiedOnDisk(cache() / "file.txt"), 86400);
    setModified(cache() / "file.txt", unixFromTime(KoviUtils::Time19800102));
    EXPECT_EQ(storage_->GetFileProps(L"file.txt").modified, KoviUtils::Time19800102);

    // The probe replaces the file system's reported type for the whole process, and TearDown()
    // resets it. The storage is built again so that it starts out with the new type.
    Platform::SetFileSystemProbe([](const std::wstring&) { return std::wstring(L"vfat"); });
    storage_ = makeStorage();
    EXPECT_EQ(storage_->GetTypeName(), L"vfat");
    EXPECT_EQ(storage_->getTimeFloor(), KoviUtils::Time19800102);
    storage_->SetFileTimes(L"file.txt", Timestamp(), KoviUtils::Time19700102);
    // The disk shows the floor while the properties below show the 1970 time, so both directions
    // of the conversion are covered.
    EXPECT_EQ(modifiedOnDisk(cache() / "file.txt"), unixFromTime(KoviUtils::Time19800102));
    const Sync::Storage::FileProps props = storage_->GetFileProps(L"file.txt");
    EXPECT_EQ(props.modified, KoviUtils::Time19700102);
    EXPECT_TRUE(props.isPlaceholder());
    Sync::Storage::Listing listing;
    // A listing must convert times just as a single lookup does.
    storage_->GetFileProps(L"", listing);
    EXPECT_EQ(listing.at(L"file.txt").modified, KoviUtils::Time19700102);
    // Other times pass unchanged; a null time is never adjusted.
    storage_->SetFileTimes(L"file.txt", Timestamp(), timeFromUnix(1300000000));
    EXPECT_EQ(modifiedOnDisk(cache() / "file.txt"), 1300000000);
    EXPECT_TRUE(storage_->toStorageTime(Timestamp()).isNull());
    EXPECT_TRUE(storage_->fromStorageTime(Timestamp()).isNull());

    // Case does not matter for the type name. "exfat" contains "fat" but is not treated as FAT, so
    // a plain search for the letters would be wrong.
    for (const wchar_t* name : {L"vfat", L"MSDOS", L"fat", L"FAT32"})
        EXPECT_TRUE(LocalStorage::isFatFileSystem(name));
    for (const wchar_t* name : {L"ext4", L"exfat", L"", L"ntfs"})
        EXPECT_FALSE(LocalStorage::isFatFileSystem(name));
}

// ---- Volume ---------------------------------------------------------------------------------

TEST_F(LocalStorageTest, FreeSpaceIsReportedAndZeroWhenTheVolumeCannotBeRead)
{
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    storage_->GetFreeSpace(total, free);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);

    fs::remove_all(store());
    // The values are preset so that the zeros below must have been written by the call and are not
    // left over.
    total = free = 12345;
    storage_->GetFreeSpace(total, free);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(free, 0u);
}

// ---- Local paths ----------------------------------------------------------------------------

TEST_F(LocalStorageTest, RelativePathOfLocalPathsBelowTheCache)
{
    // GetRelativePath() is the way back from a local path to a storage path. It resolves dots
    // before it compares: "a/./c/../b.txt" becomes "a/b.txt".
    const std::wstring base = cache().wstring();
    EXPECT_EQ(storage_->GetRelativePath(WindowsPath(base + L"/a/b.txt")), L"a/b.txt");
    EXPECT_EQ(storage_->GetRelativePath(WindowsPath(base + L"/a/./c/../b.txt")), L"a/b.txt");
    EXPECT_EQ(storage_->GetRelativePath(WindowsPath(base + L"/x")), L"x");

    struct Refused {
        std::wstring path;
        std::wstring description;
    };
    // Paths at or outside the cache folder are refused because no storage path names them, and
    // those below it because an element could not be stored. The folder itself is refused too,
    // with or without a slash at the end, and "/a/../.." is judged by where it ends, in the store
    // above the cache.
    const std::vector<Refused> refused = {
        {base, L"Not a symbolic path"},
        {base + L"/", L"Not a symbolic path"},
        {base + L"/a/../..", L"Not a symbolic path"},
        {base + L"/../state.local", L"Not a symbolic path"},
        {store().wstring() + L"/recycle/x", L"Not a symbolic path"},
        // Exact comparison: another case is another folder on Linux.
        {store().wstring() + L"/ROOT/a", L"Not a symbolic path"},
        {base + L"/c:d", L"Name cannot be stored"},
        {base + L"/a/name.", L"Name cannot be stored"},
    };
    for (const Refused& entry : refused) {
        SCOPED_TRACE(Platform::WideToUtf8(entry.path));
        // Both kinds raise NotExists, so only the description tells them apart.
        const auto error = raised<EStorage::NotExists>([&] { storage_->GetRelativePath(WindowsPath(entry.path)); });
        if (error) {
            EXPECT_NE(error->description.find(entry.description), std::wstring::npos);
        }
    }
}

// The root here is the store folder and not the cache below it, and the store itself counts as
// being under it.
TEST_F(LocalStorageTest, UnderRootIsExactAndLexical)
{
    const std::wstring root = store().wstring();
    EXPECT_TRUE(storage_->IsUnderRoot(WindowsPath(root)));
    EXPECT_TRUE(storage_->IsUnderRoot(WindowsPath(root + L"/root/a")));
    EXPECT_FALSE(storage_->IsUnderRoot(WindowsPath(root + L"/..")));
    EXPECT_FALSE(storage_->IsUnderRoot(WindowsPath(root + L"/../store2")));
    // "store2" begins with the same letters as "store", so whole path elements have to be compared
    // and not just the leading text.
    EXPECT_FALSE(storage_->IsUnderRoot(WindowsPath(root + L"2")));
    EXPECT_FALSE(storage_->IsUnderRoot(WindowsPath(folder_.path().wstring() + L"/STORE")));
}

TEST(LocalStorageCanonicalPath, ResolvesDotsLexicallyAndKeepsTrailingDotsAndBlanks)
{
    struct Case {
        std::wstring input;
        std::wstring expected;
    };
    // Steps above the top stop at "/", and doubled or closing slashes disappear. A trailing dot or
    // blank stays, because on Linux "name." and "name" are two files.
    const std::vector<Case> cases = {
        {L"/a/b/../c/./d", L"/a/c/d"},
        {L"/a/name.", L"/a/name."},
        {L"/a/name ", L"/a/name "},
        {L"/a/../../..", L"/"},
        {L"/", L"/"},
        {L"/a//b/", L"/a/b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalStorage::canonicalPath(WindowsPath(c.input)).native(), c.expected)
            << Platform::WideToUtf8(c.input);
    // Relative paths are taken against the working folder; links are not resolved.
    EXPECT_EQ(LocalStorage::canonicalPath(WindowsPath(L"x/y")).native(),
              (fs::current_path() / "x" / "y").wstring());
}

TEST(LocalStorageNames, StorableNames)
{
    // "COM10", "CONSOLE" and "CONSOLE.txt" only begin like device names, and dots at the front or
    // in the middle are allowed.
    for (const wchar_t* name : {L"a", L".hidden", L"COM10", L"icon.d", L"CONSOLE.txt", L"x..y", L"über", L"a b", L"CONSOLE"})
        EXPECT_TRUE(Sync::IsStorableName(name)) << Platform::WideToUtf8(name);
    // Device names are refused in any case and with any extension, such as "nul.txt" and
    // "LPT9.log". The rest are refused for a separator, a forbidden or control character, or a dot
    // or blank at the end.
    for (const wchar_t* name : {L"", L".", L"..", L"a/b", L"a\\b", L"a:b", L"a*", L"a?", L"a\"", L"a<", L"a>",
                                L"a|", L"a.", L"a ", L"CON", L"con", L"nul.txt", L"Com1", L"LPT9.log", L"AUX",
                                L"prn", L"tab\there", L"del\x7f"})
        EXPECT_FALSE(Sync::IsStorableName(name)) << Platform::WideToUtf8(name);
    EXPECT_TRUE(Sync::LocalPathsCaseSensitive);
}

// ---- Errors ---------------------------------------------------------------------------------

TEST(LocalStorageErrors, EveryWin32CodeMapsToItsStorageError)
{
    // type_index is used because a type_info object cannot be copied into a table.
    struct Row {
        DWORD code;
        std::type_index type;
    };
    // Several codes share one exception type, and codes without a type of their own, such as 1 and
    // 99999, end as Critical.
    const std::vector<Row> table = {
        {2, typeid(EStorage::NotExists)},      {3, typeid(EStorage::NotExists)},
        {67, typeid(EStorage::NotExists)},     {161, typeid(EStorage::NotExists)},
        {80, typeid(EStorage::Exists)},        {183, typeid(EStorage::Exists)},
        {267, typeid(EStorage::NotDirectory)}, {5, typeid(EStorage::AccessDenied)},
        {1346, typeid(EStorage::AccessDenied)}, {6, typeid(EStorage::FileNotOpen)},
        {17, typeid(EStorage::DifferentDrive)}, {112, typeid(EStorage::NoSpace)},
        {32, typeid(EStorage::FileLocked)},    {33, typeid(EStorage::FileLocked)},
        {108, typeid(EStorage::FileLocked)},   {167, typeid(EStorage::FileLocked)},
        {87, typeid(EStorage::Critical)},      {145, typeid(EStorage::Critical)},
        {206, typeid(EStorage::Critical)},     {19, typeid(EStorage::Critical)},
        {1, typeid(EStorage::Critical)},       {99999, typeid(EStorage::Critical)},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.code);
        try {
            LocalStorage::checkWin32Error(row.code, L"source/path", L"dest/path");
            ADD_FAILURE() << "nothing raised";
        } catch (const EStorage::Exception& error) {
            // typeid on the reference gives the class really thrown, so a derived class does not
            // pass here, unlike in raised().
            EXPECT_EQ(std::type_index(typeid(error)), row.type);
            // The site is the caller's, not the mapping's.
            EXPECT_NE(error.file.find(L"LocalStorageTests"), std::wstring::npos);
            EXPECT_GT(error.line, 0);
            // The different-drive error carries neither paths nor a description, so the checks
            // that follow do not apply to it.
            if (row.code == 17) {
                EXPECT_EQ(error.code, 17);
                EXPECT_TRUE(error.sourcePath.empty());
                EXPECT_TRUE(error.description.empty());
                continue;
            }
            EXPECT_EQ(error.code, static_cast<std::int32_t>(row.code));
            EXPECT_EQ(error.sourcePath, UnixPath(L"source/path"));
            // FileNotOpen carries only the first path.
            EXPECT_EQ(error.destPath, row.code == 6 ? UnixPath() : UnixPath(L"dest/path"));
            // The system's text has to be contained in the description, which leaves room for
            // further words around it.
            EXPECT_NE(error.description.find(LocalStorage::win32ErrorText(row.code)), std::wstring::npos);
        }
    }
    EXPECT_NO_THROW(LocalStorage::checkWin32Error(0, L"a"));
    // The list at the end holds codes to be tolerated: 5 is in {5, 32} and raises nothing, while 2
    // is not and raises NotExists.
    EXPECT_NO_THROW(LocalStorage::checkWin32Error(L"a", L"", KOVI_HERE, 5, {5, 32}));
    EXPECT_THROW(LocalStorage::checkWin32Error(L"a", L"", KOVI_HERE, 2, {5, 32}), EStorage::NotExists);
    // A given description replaces the system's text.
    try {
        LocalStorage::checkWin32Error(5, L"a", L"", L"custom");
    } catch (const EStorage::AccessDenied& error) {
        EXPECT_EQ(error.description, L"custom");
    }
}

TEST(LocalStorageErrors, TextsHaveNoLineBreakAndAFallback)
{
    // Success has no text at all, which keeps it apart from an unknown code, for which a fixed
    // text is returned.
    EXPECT_EQ(LocalStorage::win32ErrorText(0), L"");
    for (DWORD code : {2u, 5u, 32u, 112u, 183u, 267u}) {
        const std::wstring text = LocalStorage::win32ErrorText(code);
        EXPECT_FALSE(text.empty()) << code;
        // Windows ends its system messages with a line break, which would split a description or a
        // log line in two.
        EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos) << code;
    }
    EXPECT_EQ(LocalStorage::win32ErrorText(0x7ffffff0), L"Unspecified Error");
}

} // namespace
