// The cached file against a real cache folder and a real file list. Where a test must steer the
// download (hold it at a byte, fail it, never run it), the engine's download is replaced by a
// test-driven writer that goes through the same concurrent view and transfer file as the engine's
// download step; elsewhere the engine itself downloads, from the reference storage service.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KoviCore/Local/LocalFile.h"
#include "KoviCore/Local/tests/LocalStorageFixture.h"
#include "KoviCore/Cache/CachedFile.h"
#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Cache/tests/EngineFakes.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Remote/BandMan.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviCore/Sync/tests/ServiceWorld.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Win32/Files.h"

namespace {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using FilePtr = boost::shared_ptr<Sync::File>;
using CachedFile = Sync::CachedStorage::CachedFile;

Timestamp serverTime()
{
    return KoviTest::timeFromUnix(1700000000);
}

// The server side: only the clock is asked for.
class RemoteStub : public Sync::Storage {
public:
    Timestamp GetCurrentTime() override { return serverTime(); }
    std::wstring ToStoragePath(const UnixPath& path) override { return path.string(); }
    FileProps GetFileProps(const UnixPath& path) override
    {
        KOVI_THROW(Sync::EStorage::NotExists(0, path, UnixPath(), L"stub"));
    }
    void GetFileProps(const UnixPath&, Listing&) override { throw Sync::ENotImplemented(); }
    void SetFileTimes(const UnixPath&, const Timestamp&, const Timestamp&) override { throw Sync::ENotImplemented(); }
    void SetFileAttributesW(const UnixPath&, bool, bool, bool) override { throw Sync::ENotImplemented(); }
    void Touch(const UnixPath&) override {}
    bool FileObjectExists(const UnixPath&) override { return false; }
    void CreateDirectoryW(const UnixPath&, const Timestamp&) override { throw Sync::ENotImplemented(); }
    void DeleteFileObject(const UnixPath&, const Timestamp&) override { throw Sync::ENotImplemented(); }
    void MoveFileObject(const UnixPath&, const UnixPath&, bool, const Timestamp&, const Timestamp&) override
    {
        throw Sync::ENotImplemented();
    }
    boost::shared_ptr<File> OpenFileObject(const UnixPath&, DWORD, DWORD, DWORD, Sync::PosixReadOnly,
                                           const Timestamp&, const Timestamp&) override
    {
        throw Sync::ENotImplemented();
    }
};

// Follows the download contract: false while a task runs or the file is cached, else starts one
// through the test's starter.
class SyncStub : public Sync::SynchronizationService {
public:
    std::function<void(const FilePtr&)> start;
    std::atomic<int> requests{0};

    bool downloadFile(const FilePtr& file) override
    {
        ++requests;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (running_.count(file.get()) || file->local()->isCached())
                return false;
            running_.insert(file.get());
        }
        if (start)
            start(file);
        return true;
    }
    void cancelSync(const FilePtr&) override {}
    void finished(const FilePtr& file)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        running_.erase(file.get());
    }

private:
    std::mutex mutex_;
    std::set<Sync::File*> running_;
};

// One download into the cache copy: the target opened for concurrent access and kept as the
// File's transfer file while it is written in steps through a view of its own.
class Download {
public:
    Download(const boost::shared_ptr<Sync::LocalStorage>& cache, const FilePtr& file, const std::string& content,
             SyncStub& sync)
        : file_(file), content_(content), sync_(sync)
    {
        target_ = cache->OpenFileObject(file->localPath(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS, Sync::PosixReadOnlyNone,
                                        Timestamp(), Timestamp());
        target_->Open();
        writer_ = target_->Concurrent();
        file->setTransferFile(target_);
    }

    std::size_t written() const { return written_; }

    void step(std::size_t bytes)
    {
        bytes = std::min(bytes, content_.size() - written_);
        writer_->Write(written_, bytes, content_.data() + written_);
        written_ += bytes;
    }

    void finish()
    {
        step(content_.size());
        end();
        file_->local()->setSize(content_.size());
        file_->local()->invalidateCached();
        sync_.finished(file_);
    }

    void fail()
    {
        end();
        file_->addFailure();
        sync_.finished(file_);
    }

private:
    void end()
    {
        file_->clearTransferFile();
        {
            auto held = boost::static_pointer_cast<Sync::ConcurrentLocalFile>(writer_)->lock();
            target_->Close();
        }
        writer_.reset();
    }

    FilePtr file_;
    std::string content_;
    SyncStub& sync_;
    boost::shared_ptr<Sync::Storage::File> target_;
    boost::shared_ptr<Sync::Storage::File> writer_;
    std::size_t written_ = 0;
};

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

class CachedFileTest : public KoviTest::LocalStorageTest {
protected:
    void SetUp() override
    {
        LocalStorageTest::SetUp();
        CachedFile::setPollInterval(std::chrono::milliseconds(5));
        remote_ = boost::make_shared<RemoteStub>();
        fileList_ = Sync::FileList::New(storage_, remote_);
        updater_ = EngineFakes::RecordingLocalUpdater::New(fileList_);
        sync_ = boost::make_shared<SyncStub>();
        cached_ = Sync::CachedStorage::New(fileList_, updater_, nullptr, nullptr, sync_);
        cached_->setOnline(true);
    }

