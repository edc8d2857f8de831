#pragma once
// The open file of the local storage, and the thread-safe views over it.
//
// A LocalFile is one platform file handle with one file position. It opens lazily, on its first
// use, and keeps the last-write time of the file under control: ordinary writes never move it, and
// the time the engine chose (the new modified time) is stamped explicitly when the file is
// created, completely written or truncated.
//
// A LocalFile's own operations take no lock. Several threads that share one file each work through
// their own view (LocalFile::Concurrent), which keeps its own position and modified time and takes
// the file's lock around every use of it.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <optional>

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Storage/InputStream.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"
#include "Platform/Win32/Handle.h"
#include "Platform/Win32/Types.h"

namespace Sync {

class LocalStorage::LocalFile : public Storage::File {
public:
    // The thread-safe view; see below. (Within this class the name also denotes the virtual
    // Concurrent() that makes one, so the type is spelt `class Concurrent` here.)
    class Concurrent;
    class LocalFileStream;

    // Nothing is opened: the file opens on its first use. Own it through a boost::shared_ptr
    // (boost::make_shared): streams and the rsync patch job take shared references to it.
    LocalFile(boost::shared_ptr<LocalStorage> storage, const KoviUtils::WindowsPath& localPath,
              const KoviUtils::UnixPath& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
              PosixReadOnly posixReadOnly, const KoviUtils::Timestamp& newModified,
              const KoviUtils::Timestamp& expectedModified);
    // Closes the file; a failure to close is logged, never thrown.
    ~LocalFile() override;

    void Reset(std::uint64_t offset) override;
    // Truncates at the current position and stamps the new modified time.
    void SetEof() override;
    std::uint64_t Offset() override;
    // Does not open the file: a closed file raises FileNotOpen.
    std::uint64_t Filesize() override;
    void Open() override;
    void Close() override;
    using Storage::File::Write;
    using Storage::File::Read;
    // Stamps the new modified time when the stream delivered exactly its announced size.
    std::uint64_t Write(boost::shared_ptr<const InputStream> stream) override;
    // A stream of `length` bytes (all ones: up to the end) that reads from the file's position at
    // the time it is read.
    boost::shared_ptr<const InputStream> Read(std::uint64_t length) override;
    boost::shared_ptr<Storage> GetStorage() override;
    boost::shared_ptr<const InputStream> RSyncSignature() override;
    boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream> signature) override;
    // Writes the patched content to a temporary file, then puts it in this file's place. This file
    // is closed afterwards (on failure too) and unchanged when the patch fails; a failed patch
    // removes its temporary file. A file written meanwhile (a later time, or another size than the
    // one its last RSyncSignature read) is not replaced: ModifiedTime; one renamed or deleted
    // meanwhile: NotExists.
    void RSyncPatch(boost::shared_ptr<const InputStream> delta) override;
    std::optional<std::uint64_t> PatchedSize() override;
    // A new view over this file, each call.
    boost::shared_ptr<Storage::File> Concurrent() override;
    // fsync of the open file; a closed file raises FileNotOpen.
    void Flush() override;

    // One read at the current position (at most 4 GiB - 1 bytes); 0 at the end of the file.
    std::uint64_t Read(char* buffer, std::uint64_t count);
    // One write at the current position that leaves the last-write time as it was. A file kept
    // without times (it expects the placeholder time) that someone else wrote into since (it
    // has a time now) is not written: ModifiedTime. (A placeholder is written aside, and the
    // check comes when the copy is put in place: see Staging.)
    std::uint64_t Write(const char* buffer, std::uint64_t count);
    // Stamps the new modified time (now when null) as the last-write time, and as the creation
    // time too when setCreation; only for a file opened with FILE_WRITE_ATTRIBUTES. Like Write,
    // it refuses a file written by someone else since (ModifiedTime). A placeholder's copy is
    // complete then and put in its place (see putInPlace).
    void SetModifiedTime(bool setCreation);

