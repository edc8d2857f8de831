#include "KoviCore/Cache/CachedStorage.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/exceptions.hpp>

#include <locale>
#include <set>
#include <typeinfo>

#include "KoviCore/Remote/RemoteStorageService.h"
#include "KoviCore/Cache/CachedFile.h"
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/KoviException.h"
#include "Platform/Win32/Files.h"

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

boost::shared_ptr<CachedStorage> CachedStorage::New(const boost::shared_ptr<FileList>& fileList,
                                                    const boost::shared_ptr<StateUpdater<Local>>& localUpdater,
                                                    const boost::shared_ptr<StateUpdater<Remote>>& remoteUpdater,
                                                    const boost::shared_ptr<RemoteStorageService>& storageService,
                                                    const boost::shared_ptr<SynchronizationService>& syncService)
{
    return boost::shared_ptr<CachedStorage>(
        new CachedStorage(fileList, localUpdater, remoteUpdater, storageService, syncService));
}

CachedStorage::CachedStorage(const boost::shared_ptr<FileList>& fileList,
                             const boost::shared_ptr<StateUpdater<Local>>& localUpdater,
                             const boost::shared_ptr<StateUpdater<Remote>>& remoteUpdater,
                             const boost::shared_ptr<RemoteStorageService>& storageService,
                             const boost::shared_ptr<SynchronizationService>& syncService)
    : fileList_(fileList), localUpdater_(localUpdater), remoteUpdater_(remoteUpdater),
      storageService_(storageService), syncService_(syncService)
{
}

CachedStorage::~CachedStorage() = default;

boost::shared_ptr<CachedStorage> CachedStorage::self()
{
    auto owner = boost::dynamic_pointer_cast<CachedStorage>(shared_from_this());
    if (!owner)
        throw std::bad_cast();
    return owner;
}

boost::shared_ptr<Storage> CachedStorage::localStorage() const
{
    auto storage = fileList_->localStorage();
    if (!storage)
        KOVI_THROW(KoviException(L"CachedStorage: the local storage is gone"));
    return storage;
}

boost::shared_ptr<Storage> CachedStorage::remoteStorage() const
{
    auto storage = fileList_->remoteStorage();
    if (!storage)
        KOVI_THROW(KoviException(L"CachedStorage: the remote storage is gone"));
    return storage;
}

void CachedStorage::reportProgress(const Actions::ProgressData& record)
{
    if (progress)
        progress(record);
}

// ---- Own operations ----

boost::shared_ptr<Sync::File> CachedStorage::existingFile(const UnixPath& path)
{
    Sync::File::Ptr file;
    try {
        file = fileList_->root()->findFile<Local>(path);
    } catch (const EFile::NotExists&) {
        KOVI_THROW(EStorage::NotExists(0, path, UnixPath(), L"EFile::NotExists"));
    }
    if (!file->local()->exists())
        KOVI_THROW(EStorage::NotExists(0, path, UnixPath(), L"Not alive"));
    if (online_.load() || file->isRoot())
        return file;
    // Held so that the cache check reaches a live storage.
    const auto cache = localStorage();
    if (!file->local()->isCached())
        KOVI_THROW(EStorage::NotExists(0, path, UnixPath(), L"Not cached"));
    return file;
}

void CachedStorage::nonExistingFile(const UnixPath& path)
{
    try {
        existingFile(path);
    } catch (const EStorage::NotExists&) {
        return;
    }
    KOVI_THROW(EStorage::Exists(0, path, UnixPath(), L"CachedStorage::nonExistingFile"));
}

void CachedStorage::checkReadOnly(const boost::shared_ptr<Sync::File>& file, bool expected)
{
    if (file->remote()->serverReadOnly() != expected)
        throw EStorage::AccessDenied(5, file->localPath(), UnixPath(), L"CachedStorage::checkReadOnly - Windows");
}

void CachedStorage::checkImmutable(const boost::shared_ptr<Sync::File>& file, bool expected)
{
    if (file->remote()->isImmutable() != expected)
        throw EStorage::AccessDenied(5, file->localPath(), UnixPath(), L"CachedStorage::checkImmutable - Windows");
}

