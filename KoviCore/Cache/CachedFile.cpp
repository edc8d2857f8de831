#include "KoviCore/Cache/CachedFile.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>

#include "KoviCore/Local/LocalFile.h"
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/Cancellation.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/TickCount.h"

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

namespace {

using Guard = boost::lock_guard<boost::recursive_mutex>;

// FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES, and the generic rights
// that imply them (the drive may pass either form).
constexpr DWORD WritingAccess = 0x116 | GENERIC_WRITE | GENERIC_ALL;

std::atomic<long long> pollIntervalMs{250};
constexpr long long LockedRetryMs = 10000;

// The end of a range to wait for: a read of nothing at the start still needs the first byte, so
// that an empty read does not pass before the download has begun.
std::uint64_t rangeEnd(std::uint64_t offset, std::uint64_t length)
{
    const std::uint64_t end = offset + length;
    return end == 0 ? 1 : end;
}

// The File at the path whose local State is present, whatever is cached; empty when none.
boost::shared_ptr<Sync::File> presentFile(const boost::shared_ptr<FileList>& fileList, const UnixPath& path)
{
    try {
        const auto file = fileList->root()->findFile<Local>(path);
        if (file && file->local()->exists())
            return file;
    } catch (const EFile::NotExists&) {
    } catch (const EFile::NoParent&) {
    }
    return {};
}

// The cache copy as the drive writes it: the engine reads it back for the upload anyway, and the
// state save brings the cache's volume to disk before any State describing the copy is saved, so
// a crash never leaves a saved State claiming bytes the disk does not have. Waiting for the disk
// at every write and close is not needed for that.
void withoutWriteThrough(const boost::shared_ptr<Storage::File>& file)
{
    if (const auto local = boost::dynamic_pointer_cast<LocalStorage::LocalFile>(file))
        local->setWriteThrough(false);
}

} // namespace

CachedStorage::CachedFile::CachedFile(const UnixPath& path, DWORD desiredAccess, DWORD shareMode,
                                      DWORD creationDisposition, PosixReadOnly posixReadOnly,
                                      const Timestamp& newModified, const Timestamp& expectedModified,
                                      boost::shared_ptr<CachedStorage> owner)
    : Storage::File(path, desiredAccess, shareMode, creationDisposition, posixReadOnly, newModified, expectedModified)
    , owner_(std::move(owner))
{
}

CachedStorage::CachedFile::~CachedFile()
{
    try {
        Close();
    } catch (...) {
    }
    inner_.reset();
    owner_.reset();
}

std::chrono::milliseconds CachedStorage::CachedFile::pollInterval()
{
    return std::chrono::milliseconds(pollIntervalMs.load());
}

void CachedStorage::CachedFile::setPollInterval(std::chrono::milliseconds interval)
{
    pollIntervalMs.store(interval.count());
}

boost::shared_ptr<Storage> CachedStorage::CachedFile::cacheStorage() const
{
    return owner_->fileList()->localStorage();
}

