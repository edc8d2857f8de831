/*
 * Checks FileLock with fake files whose change reports go into a Journal, so that a test can see
 * both who may enter a file and what a release reported. A Holder keeps a lock on a thread of its
 * own to create contention, and the fixture's probes try the lock from a fresh thread and turn
 * EFile::Locked into false. The length of the waits comes from process-wide timings, which the
 * fixture shortens before a test and restores after it, so lock tests must not run side by side in
 * one process. Reports are expected on the thread that gives up its last write lock, a file's
 * local side before its remote side.
 */
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/FileLock.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Sync::FileLock;
using Sync::FileLockTimings;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace EFile = Sync::EFile;

long long msSince(Clock::time_point start)
{
    // The cast drops the fraction, so 59.9 ms reads as 59; lower bounds checked against this value
    // need some slack.
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Change reports in the order they arrive, with the thread that sent each.
struct Journal {
    // Reports come from whichever thread releases a lock, hence the mutex. Both vectors grow
    // together, so the same index in entries and threads describes one report.
    void add(std::wstring entry)
    {
        std::lock_guard<std::mutex> guard(mutex);
        entries.push_back(std::move(entry));
        threads.push_back(boost::this_thread::get_id());
    }
    // Empties the journal, so the next check sees just what came after this call. The thread ids
    // are thrown away: a test that needs them has to read threads first.
    std::vector<std::wstring> take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        threads.clear();
        return std::exchange(entries, {});
    }

    // Taken inside add() and take(). Code that touches the vectors directly has to make sure that
    // no other thread is reporting at that moment, for instance by waiting for that thread to end.
    std::mutex mutex;
    std::vector<std::wstring> entries;
    std::vector<boost::thread::id> threads;
};

// A lockable file that writes its reports into the journal. The switches make single calls fail,
// so a test can see how the lock copes with a report or a path that throws.
class FakeFile : public Sync::LockableFile {
public:
    FakeFile(std::wstring name, Journal& journal) : name(std::move(name)), journal(journal) {}

    void notifyLocalChanged() override
    {
        // Recorded before the switches are looked at, so a report that throws still shows in the
        // journal as having been attempted.
        journal.add(name + L" local");
        if (failLocalReport)
            throw KoviException(L"filter cache gone");
        // With an interruption pending and enabled, this throws boost::thread_interrupted out of
        // the report, as a blocking Boost call inside it would.
        if (reportHitsInterruptionPoint)
            boost::this_thread::interruption_point();
    }
    void notifyRemoteChanged() override { journal.add(name + L" remote"); }
    std::wstring localPathText() const override
    {
        if (failLocalPath)
            throw KoviException(L"no path");
        return L"/home/ann/" + name;
    }
    std::wstring remotePathText() const override { return L"/" + name; }

    std::wstring name;
    // Belongs to the fixture, which outlives the files a test creates.
    Journal& journal;
    bool failLocalReport = false;
    bool failLocalPath = false;
    bool reportHitsInterruptionPoint = false;
};

using FilePtr = boost::shared_ptr<Sync::LockableFile>;

// Takes a File lock on a thread of its own and keeps it until release() or destruction.
class Holder {
public:
    // Returns once the lock is held, because the constructor waits for the promise that the thread
    // fulfils after locking. A test can therefore rely on the contention from the next statement
    // on.
    Holder(FilePtr file, bool write)
        : thread_([this, file, write] {
              FileLock lock = write ? FileLock::writeLock(file) : FileLock::readLock(file);
              held_.set_value();
              // The lock is a local of this lambda, so waiting here is what keeps it held. It is
              // let go on this thread, which matters because holds are counted per thread.
              released_.get_future().wait();
          })
    {
        held_.get_future().wait();
    }
    ~Holder() { release(); }

    // After the join the lock is gone and its reports are in the journal. A second call, such as
    // the destructor's after an explicit release, finds the thread no longer joinable and does
    // nothing; fulfilling the promise twice would throw.
    void release()
    {
        if (thread_.joinable()) {
            released_.set_value();
            thread_.join();
        }
    }

private:
    // The promises are declared before the thread because members are built in that order and the
    // thread uses both as soon as it starts.
    std::promise<void> held_;
    std::promise<void> released_;
    boost::thread thread_;
};

// Waits of tens of milliseconds; each test puts the process-wide timings back.
class FileLockTest : public ::testing::Test {
protected:
    // A read gives up after 60 ms. A write makes 3 tries with pauses of 15 ms and then waits 30
    // ms, so it gives up after 75 ms.
    static FileLockTimings shortTimings()
    {
        FileLockTimings timings;
        timings.readWait = milliseconds(60);
        timings.writeTries = 3;
        timings.writePause = milliseconds(15);
        timings.lastWriteWait = milliseconds(30);
        return timings;
    }

