#pragma once
// Stand-ins for what the cached storage and the cached file need of the remote client and of the
// synchronisation engine, following those components' contracts, plus a small world that ties
// them to a real local storage in a temporary folder, the real file list and the cached storage:
//
//   FakeRemoteStorage   in-memory server tree with ids, clock, server read-only/immutable flags
//                       and injectable failures (NotExists, TimedOut)
//   FakeSpaceService    GetSpaceUsage with scripted answers or failures; counts calls
//   RecordingLocalUpdater  the engine's local updater, recording the calls made to it
//   FakeSyncService     downloadFile as the engine answers it, with a download task on a thread
//                       of its own that writes the cache copy in steps through a concurrent view
//                       registered as the File's transfer file, then leaves the File cached (or
//                       records a failure); cancelSync
//   EngineWorld         all of the above around one CachedStorage

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KoviCore/Local/LocalFile.h"
#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Remote/RemoteStorageService.h"
#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Timestamp.h"
#include "KoviUtility/tests/TestFolder.h"
#include "Platform/Win32/TickCount.h"
#include "Platform/Win32/Files.h"

namespace EngineFakes {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using Sync::File;
using Sync::FileList;
using Sync::FileState;
using Sync::Storage;

// A fixed point in time plus the given seconds.
inline Timestamp T(std::uint64_t seconds)
{
    return Timestamp::fromUInt64(seconds * 10'000'000ull + 130'000'000'000'000'000ull);
}

// ---------------------------------------------------------------------------------------------
// The server side: an in-memory tree. Only what the cached storage forwards and what the fakes
// below read is served; opening files is refused (downloads read content()).
class FakeRemoteStorage : public Storage {
public:
    enum class Failure { None, NotExists, TimedOut };

    struct Entry {
        FileProps props;
        std::string content;
    };

    FakeRemoteStorage()
    {
        Entry root;
        root.props.directory = true;
        root.props.root = true;
        root.props.modified = T(0);
        root.props.created = T(0);
        entries_[L""] = root;
    }

    // Adds or replaces an entry; the parent must exist. Returns the id given to it.
    std::wstring add(const UnixPath& path, bool directory, const std::string& content = std::string(),
                     const Timestamp& modified = T(100), bool serverReadOnly = false, bool immutable = false)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Entry entry;
        entry.props.directory = directory;
        entry.props.size = directory ? 0 : content.size();
        entry.props.modified = modified;
        entry.props.created = modified;
        entry.props.accessed = modified;
        entry.props.serverReadOnly = serverReadOnly;
        entry.props.immutable = immutable;
        entry.props.id = L"id-" + std::to_wstring(++lastId_);
        entry.content = content;
        entries_[path.string()] = entry;
        return entry.props.id;
    }

    std::string content(const UnixPath& path) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = entries_.find(path.string());
        if (found == entries_.end())
            KOVI_THROW(Sync::EStorage::NotExists(0, path, UnixPath(), L"FakeRemoteStorage::content"));
        return found->second.content;
    }

