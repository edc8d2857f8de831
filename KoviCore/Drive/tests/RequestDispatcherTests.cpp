// Requests from the fake request device through the real listen thread, pool, connection table
// and dispatcher to a recording handler and back: the response framing of each type, the
// requests that are dropped, the sizes and counted parts the driver gets wrong, and the removal
// of a user's handler while its requests run.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "KoviCore/Drive/KoviRequestDispatcher.h"
#include "KoviCore/Drive/tests/DriveFakes.h"
#include "Platform/Win32/NtStatus.h"

namespace {

using namespace DriveTest;

// Gives up after about five seconds with a last test of the condition, which must therefore be
// free to run many times.
template <class Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 500 && !condition(); ++i)
        boost::this_thread::sleep(boost::posix_time::milliseconds(10));
    return condition();
}

// Gives zeros with the status in the first four bytes, lowest byte first: STATUS_NOT_IMPLEMENTED,
// 0xC0000002, becomes 02 00 00 C0. The size must be at least 4, as the loop does not check it.
Bytes statusOnly(std::size_t size, NTSTATUS status)
{
    Bytes bytes(size);
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(status) >> (8 * i));
    return bytes;
}

class RequestDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        options.memoryName = uniqueSharedName("mem");
        options.mutexName = uniqueSharedName("mutex");
        // Reads callerUid at the time of the call, so connect() decides whose identity a new
        // connection gets by setting it first.
        options.caller = [this] {
            KoviMrxManager::Caller caller;
            caller.token.reset(Platform::OpenUserToken(callerUid));
            caller.uid = callerUid;
            caller.name = L"caller";
            return caller;
        };
        manager = boost::make_shared<KoviMrxManager>(control, mounts, options);
        // User id 0: the process's own user.
        ASSERT_EQ(connect(::geteuid(), L"x:"), ERROR_SUCCESS);
        // Created after the connection, so user id 0 already stands for someone when the first
        // request is served.
        requests = std::make_unique<KoviRequestDispatcher>(manager, std::chrono::milliseconds(50));
        channel = KernelCallback::Dispatcher::create(device, std::chrono::milliseconds(10));
        requests->start(channel);
    }
    void TearDown() override
    {
        // An assertion that fails in SetUp returns before the dispatcher is made, and TearDown
        // still runs.
        if (requests)
            requests->stop();
    }

    // Connections made for different users give the user ids that requests carry: the process's
    // own user is 0 from SetUp, and a second user connected later is 1.
    DWORD connect(uid_t uid, const std::wstring& drive)
    {
        callerUid = uid;
        KOVINP_NETRESOURCE record;
        record.localName = drive;
        record.remoteName = L"\\\\srv\\docs";
        return manager->AddConnection(record);
    }

    // The reply to the request, or nothing when it was reset (dropped).
    std::optional<Bytes> answer(const Bytes& request)
    {
        const std::uint64_t id = device->queue(request);
        EXPECT_TRUE(eventually([&] { return device->replyTo(id) || device->resetsOf(id) > 0; })) << "no outcome";
        // A reply is taken first. Without one, the request must have been reset exactly once;
        // after a timeout the count is 0, so the check below fails as well.
        if (auto reply = device->replyTo(id))
            return reply;
        EXPECT_EQ(device->resetsOf(id), 1);
        return std::nullopt;
    }

    LogCapture log;
    std::shared_ptr<FakeControlDevice> control = std::make_shared<FakeControlDevice>();
    std::shared_ptr<FakeDriveMounts> mounts = std::make_shared<FakeDriveMounts>();
    KoviMrxManager::Options options;
    boost::shared_ptr<KoviMrxManager> manager;
    boost::shared_ptr<FakeRequestDevice> device = boost::make_shared<FakeRequestDevice>();
    boost::shared_ptr<KernelCallback::Dispatcher> channel;
    std::unique_ptr<KoviRequestDispatcher> requests;
    uid_t callerUid = 0;
};

TEST_F(RequestDispatcherTest, WithoutAHandlerEachTypeGetsItsAnswer)
{
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
    };
    // Whole replies are compared. A directory listing has no status and is 14 zero bytes; the
    // other types start with the status and are zero after it. The 9 bytes of a query or read are
    // the size with no data in it.
    const std::vector<Case> cases{
        {"query dir", queryDir(0, 100, L"\\", L"*"), Bytes(14)},
        {"query volume", queryVolume(0, 1, 100), statusOnly(9, STATUS_NOT_IMPLEMENTED)},
        {"query file", queryFile(0, 4, 40, L"\\a"), statusOnly(9, STATUS_NOT_IMPLEMENTED)},
        {"set file info", setFileInfo(0, 13, L"\\a", Bytes{1}), statusOnly(4, STATUS_NOT_IMPLEMENTED)},
        {"create file", createFile(0, L"\\a"), statusOnly(76, STATUS_NOT_IMPLEMENTED)},
        {"close file", closeFile(0, 1), statusOnly(4, STATUS_NOT_IMPLEMENTED)},
        {"read file", readFile(0, 1, 0, 100), statusOnly(9, STATUS_NOT_IMPLEMENTED)},
        {"write file", writeFile(0, 1, 0, Bytes{1, 2}), statusOnly(8, STATUS_NOT_IMPLEMENTED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.request), c.reply);
    }
}

