// The redirector's stand-in: its request queue on its own, a drive's fsync through the back end
// without a mount, then a real FUSE mount of a drive over the cached storage of a temporary cache
// folder, used by shell commands in child processes.
// The mount tests need /dev/fuse and mount rights (root); they skip without them.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "KoviCore/Drive/FuseDrive.h"
#include "KoviCore/Drive/FuseRedirector.h"
#include "KoviCore/Drive/tests/HandlerWorld.h"
#include "KoviUtility/Cancellation.h"
#include "KoviUtility/Settings.h"
#include "Platform/Process/Process.h"
#include "Platform/Win32/NtStatus.h"

namespace {

using namespace DriveTest;
using Drive::FuseRequestQueue;
using EngineFakes::EngineWorld;
using KoviUtils::UnixPath;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The request queue between the kernel's operations and the back end

Bytes request(std::uint32_t type, std::size_t size = 16)
{
    // Whatever is not set stays zero, the user id included. The default of 16 bytes is long enough
    // for call, which refuses 11.
    Bytes body(size);
    KoviRequestRecord record{std::span<std::uint8_t>(body)};
    record.setType(type);
    return body;
}

// Takes the next request off the queue as the channel would: its id and body.
std::pair<std::uint64_t, Bytes> take(FuseRequestQueue& queue)
{
    // Blocks until a request is there. The checks are EXPECT because ASSERT needs a function
    // returning void, and this one returns the request.
    Drive::ChannelHeader header;
    EXPECT_EQ(queue.wait(header), ERROR_SUCCESS);
    Bytes body(header.bodyLength);
    std::uint32_t received = 0;
    EXPECT_EQ(queue.read(header.id, body.data(), header.bodyLength, received), ERROR_SUCCESS);
    EXPECT_EQ(received, header.bodyLength);
    return {header.id, body};
}

// call blocks its thread until the request has an outcome, so it runs in std::async while the test
// thread plays the back end. Its second argument is the mount's number, the one abandon takes.
TEST(FuseRequestQueueTest, AnsweredResetTimedOutInterruptedAndAbandonedCalls)
{
    FuseRequestQueue queue;
    queue.pollInterval = 5ms;

    auto answered = std::async(std::launch::async, [&] { return queue.call(request(5), 1, 5000ms); });
    auto [id, body] = take(queue);
    EXPECT_EQ(body, request(5));
    const Bytes reply{1, 2, 3, 4};
    EXPECT_EQ(queue.write(id, reply.data(), 4), ERROR_SUCCESS);
    EXPECT_EQ(answered.get().reply, reply);
    // The caller has its answer by now, so the identifier no longer names a request and a second
    // write is refused.
    EXPECT_EQ(queue.write(id, reply.data(), 4), ERROR_NOT_FOUND) << "answered once";

    auto reset = std::async(std::launch::async, [&] { return queue.call(request(5), 1, 5000ms); });
    EXPECT_EQ(queue.reset(take(queue).first), ERROR_SUCCESS);
    EXPECT_EQ(reset.get().error, EIO);

    // Given up before the back end took it: withdrawn from the queue.
    EXPECT_EQ(queue.call(request(5), 1, 20ms).error, ETIMEDOUT);
    // The callback asks whether the caller was interrupted. It says yes from the start, so the
    // call ends long before its 5 seconds. No back end took either request, so pending() at 0
    // shows that both were withdrawn.
    EXPECT_EQ(queue.call(request(5), 1, 5000ms, [] { return true; }).error, EINTR);
    EXPECT_EQ(queue.pending(), 0u);

    // The mount goes: its waiting and later calls fail at once, another mount's go on.
    auto waiting = std::async(std::launch::async, [&] { return queue.call(request(5), 7, 5000ms); });
    // Taken off the queue first, so that abandon meets a request already in the back end's hands
    // rather than a queued one.
    const std::uint64_t taken = take(queue).first;
    queue.abandon(7);
    EXPECT_EQ(waiting.get().error, EIO);
    EXPECT_EQ(queue.call(request(5), 7, 5000ms).error, EIO);
    // The back end may still be working on a request whose caller was sent away; its late reset is
    // accepted, not reported as unknown.
    EXPECT_EQ(queue.reset(taken), ERROR_SUCCESS);
    auto other = std::async(std::launch::async, [&] { return queue.call(request(5), 8, 5000ms); });
    const std::uint64_t otherId = take(queue).first;
    EXPECT_EQ(queue.write(otherId, reply.data(), 4), ERROR_SUCCESS);
    EXPECT_EQ(other.get().error, 0);

    EXPECT_EQ(queue.call(Bytes(11), 1, 5000ms).error, EINVAL) << "shorter than a header";
    // One byte over the limit. Both bad sizes are refused without queueing anything, or these
    // calls would block with nobody to answer them.
    EXPECT_EQ(queue.call(Bytes(FuseRequestQueue::MaxBody + 1), 1, 5000ms).error, EINVAL);
    EXPECT_EQ(queue.pending(), 0u);
}

// A handle that arrives after the program has gone has no owner left to close it, so the queue
// makes up a close request itself. The test follows handle 42 and user 3 from the open into that
// close.
TEST(FuseRequestQueueTest, AnOpenAnsweredAfterItsCallerGaveUpIsClosedAgain)
{
    FuseRequestQueue queue;
    queue.pollInterval = 5ms;
    // This must be a real create record, as the queue has to recognise an open and carry its user
    // over to the close.
    Bytes create = request(KOVI_REQUEST_CREATEFILE, KOVI_RQP_CREATEFILE::MinimumLength);
    KoviRequestRecord{std::span<std::uint8_t>(create)}.setUserId(3);
    // Set only after wait has handed the request out, so the caller gives up while the back end
    // holds it. Given up earlier, it would just be withdrawn and nothing would be open.
    std::atomic<bool> taken{false};
    auto gaveUp = std::async(std::launch::async, [&] { return queue.call(create, 1, 5000ms, [&] { return taken.load(); }); });
    Drive::ChannelHeader header;
    ASSERT_EQ(queue.wait(header), ERROR_SUCCESS);
    taken = true;
    EXPECT_EQ(gaveUp.get().error, EINTR);

    Bytes opened(KOVI_RSP_CREATEFILE::MinimumLength);
    KOVI_RSP_CREATEFILE{std::span<std::uint8_t>(opened)}.setHandle(42);
    // Accepted although nobody waits, unlike the second answer in the test before: the handle
    // inside is still needed.
    EXPECT_EQ(queue.write(header.id, opened.data(), static_cast<std::uint32_t>(opened.size())), ERROR_SUCCESS);
    auto [id, close] = take(queue);
    const KOVI_RQP_CLOSEFILE record{std::span<std::uint8_t>(close)};
    EXPECT_EQ(record.type(), static_cast<std::uint32_t>(KOVI_REQUEST_CLOSEFILE));
    EXPECT_EQ(record.userId(), 3u);
    EXPECT_EQ(record.handle(), 42u);
    EXPECT_EQ(queue.reset(id), ERROR_SUCCESS) << "nobody waits for the close's answer";
    EXPECT_EQ(queue.pending(), 0u);
}

// A back end that serves callers on their own threads: answers, or waits like a read waiting for
// a download until the caller gives up.
TEST(FuseRequestQueueTest, ACallerServedOnItsOwnThreadGivesUpForTheSameReasons)
{
    FuseRequestQueue queue;
    queue.pollInterval = 5ms;
    const Bytes reply{9, 8, 7};
    std::atomic<bool> gone{false};
    // The service records the thread it runs on, and comparing the two identifiers shows that call
    // served the request itself.
    const auto self = std::this_thread::get_id();
    std::thread::id servedOn;
    // This first service sends the body back unchanged, so the reply must equal the request.
    queue.serveCallers([&](const Drive::ChannelHeader& header) {
        servedOn = std::this_thread::get_id();
        Bytes body(header.bodyLength);
        std::uint32_t received = 0;
        queue.read(header.id, body.data(), header.bodyLength, received);
        queue.write(header.id, body.data(), received);
    });
    EXPECT_EQ(queue.call(request(5), 1, 5000ms).reply, request(5));
    EXPECT_EQ(servedOn, self) << "no other thread involved";

    // Replaces the echo: type 5 is answered at once, other types sleep until they are interrupted.
    // That gives the calls below one request that succeeds and one that can only be given up.
    queue.serveCallers([&](const Drive::ChannelHeader& header) {
        Bytes body(header.bodyLength);
        std::uint32_t received = 0;
        ASSERT_EQ(queue.read(header.id, body.data(), header.bodyLength, received), ERROR_SUCCESS);
        if (KoviRequestRecord{std::span<std::uint8_t>(body)}.type() == 5) {
            EXPECT_EQ(queue.write(header.id, reply.data(), 3), ERROR_SUCCESS);
            return;
        }
        // interruptibleSleep throws once the caller gives up. The service then resets its request,
        // as a worker would, and throws on so that the interruption reaches call.
        try {
            for (;;)
                KoviUtils::interruptibleSleep(2ms);
        } catch (const boost::thread_interrupted&) {
            EXPECT_EQ(queue.reset(header.id), ERROR_SUCCESS);
            gone = true;
            throw;
        }
    });
    EXPECT_EQ(queue.call(request(5), 1, 5000ms).reply, reply);
    EXPECT_EQ(queue.call(request(6), 1, 30ms).error, ETIMEDOUT);
    // Shows that the timeout reached the service as an interruption, and clears the flag again.
    EXPECT_TRUE(gone.exchange(false));
    // The callback says no three times and yes on the fourth, so the call is interrupted in the
    // middle of being served and not before it starts.
    std::atomic<int> asked{0};
    EXPECT_EQ(queue.call(request(6), 1, 5000ms, [&] { return ++asked > 3; }).error, EINTR);
    auto waiting = std::async(std::launch::async, [&] { return queue.call(request(6), 7, 5000ms); });
    // Waits until the request is being served. An abandon that came sooner would test a call
    // refused at the door instead.
    ASSERT_TRUE(eventually([&] { return queue.pending() == 1; }));
    queue.abandon(7);
    EXPECT_EQ(waiting.get().error, EIO) << "its mount went";
    // The service ends: a request it serves gives up, and later ones queue for the listen thread.
    auto served = std::async(std::launch::async, [&] { return queue.call(request(6), 1, 5000ms); });
    ASSERT_TRUE(eventually([&] { return queue.pending() == 1; }));
    queue.serveCallers({});
    EXPECT_EQ(served.get().error, EIO);
    EXPECT_EQ(queue.pending(), 0u);
    // With no service set, call needs another thread to answer again, hence the async call and
    // take as in the first test.
    auto queued = std::async(std::launch::async, [&] { return queue.call(request(5), 1, 5000ms); });
    auto [id, body] = take(queue);
    EXPECT_EQ(queue.write(id, reply.data(), 3), ERROR_SUCCESS);
    EXPECT_EQ(queued.get().reply, reply);
}

TEST(FuseRedirectorTest, EachStatusHasItsErrno)
{
    // Several statuses may share an errno, as the last two share EIO. ENOSYS is right for this
    // plain mapping, but fsync must not return it; FuseDriveFsyncTest covers that.
    const std::vector<std::pair<NTSTATUS, int>> cases{
        {STATUS_SUCCESS, 0},
        {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
        {STATUS_OBJECT_NAME_COLLISION, EEXIST},
        {STATUS_ACCESS_DENIED, EACCES},
        {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
        {STATUS_DISK_FULL, ENOSPC},
        {STATUS_INVALID_HANDLE, EBADF},
        {STATUS_FILE_LOCK_CONFLICT, EBUSY},
        {STATUS_NOT_SAME_DEVICE, EXDEV},
        {STATUS_TRANSACTION_TIMED_OUT, ETIMEDOUT},
        {STATUS_INVALID_PARAMETER, EINVAL},
        {STATUS_NOT_IMPLEMENTED, ENOSYS},
        {STATUS_UNSUCCESSFUL, EIO},
        {STATUS_BUFFER_TOO_SMALL, EIO},
    };
    for (const auto& [status, error] : cases)
        EXPECT_EQ(Drive::ErrnoFromNtStatus(status), error) << std::hex << status;
}

TEST(FuseRedirectorTest, TheMountPointIsTheSettingOrKoviInTheHome)
{
    EngineWorld world; // a settings root of its own
    const Platform::Identity me = Platform::ProcessIdentity();
    Drive::FuseRedirector redirector;
    // KOVI_ROOT must be set at this point, since a std::string cannot be made from the null
    // pointer getenv returns otherwise.
    EXPECT_EQ(redirector.mountPointOf(*me),
              std::string(std::getenv("KOVI_ROOT")) + "/home/" + Platform::WideToUtf8(me->name) + "/Kovi");
    // Changed after the redirector was made and used: the new value must show at the next call, so
    // the path may not be fixed at construction.
    KoviUtils::Settings().MountPoint.set(L"/somewhere/else");
    EXPECT_EQ(redirector.mountPointOf(*me), "/somewhere/else");
}

// ---------------------------------------------------------------------------------------------
// fsync: no record, a call from the drive to its owner's handler through the flush service

// An open file that counts its syncs and fails them on cue.
class SyncingFile : public Sync::Storage::File {
public:
    SyncingFile()
        : File(UnixPath(L"f"), GENERIC_WRITE, 0, OPEN_EXISTING, Sync::PosixReadOnlyNone, KoviUtils::Timestamp(),
               KoviUtils::Timestamp())
    {
    }
    // Counts before failing, so the totals in the test include the syncs that threw.
    void Flush() override
    {
        ++flushes;
        if (fail)
            fail();
    }
    // The remaining overrides do nothing and return empty results, as the test is about Flush
    // alone.
    void Reset(std::uint64_t) override {}
    void SetEof() override {}
    std::uint64_t Offset() override { return 0; }
    std::uint64_t Filesize() override { return 0; }
    void Open() override {}
    void Close() override {}
    using File::Write;
    // The using declaration above keeps the base class's other Write overloads visible, which this
    // override would hide.
    std::uint64_t Write(boost::shared_ptr<const InputStream>) override { return 0; }
    boost::shared_ptr<const InputStream> Read(std::uint64_t) override { return nullptr; }
    boost::shared_ptr<Sync::Storage> GetStorage() override { return nullptr; }
    boost::shared_ptr<const InputStream> RSyncSignature() override { return nullptr; }
    boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream>) override
    {
        return nullptr;
    }
    void RSyncPatch(boost::shared_ptr<const InputStream>) override {}

    // Left empty, a sync succeeds; otherwise it is called to throw the failure under test.
    std::function<void()> fail;
    int flushes = 0;
};

// Calls FuseDrive::fsync directly, so no mount or root rights are needed. The request queue is the
// one thing drive and back end share, and the flush has to find its way through it.
TEST(FuseDriveFsyncTest, AnFsyncSyncsTheOwnersOpenFileAndAFailedSyncIsItsErrno)
{
    auto queue = boost::make_shared<FuseRequestQueue>();
    BackEnd backEnd(queue, std::make_shared<FakeControlDevice>(), std::make_shared<FakeDriveMounts>());
    const auto handler = MrxCallback::create(boost::make_shared<ScriptedStorage>());
    // Registered under the effective user id, the same one given to the drive as its last
    // argument; that is how the flush finds this handler.
    backEnd.requests->addHandler(::geteuid(), handler);
    const auto file = boost::make_shared<SyncingFile>();
    // Puts the file among the handler's open files without a create request and yields the handle
    // a program's fsync would carry.
    const std::uint32_t handle = handler->addFile(file);
    // The third argument is the mount's number, which abandon(1) names further down.
    Drive::FuseDrive drive(queue, 0, 1, 5000ms, 1000ms, ::geteuid());

    EXPECT_EQ(drive.fsync(handle), 0);
    EXPECT_EQ(file->flushes, 1);

    // Each entry throws out of Flush, and fsync has to turn that into a negative errno, the form
    // FUSE operations return.
    const std::vector<std::pair<std::function<void()>, int>> failures{
        {[] { KOVI_THROW(Sync::EStorage::NoSpace(28, UnixPath(L"f"), UnixPath(), L"full")); }, ENOSPC},
        {[] { KOVI_THROW(Sync::EStorage::Critical(5, UnixPath(L"f"), UnixPath(), L"bad disk")); }, EIO},
        // The kernel would take ENOSYS for "fsync not supported" and tell the program it worked.
        {[] { KOVI_THROW(EMrxCallback::Exception(STATUS_NOT_IMPLEMENTED)); }, EIO},
        {[] { throw std::runtime_error("anything else"); }, EIO},
    };
    // The same drive and handle are used throughout, so a failed sync must not spoil the open file
    // for the next one.
    for (const auto& [fail, error] : failures) {
        file->fail = fail;
        EXPECT_EQ(drive.fsync(handle), -error);
    }
    file->fail = nullptr;
    // One success and four failures.
    EXPECT_EQ(file->flushes, 5);

    EXPECT_EQ(drive.fsync(handle + 1), -EBADF) << "no open file of that handle";
    EXPECT_EQ(Drive::FuseDrive(queue, 0, 1, 5000ms, 1000ms, ::geteuid() + 1).fsync(handle), -EIO)
        << "a user without a handler";
    queue->abandon(1);
    EXPECT_EQ(drive.fsync(handle), -EIO) << "the mount is going";
    // Abandoning mount 1 must not touch another mount on the same queue, so mount 2 still reaches
    // the file; this is the sixth sync.
    EXPECT_EQ(Drive::FuseDrive(queue, 0, 2, 5000ms, 1000ms, ::geteuid()).fsync(handle), 0);
    backEnd.requests->stop();
    EXPECT_EQ(Drive::FuseDrive(queue, 0, 2, 5000ms, 1000ms, ::geteuid()).fsync(handle), -EIO) << "no back end";
    // Five from before and the one through mount 2. The wrong handle, the other user, the
    // abandoned mount and the stopped back end were all turned away without touching the file.
    EXPECT_EQ(file->flushes, 6);
}

// ---------------------------------------------------------------------------------------------
// A mounted drive

struct Shell {
    // Filled in by the process call. The output below holds standard output and error together, in
    // the order they were written.
    DWORD exitCode = 0;
    std::string output;
};

class MountedDriveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp here, but TearDown still runs, with an empty mountPoint_ and
        // null pointers whose reset does nothing.
        if (!Platform::FuseAvailable())
            GTEST_SKIP() << "a FUSE mount needs /dev/fuse and mount rights (root)";
        Sync::CachedStorage::CachedFile::setPollInterval(5ms);
        // Reachable by every user, so that a refusal comes from the drive, not from the path.
        std::filesystem::permissions(place_.path(), std::filesystem::perms(0755));
        std::filesystem::create_directory(place_.path() / "out");
        // A child running as another user creates its output file here, so the folder must be
        // writable for all.
        std::filesystem::permissions(place_.path() / "out", std::filesystem::perms(0777));
        mountPoint_ = (place_.path() / "Kovi").string();
        mount();
    }
    void TearDown() override
    {
        // The kernel sends a folder's or file's release after the closing program has gone on,
        // and drops what the loop has not read yet once the mount goes: the library then never
        // frees its handle of a folder read last. A statfs, which the kernel never answers from
        // its cache, is read after them, so that the loop has taken them all when it ends.
        struct statvfs volume {};
        // A test may have unmounted the drive itself, and then there is no loop left to wait for.
        if (Platform::IsMountPoint(mountPoint_))
            static_cast<void>(::statvfs(mountPoint_.c_str(), &volume));
        // The back end takes its requests from the redirector's queue, so it goes first.
        backEnd_.reset();
        redirector_.reset();
        world_.sync->stopAll();
        // The interval is static and would otherwise stay at 5 ms for tests after this one.
        Sync::CachedStorage::CachedFile::setPollInterval(250ms);
    }