    // Every later operation on the path (the empty path: on any path) fails so.
    void fail(const UnixPath& path, Failure failure)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        failures_[path.string()] = failure;
    }

    void setNow(const Timestamp& time)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ = time;
    }

    std::wstring location = L"https://storage.test/dav";

    std::wstring GetLocation() override { return location; }
    std::wstring GetTypeName() override { return L"WebDAV"; }
    Timestamp GetCurrentTime() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        check(UnixPath());
        return now_;
    }
    std::wstring ToStoragePath(const UnixPath& path) override { return location + L"/" + path.string(); }
    FileProps GetFileProps(const UnixPath& path) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return find(path).props;
    }
    void GetFileProps(const UnixPath& path, Listing& listing) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        find(path);
        listing.clear();
        for (const auto& entry : entries_) {
            if (entry.first.empty())
                continue;
            const UnixPath at(entry.first);
            if (at.parent() == path)
                listing[at.leaf()] = entry.second.props;
        }
    }
    void SetFileTimes(const UnixPath& path, const Timestamp& created, const Timestamp& modified) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Entry& entry = find(path);
        if (!created.isNull())
            entry.props.created = created;
        if (!modified.isNull())
            entry.props.modified = modified;
    }
    void SetFileAttributesW(const UnixPath& path, bool readOnly, bool hidden, bool archive) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Entry& entry = find(path);
        entry.props.readOnly = readOnly;
        entry.props.hidden = hidden;
        entry.props.archive = archive;
    }
    void Touch(const UnixPath& path) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        find(path).props.accessed = now_;
    }
    bool FileObjectExists(const UnixPath& path) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        check(path);
        return entries_.count(path.string()) != 0;
    }
    void CreateDirectoryW(const UnixPath& path, const Timestamp& time) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        check(path);
        if (entries_.count(path.string()))
            KOVI_THROW(Sync::EStorage::Exists(0, path, UnixPath(), L"FakeRemoteStorage"));
        Entry entry;
        entry.props.directory = true;
        entry.props.modified = entry.props.created = time.isNull() ? now_ : time;
        entry.props.id = L"id-" + std::to_wstring(++lastId_);
        entries_[path.string()] = entry;
    }
    using Storage::CreateDirectoryW;
    void DeleteFileObject(const UnixPath& path, const Timestamp&) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        find(path);
        const std::wstring prefix = path.string() + L"/";
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->first == path.string() || it->first.compare(0, prefix.size(), prefix) == 0)
                it = entries_.erase(it);
            else
                ++it;
        }
    }
    void MoveFileObject(const UnixPath& source, const UnixPath& destination, bool replace, const Timestamp&,
                        const Timestamp&) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        find(source);
        if (!replace && entries_.count(destination.string()))
            KOVI_THROW(Sync::EStorage::Exists(0, source, destination, L"FakeRemoteStorage"));
        std::map<std::wstring, Entry, Sync::iless> moved;
        const std::wstring prefix = source.string() + L"/";
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->first == source.string())
                moved[destination.string()] = it->second;
            else if (it->first.compare(0, prefix.size(), prefix) == 0)
                moved[destination.string() + L"/" + it->first.substr(prefix.size())] = it->second;
            else {
                ++it;
                continue;
            }
            it = entries_.erase(it);
        }
        for (auto& entry : moved)
            entries_[entry.first] = entry.second;
    }
    boost::shared_ptr<Storage::File> OpenFileObject(const UnixPath&, DWORD, DWORD, DWORD, Sync::PosixReadOnly,
                                                    const Timestamp&, const Timestamp&) override
    {
        throw Sync::ENotImplemented();
    }

private:
    // With the mutex held.
    void check(const UnixPath& path) const
    {
        for (const auto& key : {path.string(), std::wstring()}) {
            auto found = failures_.find(key);
            if (found == failures_.end())
                continue;
            if (found->second == Failure::NotExists)
                KOVI_THROW(Sync::EStorage::NotExists(0, path, UnixPath(), L"FakeRemoteStorage - injected"));
            if (found->second == Failure::TimedOut)
                KOVI_THROW(Sync::EStorage::TimedOut(0));
        }
    }
    Entry& find(const UnixPath& path)
    {
        check(path);
        auto found = entries_.find(path.string());
        if (found == entries_.end())
            KOVI_THROW(Sync::EStorage::NotExists(0, path, UnixPath(), L"FakeRemoteStorage"));
        return found->second;
    }

    mutable std::mutex mutex_;
    std::map<std::wstring, Entry, Sync::iless> entries_;
    std::map<std::wstring, Failure> failures_;
    Timestamp now_ = T(1000);
    unsigned lastId_ = 0;
};

// ---------------------------------------------------------------------------------------------
class FakeSpaceService : public Sync::RemoteStorageService {
public:
    struct Answer {
        std::uint64_t total = 0;
        std::uint64_t used = 0;
        bool fail = false;
    };

    // Consumed one per call; when none is left, the call answers `standing`.
    std::deque<Answer> answers;
    Answer standing;
    std::atomic<int> calls{0};

    void GetSpaceUsage() override
    {
        ++calls;
        Answer answer = standing;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
        }
        if (answer.fail)
            KOVI_THROW(Sync::ERemoteStorageService::Exception(L"space usage query failed", 12029));
        setSpaceFigures(answer.total, answer.used);
    }

private:
    std::mutex mutex_;
};

// ---------------------------------------------------------------------------------------------
struct UpdateCall {
    UnixPath path;
    int flags;
    bool withCallback;
};

// The engine's local updater, with every call from outside recorded and a failure that a test
// may inject before a call runs (the updater itself never raises one).
class RecordingLocalUpdater : public Sync::StateUpdater<Sync::Local> {
public:
    static boost::shared_ptr<RecordingLocalUpdater> New(const boost::shared_ptr<FileList>& fileList,
                                                        const EntryGoneHandler& onGone = &Sync::onLocalEntryGone)
    {
        return boost::shared_ptr<RecordingLocalUpdater>(new RecordingLocalUpdater(fileList, onGone));
    }

    // Runs before each recorded update; may throw.
    std::function<void(const UnixPath&, int)> beforeUpdate;

