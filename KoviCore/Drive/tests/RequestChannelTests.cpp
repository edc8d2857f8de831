// The request channel over the fake request device: the listen thread hands requests to the
// callback, channels carry one request each from wait to reply or reset, and a failed command
// breaks its channel for good.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <deque>
#include <set>

#include "KoviCore/Drive/KernelCallback.h"
#include "KoviCore/Drive/tests/DriveFakes.h"

namespace {

using namespace DriveTest;
using KernelCallback::Buffer;
using KernelCallback::Message;

// Received messages, kept for the test thread to handle.
class Inbox {
public:
    // Called on the listen thread while the test thread waits in next(), hence the lock. The
    // pointer is moved in, so this call leaves no second reference that could delay the message's
    // end.
    void operator()(boost::shared_ptr<Message> message)
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }
    // The predicate is tested before waiting, so a message that came earlier is returned at once
    // and a spurious wakeup is ignored. Null means that nothing arrived in time, which tests also
    // use to show that a request went elsewhere.
    boost::shared_ptr<Message> next(std::chrono::milliseconds timeout = 5000ms)
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        if (!changed_.timed_wait(lock, boost::posix_time::milliseconds(timeout.count()), [this] { return !messages_.empty(); }))
            return nullptr;
        // Copying and then popping leaves the queue without a reference, so a test that resets its
        // pointer is not held back by the inbox.
        auto message = messages_.front();
        messages_.pop_front();
        return message;
    }

private:
    boost::mutex mutex_;
    boost::condition_variable changed_;
    std::deque<boost::shared_ptr<Message>> messages_;
};

class RequestChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dispatcher = KernelCallback::Dispatcher::create(device, std::chrono::milliseconds(10));
        dispatcher->start([this](boost::shared_ptr<Message> message) { inbox(std::move(message)); });
    }
    // The callback writes to the inbox, which is declared after the dispatcher and so destroyed
    // before it. Stopping here ends the listen thread while the inbox still exists.
    void TearDown() override { dispatcher->stop(); }

    LogCapture log;
    boost::shared_ptr<FakeRequestDevice> device = boost::make_shared<FakeRequestDevice>();
    boost::shared_ptr<KernelCallback::Dispatcher> dispatcher;
    Inbox inbox;
};

// Polls every 10 ms up to 500 times, about five seconds, and then tests once more for the result.
// The condition must therefore bear repeated calls.
template <class Condition>
bool eventually(Condition condition)
{
    for (int i = 0; i < 500 && !condition(); ++i)
        boost::this_thread::sleep(boost::posix_time::milliseconds(10));
    return condition();
}

Buffer bufferOf(const Bytes& bytes)
{
    Buffer buffer(static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.data.get());
    return buffer;
}

TEST_F(RequestChannelTest, ARequestIsReadAnsweredAndItsChannelReused)
{
    const std::uint64_t id = device->queue(Bytes{1, 2, 3});
    auto message = inbox.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->channel()->header().id, id);
    const Buffer body = message->readBody();
    EXPECT_EQ(Bytes(body.data.get(), body.data.get() + body.size), (Bytes{1, 2, 3}));

    Buffer reply = bufferOf(Bytes{9, 8, 7, 6});
    reply.size = 2; // a responder may send less than it allocated
    message->reply(reply);
    // Raw pointers serve as identities only. The set holds no reference, so it cannot itself keep
    // a channel in use.
    std::set<KernelCallback::Channel*> channels{message->channel().get()};
    // Ending a message that was answered must not reset its request, which the count of 0 below
    // checks.
    message.reset();
    EXPECT_EQ(device->replyTo(id), (Bytes{9, 8}));
    EXPECT_EQ(device->resetsOf(id), 0);

    // Answered channels are reused: one request at a time needs at most the channel it came on and
    // the one the listen thread waits on, however many requests come.
    for (int i = 0; i < 5; ++i) {
        device->queue(Bytes{4});
        auto next = inbox.next();
        ASSERT_TRUE(next);
        next->readBody();
        next->reply(bufferOf(Bytes{1}));
        channels.insert(next->channel().get());
    }
    EXPECT_LE(channels.size(), 2u);
}

