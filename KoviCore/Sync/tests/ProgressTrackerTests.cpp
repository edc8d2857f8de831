// The progress record of an action: its statuses and when they fire, percentages in 5 % steps,
// rate samples once a second on a fake clock; the failure manager's bookkeeping on a fake tick
// clock; the conflict family.

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/ActionErrors.h"
#include "KoviCore/Sync/FailureManager.h"
#include "KoviCore/Sync/ProgressTracker.h"
#include "Platform/Win32/TickCount.h"

namespace {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using Sync::File;
using Sync::FileList;
using namespace Sync::Actions;

constexpr std::uint64_t Second = 10'000'000;

// A fake clock for the trackers, from an arbitrary origin, in 100 ns units.
struct ProgressClock {
    // The installed function holds a pointer to this object and reads its time at each call. A
    // test therefore moves time by assigning to now, and the destructor must put the normal clock
    // back before the object is gone.
    ProgressClock()
    {
        setProgressClock([this] { return Timestamp::fromUInt64(origin + now); });
    }
    ~ProgressClock() { resetProgressClock(); }
    static constexpr std::uint64_t origin = 133'000'000'000'000'000ull;
    std::uint64_t now = 0;
};

// Shared setup: one remote file in a fresh list, a clock standing at its origin, and a log of
// fired records. The members are built before the constructor body runs, so the list is ready when
// the file is added.
struct ProgressTrackerTest : ::testing::Test {
    ProgressTrackerTest()
    {
        file = list->add<Sync::Remote>(L"id-1", false, UnixPath(L"a.txt"), FileList::Modified(Timestamp::now()),
                                       FileList::Created(Timestamp::now()), 1000);
    }
    Sync::Actions::ProgressCallback callback()
    {
        // Stores a copy of each record as it was when fired, so later changes to the tracker's
        // data don't alter the log. The function points at the fixture and must not outlive it.
        return [this](const ProgressData& record) { records.push_back(record); };
    }