    void updatePath(const UnixPath& path, int flags) override
    {
        record(path, flags, false);
        StateUpdater::updatePath(path, flags);
    }
    void updatePathWithCallback(const UnixPath& path, int flags, const EntryGoneHandler& onGone) override
    {
        record(path, flags, true);
        StateUpdater::updatePathWithCallback(path, flags, onGone);
    }

    std::vector<UpdateCall> calls() const
    {
        std::lock_guard<std::mutex> guard(recordMutex_);
        return calls_;
    }
    void clearCalls()
    {
        std::lock_guard<std::mutex> guard(recordMutex_);
        calls_.clear();
    }
    std::map<std::wstring, int> dirty() const
    {
        std::map<std::wstring, int> paths;
        for (const auto& entry : dirtyPaths())
            paths[entry.first.string()] = entry.second;
        return paths;
    }

private:
    RecordingLocalUpdater(const boost::shared_ptr<FileList>& fileList, const EntryGoneHandler& onGone)
        : StateUpdater(fileList, onGone)
    {
    }

    void record(const UnixPath& path, int flags, bool withCallback)
    {
        {
            std::lock_guard<std::mutex> guard(recordMutex_);
            calls_.push_back({path, flags, withCallback});
        }
        if (beforeUpdate)
            beforeUpdate(path, flags);
    }

    mutable std::mutex recordMutex_;
    std::vector<UpdateCall> calls_;
};

// ---------------------------------------------------------------------------------------------
// Downloads run on threads of their own, one per File, as the engine's do. The content comes from
// the fake server. Steps are shaped by stepSize (bytes written so far, total) and stepPause; a
// download stops before writing past holdAt until release(), and failing makes tasks record a
// failure on their File instead of writing.
class FakeSyncService : public Sync::SynchronizationService {
public:
    static constexpr std::uint32_t FailureForgetMs = 5000;

    FakeSyncService(const boost::shared_ptr<FileList>& fileList, const boost::shared_ptr<FakeRemoteStorage>& remote,
                    const File::RetrySettings& retry = File::RetrySettings())
        : fileList_(fileList), remote_(remote)
    {
        File::setRetrySettings(retry);
    }

    ~FakeSyncService() override { stopAll(); }

    std::function<std::size_t(std::uint64_t done, std::uint64_t total)> stepSize =
        [](std::uint64_t, std::uint64_t) { return std::size_t(64 * 1024); };
    std::chrono::milliseconds stepPause{0};
    std::atomic<bool> failing{false};
    // Called on the task's thread after each step, with the bytes written so far.
    std::function<void(const File::Ptr&, std::uint64_t)> afterStep;

    std::atomic<int> requests{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

    void holdAt(std::uint64_t bytes)
    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        holdAt_ = bytes;
    }
    void release()
    {
        {
            boost::lock_guard<boost::mutex> guard(mutex_);
            holdAt_ = std::numeric_limits<std::uint64_t>::max();
        }
        changed_.notify_all();
    }

    bool downloadFile(const boost::shared_ptr<File>& file) override
    {
        ++requests;
        if (file->remote()->isExcluded() || !file->local()->exists())
            KOVI_THROW(Sync::EStorage::NotExists(0, file->localPath(), UnixPath(),
                                                 L"SynchronizationService::downloadFile"));
        boost::lock_guard<boost::mutex> guard(mutex_);
        auto running = tasks_.find(file);
        if (running != tasks_.end()) {
            running->second.lastRequest = GetTickCount();
            return false;
        }
        if (file->local()->isCached())
            return false;
        const std::uint32_t now = GetTickCount();
        const std::uint32_t since = now - file->firstFailureTick();
        if (file->failureCount() == 0 || since == 0 || since >= FailureForgetMs)
            file->resetFailures();
        Task& task = tasks_[file];
        task.lastRequest = now;
        task.thread = boost::make_shared<boost::thread>([this, file] { run(file); });
        threads_.push_back(task.thread);
        ++started;
        return true;
    }

    void cancelSync(const boost::shared_ptr<File>& file) override
    {
        boost::shared_ptr<boost::thread> thread;
        {
            boost::lock_guard<boost::mutex> guard(mutex_);
            cancelled.push_back(file);
            auto running = tasks_.find(file);
            if (running != tasks_.end())
                thread = running->second.thread;
        }
        if (thread)
            thread->interrupt();
        file->setMinRetryWait(CancelledRetryWait);
    }