TEST_F(RequestChannelTest, AMessageDroppedWithoutReplyIsResetOnce)
{
    const std::uint64_t id = device->queue(Bytes{1});
    auto message = inbox.next();
    ASSERT_TRUE(message);
    message->readBody();
    message.reset();
    ASSERT_TRUE(device->waitForOutcomes(1));
    // Leaves time for a wrong second reset to show up; reading the count straight away could pass
    // too early.
    boost::this_thread::sleep(boost::posix_time::milliseconds(20));
    EXPECT_EQ(device->resetsOf(id), 1);
    EXPECT_TRUE(device->replies().empty());
}

TEST_F(RequestChannelTest, AnEmptyBodyNeedsNoDeviceRead)
{
    device->queue(Bytes{});
    auto message = inbox.next();
    ASSERT_TRUE(message);
    const Buffer body = message->readBody();
    EXPECT_EQ(body.size, 0u);
    EXPECT_EQ(device->reads(), 0);
}

TEST_F(RequestChannelTest, FailedCommandsBreakTheChannel)
{
    // The cue arms the device, act runs on the received message and has to throw, and message and
    // code are what the exception must carry.
    struct Case {
        const char* name;
        std::function<void()> cue;
        std::function<void(Message&)> act;
        std::wstring message;
        DWORD code;
    };
    // The last case arms nothing, because its error has to come from replying twice to one
    // message.
    const std::vector<Case> cases{
        {"short body", [this] { device->shortenNextRead(); }, [](Message& m) { m.readBody(); },
         L"ImcChannelRead failed ", ERROR_INVALID_DATA},
        {"failed read", [this] { device->failNextRead(ERROR_NOT_ENOUGH_MEMORY); }, [](Message& m) { m.readBody(); },
         L"ImcChannelRead failed ", ERROR_NOT_ENOUGH_MEMORY},
        {"failed write", [this] { device->failNextWrite(ERROR_BROKEN_PIPE); },
         [](Message& m) { m.reply(bufferOf(Bytes{1})); }, L"ImcChannelWrite failed ", ERROR_BROKEN_PIPE},
        {"second reply",
         [] {},
         [](Message& m) {
             m.reply(bufferOf(Bytes{1}));
             m.reply(bufferOf(Bytes{1}));
         },
         L"ImcChannelWrite failed ", ERROR_INVALID_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.cue();
        const std::uint64_t id = device->queue(Bytes{1, 2});
        auto message = inbox.next();
        ASSERT_TRUE(message);
        try {
            c.act(*message);
            ADD_FAILURE() << "no failure";
        } catch (const KernelCallback::Exception& e) {
            EXPECT_EQ(e.messageText, c.message);
            EXPECT_EQ(static_cast<DWORD>(e.code), c.code);
        }
        // Held for the rest of the round, so the broken channel stays alive and no new channel can
        // appear at its address. The comparisons below depend on that.
        const auto broken = message->channel();
        EXPECT_TRUE(broken->broken());
        message.reset();
        // A request still pending is reset once all the same.
        const bool replied = device->replyTo(id).has_value();
        EXPECT_TRUE(eventually([&] { return device->resetsOf(id) == (replied ? 0 : 1); }));
        // When no reset is expected, the poll above succeeds at once. Only this pause and the
        // second look would catch a reset that comes late, or a second one.
        boost::this_thread::sleep(boost::posix_time::milliseconds(10));
        EXPECT_EQ(device->resetsOf(id), replied ? 0 : 1);
        // The broken channel never carries a request again.
        for (int i = 0; i < 3; ++i) {
            // Several rounds are needed because a reusable channel gets its turn only now and
            // then. Each request is answered so that its own channel can be reused.
            device->queue(Bytes{3});
            auto next = inbox.next();
            ASSERT_TRUE(next);
            EXPECT_NE(next->channel(), broken);
            next->readBody();
            next->reply(bufferOf(Bytes{1}));
        }
    }
}

TEST_F(RequestChannelTest, AFailedResetBreaksTheChannel)
{
    device->failNextReset(ERROR_BROKEN_PIPE);
    const std::uint64_t id = device->queue(Bytes{1});
    auto message = inbox.next();
    ASSERT_TRUE(message);
    auto channel = message->channel();
    message.reset(); // the failure is swallowed by the message's end
    ASSERT_TRUE(device->waitForOutcomes(1));
    // The failed attempt is counted too, so 1 means that the reset was not tried again.
    EXPECT_EQ(device->resetsOf(id), 1);
    // The device records the outcome, while the channel can react only once the device has
    // returned the error, so the flag is polled.
    EXPECT_TRUE(eventually([&] { return channel->broken(); }));
    EXPECT_FALSE(channel->pending());
    for (int i = 0; i < 3; ++i) {
        device->queue(Bytes{3});
        auto next = inbox.next();
        ASSERT_TRUE(next);
        EXPECT_NE(next->channel(), channel);
    }
}

TEST_F(RequestChannelTest, AFailedWaitIsLoggedAndListeningGoesOn)
{
    // The listen thread from SetUp may already be waiting. Stopping it first makes the armed
    // failure meet a wait of the thread started below.
    dispatcher->stop();
    device->failNextWait(ERROR_NOT_ENOUGH_MEMORY);
    dispatcher->start([this](boost::shared_ptr<Message> message) { inbox(std::move(message)); });
    device->queue(Bytes{5});
    auto message = inbox.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->readBody().data[0], 5);
    // The message could only arrive through a later wait, so the failed one already lies behind
    // and the log needs no polling.
    EXPECT_TRUE(log.contains(L"ImcChannelWait failed"));
}