    // The long default keeps requests from timing out while a test holds a download. To mount
    // again with another timeout, reset backEnd_ and redirector_ first, as the mount point must be
    // free.
    void mount(std::chrono::milliseconds timeout = 60000ms)
    {
        Drive::FuseRedirector::Options options;
        options.requestTimeout = timeout;
        options.mountPoint = [this](const Platform::UserIdentity&) { return mountPoint_; };
        redirector_ = std::make_shared<Drive::FuseRedirector>(options);
        // The redirector fills both device roles, control device and drive mounts, which are two
        // separate fakes in the fsync test.
        backEnd_ = std::make_unique<BackEnd>(redirector_->requests(), redirector_, redirector_);
        handler_ = MrxCallback::create(world_.storage);
        // Comes before connect, so that the first request of the new mount already finds a
        // handler.
        backEnd_->requests->addHandler(::geteuid(), handler_);
        ASSERT_EQ(backEnd_->connect(L"k:"), ERROR_SUCCESS);
        ASSERT_TRUE(Platform::IsMountPoint(mountPoint_));
    }

    // Runs the script with /bin/sh as the user, $D the drive's folder; its output and exit code.
    Shell sh(const std::string& script, Platform::Identity user = Platform::ProcessIdentity())
    {
        // A new file for each run, outside the drive, so collecting the output sends no requests
        // to the drive under test.
        const std::string out = (place_.path() / "out" / ("run" + std::to_string(++runs_))).string();
        Shell result;
        EXPECT_TRUE(Platform::StartProcessAsUser(*user, "/bin/sh",
                                                 {"-c", "D='" + mountPoint_ + "'; exec >'" + out + "' 2>&1; " + script},
                                                 "/", result.exitCode));
        result.output = KoviTest::readBytes(out);
        return result;
    }