    const KoviUtils::WindowsPath& GetLocalPath() const { return localPath_; }

    // Every write reaches the disk before it returns, and closing syncs the file (the default):
    // what the engine writes and then records as in step must be on the disk before the record.
    // A file whose durability is seen to later, before any record of it is kept (the drive's
    // cache copies: the state save syncs the cache's volume first), is written without; only
    // before the file opens.
    void setWriteThrough(bool writeThrough) { writeThrough_ = writeThrough; }

private:
    // A placeholder this file fills (it is kept without times and opened for writing) is written
    // aside: a private copy in the storage's temporary folder takes the writes, and it is put in
    // place in one step when it is complete, or when the file closes with part of it written
    // (for a later resume), unless someone wrote into the placeholder meanwhile. Writing into the
    // placeholder itself, a user's write between a chunk's look at the file and the chunk would
    // be written over: nothing on Linux keeps other processes out of a file.
    struct Staging {
        KoviUtils::WindowsPath path;
        // The placeholder, held open as the file itself would be while it is written (and shared
        // for the exchange).
        HANDLE placeholder = INVALID_HANDLE_VALUE;
        // The placeholder's size when it was copied: what putting the copy in place expects.
        std::uint64_t placedSize = 0;
        bool wrote = false;
    };

    // Raises the storage error for a failed call's Win32 code, with this file's storage path.
    [[noreturn]] void fail(DWORD code, const KoviUtils::CodeLocation& at) const;
    void checkModifiedTime();
    // ModifiedTime when a file kept without times has gained one.
    void checkNotWrittenBehind(const FILETIME& lastWrite, const KoviUtils::CodeLocation& at) const;
    // Before the first write: a placeholder is copied aside, and the copy becomes this file's
    // handle, at the same position (on one file system with the temporary folder only: see
    // putInPlace).
    void stageIfPlaceholder();
    // Puts `replacement` at this file's place, when what stands there is still what the caller
    // had: expectedSize bytes and no later time than the expected one, and nothing else holds it
    // open. The two exchange places in one step and the one taken out is looked at then: one
    // written or held open meanwhile goes back (ModifiedTime), and the replacement with it;
    // otherwise it is removed. NotExists when the file was renamed or deleted meanwhile. `held`
    // is this file's own handle on what stands at the place (INVALID_HANDLE_VALUE: none), which
    // does not count as held elsewhere.
    void putInPlace(const KoviUtils::WindowsPath& replacement, std::uint64_t expectedSize, HANDLE held);
    // Whether anything besides `held` (this file's own handle on the file at `path`; without one
    // the file is opened for the look) holds the file open; false where that cannot be told.
    bool openElsewhere(HANDLE held, const KoviUtils::WindowsPath& path) const;
    // Puts the complete or partial copy in the placeholder's place (putInPlace). A placeholder
    // the user renamed or deleted meanwhile keeps what it holds (NotExists): nothing is written
    // into a file at a name the user reaches, where a write of theirs could land after any look.
    void commitStaging();
    // Closes the placeholder and removes the copy, without putting anything in place; the copy's
    // handle stays this file's until it closes.
    void discardStaging();
    // The whole content of `from` into `to`, which ends there; `copied` bytes.
    void copyContent(HANDLE from, HANDLE to, std::uint64_t& copied) const;

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::optional<Staging> staging_;
    bool writeThrough_ = true;
    // The file's size when RSyncSignature was last taken: what a patch from it expects to replace.
    std::optional<std::uint64_t> signedSize_;
    // What the last patch put in place.
    std::optional<std::uint64_t> patchedSize_;
    KoviUtils::WindowsPath localPath_;
    boost::shared_ptr<LocalStorage> storage_;
    // Never taken by the file's own operations: the views take it around every use of the file.
    boost::recursive_timed_mutex lock_;
};