    bool running(const File::Ptr& file) const
    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        return tasks_.count(file) != 0;
    }
    std::uint32_t lastRequest(const File::Ptr& file) const
    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        auto found = tasks_.find(file);
        return found == tasks_.end() ? 0 : found->second.lastRequest;
    }

    // What the session does when it goes offline.
    void interruptAll()
    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        for (auto& task : tasks_)
            task.second.thread->interrupt();
    }
    // Waits for every task started so far.
    void joinAll()
    {
        std::vector<boost::shared_ptr<boost::thread>> threads;
        {
            boost::lock_guard<boost::mutex> guard(mutex_);
            threads = threads_;
        }
        for (auto& thread : threads)
            thread->join();
    }
    void stopAll()
    {
        interruptAll();
        release();
        joinAll();
    }

    std::vector<File::Ptr> cancelled;

private:
    struct Task {
        std::uint32_t lastRequest = 0;
        boost::shared_ptr<boost::thread> thread;
    };

    void run(const File::Ptr& file)
    {
        try {
            download(file);
        } catch (const boost::thread_interrupted&) {
        } catch (...) {
            boost::this_thread::disable_interruption quiet;
            try {
                file->addFailure();
            } catch (...) {
            }
        }
        file->clearTransferFile();
        {
            boost::lock_guard<boost::mutex> guard(mutex_);
            tasks_.erase(file);
        }
        ++finished;
        changed_.notify_all();
    }

    void download(const File::Ptr& file)
    {
        if (failing)
            KOVI_THROW(Sync::EStorage::Critical(0, file->localPath(), UnixPath(), L"FakeSyncService - failing"));
        const UnixPath remotePath = file->remotePath();
        const std::string content = remote_->content(remotePath);
        const Storage::FileProps remoteProps = remote_->GetFileProps(remotePath);
        auto local = fileList_->localStorage();
        const UnixPath path = file->localPath();
        // Written in place from the start: a placeholder's bytes are the content's first bytes,
        // so readers of the placeholder never see other bytes.
        auto target = local->OpenFileObject(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            OPEN_ALWAYS, Sync::PosixReadOnlyNone, Timestamp(), Timestamp());
        target->Open();
        auto writer = target->Concurrent();
        file->setTransferFile(target);
        std::uint64_t done = 0;
        const std::uint64_t total = content.size();
        while (done < total) {
            {
                boost::unique_lock<boost::mutex> guard(mutex_);
                while (done >= holdAt_)
                    changed_.wait(guard);
            }
            boost::this_thread::interruption_point();
            std::uint64_t step = std::max<std::uint64_t>(1, stepSize(done, total));
            step = std::min(step, total - done);
            {
                boost::lock_guard<boost::mutex> guard(mutex_);
                step = std::min(step, std::max<std::uint64_t>(holdAt_ - done, 1));
            }
            writer->Write(done, step, content.data() + done);
            done += step;
            if (afterStep)
                afterStep(file, done);
            if (stepPause.count() > 0)
                boost::this_thread::sleep(boost::posix_time::milliseconds(stepPause.count()));
        }
        writer->Reset(total);
        writer->SetEof();
        writer->Close();
        // As the engine's download ends: the target stops being the transfer file, then closes
        // under the lock that a reader holds while it uses its view of it.
        file->clearTransferFile();
        {
            auto held = boost::static_pointer_cast<Sync::ConcurrentLocalFile>(writer)->lock();
            target->Close();
        }
        local->SetFileTimes(path, remoteProps.created, remoteProps.modified);
        auto lock = file->writeLock();
        file->local()->setSize(total);
        file->local()->invalidateCached();
    }

    boost::shared_ptr<FileList> fileList_;
    boost::shared_ptr<FakeRemoteStorage> remote_;
    mutable boost::mutex mutex_;
    boost::condition_variable changed_;
    std::uint64_t holdAt_ = std::numeric_limits<std::uint64_t>::max();
    std::map<File::Ptr, Task> tasks_;
    std::vector<boost::shared_ptr<boost::thread>> threads_;
};

// ---------------------------------------------------------------------------------------------
// A cached storage over a real local storage in a temporary store folder, the fake server and
// the fakes of the engine. Progress records are kept in `records`.
class EngineWorld {
public:
    enum class CacheCopy { None, Placeholder, Full };