    // Declared first and so destroyed last, after the members that work inside this folder.
    KoviTest::TestFolder place_;
    std::string mountPoint_;
    EngineWorld world_;
    std::shared_ptr<Drive::FuseRedirector> redirector_;
    std::unique_ptr<BackEnd> backEnd_;
    boost::shared_ptr<MrxCallback> handler_;
    int runs_ = 0;
};

TEST_F(MountedDriveTest, ShellCommandsWorkOnTheDrive)
{
    // Without a cache copy, cat has to fetch the content through a download.
    world_.addFile(UnixPath(L"remote.txt"), "from the server\n", EngineWorld::CacheCopy::None);
    world_.addFolder(UnixPath(L"docs"));
    world_.addFile(UnixPath(L"docs/a"), "A");
    // The commands build on each other but are not joined by &&, because some must fail and the
    // script has to go on: the first rmdir meets new/empty, the mkdir an existing folder, and one
    // cat a missing file.
    const Shell run = sh(R"(cd "$D"
ls
cat remote.txt
echo hello > greeting.txt
stat -c '%s %F %U' greeting.txt docs
cp greeting.txt copy.txt
mv copy.txt docs/moved.txt
ls docs
mkdir new
touch new/empty greeting.txt
truncate -s 3 greeting.txt
cat greeting.txt; echo
printf 'more\n' >> docs/moved.txt
sed -i 's/hello/HELLO/' docs/moved.txt
cat docs/moved.txt
rmdir new
rm new/empty
rmdir new
mkdir docs
cat missing
mv docs/a docs/b
rm docs/b
ls
df -B4096 . | tail -1 | awk '{print $2}'
)");
    // greeting.txt is "hello" and a newline, 6 bytes, until truncate leaves "hel"; the bare echo
    // then ends that line. moved.txt started as a copy made before the cut, so it keeps the whole
    // word, gains "more" and has its first line changed by sed. The closing 0 is the size column
    // of df.
    EXPECT_EQ(run.output, "docs\n"
                          "remote.txt\n"
                          "from the server\n"
                          "6 regular file root\n"
                          "0 directory root\n"
                          "a\n"
                          "moved.txt\n"
                          "hel\n"
                          "HELLO\n"
                          "more\n"
                          "rmdir: failed to remove 'new': Directory not empty\n"
                          "mkdir: cannot create directory 'docs': File exists\n"
                          "cat: missing: No such file or directory\n"
                          "docs\n"
                          "greeting.txt\n"
                          "remote.txt\n"
                          "0\n");
    // What the commands left in the storage and its cache.
    EXPECT_EQ(world_.cacheBytes(UnixPath(L"greeting.txt")), "hel");
    // sed -i writes a new file and renames it over the old one, so this also shows that a rename
    // onto an existing name carries its cache copy along.
    EXPECT_EQ(world_.cacheBytes(UnixPath(L"docs/moved.txt")), "HELLO\nmore\n");
    EXPECT_EQ(world_.cacheBytes(UnixPath(L"remote.txt")), "from the server\n");
    EXPECT_FALSE(world_.storage->FileObjectExists(UnixPath(L"new")));
    EXPECT_FALSE(world_.storage->FileObjectExists(UnixPath(L"docs/a")));
    EXPECT_FALSE(world_.storage->FileObjectExists(UnixPath(L"copy.txt")));
    // The kernel sends a file's release after the closing program has gone on.
    EXPECT_TRUE(eventually([&] { return handler_->openFileCount() == 0u; })) << "every open was closed";
}

