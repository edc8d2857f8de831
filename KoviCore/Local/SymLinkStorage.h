#pragma once
// The session's local storage: the store's cache folder, with folder pairs grafted in. A folder
// pair ties a remote folder to an ordinary local folder elsewhere on disk; every remote path at or
// below the pair's remote folder then lives in that local folder instead of the cache. This
// storage decides, for each remote path, which pair owns it and where it lives, maps local paths
// back, merges the pairs into folder listings, and keeps in the cache a mirror of every pair's
// folder structure (folders only, never files) through a second, plain storage over the same
// store, so that the cache's own tree always has a folder for each synchronised folder.
//
// Locks: the table lock, then a record's lock; never the other way round. Neither signal runs
// its handlers under the table lock: a handler may stop a watcher thread that is itself waiting
// for the lock.

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <set>
#include <string>
#include <vector>

#include "KoviCore/Local/LocalStorage.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

class SymLinkStorage : public LocalStorage {
public:
    class SymbolicLink;
    using SymbolicLinkPtr = boost::shared_ptr<SymbolicLink>;
    using LinkSignal = boost::signals2::signal<void(SymbolicLinkPtr)>;

    // The store folder, as for LocalStorage. Makes the plain mirror storage over the same store.
    explicit SymLinkStorage(const KoviUtils::WindowsPath& root);
    ~SymLinkStorage() override;

    // Registers a pair (a null pointer does nothing). Exists when a pair already has that remote
    // folder; the mapped error of the local folder's attributes (NotExists, AccessDenied, ...) or
    // NotDirectory when the local folder is missing, unreadable or a file. Files the cache kept
    // below the remote folder are deleted: from now on the pair's folder holds them.
    void AddSymbolicLink(const SymbolicLinkPtr& link);
    // Unregisters a pair (unknown or null: nothing happens), clears the cache's copy of its tree
    // of files and then fires symbolicLinkRemoved. Must not be called with the table lock held.
    void RemoveSymbolicLink(const SymbolicLinkPtr& link);

    // Lookups; an empty pointer when nothing matches.
    // The pair with the deepest remote folder at or above the remote path.
    SymbolicLinkPtr findByRemotePath(const KoviUtils::UnixPath& path) const;
    // The pair with the deepest local folder at or above the local path (case-sensitive).
    SymbolicLinkPtr findByLocalPath(const KoviUtils::WindowsPath& path) const;
    // The pair whose remote folder is exactly the path.
    SymbolicLinkPtr findByRemoteRoot(const KoviUtils::UnixPath& path) const;
    // The owner of a remote path: the deepest pair above it, unless the path's local image falls
    // into the local folder of another pair, in which case no pair owns it.
    SymbolicLinkPtr findSymbolicLink(const KoviUtils::UnixPath& path) const;
    // A copy of the table, in no particular order.
    std::vector<SymbolicLinkPtr> symbolicLinks() const;

    // The remote path text of a local path: below the cache folder, or strictly inside a pair's
    // local folder. NotExists "Not a symbolic path" otherwise. Hides LocalStorage's version.
    std::wstring GetRelativePath(const KoviUtils::WindowsPath& path);

    // Deletes the files (never the folders) that the cache's copy of the remote folder holds,
    // walking only into folders that belong to the same owner. Failures are logged per entry.
    void clearDefaultStorageFiles(const KoviUtils::UnixPath& path);
    // Brings the cache's copy of the path's parent folder in line with the merged listing of
    // that folder. Failures are logged and dropped.
    void updateDefaultStorage(const KoviUtils::UnixPath& path);

    // Fired after a pair left the table, outside the table lock.
    LinkSignal symbolicLinkRemoved;
    // Fired once per re-based pair after a move, outside the table lock.
    LinkSignal symbolicLinkMoved;