    void SetUp() override
    {
        saved = FileLock::timings();
        FileLock::setTimings(shortTimings());
    }
    void TearDown() override { FileLock::setTimings(saved); }

    boost::shared_ptr<FakeFile> makeFile(const std::wstring& name) { return boost::make_shared<FakeFile>(name, journal); }

    // Whether a fresh thread gets the lock within the configured waits; it lets go at once,
    // and what its release reported is left out of the journal.
    bool otherThreadReads(const FilePtr& file) { return probe(file, false); }
    bool otherThreadWrites(const FilePtr& file) { return probe(file, true); }
    bool probe(const FilePtr& file, bool write)
    {
        // A successful write probe reports its own release. The journal is copied before and put
        // back after, so a probe can stand between two steps of a test without disturbing what the
        // test checks later.
        const auto entries = journal.entries;
        const auto threads = journal.threads;
        // The launch policy has to be async: a deferred task would run on the calling thread,
        // where the lock would count as re-entry. The call to get() also ends the probe before the
        // journal is restored.
        const bool got = std::async(std::launch::async, [file, write] { return tryLock(file, write); }).get();
        journal.entries = entries;
        journal.threads = threads;
        return got;
    }
    static bool tryLock(const FilePtr& file, bool write)
    {
        try {
            // Held until the return statement has run, so success means the lock was both taken
            // and given back.
            FileLock lock = write ? FileLock::writeLock(file) : FileLock::readLock(file);
            return true;
        } catch (const EFile::Locked&) {
            // Only a refused lock counts as false; another exception travels on through the future
            // and fails the test.
            return false;
        }
    }

    FileLockTimings saved;
    Journal journal;
};

TEST_F(FileLockTest, ReadLocksReenterAndTheOuterOneGivesTheMutexBack)
{
    auto a = makeFile(L"a");
    FileLock outer = FileLock::readLock(a);
    FileLock inner = FileLock::readLock(a);
    EXPECT_TRUE(otherThreadReads(a));
    EXPECT_FALSE(otherThreadWrites(a));
    inner.release();
    // The inner release gives back one of two holds, so the thread is still a reader and a writer
    // stays out.
    EXPECT_FALSE(otherThreadWrites(a));
    outer.release();
    EXPECT_TRUE(otherThreadWrites(a));
    EXPECT_TRUE(journal.take().empty());
}

TEST_F(FileLockTest, WriteLockReentersForReadAndWriteAndStaysExclusiveToTheOutermost)
{
    auto a = makeFile(L"a");
    FileLock outer = FileLock::writeLock(a);
    // A thread that writes may also read and write again without waiting for itself. Both inner
    // holds are released below while the outer one still shuts others out.
    FileLock read = FileLock::readLock(a);
    FileLock inner = FileLock::writeLock(a);
    EXPECT_FALSE(otherThreadReads(a));
    inner.release();
    read.release();
    EXPECT_FALSE(otherThreadReads(a));
    EXPECT_TRUE(journal.take().empty());
    outer.release();
    // One pair of reports for two write holds: the inner release stayed silent, and the outermost
    // one spoke for both.
    EXPECT_EQ(journal.take(), (std::vector<std::wstring>{L"a local", L"a remote"}));
    EXPECT_TRUE(otherThreadReads(a));
}

