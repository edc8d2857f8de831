#pragma once
// The per-File reader/writer locks of the storage model.
//
// Every synchronised File carries its own Boost shared mutex. Reads of a File and of its two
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
#include <boost/thread/shared_mutex.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace Sync {

class FileLock;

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
    mutable boost::shared_mutex mutex_;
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
    static FileLock readLock(const boost::shared_ptr<LockableFile>& file);
    // A write lock: at once when the thread already holds the write lock, else the write tries
    // with their pauses and the last wait. Throws EFile::Locked carrying the File at once when
    // the thread holds a read lock on the File, when the tries run out, and, instead of
    // pausing, when the thread has a pending interruption request (the request stays pending).
    static FileLock writeLock(const boost::shared_ptr<LockableFile>& file);

    bool empty() const noexcept { return !impl_; }
    explicit operator bool() const noexcept { return !empty(); }

    // When this lock's release ends the thread's last write lock, no change is reported, and the
    // changes pending from the thread's other Files are dropped too. Used by detaching a File.
    void setQuiet() noexcept;
    // Releases the hold now; the lock is empty afterwards.
    void release() noexcept;

    static FileLockTimings timings();
    static void setTimings(const FileLockTimings& timings);

private:
    struct Impl;
    explicit FileLock(std::unique_ptr<Impl> impl) noexcept;

    std::unique_ptr<Impl> impl_;
};

} // namespace Sync
