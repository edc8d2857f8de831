// The session's progress record, driven by scripted engine reports on the service thread.

#include "KoviCore/Session/tests/SessionWorld.h"

#include <atomic>

#include "KoviCore/Remote/RateBucket.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "Platform/Win32/TickCount.h"

namespace CoreSessionTests {
namespace {

using Sync::Actions::ProgressData;

// Shared by all entries as modification and creation time; the tests here differ only in sizes,
// sides and change marks.
const KoviUtils::Timestamp Time = KoviUtils::Timestamp::fromUInt64(133'000'000'000'000'000ull);

// No real transfer runs here. newFile gives the file list something to count, report() plays the
// engine, and progress() and findProgress() show what the session made of both: the totals and the
// entry of a single running file.
class SessionProgress : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = world.makeSession();
        ASSERT_TRUE(pumpUntil([&] { return session->syncService()->localLoaded(); }));
        pumpFor(std::chrono::milliseconds(100));
        // The meters are reached through a static instance and outlive a session, so rates left by
        // an earlier test would show up in the next one.
        RateBucket::instance(RateBucket::Upload)->reset();
        RateBucket::instance(RateBucket::Download)->reset();
    }

    // A file known on one side only: new there, so its content has to travel to the other side.
    template <class Side>
    boost::shared_ptr<Sync::File> newFile(const std::wstring& name, std::uint64_t size, bool directory = false)
    {
        // The size is what the file list counts as bytes still to transfer.
        return session->fileList()->add<Side>(L"id-" + name, directory, KoviUtils::UnixPath(name),
                                              Sync::FileList::Modified(Time), Sync::FileList::Created(Time), size);
    }

    // A report of the engine, on the service thread: handled before this returns.
    void report(const boost::shared_ptr<Sync::File>& file, Sync::SyncActionStatus status, std::uint64_t done,
                Sync::DirtyDirection direction, std::uint64_t total = 1000,
                Sync::SyncActionType type = Sync::ACTION_TYPE_UPDATE, bool workStarted = true)
    {
        // The default total of 1000 matches the size most files here are given. The done value is
        // the amount reached so far, not the step since the last report.
        ProgressData record(file, type, status, 0, total, direction);
        record.done = done;
        record.workStarted = workStarted;
        session->syncService()->progressCallback(record);
    }

    // What the engine leaves behind once a download has arrived: nothing left to carry over.
    static void arrived(const boost::shared_ptr<Sync::File>& file)
    {
        // Call this before reporting a download as completed. While a mark is still set, the file
        // counts as waiting for newer content and is not added to the files done.
        file->remote()->setModifiedChanged(false);
        file->remote()->setNameChanged(false);
        file->remote()->setParentChanged(false);
    }

    // A missing entry gives the largest 64-bit value, so it cannot be mistaken for an entry at 0
    // bytes.
    std::uint64_t progressOf(const boost::shared_ptr<Sync::File>& file)
    {
        const auto entry = session->findProgress(file);
        return entry ? entry->bytes : ~0ull;
    }