TEST_F(RequestDispatcherTest, EachTypeReachesItsOperationAsTheRequestsUser)
{
    auto handler = boost::make_shared<RecordingHandler>();
    // The requests below name user id 0, which the connection from SetUp ties to the process's
    // uid. The handler is found under that uid, not under the id in the request.
    requests->addHandler(::geteuid(), handler);
    const std::vector<Bytes> all{queryDir(0, 100, L"\\", L"*"), queryVolume(0, 1, 100), queryFile(0, 4, 40, L"\\a"),
                                 setFileInfo(0, 13, L"\\a", Bytes{1}), createFile(0, L"\\a"), closeFile(0, 1),
                                 readFile(0, 1, 0, 10), writeFile(0, 1, 0, Bytes{1, 2})};
    // Each answer is awaited before the next request is queued, so the recorded calls keep this
    // order even with several workers in the pool.
    for (const Bytes& request : all)
        ASSERT_TRUE(answer(request));
    const std::wstring me = std::to_wstring(::geteuid());
    EXPECT_EQ(handler->calls(),
              (std::vector<std::wstring>{L"QueryDir " + me, L"QueryVolume " + me, L"QueryFile " + me,
                                         L"SetFileInfo " + me, L"CreateFileW " + me, L"CloseFile " + me,
                                         L"ReadFile " + me, L"WriteFile " + me}));
    // The create's response carries what the handler wrote, whole.
    const auto created = answer(createFile(0, L"\\b"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->size(), 76u);
    // Offset 4 lies just behind the status, so a nonzero value there shows that more than the
    // status came back.
    EXPECT_EQ(u32At(*created, 4), 1u);

    // The worker acts as itself again once the request has ended.
    std::atomic<int> impersonating{-1};
    ASSERT_TRUE(eventually([&] { return requests->pool().idleWorkers() >= 1; }));
    // Waiting for an idle worker first lets the task land on a thread that has already served
    // requests, instead of a fresh one that never impersonated. The value -1 means that the task
    // has not run yet.
    requests->pool().post([&] { impersonating = Platform::IsImpersonating() ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return impersonating >= 0; }));
    EXPECT_EQ(impersonating, 0);
}

TEST_F(RequestDispatcherTest, VariableResponsesAreTrimmedToTheirCount)
{
    auto handler = boost::make_shared<RecordingHandler>();
    // The count the handler reports, which may differ from the size asked for; the reply's length
    // follows from it.
    handler->readBytes = 40;
    requests->addHandler(::geteuid(), handler);
    // A read of 100 bytes is allocated 109; 40 bytes read send 49.
    const auto reply = answer(readFile(0, 7, 0, 100));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 49u);
    EXPECT_EQ(u32At(*reply, 0), 0u);
    EXPECT_EQ(u32At(*reply, 4), 40u);
    // The layout is status at 0, count at 4, data from 8 and one zero byte at the end, so 40 bytes
    // of data take 8 + 40 + 1 = 49.
    EXPECT_EQ(Bytes(reply->begin() + 8, reply->begin() + 48), Bytes(40, 0xAB));
    EXPECT_EQ(reply->back(), 0);

    // A count beyond the allocation sends the allocation, no more.
    handler->readBytes = 1000;
    // The allocation is 10 + 9 = 19 bytes, while the claimed count would need 1009. The smaller of
    // the two is sent.
    const auto whole = answer(readFile(0, 7, 0, 10));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 19u);

    // The largest read is served.
    handler->readBytes = 0;
    // The cap itself is still allowed; the test below shows that one byte more is refused. With a
    // count of 0 only the 9 fixed bytes are sent.
    const auto largest = answer(readFile(0, 7, 0, static_cast<std::uint32_t>(KoviRequestDispatcher::MaxReplyData)));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 9u);
    // All three reads reached the handler, so the largest was served and not answered ahead of it.
    EXPECT_EQ(handler->calls().size(), 3u);
}

