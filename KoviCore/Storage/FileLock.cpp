#include "KoviCore/Storage/FileLock.h"

#include "KoviCore/Storage/FileErrors.h"

#include <boost/assert.hpp>
#include <boost/thread/thread.hpp>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <vector>

namespace Sync {

namespace {

std::atomic<std::int64_t> readWaitMs{10000};
std::atomic<unsigned> writeTries{10};
std::atomic<std::int64_t> writePauseMs{1000};
std::atomic<std::int64_t> lastWriteWaitMs{1000};

// One File the thread holds locks on. The thread's read locks on the File are backed by a
// shared hold of its mutex (not by the thread's write hold) once holdsShared is set; the hold is
// kept per File rather than per lock, so that whichever read lock goes last gives it back, in
// whatever order they are released.
struct Held {
    const LockableFile* file;
    int reads;
    int writes;
    bool holdsShared;
};

// One thread's locks. Only that thread touches them. A thread holds a handful of Files at a time,
// so a short list searched from its newest end beats any map.
struct ThreadData {
    std::vector<Held> held;
    // Files whose write lock the thread gave up since it last held no write lock at all; a File
    // may stand in it more than once until it is reported.
    std::vector<boost::shared_ptr<LockableFile>> written;
    // The room of a reported list, kept for the next one: otherwise every write lock taken after
    // a report would allocate the list anew.
    std::vector<boost::shared_ptr<LockableFile>> spare;
    std::size_t writesHeld = 0;

    Held* find(const LockableFile* file) noexcept
    {
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            if (it->file == file)
                return &*it;
        }
        return nullptr;
    }

    void forget(const Held* entry) noexcept
    {
        const auto at = held.begin() + (entry - held.data());
        held.erase(at);
    }

    // Takes the caller's reference when it enters the list.
    void noteWritten(boost::shared_ptr<LockableFile>&& file) noexcept
    {
        try {
            if (!written.empty() && written.back() == file)
                return;
            // A thread that keeps one write lock while it writes many Files again and again would
            // otherwise grow the list without end.
            if (written.size() >= 64 && written.size() == written.capacity())
                dedupe(written);
            written.push_back(std::move(file));
        } catch (...) {
            // Out of memory: this File's change goes unreported rather than ending the process.
        }
    }

    static void dedupe(std::vector<boost::shared_ptr<LockableFile>>& files)
    {
        std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
    }
};

ThreadData& threadData()
{
    thread_local ThreadData data;
    return data;
}

FileMutex::Clock::time_point deadlineAfter(std::int64_t ms)
{
    return FileMutex::Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
}

// Writers poll with single tries instead of queueing on the mutex, so a stream of short read
// locks only delays them, and readers are never held back for a writer that merely tries; the
// last wait queues to get past such a stream.
// Set while the thread's write locks wait in one go (FileLock::WaitingWrites).
thread_local bool waitingWrites = false;

// The tries are spread over the pauses: between two, the writer sleeps until the mutex is free
// (at most until the pauses are over) and tries again at once. Most holds last microseconds (a
// folder's dirty marks, a State's values): sleeping out a whole pause on each crossing would cost
// far more than the work, on every thread that meets one. The sleep is no interruption point:
// the caller's work must not be cut short inside a lock request. A stop request must not keep
// the writer asleep either, so it is looked for in short slices and ends the wait; the request
// itself stays pending.
bool takeExclusive(FileMutex& mutex)
{
    const unsigned tries = writeTries.load();
    const std::chrono::milliseconds pause(writePauseMs.load());
    if (waitingWrites) {
        const std::int64_t total = std::int64_t(tries) * pause.count() + lastWriteWaitMs.load();
        return mutex.tryLock() || mutex.lockUntil(deadlineAfter(total));
    }
    if (tries > 0) {
        constexpr std::chrono::milliseconds slice(10);
        const auto end = FileMutex::Clock::now() + pause * tries;
        for (;;) {
            if (mutex.tryLock())
                return true;
            if (boost::this_thread::interruption_requested())
                return false;
            const auto now = FileMutex::Clock::now();
            if (now >= end)
                break;
            mutex.waitFree(std::min(end, now + slice));
        }
    }
    if (boost::this_thread::interruption_requested())
        return mutex.tryLock();
    return mutex.lockUntil(deadlineAfter(lastWriteWaitMs.load()));
}

// Runs inside a release, which must complete: interruption is held off so that a stop request
// fires at the caller's next interruption point instead, and every hook's error is dropped so
// that the next hook still runs.
void reportChanges(const std::vector<boost::shared_ptr<LockableFile>>& files) noexcept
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

// ---- FileMutex ----

bool FileMutex::sleep(std::uint32_t expected, Clock::time_point deadline) noexcept
{
    const auto now = Clock::now();
    if (now >= deadline)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(left / 1000000000);
    timeout.tv_nsec = static_cast<long>(left % 1000000000);
    // Returns at once when the word no longer reads `expected`: no wake-up can be missed.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
    return true;
}

void FileMutex::wakeAll() noexcept
{
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool FileMutex::tryLockShared() noexcept
{
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if ((s & (Writer | WaitingWriterMask)) != 0 || (s & ReaderMask) == ReaderMask)
            return false;
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
}

bool FileMutex::lockSharedUntil(Clock::time_point deadline) noexcept
{
    for (;;) {
        if (tryLockShared())
            return true;
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & (Writer | WaitingWriterMask)) == 0 && (s & ReaderMask) != ReaderMask)
            continue;
        if ((s & Sleepers) == 0 && !state_.compare_exchange_weak(s, s | Sleepers, std::memory_order_relaxed))
            continue;
        if (!sleep(s | Sleepers, deadline))
            return tryLockShared();
    }
}