    // Outlives the session below, because members are destroyed in reverse order.
    SessionWorld world;
    boost::shared_ptr<Session> session;
};

TEST_F(SessionProgress, ADownloadIsCountedAsItRunsAndOnceWhenDone)
{
    const auto file = newFile<Sync::Remote>(L"a.bin", 1000);
    Session::ProgressSummary summary = session->progress();
    EXPECT_EQ(summary.filesToDownload, 1u);
    EXPECT_EQ(summary.bytesToDownload, 1000u);
    EXPECT_FALSE(session->findProgress(file));

    // After the first report 400 bytes are done, 600 are left and the percentage is 40; after the
    // second it is 900, 100 and 90. Adding up the reports would give 1300.
    for (std::uint64_t done : {400u, 900u}) {
        report(file, Sync::ACTION_STATUS_STARTED, done, Sync::REMOTE_TO_LOCAL);
        summary = session->progress();
        EXPECT_EQ(summary.bytesDownloaded, done);
        // The file list still counts the whole file; what is done is not counted twice.
        EXPECT_EQ(summary.bytesDownloaded + summary.bytesToDownload, 1000u);
        EXPECT_EQ(summary.percentDone, static_cast<std::int32_t>(done / 10));
        EXPECT_EQ(progressOf(file), done);
        EXPECT_EQ(session->findProgress(file)->direction, Sync::REMOTE_TO_LOCAL);
    }
    EXPECT_EQ(summary.filesDownloaded, 0u);

    // The engine clears the marks before it reports completion, and the order here has to be the
    // same.
    arrived(file);
    report(file, Sync::ACTION_STATUS_COMPLETED, 1000, Sync::REMOTE_TO_LOCAL);
    summary = session->progress();
    // Completion brings the count to 1000 in all: the 900 bytes already counted are not added
    // again.
    EXPECT_EQ(summary.bytesDownloaded, 1000u);
    EXPECT_EQ(summary.bytesToDownload, 0u);
    EXPECT_EQ(summary.filesDownloaded, 1u);
    EXPECT_EQ(summary.filesToDownload, 0u);
    EXPECT_EQ(summary.percentDone, 100);
    EXPECT_FALSE(session->findProgress(file));
}

// Both directions run through each unsuccessful end in turn with the same two files, so anything
// left over from one round would spoil the next.
TEST_F(SessionProgress, AnUnfinishedTransferTakesBackItsBytes)
{
    const auto down = newFile<Sync::Remote>(L"down.bin", 1000);
    const auto up = newFile<Sync::Local>(L"up.bin", 1000);
    for (const Sync::SyncActionStatus end : {Sync::ACTION_STATUS_FAILED, Sync::ACTION_STATUS_CANCELLED,
                                             Sync::ACTION_STATUS_CONFLICT, Sync::ACTION_STATUS_LOCKED}) {
        report(down, Sync::ACTION_STATUS_STARTED, 900, Sync::REMOTE_TO_LOCAL);
        report(up, Sync::ACTION_STATUS_STARTED, 300, Sync::LOCAL_TO_REMOTE);
        // Also shows that the round before left nothing behind, since otherwise this would be 600
        // from the second round on.
        EXPECT_EQ(session->progress().bytesUploaded, 300u);
        // The closing report says 0 bytes done, so the 900 counted earlier have to be taken back.
        report(down, end, 0, Sync::REMOTE_TO_LOCAL);
        report(up, end, 0, Sync::LOCAL_TO_REMOTE);
        const Session::ProgressSummary summary = session->progress();
        EXPECT_EQ(summary.bytesDownloaded, 0u) << end;
        EXPECT_EQ(summary.bytesUploaded, 0u) << end;
        EXPECT_EQ(summary.filesDownloaded + summary.filesUploaded, 0u) << end;
        EXPECT_FALSE(session->findProgress(down));
        EXPECT_FALSE(session->findProgress(up));
    }
}

TEST_F(SessionProgress, RecordsWithoutStorageWorkOrContentCountNoBytes)
{
    const auto file = newFile<Sync::Remote>(L"f.bin", 1000);
    const auto folder = newFile<Sync::Remote>(L"folder", 0, true);
    // No storage work yet, a refresh, a deletion: nothing.
    report(file, Sync::ACTION_STATUS_STARTED, 500, Sync::REMOTE_TO_LOCAL, 1000, Sync::ACTION_TYPE_UPDATE, false);
    // A refresh carries a byte count too, but it must neither count nor create an entry.
    report(file, Sync::ACTION_STATUS_REFRESH, 500, Sync::REMOTE_TO_LOCAL);
    report(file, Sync::ACTION_STATUS_COMPLETED, 0, Sync::REMOTE_TO_LOCAL, 1000, Sync::ACTION_TYPE_DELETE);
    // A completed download whose file still waits for newer content is not done.
    report(file, Sync::ACTION_STATUS_COMPLETED, 1000, Sync::REMOTE_TO_LOCAL, 1000, Sync::ACTION_TYPE_CREATE);
    // A created folder is a file done, without bytes.
    report(folder, Sync::ACTION_STATUS_COMPLETED, 0, Sync::REMOTE_TO_LOCAL, 4096, Sync::ACTION_TYPE_CREATE);

    // The single file is the folder, whose total of 4096 adds no bytes. The 1000 bytes come from
    // the completed creation of f.bin, which is not counted as a file because its change marks are
    // still set.
    const Session::ProgressSummary summary = session->progress();
    EXPECT_EQ(summary.filesDownloaded, 1u);
    EXPECT_EQ(summary.bytesDownloaded, 1000u);
    EXPECT_FALSE(session->findProgress(file));
    EXPECT_FALSE(session->findProgress(folder));
}

// The percentage is the lower of the two directions, not one figure for all bytes together.
TEST_F(SessionProgress, TheDirectionFurthestBehindGivesThePercentage)
{
    Session::ProgressSummary summary = session->progress();
    // With nothing to transfer the percentage is 0, not 100.
    EXPECT_EQ(summary.percentDone, 0);
    EXPECT_EQ(summary.secondsLeft, 0u);
    EXPECT_EQ(summary.filesToUpload + summary.filesToDownload + summary.otherUpdates, 0u);

    newFile<Sync::Local>(L"up.bin", 1000);
    const auto down = newFile<Sync::Remote>(L"down.bin", 1000);
    newFile<Sync::Remote>(L"empty-folder", 0, true);
    // Downloads stand at 800 of 1000 bytes, or 80 percent, and uploads at 0 of 1000. The expected
    // result is therefore 0, where a common total would give 800 of 2000, or 40.
    report(down, Sync::ACTION_STATUS_STARTED, 800, Sync::REMOTE_TO_LOCAL);
    summary = session->progress();
    EXPECT_EQ(summary.status, session->status.load());
    EXPECT_EQ(summary.filesToUpload, 1u);
    EXPECT_EQ(summary.filesToDownload, 1u);
    // The new folder is work of the engine but no transfer.
    EXPECT_EQ(summary.otherUpdates, 1u);
    EXPECT_EQ(summary.bytesToUpload, 1000u);
    EXPECT_EQ(summary.bytesToDownload, 200u);
    EXPECT_EQ(summary.percentDone, 0);
}

// The time left is that of the slower direction, and a direction takes part only when its meter
// covers a long enough span. 43 000 000 bytes at 43 000 a second take 1000 s, and 86 000 000 take
// 2000 s.
TEST_F(SessionProgress, TimeLeftComesFromMetersThatSpanEnoughOfTheirWindow)
{
    newFile<Sync::Local>(L"up.bin", 43'000'000);
    newFile<Sync::Remote>(L"down.bin", 86'000'000);
    struct Case {
        DWORD downSpanSeconds;
        std::uint32_t secondsLeft;
    };
    // 43 000 bytes a second both ways: 1000 s of uploads, 2000 s of downloads, the latter only
    // once its meter spans more than 42 s.
    for (const Case& c : {Case{42, 1000}, Case{43, 2000}}) {
        // Atomic, because the tick source may be asked from another thread than the one that sets
        // the time.
        std::atomic<DWORD> now{1'000'000};
        // Has to be in place before the meters are reset, so that they start on the scripted clock
        // and not on the real one.
        Platform::SetTickCountSource([&] { return now.load(); });
        const auto up = RateBucket::instance(RateBucket::Upload);
        const auto down = RateBucket::instance(RateBucket::Download);
        up->reset();
        down->reset();
        up->add(43'000);
        down->add(43'000);
        // The second download sample comes 42 or 43 s after the first, which puts the span just at
        // or just past the limit.
        now += c.downSpanSeconds * 1000;
        down->add(43'000);
        // An absolute time, so the upload meter spans 43 s in both cases and only the download
        // side differs.
        now = 1'000'000 + 43'000;
        up->add(43'000);
        const Session::ProgressSummary summary = session->progress();
        // The source refers to the local variable now, so it has to be gone before the variable
        // is, and before an expectation reports anything.
        Platform::ResetTickCountSource();
        EXPECT_EQ(summary.uploadRate, 43'000u);
        EXPECT_EQ(summary.downloadRate, 43'000u);
        EXPECT_EQ(summary.secondsLeft, c.secondsLeft) << c.downSpanSeconds;
    }
}

// One transfer is left half done and one is finished, so both a running entry and finished totals
// exist that have to disappear.
TEST_F(SessionProgress, EverythingSynchronisedClearsTheRecordAndTheUsersMeters)
{
    const auto file = newFile<Sync::Remote>(L"a.bin", 1000);
    const auto done = newFile<Sync::Remote>(L"b.bin", 500);
    report(file, Sync::ACTION_STATUS_STARTED, 400, Sync::REMOTE_TO_LOCAL);
    arrived(done);
    report(done, Sync::ACTION_STATUS_COMPLETED, 500, Sync::REMOTE_TO_LOCAL, 500);
    RateBucket::instance(RateBucket::Download)->add(1000);
    // Makes sure the meter shows a rate beforehand; otherwise the zero at the end would prove
    // nothing.
    ASSERT_NE(session->downloadTxfrRate(), 0u);

    // Plays the engine's report that all is synchronised, although a.bin is still marked as
    // changed.
    session->syncService()->synced();
    ASSERT_TRUE(pumpUntil([&] { return session->status == Session::SS_SYNCED; }));
    // Leaves time for work that follows the change of status before the record is read.
    pumpFor(std::chrono::milliseconds(50));

    const Session::ProgressSummary summary = session->progress();
    EXPECT_EQ(summary.filesDownloaded, 0u);
    EXPECT_EQ(summary.bytesDownloaded, 0u);
    // a.bin counts in full again, since the 400 bytes of its dropped entry are no longer
    // subtracted. b.bin has arrived and adds nothing.
    EXPECT_EQ(summary.bytesToDownload, 1000u);
    EXPECT_FALSE(session->findProgress(file));
    EXPECT_EQ(session->downloadTxfrRate(), 0u);
    EXPECT_EQ(session->uploadTxfrRate(), 0u);
}

} // namespace
} // namespace CoreSessionTests