// A LocalFile's bytes as a stream of a known size, read at the file's position.
class LocalStorage::LocalFile::LocalFileStream : public InputStream {
public:
    static boost::shared_ptr<const InputStream> New(boost::shared_ptr<LocalFile> file, std::uint64_t size);

protected:
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override;

private:
    LocalFileStream(boost::shared_ptr<LocalFile> file, std::uint64_t size);
    boost::shared_ptr<LocalFile> file_;
};

// A view over a shared LocalFile with its own position and modified time. Every operation takes the
// file's lock, loads the view's state into the file, works on the file and saves the file's state
// back. One view serves one user: two threads must not use the same view at once.
class LocalStorage::LocalFile::Concurrent : public Storage::File {
public:
    class ConcurrentStream;
    using Lock = boost::unique_lock<boost::recursive_timed_mutex>;

    static constexpr long DefaultLockTimeoutMs = 10000;

    // lockTimeout: how long an operation waits for the file before it raises FileLocked.
    static boost::shared_ptr<Concurrent> New(
        boost::shared_ptr<LocalFile> file,
        boost::posix_time::time_duration lockTimeout = boost::posix_time::milliseconds(DefaultLockTimeoutMs));

    boost::shared_ptr<Concurrent> shared();
    // The file's lock, re-entrant on one thread; FileLocked when it stays taken past the timeout.
    Lock lock();

    void Reset(std::uint64_t offset) override;
    void SetEof() override;
    std::uint64_t Offset() override;
    std::uint64_t Filesize() override;
    void Open() override;
    // Leaves the shared file open for the other views.
    void Close() override;
    using Storage::File::Write;
    using Storage::File::Read;
    // Takes the lock once per chunk, so readers of other views interleave with a long write.
    std::uint64_t Write(boost::shared_ptr<const InputStream> stream) override;
    boost::shared_ptr<const InputStream> Read(std::uint64_t length) override;
    boost::shared_ptr<Storage> GetStorage() override;
    boost::shared_ptr<const InputStream> RSyncSignature() override;
    boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream> signature) override;
    void RSyncPatch(boost::shared_ptr<const InputStream> delta) override;
    std::optional<std::uint64_t> PatchedSize() override;
    // The view's own new modified time: what its writes stamp. (The expected modified time stays
    // the copy taken when the view was made.)
    KoviUtils::Timestamp GetNewModified() override;
    void SetNewModified(const KoviUtils::Timestamp& time) override;
    bool isConcurrent() override;

    // Reads from the view's position and advances it.
    std::uint64_t readChunk(char* buffer, std::uint64_t count);

    // For New (boost::make_shared): `held` is the file's lock, so the file's state is read whole.
    Concurrent(boost::shared_ptr<LocalFile> file, boost::posix_time::time_duration lockTimeout, const Lock& held);

private:
    static Lock lockFile(LocalFile& file, boost::posix_time::time_duration timeout, const KoviUtils::UnixPath& path);
    void loadState();
    void saveState();
    // Lock, load, run, save (also on failure), unlock.
    template <class Operation>
    decltype(auto) locked(Operation&& operation);

    KoviUtils::Timestamp modifiedTime_;
    boost::shared_ptr<LocalFile> file_;
    std::uint64_t position_ = 0;
    boost::posix_time::time_duration lockTimeout_;
};

// The view's type under a name that LocalFile's Concurrent() does not hide, for code outside.
using ConcurrentLocalFile = class LocalStorage::LocalFile::Concurrent;

// A view's bytes as a stream of a known size; each read goes through the view's lock.
class LocalStorage::LocalFile::Concurrent::ConcurrentStream : public InputStream {
public:
    static boost::shared_ptr<const InputStream> New(boost::shared_ptr<Concurrent> view, std::uint64_t size);

protected:
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override;

private:
    ConcurrentStream(boost::shared_ptr<Concurrent> view, std::uint64_t size);
    boost::shared_ptr<Concurrent> view_;
};

} // namespace Sync