void CachedStorage::CachedFile::Open()
{
    Guard guard(mutex_);
    if (opened_)
        return;
    modified_ = false;
    cached_ = false;
    offset_ = 0;
    // Left over, closed, from the last Close; a local file would reopen itself on any use.
    inner_.reset();
    viewSource_.reset();
    viewFile_.reset();
    const UnixPath p = GetPath();

    // Creating over a File that exists would serve whatever the cache holds (a placeholder or
    // nothing) as its content and later upload that over the real file: only a path without a
    // File is created, or an explicit create-always replaces the content on purpose.
    bool create = false;
    if (CanCreate()) {
        const auto present = presentFile(owner_->fileList(), p);
        if (present && GetCreationDisposition() == CREATE_NEW)
            KOVI_THROW(EStorage::Exists(0, p, UnixPath(), L"CachedStorage::CachedFile::Open"));
        create = !present || GetCreationDisposition() == CREATE_ALWAYS;
    }
    // Truncating an existing file replaces its content with nothing, as create-always does: the
    // cache copy is made anew without waiting for the old content, and the change is recorded and
    // uploaded like a write. (Truncating the cache copy alone would leave the File's size as it
    // was and, without a write, never reach the server.)
    if (GetCreationDisposition() == TRUNCATE_EXISTING) {
        owner_->existingFile(p);
        create = true;
    }

    if (!create && CanOpenExisting()) {
        const auto f = owner_->existingFile(p);
        cached_ = f->local()->isCached();
        if (cached_)
            openInner(false, f);
    }

    if (create) {
        owner_->checkReadOnly(owner_->existingFile(p.parent()), false);
        const DWORD disposition =
            GetCreationDisposition() == TRUNCATE_EXISTING ? CREATE_ALWAYS : GetCreationDisposition();
        inner_ = cacheStorage()->OpenFileObject(p, GetDesiredAccess(), GetShareMode(), disposition, PosixReadOnlyNone,
                                                GetNewModified(), Timestamp());
        withoutWriteThrough(inner_);
        inner_->Open();
        owner_->localUpdater()->updatePath(p, UpdateEntry);
        const auto f = owner_->existingFile(p);
        if (!f->isExcluded())
            owner_->reportProgress(
                Actions::ProgressData(f, ACTION_TYPE_CREATE, ACTION_STATUS_REFRESH, 0, 0, UP_TO_DATE));
        modified_ = true;
        cached_ = true;
    }
    opened_ = true;
    noteAccess();
}

void CachedStorage::CachedFile::noteAccess()
{
    constexpr std::uint32_t StampInterval = 60000;
    const std::uint32_t now = GetTickCount();
    if (accessStamped_ != 0 && now - accessStamped_ < StampInterval)
        return;
    accessStamped_ = now != 0 ? now : 1;
    try {
        owner_->Touch(GetPath());
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        // The next access tries again.
        accessStamped_ = 0;
    }
}

void CachedStorage::CachedFile::openInner(bool takeLock, const boost::shared_ptr<Sync::File>& file)
{
    const bool writing = (GetDesiredAccess() & WritingAccess) != 0;
    // Holding the File's write lock keeps the engine from changing the File while the copy opens.
    Sync::File::FileLock lock;
    if (takeLock || writing)
        lock = file->writeLock();
    const DWORD share = writing ? GetShareMode() : (GetShareMode() | FILE_SHARE_READ);
    auto opened = cacheStorage()->OpenFileObject(file->localPath(), GetDesiredAccess(), share,
                                                 GetCreationDisposition(), PosixReadOnlyNone, GetNewModified(),
                                                 Timestamp());
    withoutWriteThrough(opened);
    opened->Open();
    opened->Reset(offset_);
    inner_ = std::move(opened);
}

template <class Operation>
bool CachedStorage::CachedFile::onLiveView(Operation&& operation)
{
    const auto view = boost::dynamic_pointer_cast<ConcurrentLocalFile>(inner_);
    if (!view) {
        operation(*inner_);
        return true;
    }
    auto held = view->lock();
    if (!viewFile_ || viewFile_->transferFile() != viewSource_)
        return false;
    operation(*view);
    return true;
}

void CachedStorage::CachedFile::closeInner()
{
    if (!inner_)
        return;
    if (inner_->isConcurrent()) {
        // A view closes nothing; its position is kept only while the download still runs.
        onLiveView([&](Storage::File& view) { offset_ = view.Offset(); });
        inner_.reset();
        viewSource_.reset();
        viewFile_.reset();
        return;
    }
    offset_ = inner_->Offset();
    auto closing = std::move(inner_);
    inner_.reset();
    closing->Close();
}