TEST_F(RequestDispatcherTest, SizesAndCountedPartsTheDriverGetsWrongAreRefused)
{
    auto handler = boost::make_shared<RecordingHandler>();
    requests->addHandler(::geteuid(), handler);

    Bytes pathPastEnd = createFile(0, L"\\a");
    // Each of these requests is built well formed and then has one byte raised, so a count claims
    // more than the message holds while the message's own length stays as it was.
    pathPastEnd[28] = 200;
    Bytes dataPastEnd = writeFile(0, 1, 0, Bytes{1, 2});
    // Two bytes of data follow and the count now says 3, so even one byte too many has to be
    // noticed.
    dataPastEnd[24] = 3;
    Bytes informationPastEnd = setFileInfo(0, 20, L"\\a", Bytes(8));
    informationPastEnd[20] = 0xF0;
    Bytes patternPastEnd = queryDir(0, 100, L"\\", L"*");
    patternPastEnd[48] = 40;

    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
    };
    // Refused requests are still answered, each in the fixed size of its type. Sizes must be
    // checked before the fixed part is added: 0xFFFFFFFF + 9 would wrap to 8 in 32 bits and pass
    // for a small reply. The buffer size of -1 must not slip through as less than the cap.
    const std::vector<Case> cases{
        {"read of 4 GiB", readFile(0, 1, 0, 0xFFFFFFFF), statusOnly(9, STATUS_INVALID_PARAMETER)},
        {"read past the cap", readFile(0, 1, 0, KoviRequestDispatcher::MaxReplyData + 1),
         statusOnly(9, STATUS_INVALID_PARAMETER)},
        // 0xFFFFFFF8 + 14 wraps to 6 in 32 bits.
        {"listing that wraps", queryDir(0, 0xFFFFFFF8, L"\\", L"*"), Bytes(14)},
        {"negative info buffer", queryFile(0, 4, -1, L"\\a"), statusOnly(9, STATUS_INVALID_PARAMETER)},
        {"volume buffer of 4 GiB", queryVolume(0, 1, 0xFFFFFFFF), statusOnly(9, STATUS_INVALID_PARAMETER)},
        {"path past the end", pathPastEnd, statusOnly(76, STATUS_INVALID_PARAMETER)},
        {"write data past the end", dataPastEnd, statusOnly(8, STATUS_INVALID_PARAMETER)},
        {"information past the end", informationPastEnd, statusOnly(4, STATUS_INVALID_PARAMETER)},
        {"pattern past the end", patternPastEnd, Bytes(14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.request), c.reply);
    }
    // Refusal has to come before the handler is called, so that it never sees a size or count that
    // does not fit.
    EXPECT_TRUE(handler->calls().empty());
}

TEST_F(RequestDispatcherTest, MalformedRequestsAreDroppedAndResetOnce)
{
    auto handler = boost::make_shared<RecordingHandler>();
    requests->addHandler(::geteuid(), handler);

    // Under 12 bytes: dropped without a word.
    EXPECT_FALSE(answer(Bytes(11, 0)));
    // Has to be checked here, because the log keeps its lines and the next request writes this
    // very text.
    EXPECT_FALSE(log.contains(L"Invalid message length"));

    Bytes shortClose = closeFile(0, 1);
    // 12 bytes get past the first length check but fall short of the 16 that a close needs, so
    // this drop is logged.
    shortClose.resize(12);
    EXPECT_FALSE(answer(shortClose));
    EXPECT_TRUE(log.contains(L"Invalid message length. 16 bytes need, 12 bytes have"));

    Bytes typeEight = closeFile(0, 1);
    // The type is read from the start of the message, as the logged 8 shows. The length is right
    // for a close, so only the type can be at fault.
    typeEight[0] = 8;
    EXPECT_FALSE(answer(typeEight));
    EXPECT_TRUE(log.contains(L"Failed to create handler for request type 8"));

    // Well formed apart from the user id: only one user has connected, and that one has id 0.
    EXPECT_FALSE(answer(closeFile(3, 1)));
    EXPECT_TRUE(log.contains(L"Invalid user id 3. Max userId is 1"));

    // A body that arrives short fails the read: dropped as well.
    device->shortenNextRead();
    EXPECT_FALSE(answer(closeFile(0, 1)));
    EXPECT_TRUE(log.contains(L"ImcChannelRead failed "));
    // None of the dropped requests may have reached the handler, although it was registered
    // throughout.
    EXPECT_TRUE(handler->calls().empty());
}

TEST_F(RequestDispatcherTest, HandlerRegistryRules)
{
    try {
        requests->addHandler(::geteuid(), nullptr);
        ADD_FAILURE() << "an empty handler was taken";
    } catch (const KoviException& e) {
        EXPECT_EQ(e.messageText, L"KoviRequestDispatcher::addHandler handler is NULL");
    }
    auto first = boost::make_shared<RecordingHandler>();
    requests->addHandler(::geteuid(), first);
    EXPECT_EQ(requests->findHandler(::geteuid()), first);
    // A uid without a handler gives a null pointer, not an exception.
    EXPECT_FALSE(requests->findHandler(::geteuid() + 1));
    requests->removeHandler(::geteuid());
    EXPECT_FALSE(requests->findHandler(::geteuid()));
    requests->removeHandler(::geteuid()); // none: nothing happens
}

