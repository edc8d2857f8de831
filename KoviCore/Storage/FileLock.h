#pragma once
// The per-File reader/writer locks of the storage model.
//
// Every synchronised File carries its own reader/writer mutex. Reads of a File and of its two
// States happen under a read lock, changes under a write lock. Locks are re-entrant per thread:
// a thread holding any lock on a File gets further read locks at once, a thread holding the
// write lock gets further write locks at once, and a thread holding only a read lock never gets
// the write lock (it is refused at once instead of waiting for itself).
//
// No lock is waited for without limit. The File list's lock and File locks are taken in both
// orders, so a crossing has to end in a "locked" error on one side rather than a deadlock.
//
// When a thread gives up its last write lock on any File, the States of every File it wrote
// since it last held no write lock are reported to the file list's filter caches, once,
// together, on the releasing thread; the caches then find those Files unlocked.

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace Sync {

class FileLock;

// The reader/writer mutex inside every File: one 32-bit word. A file list holds a File for every
// synchronised entry of a user, millions of them, and a general-purpose shared mutex (a mutex and
// three condition variables) would cost more than the rest of the File. Waiters sleep on the word
// itself (a futex), so an uncontended lock or unlock is a single atomic operation.
//
// A writer in its blocking wait keeps new readers out, so that a stream of short read locks
// cannot starve it; single tries do not. Waits are not interruption points.
class FileMutex {
public:
    using Clock = std::chrono::steady_clock;

    FileMutex() noexcept = default;
    FileMutex(const FileMutex&) = delete;
    FileMutex& operator=(const FileMutex&) = delete;

    bool tryLockShared() noexcept;
    bool lockSharedUntil(Clock::time_point deadline) noexcept;
    void unlockShared() noexcept;
    bool tryLock() noexcept;
    bool lockUntil(Clock::time_point deadline) noexcept;
    // Waits until nobody holds the mutex, at most until the deadline, without keeping readers
    // out or taking anything; false when the deadline came first.
    bool waitFree(Clock::time_point deadline) noexcept;
    void unlock() noexcept;
    // From exclusive to shared in one step: no writer can come in between.
    void unlockAndLockShared() noexcept;

private:
    // Bits 0-19: shared holders; 20-29: writers in their blocking wait; 30: held exclusively;
    // 31: a thread may be asleep on the word.
    static constexpr std::uint32_t ReaderMask = (1u << 20) - 1;
    static constexpr std::uint32_t WaitingWriter = 1u << 20;
    static constexpr std::uint32_t WaitingWriterMask = ((1u << 10) - 1) << 20;
    static constexpr std::uint32_t Writer = 1u << 30;
    static constexpr std::uint32_t Sleepers = 1u << 31;

    // Sleeps while the word still reads `expected` (with Sleepers set), at most until the deadline;
    // false once the deadline has passed.
    bool sleep(std::uint32_t expected, Clock::time_point deadline) noexcept;
    void wakeAll() noexcept;

    std::atomic<std::uint32_t> state_{0};
};

// What a File's lock and its errors need of the File: the mutex, the two change hooks and the
// path texts. Sync::File derives from it and is always owned by boost::shared_ptr.
class LockableFile {
public:
    LockableFile(const LockableFile&) = delete;
    LockableFile& operator=(const LockableFile&) = delete;
    virtual ~LockableFile() = default;

    // Hand the local or remote State to its side's filter cache. Run after the last write
    // release of a thread, local first; an error either raises is dropped.
    virtual void notifyLocalChanged() = 0;
    virtual void notifyRemoteChanged() = 0;

    // The paths shown in the text of a File error; either may throw, the error then shows
    // "<Not Set>".
    virtual std::wstring localPathText() const = 0;
    virtual std::wstring remotePathText() const = 0;

protected:
    LockableFile() = default;

private:
    friend class FileLock;
    // Locked by const operations too: taking a read lock does not change the File.
    mutable FileMutex mutex_;
};

// How long File locks wait. Process-wide; tests shorten them.
struct FileLockTimings {
    std::chrono::milliseconds readWait{10000};
    // Single tries of the write lock, each followed by a pause, then one last timed wait.
    unsigned writeTries = 10;
    std::chrono::milliseconds writePause{1000};
    std::chrono::milliseconds lastWriteWait{1000};
};

// A held read or write lock on one File, or nothing. Released when destroyed, on the thread that
// took it (the re-entry tables are the thread's own). Moving transfers the hold; it cannot be
// copied, so a transfer is always visible at the call site.
class FileLock {
public:
    FileLock() noexcept;
    FileLock(FileLock&& other) noexcept;
    // Releases what this lock held, then takes over the other's hold.
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // A read lock: at once when the thread already holds a lock on the File, else waiting up to
    // the read wait. Throws EFile::Locked carrying the File when the wait runs out.
    static FileLock readLock(boost::shared_ptr<LockableFile> file);
    // A write lock: at once when the thread already holds the write lock, else the write tries
    // with their pauses and the last wait. Throws EFile::Locked carrying the File at once when
    // the thread holds a read lock on the File, when the tries run out, and, instead of
    // pausing, when the thread has a pending interruption request (the request stays pending).
    static FileLock writeLock(boost::shared_ptr<LockableFile> file);

    bool empty() const noexcept { return !file_; }
    explicit operator bool() const noexcept { return !empty(); }

    // When this lock's release ends the thread's last write lock, no change is reported, and the
    // changes pending from the thread's other Files are dropped too. Used by detaching a File.
    void setQuiet() noexcept;
    // Releases the hold now; the lock is empty afterwards.
    void release() noexcept;

    static FileLockTimings timings();
    static void setTimings(const FileLockTimings& timings);

    // While one lives, the write locks its thread asks for wait for the File in one timed wait,
    // as long as the tries and pauses together, instead of trying at intervals. For threads that
    // share out one large piece of work and take many short write locks of the same few Files
    // (a tree's top folders): there a pause of a whole interval on every brief crossing would
    // cost far more than the wait. The wait is no interruption point and gives up early on none.
    class WaitingWrites {
    public:
        WaitingWrites() noexcept;
        ~WaitingWrites();
        WaitingWrites(const WaitingWrites&) = delete;
        WaitingWrites& operator=(const WaitingWrites&) = delete;

    private:
        bool before_;
    };

private:
    enum : std::uint8_t { ReadCounted = 1, WriteCounted = 2, Quiet = 4 };
    FileLock(boost::shared_ptr<LockableFile> file, std::uint8_t flags) noexcept;

    // Kept alive while held: a File may leave its list while a thread still works on it.
    boost::shared_ptr<LockableFile> file_;
    std::uint8_t flags_ = 0;
};

} // namespace Sync