    void TearDown() override
    {
        cached_.reset();
        fileList_.reset();
        CachedFile::setPollInterval(std::chrono::milliseconds(250));
        LocalStorageTest::TearDown();
    }

    // A remote file known on both sides whose content is not in the cache yet.
    FilePtr remoteFile(const std::wstring& name, std::size_t size)
    {
        const UnixPath path(name);
        auto file = fileList_->add<Sync::Local>(L"id-" + name, false, path, Sync::FileList::Modified(serverTime()),
                                                 Sync::FileList::Created(serverTime()), size);
        file->remote()->init(serverTime(), path, serverTime(), size);
        return file;
    }

    // A file whose content is in the cache.
    FilePtr cachedFile(const std::wstring& name, const std::string& content)
    {
        writeFile(cache() / std::filesystem::path(name), content);
        auto file = remoteFile(name, content.size());
        EXPECT_TRUE(file->local()->isCached());
        return file;
    }

    boost::shared_ptr<Sync::Storage::File> open(const std::wstring& name, DWORD access = GENERIC_READ,
                                                DWORD disposition = OPEN_EXISTING)
    {
        auto file = cached_->OpenFileObject(UnixPath(name), access, FILE_SHARE_READ, disposition,
                                            Sync::PosixReadOnlyNone, Timestamp(), Timestamp());
        file->Open();
        return file;
    }

    static std::string read(const boost::shared_ptr<Sync::Storage::File>& file, std::uint64_t offset,
                            std::uint64_t length)
    {
        std::string out(length, '\0');
        out.resize(file->Read(offset, length, out.data()));
        return out;
    }

    // Starts downloads on the test's demand: the started ones are kept here.
    void recordStarts()
    {
        sync_->start = [this](const FilePtr& file) {
            std::lock_guard<std::mutex> guard(startedMutex_);
            started_.push_back(file);
        };
    }

    boost::shared_ptr<RemoteStub> remote_;
    boost::shared_ptr<Sync::FileList> fileList_;
    boost::shared_ptr<EngineFakes::RecordingLocalUpdater> updater_;
    boost::shared_ptr<SyncStub> sync_;
    boost::shared_ptr<Sync::CachedStorage> cached_;
    std::mutex startedMutex_;
    std::vector<FilePtr> started_;
};

template <class E>
std::wstring descriptionOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const E& error) {
        return error.description;
    }
    return L"<no exception>";
}

TEST_F(CachedFileTest, CachedContentIsServedWithoutAskingForADownload)
{
    cachedFile(L"a.txt", "hello world");
    auto file = open(L"a.txt");
    EXPECT_EQ(read(file, 6, 5), "world");
    EXPECT_EQ(file->Filesize(), 11u);
    // The same object opens again after a close.
    file->Close();
    file->Open();
    EXPECT_EQ(read(file, 0, 5), "hello");
    EXPECT_EQ(sync_->requests.load(), 0);
}