    EngineWorld()
    {
        const char* previous = std::getenv("KOVI_ROOT");
        hadRoot_ = previous != nullptr;
        if (previous)
            previousRoot_ = previous;
        std::filesystem::create_directories(folder_.path() / "settings");
        ::setenv("KOVI_ROOT", (folder_.path() / "settings").c_str(), 1);
        KoviUtils::DebugLogger::instance().setFileName((folder_.path() / "settings" / "CoreLog%s.log").wstring());
        local = boost::make_shared<Sync::LocalStorage>(KoviUtils::WindowsPath((folder_.path() / "store").wstring()));
        remote = boost::make_shared<FakeRemoteStorage>();
        fileList = FileList::New(local, remote);
        localUpdater = RecordingLocalUpdater::New(fileList);
        remoteUpdater = Sync::StateUpdater<Sync::Remote>::New(fileList, &Sync::onRemoteEntryGone);
        space = boost::make_shared<FakeSpaceService>();
        sync = boost::make_shared<FakeSyncService>(fileList, remote);
        storage = Sync::CachedStorage::New(fileList, localUpdater, remoteUpdater, space, sync);
        storage->progress = [this](const Sync::Actions::ProgressData& record) {
            std::lock_guard<std::mutex> guard(recordsMutex_);
            records.push_back(record);
        };
        storage->setOnline(true);
    }

    ~EngineWorld()
    {
        sync->stopAll();
        storage.reset();
        KoviUtils::DebugLogger::instance().setFileName(L"default%s.log");
        if (hadRoot_)
            ::setenv("KOVI_ROOT", previousRoot_.c_str(), 1);
        else
            ::unsetenv("KOVI_ROOT");
    }

    // A File known on both sides at the path with the server's content, in sync; the cache holds
    // nothing, a placeholder with the content's first placeholderBytes, or the whole content.
    File::Ptr add(const UnixPath& path, bool directory, const std::string& content, CacheCopy copy,
                  std::size_t placeholderBytes = 0, bool serverReadOnly = false, bool immutable = false)
    {
        const Timestamp modified = T(100);
        const std::wstring id = remote->add(path, directory, content, modified, serverReadOnly, immutable);
        const std::uint64_t size = directory ? 0 : content.size();
        File::Ptr file = fileList->add<Sync::Remote>(id, directory, path, FileList::Modified(modified),
                                                     FileList::Created(modified), size);
        {
            auto lock = file->writeLock();
            file->remote()->setServerReadOnly(serverReadOnly);
            file->remote()->setImmutable(immutable);
            file->local()->init(modified, path, modified, size);
            for (const auto& state : {file->local(), file->remote()}) {
                state->setNameChanged(false);
                state->setParentChanged(false);
                state->setModifiedChanged(false);
                state->setDeletedChanged(false);
            }
            file->reconcile();
        }
        if (directory) {
            if (copy != CacheCopy::None)
                local->CreateDirectoryW(path, modified);
        } else if (copy == CacheCopy::Full) {
            writeCache(path, content);
            local->SetFileTimes(path, modified, modified);
        } else if (copy == CacheCopy::Placeholder) {
            writeCache(path, content.substr(0, placeholderBytes));
            local->SetFileTimes(path, KoviUtils::Time19700102, KoviUtils::Time19700102);
        }
        file->local()->invalidateCached();
        return file;
    }
    File::Ptr addFolder(const UnixPath& path, CacheCopy copy = CacheCopy::Full, bool serverReadOnly = false)
    {
        return add(path, true, std::string(), copy, 0, serverReadOnly);
    }
    File::Ptr addFile(const UnixPath& path, const std::string& content, CacheCopy copy = CacheCopy::Full,
                      std::size_t placeholderBytes = 0)
    {
        return add(path, false, content, copy, placeholderBytes);
    }

    // The cache copy's place on disk.
    std::filesystem::path cachePath(const UnixPath& path) const
    {
        return folder_.path() / "store" / "root" / std::filesystem::path(path.string());
    }
    bool inCache(const UnixPath& path) const { return std::filesystem::exists(cachePath(path)); }
    std::string cacheBytes(const UnixPath& path) const { return KoviTest::readBytes(cachePath(path)); }

    std::vector<Sync::Actions::ProgressData> progress() const
    {
        std::lock_guard<std::mutex> guard(recordsMutex_);
        return records;
    }

    boost::shared_ptr<Sync::LocalStorage> local;
    boost::shared_ptr<FakeRemoteStorage> remote;
    boost::shared_ptr<FileList> fileList;
    boost::shared_ptr<RecordingLocalUpdater> localUpdater;
    boost::shared_ptr<Sync::StateUpdater<Sync::Remote>> remoteUpdater;
    boost::shared_ptr<FakeSpaceService> space;
    boost::shared_ptr<FakeSyncService> sync;
    boost::shared_ptr<Sync::CachedStorage> storage;
    std::vector<Sync::Actions::ProgressData> records;

private:
    void writeCache(const UnixPath& path, const std::string& bytes) const
    {
        std::ofstream out(cachePath(path), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    KoviTest::TestFolder folder_;
    bool hadRoot_ = false;
    std::string previousRoot_;
    mutable std::mutex recordsMutex_;
};

} // namespace EngineFakes