TEST(RequestChannelLife, StartStopRules)
{
    auto device = boost::make_shared<FakeRequestDevice>();
    EXPECT_THROW(KernelCallback::Dispatcher::create(nullptr), KernelCallback::Exception);
    auto dispatcher = KernelCallback::Dispatcher::create(device);
    dispatcher->stop(); // never started: nothing happens

    try {
        // The empty callback is refused before a thread begins, so running() must still be false
        // afterwards.
        dispatcher->start(KernelCallback::Dispatcher::Callback());
        ADD_FAILURE() << "an empty callback was taken";
    } catch (const KernelCallback::Exception& e) {
        EXPECT_EQ(e.messageText, L"CallbackHandler cannot be NULL");
    }
    EXPECT_FALSE(dispatcher->running());

    // A second start stops the first listen thread (its wait is cancelled) before it begins.
    Inbox first, second;
    dispatcher->start([&](boost::shared_ptr<Message> m) { first(std::move(m)); });
    // Without this, the second start could come before the first thread waits, and cancelling a
    // wait would go untested.
    ASSERT_TRUE(device->waitForWaits(1));
    dispatcher->start([&](boost::shared_ptr<Message> m) { second(std::move(m)); });
    const std::uint64_t id = device->queue(Bytes{1});
    auto message = second.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->channel()->header().id, id);
    EXPECT_FALSE(first.next(50ms));
    message.reset();

    // Stopping while the thread waits ends it; a second stop does nothing.
    ASSERT_TRUE(device->waitForWaits(3));
    // The three waits are the cancelled one of the first thread, the one that brought the request
    // and the one now in progress.
    dispatcher->stop();
    EXPECT_FALSE(dispatcher->running());
    dispatcher->stop();
    // Queued with no listen thread left, so the inbox must stay empty.
    device->queue(Bytes{2});
    EXPECT_FALSE(second.next(50ms));
}

} // namespace
