/*
 * Tests window messages and the queue that each thread has for the windows it made. PostMessageW
 * puts a message into the queue of the window's thread, and the procedure runs when that thread
 * takes it through ProcessPendingMessages, RunMessageLoop or one of the pumping calls. Quit
 * requests travel apart from posted messages, and much of the order checked here follows from
 * that. Several tests start other threads to post, to wait in a loop or to try what only the
 * owning thread may do; their results are read after a join.
 */
#include "Platform/Messages/Messages.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// One call of a recording procedure. The defaulted comparison covers all four fields, so a whole
// vector of calls can be compared with the expected one, order included.
struct Received {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;

    bool operator==(const Received&) const = default;
};

// Every test starts and ends with an empty queue on the test thread, whose queue outlives tests.
class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override { drain(); }
    void TearDown() override
    {
        // A test may have destroyed some of these windows already; a second DestroyWindow then
        // merely fails. Messages queued for a destroyed window stay in the queue, so draining is
        // still needed afterwards.
        for (HWND window : windows)
            DestroyWindow(window);
        drain();
    }
    static void drain()
    {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    // A window of the test thread that records what reaches it and returns `result`.
    HWND recordingWindow(LRESULT result = 0)
    {
        // The procedure keeps a pointer to the fixture, so the window must not outlive it;
        // TearDown sees to that. The list needs no lock because the procedure runs on the test
        // thread.
        HWND window = CreateMessageWindow([this, result](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
            received.push_back({hwnd, message, wParam, lParam});
            return result;
        });
        EXPECT_NE(window, nullptr);
        windows.push_back(window);
        return window;
    }

    std::vector<Received> received;
    std::vector<HWND> windows;
};

TEST_F(MessagesTest, PostedMessagesReachTheirProceduresInOrder)
{
    HWND first = recordingWindow(42);
    HWND second = recordingWindow();
    ASSERT_NE(first, second);
    EXPECT_TRUE(IsWindow(first));

    EXPECT_TRUE(PostMessageW(first, WM_USER + 1, 1, -1));
    EXPECT_TRUE(PostMessageW(second, WM_USER + 2, 2, -2));
    EXPECT_TRUE(PostMessageW(first, WM_USER + 3, 3, -3));
    EXPECT_TRUE(received.empty()) << "posting never runs a procedure";

    EXPECT_EQ(Platform::ProcessPendingMessages(), 3u);
    const std::vector<Received> expected{
        {first, WM_USER + 1, 1, -1}, {second, WM_USER + 2, 2, -2}, {first, WM_USER + 3, 3, -3}};
    EXPECT_EQ(received, expected);
    EXPECT_EQ(Platform::ProcessPendingMessages(), 0u);

    // A message built by hand goes straight to the procedure without passing through the queue,
    // and the 42 that the procedure returns comes back from DispatchMessageW.
    MSG direct{first, WM_USER, 0, 0, 0};
    EXPECT_EQ(DispatchMessageW(&direct), 42);
    EXPECT_EQ(DefWindowProcW(first, WM_USER, 1, 2), 0);
    EXPECT_TRUE(TranslateMessage(&direct));
}

TEST_F(MessagesTest, ProcessPendingMessagesLeavesWhatTheMessagesPostForTheNextCall)
{
    int calls = 0;
    HWND window = CreateMessageWindow([&calls](HWND self, UINT, WPARAM, LPARAM) {
        ++calls;
        PostMessageW(self, WM_USER, 0, 0);
        return LRESULT(0);
    });
    windows.push_back(window);
    PostMessageW(window, WM_USER, 0, 0);

    // One call handles what was queued when it began. The procedure posts a new message each time
    // it runs, so a call that went on until the queue was empty would never return.
    EXPECT_EQ(Platform::ProcessPendingMessages(), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Platform::ProcessPendingMessages(), 1u);
    EXPECT_EQ(calls, 2);
}

TEST_F(MessagesTest, MessagesQueuedForADestroyedWindowAreNeverDispatched)
{
    HWND window = recordingWindow();
    PostMessageW(window, WM_USER, 1, 0);
    PostMessageW(window, WM_USER, 2, 0);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));

    // The result counts messages taken from the queue, not procedures run: both messages are
    // removed and counted although their window is gone.
    EXPECT_EQ(Platform::ProcessPendingMessages(), 2u);
    EXPECT_TRUE(received.empty());

    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(MessagesTest, AProcedureThatDestroysItsWindowMissesTheMessagesBehind)
{
    int calls = 0;
    HWND window = CreateMessageWindow([&calls](HWND self, UINT, WPARAM, LPARAM) {
        ++calls;
        // The window goes away while its own procedure is running, with a second message for it
        // already queued. That message is taken and dropped, giving a count of 3 but one call here
        // and one on the other window.
        EXPECT_TRUE(DestroyWindow(self));
        return LRESULT(0);
    });
    HWND other = recordingWindow();
    PostMessageW(window, WM_USER, 0, 0);
    PostMessageW(window, WM_USER, 0, 0);
    PostMessageW(other, WM_USER, 0, 0);

    EXPECT_EQ(Platform::ProcessPendingMessages(), 3u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received.size(), 1u) << "the other window still gets its message";
}