TEST_F(MountedDriveTest, AReadWaitsForTheDownloadAndGetsItsBytes)
{
    std::string content(300000, '\0');
    // The letters depend on the position, so a misplaced block shows: 4096 leaves 14 when divided
    // by 26, and a shift of one page would put an 'o' where an 'a' belongs.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    world_.addFile(UnixPath(L"big.bin"), content, EngineWorld::CacheCopy::None);
    // Set before the reader starts, so the download cannot run to its end before the test looks.
    world_.sync->holdAt(1000);
    auto reader = std::async(std::launch::async, [&] { return sh("cat \"$D/big.bin\""); });
    // Only once the download has begun does the 200 ms check say that the read waits for it, and
    // not that the shell is slow to start.
    ASSERT_TRUE(eventually([&] { return world_.sync->started.load() == 1; }));
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "the read waits";
    world_.sync->release();
    const Shell run = reader.get();
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.output, content);
}

TEST_F(MountedDriveTest, AnAbandonedRequestAnswersEioAndALateOneEtimedout)
{
    world_.addFile(UnixPath(L"slow.bin"), std::string(5000, 's'), EngineWorld::CacheCopy::None);
    // The hold lasts through both halves of the test, so the second mount's read finds no data
    // either.
    world_.sync->holdAt(0);
    // The handler goes while a read waits: its worker is interrupted, the request reset.
    auto reader = std::async(std::launch::async, [&] { return sh("cat \"$D/slow.bin\" >/dev/null"); });
    ASSERT_TRUE(eventually([&] { return world_.sync->started.load() == 1; }));
    // The request must be with the back end before the handler goes; otherwise the read would
    // merely find no handler and nothing would be interrupted.
    ASSERT_TRUE(eventually([&] { return redirector_->requests()->pending() == 1; }));
    backEnd_->requests->removeHandler(::geteuid());
    const Shell abandoned = reader.get();
    EXPECT_NE(abandoned.exitCode, 0u);
    // The reset read answers EIO; the kernel may read the page once more, which then finds no
    // handler for the user.
    EXPECT_TRUE(abandoned.output.find("Input/output error") != std::string::npos ||
                abandoned.output.find("Function not implemented") != std::string::npos)
        << abandoned.output;
    backEnd_->requests->addHandler(::geteuid(), handler_);

    // A back end that does not answer in time.
    backEnd_.reset();
    // The old mount has to be gone before mount() claims the same mount point, or connect would
    // answer ERROR_ALREADY_ASSIGNED.
    redirector_.reset();
    mount(300ms);
    // The read needs data that is still held back, so the 300 ms run out first.
    const Shell late = sh("cat \"$D/slow.bin\" >/dev/null");
    EXPECT_NE(late.exitCode, 0u);
    EXPECT_NE(late.output.find("Connection timed out"), std::string::npos) << late.output;
    // Listing the folder needs no download, so it is answered within the same short timeout.
    EXPECT_EQ(sh("ls \"$D\"").output, "slow.bin\n") << "the mount still serves";
    world_.sync->release();
}