Storage::FileProps CachedStorage::recordOf(const boost::shared_ptr<Sync::File>& file) const
{
    FileProps props;
    const auto state = file->local();
    props.directory = file->isDirectory() || props.root;
    props.id = file->id();
    props.readOnly = state->readOnly();
    props.archive = state->archive();
    props.serverReadOnly = state->serverReadOnly();
    props.excluded = state->excluded();
    if (!props.root)
        props.hidden = state->hidden();
    props.immutable = state->isImmutable();
    props.created = state->created();
    props.modified = state->modified();
    props.normalizeTimes();
    props.size = state->size();
    return props;
}

// ---- Forwarded operations ----

std::wstring CachedStorage::GetLocation()
{
    return remoteStorage()->GetLocation();
}

std::wstring CachedStorage::GetTypeName()
{
    return remoteStorage()->GetTypeName();
}

std::uint32_t CachedStorage::GetSerialNumber()
{
    return localStorage()->GetSerialNumber();
}

Timestamp CachedStorage::GetCurrentTime()
{
    return remoteStorage()->GetCurrentTime();
}

std::wstring CachedStorage::ToStoragePath(const UnixPath& path)
{
    return localStorage()->ToStoragePath(path);
}

void CachedStorage::GetFreeSpace(std::uint64_t& total, std::uint64_t& free)
{
    if (online_.load() && storageService_) {
        try {
            RemoteStorageService& service = *storageService_;
            if (service.totalSpace() == 0)
                service.GetSpaceUsage();
            // A first answer without figures is asked once more; the total reported is the one
            // that answer brought, not the empty one before it.
            if (service.totalSpace() == 0)
                service.GetSpaceUsage();
            total = service.totalSpace();
            free = service.freeSpace();
            return;
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (...) {
            // The cache volume's figures below are the best answer left.
        }
    }
    localStorage()->GetFreeSpace(total, free);
}

// ---- Reading the tree ----

Storage::FileProps CachedStorage::GetFileProps(const UnixPath& path)
{
    return recordOf(existingFile(path));
}

void CachedStorage::GetFileProps(const UnixPath& path, Listing& listing)
{
    const Sync::File::Ptr file = existingFile(path);
    std::set<Sync::File::Ptr> children;
    file->local()->childFiles(children);
    listing.clear();
    for (const auto& child : children) {
        try {
            const UnixPath childPath = child->localPath();
            // Offline, a child whose content is not in the cache stays hidden.
            listing[childPath.leaf()] = recordOf(existingFile(childPath));
        } catch (const EFile::NoParent&) {
        } catch (const EStorage::NotExists&) {
        }
    }
}

bool CachedStorage::FileObjectExists(const UnixPath& path)
{
    try {
        existingFile(path);
        return true;
    } catch (const EStorage::NotExists&) {
        return false;
    }
}

// ---- Changes ----

void CachedStorage::SetFileTimes(const UnixPath& path, const Timestamp& created, const Timestamp& modified)
{
    const Sync::File::Ptr file = existingFile(path);
    checkImmutable(file, false);
    const Sync::File::FileLock lock = file->writeLock();
    const auto state = file->local();
    try {
        state->storage()->SetFileTimes(path, created, modified);
    } catch (const EStorage::NotExists&) {
        // Not in the cache: only the State has the times.
    }
    // A null time is no time given: setting it would make the State look absent.
    if (!modified.isNull())
        state->setModified(modified);
    if (!created.isNull())
        state->setCreated(created);
}

void CachedStorage::SetFileAttributesW(const UnixPath& path, bool readOnly, bool hidden, bool archive)
{
    const Sync::File::Ptr file = existingFile(path);
    const auto state = file->local();
    try {
        state->storage()->SetFileAttributesW(path, readOnly, hidden, archive);
    } catch (const EStorage::NotExists&) {
    }
    state->setReadOnly(readOnly);
    state->setHidden(hidden);
    state->setArchive(archive);
}

void CachedStorage::Touch(const UnixPath& path)
{
    try {
        localStorage()->Touch(path);
    } catch (const EStorage::NotExists&) {
    }
}

void CachedStorage::CreateDirectoryW(const UnixPath& path, const Timestamp& time)
{
    checkReadOnly(existingFile(path.parent()), false);
    nonExistingFile(path);
    const Timestamp at = time.isNull() ? GetCurrentTime() : time;
    localStorage()->CreateDirectoryW(path, at);
    // A File another thread entered for the folder meanwhile is found and updated, not doubled.
    localUpdater_->updatePath(path, UpdateEntry);
    const Sync::File::Ptr file = existingFile(path);
    if (!file->isExcluded())
        reportProgress(Actions::ProgressData(file, ACTION_TYPE_CREATE, ACTION_STATUS_REFRESH, 0, 0, UP_TO_DATE));
}

void CachedStorage::DeleteFileObject(const UnixPath& path, const Timestamp&)
{
    const Sync::File::Ptr file = existingFile(path);
    checkImmutable(file, false);
    // Children deleted through the drive stay in the tree until the engine has carried their
    // deletion to the server; they are no longer shown, so they do not keep the folder.
    if (file->isDirectory() && !file->local()->hasNoLiveChild()) {
        for (const auto& child : file->local()->children()) {
            if (child->exists())
                KOVI_THROW(EStorage::NotEmpty(path, UnixPath(), L"CachedStorage::DeleteFileObject"));
        }
    }
    // Built now, while the paths can still be had.
    const Actions::ProgressData record(file, ACTION_TYPE_DELETE, ACTION_STATUS_REFRESH, 0, 0, UP_TO_DATE);
    try {
        file->local()->storage()->DeleteFileObject(path, Timestamp());
    } catch (const EStorage::NotExists&) {
        // Never cached: the deletion is recorded in the States only.
    }
    const Timestamp now = GetCurrentTime();
    Sync::File::Set doomed;
    file->collect<Local>([](const FileState::Ptr& state) { return state->exists(); },
                         FileState::CollectSelf | FileState::CollectChildren, true, doomed);
    for (const auto& member : doomed) {
        member->local()->setDeleted(now);
        member->resetFailures();
    }
    if (!file->isExcluded())
        reportProgress(record);
}

void CachedStorage::MoveFileObject(const UnixPath& source, const UnixPath& destination, bool replace,
                                   const Timestamp& newModified, const Timestamp& expectedModified)
{
    if (tryMoveFileObject(source, destination, replace, newModified, expectedModified))
        return;
    // The move hands the source's content to the File it replaces, so the content has to be in
    // the cache first: without it the source would be marked deleted while its content reached
    // neither file. Waited for with no File lock held, since the download takes the File's lock.
    waitForContent(source);
    if (!tryMoveFileObject(source, destination, replace, newModified, expectedModified))
        KOVI_THROW(EStorage::Critical(0, source, destination, L"CachedStorage::MoveFileObject - Not cached"));
}

bool CachedStorage::tryMoveFileObject(const UnixPath& source, const UnixPath& destination, bool replace,
                                      const Timestamp& newModified, const Timestamp& expectedModified)
{
    const Sync::File::Ptr sourceFile = existingFile(source);
    const Sync::File::FileLock sourceLock = sourceFile->writeLock();
    checkImmutable(sourceFile, false);
    checkReadOnly(existingFile(destination.parent()), false);
    Sync::File::Ptr destinationFile;
    // A change of letter case only renames the entry in place: there is nothing to replace.
    if (!boost::algorithm::iequals(source.string(), destination.string(), std::locale())) {
        if (!replace)
            nonExistingFile(destination);
        try {
            destinationFile = fileList_->root()->findFile<Local>(destination);
        } catch (const EFile::NotExists&) {
        }
    }
    Sync::File::FileLock destinationLock;
    if (destinationFile) {
        destinationLock = destinationFile->writeLock();
        if (!sourceFile->isDirectory() && !sourceFile->local()->isCached())
            return false;
    }
    doMoveFileObject(sourceFile, destinationFile, source, destination, replace, newModified, expectedModified);
    return true;
}

void CachedStorage::waitForContent(const UnixPath& path)
{
    // Opened for reading only, so no time is given: nothing is written through it.
    const boost::shared_ptr<CachedFile> file(new CachedFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                            OPEN_EXISTING, PosixReadOnlyNone, Timestamp(), Timestamp(),
                                                            self()));
    file->Open();
    file->waitCached(CachedFile::WholeFile);
    file->Close();
}