    boost::shared_ptr<FileList> list = FileList::New({}, {});
    File::Ptr file;
    std::vector<ProgressData> records;
    ProgressClock clock;
};

TEST_F(ProgressTrackerTest, RecordStartsPendingWithTheDirectionOfItsInstance)
{
    ProgressTracker<Sync::Remote, Sync::Local> down(callback(), Sync::ACTION_TYPE_CREATE, file);
    ProgressTracker<Sync::Local, Sync::Remote> up(callback(), Sync::ACTION_TYPE_MOVE, file);
    // The direction follows from the order of the template arguments, source first: Remote, Local
    // gives REMOTE_TO_LOCAL.
    EXPECT_EQ(down.data.direction, Sync::REMOTE_TO_LOCAL);
    EXPECT_EQ(up.data.direction, Sync::LOCAL_TO_REMOTE);
    EXPECT_EQ(down.data.status, Sync::ACTION_STATUS_PENDING);
    EXPECT_EQ(up.data.type, Sync::ACTION_TYPE_MOVE);
    // Without a local State the local paths stay empty; the rest is filled.
    EXPECT_EQ(down.data.remoteFilePath, L"a.txt");
    EXPECT_EQ(down.data.localFilePath, L"");
    EXPECT_EQ(down.data.localFullFilePath, L"");
    // The start time is already set when the tracker is made, before any status change.
    EXPECT_EQ(down.data.startTime, Timestamp::fromUInt64(ProgressClock::origin));
    EXPECT_TRUE(records.empty()) << "making a tracker fires nothing";
}

TEST_F(ProgressTrackerTest, StatusChangesFireOnceAndDestructionEndsAStartedRecordFailed)
{
    // Each row gives the statuses to set, whether to detach, and the statuses that must fire,
    // including the one the destructor may add. Only a record left in the started state gets a
    // failure at the end; an untouched or conflicting one doesn't.
    const struct {
        const char* what;
        std::vector<Sync::SyncActionStatus> set;
        bool detach;
        std::vector<Sync::SyncActionStatus> fired;
    } cases[] = {
        {"nothing to do", {}, false, {}},
        {"conflict", {Sync::ACTION_STATUS_CONFLICT}, false, {Sync::ACTION_STATUS_CONFLICT}},
        {"started, left by an error",
         {Sync::ACTION_STATUS_STARTED},
         false,
         {Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_FAILED}},
        {"started twice fires once",
         {Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_COMPLETED},
         false,
         {Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_COMPLETED}},
        {"refused", {Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_IGNORED}, false,
         {Sync::ACTION_STATUS_STARTED, Sync::ACTION_STATUS_IGNORED}},
        {"handed over after detach", {Sync::ACTION_STATUS_STARTED}, true, {Sync::ACTION_STATUS_STARTED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows log into the same vector, so it must be emptied before each one.
        records.clear();
        {
            // The tracker lives in its own block, so whatever its destructor fires is in the log
            // before the comparison below.
            ProgressTracker<Sync::Remote, Sync::Local> tracker(callback(), Sync::ACTION_TYPE_UPDATE, file);
            for (const auto status : c.set)
                tracker.setStatus(status);
            // After this the destructor fires nothing, so a started record stays open for whoever
            // takes it over.
            if (c.detach)
                tracker.detach();
        }
        std::vector<Sync::SyncActionStatus> fired;
        for (const auto& r : records)
            fired.push_back(r.status);
        EXPECT_EQ(fired, c.fired);
    }
}

TEST_F(ProgressTrackerTest, CompletionSetsTheEndTimeFullProgressAndTheAverageRate)
{
    {
        // A folder create: no bytes, no work measured, start and end equal: rate stays 0.
        ProgressTracker<Sync::Local, Sync::Remote> tracker(callback(), Sync::ACTION_TYPE_CREATE, file);
        tracker.setStatus(Sync::ACTION_STATUS_STARTED);
        tracker.setStatus(Sync::ACTION_STATUS_COMPLETED);
        // Completion itself sets 100, as no progress was ever reported here.
        EXPECT_EQ(records.back().progress, 100);
        EXPECT_EQ(records.back().rate, 0u);
        EXPECT_EQ(records.back().endTime, Timestamp::fromUInt64(ProgressClock::origin));
    }
    {
        // 3000 bytes in one whole second without a sample: the average.
        ProgressTracker<Sync::Local, Sync::Remote> tracker(callback(), Sync::ACTION_TYPE_CREATE, file);
        tracker.setStatus(Sync::ACTION_STATUS_STARTED);
        tracker.data.workStarted = true;
        // The clock hasn't moved since the start, so this call takes no rate sample and completion
        // has to work out the rate.
        tracker.onProgress(3000, 3000);
        clock.now += 2 * Second;
        tracker.setStatus(Sync::ACTION_STATUS_COMPLETED);
        // 3000 bytes over the two seconds the clock moved give 1500 per second.
        EXPECT_EQ(records.back().rate, 1500u);
        EXPECT_EQ(records.back().endTime, Timestamp::fromUInt64(ProgressClock::origin + 2 * Second));
    }
}

TEST_F(ProgressTrackerTest, TransferFiresOnFivePercentStepsAndOnceASecond)
{
    ProgressTracker<Sync::Remote, Sync::Local> tracker(callback(), Sync::ACTION_TYPE_CREATE, file);
    tracker.setStatus(Sync::ACTION_STATUS_STARTED);
    // Drops the record of the started status, so the counts below cover only what progress calls
    // fire.
    records.clear();

    // Within one second: 2, 4, 5 (4.5 rounds up), 6 percent; only the step into 5-9 fires.
    for (const std::uint64_t read : {20, 40, 45, 60})
        tracker.onProgress(read, 1000);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].done, 45u);
    EXPECT_EQ(records[0].progress, 5);
    EXPECT_EQ(records[0].total, 1000u);
    // Each call updates the tracker's own data even when nothing fires, so it holds 6 while the
    // last fired record says 5.
    EXPECT_EQ(tracker.data.progress, 6);

    // Exactly one second is no sample yet; just over one is, with the rate since the last one.
    clock.now = Second;
    // 7 percent is still within the step 5-9, so only the elapsed time could fire a record here.
    tracker.onProgress(70, 1000);
    EXPECT_EQ(records.size(), 1u);
    clock.now = Second + 1;
    tracker.onProgress(80, 1000);
    ASSERT_EQ(records.size(), 2u);
    // No sample was taken before, so all 80 bytes count: 80 * 10,000,000 / 10,000,001 is just
    // under 80 and is cut to 79.
    EXPECT_EQ(records[1].rate, 79u) << "80 bytes in just over a second, rounded down";

    // Both a step and a sample: one record.
    clock.now = 3 * Second;
    // The last sample was at Second + 1, so nearly two seconds have passed, and 8 to 100 percent
    // also crosses steps.
    tracker.onProgress(1000, 1000);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].progress, 100);
}

TEST_F(ProgressTrackerTest, AResumedTransferCountsWhatTheDestinationHeld)
{
    ProgressTracker<Sync::Local, Sync::Remote> tracker(callback(), Sync::ACTION_TYPE_CREATE, file);
    // The offset is added to both numbers: 100 of 400 becomes 700 of 1000, which is 70 percent.
    tracker.offset = 600;
    tracker.onProgress(100, 400);
    EXPECT_EQ(tracker.data.total, 1000u);
    EXPECT_EQ(tracker.data.done, 700u);
    EXPECT_EQ(tracker.data.progress, 70);
    // The first rate sample counts the bytes held before, as the sample starts from 0.
    clock.now = 2 * Second;
    tracker.onProgress(400, 400);
    // 1000 bytes over two seconds; the 400 sent in this run alone would give 200.
    EXPECT_EQ(tracker.data.rate, 500u);
}