TEST_F(CachedFileTest, ReadWaitsForTheDownloadServingTheWrittenPartMeanwhile)
{
    const std::string content = pattern(100000, 1);
    const auto f = remoteFile(L"big.bin", content.size());
    std::unique_ptr<Download> download;
    std::atomic<bool> begun{false};
    sync_->start = [&](const FilePtr& file) {
        download = std::make_unique<Download>(storage_, file, content, *sync_);
        begun = true;
    };

    auto file = open(L"big.bin");
    // The remote size is known before any byte arrives.
    EXPECT_EQ(file->Filesize(), content.size());

    std::string early;
    boost::thread reader([&] { early = read(file, 1000, 2000); });
    while (!begun)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    download->step(1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(early.empty()) << "served before the range was written";
    download->step(2000);
    reader.join();
    EXPECT_TRUE(early == content.substr(1000, 2000));
    EXPECT_FALSE(f->local()->isCached());

    boost::thread tail([&] { early = read(file, 90000, 10000); });
    download->finish();
    tail.join();
    EXPECT_TRUE(early == content.substr(90000, 10000));
    // Once cached, the copy itself serves (the transfer file is gone).
    EXPECT_TRUE(read(file, 0, content.size()) == content);
}

TEST_F(CachedFileTest, EmptyReadAtTheStartStillWaitsForTheFirstByte)
{
    const auto f = remoteFile(L"e.bin", 10);
    recordStarts();
    auto file = open(L"e.bin");
    std::atomic<bool> done{false};
    boost::thread reader([&] {
        char none = 0;
        file->Read(0, 0, &none);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_FALSE(done.load());
    Download download(storage_, f, "0123456789", *sync_);
    download.step(1);
    reader.join();
    EXPECT_TRUE(done.load());
    download.finish();
}

TEST_F(CachedFileTest, PlaceholderRangeOfAnUnchangedRemoteFileIsReadAtOnce)
{
    // A placeholder already holding the first bytes of the content.
    const std::string content = "placeholder bytes";
    writeFile(cache() / "p.txt", content);
    setModified(cache() / "p.txt", 86400);
    const auto f = remoteFile(L"p.txt", 100);
    f->remote()->setModifiedChanged(false);
    recordStarts();

    auto file = open(L"p.txt");
    EXPECT_EQ(read(file, 0, 11), "placeholder");
    EXPECT_EQ(sync_->requests.load(), 0);

    // The same read for a file changed on the server must wait for its download.
    f->remote()->setModifiedChanged(true);
    auto other = open(L"p.txt");
    boost::thread waiting([&] { read(other, 0, 11); });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_GE(sync_->requests.load(), 1);
    waiting.interrupt();
    waiting.join();
}

TEST_F(CachedFileTest, FailuresEndTheWait)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        // Offline already at the open, an uncached file is not even found ("Not cached"); the
        // session going offline while a read waits ends that wait.
        {"gone offline",
         [this] {
             sync_->start = [this](const FilePtr&) { cached_->setOnline(false); };
         },
         L"CachedStorage::CachedFile::waitCached - Not online"},
        {"download failed",
         [this] {
             sync_->start = [this](const FilePtr& file) { Download(storage_, file, "x", *sync_).fail(); };
         },
         L"CachedStorage::CachedFile::waitCached - File was not downloaded by sync thread"},
        {"download ended without the file",
         [this] {
             sync_->start = [this](const FilePtr& file) { sync_->finished(file); };
         },
         L"CachedStorage::CachedFile::waitCached - File was not downloaded by sync thread"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cached_->setOnline(true);
        const std::wstring name = L"f" + std::to_wstring(index++);
        remoteFile(name, 10);
        c.arrange();
        // Opening never waits: the open succeeds whatever happens to the download.
        auto file = open(name);
        EXPECT_EQ(descriptionOf<Sync::EStorage::Critical>([&] { read(file, 0, 4); }), c.expected);
    }
    cached_->setOnline(true);
    // Offline, a cached file still reads.
    cachedFile(L"c.txt", "cached");
    cached_->setOnline(false);
    EXPECT_EQ(read(open(L"c.txt"), 0, 6), "cached");
}

TEST_F(CachedFileTest, OperationsOnAFileThatIsNotOpenFail)
{
    cachedFile(L"a.txt", "abc");
    auto file = cached_->OpenFileObject(UnixPath(L"a.txt"), GENERIC_READ, 0, OPEN_EXISTING,
                                        Sync::PosixReadOnlyNone, Timestamp(), Timestamp());
    char buffer[3];
    EXPECT_THROW(file->Read(0, 3, buffer), Sync::EStorage::FileNotOpen);
    EXPECT_THROW(file->Reset(0), Sync::EStorage::FileNotOpen);
    EXPECT_THROW(file->Offset(), Sync::EStorage::FileNotOpen);
    EXPECT_THROW(file->Filesize(), Sync::EStorage::FileNotOpen);
    file->Close();
    EXPECT_TRUE(updater_->calls().empty());
    EXPECT_THROW(open(L"missing.txt"), Sync::EStorage::NotExists);
}

TEST_F(CachedFileTest, InterruptionEndsTheWait)
{
    remoteFile(L"slow.bin", 10);
    recordStarts();
    auto file = open(L"slow.bin");
    std::atomic<bool> interrupted{false};
    boost::thread reader([&] {
        try {
            read(file, 0, 10);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    reader.interrupt();
    reader.join();
    EXPECT_TRUE(interrupted.load());
}

// ---- On the engine ------------------------------------------------------------------------------

// The cached storage over a synchronisation service, which is not started: the drive's downloads
// are the engine's, reading the reference storage service.
class CachedFileOnTheEngineTest : public ::testing::Test, public SyncTesting::ServiceWorld {
protected:
    void SetUp() override
    {
        CachedFile::setPollInterval(std::chrono::milliseconds(5));
        makeService();
        ASSERT_TRUE(SyncTesting::within(std::chrono::seconds(10), [&] { return service->localLoaded(); }));
        updater_ = EngineFakes::RecordingLocalUpdater::New(list);
        cached_ = Sync::CachedStorage::New(list, updater_, nullptr, nullptr, service);
        cached_->setOnline(true);
    }

    void TearDown() override
    {
        cached_.reset();
        service.reset();
        CachedFile::setPollInterval(std::chrono::milliseconds(250));
    }

    boost::shared_ptr<Sync::Storage::File> open(const std::string& name, DWORD access = GENERIC_READ,
                                                DWORD disposition = OPEN_EXISTING)
    {
        auto file = cached_->OpenFileObject(storagePath(name), access, FILE_SHARE_READ, disposition,
                                            Sync::PosixReadOnlyNone, Timestamp(), Timestamp());
        file->Open();
        return file;
    }

    std::string cacheBytes(const std::string& name) const { return SyncTesting::readFile(localFile(name)); }

    boost::shared_ptr<EngineFakes::RecordingLocalUpdater> updater_;
    boost::shared_ptr<Sync::CachedStorage> cached_;
};

std::string read(const boost::shared_ptr<Sync::Storage::File>& file, std::uint64_t offset, std::uint64_t length)
{
    std::string out(length, '\0');
    out.resize(file->Read(offset, length, out.data()));
    return out;
}

TEST_F(CachedFileOnTheEngineTest, WriteWaitsForTheWholeFileAndCloseReportsTheChange)
{
    const std::string content = "0123456789";
    const auto f = onServer("w.txt", content);

    auto file = open("w.txt", GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(file->Write(2, 3, "abc"), 3u);
    // The copy counts as cached a moment before the download has recorded all of its end.
    service->tasks().join(f, 0);
    EXPECT_EQ(read(file, 0, 10), "01abc56789");
    file->Reset(10);
    file->Write(BufferStream::New(" tail", 5));
    EXPECT_EQ(f->local()->size(), 15u);
    f->addFailure();
    file->Close();

    ASSERT_EQ(updater_->calls().size(), 1u);
    EXPECT_EQ(updater_->calls()[0].path, storagePath("w.txt"));
    EXPECT_EQ(updater_->calls()[0].flags, Sync::UpdateEntry);
    EXPECT_EQ(f->failureCount(), 0u);
    EXPECT_EQ(cacheBytes("w.txt"), "01abc56789 tail");

    // Closing an unchanged file reports nothing.
    auto again = open("w.txt");
    read(again, 0, 3);
    again->Close();
    EXPECT_EQ(updater_->calls().size(), 1u);
}

TEST_F(CachedFileOnTheEngineTest, CreatingDispositions)
{
    // A new path: created, counted as cached and modified.
    {
        auto file = open("new.txt", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
        file->Write(0, 3, "new");
        file->Close();
        EXPECT_TRUE(list->findState<Sync::Local>(storagePath("new.txt")));
        EXPECT_EQ(cacheBytes("new.txt"), "new");
    }
    // Open-always of an existing, uncached File never takes the cache's empty copy for its
    // content: it waits for the download like open-existing.
    const std::string content = "remote content";
    const auto f = onServer("old.txt", content);
    const auto callsBefore = updater_->calls().size();
    {
        auto file = open("old.txt", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
        EXPECT_EQ(updater_->calls().size(), callsBefore);
        EXPECT_EQ(read(file, 0, content.size()), content);
        file->Close();
    }
    EXPECT_EQ(updater_->calls().size(), callsBefore);
    // The read may be served before the download has recorded its end in the File.
    service->tasks().join(f, 0);
    EXPECT_EQ(cacheBytes("old.txt"), content);

    // An explicit create-always replaces the content on purpose.
    {
        auto file = open("old.txt", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
        EXPECT_EQ(file->Filesize(), 0u);
        file->Close();
    }
    EXPECT_EQ(f->local()->size(), 0u);
    EXPECT_THROW(open("old.txt", GENERIC_WRITE, CREATE_NEW), Sync::EStorage::Exists);
}

// Truncating an existing file, cached or not, gives it empty content at once: no download is
// waited for, the File's size is 0 from the open on, and the change reaches the updater as a
// write's does, also when nothing is written afterwards.
TEST_F(CachedFileTest, TruncateExistingEmptiesTheFileAndRecordsTheChange)
{
    recordStarts();
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "not cached");
        const std::wstring name = cached ? L"cached.txt" : L"remote.txt";
        const auto f = cached ? cachedFile(name, "ten bytes!") : remoteFile(name, 10);
        updater_->clearCalls();
        auto file = open(name, GENERIC_READ | GENERIC_WRITE, TRUNCATE_EXISTING);
        EXPECT_EQ(f->local()->size(), 0u);
        EXPECT_EQ(cached_->GetFileProps(UnixPath(name)).size, 0u);
        EXPECT_EQ(read(file, 0, 10), "");
        file->Close();
        EXPECT_EQ(KoviTest::readBytes(cache() / std::filesystem::path(name)), "");
        EXPECT_GE(updater_->calls().size(), 2u) << "the open and the close of a changed file";
    }
    EXPECT_TRUE(started_.empty()) << "no download was asked for";
    EXPECT_THROW(open(L"missing.txt", GENERIC_WRITE, TRUNCATE_EXISTING), Sync::EStorage::NotExists);
}

// Many readers of a few files while the engine's downloads write them, slowed by a download limit
// so that they arrive in many small steps: every byte served equals the source, whichever of the
// transfer view and the cache copy served it.
TEST_F(CachedFileOnTheEngineTest, ConcurrentReadersDuringDownloadsSeeTheSourceBytes)
{
    constexpr int FileCount = 8;
    constexpr int ReaderCount = 16;
    constexpr std::size_t Size = 64 * 1024;
    std::vector<std::string> contents;
    std::vector<boost::shared_ptr<Sync::Storage::File>> files;
    for (int i = 0; i < FileCount; ++i) {
        contents.push_back(pattern(Size, 100 + i));
        const std::string name = "s" + std::to_string(i);
        onServer(name, contents.back());
        files.push_back(open(name));
    }
    // About two seconds for all of it; the bucket's saved-up burst is taken first.
    const auto limiter = Sync::BandMan::instance();
    limiter->setLimit(Sync::BandMan::Download, 256 * 1024);
    const KoviUtils::ScopeGuard unlimited([&] { limiter->setLimit(Sync::BandMan::Download, 0); });
    limiter->acquire(Sync::BandMan::Download, std::uint64_t(1) << 40);

    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    std::vector<boost::thread> readers;
    for (int r = 0; r < ReaderCount; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 random(r);
            for (int n = 0; n < 60; ++n) {
                const int i = random() % FileCount;
                const std::uint64_t offset = random() % Size;
                const std::uint64_t length = 1 + random() % std::min<std::uint64_t>(Size - offset, 8000);
                try {
                    if (read(files[i], offset, length) != contents[i].substr(offset, length))
                        ++mismatches;
                } catch (...) {
                    ++failures;
                }
                ++reads;
            }
        });
    }
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(reads.load(), ReaderCount * 60);
    for (int i = 0; i < FileCount; ++i)
        EXPECT_TRUE(read(files[i], 0, Size) == contents[i]) << i;
    // No download failed (a reader that fails makes its File fail the next ones at once).
    for (const auto& file : list->members())
        EXPECT_EQ(file->failureCount(), 0u);
}

} // namespace