TEST_F(MountedDriveTest, OnlyTheOwnerAndRootUseTheDrive)
{
    const Platform::Identity other = Platform::LookupUserByName(L"nobody");
    if (!other)
        GTEST_SKIP() << "needs a user 'nobody'";
    world_.addFile(UnixPath(L"mine.txt"), "private");
    // Separated by semicolons, so all three commands run although each is refused: one refusal
    // each for listing, reading and creating.
    const Shell refused = sh("ls \"$D\"; cat \"$D/mine.txt\"; touch \"$D/theirs\"", other);
    std::size_t refusals = 0;
    // Moving on by one after each match keeps find from returning the same place for ever.
    for (std::size_t at = 0; (at = refused.output.find("Permission denied", at)) != std::string::npos; ++at)
        ++refusals;
    EXPECT_EQ(refusals, 3u) << refused.output;
    EXPECT_FALSE(world_.storage->FileObjectExists(UnixPath(L"theirs")));
    // Run as the test's own user, so the refusals above come from who asks and not from a broken
    // drive.
    EXPECT_EQ(sh("cat \"$D/mine.txt\"").output, "private");
}

TEST_F(MountedDriveTest, TheDriveIsUnmountedWithItsConnectionOrTheService)
{
    // One drive per user: a second drive name finds the mount point in use.
    EXPECT_EQ(backEnd_->connect(L"j:"), ERROR_ALREADY_ASSIGNED);
    EXPECT_EQ(backEnd_->manager->CancelConnection(L"k:", false), ERROR_SUCCESS);
    EXPECT_FALSE(Platform::IsMountPoint(mountPoint_));

    // Connecting again shows that the cancel released the mount point fully, not just the drive
    // name.
    ASSERT_EQ(backEnd_->connect(L"k:"), ERROR_SUCCESS);
    EXPECT_TRUE(Platform::IsMountPoint(mountPoint_));
    // The service's stop: the dispatcher, then the connections, then the driver.
    backEnd_->requests->stop();
    backEnd_->manager->CleanupConnectionDatabase();
    backEnd_->manager->StopRedirector();
    EXPECT_FALSE(Platform::IsMountPoint(mountPoint_));

    // A mount point some other file system holds is in use too.
    Drive::FuseRedirector::Options options;
    options.mountPoint = [this](const Platform::UserIdentity&) { return mountPoint_; };
    auto other = std::make_shared<Drive::FuseRedirector>(options);
    BackEnd second(other->requests(), other, other);
    // The fixture's drive was unmounted just above, so the second back end gets the mount point
    // and the first one is now the one refused.
    ASSERT_EQ(second.connect(L"k:"), ERROR_SUCCESS);
    EXPECT_EQ(backEnd_->connect(L"k:"), ERROR_ALREADY_ASSIGNED);
    // Stopping the redirector alone must unmount its drive, with no connection cancelled
    // beforehand.
    other->stop();
    EXPECT_FALSE(Platform::IsMountPoint(mountPoint_));
}