void CachedStorage::CachedFile::waitCached(std::uint64_t end)
{
    Guard guard(mutex_);
    if (!opened_)
        KOVI_THROW(EStorage::FileNotOpen(0, GetPath(), L""));
    if (end == 0 || (cached_ && inner_))
        return;

    const auto cache = cacheStorage();
    // The File of an open file is looked up whatever the cache holds, so that an uncached file
    // read after the session went offline fails as not online, not as missing.
    auto f = presentFile(owner_->fileList(), GetPath());
    if (!f)
        f = owner_->existingFile(GetPath());
    bool waited = false;
    int lockedTries = 0;
    for (;;) {
        cached_ = f->local()->isCached();
        if (cached_) {
            closeInner();
            try {
                openInner(waited, f);
                return;
            } catch (const EStorage::FileLocked&) {
                // The download that completed the copy may not have closed it yet. Retried for
                // about as long as the storage model waits for any lock.
                cached_ = false;
                if (++lockedTries * std::max(1LL, pollIntervalMs.load()) >= LockedRetryMs)
                    throw;
            }
        }
        if (!owner_->isOnline())
            KOVI_THROW(EStorage::Critical(0, GetPath(), UnixPath(),
                                          L"CachedStorage::CachedFile::waitCached - Not online"));

        if (!inner_ || !inner_->isConcurrent()) {
            if (const auto transfer = f->transferFile()) {
                closeInner();
                inner_ = transfer->Concurrent();
                viewSource_ = transfer;
                viewFile_ = f;
                if (!onLiveView([&](Storage::File& view) { view.Reset(offset_); }))
                    closeInner();
            }
        }

        // A placeholder that already holds the range of an unchanged remote file is read while the
        // download goes on.
        if (!inner_ && end != WholeFile && !waited) {
            try {
                const FileProps props = cache->GetFileProps(f->localPath());
                if (props.isPlaceholder() && props.size >= end && !f->remote()->isModified()) {
                    auto placeholder = cache->OpenFileObject(f->localPath(), GENERIC_READ, FILE_SHARE_READ,
                                                             OPEN_EXISTING, PosixReadOnlyNone, Timestamp(),
                                                             Timestamp());
                    placeholder->Open();
                    placeholder->Reset(offset_);
                    inner_ = std::move(placeholder);
                }
            } catch (const EStorage::NotExists&) {
            }
        }

        if (inner_ && end != WholeFile) {
            bool enough = false;
            try {
                if (!onLiveView([&](Storage::File& file) { enough = file.Filesize() >= end; }))
                    closeInner();
            } catch (const boost::thread_interrupted&) {
                throw;
            } catch (...) {
                // Asked again next round.
            }
            if (enough)
                return;
        }
        if (inner_ && !inner_->isConcurrent())
            closeInner();

        const bool started = owner_->syncService()->downloadFile(f);
        if (f->failureCount() > 0 || (started && waited))
            KOVI_THROW(EStorage::Critical(
                0, GetPath(), UnixPath(),
                L"CachedStorage::CachedFile::waitCached - File was not downloaded by sync thread"));
        waited = true;
        // Also where a caller that stopped waiting ends a wait served on its own thread.
        KoviUtils::interruptibleSleep(std::chrono::milliseconds(pollIntervalMs.load()));
    }
}

void CachedStorage::CachedFile::Reset(std::uint64_t offset)
{
    Guard guard(mutex_);
    waitCached(offset);
    offset_ = offset;
    if (inner_ && !onLiveView([&](Storage::File& file) { file.Reset(offset); }))
        closeInner();
}

void CachedStorage::CachedFile::SetEof()
{
    Guard guard(mutex_);
    waitCached(WholeFile);
    inner_->SetEof();
    updateLocalSize();
    modified_ = true;
}

std::uint64_t CachedStorage::CachedFile::offsetUnlocked()
{
    if (!opened_)
        KOVI_THROW(EStorage::FileNotOpen(0, GetPath(), L""));
    std::uint64_t offset = offset_;
    if (inner_ && !onLiveView([&](Storage::File& file) { offset = file.Offset(); }))
        closeInner();
    return offset;
}

std::uint64_t CachedStorage::CachedFile::Offset()
{
    Guard guard(mutex_);
    return offsetUnlocked();
}

std::uint64_t CachedStorage::CachedFile::Filesize()
{
    // Under the mutex: a wait may be replacing the inner file at this moment.
    Guard guard(mutex_);
    if (!opened_)
        KOVI_THROW(EStorage::FileNotOpen(0, GetPath(), L""));
    if (cached_ && inner_)
        return inner_->Filesize();
    boost::shared_ptr<Sync::File> f;
    try {
        f = owner_->existingFile(GetPath());
    } catch (const EStorage::NotExists&) {
    }
    if (!f)
        KOVI_THROW(EStorage::NotExists(0, GetPath(), UnixPath(), L"CachedStorage::CachedFile::Filesize"));
    return f->remote()->size();
}