TEST_F(MessagesTest, PostingToAWindowThatDoesNotExistFails)
{
    HWND destroyed = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) { return LRESULT(0); });
    DestroyWindow(destroyed);

    // The owning thread ends without destroying its window, and the handle must then count as
    // invalid. The join comes before the handle is read, so the thread's write to it is complete.
    HWND ofEndedThread = nullptr;
    boost::thread owner([&ofEndedThread] {
        ofEndedThread = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) { return LRESULT(0); });
    });
    owner.join();
    ASSERT_NE(ofEndedThread, nullptr);

    const struct {
        const char* name;
        HWND window;
    } cases[] = {
        {"null", nullptr},
        {"never made", reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x7FFFFFFF0000))},
        {"destroyed", destroyed},
        {"of a thread that ended", ofEndedThread},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the error found afterwards must come from this post and not
        // from the case before.
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(c.window, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_FALSE(IsWindow(c.window));
    }
}

TEST_F(MessagesTest, AnotherThreadCanNeitherDestroyNorDispatchAWindow)
{
    HWND window = recordingWindow();
    // These starting values differ from the expected ones, so a result that the other thread never
    // stored would fail the checks.
    BOOL destroyed = TRUE;
    DWORD error = 0;
    LRESULT dispatched = -1;
    boost::thread stranger([&] {
        destroyed = DestroyWindow(window);
        // The last error belongs to the calling thread, so it has to be fetched here and carried
        // out in a variable.
        error = GetLastError();
        MSG message{window, WM_USER, 0, 0, 0};
        dispatched = DispatchMessageW(&message);
    });
    stranger.join();

    EXPECT_FALSE(destroyed);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(dispatched, 0);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(IsWindow(window));
}

TEST_F(MessagesTest, AnEmptyProcedureMakesNoWindow)
{
    SetLastError(0);
    // A default-made WindowProcedure has nothing to call, so it is refused when the window is made
    // and not at the first message.
    EXPECT_EQ(CreateMessageWindow(WindowProcedure()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MessagesTest, QuitComesAfterTheMessagesPostedBeforeIt)
{
    HWND window = recordingWindow();
    PostMessageW(window, WM_USER, 1, 0);
    PostQuitMessage(7);
    // Posted after the quit request and still delivered before it: the request comes out once no
    // posted message is left.
    PostMessageW(window, WM_USER, 2, 0);

    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.wParam, 1u) << "PM_NOREMOVE leaves the message queued";
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.wParam, 1u);
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), TRUE);
    EXPECT_EQ(message.wParam, 2u);
    // GetMessageW returns FALSE for the quit request but fills in the message, with no window and
    // with the exit code 7 as wParam.
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), FALSE);
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) << "the quit request is taken once";
}

TEST_F(MessagesTest, FiltersAreRefused)
{
    HWND window = recordingWindow();
    PostMessageW(window, WM_USER, 0, 0);
    MSG message;
    SetLastError(0);
    // The refusal is -1, which is not zero: a loop that tests the result only for being true would
    // carry on with a message that was never filled in.
    EXPECT_EQ(GetMessageW(&message, window, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_REMOVE));
    EXPECT_EQ(Platform::ProcessPendingMessages(), 1u) << "a refused call takes nothing";
}

