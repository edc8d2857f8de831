/*
 * Checks a queue of callbacks that any thread may fill and that runs on the thread owning its
 * message window. Posting stores the callback and, if none is pending, posts one notification to
 * the window; handling it runs part of the queue and posts the next notification while callbacks
 * remain. The fixture makes the test thread the owner and pumps by hand, so batches can be counted
 * exactly. Further tests destroy the window or the Messager at awkward moments, fill the message
 * queue and make callbacks throw. For real concurrency, a helper class runs an owner with its own
 * message loop, held back until the test starts it.
 */
#include "KoviUtility/Messager.h"

#include "KoviUtility/Logger.h"
#include "Platform/Messages/Messages.h"
#include "Platform/Win32/Strings.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using KoviUtils::Messager;

// Removes messages without dispatching them, so no window procedure runs. The null window selects
// every message of the calling thread; one left over from an earlier test would spoil the exact
// counts in the next.
void drainThreadQueue()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// Dispatches notifications one at a time until none is left; returns how many there were.
std::size_t runAllNotifications()
{
    std::size_t notifications = 0;
    while (std::size_t taken = Platform::ProcessPendingMessages())
        notifications += taken;
    return notifications;
}

// Returns false when the time is up and leaves the thread joinable, so a stuck thread makes a test
// fail instead of hanging it.
bool joinWithin(boost::thread& thread, int seconds)
{
    return thread.timed_join(boost::posix_time::seconds(seconds));
}

// A Messager owned by the test thread, whose message queue is emptied around every test.
class MessagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        drainThreadQueue();
        messager = Messager::create();
    }
    void TearDown() override
    {
        // The Messager goes first, on the thread that made its window. Notifications it leaves in
        // the queue are removed by the drain after it.
        messager.reset();
        drainThreadQueue();
    }

    // A callback that records its number when it runs.
    boost::function0<void> record(int number)
    {
        // Captures the fixture, so the callback must not run after the test has ended. The vector
        // needs no lock, because record() can be called on any thread but the returned callback
        // runs on the test thread, which does the pumping.
        return [this, number] { ran.push_back(number); };
    }

    boost::shared_ptr<Messager> messager;
    std::vector<int> ran;
};

TEST_F(MessagerTest, PostsFromOtherThreadsShareOneNotification)
{
    std::vector<boost::thread> posters;
    for (int i = 0; i < 3; ++i)
        posters.emplace_back([this, i] { messager->postMessage(record(i)); });
    // With the posters joined, all three callbacks are queued before the first pump. Their order
    // depends on the threads, so only the number run is checked.
    for (auto& poster : posters)
        poster.join();

    // Three callbacks make a batch of one; each notification re-posts for the rest.
    for (std::size_t expectedRun = 1; expectedRun <= 3; ++expectedRun) {
        EXPECT_EQ(Platform::ProcessPendingMessages(), 1u);
        EXPECT_EQ(ran.size(), expectedRun);
    }
    EXPECT_EQ(Platform::ProcessPendingMessages(), 0u);
}