// The mount's real handler, except that a sync answers `status` while it is set; counts syncs.
class SyncCountingHandler : public KoviRequestHandler {
public:
    explicit SyncCountingHandler(boost::shared_ptr<KoviRequestHandler> inner) : inner_(std::move(inner)) {}
    void CloseFile(const KOVI_RQP_CLOSEFILE& q, KOVI_RSP_CLOSEFILE& r) override { inner_->CloseFile(q, r); }
    void CreateFileW(const KOVI_RQP_CREATEFILE& q, KOVI_RSP_CREATEFILE& r) override { inner_->CreateFileW(q, r); }
    void QueryDir(const KOVI_RQP_QUERYDIR& q, KOVI_RSP_QUERYDIR& r) override { inner_->QueryDir(q, r); }
    void QueryFile(const KOVI_RQP_QUERYFILE& q, KOVI_RSP_QUERYFILE& r) override { inner_->QueryFile(q, r); }
    void QueryVolume(const KOVI_RQP_QUERYVOLUME& q, KOVI_RSP_QUERYVOLUME& r) override { inner_->QueryVolume(q, r); }
    void ReadFile(const KOVI_RQP_READFILE& q, KOVI_RSP_READFILE& r) override { inner_->ReadFile(q, r); }
    void WriteFile(const KOVI_RQP_WRITEFILE& q, KOVI_RSP_WRITEFILE& r) override { inner_->WriteFile(q, r); }
    void SetFileInfo(const KOVI_RQP_SETFILEINFO& q, KOVI_RSP_SETFILEINFO& r) override { inner_->SetFileInfo(q, r); }
    NTSTATUS FlushFile(std::uint32_t handle) override
    {
        // Counted first, so a sync refused through status counts as well. In that case the inner
        // handler is not asked and the cache copy is not synced.
        ++flushes;
        return status ? *status : inner_->FlushFile(handle);
    }

