/*
 * Checks the views that Concurrent() makes of one open local file: several readers and writers
 * share one handle, yet each view keeps its own position and its own new modification time. The
 * tests interleave views on one thread, move the shared file's position beneath them and run a
 * reader on a second thread beside a writer. Each expected position or byte range follows from
 * what that one view did, so a leak from another view shows up as a wrong offset or wrong bytes.
 * The later tests cover when a write stamps its time, a lock wait that times out, and an operation
 * that fails.
 */
#include "KoviCore/Local/tests/LocalFileFixture.h"

#include <boost/thread/thread.hpp>

#include <future>

#include "KoviCore/Storage/StorageErrors.h"

namespace {

using namespace KoviTest;
using KoviUtils::Timestamp;
using View = Sync::ConcurrentLocalFile;
namespace EStorage = Sync::EStorage;

// T0 is the time a file has on disk before a test writes to it, T1 the time a complete write must
// leave there.
const Timestamp T0 = utc(2019, 3, 4, 5, 6, 7);
const Timestamp T1 = utc(2021, 8, 9, 10, 11, 12);

class ConcurrentFileTest : public LocalFileFixture {
protected:
    // Gives null when Concurrent() returns another type, which the first test asserts against
    // before it uses its views.
    boost::shared_ptr<View> view(const boost::shared_ptr<LocalFile>& file)
    {
        return boost::dynamic_pointer_cast<View>(file->Concurrent());
    }
};

TEST_F(ConcurrentFileTest, EveryCallMakesANewViewAndAViewIsItsOwnConcurrentForm)
{
    makeFile(L"f", "abc");
    auto file = open(L"f", GENERIC_READ, OPEN_EXISTING, T1);
    auto first = view(file);
    auto second = view(file);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->isConcurrent());
    EXPECT_FALSE(file->isConcurrent());
    const boost::shared_ptr<Sync::Storage::File> asFile = first;
    // Asking a view for its concurrent form returns the same object, so views never nest.
    EXPECT_EQ(asFile->Concurrent(), asFile);
    EXPECT_EQ(first->GetPath(), file->GetPath());
    EXPECT_EQ(first->GetNewModified(), T1);
    EXPECT_EQ(first->GetStorage(), storage);
}

TEST_F(ConcurrentFileTest, InterleavedViewsReadTheirOwnBytes)
{
    const std::string bytes = randomBytes(5000, 1);
    makeFile(L"f", bytes);
    auto file = open(L"f", GENERIC_READ, OPEN_EXISTING);
    auto a = view(file);
    auto b = view(file);
    b->Reset(1000);
    auto streamA = a->Read(2000);
    auto streamB = b->Read(InputStream::UnknownSize);
    // An unknown size means up to the end of the file: 5000 - 1000 = 4000.
    EXPECT_EQ(streamB->Size(), 4000u);

    std::string gotA;
    std::string gotB;
    char buffer[100];
    // 20 rounds of 100 bytes bring a exactly to its limit of 2000 and b to offset 3000, where the
    // final readAll goes on.
    for (int i = 0; i < 20; ++i) {
        gotA.append(buffer, InputStream::readInterruptible(streamA, buffer, sizeof buffer));
        // Moving the shared file under view a must not move a.
        file->Reset(4321);
        gotB.append(buffer, InputStream::readInterruptible(streamB, buffer, sizeof buffer));
        EXPECT_EQ(a->Offset(), gotA.size());
        EXPECT_EQ(b->Offset(), 1000 + gotB.size());
    }
    EXPECT_EQ(gotA, bytes.substr(0, 2000));
    EXPECT_EQ(gotB, bytes.substr(1000, 2000));

    // A view's Close leaves the shared file open for the others.
    a->Close();
    EXPECT_EQ(file->Filesize(), 5000u);
    EXPECT_EQ(readAll(streamB), bytes.substr(3000));
}

