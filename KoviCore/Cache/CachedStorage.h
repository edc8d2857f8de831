#pragma once
// The storage behind the virtual drive. Its tree is the local side of the session's file list: a
// path exists on the drive when the list has a File whose local State is present there. Content
// and attributes come from the local cache (the file list's local storage); content not yet in
// the cache is fetched on demand by the cached file, which asks the synchronisation service for a
// download. Changes made through the drive go to the cache and to the local States; the engine
// carries them to the server.
//
// Offline, only folders and files whose content is in the cache are shown.
//
// The storage holds no lock of its own: consistency comes from the File locks and the file
// list's lock inside lookups. Called from the virtual drive's pool threads, several at once.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

template <class Side>
class StateUpdater;
class RemoteStorageService;
class SynchronizationService;

struct CachedStorage : public Storage {
public:
    class CachedFile;

    using ProgressHandler = boost::function<void(const Actions::ProgressData&)>;

    // Allocates the storage and binds its weak self reference to the returned owner.
    static boost::shared_ptr<CachedStorage> New(const boost::shared_ptr<FileList>& fileList,
                                                const boost::shared_ptr<StateUpdater<Local>>& localUpdater,
                                                const boost::shared_ptr<StateUpdater<Remote>>& remoteUpdater,
                                                const boost::shared_ptr<RemoteStorageService>& storageService,
                                                const boost::shared_ptr<SynchronizationService>& syncService);

    CachedStorage(const boost::shared_ptr<FileList>& fileList,
                  const boost::shared_ptr<StateUpdater<Local>>& localUpdater,
                  const boost::shared_ptr<StateUpdater<Remote>>& remoteUpdater,
                  const boost::shared_ptr<RemoteStorageService>& storageService,
                  const boost::shared_ptr<SynchronizationService>& syncService);
    ~CachedStorage() override;

    // The owner; std::bad_cast when the storage is not owned as a CachedStorage.
    boost::shared_ptr<CachedStorage> self();

    // --- Own operations ---
    // The File at a drive path: its local State present and, offline, cached (the root always).
    // EStorage::NotExists otherwise ("EFile::NotExists", "Not alive", "Not cached").
    boost::shared_ptr<Sync::File> existingFile(const KoviUtils::UnixPath& path);
    // Returns when the path has no usable File; EStorage::Exists when it has one.
    void nonExistingFile(const KoviUtils::UnixPath& path);
    // EStorage::AccessDenied when the remote State's server read-only flag differs from expected.
    void checkReadOnly(const boost::shared_ptr<Sync::File>& file, bool expected);
    // As checkReadOnly with "root, immutable or server read-only" as the flag.
    void checkImmutable(const boost::shared_ptr<Sync::File>& file, bool expected);
    // The move after MoveFileObject has validated it and taken the locks; destinationFile is the
    // File being replaced, or empty.
    void doMoveFileObject(const boost::shared_ptr<Sync::File>& sourceFile,
                          const boost::shared_ptr<Sync::File>& destinationFile,
                          const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination, bool replace,
                          const KoviUtils::Timestamp& newModified, const KoviUtils::Timestamp& expectedModified);

    bool isOnline() const { return online_.load(); }
    void setOnline(bool value) { online_.store(value); }

    const boost::shared_ptr<FileList>& fileList() const { return fileList_; }
    const boost::shared_ptr<StateUpdater<Local>>& localUpdater() const { return localUpdater_; }
    const boost::shared_ptr<SynchronizationService>& syncService() const { return syncService_; }
    // Sends a record to the progress handler (nothing when none is set).
    void reportProgress(const Actions::ProgressData& record);

    // --- Storage ---
    std::wstring GetLocation() override;
    std::wstring GetTypeName() override;
    std::uint32_t GetSerialNumber() override;
    // Online: the server's figures (asked for when none are stored); offline or when the server
    // cannot answer: the cache volume's.
    void GetFreeSpace(std::uint64_t& total, std::uint64_t& free) override;
    KoviUtils::Timestamp GetCurrentTime() override;
    std::wstring ToStoragePath(const KoviUtils::UnixPath& path) override;
    FileProps GetFileProps(const KoviUtils::UnixPath& path) override;
    void GetFileProps(const KoviUtils::UnixPath& path, Listing& listing) override;
    void SetFileTimes(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& created,
                      const KoviUtils::Timestamp& modified) override;
    void SetFileAttributesW(const KoviUtils::UnixPath& path, bool readOnly, bool hidden, bool archive) override;
    void Touch(const KoviUtils::UnixPath& path) override;
    bool FileObjectExists(const KoviUtils::UnixPath& path) override;
    using Storage::CreateDirectoryW;
    void CreateDirectoryW(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    void DeleteFileObject(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    // Onto a path that has a File (replaced, or deleted and not yet carried to the server), that
    // File takes the moved content and the source is marked deleted; a file's content not yet in
    // the cache is downloaded first, as for a write, so the move may wait for it.
    void MoveFileObject(const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination, bool replace,
                        const KoviUtils::Timestamp& newModified,
                        const KoviUtils::Timestamp& expectedModified) override;
    // A CachedFile owned by this storage; nothing is opened or looked up until its Open.
    boost::shared_ptr<Storage::File> OpenFileObject(const KoviUtils::UnixPath& path, DWORD desiredAccess,
                                                    DWORD shareMode, DWORD creationDisposition,
                                                    PosixReadOnly posixReadOnly,
                                                    const KoviUtils::Timestamp& newModified,
                                                    const KoviUtils::Timestamp& expectedModified) override;

    // Assigned by the core session right after construction, before any changing operation;
    // called on the thread of the operation.
    ProgressHandler progress;

private:
    // The move after the checks, under both Files' locks; false, with nothing done, when the
    // source is a file whose content the cache does not hold and the move would replace a File.
    bool tryMoveFileObject(const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination, bool replace,
                           const KoviUtils::Timestamp& newModified, const KoviUtils::Timestamp& expectedModified);
    // Returns when the file's whole content is in the cache, as a cached file's write waits for
    // it; EStorage::Critical when offline or when the download fails.
    void waitForContent(const KoviUtils::UnixPath& path);
    // Gives a replaced File's moved-in content a modified time other than its server version's.
    void markNewContent(const boost::shared_ptr<Sync::File>& file, const KoviUtils::UnixPath& path,
                        const KoviUtils::Timestamp& newModified);
    boost::shared_ptr<Storage> localStorage() const;
    boost::shared_ptr<Storage> remoteStorage() const;
    // The drive record of a File, from its local State.
    FileProps recordOf(const boost::shared_ptr<Sync::File>& file) const;

    boost::shared_ptr<FileList> fileList_;
    boost::shared_ptr<StateUpdater<Local>> localUpdater_;
    // Held for the storage's lifetime only.
    boost::shared_ptr<StateUpdater<Remote>> remoteUpdater_;
    boost::shared_ptr<RemoteStorageService> storageService_;
    boost::shared_ptr<SynchronizationService> syncService_;
    // Written by the session's thread, read by every operation on the drive's threads.
    std::atomic<bool> online_{false};
};

} // namespace Sync
