#include "KoviCore/Session/ProgressMessager.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <functional>
#include <string>
#include <vector>

#include "KoviCore/Storage/File.h"
#include "Platform/Messages/Messages.h"

namespace {

using FilePtr = boost::shared_ptr<Sync::File>;

FilePtr makeFile(const std::wstring& id)
{
    return boost::make_shared<Sync::File>(false, id, false, nullptr);
}

// A messager owned by the test's thread, files to report on, and the record of what ran.
class ProgressMessagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing left over from an earlier test of this thread.
        Platform::ProcessPendingMessages();
        messager = ProgressMessager::create();
    }

    // Runs the body on another thread and waits for it.
    static void fromWorker(const std::function<void()>& body)
    {
        boost::thread worker(body);
        worker.join();
    }

    boost::function<void()> record(const std::string& name)
    {
        return [this, name] { ran.push_back(name); };
    }

    boost::shared_ptr<ProgressMessager> messager;
    std::vector<std::string> ran;
};

TEST_F(ProgressMessagerTest, AFileKeepsOnlyItsNewestCallbackAndItsFirstPlace)
{
    const FilePtr a = makeFile(L"a");
    const FilePtr b = makeFile(L"b");
    fromWorker([&] {
        for (int i = 0; i < 10; ++i)
            messager->postMessage(a, record("a" + std::to_string(i)));
        messager->postMessage(b, record("b"));
        // Another copy of the pointer names the same file.
        messager->postMessage(FilePtr(a), record("a-last"));
    });
    EXPECT_EQ(messager->waitingForTesting(), 2u);
    EXPECT_TRUE(ran.empty());

    // Two files: slices of one, re-posted until the queue is empty.
    Platform::ProcessPendingMessages();
    EXPECT_EQ(ran, (std::vector<std::string>{"a-last"}));
    Platform::ProcessPendingMessages();
    EXPECT_EQ(ran, (std::vector<std::string>{"a-last", "b"}));
    EXPECT_EQ(messager->waitingForTesting(), 0u);
    EXPECT_EQ(Platform::ProcessPendingMessages(), 0u);
}

TEST_F(ProgressMessagerTest, APostOnTheOwningThreadRunsAtOnceAndDropsTheFilesWaitingCallback)
{
    const FilePtr a = makeFile(L"a");
    const FilePtr b = makeFile(L"b");
    fromWorker([&] {
        messager->postMessage(a, record("a-stale"));
        messager->postMessage(b, record("b"));
    });
    messager->postMessage(a, record("a-now"));
    EXPECT_EQ(ran, (std::vector<std::string>{"a-now"}));
    EXPECT_EQ(messager->waitingForTesting(), 1u);

    while (Platform::ProcessPendingMessages() > 0) {
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"a-now", "b"}));
}

TEST_F(ProgressMessagerTest, SlicesAreAQuarterOfTheWaitingFilesAtLeastOne)
{
    std::vector<FilePtr> files;
    for (int i = 0; i < 100; ++i)
        files.push_back(makeFile(std::to_wstring(i)));
    fromWorker([&] {
        for (int i = 0; i < 100; ++i)
            messager->postMessage(files[i], record(std::to_string(i)));
    });

    // 100 → 25, 75 → 18, 57 → 14, 43 → 10, 33 → 8, 25 → 6, 19 → 4, 15 → 3, 12 → 3, 9 → 2,
    // 7 → 1 ... each message one slice, each slice re-posting while files wait.
    std::vector<std::size_t> slices;
    std::size_t before = 0;
    while (Platform::ProcessPendingMessages() > 0) {
        slices.push_back(ran.size() - before);
        before = ran.size();
    }
    const std::vector<std::size_t> expected = {25, 18, 14, 10, 8, 6, 4, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(slices, expected);
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(ran[i], std::to_string(i));
}

TEST_F(ProgressMessagerTest, AFailingCallbackIsLoggedAndTheSliceGoesOn)
{
    std::vector<FilePtr> files;
    for (int i = 0; i < 8; ++i)
        files.push_back(makeFile(std::to_wstring(i)));
    fromWorker([&] {
        messager->postMessage(files[0], [] { throw std::runtime_error("callback failed"); });
        messager->postMessage(files[1], [] { throw 42; });
        for (int i = 2; i < 8; ++i)
            messager->postMessage(files[i], record(std::to_string(i)));
    });
    // Eight files: a slice of two, both failing; the next messages carry on.
    Platform::ProcessPendingMessages();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(messager->waitingForTesting(), 6u);
    while (Platform::ProcessPendingMessages() > 0) {
    }
    EXPECT_EQ(ran.size(), 6u);

    // On the owning thread the failure is logged too and never reaches the caller.
    EXPECT_NO_THROW(messager->postMessage(files[0], [] { throw std::runtime_error("now"); }));
}

TEST_F(ProgressMessagerTest, CallbacksRunOutsideTheLockAndMayPostAgain)
{
    const FilePtr a = makeFile(L"a");
    const FilePtr b = makeFile(L"b");
    fromWorker([&] {
        messager->postMessage(a, [&] {
            ran.push_back("a");
            // A worker posting while the callback runs does not wait for it to end.
            boost::thread poster([&] { messager->postMessage(b, record("b")); });
            EXPECT_TRUE(poster.timed_join(boost::posix_time::seconds(10)));
            // A post from the callback, on the owning thread, runs at once.
            messager->postMessage(a, record("a-again"));
        });
    });
    while (Platform::ProcessPendingMessages() > 0) {
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "a-again", "b"}));
}

TEST_F(ProgressMessagerTest, ADestroyedWindowRunsNothing)
{
    const FilePtr a = makeFile(L"a");
    const FilePtr b = makeFile(L"b");
    fromWorker([&] { messager->postMessage(a, record("queued")); });
    messager->destroyWindow();
    fromWorker([&] { messager->postMessage(b, record("late")); });
    messager->postMessage(b, record("owner"));
    Platform::ProcessPendingMessages();
    EXPECT_TRUE(ran.empty());
}

TEST_F(ProgressMessagerTest, ACallbackThatDestroysTheWindowEndsTheSlice)
{
    std::vector<FilePtr> files;
    for (int i = 0; i < 8; ++i)
        files.push_back(makeFile(std::to_wstring(i)));
    fromWorker([&] {
        messager->postMessage(files[0], [&] {
            ran.push_back("first");
            messager->destroyWindow();
        });
        for (int i = 1; i < 8; ++i)
            messager->postMessage(files[i], record(std::to_string(i)));
    });
    while (Platform::ProcessPendingMessages() > 0) {
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
}

TEST_F(ProgressMessagerTest, ReleasingTheMessagerDropsWaitingCallbacksAndAQueuedMessageFindsNothing)
{
    const FilePtr a = makeFile(L"a");
    auto token = boost::make_shared<int>(0);
    fromWorker([&] {
        messager->postMessage(a, [this, token] { ran.push_back("never"); });
    });
    EXPECT_EQ(token.use_count(), 2);
    messager.reset();
    // The waiting callback is gone with what it held.
    EXPECT_EQ(token.use_count(), 1);
    Platform::ProcessPendingMessages();
    EXPECT_TRUE(ran.empty());
}

} // namespace