TEST_F(ConcurrentFileTest, ReadersFollowAWriterChunkByChunk)
{
    const std::string before = randomBytes(2 << 20, 2);
    const std::string written = randomBytes(1 << 20, 3);
    makeFile(L"f", before, T0);
    auto file = open(L"f", FILE_ALL_ACCESS, OPEN_EXISTING, T1);
    auto writer = view(file);
    auto reader = view(file);
    // The writer covers only the second MiB. Both readers stay in the first, so their expected
    // bytes do not depend on timing.
    writer->Reset(1 << 20);

    // The source stream reads a little through the reader each time the writer pulls a chunk, so
    // the two views alternate on the one handle.
    std::string readMeanwhile;
    char piece[777];
    auto source = ScriptedStream::New(written, written.size(), 65536, [&] {
        readMeanwhile.append(piece, reader->Read(reader->Offset(), sizeof piece, piece));
    });
    // A second reader on its own thread hammers the file while the writes go on.
    std::string readOnThread;
    boost::thread other([&] {
        auto mine = view(file);
        auto stream = mine->Read(1 << 20);
        readOnThread = readAll(stream, 1000);
    });
    EXPECT_EQ(writer->Write(source), written.size());
    // The join must come before readOnThread is checked, since the other thread fills it without a
    // lock.
    other.join();

    EXPECT_EQ(writer->Offset(), 2u << 20);
    EXPECT_EQ(readMeanwhile, before.substr(0, readMeanwhile.size()));
    EXPECT_GT(readMeanwhile.size(), 0u);
    EXPECT_EQ(reader->Offset(), readMeanwhile.size());
    EXPECT_EQ(readOnThread, before.substr(0, 1 << 20));
    file->Close();
    EXPECT_TRUE(contents(L"f") == before.substr(0, 1 << 20) + written);
    EXPECT_EQ(modified(L"f"), T1) << "a complete write stamps the view's time";
}

TEST_F(ConcurrentFileTest, WriteStampsTheViewsTimeOnlyWhenComplete)
{
    struct Case {
        const char* name;
        std::uint64_t announced;
        bool stamped;
    };
    // Only a delivery that matches the announced size counts as complete. In the other two cases
    // T0 must survive although five bytes were written.
    const Case cases[] = {
        {"announces 5, delivers 5", 5, true},
        {"announces no size", InputStream::UnknownSize, false},
        {"announces 9, delivers 5", 9, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = L"f" + std::to_wstring(index++);
        makeFile(name, "", T0);
        // The file's own new time differs: the view's is the one applied.
        auto file = open(name, FILE_ALL_ACCESS, OPEN_EXISTING, utc(2000, 1, 1));
        auto v = view(file);
        v->SetNewModified(T1);
        EXPECT_EQ(v->Write(ScriptedStream::New("hello", c.announced, 2)), 5u);
        EXPECT_EQ(v->Offset(), 5u);
        file->Close();
        EXPECT_EQ(contents(name), "hello");
        EXPECT_EQ(modified(name), c.stamped ? T1 : T0);
    }
}

TEST_F(ConcurrentFileTest, LockHeldTooLongIsFileLockedButReentrantOnItsOwnThread)
{
    makeFile(L"f", std::string(1000, 'x'));
    auto file = open(L"f", GENERIC_READ, OPEN_EXISTING);
    auto holder = view(file);
    auto waiter = View::New(file, boost::posix_time::milliseconds(50));
    waiter->Reset(10);

    std::promise<void> taken;
    std::promise<void> release;
    boost::thread owner([&] {
        auto lock = holder->lock();
        taken.set_value();
        release.get_future().wait();
    });
    // Waits until the owner thread really has the lock; otherwise the waiter could get in first
    // and the timeout would not occur.
    taken.get_future().wait();
    try {
        waiter->Reset(500);
        ADD_FAILURE() << "the lock was free";
    } catch (const EStorage::FileLocked& e) {
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.description, L"LocalStorage::LocalFile::Concurrent::lock");
        EXPECT_EQ(e.sourcePath, KoviUtils::UnixPath(L"f"));
    }
    EXPECT_THROW(waiter->Read(InputStream::UnknownSize), EStorage::FileLocked);
    release.set_value();
    owner.join();
    EXPECT_EQ(waiter->Offset(), 10u) << "a timed-out operation changes nothing";

    // The thread that holds the lock goes on through any view.
    auto lock = holder->lock();
    EXPECT_EQ(holder->Offset(), 0u);
    // The waiter is a different view from the one that took the lock, but on the same thread, so
    // it gets in: 1000 - 10 = 990 bytes remain.
    EXPECT_EQ(waiter->Read(InputStream::UnknownSize)->Size(), 990u);
}

TEST_F(ConcurrentFileTest, FailedOperationStillSavesThePosition)
{
    makeFile(L"f", std::string(100, 'x'));
    auto file = open(L"f", GENERIC_READ, OPEN_EXISTING);
    auto v = view(file);
    v->Reset(10);
    // The handle was opened for reading only, so cutting the file is refused. The view must still
    // be at 10 after the shared file moves to 50, and the size must still be 100.
    EXPECT_THROW(v->SetEof(), EStorage::AccessDenied);
    file->Reset(50);
    EXPECT_EQ(v->Offset(), 10u);
    EXPECT_EQ(v->Filesize(), 100u);
}

} // namespace