void CachedStorage::doMoveFileObject(const boost::shared_ptr<Sync::File>& sourceFile,
                                     const boost::shared_ptr<Sync::File>& destinationFile, const UnixPath& source,
                                     const UnixPath& destination, bool replace, const Timestamp& newModified,
                                     const Timestamp& expectedModified)
{
    const Actions::ProgressData sourceRecord(sourceFile, ACTION_TYPE_MOVE, ACTION_STATUS_REFRESH, 0, 0, UP_TO_DATE);
    boost::shared_ptr<Actions::ProgressData> destinationRecord;
    if (destinationFile) {
        destinationRecord = boost::make_shared<Actions::ProgressData>(destinationFile, ACTION_TYPE_MOVE,
                                                                      ACTION_STATUS_REFRESH, 0, 0, UP_TO_DATE);
        // Refused before anything moves: a refusal after the cache move would leave the cache
        // and the file list telling different stories.
        if (destinationFile->bothExist() && (sourceFile->isDirectory() || destinationFile->isDirectory()))
            KOVI_THROW(EStorage::AccessDenied(5, source, destination, L"Cannot merge directories"));
    }
    try {
        sourceFile->local()->storage()->MoveFileObject(source, destination, replace, newModified, expectedModified);
    } catch (const EStorage::NotExists&) {
        // Not in the cache: it moves in the file list only.
    }
    if (destinationFile) {
        // The replaced File takes the moved content. The source is marked deleted only then, so
        // that a failure before leaves its content on the server.
        localUpdater_->updatePath(destination, UpdateEntry | UpdateRecursive);
        markNewContent(destinationFile, destination, newModified);
        sourceFile->local()->setDeleted(GetCurrentTime());
    } else {
        sourceFile->local()->path(destination, Timestamp::now());
    }
    sourceFile->resetFailures();
    if (destinationFile)
        destinationFile->resetFailures();
    if (!sourceFile->isExcluded())
        reportProgress(sourceRecord);
    if (destinationFile && !destinationFile->isExcluded())
        reportProgress(*destinationRecord);
}