void FileMutex::unlockShared() noexcept
{
    const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    // Only the last reader's leaving lets anybody in.
    if ((before & ReaderMask) == 1 && (before & Sleepers) != 0) {
        state_.fetch_and(~Sleepers, std::memory_order_relaxed);
        wakeAll();
    }
}

bool FileMutex::tryLock() noexcept
{
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if ((s & (Writer | ReaderMask)) != 0)
            return false;
        if (state_.compare_exchange_weak(s, s | Writer, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
}

bool FileMutex::lockUntil(Clock::time_point deadline) noexcept
{
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    // Announced as waiting, so that new readers stay out; there is room for 1023 such writers,
    // beyond that a writer waits without keeping readers out.
    bool announced = false;
    while ((s & WaitingWriterMask) != WaitingWriterMask) {
        if (state_.compare_exchange_weak(s, s + WaitingWriter, std::memory_order_relaxed)) {
            announced = true;
            break;
        }
    }
    const std::uint32_t mine = announced ? WaitingWriter : 0;
    for (;;) {
        s = state_.load(std::memory_order_relaxed);
        if ((s & (Writer | ReaderMask)) == 0) {
            if (state_.compare_exchange_weak(s, (s - mine) | Writer, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
            continue;
        }
        if ((s & Sleepers) == 0 && !state_.compare_exchange_weak(s, s | Sleepers, std::memory_order_relaxed))
            continue;
        if (!sleep(s | Sleepers, deadline))
            break;
    }
    // Timed out: one last try, else withdraw and let in the readers held back for this writer.
    s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if ((s & (Writer | ReaderMask)) == 0) {
            if (state_.compare_exchange_weak(s, (s - mine) | Writer, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
            continue;
        }
        if (state_.compare_exchange_weak(s, (s - mine) & ~Sleepers, std::memory_order_relaxed))
            break;
    }
    if ((s & Sleepers) != 0)
        wakeAll();
    return false;
}

bool FileMutex::waitFree(Clock::time_point deadline) noexcept
{
    for (;;) {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & (Writer | ReaderMask)) == 0)
            return true;
        if ((s & Sleepers) == 0 && !state_.compare_exchange_weak(s, s | Sleepers, std::memory_order_relaxed))
            continue;
        if (!sleep(s | Sleepers, deadline))
            return false;
    }
}

void FileMutex::unlock() noexcept
{
    const std::uint32_t before = state_.fetch_and(~(Writer | Sleepers), std::memory_order_release);
    if ((before & Sleepers) != 0)
        wakeAll();
}

void FileMutex::unlockAndLockShared() noexcept
{
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(s, ((s & ~(Writer | Sleepers)) + 1), std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
    // Readers waiting for the writer may come in beside this one.
    if ((s & Sleepers) != 0)
        wakeAll();
}

// ---- FileLock ----

FileLock::FileLock() noexcept = default;

FileLock::FileLock(boost::shared_ptr<LockableFile> file, std::uint8_t flags) noexcept
    : file_(std::move(file))
    , flags_(flags)
{
}

FileLock::FileLock(FileLock&& other) noexcept : file_(std::move(other.file_)), flags_(other.flags_)
{
    other.flags_ = 0;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
        flags_ = other.flags_;
        other.flags_ = 0;
    }
    return *this;
}

FileLock::~FileLock()
{
    release();
}

void FileLock::setQuiet() noexcept
{
    if (file_)
        flags_ |= Quiet;
}

void FileLock::release() noexcept
{
    if (!file_)
        return;
    ThreadData& data = threadData();
    FileMutex& mutex = file_->mutex_;
    Held* entry = data.find(file_.get());
    BOOST_ASSERT(entry);

    if (entry && (flags_ & ReadCounted) && --entry->reads == 0 && entry->writes == 0) {
        if (entry->holdsShared)
            mutex.unlockShared();
        data.forget(entry);
        entry = nullptr;
    }

    if (entry && (flags_ & WriteCounted) && --entry->writes == 0) {
        --data.writesHeld;
        // Read locks taken under the write lock outlive it: the thread goes on reading, so the
        // hold turns shared in one step and no writer can come in between.
        if (entry->reads != 0) {
            mutex.unlockAndLockShared();
            entry->holdsShared = true;
        } else {
            mutex.unlock();
            data.forget(entry);
        }
        const bool quiet = (flags_ & Quiet) != 0;
        flags_ = 0;
        data.noteWritten(std::move(file_));
        if (data.writesHeld == 0) {
            // Taken out before reporting: a hook that locks Files collects and reports its own.
            auto changed = std::move(data.written);
            data.written = std::move(data.spare);
            data.written.clear();
            if (!quiet) {
                ThreadData::dedupe(changed);
                reportChanges(changed);
            }
            changed.clear();
            // A list grown by one large change is not kept for the life of the thread.
            constexpr std::size_t KeptRoom = 256;
            if (changed.capacity() <= KeptRoom)
                data.spare = std::move(changed);
        }
    }

    flags_ = 0;
    file_.reset();
}

FileLock FileLock::readLock(boost::shared_ptr<LockableFile> file)
{
    BOOST_ASSERT(file);
    ThreadData& data = threadData();
    if (Held* entry = data.find(file.get())) {
        ++entry->reads;
        return FileLock(std::move(file), ReadCounted);
    }
    // Room for the entry is made before the mutex is taken, so that nothing can fail while it is
    // held without being recorded.
    data.held.reserve(data.held.size() + 1);
    if (!file->mutex_.tryLockShared() && !file->mutex_.lockSharedUntil(deadlineAfter(readWaitMs.load())))
        KOVI_THROW(EFile::Locked(file));
    data.held.push_back(Held{file.get(), 1, 0, true});
    return FileLock(std::move(file), ReadCounted);
}

FileLock FileLock::writeLock(boost::shared_ptr<LockableFile> file)
{
    BOOST_ASSERT(file);
    ThreadData& data = threadData();
    // A write holder's read locks are covered by its write hold, so re-entry is looked for
    // first; only a thread holding nothing but read locks is refused.
    if (Held* entry = data.find(file.get())) {
        // No upgrade: the thread's own read hold would keep it waiting until the deadline.
        if (entry->writes == 0)
            KOVI_THROW(EFile::Locked(file));
        ++entry->writes;
        return FileLock(std::move(file), WriteCounted);
    }
    data.held.reserve(data.held.size() + 1);
    data.written.reserve(data.written.size() + 1);
    if (!takeExclusive(file->mutex_))
        KOVI_THROW(EFile::Locked(file));
    data.held.push_back(Held{file.get(), 0, 1, false});
    ++data.writesHeld;
    return FileLock(std::move(file), WriteCounted);
}

FileLock::WaitingWrites::WaitingWrites() noexcept : before_(waitingWrites)
{
    waitingWrites = true;
}

FileLock::WaitingWrites::~WaitingWrites()
{
    waitingWrites = before_;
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
