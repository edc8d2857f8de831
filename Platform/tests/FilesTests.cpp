/*
 * Tests the Win32 file calls against real files: what each disposition creates, empties and
 * reports, how access rights, positions and sizes behave, and how a file is found open elsewhere
 * or held alone. The tests mostly open a handle with CreateFileW, act through it and compare the
 * result together with GetLastError, which has to be read before another call replaces it. Plain
 * POSIX opens, mappings and threads play the other users of a file, since they bypass CreateFileW.
 * The fixture gives each test its own folder, and /proc/locks shows when an open is really waiting
 * for a hold.
 */
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Shell/KnownFolders.h"
#include "Platform/tests/LeaseLook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kovi-files-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so the pattern must be a
        // writable string and root can be set from it only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    std::wstring at(const char* name) const { return (root / name).wstring(); }

    fs::path root;
};

TEST_F(FilesTest, DispositionsFollowTheWin32Contract)
{
    const std::wstring file = at("f");
    // The steps share one file and depend on their order. The file is missing until the first
    // CREATE_NEW makes it, which is why the same disposition fails on the next step and the later
    // ones find a file.
    struct Step {
        DWORD disposition;
        bool succeeds;
        // Checked after a success too: OPEN_ALWAYS and CREATE_ALWAYS succeed on an existing file
        // and still report ERROR_ALREADY_EXISTS.
        DWORD lastError;
    } steps[] = {
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {CREATE_NEW, true, ERROR_SUCCESS},
        {CREATE_NEW, false, ERROR_FILE_EXISTS},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {OPEN_EXISTING, true, ERROR_SUCCESS},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.disposition);
        // A leftover value that no step expects, so a successful open has to set ERROR_SUCCESS
        // itself to pass.
        SetLastError(12345);
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, step.disposition, 0, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, step.succeeds);
        EXPECT_EQ(GetLastError(), step.lastError);
        // The handle shares nothing, so leaving it open would turn the next step into a sharing
        // violation.
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
    }
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, CreationIsDetectedNotGuessed)
{
    struct Case {
        DWORD disposition;
        bool exists;
        DWORD lastError;
        // The file starts as "old" when it exists. OPEN_ALWAYS keeps that text, while
        // CREATE_ALWAYS and TRUNCATE_EXISTING leave the file empty; of these only CREATE_ALWAYS
        // reports that the file was there.
        const char* contentAfter;
    } cases[] = {
        {OPEN_ALWAYS, false, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
        {CREATE_ALWAYS, false, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.disposition << (c.exists ? " existing" : " new"));
        // Each case starts without the file; removing one that does not exist is no error, so the
        // first pass needs no special care.
        fs::remove(root / "f");
        if (c.exists)
            std::ofstream(root / "f") << "old";
        HANDLE h = CreateFileW(at("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                               FILE_FLAG_WRITE_THROUGH, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.lastError);
        CloseHandle(h);
        std::ifstream in(root / "f");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.contentAfter);
    }
    // Here the parent folder is missing, which is told apart from a missing file in an existing
    // folder: ERROR_PATH_NOT_FOUND instead of ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CreateFileW(at("missing/f").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, EndOfFileSizeAndPosition)
{
    HANDLE h = CreateFileW(at("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, nullptr, nullptr));
    struct Step {
        LONGLONG position;
        // The ten bytes are first cut to 4, then the file grows to 8 because the position lies
        // past its end, and last it is emptied.
        LONGLONG sizeAfter;
    } steps[] = {{4, 4}, {8, 8}, {0, 0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.position);
        LARGE_INTEGER distance, position, size;
        distance.QuadPart = step.position;
        ASSERT_TRUE(SetFilePointerEx(h, distance, &position, FILE_BEGIN));
        EXPECT_TRUE(SetEndOfFile(h));
        ASSERT_TRUE(GetFileSizeEx(h, &size));
        EXPECT_EQ(size.QuadPart, step.sizeAfter);
        // A move by 0 from FILE_CURRENT just reports the position, which shows that SetEndOfFile
        // changed the size without moving the handle.
        distance.QuadPart = 0;
        ASSERT_TRUE(SetFilePointerEx(h, distance, &position, FILE_CURRENT));
        EXPECT_EQ(position.QuadPart, step.position);
    }
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);

    LARGE_INTEGER size;
    EXPECT_FALSE(GetFileSizeEx(INVALID_HANDLE_VALUE, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEndOfFile(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, HandleRightsGateTheCalls)
{
    std::ofstream(root / "f") << "abc";
    // The share mode allows writing and the test itself has just written the file, so the refusals
    // below come from the access asked for at the open.
    HANDLE reader = CreateFileW(at("f").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    FILETIME time {};
    EXPECT_FALSE(WriteFile(reader, "x", 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(SetFileTime(reader, nullptr, nullptr, &time));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Reading the times works because GENERIC_READ includes the right to read attributes; setting
    // them needs a write right that this handle lacks.
    EXPECT_TRUE(GetFileTime(reader, nullptr, nullptr, &time));
    CloseHandle(reader);

    // FILE_WRITE_DATA brings no right to read, so a handle that can write is still refused by
    // ReadFile.
    HANDLE writer = CreateFileW(at("f").c_str(), FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    char buffer[4];
    EXPECT_FALSE(ReadFile(writer, buffer, sizeof buffer, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(writer);
}

TEST_F(FilesTest, ReadsWritesAppendsAndSeeks)
{
    const std::wstring file = at("data");
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    CloseHandle(h);

    // Append-only access writes at the end whatever the position.
    h = CreateFileW(file.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The seek reports position 0, yet the "!" must land after "hello" and not over its first
    // letter; the size of 6 and the text read below confirm it.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_TRUE(WriteFile(h, "!", 1, &written, nullptr));
    CloseHandle(h);

    h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Starts as a value other than 0, so the check shows that GetFileSize really wrote the high
    // half.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 6u);
    EXPECT_EQ(high, 0u);
    // Two bytes before the end of six is position 4. The read asks for eight bytes, gets the two
    // that are left and still succeeds, so the count must be used and not the buffer size.
    EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 4u);
    char buffer[8] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "o!");
    EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);

    // A positioned read starts where it says and leaves the handle's position alone.
    EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_BEGIN), 1u);
    OVERLAPPED at;
    at.Offset = 3;
    EXPECT_TRUE(ReadFile(h, buffer, 2, &read, &at));
    EXPECT_EQ(std::string(buffer, read), "lo");
    // Offset 6 is the end of the file: this positioned read succeeds with a count of 0 and is not
    // reported as a failure.
    at.Offset = 6;
    EXPECT_TRUE(ReadFile(h, buffer, 2, &read, &at));
    EXPECT_EQ(read, 0u);
    // Without an OVERLAPPED the read goes on from position 1, set before the two positioned reads,
    // and so returns "el" from "hello!".
    EXPECT_TRUE(ReadFile(h, buffer, 2, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "el");
    CloseHandle(h);
}

TEST_F(FilesTest, AttributesDeletionAndRefusedEntries)
{
    const std::wstring file = at("ro");
    { std::ofstream(root / "ro") << "x"; }
    ::chmod((root / "ro").c_str(), 0444);
    // Mode 0444 has no write bit, which is what shows as FILE_ATTRIBUTE_READONLY.
    EXPECT_EQ(GetFileAttributesW(file.c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(root.wstring().c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(at("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A symbolic link is neither followed nor opened, and a folder is not a file.
    fs::create_symlink(root / "ro", root / "link");
    EXPECT_EQ(GetFileAttributesW(at("link").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(CreateFileW(at("link").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    // A folder is refused without FILE_FLAG_BACKUP_SEMANTICS; the test of FileOpenElsewhere passes
    // that flag and does get a handle.
    EXPECT_EQ(CreateFileW(root.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(root.wstring().c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // The read-only mode of the file does not stop its deletion here. The second call then finds
    // nothing and reports ERROR_FILE_NOT_FOUND.
    EXPECT_TRUE(DeleteFileW(file.c_str()));
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Anything else that holds the file counts, for reading or writing, from this process or any
// other; the handle asked through does not. The look holds nothing afterwards: an open that
// meets it waits for it at most, and ends nothing.
TEST_F(FilesTest, FileOpenElsewhereSeesEveryOtherOpenOfTheFile)
{
    using Platform::OpenElsewhere;
    // Sharing everything keeps the share check out of the way, so a second CreateFileW on the file
    // succeeds and can be looked for.
    constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const std::wstring file = at("f");
    const std::string path = (root / "f").string();
    HANDLE own = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, shareAll, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Platform::FileOpenElsewhere(own), OpenElsewhere::No);

    const struct {
        const char* name;
        int flags;
    } descriptors[] = {{"a reader", O_RDONLY}, {"a writer", O_WRONLY}, {"a reader and writer", O_RDWR}};
    for (const auto& d : descriptors) {
        SCOPED_TRACE(d.name);
        // A bare descriptor stands for another program: it takes no part in the share modes, yet
        // the look must see it. Once it is closed the answer has to go back to No, which proves
        // that nothing lingers between passes.
        const int fd = ::open(path.c_str(), d.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Platform::FileOpenElsewhere(own), OpenElsewhere::Yes);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        ::close(fd);
        EXPECT_EQ(Platform::FileOpenElsewhere(own), OpenElsewhere::No);
    }
    {
        SCOPED_TRACE("another handle of this process, without any data access");
        HANDLE other = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Platform::FileOpenElsewhere(own), OpenElsewhere::Yes);
        // The look works from either handle: each one sees the other, even though this one has no
        // right to read or write data.
        EXPECT_EQ(Platform::FileOpenElsewhere(other), OpenElsewhere::Yes);
        CloseHandle(other);
    }
    {
        SCOPED_TRACE("a shared mapping whose descriptor was closed");
        // The file must be as long as the mapping for its page to be backed by the file. The
        // mapping keeps the file open after its descriptor is closed, so the answer stays Yes
        // until munmap.
        ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        EXPECT_EQ(Platform::FileOpenElsewhere(own), OpenElsewhere::Yes);
        ::munmap(mapped, 4096);
    }
    {
        SCOPED_TRACE("opens racing the looks");
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0};
        std::thread opener([&] {
            while (!stop) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    ++opened;
                }
            }
        });
        // The looks start once the opener has got through at least one open, so that the two
        // really overlap. Their answers are ignored because they depend on timing.
        while (opened == 0)
            std::this_thread::yield();
        for (int i = 0; i < 20000; ++i)
            Platform::FileOpenElsewhere(own);
        stop = true;
        opener.join();
        // A lease left behind would keep a non-blocking open out.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
    }
    CloseHandle(own);

    // No answer where the file system has no leases, nor for a folder.
    HANDLE proc = CreateFileW(L"/proc/version", GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(proc, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Platform::FileOpenElsewhere(proc), OpenElsewhere::Unknown);
    CloseHandle(proc);
    HANDLE folder = CreateFileW(root.wstring().c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Platform::FileOpenElsewhere(folder), OpenElsewhere::Unknown);
    CloseHandle(folder);
}

// Held alone, the file keeps every other open waiting until the hold ends, and the hold tells a
// writer that waits from a reader. It is had only where nothing else holds the file open.
TEST_F(FilesTest, FileHeldAloneKeepsEveryOtherOpenWaitingUntilItEnds)
{
    if (!PlatformTesting::leasesShown())
        GTEST_SKIP() << "/proc/locks cannot be read here";
    using Platform::OpenElsewhere;
    constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const std::string path = (root / "f").string();
    HANDLE own =
        CreateFileW(at("f").c_str(), GENERIC_READ | GENERIC_WRITE, shareAll, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The descriptor opened above is still there, so the hold is not obtained: the object says
        // Yes, sets the error and reports no waiting writer.
        Platform::FileHeldAlone held(own);
        EXPECT_EQ(held.openElsewhere(), OpenElsewhere::Yes);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(held.writerWaits());
        ::close(fd);
    }
    const struct {
        const char* name;
        int flags;
        // A truncating open changes the file, so it counts as a writer just like one that asks for
        // write access.
        bool writer;
    } opens[] = {{"a reader", O_RDONLY, false}, {"a writer", O_RDWR, true}, {"a truncation", O_WRONLY | O_TRUNC, true}};
    for (const auto& o : opens) {
        SCOPED_TRACE(o.name);
        std::atomic<bool> opened{false};
        // Declared outside the block because the thread can finish its open only after the hold
        // ends with that block. Joining it inside would wait for an open that the hold itself
        // keeps waiting.
        std::thread opener;
        {
            Platform::FileHeldAlone held(own);
            ASSERT_EQ(held.openElsewhere(), OpenElsewhere::No);
            EXPECT_FALSE(held.writerWaits());
            opener = std::thread([&] {
                const int fd = ::open(path.c_str(), o.flags | O_CLOEXEC);
                opened = fd >= 0;
                ::close(fd);
            });
            // Polls for ten seconds or a little more until the kernel lists the lease as BREAKING.
            // Before that the opener may not have reached its open, and neither writerWaits nor
            // the opened flag would prove anything.
            for (int i = 0; i < 10000 && !PlatformTesting::leaseShown(path, "BREAKING"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(PlatformTesting::leaseShown(path, "BREAKING")) << "the open did not wait for the hold";
            EXPECT_EQ(held.writerWaits(), o.writer);
            EXPECT_FALSE(opened);
        }
        opener.join();
        EXPECT_TRUE(opened);
    }
    CloseHandle(own);
}


TEST_F(FilesTest, CreatesNestedFolders)
{
    const std::wstring deep = at("a/b/c/");
    // The error code is the return value here, unlike CreateDirectoryW below, which returns FALSE
    // and leaves the code to GetLastError. The call makes a, a/b and a/b/c in one go and accepts
    // the trailing slash; a repeat reports that the folder exists.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), static_cast<int>(ERROR_SUCCESS));
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), static_cast<int>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(at("a").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST(KnownFolders, LogRootFollowsTheSettingsRoot)
{
    // The log folder is the value of KOVI_ROOT with "/log" added. Once the variable is removed, a
    // default must still give a path that is not empty.
    ASSERT_EQ(::setenv("KOVI_ROOT", "/somewhere/kovi", 1), 0);
    EXPECT_EQ(Platform::LogRootFolder(), L"/somewhere/kovi/log");
    ::unsetenv("KOVI_ROOT");
    EXPECT_FALSE(Platform::LogRootFolder().empty());
}

} // namespace