TEST_F(ProgressTrackerTest, AnEmptyStreamReportsNothingAndAZeroTotalIsComplete)
{
    ProgressTracker<Sync::Local, Sync::Remote> tracker(callback(), Sync::ACTION_TYPE_CREATE, file);
    tracker.onProgress(0, 0);
    // A total of 0 can't be divided by, so it is reported as 100 percent.
    EXPECT_EQ(tracker.data.progress, 100);
}

// --- Failure manager ---

struct FailureManagerTest : ProgressTrackerTest {
    // The retry settings are static and outlive a test, so they are saved here and restored by the
    // destructor.
    FailureManagerTest() { saved = File::retrySettings(); }
    ~FailureManagerTest() override { File::setRetrySettings(saved); }
    File::RetrySettings saved;
    // Starts at 1000 rather than 0, because a first failure tick of 0 is what a file without
    // failures shows.
    Platform::FakeTickClock ticks{1000};
};

TEST_F(FailureManagerTest, DestructionCountsAFailureUnlessTheActionSucceededOrHandedOver)
{
    { FailureManager failures(file); }
    // The manager was neither disarmed nor told of success, so the end of its block counted one
    // failure and noted the current tick.
    EXPECT_EQ(file->failureCount(), 1u);
    EXPECT_EQ(file->firstFailureTick(), 1000u);

    // Not yet: the wait of one failure is 5000 ms, strictly exceeded.
    ticks.set(6000);
    // 6000 - 1000 is exactly 5000, which is not yet more than the wait; at 6001 the same
    // construction succeeds. As the constructor throws, no destructor runs that could count a
    // second failure.
    EXPECT_THROW(FailureManager failures(file), Sync::EActions::NotRunnable);
    EXPECT_EQ(file->failureCount(), 1u) << "a refusal counts nothing";
    ticks.set(6001);
    {
        FailureManager failures(file);
        failures.disarm();
    }
    EXPECT_EQ(file->failureCount(), 1u) << "handed over: neither failure nor success";
    {
        FailureManager failures(file);
        // Clears the whole history, the count as well as the tick of the first failure.
        failures.success();
    }
    EXPECT_EQ(file->failureCount(), 0u);
    EXPECT_EQ(file->firstFailureTick(), 0u);

    // An empty File: nothing happens either way.
    { FailureManager failures{File::Ptr()}; }
}

TEST_F(FailureManagerTest, AnInterruptedThreadStillCountsItsFailure)
{
    boost::thread worker([this] {
        try {
            // Declared inside the try block, so unwinding destroys the manager, and counts the
            // failure, before the handler swallows the interruption.
            FailureManager failures(file);
            boost::this_thread::interruption_point();
            // The interruption may be requested before or after the worker gets past the point
            // above. Boost's sleep also reacts to it, so the thread ends early in both cases.
            boost::this_thread::sleep(boost::posix_time::seconds(10));
        } catch (const boost::thread_interrupted&) {
        }
    });
    worker.interrupt();
    worker.join();
    EXPECT_EQ(file->failureCount(), 1u);
}

TEST_F(FailureManagerTest, ACancelledTransferWaitsItsMinimumSinceTheFailure)
{
    { FailureManager failures(file); }
    // The file's own minimum of 300000 ms outweighs the 5000 ms that one failure would ask for.
    file->setMinRetryWait(300000);
    // Exactly the minimum has passed, which is still refused; one tick more is accepted.
    ticks.set(1000 + 300000);
    EXPECT_THROW(FailureManager failures(file), Sync::EActions::NotRunnable);
    ticks.set(1000 + 300001);
    EXPECT_NO_THROW(FailureManager failures(file));
}

// --- Conflicts ---

TEST_F(ProgressTrackerTest, ConflictFamilyTextsAndBases)
{
    // Each row wraps its throw in a function, as the exception types differ. Catching them all by
    // the Conflict base below proves that each one derives from it.
    const struct {
        std::function<void()> raise;
        const wchar_t* text;
        bool conflict;
    } cases[] = {
        {[&] { throw Sync::EActions::PathConflict(file); }, L"Conflict (Path)", true},
        {[&] { throw Sync::EActions::ModifiedConflict(file); }, L"Conflict (Modified)", true},
        {[&] { throw Sync::EActions::BothConflict(file); }, L"Conflict (Path/Modified)", true},
        {[&] { throw Sync::EActions::NotRunnable(file); },
         L"Failed sync task is not yet ready to be re-attempted", true},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            // Reached only when the call returns without throwing.
            ADD_FAILURE() << "nothing raised";
        } catch (const Sync::EActions::Conflict& e) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test. The closing bracket keeps the Path text from matching the Path/Modified
            // one.
            EXPECT_EQ(e.message().rfind(c.text, 0), 0u) << e.message();
            EXPECT_NE(e.message().find(L"a.txt"), std::wstring::npos) << "the File's paths are named";
            // The exception carries the same file pointer it was raised with, so a handler can
            // reach the file itself.
            EXPECT_EQ(e.fileObject, file);
            EXPECT_EQ(e.code, 0);
        }
    }
}

} // namespace