TEST_F(MessagesTest, RunMessageLoopServesPostsFromOtherThreadsUntilQuit)
{
    // Hands the window from the loop thread to the test thread, which cannot post before the
    // window exists. The window is not added to the fixture's list because only the thread that
    // made it may destroy it.
    std::promise<HWND> made;
    std::vector<WPARAM> seen;
    boost::thread::id ranOn;
    boost::thread loop([&] {
        made.set_value(CreateMessageWindow([&](HWND, UINT message, WPARAM wParam, LPARAM) {
            seen.push_back(wParam);
            ranOn = boost::this_thread::get_id();
            if (message == WM_USER + 1)
                PostQuitMessage(0);
            return LRESULT(0);
        }));
        Platform::RunMessageLoop();
    });
    const boost::thread::id loopId = loop.get_id();
    HWND window = made.get_future().get();
    for (WPARAM i = 0; i < 100; ++i)
        ASSERT_TRUE(PostMessageW(window, WM_USER, i, 0));
    // The message that asks for the quit is posted last, so the values 0 to 99 are served before
    // it, and with its own 100 the list has 101 entries.
    PostMessageW(window, WM_USER + 1, 100, 0);
    // The bounded wait makes a loop that never ends fail the test instead of hanging it. Once the
    // thread has ended, the list and the thread id can be read without a lock.
    ASSERT_TRUE(loop.timed_join(boost::posix_time::seconds(10)));

    ASSERT_EQ(seen.size(), 101u);
    for (WPARAM i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_EQ(ranOn, loopId);
}

TEST_F(MessagesTest, AThreadWaitingForMessagesStopsWhenInterrupted)
{
    std::atomic<bool> interrupted{false};
    boost::thread loop([&] {
        try {
            Platform::RunMessageLoop();
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    // The interruption may come before the thread has begun to wait. Boost keeps the request
    // pending until the next interruption point, so either order ends the loop.
    loop.interrupt();
    ASSERT_TRUE(loop.timed_join(boost::posix_time::seconds(10)));
    EXPECT_TRUE(interrupted);
}

TEST_F(MessagesTest, PumpingEndsOnTimeWhileMessagesKeepArriving)
{
    std::atomic<int> calls{0};
    HWND window = CreateMessageWindow([&calls](HWND, UINT, WPARAM, LPARAM) {
        ++calls;
        return LRESULT(0);
    });
    windows.push_back(window);
    std::atomic<bool> stop{false};
    // A new message about every millisecond keeps the queue busy, so the pump has to watch the
    // clock and cannot count on an idle queue to end its wait.
    boost::thread feeder([&] {
        while (!stop) {
            PostMessageW(window, WM_USER, 0, 0);
            boost::this_thread::sleep(boost::posix_time::milliseconds(1));
        }
    });

    const auto start = std::chrono::steady_clock::now();
    const bool timedOut = Platform::PumpMessagesFor(150);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    // The feeder uses the window and the stop flag of this test, so it must have ended before
    // either goes away.
    feeder.join();

    EXPECT_TRUE(timedOut);
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_GT(calls, 0);
}

TEST_F(MessagesTest, PumpingStopsAtAQuitRequestAndLeavesItForTheLoop)
{
    HWND window = recordingWindow();
    PostQuitMessage(3);
    PostMessageW(window, WM_USER, 0, 0);

    // False means that a quit request ended the pump, where true would mean that the time ran out.
    // The message already queued is not served: the next call still finds it.
    EXPECT_FALSE(Platform::PumpMessagesFor(10000));
    EXPECT_EQ(Platform::ProcessPendingMessages(), 1u) << "a quit request is not a posted message";
    MSG message;
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), FALSE);
    EXPECT_EQ(message.wParam, 3u);
}

TEST_F(MessagesTest, PumpingUntilAConditionServesMessagesAndKeepsAQuitRequest)
{
    // The condition turns true on another thread, which then posts to wake the wait: the way
    // a reply reaches a caller that serves incoming calls while it waits.
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    HWND window = CreateMessageWindow([&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
        ++served;
        return 0;
    });
    // Unlike PumpMessagesFor, this wait is not ended by a pending quit request: it serves the
    // queued message and goes on until its condition holds.
    PostQuitMessage(5);
    PostMessageW(window, WM_USER, 0, 0);
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The flag must be set before the post. In the other order the wait could wake, find the
        // condition still false and sleep on with nothing more to wake it.
        done = true;
        PostMessageW(window, WM_USER, 0, 0);
    });
    EXPECT_TRUE(Platform::PumpMessagesUntil([&] { return done.load(); }, 10000));
    other.join();
    // The wait ends as soon as the condition holds; the wake-up message waits for the loop.
    EXPECT_EQ(served.load(), 1);
    // The condition never holds, so the call returns false after its 20 milliseconds, having
    // served the wake-up message left over from the first wait.
    EXPECT_FALSE(Platform::PumpMessagesUntil([] { return false; }, 20));
    EXPECT_EQ(served.load(), 2);
    MSG message;
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), FALSE) << "the quit request waits for the loop";
    EXPECT_EQ(message.wParam, 5u);
    // This window is not in the fixture's list, and its procedure refers to a local counter, so it
    // is destroyed before the test returns.
    DestroyWindow(window);
}

TEST_F(MessagesTest, AFullQueueRefusesPostsUntilItIsRead)
{
    HWND window = recordingWindow();
    // Nothing is read while the queue fills, so exactly PostedMessageLimit posts fit and the next
    // one is refused.
    for (std::size_t i = 0; i < Platform::PostedMessageLimit; ++i)
        ASSERT_TRUE(PostMessageW(window, WM_USER, i, 0)) << i;
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);

    // The refused post left nothing behind, so the count equals the limit, and one pass makes room
    // again.
    EXPECT_EQ(Platform::ProcessPendingMessages(), Platform::PostedMessageLimit);
    EXPECT_TRUE(PostMessageW(window, WM_USER, 0, 0));
}

} // namespace
