/*
 * Exercises the file-entry calls on real entries in a temporary folder: times, attributes,
 * listing, moves, exchanges, and creating and removing folders. Each test builds its entries with
 * the standard library or POSIX, makes the Windows-style call, and checks the result, the last
 * error and often what is left on disk. Tables of cases drive the refusals, with a trace naming
 * the failing row. Tests that depend on extended attributes, on a second file system or on
 * exchanging names skip themselves where the system lacks these.
 */
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"
#include "Platform/Win32/Time.h"
#include "Platform/tests/TempFolderFixture.h"

#include <gtest/gtest.h>

#include <set>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using PlatformTests::TempFolderTest;
namespace fs = std::filesystem;

// Takes Unix seconds. Nanoseconds should be a multiple of 100, since a FILETIME holds nothing
// finer and a later comparison would see the cut value.
FILETIME fileTime(std::int64_t seconds, long nanoseconds = 0)
{
    struct timespec ts {};
    ts.tv_sec = seconds;
    ts.tv_nsec = nanoseconds;
    return Platform::FileTimeFromTimespec(ts);
}

// Joins the two halves so that a comparison covers the whole time and a failure prints one number.
std::uint64_t ticks(const FILETIME& time)
{
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

class FileEntriesTest : public TempFolderTest {
protected:
    // Whether the temporary folder's file system keeps user extended attributes.
    bool hasUserAttributes()
    {
        write("probe", "");
        // Support depends on the mounted file system, so it is found out by really setting an
        // attribute on a scratch file.
        const bool supported = ::setxattr((root / "probe").c_str(), "user.kovi.test", "1", 1, 0) == 0;
        fs::remove(root / "probe");
        return supported;
    }
    // Makes a link, a pipe and a socket, the kinds of entry that the calls under test hide. The
    // link's target "a" need not exist: it does in the listing test but not in the attribute test.
    // A failed ASSERT here leaves only this helper, and the calling test goes on.
    void makeSpecialEntries()
    {
        fs::create_symlink(root / "a", root / "link");
        ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string path = (root / "sock").string();
        // Strictly less, so that the zeroed address keeps a terminating null after the copied
        // path.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        // Binding is what creates the entry in the folder, and it stays there after the socket is
        // closed.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(s);
    }
};

TEST_F(FileEntriesTest, TimesByHandleAndByPath)
{
    write("f", "x");
    HANDLE h = CreateFileW(at("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // 123456700 ns is exactly 1234567 ticks, so the time can come back unchanged if the file
    // system stores it that finely.
    const FILETIME access = fileTime(1'000'000'000, 123'456'700);
    const FILETIME written = fileTime(1'100'000'000);
    ASSERT_TRUE(SetFileTime(h, nullptr, &access, &written));
    FILETIME readAccess, readWrite;
    ASSERT_TRUE(GetFileTime(h, nullptr, &readAccess, &readWrite));
    EXPECT_EQ(ticks(readAccess), ticks(access));
    EXPECT_EQ(ticks(readWrite), ticks(written));

    // Null leaves a time as it is.
    const FILETIME later = fileTime(1'200'000'000);
    // Only the write time is passed, so the access time read back must still be the one set
    // before.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
    ASSERT_TRUE(GetFileTime(h, nullptr, &readAccess, &readWrite));
    EXPECT_EQ(ticks(readAccess), ticks(access));
    EXPECT_EQ(ticks(readWrite), ticks(later));
    CloseHandle(h);

    // A folder opens for its times with backup semantics only.
    EXPECT_EQ(CreateFileW(root.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    fs::create_directory(root / "d");
    // The call by path works on a folder without the caller having to ask for backup semantics.
    ASSERT_TRUE(Platform::SetFileTimesByPath(at("d"), nullptr, &access, &written));
    FILETIME folderWrite;
    ASSERT_TRUE(Platform::GetFileTimesByPath(at("d"), nullptr, nullptr, &folderWrite));
    EXPECT_EQ(ticks(folderWrite), ticks(written));

    fs::create_symlink(root / "f", root / "link");
    // The link points to an existing file, so this failure shows that links are not followed but
    // reported as not found.
    EXPECT_FALSE(Platform::SetFileTimesByPath(at("link"), nullptr, nullptr, &written));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileEntriesTest, CreationTimeIsKeptInAnExtendedAttribute)
{
    if (!hasUserAttributes())
        GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";
    write("f", "x");
    ::chmod((root / "f").c_str(), 0444);
    // This is 2000-01-01 00:00 UTC, far from the moment the test runs, so it cannot be mistaken
    // for the file's real times.
    const FILETIME created = fileTime(946'684'800);
    HANDLE h = CreateFileW(at("f").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, &created, nullptr, nullptr));
    CloseHandle(h);
    FILETIME readCreated, readWrite;
    ASSERT_TRUE(Platform::GetFileTimesByPath(at("f"), &readCreated, nullptr, &readWrite));
    EXPECT_EQ(ticks(readCreated), ticks(created));
    // The file was written just now; an equal value would mean that setting the creation time had
    // also changed the write time.
    EXPECT_NE(ticks(readWrite), ticks(created));
    // Written although the file is read-only, and left read-only.
    EXPECT_EQ(modeOf("f"), 0444u);

    fs::create_directory(root / "d");
    ASSERT_TRUE(Platform::SetFileTimesByPath(at("d"), &created, nullptr, nullptr));
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Reads the creation time through the attribute call, so both ways of asking are covered, here
    // for a folder.
    ASSERT_TRUE(GetFileAttributesExW(at("d").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(ticks(data.ftCreationTime), ticks(created));
}

TEST_F(FileEntriesTest, AttributesFromModeNameAndExtendedAttribute)
{
    write("plain", "12345");
    write(".dot", "");
    write("ro", "");
    ::chmod((root / "ro").c_str(), 0444);
    fs::create_directory(root / "d");
    fs::create_directory(root / ".hd");
    // Nothing has been set on these entries, so the expected bits come from the kind of entry, a
    // leading dot and the write bits. Files carry the archive bit and folders do not.
    struct Case {
        const char* name;
        DWORD attributes;
    } cases[] = {
        {"plain", FILE_ATTRIBUTE_ARCHIVE},
        {".dot", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN},
        {"ro", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {"d", FILE_ATTRIBUTE_DIRECTORY},
        {".hd", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFileAttributesW(at(c.name).c_str()), c.attributes);
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(at("plain").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 5u);

    // Read-only is the write bits, both ways.
    ASSERT_TRUE(SetFileAttributesW(at("plain").c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
    // Setting read-only must clear the write bits of owner, group and others; clearing it must
    // bring back at least the owner's.
    EXPECT_EQ(modeOf("plain") & 0222, 0u);
    ASSERT_TRUE(SetFileAttributesW(at("plain").c_str(), FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_NE(modeOf("plain") & S_IWUSR, 0u);

    makeSpecialEntries();
    // These entries exist on disk, yet they must look exactly like missing files.
    for (const char* special : {"link", "fifo", "sock"}) {
        SCOPED_TRACE(special);
        EXPECT_EQ(GetFileAttributesW(at(special).c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    // Here the parent folder is missing too, which has its own code, apart from that for a missing
    // last name.
    EXPECT_EQ(GetFileAttributesW(at("missing/x").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileEntriesTest, HiddenSystemAndArchiveBitsAreStored)
{
    if (!hasUserAttributes())
        GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";
    write("f", "");
    write("ro", "");
    ::chmod((root / "ro").c_str(), 0444);
    fs::create_directory(root / "d");
    // Each row replaces the stored bits as a whole: the second clears what the first set on "f".
    // NORMAL is reported only when no other bit is set, so NORMAL with ARCHIVE reads back as
    // ARCHIVE alone.
    struct Case {
        const char* name;
        DWORD set;
        DWORD expected;
    } cases[] = {
        {"f", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        {"f", 0, FILE_ATTRIBUTE_NORMAL},
        {"f", FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
        {"ro", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
        {"d", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetFileAttributesW(at(c.name).c_str(), c.set));
        EXPECT_EQ(GetFileAttributesW(at(c.name).c_str()), c.expected);
    }
    // Storing the hidden bit must not leave write permission behind on the read-only file.
    EXPECT_EQ(modeOf("ro") & 0222, 0u);
}

TEST_F(FileEntriesTest, ListingShowsFilesAndFoldersOnly)
{
    write("a", "12345");
    write(".hidden", "");
    fs::create_directory(root / "d");
    makeSpecialEntries();
    // Both patterns mean the whole folder: "*.*" must also give names without a dot, such as "a"
    // and "d".
    for (const wchar_t* pattern : {L"/*", L"/*.*"}) {
        SCOPED_TRACE(Platform::WideToUtf8(pattern));
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((root.wstring() + pattern).c_str(), &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        // The set makes the comparison independent of the order in which the folder is read.
        std::set<std::wstring> names;
        do {
            names.insert(data.name);
            EXPECT_EQ(std::wstring(data.cFileName), data.name);
            if (data.name == L"a") {
                EXPECT_EQ(data.nFileSizeLow, 5u);
                EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
            }
            if (data.name == L"d") {
                EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
            }
        } while (FindNextFileW(find, &data));
        // Tells the normal end of the listing from a failure part way. It is read before
        // FindClose, which might change it.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(find));
        // The link, pipe and socket are on disk but must be absent here.
        EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"a", L".hidden", L"d"}));
    }

    // An empty folder lists (its "." and ".." entries) rather than failing.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(at("d/*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    FindClose(find);

    // A file used as a folder, a missing folder and a link each fail with the code shown. A
    // pattern that would filter names is refused as an invalid parameter, not treated as an empty
    // result.
    struct Failure {
        const char* pattern;
        DWORD error;
    } failures[] = {
        {"a/*", ERROR_DIRECTORY},
        {"missing/*", ERROR_PATH_NOT_FOUND},
        {"link/*", ERROR_PATH_NOT_FOUND},
        {"d/a*", ERROR_INVALID_PARAMETER},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.pattern);
        EXPECT_EQ(FindFirstFileW(at(f.pattern).c_str(), &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), f.error);
    }
}

TEST_F(FileEntriesTest, MovesNeverReplaceWhatTheyMayNot)
{
    write("a", "A");
    write("b", "B");
    fs::create_directories(root / "d1/sub");
    fs::create_directory(root / "d2");
    write("dl", "");
    fs::create_symlink(root / "a", root / "link");
    // None of these moves may succeed, whatever the flags: MOVEFILE_REPLACE_EXISTING does not let
    // a folder be replaced, neither by another folder nor by a file. A link as the source counts
    // as missing.
    struct Case {
        const char* from;
        const char* to;
        DWORD flags;
        DWORD error;
    } refusals[] = {
        {"a", "b", 0, ERROR_ALREADY_EXISTS},
        {"a", "b", MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH, ERROR_ALREADY_EXISTS},
        {"d1", "d2", 0, ERROR_ALREADY_EXISTS},
        {"d1", "d2", MOVEFILE_REPLACE_EXISTING, ERROR_ALREADY_EXISTS},
        {"a", "d2", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
        {"missing", "c", 0, ERROR_FILE_NOT_FOUND},
        {"a", "missing/c", 0, ERROR_PATH_NOT_FOUND},
        {"link", "c", 0, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
        EXPECT_FALSE(MoveFileExW(at(r.from).c_str(), at(r.to).c_str(), r.flags));
        EXPECT_EQ(GetLastError(), r.error);
    }
    // A refused move must also leave both sides as they were, not merely report an error.
    EXPECT_EQ(read("a"), "A");
    EXPECT_EQ(read("b"), "B");
    EXPECT_TRUE(fs::is_directory(root / "d1/sub"));

    EXPECT_TRUE(MoveFileExW(at("a").c_str(), at("b").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(read("b"), "A");
    EXPECT_FALSE(fs::exists(root / "a"));
    // The flag does no harm when the target name is free, and a folder moves with its contents.
    EXPECT_TRUE(MoveFileExW(at("d1").c_str(), at("d3").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(fs::is_directory(root / "d3/sub"));
}

TEST_F(FileEntriesTest, AnExchangeSwapsTwoFilesOrChangesNothing)
{
    write("a", "A");
    write("b", "B");
    fs::create_directory(root / "d");
    fs::create_symlink(root / "a", root / "link");
    // Both names must exist and be regular files. A link is denied here, whereas a move reports it
    // as not found.
    struct Case {
        const char* first;
        const char* second;
        DWORD error;
    } refusals[] = {
        {"a", "missing", ERROR_FILE_NOT_FOUND},
        {"missing", "b", ERROR_FILE_NOT_FOUND},
        {"a", "d", ERROR_ACCESS_DENIED},
        {"link", "b", ERROR_ACCESS_DENIED},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(std::string(r.first) + " <-> " + r.second);
        EXPECT_FALSE(ExchangeFilesW(at(r.first).c_str(), at(r.second).c_str(), false));
        EXPECT_EQ(GetLastError(), r.error);
    }
    // The refusals above must not have swapped or emptied either file.
    EXPECT_EQ(read("a"), "A");
    EXPECT_EQ(read("b"), "B");

    // An open file is exchanged only while it allows deletion.
    HANDLE held = CreateFileW(at("a").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle shares reading but not deletion, and that alone must block the exchange.
    EXPECT_FALSE(ExchangeFilesW(at("a").c_str(), at("b").c_str(), false));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(held);
    held = CreateFileW(at("a").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const BOOL exchanged = ExchangeFilesW(at("a").c_str(), at("b").c_str(), true);
    // Saved before CloseHandle, which could overwrite the last error and so spoil the choice
    // between skipping and failing.
    const DWORD error = GetLastError();
    CloseHandle(held);
    // Only this code leads to a skip; any other failure reaches the assertion below.
    if (!exchanged && error == ERROR_NOT_SUPPORTED)
        GTEST_SKIP() << "the temporary folder's file system cannot exchange two names";
    ASSERT_TRUE(exchanged);
    EXPECT_EQ(read("a"), "B");
    EXPECT_EQ(read("b"), "A");
}

TEST_F(FileEntriesTest, MovesToAnotherFileSystemCopyOnlyWhenAllowed)
{
    struct stat shm {}, temp {};
    // The copy path is taken only between two devices, so the test has no meaning when both
    // folders share one.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &temp) != 0 || shm.st_dev == temp.st_dev)
        GTEST_SKIP() << "/dev/shm is not another file system than the temporary folder";
    // mkdtemp writes the chosen name over the X characters, so the string must be modifiable and
    // is read only afterwards.
    std::string pattern = "/dev/shm/kovi-move-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path other = pattern;
    // The second folder lies outside the temporary root, so it is removed by a destructor, which
    // also runs when an ASSERT leaves the test early.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{other};

    write("f", "content");
    ::chmod((root / "f").c_str(), 0640);
    // An old write time and the mode 0640 make it visible whether the copy carries them over or
    // takes fresh ones.
    const FILETIME written = fileTime(1'000'000'000);
    ASSERT_TRUE(Platform::SetFileTimesByPath(at("f"), nullptr, nullptr, &written));
    const std::wstring target = (other / "f").wstring();
    // IsSameDevice answers true when a path cannot be examined, so false here also shows that both
    // paths were found.
    EXPECT_FALSE(Platform::IsSameDevice(at("f"), other.wstring()));

    // Permission to replace is not permission to copy: without MOVEFILE_COPY_ALLOWED the move
    // fails and the source stays.
    EXPECT_FALSE(MoveFileExW(at("f").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(fs::exists(root / "f"));

    ASSERT_TRUE(MoveFileExW(at("f").c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
    EXPECT_FALSE(fs::exists(root / "f"));
    FILETIME copiedWrite;
    ASSERT_TRUE(Platform::GetFileTimesByPath(target, nullptr, nullptr, &copiedWrite));
    EXPECT_EQ(ticks(copiedWrite), ticks(written));
    struct stat st {};
    ::stat((other / "f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Back again without replacing, then a folder tree.
    write("f", "in the way");
    // Copying is allowed this time but replacing is not, so the new file at the old place blocks
    // the move and the copy stays where it is.
    EXPECT_FALSE(MoveFileExW(target.c_str(), at("f").c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    fs::create_directories(root / "tree/inner");
    write("tree/inner/g", "g");
    // The target is relative, so the link has to arrive as a link and not as a copy of the file it
    // names.
    fs::create_symlink("inner/g", root / "tree/link");
    ASSERT_TRUE(MoveFileExW(at("tree").c_str(), (other / "tree").wstring().c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_FALSE(fs::exists(root / "tree"));
    std::ifstream moved(other / "tree/inner/g");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "g");
    EXPECT_TRUE(fs::is_symlink(other / "tree/link"));
    // Exactly "f" and "tree" may remain; a third entry would be a leftover of the copying.
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 2);
}

TEST_F(FileEntriesTest, FoldersAreCreatedAndRemovedWithWindowsCodes)
{
    ASSERT_TRUE(Platform::CreateDirectoryWithMode(at("store"), 0700));
    EXPECT_EQ(modeOf("store"), 0700u);
    EXPECT_FALSE(Platform::CreateDirectoryWithMode(at("store"), 0700));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(at("missing/x").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // This call returns the error code itself instead of a BOOL with a last error, hence the
    // comparison with ERROR_SUCCESS.
    EXPECT_EQ(Platform::CreateDirectoryTree(at("store/a/b"), 0700), static_cast<int>(ERROR_SUCCESS));
    // The mode applies to the folders created on the way, not just to the last one.
    EXPECT_EQ(modeOf("store/a"), 0700u);
    // An existing tree is reported as such, so a caller that only needs the folder must accept
    // this code too.
    EXPECT_EQ(Platform::CreateDirectoryTree(at("store/a/b"), 0700), static_cast<int>(ERROR_ALREADY_EXISTS));

    write("store/a/f", "");
    fs::create_symlink(root / "store", root / "link");
    // The link points to an existing folder but is refused as not found, and a file gets a
    // different code from a missing name.
    struct Case {
        const char* path;
        DWORD error;
    } refusals[] = {
        {"store/a", ERROR_DIR_NOT_EMPTY},
        {"store/a/f", ERROR_DIRECTORY},
        {"link", ERROR_FILE_NOT_FOUND},
        {"missing", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path);
        EXPECT_FALSE(RemoveDirectoryW(at(r.path).c_str()));
        EXPECT_EQ(GetLastError(), r.error);
    }
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    // Deleting as a file must not remove the link either, so it is still there after both
    // attempts.
    EXPECT_FALSE(DeleteFileW(at("link").c_str()));
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    EXPECT_TRUE(RemoveDirectoryW(at("store/a/b").c_str()));

    // Two spellings of one folder compare equal because device and inode are compared, not text.
    // The link next to it has an inode of its own and so differs from its target.
    EXPECT_TRUE(Platform::SameFile(at("store"), at("store/../store")));
    EXPECT_FALSE(Platform::SameFile(at("store"), at("link")));
    EXPECT_TRUE(Platform::IsSameDevice(at("store/a/f"), root.wstring()));
}

} // namespace
