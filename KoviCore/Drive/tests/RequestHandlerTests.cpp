// A user's request handler behind the real dispatcher, reached through the fake request device:
// over the cached storage of a temporary cache folder (with the engine's fakes), or over a
// scripted storage where a failure of a given family or exact properties are needed.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <stdexcept>

#include "KoviCore/Drive/DirectoryEntries.h"
#include "KoviCore/Drive/MrxQueryDir.h"
#include "KoviCore/Drive/tests/HandlerWorld.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/NtStatus.h"

namespace {

using namespace DriveTest;
using EngineFakes::EngineWorld;
using KoviUtils::UnixPath;

// Lays a response record over the reply's own bytes without copying them, so the vector must
// outlive the result. It takes a non-const reference, which is why callers name the reply before
// reading it.
template <class Response>
Response as(Bytes& bytes)
{
    return Response(std::span<std::uint8_t>(bytes));
}

// Copies the characters one for one into bytes, with no terminator, so bytesOf("ABCD") is a write
// of exactly 4 bytes.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The caller must make sure that at + length lies within the bytes, as the range is not checked
// here. For a read reply the text starts at 8, so textOf(reply, 8, n) takes the n bytes after the
// head.
std::string textOf(const Bytes& bytes, std::size_t at, std::size_t length)
{
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// Builds the plain create request first and then patches access and sharing in place through a
// record over the same bytes. The defaults suit tests that care about the disposition alone; the
// mapping test further down passes its own values.
Bytes createFileWith(const std::wstring& path, std::uint32_t disposition, std::uint32_t options = 0,
                     std::uint32_t access = 0x0012019F, std::uint32_t share = 3)
{
    Bytes bytes = createFile(0, path, disposition, options);
    KOVI_RQP_CREATEFILE record{std::span<std::uint8_t>(bytes)};
    record.setDesiredAccess(access);
    record.setShareAccess(share);
    return bytes;
}

// The handle is patched in after the request is built. With 0 the request names its entry by path
// alone, which is enough for renames, deletions and attributes but is refused for the end of file.
Bytes setInfo(std::uint32_t informationClass, const std::wstring& path, const Bytes& information,
              std::uint32_t handle = 0)
{
    Bytes bytes = setFileInfo(0, informationClass, path, information);
    KOVI_RQP_SETFILEINFO(std::span<std::uint8_t>(bytes)).setHandle(handle);
    return bytes;
}

// The two times are arbitrary non-zero values. They are there so that a test can show that setting
// the attributes leaves the file's own write time as it was.
Bytes basicInformation(std::uint32_t attributes)
{
    Bytes bytes(40);
    Drive::FILE_BASIC_INFORMATION info{std::span<std::uint8_t>(bytes)};
    info.setCreationTime(123);
    info.setLastWriteTime(456);
    info.setFileAttributes(attributes);
    return bytes;
}

// The record is a 12-byte head followed by the name at two bytes a character. L"\\g" gives 12 + 4
// = 16 bytes, and L"\\new.txt" gives 12 + 16 = 28. The buffer has to be sized before setFileName
// writes into it.
Bytes renameInformation(const std::wstring& to, bool replace)
{
    Bytes bytes(12 + 2 * to.size());
    Drive::FILE_RENAME_INFORMATION info{std::span<std::uint8_t>(bytes)};
    info.setReplaceIfExists(replace);
    info.setFileName(to);
    return bytes;
}

// The record is one 64-bit size, so 8 bytes is its full length; the length test sends 7 to fall
// just short of it.
Bytes endOfFile(std::uint64_t size)
{
    Bytes bytes(8);
    Drive::FILE_END_OF_FILE_INFORMATION(std::span<std::uint8_t>(bytes)).setEndOfFile(size);
    return bytes;
}

// Googletest builds a new fixture for each test, so files, open handles and the handle counter do
// not carry over from one test to the next. The helpers each send one complete request and read
// its reply record, which keeps the tests on what the device sees rather than on the handler's
// internals.
class RequestHandlerTest : public ::testing::Test, public HandlerWorld {
protected:
    // Opens the path; the handle, or 0 (and a test failure) when the open failed.
    std::uint32_t open(const std::wstring& path, std::uint32_t disposition = 1)
    {
        Bytes reply = answer(createFileWith(path, disposition, 0, 0x0012019F));
        // An EXPECT and not an ASSERT, because the fatal assertions of googletest cannot be used
        // in a function that returns a value. The test goes on with whatever handle came back. A
        // folder opens with success but without a handle, so this helper would return 0 for it and
        // report no failure.
        EXPECT_EQ(as<KOVI_RSP_CREATEFILE>(reply).status(), STATUS_SUCCESS) << "open of " << path;
        return as<KOVI_RSP_CREATEFILE>(reply).handle();
    }
    NTSTATUS close(std::uint32_t handle)
    {
        Bytes reply = answer(closeFile(0, handle));
        return as<KOVI_RSP_CLOSEFILE>(reply).status();
    }
    // Status and data of a read.
    std::pair<NTSTATUS, std::string> read(std::uint32_t handle, std::uint64_t offset, std::uint32_t length)
    {
        Bytes reply = answer(readFile(0, handle, offset, length));
        const auto response = as<KOVI_RSP_READFILE>(reply);
        // A read reply is one byte longer than its 8-byte head and the data: 10 bytes read make a
        // reply of 19. The check also runs for failed reads, so those must report a byte count
        // that agrees with their size.
        EXPECT_EQ(reply.size(), 9u + response.bytesRead());
        return {response.status(), textOf(reply, 8, response.bytesRead())};
    }
    // Reads the status through the record common to the replies that have one, so it serves
    // create, query and set requests alike. Do not use it for a directory listing, whose reply
    // carries no status.
    NTSTATUS status(const Bytes& request)
    {
        Bytes reply = answer(request);
        return as<KoviStatusResponse>(reply).status();
    }
};

// ---------------------------------------------------------------------------------------------
// The open-file table

TEST_F(RequestHandlerTest, HandlesAreNonZeroUniqueWhileOpenAndDieWithTheirClose)
{
    world.addFile(UnixPath(L"a.txt"), "alpha");
    world.addFile(UnixPath(L"b.txt"), "bravo");
    // Started just below the wrap: the counter passes 0 and a number still open.
    handler->setNextHandle(0xFFFFFFFF);
    const std::uint32_t first = open(L"\\a.txt");
    EXPECT_EQ(first, 0xFFFFFFFFu);
    // Puts the counter back on the number that is still open. The handler must pass over
    // 0xFFFFFFFF because it is in use, then over 0 because that means no handle, and so gives out
    // 1.
    handler->setNextHandle(0xFFFFFFFF);
    const std::uint32_t second = open(L"\\b.txt");
    EXPECT_EQ(second, 1u) << "0 and the open 0xFFFFFFFF are skipped";
    // Reading through both handles shows that the second open did not take over the table entry of
    // the first.
    EXPECT_EQ(read(first, 0, 5).second, "alpha");
    EXPECT_EQ(read(second, 0, 5).second, "bravo");

    // A handle of 0, one never issued and one closed are all invalid; closing any of them is no
    // error, and neither is a second close.
    EXPECT_EQ(read(0, 0, 5).first, STATUS_INVALID_HANDLE);
    EXPECT_EQ(read(77, 0, 5).first, STATUS_INVALID_HANDLE);
    EXPECT_EQ(close(first), STATUS_SUCCESS);
    EXPECT_EQ(close(first), STATUS_SUCCESS);
    EXPECT_EQ(close(0), STATUS_SUCCESS);
    EXPECT_EQ(read(first, 0, 5).first, STATUS_INVALID_HANDLE);
    // Writing is checked apart from reading, since it is a request of its own with its own lookup
    // of the handle.
    Bytes write = answer(writeFile(0, first, 0, bytesOf("x")));
    EXPECT_EQ(as<KOVI_RSP_WRITEFILE>(write).status(), STATUS_INVALID_HANDLE);
    // The repeated close and the close of 0 must not have removed the entry of the other file,
    // which is still open.
    EXPECT_EQ(handler->openFileCount(), 1u);
    EXPECT_EQ(close(second), STATUS_SUCCESS);
    EXPECT_EQ(handler->openFileCount(), 0u);
}

// Both changes are made by path while the files are open, so the handle has to stay bound to the
// opened file and not to its name.
TEST_F(RequestHandlerTest, AHandleOutlivesTheRenameAndDeletionOfItsEntry)
{
    world.addFile(UnixPath(L"old.txt"), "content");
    world.addFile(UnixPath(L"gone.txt"), "doomed");
    const std::uint32_t moved = open(L"\\old.txt");
    const std::uint32_t deleted = open(L"\\gone.txt");
    EXPECT_EQ(status(setInfo(10, L"\\old.txt", renameInformation(L"\\new.txt", false))), STATUS_SUCCESS);
    // Braces make one byte of value 1, which asks for the deletion. Bytes(1) would be one zero
    // byte, and a zero keeps the file.
    Bytes disposition{1};
    EXPECT_EQ(status(setInfo(13, L"\\gone.txt", disposition)), STATUS_SUCCESS);
    EXPECT_EQ(read(moved, 0, 7), std::make_pair(STATUS_SUCCESS, std::string("content")));
    // Only the status is asserted for the deleted file, whereas the renamed one must also return
    // its content.
    EXPECT_EQ(read(deleted, 0, 6).first, STATUS_SUCCESS);
    EXPECT_EQ(close(moved), STATUS_SUCCESS);
    EXPECT_EQ(close(deleted), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// The failure translation: each family of the storage model, on every operation's first storage
// call, gives its status (a query of one entry shows it).

TEST_F(RequestHandlerTest, EachFailureFamilyGivesItsStatus)
{
    auto storage = boost::make_shared<ScriptedStorage>();
    useStorage(storage);
    const UnixPath p(L"p");
    // The failure is kept as a callable so that the storage throws it from inside its own call,
    // with its exact type. That type is what the translation selects on.
    struct Case {
        const char* name;
        std::function<void()> raise;
        NTSTATUS status;
    };
    // The last five rows are the fallback: a failure with no status of its own becomes
    // STATUS_UNSUCCESSFUL, including an exception from outside the storage model. Near namesakes
    // differ: EStorage::NotExists gives STATUS_OBJECT_NAME_NOT_FOUND, while EFile::NotExists falls
    // through to STATUS_UNSUCCESSFUL. The lambdas capture p by reference, so it has to be declared
    // before them and outlive them.
    const std::vector<Case> cases{
        {"file locked", [] { KOVI_THROW(Sync::EFile::Locked(nullptr)); }, STATUS_FILE_LOCK_CONFLICT},
        {"no parent", [] { KOVI_THROW(Sync::EFile::NoParent()); }, STATUS_OBJECT_NAME_NOT_FOUND},
        {"access denied", [&] { KOVI_THROW(Sync::EStorage::AccessDenied(5, p, p, L"")); }, STATUS_ACCESS_DENIED},
        {"exists", [&] { KOVI_THROW(Sync::EStorage::Exists(0, p, p, L"")); }, STATUS_OBJECT_NAME_COLLISION},
        {"not exists", [&] { KOVI_THROW(Sync::EStorage::NotExists(0, p, p, L"")); }, STATUS_OBJECT_NAME_NOT_FOUND},
        {"not empty", [&] { KOVI_THROW(Sync::EStorage::NotEmpty(p, p, L"")); }, STATUS_DIRECTORY_NOT_EMPTY},
        {"storage file locked", [&] { KOVI_THROW(Sync::EStorage::FileLocked(0, p, p, L"")); },
         STATUS_FILE_LOCK_CONFLICT},
        {"no space", [&] { KOVI_THROW(Sync::EStorage::NoSpace(0, p, p, L"")); }, STATUS_DISK_FULL},
        {"file not open", [&] { KOVI_THROW(Sync::EStorage::FileNotOpen(0, p, L"")); }, STATUS_INVALID_HANDLE},
        {"timed out", [] { KOVI_THROW(Sync::EStorage::TimedOut(0)); }, STATUS_TRANSACTION_TIMED_OUT},
        {"different drive", [] { KOVI_THROW(Sync::EStorage::DifferentDrive()); }, STATUS_NOT_SAME_DEVICE},
        {"handler's own", [] { KOVI_THROW(EMrxCallback::Exception(STATUS_BUFFER_TOO_SMALL)); }, STATUS_BUFFER_TOO_SMALL},
        {"critical", [&] { KOVI_THROW(Sync::EStorage::Critical(0, p, p, L"Not online")); }, STATUS_UNSUCCESSFUL},
        {"payment required", [&] { KOVI_THROW(Sync::EStorage::PaymentRequired(0, p, p, L"")); }, STATUS_UNSUCCESSFUL},
        {"not a directory", [&] { KOVI_THROW(Sync::EStorage::NotDirectory(0, p, p, L"")); }, STATUS_UNSUCCESSFUL},
        {"file not exists", [] { KOVI_THROW(Sync::EFile::NotExists()); }, STATUS_UNSUCCESSFUL},
        {"not ours", [] { throw std::runtime_error("other"); }, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage->fail = c.raise;
        // The same failure goes through a query, an open, a deletion and a listing, so a handler
        // method that bypassed the common translation would show up here.
        EXPECT_EQ(status(queryFile(0, 4, 40, L"\\p")), c.status);
        EXPECT_EQ(status(createFileWith(L"\\p", 1)), c.status);
        EXPECT_EQ(status(setInfo(13, L"\\p", Bytes{1})), c.status);
        Bytes listing = answer(queryDir(0, 1000, L"\\", L"*"));
        EXPECT_EQ(listing, Bytes(14)) << "a listing has no status: its head stays zero";
    }

    // A thread interruption is not translated: the request ends unanswered.
    storage->fail = [] { throw boost::thread_interrupted(); };
    // Queued rather than answered, because no reply will come to wait for. The reset is the sign
    // that the request has ended; checking for a missing reply before it would prove nothing.
    const std::uint64_t id = device->queue(queryFile(0, 4, 40, L"\\p"));
    EXPECT_TRUE(eventually([&] { return device->resetsOf(id) == 1; }));
    EXPECT_FALSE(device->replyTo(id));
}

// ---------------------------------------------------------------------------------------------
// Create and close

TEST_F(RequestHandlerTest, CreateFollowsTheDispositionOnExistingAndMissingEntries)
{
    // The expected action is compared on failures too: 4 when the entry is already there, 5 when
    // it is missing, and 0 where the open fails for another reason, such as a missing parent
    // folder.
    struct Case {
        const char* name;
        std::wstring path;
        std::uint32_t disposition;
        std::uint32_t options;
        NTSTATUS status;
        std::uint32_t action;
        bool handle;
        // The end of file returned; the size after the open.
        std::uint64_t size;
        bool directory;
    };
    // The rows run in order against the same files. Those that expect 10 bytes in ten.txt come
    // before the one that truncates it, and each creating row has a new name so that its entry is
    // really missing. Each truncating row has a file of its own, still ten bytes long when its
    // turn comes. Supersede answers action 0 both for a new file and for an existing one.
    const std::vector<Case> cases{
        {"open a folder as a file", L"\\folder", 1, 0, STATUS_SUCCESS, 0, false, 0, true},
        {"open a file as a folder", L"\\ten.txt", 1, 1, STATUS_OBJECT_NAME_COLLISION, 0, false, 0, false},
        {"open", L"\\ten.txt", 1, 0, STATUS_SUCCESS, 1, true, 10, false},
        {"open if", L"\\ten.txt", 3, 0, STATUS_SUCCESS, 1, true, 10, false},
        {"create over a file", L"\\ten.txt", 2, 0, STATUS_OBJECT_NAME_COLLISION, 4, false, 0, false},
        {"create over a folder", L"\\folder", 2, 1, STATUS_OBJECT_NAME_COLLISION, 4, false, 0, false},
        {"open a missing file", L"\\none", 1, 0, STATUS_OBJECT_NAME_NOT_FOUND, 5, false, 0, false},
        {"overwrite a missing file", L"\\none", 4, 0, STATUS_OBJECT_NAME_NOT_FOUND, 5, false, 0, false},
        {"open if a missing file", L"\\new1", 3, 0, STATUS_SUCCESS, 2, true, 0, false},
        {"supersede a missing file", L"\\new2", 0, 0, STATUS_SUCCESS, 0, true, 0, false},
        {"overwrite if a missing file", L"\\new3", 5, 0, STATUS_SUCCESS, 2, true, 0, false},
        {"an unknown disposition creates", L"\\new4", 9, 0, STATUS_SUCCESS, 2, true, 0, false},
        {"create a folder", L"\\made", 2, 1, STATUS_SUCCESS, 2, false, 0, true},
        {"create a file in a missing folder", L"\\none\\x", 2, 0, STATUS_OBJECT_NAME_NOT_FOUND, 0, false, 0, false},
        // Truncating dispositions answer the size the file has after the open, not before.
        {"overwrite", L"\\ten.txt", 4, 0, STATUS_SUCCESS, 3, true, 0, false},
        {"overwrite if", L"\\ten2.txt", 5, 0, STATUS_SUCCESS, 3, true, 0, false},
        {"supersede", L"\\ten3.txt", 0, 0, STATUS_SUCCESS, 0, true, 0, false},
    };
    world.addFolder(UnixPath(L"folder"));
    for (const wchar_t* name : {L"ten.txt", L"ten2.txt", L"ten3.txt"})
        world.addFile(UnixPath(name), "0123456789");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, so that the check below measures what this one open added to
        // the table. Folders and failures must add nothing.
        const std::size_t before = handler->openFileCount();
        Bytes reply = answer(createFileWith(c.path, c.disposition, c.options));
        const auto response = as<KOVI_RSP_CREATEFILE>(reply);
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.createAction(), c.action);
        EXPECT_EQ(response.handle() != 0, c.handle);
        EXPECT_EQ(handler->openFileCount(), before + (c.handle ? 1 : 0)) << "only an answered handle is kept";
        // The information records are checked on success only, and that includes a folder, which
        // gives its properties although it has no handle.
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(response.standardInformation().endOfFile(), c.size);
            EXPECT_EQ(response.standardInformation().directory(), c.directory);
            // Masks out the directory bit, so other attributes of the entry do not affect the
            // result.
            EXPECT_EQ(response.basicInformation().fileAttributes() & 0x10u, c.directory ? 0x10u : 0u);
            EXPECT_NE(response.basicInformation().lastWriteTime(), 0u);
        }
        // Closing what was opened keeps a row's handle from getting in the way of later rows on
        // the same file.
        if (response.handle() != 0) {
            EXPECT_EQ(close(response.handle()), STATUS_SUCCESS);
        }
    }
    // The replies reported a size of 0 after truncation; this confirms that the cached bytes are
    // really gone.
    EXPECT_EQ(world.cacheBytes(UnixPath(L"ten.txt")), "");
    EXPECT_TRUE(world.storage->GetFileProps(UnixPath(L"made")).directory);
}

TEST_F(RequestHandlerTest, CreateHandsTheStorageTheMappedAccessSharingAndDisposition)
{
    // The scripted storage notes what it was asked to open, and the open then ends in
    // STATUS_ACCESS_DENIED. The test therefore judges the arguments handed over and needs no real
    // file behind them.
    auto storage = boost::make_shared<ScriptedStorage>();
    storage->props[L""].directory = true;
    storage->props[L"f"].size = 3;
    useStorage(storage);
    struct Case {
        std::uint32_t access, share, disposition;
        DWORD storageAccess, storageShare, storageDisposition;
    };
    // In these rows the sharing gains the bit 0x4: 0 becomes 0x4, 1 becomes 0x5 and 3 becomes 0x7.
    // An access of 0x20 arrives as 0x1, and 0x01000021 is also reduced to 0x1, while 0x00120116
    // passes unchanged. Dispositions 0, 5 and 6 all arrive as CREATE_ALWAYS.
    const std::vector<Case> cases{
        {0x00000020, 0, 1, 0x00000001, 0x4, OPEN_EXISTING},
        {0x01000021, 3, 3, 0x00000001, 0x7, OPEN_ALWAYS},
        {0x00120116, 1, 4, 0x00120116, 0x5, TRUNCATE_EXISTING},
        {0x00000001, 7, 0, 0x00000001, 0x7, CREATE_ALWAYS},
        {0x00000001, 0, 5, 0x00000001, 0x4, CREATE_ALWAYS},
        {0x00000001, 0, 2, 0x00000001, 0x4, CREATE_NEW},
        {0x00000001, 0, 6, 0x00000001, 0x4, CREATE_ALWAYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        // Clears the note of the row before, so that a request which never reaches the storage
        // cannot pass on old values. The ASSERT below then stops the test before an empty note is
        // dereferenced.
        storage->opened.reset();
        EXPECT_EQ(status(createFileWith(L"\\f", c.disposition, 0, c.access, c.share)), STATUS_ACCESS_DENIED);
        ASSERT_TRUE(storage->opened);
        EXPECT_EQ(storage->opened->access, c.storageAccess);
        EXPECT_EQ(storage->opened->share, c.storageShare);
        EXPECT_EQ(storage->opened->disposition, c.storageDisposition);
    }
}

// ---------------------------------------------------------------------------------------------
// Read and write

TEST_F(RequestHandlerTest, ReadsAreShortAtTheEndAndEmptyPastIt)
{
    const std::string content(100, 'r');
    world.addFile(UnixPath(L"hundred"), content);
    const std::uint32_t handle = open(L"\\hundred");
    EXPECT_EQ(read(handle, 0, 4096), std::make_pair(STATUS_SUCCESS, content));
    // Starting at 90 of 100 bytes leaves 10, so the reply holds 10 bytes although 4096 were asked
    // for.
    EXPECT_EQ(read(handle, 90, 4096), std::make_pair(STATUS_SUCCESS, std::string(10, 'r')));
    // Reading exactly at the end, and likewise beyond it, is a success with no data and not an
    // error status. Callers tell the end of the file by the byte count.
    EXPECT_EQ(read(handle, 100, 10), std::make_pair(STATUS_SUCCESS, std::string()));
    EXPECT_EQ(read(handle, 200, 10), std::make_pair(STATUS_SUCCESS, std::string()));
}

TEST_F(RequestHandlerTest, WritesReachTheCacheAndAreHandedOnAtClose)
{
    world.addFile(UnixPath(L"w.txt"), "0123456789");
    const std::uint32_t handle = open(L"\\w.txt");
    // Forgets the calls made up to and including the open, so that what is counted afterwards
    // comes from the write and the close.
    world.localUpdater->clearCalls();
    Bytes nothing = answer(writeFile(0, handle, 3, Bytes()));
    EXPECT_EQ(as<KOVI_RSP_WRITEFILE>(nothing).status(), STATUS_SUCCESS);
    EXPECT_EQ(as<KOVI_RSP_WRITEFILE>(nothing).bytesWritten(), 0u);
    EXPECT_EQ(close(handle), STATUS_SUCCESS);
    EXPECT_TRUE(world.localUpdater->calls().empty()) << "an empty write changes nothing";

    const std::uint32_t again = open(L"\\w.txt");
    // Four bytes at offset 8 of a ten-byte file replace "89" and add two more, giving 12 bytes:
    // "01234567ABCD". One write thus covers both overwriting and growing.
    Bytes written = answer(writeFile(0, again, 8, bytesOf("ABCD")));
    EXPECT_EQ(as<KOVI_RSP_WRITEFILE>(written).status(), STATUS_SUCCESS);
    EXPECT_EQ(as<KOVI_RSP_WRITEFILE>(written).bytesWritten(), 4u);
    // Asked for 100 bytes from offset 6, the read returns the 6 that exist. It runs before the
    // close, so the write is visible at once through the same handle.
    EXPECT_EQ(read(again, 6, 100).second, "67ABCD");
    EXPECT_EQ(close(again), STATUS_SUCCESS);
    EXPECT_EQ(world.cacheBytes(UnixPath(L"w.txt")), "01234567ABCD");
    // An ASSERT, because back() on an empty list is undefined. The path of the last call is
    // compared rather than the number of calls, so more than one hand-over for the file is
    // accepted.
    ASSERT_FALSE(world.localUpdater->calls().empty());
    EXPECT_EQ(world.localUpdater->calls().back().path, UnixPath(L"w.txt"));
}

TEST_F(RequestHandlerTest, AReadOfAnUncachedFileWaitsForItsDownloadOrFailsOffline)
{
    const std::string content(300000, 'd');
    world.addFile(UnixPath(L"remote.bin"), content, EngineWorld::CacheCopy::None);
    // The download stops after 100000 of 300000 bytes, and the read below starts at 250000, so it
    // cannot be served until the download is released.
    world.sync->holdAt(100000);
    const std::uint32_t handle = open(L"\\remote.bin");
    // Queued instead of sent through read(), which waits for its reply and would block before the
    // test could release the download.
    const std::uint64_t id = device->queue(readFile(0, handle, 250000, 1000));
    ASSERT_TRUE(eventually([&] { return world.sync->started.load() == 1; }));
    // Leaves time for a wrong early reply to show itself. The pause can miss such a reply on a
    // slow machine, but it cannot make correct code fail.
    boost::this_thread::sleep(boost::posix_time::milliseconds(50));
    EXPECT_FALSE(device->replyTo(id)) << "the bytes are not there yet";
    world.sync->release();
    ASSERT_TRUE(eventually([&] { return device->replyTo(id).has_value(); }));
    Bytes reply = *device->replyTo(id);
    EXPECT_EQ(as<KOVI_RSP_READFILE>(reply).status(), STATUS_SUCCESS);
    EXPECT_EQ(textOf(reply, 8, as<KOVI_RSP_READFILE>(reply).bytesRead()), std::string(1000, 'd'));

    world.addFile(UnixPath(L"other.bin"), "not here", EngineWorld::CacheCopy::None);
    // Opened while the storage is still online, so the failure below belongs to the read of the
    // missing bytes and not to the open.
    const std::uint32_t other = open(L"\\other.bin");
    world.storage->setOnline(false);
    EXPECT_EQ(read(other, 0, 8).first, STATUS_UNSUCCESSFUL);
}

// ---------------------------------------------------------------------------------------------
// Directory listings

struct Listed {
    // The index at which the next request has to start. It counts entries of the whole folder,
    // including those the pattern skipped, and stays 0 when there was nothing left to list.
    std::uint32_t nextIndex = 0;
    bool bufferFull = false;
    std::vector<Drive::DirectoryEntry> entries;
    // The size of the whole reply with its 14-byte head, so a value of 14 means a reply without
    // entries.
    std::size_t replySize = 0;
};

class QueryDirTest : public RequestHandlerTest {
protected:
    // Sends one listing request and unpacks its reply. The defaults ask for class 1 entries of the
    // root from the start, in a buffer large enough for these tests' folders; the start index and
    // the single-entry flag are patched into the finished request.
    Listed list(const std::wstring& pattern, std::uint32_t start = 0, std::uint32_t buffer = 4096,
                std::uint32_t informationClass = 1, bool single = false, const std::wstring& folder = L"\\")
    {
        Bytes request = queryDir(0, buffer, folder, pattern, informationClass);
        KOVI_RQP_QUERYDIR record{std::span<std::uint8_t>(request)};
        record.setStartIndex(start);
        record.setSingleEntry(single);
        Bytes reply = answer(request);
        const auto response = as<KOVI_RSP_QUERYDIR>(reply);
        Listed listed;
        listed.nextIndex = response.nextIndex();
        listed.bufferFull = response.bufferFull();
        listed.replySize = reply.size();
        // The three figures of the head are checked against the reply on each listing: the byte
        // count against its size here, and the entry count against what the parser finds below.
        EXPECT_EQ(reply.size(), 14u + response.entryBytes());
        // The parser is given only the bytes the head declares, and the class that was asked for,
        // since the layout of an entry depends on it.
        listed.entries = Drive::ReadDirectoryEntries(response.entries().first(response.entryBytes()), informationClass);
        EXPECT_EQ(listed.entries.size(), response.entryCount());
        return listed;
    }
    static std::vector<std::wstring> names(const Listed& listed)
    {
        std::vector<std::wstring> result;
        for (const auto& entry : listed.entries)
            result.push_back(entry.fileName);
        return result;
    }
};

TEST_F(QueryDirTest, EntriesComeInCodeUnitOrderWithTheFolderAsDotAndDotDot)
{
    world.addFile(UnixPath(L"a.txt"), "aaa");
    world.addFile(UnixPath(L"B.TXT"), "bbbbbb");
    world.addFolder(UnixPath(L"sub"));
    world.addFile(UnixPath(L"sub/c"), "c");
    const Listed all = list(L"*");
    // Upper case sorts before lower case by code unit: 'B' is 0x42 and 'a' is 0x61, so B.TXT
    // precedes a.txt. The dot is 0x2E, which puts both dot entries ahead of the letters.
    EXPECT_EQ(names(all), (std::vector<std::wstring>{L".", L"..", L"B.TXT", L"a.txt", L"sub"}));
    for (std::uint32_t i = 0; i < all.entries.size(); ++i)
        EXPECT_EQ(all.entries[i].fileIndex, i);
    EXPECT_EQ(all.nextIndex, 5u);
    EXPECT_FALSE(all.bufferFull);
    EXPECT_EQ(all.entries[2].endOfFile, 6u);
    EXPECT_EQ(all.entries[2].fileAttributes & 0x10u, 0u);
    EXPECT_EQ(all.entries[4].fileAttributes & 0x10u, 0x10u);
    // ".." describes the listed folder itself, not its parent.
    const Listed inSub = list(L"*", 0, 4096, 1, false, L"\\sub");
    ASSERT_EQ(names(inSub), (std::vector<std::wstring>{L".", L"..", L"c"}));
    EXPECT_EQ(inSub.entries[1].lastWriteTime, inSub.entries[0].lastWriteTime);
    EXPECT_EQ(inSub.entries[1].fileAttributes, 0x10u);

    // The pattern matches without regard to the case of these letters, so a.txt is found as well.
    // The next index is still 5, because the folder "sub" after the last match has also been
    // passed.
    const Listed text = list(L"*.TXT");
    EXPECT_EQ(names(text), (std::vector<std::wstring>{L"B.TXT", L"a.txt"}));
    EXPECT_EQ(text.nextIndex, 5u);

    // A name below "." in code units comes first.
    world.addFile(UnixPath(L"-first"), "");
    // '-' is 0x2D, one below the dot, so the dot entries are sorted with the others and not placed
    // in front. Code that resumes a listing cannot assume that indices 0 and 1 are the dot
    // entries.
    EXPECT_EQ(names(list(L"*")).front(), L"-first");
}

// The folder has four entries: the dot entries at 0 and 1, the a name at 2 and the b name at 3.
// The indices expected below follow from that.
TEST_F(QueryDirTest, PagesResumeAtTheNextIndex)
{
    world.addFile(UnixPath(L"aaaaaaaaaa"), "");
    world.addFile(UnixPath(L"bbbbbbbbbb"), "");
    // From 3 of 4: one entry, index 3; from 4: the untouched head.
    const Listed last = list(L"*", 3);
    ASSERT_EQ(last.entries.size(), 1u);
    EXPECT_EQ(last.entries[0].fileIndex, 3u);
    EXPECT_EQ(last.nextIndex, 4u);
    const Listed past = list(L"*", 4);
    EXPECT_TRUE(past.entries.empty());
    EXPECT_EQ(past.nextIndex, 0u);
    EXPECT_EQ(past.replySize, 14u);

    // 100 bytes hold one class-1 entry of a ten-character name (88 bytes), not two.
    const Listed full = list(L"*", 2, 100);
    EXPECT_EQ(names(full), std::vector<std::wstring>{L"aaaaaaaaaa"});
    EXPECT_TRUE(full.bufferFull);
    // The entry that did not fit is not counted as passed: the listing stops at 3, so a request
    // from there begins with the b name and nothing is lost.
    EXPECT_EQ(full.nextIndex, 3u);

    // One entry asked for: the non-matching ones before it are counted as passed.
    const Listed single = list(L"b*", 0, 4096, 1, true);
    EXPECT_EQ(names(single), std::vector<std::wstring>{L"bbbbbbbbbb"});
    // Indices 0 to 2 do not match and are passed, 3 is returned, and the next request starts at 4,
    // which is the end.
    EXPECT_EQ(single.nextIndex, 4u);
}

TEST_F(QueryDirTest, EveryEntryClassAndTheFailuresThatAnswerAnEmptyHead)
{
    world.addFile(UnixPath(L"x"), "12345");
    for (const std::uint32_t informationClass : {1u, 2u, 3u, 12u, 37u, 38u}) {
        SCOPED_TRACE(informationClass);
        const Listed listed = list(L"x", 0, 4096, informationClass);
        ASSERT_EQ(names(listed), std::vector<std::wstring>{L"x"});
        // The index is 2 although the reply holds a single entry, because the dot entries keep 0
        // and 1 even when the pattern leaves them out.
        EXPECT_EQ(listed.entries[0].fileIndex, 2u);
        EXPECT_EQ(listed.replySize, 14u + Drive::DirectoryEntryLength(informationClass, 1));
        // Class 12 is left out of the size comparison; its name, index and length have been
        // checked above like those of the other classes.
        if (informationClass != 12) {
            EXPECT_EQ(listed.entries[0].endOfFile, 5u);
        }
    }
    EXPECT_EQ(list(L"*", 0, 4096, 4).replySize, 14u) << "an unknown class";
    // A missing folder is answered like an unknown class, with the bare head, so this reply alone
    // does not tell the two apart.
    EXPECT_EQ(list(L"*", 0, 4096, 1, false, L"\\missing").replySize, 14u);
    EXPECT_EQ(list(L"", 0).entries.size(), 0u) << "an empty pattern matches nothing";
}

TEST(MrxPatternTest, PatternCharactersMatchAsTheDriverMeansThem)
{
    struct Case {
        std::u16string pattern, name;
        bool matches;
    };
    // In these rows '<' takes a run of characters as '*' does, '>' takes one character as '?'
    // does, and the double quote stands for a dot. "a*b" against "acbcb" needs the star to give up
    // its first candidate: stopping at the first b would leave "cb" unmatched. ASCII letters match
    // across case, but the accented pair does not. An empty pattern does not match "a", and '?'
    // needs a character to be there.
    const std::vector<Case> cases{
        {u"*", u"anything", true},       {u"<", u"anything", true},     {u"*", u".", true},
        {u"?", u"a", true},              {u"?", u"ab", false},          {u">", u"a", true},
        {u"?", u"", false},              {u"\"", u".", true},           {u"\"", u"..", false},
        {u"\"", u"a", false},            {u"*.TXT", u"a.txt", true},    {u"*.TXT", u".", false},
        {u"A*B*C", u"aXbYc", true},      {u"a*b", u"acbcb", true},      {u"a*b", u"acbc", false},
        {u"*\"txt", u"x.txt", true},     {u"\u00e9", u"\u00c9", false}, {u"", u"a", false},
        {u"**", u"x", true},             {u"a?c", u"abc", true},        {u"a?c", u"ac", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MrxPatternMatches(c.pattern, c.name), c.matches)
            << Platform::Utf16ToWide(c.pattern) << " / " << Platform::Utf16ToWide(c.name);
}

// ---------------------------------------------------------------------------------------------
// File and volume queries

TEST_F(RequestHandlerTest, QueryFileAnswersEachClassOrItsFailure)
{
    auto storage = boost::make_shared<ScriptedStorage>();
    Sync::Storage::FileProps props;
    props.size = 1234;
    props.system = true; // never reported
    // The three times differ, so a reply that put one into another's field would be noticed.
    props.created = KoviUtils::Timestamp::fromUInt64(1000);
    props.accessed = KoviUtils::Timestamp::fromUInt64(3000);
    props.modified = KoviUtils::Timestamp::fromUInt64(2000);
    storage->props[L"f"] = props;
    Sync::Storage::FileProps placeholder = props;
    // This write time is what marks the entry as a placeholder. The creation time stays 1000 in
    // the storage, so the zero expected for it below comes from the handler and not from missing
    // data.
    placeholder.modified = KoviUtils::Time19700102;
    placeholder.archive = placeholder.hidden = placeholder.readOnly = true;
    storage->props[L"p"] = placeholder;
    useStorage(storage);

    struct Case {
        std::uint32_t informationClass;
        std::int32_t buffer;
        NTSTATUS status;
        std::uint32_t length;
    };
    // Exact record sizes succeed and one byte less is refused, for example 40 and 39 for class 4.
    // A failed query reports a length of 0, and class 49 succeeds with no information at all.
    const std::vector<Case> cases{
        {4, 40, STATUS_SUCCESS, 40},  {4, 39, STATUS_BUFFER_TOO_SMALL, 0}, {5, 24, STATUS_SUCCESS, 24},
        {6, 8, STATUS_SUCCESS, 8},    {7, 4, STATUS_SUCCESS, 4},          {34, 56, STATUS_SUCCESS, 56},
        {34, 55, STATUS_BUFFER_TOO_SMALL, 0}, {35, 8, STATUS_SUCCESS, 8}, {49, 0, STATUS_SUCCESS, 0},
        {22, 100, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.informationClass << " / " << c.buffer);
        Bytes reply = answer(queryFile(0, c.informationClass, c.buffer, L"\\f"));
        EXPECT_EQ(as<KOVI_RSP_QUERYFILE>(reply).status(), c.status);
        EXPECT_EQ(as<KOVI_RSP_QUERYFILE>(reply).informationLength(), c.length);
    }
    // Class 22 was refused as an invalid parameter for an existing file. Here the path is missing
    // as well, and the missing path wins, so the entry is looked up before the class is judged.
    Bytes missing = answer(queryFile(0, 22, 100, L"\\none"));
    EXPECT_EQ(as<KOVI_RSP_QUERYFILE>(missing).status(), STATUS_OBJECT_NAME_NOT_FOUND) << "before the class";

    Bytes open = answer(queryFile(0, 34, 56, L"\\f"));
    const auto info = as<KOVI_RSP_QUERYFILE>(open).information<Drive::FILE_NETWORK_OPEN_INFORMATION>(56);
    EXPECT_EQ(info.creationTime(), 1000u);
    EXPECT_EQ(info.lastAccessTime(), 3000u);
    EXPECT_EQ(info.lastWriteTime(), 2000u);
    // The storage has no separate change time in these properties, so the reply repeats the
    // modification time. The allocation size likewise repeats the exact size, 1234, without
    // rounding up to a cluster.
    EXPECT_EQ(info.changeTime(), 2000u);
    EXPECT_EQ(info.endOfFile(), 1234u);
    EXPECT_EQ(info.allocationSize(), 1234u);
    EXPECT_EQ(info.fileAttributes(), 0u) << "the system bit is not reported";

    // A placeholder's creation and write times are not known; its access time is.
    Bytes basic = answer(queryFile(0, 4, 40, L"\\p"));
    const auto times = as<KOVI_RSP_QUERYFILE>(basic).information<Drive::FILE_BASIC_INFORMATION>(40);
    EXPECT_EQ(times.creationTime(), 0u);
    EXPECT_EQ(times.lastWriteTime(), 0u);
    EXPECT_EQ(times.lastAccessTime(), 3000u);
    // 0x23 is read-only 0x01, hidden 0x02 and archive 0x20. The placeholder also copied the system
    // flag, which would have made it 0x27 if it were reported.
    EXPECT_EQ(times.fileAttributes(), 0x23u);
    Bytes tag = answer(queryFile(0, 35, 8, L"\\p"));
    EXPECT_EQ(as<KOVI_RSP_QUERYFILE>(tag).information<Drive::FILE_ATTRIBUTE_TAG_INFORMATION>(8).fileAttributes(), 0x23u);
}

TEST_F(RequestHandlerTest, QueryVolumeDescribesTheDrive)
{
    world.remote->location = L"0123456789";
    // With units of 4096 bytes, 10000 bytes make 2 whole units. Taking off the 1000 leaves 9000,
    // which is again 2 units after rounding down.
    world.space->standing = {10000, 1000, false};
    struct Case {
        std::uint32_t informationClass;
        std::uint32_t buffer;
        NTSTATUS status;
        std::uint32_t length;
    };
    // A buffer that is too short is STATUS_INVALID_PARAMETER here, unlike the file queries, which
    // answer STATUS_BUFFER_TOO_SMALL. Class 1 accepts 24 bytes with a shortened label, and gives
    // 40 when the whole label fits.
    const std::vector<Case> cases{
        {1, 24, STATUS_SUCCESS, 24},  {1, 23, STATUS_INVALID_PARAMETER, 0}, {1, 100, STATUS_SUCCESS, 40},
        {3, 24, STATUS_SUCCESS, 24},  {3, 23, STATUS_INVALID_PARAMETER, 0}, {4, 8, STATUS_SUCCESS, 8},
        {5, 100, STATUS_SUCCESS, 26}, {5, 15, STATUS_INVALID_PARAMETER, 0}, {2, 100, STATUS_INVALID_PARAMETER, 0},
        {7, 100, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.informationClass << " / " << c.buffer);
        Bytes reply = answer(queryVolume(0, c.informationClass, c.buffer));
        EXPECT_EQ(as<KOVI_RSP_QUERYVOLUME>(reply).status(), c.status);
        EXPECT_EQ(as<KOVI_RSP_QUERYVOLUME>(reply).informationLength(), c.length);
    }
    Bytes cut = answer(queryVolume(0, 1, 24));
    const auto volume = as<KOVI_RSP_QUERYVOLUME>(cut).information<Drive::FILE_FS_VOLUME_INFORMATION>(24);
    // The label starts 18 bytes into the record, so a buffer of 24 leaves 6 bytes, or three
    // characters. The length field gives the bytes actually returned and not those of the full
    // label.
    EXPECT_EQ(volume.volumeLabelLength(), 6u);
    EXPECT_EQ(volume.volumeLabel(), L"012");
    EXPECT_EQ(volume.volumeSerialNumber(), world.local->GetSerialNumber());

    Bytes size = answer(queryVolume(0, 3, 24));
    const auto units = as<KOVI_RSP_QUERYVOLUME>(size).information<Drive::FILE_FS_SIZE_INFORMATION>(24);
    EXPECT_EQ(units.totalAllocationUnits(), 2u);
    EXPECT_EQ(units.availableAllocationUnits(), 2u);
    EXPECT_EQ(units.sectorsPerAllocationUnit() * units.bytesPerSector(), 4096u);

    Bytes device = answer(queryVolume(0, 4, 8));
    const auto kind = as<KOVI_RSP_QUERYVOLUME>(device).information<Drive::FILE_FS_DEVICE_INFORMATION>(8);
    EXPECT_EQ(kind.deviceType(), 0x14u) << "echoed";
    EXPECT_EQ(kind.characteristics(), 0x10u);

    Bytes attributes = answer(queryVolume(0, 5, 100));
    const auto fs = as<KOVI_RSP_QUERYVOLUME>(attributes).information<Drive::FILE_FS_ATTRIBUTE_INFORMATION>(26);
    EXPECT_EQ(fs.maximumComponentNameLength(), 520);
    // The terminator is part of the reported name and has to be appended apart, because a wide
    // literal converts only up to its first zero. Seven characters take 14 bytes, which with the
    // 12 before them make the 26 expected above.
    EXPECT_EQ(fs.fileSystemName(), std::wstring(L"WebDAV") + L'\0');
}

// ---------------------------------------------------------------------------------------------
// Set file information

TEST_F(RequestHandlerTest, SetFileInfoChecksEachClassLength)
{
    world.addFile(UnixPath(L"f"), "0123456789");
    const std::uint32_t handle = open(L"\\f");
    struct Case {
        const char* name;
        std::uint32_t informationClass;
        Bytes information;
        std::uint32_t handle;
        NTSTATUS status;
    };
    // The short records fall one byte below what is accepted, such as 39 for class 4 and 7 for
    // class 20. The short end of file uses a valid handle, so its length is the only thing wrong
    // with it. Class 20 refuses a handle of 0, while class 4 refuses one that is unknown but works
    // by path when none is given. Class 19 succeeds without any information.
    const std::vector<Case> cases{
        {"basic, short", 4, Bytes(39), 0, STATUS_BUFFER_TOO_SMALL},
        {"basic, unknown handle", 4, basicInformation(0), 99, STATUS_INVALID_HANDLE},
        {"rename, short", 10, Bytes(15), 0, STATUS_BUFFER_TOO_SMALL},
        {"disposition, empty", 13, Bytes(), 0, STATUS_BUFFER_TOO_SMALL},
        {"disposition, keep", 13, Bytes{0}, 0, STATUS_SUCCESS},
        {"allocation", 19, Bytes(), 0, STATUS_SUCCESS},
        {"end of file, short", 20, Bytes(7), handle, STATUS_BUFFER_TOO_SMALL},
        {"end of file, unknown handle", 20, endOfFile(0), 99, STATUS_INVALID_HANDLE},
        {"end of file, no handle", 20, endOfFile(0), 0, STATUS_INVALID_HANDLE},
        {"hard link", 11, Bytes(100), 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status(setInfo(c.informationClass, L"\\f", c.information, c.handle)), c.status);
    }
    EXPECT_EQ(world.cacheBytes(UnixPath(L"f")), "0123456789") << "nothing changed";
    // Polled, so that the check does not depend on the log line being there by the time the reply
    // arrives.
    EXPECT_TRUE(eventually([&] { return log.contains(L"SetFile: Unknown FileInformation class 11"); }));

    // A rename record whose name runs past the record is refused, not read past its end.
    Bytes overlong = renameInformation(L"\\g", false);
    Drive::FILE_RENAME_INFORMATION(std::span<std::uint8_t>(overlong)).setFileName(L"\\g");
    // Byte 8 is the low byte of the name length. It now declares 200 bytes, while the 16-byte
    // record has only 4 after its 12-byte head. The record is long enough to pass the minimum
    // length, so it is the name check that has to refuse it.
    overlong[8] = 200;
    EXPECT_EQ(status(setInfo(10, L"\\f", overlong)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(world.storage->FileObjectExists(UnixPath(L"f")));
}

// The steps build on each other: the file cut to "0123" here is the one that gets its attributes
// changed, is moved into the folder and finally replaces another file. Changing an early step
// changes what the later ones expect.
TEST_F(RequestHandlerTest, SetFileInfoRenamesDeletesTruncatesAndSetsAttributes)
{
    world.addFile(UnixPath(L"f"), "0123456789");
    world.addFile(UnixPath(L"taken"), "t");
    world.addFolder(UnixPath(L"full"));
    world.addFile(UnixPath(L"full/x"), "x");

    // The end of file through the open file.
    const std::uint32_t handle = open(L"\\f");
    EXPECT_EQ(status(setInfo(20, L"\\f", endOfFile(4), handle)), STATUS_SUCCESS);
    EXPECT_EQ(close(handle), STATUS_SUCCESS);
    EXPECT_EQ(world.cacheBytes(UnixPath(L"f")), "0123");

    // Attributes: read-only, hidden and archive follow the record's bits; the times do not apply.
    const auto modified = world.storage->GetFileProps(UnixPath(L"f")).modified;
    // 0x07 sets the read-only and hidden bits but not the archive bit 0x20, so archive must end up
    // cleared. The record's write time of 456 must not reach the file.
    EXPECT_EQ(status(setInfo(4, L"\\f", basicInformation(0x07))), STATUS_SUCCESS);
    auto props = world.storage->GetFileProps(UnixPath(L"f"));
    EXPECT_TRUE(props.readOnly);
    EXPECT_TRUE(props.hidden);
    EXPECT_FALSE(props.archive);
    EXPECT_EQ(props.modified, modified);
    // The record's bits replace the former ones rather than adding to them: with 0x20 alone,
    // read-only and hidden go away again.
    EXPECT_EQ(status(setInfo(4, L"\\f", basicInformation(0x20))), STATUS_SUCCESS);
    props = world.storage->GetFileProps(UnixPath(L"f"));
    EXPECT_FALSE(props.readOnly);
    EXPECT_FALSE(props.hidden);
    EXPECT_TRUE(props.archive);

    // Renames.
    EXPECT_EQ(status(setInfo(10, L"\\f", renameInformation(L"\\taken", false))), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(status(setInfo(10, L"\\none", renameInformation(L"\\g", false))), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(status(setInfo(10, L"\\f", renameInformation(L"\\full\\g", false))), STATUS_SUCCESS);
    EXPECT_FALSE(world.storage->FileObjectExists(UnixPath(L"f")));
    // The size of 4 shows that the truncated file itself was moved into the folder, and not an
    // older state of it.
    EXPECT_EQ(world.storage->GetFileProps(UnixPath(L"full/g")).size, 4u);
    // The same target was refused above without the replace flag. With it, the old content "t"
    // gives way to "0123", and the folder is left with x as its only file.
    EXPECT_EQ(status(setInfo(10, L"\\full\\g", renameInformation(L"\\taken", true))), STATUS_SUCCESS);
    EXPECT_EQ(world.cacheBytes(UnixPath(L"taken")), "0123");

    // Deletions.
    EXPECT_EQ(status(setInfo(13, L"\\full", Bytes{1})), STATUS_DIRECTORY_NOT_EMPTY);
    // The folder can go only after its last file, so the order of these requests matters.
    EXPECT_EQ(status(setInfo(13, L"\\full\\x", Bytes{1})), STATUS_SUCCESS);
    EXPECT_EQ(status(setInfo(13, L"\\full", Bytes{1})), STATUS_SUCCESS);
    // The deletion has taken effect by the time its reply arrives, so repeating it finds no entry.
    EXPECT_EQ(status(setInfo(13, L"\\full", Bytes{1})), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(world.storage->FileObjectExists(UnixPath(L"full")));
}

} // namespace
