#include "KoviCore/Storage/FileLock.h"

#include "KoviCore/Storage/FileErrors.h"

#include <boost/assert.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>
#include <boost/thread/tss.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <unordered_map>

namespace Sync {

namespace {

std::atomic<std::int64_t> readWaitMs{10000};
std::atomic<unsigned> writeTries{10};
std::atomic<std::int64_t> writePauseMs{1000};
std::atomic<std::int64_t> lastWriteWaitMs{1000};

struct ReadHold {
    int count = 0;
    // The thread's read locks on the File are backed by a shared hold of its mutex (not by the
    // thread's write hold). Kept per File rather than per lock, so that whichever read lock goes
    // last gives the hold back, in whatever order they are released.
    bool holdsShared = false;
};

// One thread's locks, keyed by the File's identity. Only that thread touches them.
struct ThreadData {
    std::unordered_map<const LockableFile*, ReadHold> readCounts;
    std::unordered_map<const LockableFile*, int> writeCounts;
    // Files whose write lock the thread gave up since it last held no write lock at all.
    std::set<boost::shared_ptr<LockableFile>> written;
};

ThreadData& threadData()
{
    static boost::thread_specific_ptr<ThreadData> data;
    ThreadData* mine = data.get();
    if (!mine) {
        mine = new ThreadData;
        data.reset(mine);
    }
    return *mine;
}

boost::posix_time::milliseconds posixMs(std::int64_t ms)
{
    return boost::posix_time::milliseconds(std::max<std::int64_t>(ms, 0));
}

// The writer's pause is no interruption point: the caller's work must not be cut short inside a
// lock request. A stop request must not keep the writer asleep either, so it is looked for in
// short slices and ends the pause; the request itself stays pending.
void pauseUnlessStopRequested(std::chrono::milliseconds pause)
{
    constexpr std::chrono::milliseconds slice(10);
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (boost::this_thread::interruption_requested())
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, slice));
    }
}

// Writers poll with single tries instead of queueing on the mutex, so a stream of short read
// locks only delays them a pause at a time; the last wait queues to get past such a stream.
bool takeExclusive(boost::shared_mutex& mutex)
{
    const unsigned tries = writeTries.load();
    const std::chrono::milliseconds pause(writePauseMs.load());
    for (unsigned attempt = 0; attempt < tries; ++attempt) {
        if (mutex.try_lock())
            return true;
        if (boost::this_thread::interruption_requested())
            return false;
        pauseUnlessStopRequested(pause);
    }
    if (boost::this_thread::interruption_requested())
        return mutex.try_lock();
    return mutex.timed_lock(posixMs(lastWriteWaitMs.load()));
}

// Runs inside a release, which must complete: interruption is held off so that a stop request
// fires at the caller's next interruption point instead, and every hook's error is dropped so
// that the next hook still runs.
void reportChanges(const std::set<boost::shared_ptr<LockableFile>>& files) noexcept
{
    boost::this_thread::disable_interruption noInterruption;
    for (const auto& file : files) {
        try {
            file->notifyLocalChanged();
        } catch (...) {
        }
        try {
            file->notifyRemoteChanged();
        } catch (...) {
        }
    }
}

} // namespace

struct FileLock::Impl {
    explicit Impl(boost::shared_ptr<LockableFile> file) : file(std::move(file)) {}

    void release() noexcept;

    boost::shared_ptr<LockableFile> file;
    bool readCounted = false;
    bool writeCounted = false;
    bool quiet = false;
};