void CachedStorage::markNewContent(const boost::shared_ptr<Sync::File>& file, const UnixPath& path,
                                   const Timestamp& newModified)
{
    // The modified time is what tells one version of the content from another: moved content
    // that bears the time of the server's version it replaced would pass for that version and
    // never be sent. It gets a time of its own, in the cache copy too, where a later re-read of
    // the entry finds it.
    if (file->isDirectory())
        return;
    const auto local = file->local();
    const auto remote = file->remote();
    if (!local->exists() || !remote->exists() || local->modified() != remote->modified())
        return;
    Timestamp stamp = newModified;
    if (stamp.isNull() || stamp == remote->modified())
        stamp = GetCurrentTime();
    local->storage()->SetFileTimes(path, Timestamp(), stamp);
    local->setModified(stamp);
}

boost::shared_ptr<Storage::File> CachedStorage::OpenFileObject(const UnixPath& path, DWORD desiredAccess,
                                                               DWORD shareMode, DWORD creationDisposition,
                                                               PosixReadOnly posixReadOnly,
                                                               const Timestamp& newModified,
                                                               const Timestamp& expectedModified)
{
    const Timestamp stamp = newModified.isNull() ? GetCurrentTime() : newModified;
    return boost::shared_ptr<CachedFile>(new CachedFile(path, desiredAccess, shareMode, creationDisposition,
                                                        posixReadOnly, stamp, expectedModified, self()));
}

} // namespace Sync