    // Atomic because the back end's threads count while the test reads.
    std::atomic<int> flushes{0};
    // A plain optional, so the test changes it only between shell runs, when no sync is under way.
    std::optional<NTSTATUS> status;

private:
    boost::shared_ptr<KoviRequestHandler> inner_;
};

TEST_F(MountedDriveTest, FsyncSyncsTheCacheCopyAndAFailedSyncReachesTheProgram)
{
    // Registered for the same user below, it takes the place of handler_ and passes the work on to
    // it. That is why handler_ still knows how many files are open.
    const auto counting = boost::make_shared<SyncCountingHandler>(handler_);
    backEnd_->requests->addHandler(::geteuid(), counting);
    // The first dd writes 8 blocks of 4096 bytes and ends with fsync, the append just closes its
    // file, and the last dd ends with fdatasync. Each echo runs only if its command succeeded.
    Shell run = sh(R"(cd "$D"
dd if=/dev/zero of=db bs=4096 count=8 conv=fsync status=none && echo synced
printf 'x' >>db && echo closed
dd if=/dev/zero of=log bs=100 count=1 conv=fdatasync status=none && echo datasynced
)");
    EXPECT_EQ(run.output, "synced\nclosed\ndatasynced\n");
    EXPECT_EQ(counting->flushes.load(), 2) << "only fsync and fdatasync sync; a close does not";
    // 8 times 4096 is 32768 zero bytes, then the appended x.
    EXPECT_EQ(world_.cacheBytes(UnixPath(L"db")), std::string(32768, '\0') + "x");
    EXPECT_TRUE(eventually([&] { return handler_->openFileCount() == 0u; }));

    const std::vector<std::pair<NTSTATUS, std::string>> failures{
        {STATUS_DISK_FULL, "No space left on device"},
        // Not ENOSYS, which the kernel would answer as success, and stop asking.
        {STATUS_NOT_IMPLEMENTED, "Input/output error"},
        {STATUS_UNSUCCESSFUL, "Input/output error"},
    };
    for (const auto& [status, message] : failures) {
        // Takes effect for the next run. dd writes its data normally, so the refused sync is what
        // makes it fail.
        counting->status = status;
        run = sh("dd if=/dev/zero of=\"$D/db\" bs=10 count=1 conv=fsync status=none");
        EXPECT_NE(run.exitCode, 0u) << std::hex << status;
        EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
    }
    counting->status.reset();
    EXPECT_EQ(sh("dd if=/dev/zero of=\"$D/db\" bs=10 count=1 conv=fsync status=none && echo synced").output,
              "synced\n");
    // Two from the first script, three refused and one good. Had the kernel taken a failure to
    // mean that fsync is not supported, it would have stopped asking and the count would be lower.
    EXPECT_EQ(counting->flushes.load(), 6) << "the kernel still asks after a failure";
}

} // namespace