void FileLock::Impl::release() noexcept
{
    if (!file)
        return;
    ThreadData& data = threadData();
    const LockableFile* key = file.get();
    boost::shared_mutex& mutex = file->mutex_;

    if (readCounted) {
        readCounted = false;
        auto read = data.readCounts.find(key);
        BOOST_ASSERT(read != data.readCounts.end());
        if (read != data.readCounts.end() && --read->second.count == 0) {
            if (read->second.holdsShared)
                mutex.unlock_shared();
            data.readCounts.erase(read);
        }
    }

    if (writeCounted) {
        writeCounted = false;
        auto write = data.writeCounts.find(key);
        BOOST_ASSERT(write != data.writeCounts.end());
        if (write != data.writeCounts.end() && --write->second == 0) {
            data.writeCounts.erase(write);
            // Read locks taken under the write lock outlive it: the thread goes on reading, so the
            // hold turns shared in one step and no writer can come in between.
            auto read = data.readCounts.find(key);
            if (read != data.readCounts.end()) {
                mutex.unlock_and_lock_shared();
                read->second.holdsShared = true;
            } else {
                mutex.unlock();
            }
            try {
                data.written.insert(file);
            } catch (...) {
                // Out of memory: this File's change goes unreported rather than ending the process.
            }
            if (data.writeCounts.empty()) {
                // Taken out before reporting: a hook that locks Files collects and reports its own.
                const auto changed = std::move(data.written);
                data.written.clear();
                if (!quiet)
                    reportChanges(changed);
            }
        }
    }

    file.reset();
}

FileLock::FileLock() noexcept = default;

FileLock::FileLock(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

FileLock::FileLock(FileLock&& other) noexcept = default;

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        release();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

FileLock::~FileLock()
{
    release();
}

void FileLock::release() noexcept
{
    if (impl_) {
        impl_->release();
        impl_.reset();
    }
}

void FileLock::setQuiet() noexcept
{
    if (impl_)
        impl_->quiet = true;
}

FileLock FileLock::readLock(const boost::shared_ptr<LockableFile>& file)
{
    BOOST_ASSERT(file);
    auto impl = std::make_unique<Impl>(file);
    ThreadData& data = threadData();
    const LockableFile* key = file.get();

    if (data.writeCounts.count(key) != 0 || data.readCounts.count(key) != 0) {
        ++data.readCounts[key].count;
        impl->readCounted = true;
        return FileLock(std::move(impl));
    }

    // The entry is made before the mutex is taken, so that nothing can fail while it is held
    // without being recorded.
    data.readCounts.try_emplace(key);
    if (!file->mutex_.timed_lock_shared(posixMs(readWaitMs.load()))) {
        data.readCounts.erase(key);
        KOVI_THROW(EFile::Locked(file));
    }
    data.readCounts[key] = ReadHold{1, true};
    impl->readCounted = true;
    return FileLock(std::move(impl));
}

FileLock FileLock::writeLock(const boost::shared_ptr<LockableFile>& file)
{
    BOOST_ASSERT(file);
    auto impl = std::make_unique<Impl>(file);
    ThreadData& data = threadData();
    const LockableFile* key = file.get();

    // A write holder's read locks are covered by its write hold, so re-entry is looked for
    // first; only a thread holding nothing but read locks is refused.
    auto write = data.writeCounts.find(key);
    if (write != data.writeCounts.end()) {
        ++write->second;
        impl->writeCounted = true;
        return FileLock(std::move(impl));
    }
    // No upgrade: the thread's own read hold would keep it waiting until the deadline.
    if (data.readCounts.count(key) != 0)
        KOVI_THROW(EFile::Locked(file));

    data.writeCounts.try_emplace(key, 0);

    if (!takeExclusive(file->mutex_)) {
        data.writeCounts.erase(key);
        KOVI_THROW(EFile::Locked(file));
    }
    data.writeCounts[key] = 1;
    impl->writeCounted = true;
    return FileLock(std::move(impl));
}

FileLockTimings FileLock::timings()
{
    FileLockTimings result;
    result.readWait = std::chrono::milliseconds(readWaitMs.load());
    result.writeTries = writeTries.load();
    result.writePause = std::chrono::milliseconds(writePauseMs.load());
    result.lastWriteWait = std::chrono::milliseconds(lastWriteWaitMs.load());
    return result;
}

void FileLock::setTimings(const FileLockTimings& timings)
{
    readWaitMs = timings.readWait.count();
    writeTries = timings.writeTries;
    writePauseMs = timings.writePause.count();
    lastWriteWaitMs = timings.lastWriteWait.count();
}

} // namespace Sync