    // Storage operations that follow the pairs.
    FileProps GetFileProps(const KoviUtils::UnixPath& path) override;
    void GetFileProps(const KoviUtils::UnixPath& path, Listing& listing) override;
    void SetFileTimes(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& created,
                      const KoviUtils::Timestamp& modified) override;
    void SetFileAttributesW(const KoviUtils::UnixPath& path, bool readOnly, bool hidden, bool archive) override;
    bool FileObjectExists(const KoviUtils::UnixPath& path) override;
    using LocalStorage::CreateDirectoryW;
    void CreateDirectoryW(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    // Both deletions first unregister every pair whose remote root is the path or lies below it,
    // leaving those pairs' local folders as they are. Inside a pair, DeleteFileObject recycles.
    void DeleteFileObject(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    void SafeDeleteFileObject(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    void MoveFileObject(const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination, bool replace,
                        const KoviUtils::Timestamp& newModified,
                        const KoviUtils::Timestamp& expectedModified) override;
    // Inside a pair the pair's local folder; AccessDenied "In localRoot" when that image lies in
    // the store. Elsewhere the cache folder's mapping.
    KoviUtils::WindowsPath ToCachePath(const KoviUtils::UnixPath& path) override;
    // A pair's remote root is never moved on disk (false); every pair at or below the source is
    // re-based onto the destination afterwards.
    bool MoveFileHelper(const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination, bool replace,
                        bool allowOtherVolume) override;
    // A pair's remote root unregisters the pair and leaves its local folder alone (false).
    bool DeleteFileHelper(const KoviUtils::UnixPath& path, const KoviUtils::UnixPath& secondPath, bool deleteFiles,
                          bool deleteFolders) override;

protected:
    // Not inside a pair's folder: the folders there are the user's (see the definition).
    bool makesMissingParents(const KoviUtils::UnixPath& path) override;

    // Re-bases every pair at or below the source onto the destination, then fires
    // symbolicLinkMoved for each of them outside the table lock.
    void moveSymbolicLinks(const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination);

    // The plain storage over the same store: every remote path in the cache's own tree.
    boost::shared_ptr<LocalStorage> defaultStorage;

private:
    using Table = std::set<SymbolicLinkPtr>;

    // Unregisters every pair whose remote folder is the path or lies below it; ModifiedTime, with
    // nothing unregistered, when there is such a pair and the path changed after the given time.
    void removeSymbolicLinksWithin(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time);

    Table table;
    mutable boost::recursive_mutex tableMutex;
};

// One folder pair as this storage sees it: a remote folder and the local folder holding it.
class SymLinkStorage::SymbolicLink {
public:
    using Mutex = boost::recursive_mutex;
    using Lock = boost::unique_lock<Mutex>;

    // The local folder is kept in canonical form.
    static SymbolicLinkPtr New(const KoviUtils::UnixPath& remote, const KoviUtils::WindowsPath& local);

    SymbolicLink(const SymbolicLink&) = delete;
    SymbolicLink& operator=(const SymbolicLink&) = delete;

    KoviUtils::UnixPath remotePath() const;
    KoviUtils::WindowsPath localPath() const;
    void setRemotePath(const KoviUtils::UnixPath& path);

    // The record's lock: hold it to read both paths as one consistent pair. Never take the
    // storage's table lock while holding it.
    Lock lock() const { return Lock(mutex); }

    // The remote folder equals the path.
    bool isRemoteRoot(const KoviUtils::UnixPath& path) const;
    // The remote folder's parent equals the path.
    bool isRemoteChildOf(const KoviUtils::UnixPath& path) const;
    // The remote folder equals the path or lies below it.
    bool liesWithin(const KoviUtils::UnixPath& path) const;
    // The remote folder equals the path or is an ancestor of it.
    bool containsRemote(const KoviUtils::UnixPath& path) const;
    // The local folder equals the path or is an ancestor of it (case-sensitive).
    bool containsLocal(const KoviUtils::WindowsPath& path) const;

    // Remote path to local path, element by element: NotExists "Not a symbolic path" when the
    // path is not at or below the remote folder; AccessDenied (ERROR_INVALID_NAME) when an
    // element below it could leave the local folder ("..", "." or a control character).
    KoviUtils::WindowsPath resolve(const KoviUtils::UnixPath& path) const;
    // Local path to remote path: NotExists "Not a symbolic path" when the path is not at or
    // below the local folder, NotExists (ERROR_INVALID_NAME) when an element below it cannot
    // be a storage name.
    KoviUtils::UnixPath resolve(const KoviUtils::WindowsPath& path) const;

private:
    SymbolicLink(const KoviUtils::UnixPath& remote, const KoviUtils::WindowsPath& local);

    mutable Mutex mutex;
    KoviUtils::UnixPath remote;
    KoviUtils::WindowsPath local;
};

} // namespace Sync