std::uint64_t CachedStorage::CachedFile::Write(boost::shared_ptr<const InputStream> stream)
{
    Guard guard(mutex_);
    waitCached(WholeFile);
    const std::uint64_t n = inner_->Write(std::move(stream));
    if (n != 0)
        modified_ = true;
    updateLocalSize();
    return n;
}

boost::shared_ptr<const InputStream> CachedStorage::CachedFile::Read(std::uint64_t length)
{
    Guard guard(mutex_);
    const std::uint64_t end = rangeEnd(offsetUnlocked(), length);
    for (;;) {
        waitCached(end);
        boost::shared_ptr<const InputStream> stream;
        if (onLiveView([&](Storage::File& file) { stream = file.Read(length); })) {
            noteAccess();
            return stream;
        }
        closeInner();
    }
}

std::uint64_t CachedStorage::CachedFile::Write(std::uint64_t offset, std::uint64_t length, const char* data)
{
    Guard guard(mutex_);
    return Storage::File::Write(offset, length, data);
}

std::uint64_t CachedStorage::CachedFile::Read(std::uint64_t offset, std::uint64_t length, char* buffer)
{
    Guard guard(mutex_);
    const std::uint64_t end = rangeEnd(offset, length);
    for (;;) {
        waitCached(end);
        bool served = false;
        std::uint64_t n = 0;
        const bool live = onLiveView([&](Storage::File& file) {
            // The wait saw the range; a view re-checks it under its lock.
            if (!file.isConcurrent() || file.Filesize() >= end) {
                n = file.Read(offset, length, buffer);
                served = true;
            }
        });
        if (served) {
            noteAccess();
            return n;
        }
        if (!live)
            closeInner();
    }
}

boost::shared_ptr<Storage> CachedStorage::CachedFile::GetStorage()
{
    return owner_;
}

boost::shared_ptr<const InputStream> CachedStorage::CachedFile::RSyncSignature()
{
    throw ENotImplemented();
}

boost::shared_ptr<const InputStream> CachedStorage::CachedFile::RSyncDelta(
    boost::shared_ptr<const InputStream> signature)
{
    signature.reset();
    throw ENotImplemented();
}

void CachedStorage::CachedFile::RSyncPatch(boost::shared_ptr<const InputStream> /*delta*/)
{
    throw ENotImplemented();
}

void CachedStorage::CachedFile::updateLocalSize()
{
    try {
        const auto f = owner_->fileList()->root()->findFile<Local>(GetPath());
        if (f && inner_)
            f->local()->setSize(inner_->Filesize());
    } catch (...) {
        // The size is refreshed by the re-read at close anyway.
    }
}

void CachedStorage::CachedFile::Flush()
{
    Guard guard(mutex_);
    if (!opened_)
        KOVI_THROW(EStorage::FileNotOpen(0, GetPath(), L"CachedStorage::CachedFile::Flush"));
    if (cached_ && inner_ && !inner_->isConcurrent()) {
        inner_->Flush();
        return;
    }
    const auto cache = boost::dynamic_pointer_cast<LocalStorage>(cacheStorage());
    if (!cache)
        KOVI_THROW(EStorage::Critical(0, GetPath(), UnixPath(), L"CachedStorage::CachedFile::Flush - no cache folder"));
    cache->FlushVolume();
}

void CachedStorage::CachedFile::Close()
{
    Guard guard(mutex_);
    if (inner_ && opened_) {
        const UnixPath p = GetPath();
        if (modified_) {
            owner_->localUpdater()->updatePath(p, UpdateEntry);
            try {
                owner_->existingFile(p)->resetFailures();
            } catch (const KoviException&) {
            }
            modified_ = false;
        }
        inner_->Close();
        // The cache copy's last access marks it as recently used for the cache cleaner.
        try {
            owner_->Touch(p);
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (...) {
        }
    }
    opened_ = false;
    cached_ = false;
}

} // namespace Sync