TEST_F(RequestDispatcherTest, ReplacingAHandlerInterruptsTheOldOnesRequests)
{
    auto old = boost::make_shared<RecordingHandler>();
    // Keeps the request inside the handler, so that it is still running when the handler is
    // replaced.
    old->holdRequests();
    requests->addHandler(::geteuid(), old);
    const std::uint64_t held = device->queue(closeFile(0, 1));
    // Without this wait the replacement could come before the request reaches the old handler,
    // leaving nothing to interrupt.
    ASSERT_TRUE(old->waitForCalls(1));

    auto replacement = boost::make_shared<RecordingHandler>();
    requests->addHandler(::geteuid(), replacement);
    // Read without polling: the old handler must have been interrupted by the time addHandler
    // returns. The reset of its request may follow a little later, so that is polled.
    EXPECT_EQ(old->interrupted(), 1);
    EXPECT_TRUE(eventually([&] { return device->resetsOf(held) == 1; }));
    EXPECT_FALSE(device->replyTo(held));

    ASSERT_TRUE(answer(closeFile(0, 2)));
    // Only the new request counts. The interrupted one is not handed on to the replacement.
    EXPECT_EQ(replacement->calls().size(), 1u);
}

TEST_F(RequestDispatcherTest, StopEndsListeningAndWorkers)
{
    requests->addHandler(::geteuid(), boost::make_shared<RecordingHandler>());
    ASSERT_TRUE(answer(closeFile(0, 1)));
    requests->stop();
    EXPECT_FALSE(channel->running());
    // Not polled, so stop() may return only when the workers have ended.
    EXPECT_EQ(requests->pool().liveWorkers(), 0);
    // Queued while nobody listens, so the request stays with the device until the dispatcher is
    // started again.
    const std::uint64_t id = device->queue(closeFile(0, 1));
    boost::this_thread::sleep(boost::posix_time::milliseconds(50));
    EXPECT_FALSE(device->replyTo(id));

    // Started again, it serves the waiting request.
    requests->start(channel);
    // Any reply will do here, the handler's or the one given without a handler; what counts is
    // that listening and the pool work again.
    EXPECT_TRUE(eventually([&] { return device->replyTo(id).has_value(); }));
}

// Two users need two identities: root acts as "nobody" besides itself.
TEST_F(RequestDispatcherTest, RemovingOneUsersHandlerLeavesTheOthersRunning)
{
    // The lookup runs only when the process may change identity. A null result, for either reason,
    // skips the test.
    const Platform::Identity nobody = Platform::IsPrivileged() ? Platform::LookupUserByName(L"nobody") : nullptr;
    if (!nobody)
        GTEST_SKIP() << "a second user needs root and a user 'nobody'";
    ASSERT_EQ(connect(nobody->uid, L"y:"), ERROR_SUCCESS); // user id 1

    auto mine = boost::make_shared<RecordingHandler>();
    auto theirs = boost::make_shared<RecordingHandler>();
    mine->holdRequests();
    theirs->holdRequests();
    requests->addHandler(::geteuid(), mine);
    requests->addHandler(nobody->uid, theirs);

    const std::uint64_t myRequest = device->queue(readFile(0, 1, 0, 10));
    ASSERT_TRUE(mine->waitForCalls(1));
    const std::uint64_t theirRequest = device->queue(readFile(1, 1, 0, 10));
    // Reached while the first request is still held, so the two users' requests run side by side
    // on separate workers.
    ASSERT_TRUE(theirs->waitForCalls(1));
    EXPECT_EQ(theirs->calls()[0], L"ReadFile " + std::to_wstring(nobody->uid));

    // Returns while the other user's request still runs, with the removed one's ended.
    boost::thread removing([&] { requests->removeHandler(::geteuid()); });
    // The removal runs on its own thread with a limited join, because one that waited for the
    // other user's held request would otherwise block the test for good.
    ASSERT_TRUE(removing.timed_join(boost::posix_time::seconds(5))) << "removeHandler did not return";
    EXPECT_EQ(mine->interrupted(), 1);
    EXPECT_TRUE(eventually([&] { return device->resetsOf(myRequest) == 1; }));
    EXPECT_EQ(theirs->interrupted(), 0);
    EXPECT_FALSE(device->replyTo(theirRequest));

    // Released only now, so the other user's request was still running during the removal and the
    // checks above. Its reply shows that the removal left it untouched.
    theirs->release();
    EXPECT_TRUE(eventually([&] { return device->replyTo(theirRequest).has_value(); }));
    // The removed user's next request finds no handler.
    EXPECT_EQ(answer(readFile(0, 1, 0, 10)), statusOnly(9, STATUS_NOT_IMPLEMENTED));
}

} // namespace