TEST_F(FileLockTest, WaitsThatRunOutRaiseLockedAndLeaveTheTablesAsTheyWere)
{
    const auto t = shortTimings();
    // The full wait of a writer, here 3 * 15 + 30 = 75 ms.
    const long long writeWait = t.writeTries * t.writePause.count() + t.lastWriteWait.count();
    struct Case {
        const char* name;
        bool otherWrites;
        bool iWrite;
        long long leastMs;
    } cases[] = {
        {"read against a writer", true, false, t.readWait.count()},
        {"write against a reader", false, true, writeWait},
        {"write against a writer", true, true, writeWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for every case, so that nothing left from the previous one can influence the
        // tables.
        auto a = makeFile(L"a");
        Holder other(a, c.otherWrites);
        const auto start = Clock::now();
        try {
            FileLock lock = c.iWrite ? FileLock::writeLock(a) : FileLock::readLock(a);
            ADD_FAILURE() << "the lock was granted";
        } catch (const EFile::Locked& e) {
            // The 5 ms of slack cover the truncation in msSince() and small clock differences. The
            // upper bound is wide because it only has to catch a wait that does not end as
            // configured.
            EXPECT_GE(msSince(start), c.leastMs - 5);
            EXPECT_LT(msSince(start), 2000);
            EXPECT_EQ(e.fileObject, a);
            EXPECT_GT(e.line, 0);
        }
        other.release();
        // A leftover read entry would refuse the write at once; a leftover write entry would
        // make it re-entry without the mutex, and the other thread would get in.
        FileLock mine = FileLock::writeLock(a);
        // A read probe is the sharper check here: it would succeed if mine held no real exclusive
        // lock.
        EXPECT_FALSE(otherThreadReads(a));
    }
}

// Between its tries a writer keeps no reader out, and it takes the lock as soon as the holder
// leaves, not at the end of a pause: most holds are brief, and a whole pause on each crossing
// made the engine's transfer threads wait seconds for folders held for microseconds.
TEST_F(FileLockTest, WriterPollingGetsTheLockWhenTheHolderLeavesWithoutHoldingReadersBack)
{
    for (const bool heldForWriting : {false, true}) {
        SCOPED_TRACE(heldForWriting ? "held for writing" : "held for reading");
        auto timings = shortTimings();
        timings.writeTries = 3;
        // Far longer than the bound checked at the end. A writer that slept its pause out would
        // need about 3000 ms, while one woken by the release stays below 1500 ms.
        timings.writePause = milliseconds(3000);
        FileLock::setTimings(timings);
        auto a = makeFile(L"a");
        Holder holder(a, heldForWriting);
        auto writer = std::async(std::launch::async, [&] { return tryLock(a, true); });
        // A timeout shows that the writer is still trying, so the release below is really what
        // lets it in.
        EXPECT_EQ(writer.wait_for(milliseconds(40)), std::future_status::timeout);
        if (!heldForWriting) {
            EXPECT_TRUE(otherThreadReads(a));
        }
        const auto released = std::chrono::steady_clock::now();
        holder.release();
        EXPECT_TRUE(writer.get());
        EXPECT_LT(std::chrono::steady_clock::now() - released, milliseconds(1500));
    }
}

// A writer in its last, blocking wait keeps new readers out, so that a stream of readers cannot
// starve it; when it gives up, readers come in again.
TEST_F(FileLockTest, AWaitingWriterHoldsBackNewReadersUntilItGetsTheLockOrGivesUp)
{
    for (const bool readerLeaves : {true, false}) {
        SCOPED_TRACE(readerLeaves ? "the reader leaves" : "the writer gives up");
        auto timings = shortTimings();
        // With no tries the writer goes straight to its blocking wait, the phase in which readers
        // are held back.
        timings.writeTries = 0;
        // Must outlast the 50 ms sleep and the probe's 60 ms read wait, about 110 ms together, so
        // that the writer is still waiting when the probe gives up.
        timings.lastWriteWait = milliseconds(400);
        FileLock::setTimings(timings);
        auto a = makeFile(L"a");
        Holder reader(a, false);
        auto writer = std::async(std::launch::async, [&] { return tryLock(a, true); });
        // Long enough for the writer to be waiting; the probing reader then waits its 60 ms out.
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_FALSE(otherThreadReads(a));
        if (readerLeaves)
            reader.release();
        // If the reader left, the writer got the lock; otherwise its 400 ms ran out against the
        // reader and it was refused.
        EXPECT_EQ(writer.get(), readerLeaves);
        EXPECT_TRUE(otherThreadReads(a));
    }
}

TEST_F(FileLockTest, WriteUnderTheThreadsOwnReadLockFailsAtOnce)
{
    FileLockTimings slow;
    // Waits of seconds make the difference visible: a refusal within 500 ms cannot have gone
    // through even one pause. Waiting would be pointless, as the thread would be waiting for its
    // own read lock.
    slow.writePause = milliseconds(2000);
    slow.lastWriteWait = milliseconds(2000);
    FileLock::setTimings(slow);
    auto a = makeFile(L"a");
    FileLock read = FileLock::readLock(a);
    const auto start = Clock::now();
    EXPECT_THROW(FileLock::writeLock(a), EFile::Locked);
    EXPECT_LT(msSince(start), 500);
    read.release();
    FileLock::setTimings(shortTimings());
    // Tried on this same thread, which shows that the refused write left no entry behind for it.
    EXPECT_TRUE(tryLock(a, true));
}

TEST_F(FileLockTest, ChangesAreReportedOnceAtTheThreadsLastWriteRelease)
{
    auto a = makeFile(L"a");
    auto b = makeFile(L"b");
    boost::thread::id releasing;
    std::async(std::launch::async, [&] {
        releasing = boost::this_thread::get_id();
        FileLock wa = FileLock::writeLock(a);
        FileLock wb = FileLock::writeLock(b);
        FileLock waAgain = FileLock::writeLock(a);
        FileLock readOnly = FileLock::readLock(makeFile(L"c"));
        // This is the last hold on b, yet nothing may be reported while the thread still writes a.
        // The report for b waits until wa goes.
        wb.release();
        waAgain.release();
        readOnly.release();
        EXPECT_TRUE(journal.entries.empty());
        wa.release();
    }).get();

    // Two written files with two reports apiece; the file that was only read adds none. The
    // vectors are read directly because take() would discard the thread ids checked next.
    ASSERT_EQ(journal.entries.size(), 4u);
    for (const auto& thread : journal.threads)
        EXPECT_EQ(thread, releasing);
    // The order between Files carries no meaning; each File's local State comes first.
    auto entries = journal.take();
    for (const std::wstring name : {L"a", L"b"}) {
        const auto local = std::find(entries.begin(), entries.end(), name + L" local");
        const auto remote = std::find(entries.begin(), entries.end(), name + L" remote");
        EXPECT_TRUE(local != entries.end() && remote == local + 1) << name;
    }

    // The pending set was emptied: the next round reports only what it wrote.
    FileLock::writeLock(b);
    EXPECT_EQ(journal.take(), (std::vector<std::wstring>{L"b local", L"b remote"}));
}

TEST_F(FileLockTest, AFailingReportDoesNotStopTheOthers)
{
    auto a = makeFile(L"a");
    a->failLocalReport = true;
    {
        FileLock wa = FileLock::writeLock(a);
        // The local report throws inside the release. The error must stop there, the remote report
        // must still follow, and the lock must be free afterwards.
        EXPECT_NO_THROW(wa.release());
    }
    EXPECT_EQ(journal.take(), (std::vector<std::wstring>{L"a local", L"a remote"}));
    EXPECT_TRUE(otherThreadWrites(a));
}

TEST_F(FileLockTest, QuietReleaseOfTheLastWriteLockDropsEveryPendingReport)
{
    auto a = makeFile(L"a");
    auto b = makeFile(L"b");
    FileLock wa = FileLock::writeLock(a);
    FileLock wb = FileLock::writeLock(b);
    // Leaves a report for b pending, since a is still held for writing. The quiet release of a
    // then drops it along with its own.
    wb.release();
    wa.setQuiet();
    wa.release();
    EXPECT_TRUE(journal.take().empty());
    EXPECT_TRUE(otherThreadWrites(a));
    EXPECT_TRUE(otherThreadWrites(b));

    // Quiet only counts for the release that ends the thread's write locks.
    FileLock outer = FileLock::writeLock(a);
    FileLock inner = FileLock::writeLock(a);
    inner.setQuiet();
    inner.release();
    outer.release();
    EXPECT_EQ(journal.take(), (std::vector<std::wstring>{L"a local", L"a remote"}));
}

TEST_F(FileLockTest, ReadLocksReleasedOutOfOrderLeaveNothingHeld)
{
    auto a = makeFile(L"a");
    FileLock first = FileLock::readLock(a);
    FileLock second = FileLock::readLock(a);
    // The holds are counted, not stacked: whichever object goes first, the thread remains a reader
    // until the last one is gone.
    first.release();
    EXPECT_FALSE(otherThreadWrites(a));
    second.release();
    EXPECT_TRUE(otherThreadWrites(a));
}

TEST_F(FileLockTest, ReadLockOutlivingItsWriteLockKeepsReadingThenLeavesNothingHeld)
{
    auto a = makeFile(L"a");
    FileLock write = FileLock::writeLock(a);
    FileLock read = FileLock::readLock(a);
    // The write hold ends while the read hold goes on, which turns the thread into a plain reader.
    // The reports are due now and do not wait for the read lock.
    write.release();
    EXPECT_EQ(journal.take(), (std::vector<std::wstring>{L"a local", L"a remote"}));
    // Still a reader: others read, nobody writes, and this thread cannot write either.
    EXPECT_TRUE(otherThreadReads(a));
    EXPECT_FALSE(otherThreadWrites(a));
    EXPECT_THROW(FileLock::writeLock(a), EFile::Locked);
    read.release();
    EXPECT_TRUE(otherThreadWrites(a));
}

TEST_F(FileLockTest, InterruptedWriterGetsLockedAtOnceAndTheRequestStaysPending)
{
    auto timings = shortTimings();
    // Left alone, the writer would need 10 * 400 + 400 = 4400 ms to give up, so a short wait can
    // only come from the interruption.
    timings.writeTries = 10;
    timings.writePause = milliseconds(400);
    timings.lastWriteWait = milliseconds(400);
    FileLock::setTimings(timings);
    auto a = makeFile(L"a");
    Holder reader(a, false);

    std::promise<void> trying;
    bool locked = false;
    bool interruptedLater = false;
    long long waitedMs = 0;
    boost::thread writer([&] {
        trying.set_value();
        const auto start = Clock::now();
        try {
            FileLock::writeLock(a);
        } catch (const EFile::Locked&) {
            locked = true;
        }
        waitedMs = msSince(start);
        try {
            // Throws if the request is still pending, which proves that the lock turned it into
            // EFile::Locked without using it up.
            boost::this_thread::interruption_point();
        } catch (const boost::thread_interrupted&) {
            interruptedLater = true;
        }
    });
    trying.get_future().wait();
    std::this_thread::sleep_for(milliseconds(50));
    writer.interrupt();
    writer.join();
    EXPECT_TRUE(locked);
    // Interrupted some 50 ms into the first pause, which it must not sleep out.
    EXPECT_LT(waitedMs, 250);
    EXPECT_TRUE(interruptedLater);
}

TEST_F(FileLockTest, ReleaseReportsWithInterruptionHeldOff)
{
    auto a = makeFile(L"a");
    a->reportHitsInterruptionPoint = true;
    std::promise<void> holding;
    bool releasedWhole = false;
    bool interruptedLater = false;
    boost::thread thread([&] {
        FileLock write = FileLock::writeLock(a);
        holding.set_value();
        // Asking whether an interruption is requested does not consume it, so it is still pending
        // when the release below runs the report.
        while (!boost::this_thread::interruption_requested())
            boost::this_thread::yield();
        write.release();
        // Reached only if the interruption point inside the report did not throw out of release().
        releasedWhole = true;
        try {
            boost::this_thread::interruption_point();
        } catch (const boost::thread_interrupted&) {
            interruptedLater = true;
        }
    });
    holding.get_future().wait();
    thread.interrupt();
    thread.join();
    EXPECT_TRUE(releasedWhole);
    EXPECT_TRUE(interruptedLater);
    EXPECT_EQ(journal.take(), (std::vector<std::wstring>{L"a local", L"a remote"}));
    EXPECT_TRUE(otherThreadWrites(a));
}

TEST_F(FileLockTest, MovedLockReleasesOnceAndAssignmentReleasesTheOldHold)
{
    auto a = makeFile(L"a");
    auto b = makeFile(L"b");
    FileLock source = FileLock::writeLock(a);
    FileLock target(std::move(source));
    EXPECT_TRUE(source.empty());
    // A moved-from lock holds nothing, so this must leave the hold that now belongs to target
    // alone.
    source.release();
    EXPECT_FALSE(otherThreadReads(a));
    target.release();
    EXPECT_TRUE(otherThreadWrites(a));
    EXPECT_EQ(journal.take(), (std::vector<std::wstring>{L"a local", L"a remote"}));

    FileLock read = FileLock::readLock(a);
    // The lock on b is taken first, then the assignment gives back the old hold on a. For a moment
    // the thread reads both.
    read = FileLock::readLock(b);
    EXPECT_TRUE(otherThreadWrites(a));
    EXPECT_FALSE(otherThreadWrites(b));
}

TEST_F(FileLockTest, LockedErrorNamesBothPathsOrNotSet)
{
    auto a = makeFile(L"a");
    auto broken = makeFile(L"x");
    broken->failLocalPath = true;
    struct Case {
        const char* name;
        FilePtr file;
        std::wstring paths;
    } cases[] = {
        {"file", a, L" Local path: '/home/ann/a' Remote path: '/a'"},
        {"no file", nullptr, L" Local path: '<Not Set>' Remote path: '<Not Set>'"},
        {"failing path", broken, L" Local path: '<Not Set>' Remote path: '/x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly, without any contention, because the text depends on the file alone. A
        // path that cannot be had must not stop the error from being made, and the other path is
        // still named.
        const EFile::Locked error(c.file);
        EXPECT_EQ(error.message(), L"The file object has been locked by another thread\n" + c.paths);
        EXPECT_EQ(error.code, 0);
    }
}

} // namespace