TEST_F(MessagerTest, ANotificationRunsAQuarterOfTheQueueAtLeastOne)
{
    // The batch is the queue length divided by four in whole numbers, but at least one: 7 gives 1,
    // 8 gives 2, 43 gives 10. Without the minimum, a queue of one to three would never empty.
    const struct {
        int queued;
        std::size_t firstBatch;
    } cases[] = {{1, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 2}, {40, 10}, {43, 10}, {100, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        // A new Messager for each case starts with an empty queue and no notification pending.
        messager = Messager::create();
        ran.clear();
        for (int i = 0; i < c.queued; ++i)
            messager->postMessage(record(i));

        EXPECT_EQ(Platform::ProcessPendingMessages(), 1u);
        EXPECT_EQ(ran.size(), c.firstBatch);
        // A queue of one is finished by its first batch, so nothing may be posted again. In the
        // other cases callbacks remain and exactly one new notification must be waiting.
        const bool rest = static_cast<std::size_t>(c.queued) > c.firstBatch;
        EXPECT_EQ(Platform::ProcessPendingMessages(), rest ? 1u : 0u) << "re-posted while callbacks remain";
        runAllNotifications();
        ASSERT_EQ(ran.size(), static_cast<std::size_t>(c.queued));
        // Splitting the queue into batches must not change the order in which callbacks were
        // posted.
        for (int i = 0; i < c.queued; ++i)
            EXPECT_EQ(ran[i], i);
    }
}

TEST_F(MessagerTest, ACallbackMayPostAgainBehindTheQueuedOnes)
{
    // The first callback posts while its own notification is still being handled. The new callback
    // joins the end of the queue, so 4 runs after 2 and 3, which were posted before the pump
    // started.
    messager->postMessage([this] {
        ran.push_back(1);
        messager->postMessage(record(4));
    });
    messager->postMessage(record(2));
    messager->postMessage(record(3));

    // Never two notifications pending: every call finds exactly one until the queue is empty.
    for (int notification = 0; notification < 4; ++notification)
        EXPECT_EQ(Platform::ProcessPendingMessages(), 1u);
    EXPECT_EQ(Platform::ProcessPendingMessages(), 0u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(MessagerTest, DestroyingTheWindowMidBatchStopsTheBatch)
{
    messager->postMessage(record(0));
    // Forty queued callbacks give a first batch of ten, but this one, the second, destroys the
    // window. The remaining eight of the batch must not run, and the rest of the queue gets no
    // notification.
    messager->postMessage([this] {
        ran.push_back(1);
        messager->destroyWindow();
    });
    for (int i = 2; i < 40; ++i)
        messager->postMessage(record(i));
    // Fetched before the pump, because getWindow() returns null once the window is destroyed.
    HWND window = messager->getWindow();

    EXPECT_EQ(Platform::ProcessPendingMessages(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    EXPECT_EQ(Platform::ProcessPendingMessages(), 0u) << "no re-post for a destroyed window";
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(MessagerTest, AfterDestroyWindowNothingRunsAndPostsAreDropped)
{
    messager->postMessage(record(1));
    messager->destroyWindow();
    EXPECT_EQ(messager->getWindow(), nullptr);
    messager->postMessage(record(2));

    EXPECT_EQ(runAllNotifications(), 1u) << "the queued notification is taken but not dispatched";
    EXPECT_TRUE(ran.empty());
}

TEST_F(MessagerTest, DestroyingAMessagerRunsNoneOfItsCallbacks)
{
    // Each queued callback holds a copy of the token. A use count back at 1 shows that destroying
    // the Messager also destroyed the callbacks and what they had captured.
    auto token = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i)
        messager->postMessage([this, token, i] { ran.push_back(i); });
    HWND window = messager->getWindow();

    messager.reset();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(token.use_count(), 1) << "the queued callbacks were released";
    // The notification posted for the three callbacks is still in the thread's queue. It is taken
    // and counted, but its window no longer exists.
    EXPECT_EQ(runAllNotifications(), 1u);
    EXPECT_TRUE(ran.empty());
}

TEST_F(MessagerTest, PostToMessagerReachesOnlyALiveMessagerWithItsWindow)
{
    // The weak pointer is tried in three states: a live Messager with a window, a live one
    // without, and an expired one. The last two drop the callback without an error.
    boost::weak_ptr<Messager> weak = messager;
    KoviUtils::postToMessager(weak, record(1));
    runAllNotifications();
    EXPECT_EQ(ran, std::vector<int>{1});

    messager->destroyWindow();
    KoviUtils::postToMessager(weak, record(2));
    messager.reset();
    ASSERT_TRUE(weak.expired());
    KoviUtils::postToMessager(weak, record(3));
    runAllNotifications();
    EXPECT_EQ(ran, std::vector<int>{1});
}

TEST_F(MessagerTest, ACallbackMayDropTheLastOwner)
{
    HWND window = messager->getWindow();
    messager->postMessage([this] {
        // Releases the only owner from inside a callback. The Messager has to stay alive until the
        // running notification is done with it, and the next line remains valid because it uses
        // the fixture and not the Messager.
        messager.reset();
        ran.push_back(1);
    });
    messager->postMessage(record(2));

    EXPECT_EQ(Platform::ProcessPendingMessages(), 1u);
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_FALSE(IsWindow(window)) << "destroyed once the notification let go";
    runAllNotifications();
    EXPECT_EQ(ran, std::vector<int>{1}) << "the callback left behind never runs";
}

TEST_F(MessagerTest, AFailedNotificationIsRetriedByTheNextPost)
{
    // A window that ignores its messages, used only to fill this thread's queue until posting
    // fails for lack of quota.
    HWND filler = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) { return LRESULT(0); });
    while (PostMessageW(filler, WM_USER, 0, 0)) {
    }
    ASSERT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);

    // The callback is stored although its notification cannot be posted. The Messager must not
    // count that notification as pending, or no later post would send another.
    messager->postMessage(record(1));
    // Exactly the limit is taken, all of it filler, which empties the queue and makes room for the
    // next notification.
    EXPECT_EQ(Platform::ProcessPendingMessages(), Platform::PostedMessageLimit);
    EXPECT_TRUE(ran.empty()) << "no notification got through";

    messager->postMessage(record(2));
    // The second post succeeds in sending a notification. It runs the older callback first, and
    // another one follows for the second callback.
    EXPECT_EQ(runAllNotifications(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    DestroyWindow(filler);
}

TEST_F(MessagerTest, AWindowThatCannotBeMadeRaisesAnUnstampedError)
{
    try {
        // An empty window procedure makes the creation fail with a known error code. The exception
        // comes straight from createWindow and carries no location, as stamping is left to others.
        Messager::createWindow(WindowProcedure());
        FAIL() << "no exception";
    } catch (const KoviUtils::EMessager::Exception& e) {
        EXPECT_EQ(e.message(), L"Could not create Messager window");
        EXPECT_EQ(e.code, static_cast<std::int32_t>(ERROR_INVALID_PARAMETER));
        EXPECT_TRUE(e.function.empty());
        EXPECT_EQ(e.line, 0);
    }
}

TEST_F(MessagerTest, WaitPumpingMessagesEndsOnTimeWhileCallbacksKeepArriving)
{
    std::atomic<bool> stop{false};
    boost::weak_ptr<Messager> weak = messager;
    // Posts about once a millisecond, so the waiting thread keeps finding messages. A wait that
    // checked the clock only when its queue was empty might go on far beyond the 150 milliseconds.
    boost::thread feeder([&] {
        for (int i = 0; !stop; ++i) {
            KoviUtils::postToMessager(weak, record(i));
            boost::this_thread::sleep(boost::posix_time::milliseconds(1));
        }
    });

    const auto start = std::chrono::steady_clock::now();
    const bool timedOut = KoviUtils::WaitPumpingMessages(150);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The feeder uses local variables by reference, so it is stopped and joined before the checks
    // and before those variables go out of scope.
    stop = true;
    feeder.join();

    EXPECT_TRUE(timedOut);
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    // The upper bound is wide so that a slow machine does not fail the test; it only catches a
    // wait that does not end by itself.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_FALSE(ran.empty());
}

// The process-wide logger pointed at a fresh folder for the test, and put back afterwards.
class MessagerLoggingTest : public MessagerTest {
protected:
    void SetUp() override
    {
        // The logger is redirected before the Messager is made and restored only after it is gone,
        // so whatever the Messager logs during its life lands in this folder.
        KoviUtils::DebugLogger::instance().setFileName((folder.path() / "CoreLog%s.log").wstring());
        MessagerTest::SetUp();
    }
    void TearDown() override
    {
        MessagerTest::TearDown();
        KoviUtils::DebugLogger::instance().setFileName(L"default%s.log");
    }
    std::wstring logText() const
    {
        const std::string bytes = KoviTest::readBytes(folder.path() / "CoreLog.log");
        std::u16string units;
        // The log holds UTF-16 with the low byte first, so the bytes 5B 00 give '['. An odd byte
        // at the end is left out.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return Platform::Utf16ToWide(units);
    }

    KoviTest::TestFolder folder;
};

TEST_F(MessagerLoggingTest, AThrowingCallbackIsLoggedAndTheNextOneRuns)
{
    // The failing callbacks stand between two good ones. Number 4 can run only if neither
    // exception ended the handling of the queue, and both errors must be in the log with the
    // location of the guard in Messager.cpp.
    messager->postMessage(record(1));
    messager->postMessage([] { throw std::runtime_error("callback broke"); });
    messager->postMessage([] { throw KoviException(L"storage gone", 5); });
    messager->postMessage(record(4));
    runAllNotifications();

    EXPECT_EQ(ran, (std::vector<int>{1, 4}));
    const std::wstring log = logText();
    const std::string shown = Platform::WideToUtf8(log);
    EXPECT_NE(log.find(L"error code 0: std::exception :callback broke"), std::wstring::npos) << shown;
    EXPECT_NE(log.find(L"error code 5: storage gone"), std::wstring::npos) << shown;
    EXPECT_NE(log.find(L"Messager.cpp"), std::wstring::npos) << shown;
    EXPECT_NE(log.find(L"[E]"), std::wstring::npos) << shown;
}

// A thread that owns a Messager and runs its message loop from when it is told to until a
// callback asks it to quit. Others reach the Messager only weakly, so it dies on its own thread.
class OwnerThread {
public:
    OwnerThread()
    {
        // Both futures are taken before the thread starts. The first brings the weak pointer back
        // and makes the constructor wait for the Messager to exist; the second holds the message
        // loop back. The shared future can be copied into the lambda.
        std::future<boost::weak_ptr<Messager>> made = made_.get_future();
        std::shared_future<void> go = go_.get_future().share();
        thread_ = boost::thread([this, go] {
            // The only lasting owner is this local variable, so the window is created and
            // destroyed on the same thread, as Windows requires. It is released after the loop has
            // ended.
            boost::shared_ptr<Messager> messager = Messager::create();
            made_.set_value(messager);
            go.wait();
            Platform::RunMessageLoop();
        });
        id_ = thread_.get_id();
        messager_ = made.get();
    }
    // Does its work only if the test did not stop the thread, for instance after a failed ASSERT.
    // The loop has to be started first, since a thread still waiting for the go signal could not
    // run the quit callback. If it does not end in time it is interrupted and then joined.
    ~OwnerThread()
    {
        if (thread_.joinable()) {
            startPumping();
            if (!stop())
                thread_.interrupt();
            thread_.join();
        }
    }

    void startPumping()
    {
        // A promise may be set only once and throws the second time. The flag lets a test call
        // this and the destructor call it again.
        if (!started_)
            go_.set_value();
        started_ = true;
    }
    // PostQuitMessage ends the loop of the thread that calls it, so it has to run as a callback on
    // the owner. It queues behind the callbacks already posted, and those run first. The result is
    // false if the thread is still running after 30 seconds.
    bool stop()
    {
        KoviUtils::postToMessager(messager_, [] { PostQuitMessage(0); });
        return joinWithin(thread_, 30);
    }

    const boost::weak_ptr<Messager>& messager() const { return messager_; }
    boost::thread::id id() const { return id_; }

private:
    std::promise<boost::weak_ptr<Messager>> made_;
    std::promise<void> go_;
    bool started_ = false;
    boost::weak_ptr<Messager> messager_;
    boost::thread::id id_;
    // Declared last and so destroyed first, before the promises its function uses.
    boost::thread thread_;
};

TEST(MessagerThreadsTest, CallbacksFromManyThreadsRunOnTheOwnerInEachThreadsOrder)
{
    constexpr int Posters = 8;
    constexpr int PerPoster = 500;
    struct Run {
        int poster;
        int sequence;
        boost::thread::id thread;
    };
    // Touched only by the owner thread until it has been joined.
    std::vector<Run> runs;

    // Declared after the vector, so it is destroyed first and its thread is gone before the vector
    // that the callbacks write to.
    OwnerThread owner;
    owner.startPumping();
    std::vector<boost::thread> posters;
    for (int p = 0; p < Posters; ++p) {
        posters.emplace_back([&owner, &runs, p] {
            for (int s = 0; s < PerPoster; ++s)
                KoviUtils::postToMessager(owner.messager(), [&runs, p, s] {
                    runs.push_back({p, s, boost::this_thread::get_id()});
                });
        });
    }
    // Joining the posters first puts all 8 * 500 = 4000 callbacks into the queue ahead of the quit
    // callback, so none may be missing.
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(owner.stop());

    ASSERT_EQ(runs.size(), static_cast<std::size_t>(Posters * PerPoster));
    // Holds the next number expected from each poster. Runs of different posters may mix in any
    // order, but within one poster the numbers must go 0, 1, 2 and so on.
    std::vector<int> next(Posters, 0);
    for (const Run& run : runs) {
        EXPECT_EQ(run.thread, owner.id());
        EXPECT_EQ(run.sequence, next[run.poster]++) << "poster " << run.poster;
    }
}

TEST(MessagerThreadsTest, ANotificationRunsOnlyTheMessagerItsWindowWasMadeFor)
{
    drainThreadQueue();
    // Not pumping yet, so the callback posted below stays queued. If it ran before startPumping(),
    // it could only be through the notification sent to this thread's window.
    OwnerThread other;
    std::atomic<int> otherRan{0};
    boost::thread::id ranOn;
    KoviUtils::postToMessager(other.messager(), [&] {
        ++otherRan;
        ranOn = boost::this_thread::get_id();
    });

    // A notification for a window of this thread that names the other thread's Messager in
    // lParam: the window runs its own (empty) queue, never the named one.
    boost::shared_ptr<Messager> own = Messager::create();
    ASSERT_TRUE(PostMessageW(own->getWindow(), Messager::NotificationMessage, 0,
                             reinterpret_cast<LPARAM>(other.messager().lock().get())));
    // The notification is dispatched to this thread's window, whose queue is empty, so the count
    // of the other Messager's callbacks stays at 0.
    EXPECT_EQ(Platform::ProcessPendingMessages(), 1u);
    EXPECT_EQ(otherRan, 0);

    other.startPumping();
    // stop() has joined the thread when it returns true, so ranOn can be read without a lock.
    ASSERT_TRUE(other.stop());
    EXPECT_EQ(otherRan, 1);
    EXPECT_EQ(ranOn, other.id());
}

TEST(MessagerThreadsTest, ANotificationForAMessagerThatIsGoneDoesNothing)
{
    drainThreadQueue();
    boost::shared_ptr<Messager> messager = Messager::create();
    HWND window = messager->getWindow();
    messager->postMessage([] { ADD_FAILURE() << "a callback of a destroyed Messager ran"; });

    // The last owner lets go on another thread, where the window cannot be destroyed: the window
    // outlives its Messager and still receives the queued notification.
    boost::thread releaser([moved = std::move(messager)]() mutable { moved.reset(); });
    releaser.join();
    ASSERT_TRUE(IsWindow(window));
    // A second notification beside the one from postMessage, which makes two below. Neither may
    // reach the Messager that is gone or run its callback.
    PostMessageW(window, Messager::NotificationMessage, 0, 0);

    EXPECT_EQ(Platform::ProcessPendingMessages(), 2u);
    // Back on the thread that created the window, where destroying it works.
    DestroyWindow(window);
}

} // namespace
