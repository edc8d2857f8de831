#pragma once
// One folder pair: a remote folder of the online storage whose content lives in an ordinary local
// folder. While the pair stands, the folder-link storage maps the remote folder into the local
// folder, and a directory watcher on the local folder turns every local change into an update of
// the local synchronisation state.
//
// A pair is made only by New, which registers it with the folder-link storage and starts its
// watcher, and is taken down by destroy (also run by the destructor). The collection of pairs
// (SymbolicLinks) owns the pairs.
//
// The pair holds no lock of its own: its folders live in the storage's record, under the
// record's lock; the file list, the States and the updater guard themselves. The watcher's
// handlers hold the raw pair pointer; destroy releases the watcher, which joins its thread, so no
// handler runs on a pair being freed. Hence destroy must never run on the pair's own watcher
// thread.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <mutex>
#include <string>

#include "KoviCore/Local/DirectoryWatch.h"
#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/SideUpdater.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Path.h"
#include "Platform/Win32/Types.h"

namespace Sync {

class SymbolicLinks;
class SymbolicLinkIndex;

// The failures of creating and registering folder pairs. Each has code 0 and a fixed message;
// resultCode is what the COM layer returns for it.
namespace ESymbolicLink {

constexpr HRESULT KOVI_E_SYMLINK_LOCALEXIST = static_cast<HRESULT>(0x8004800D);
constexpr HRESULT KOVI_E_SYMLINK_REMOTEEXIST = static_cast<HRESULT>(0x8004800E);
constexpr HRESULT KOVI_E_SYMLINK_NOTEXIST = static_cast<HRESULT>(0x8004800F);
constexpr HRESULT KOVI_E_SYMLINK_BADPATH = static_cast<HRESULT>(0x80048010);
constexpr HRESULT KOVI_E_SYMLINK_FAILED = static_cast<HRESULT>(0x80048011);

struct Exception : KoviException {
    virtual HRESULT resultCode() const = 0;

protected:
    explicit Exception(std::wstring message);
};

// The pair could not be set up (the storage refused it, the local folder is missing, ...); the
// underlying error is logged where it is replaced by this one.
struct CreateFailed : Exception {
    CreateFailed();
    HRESULT resultCode() const override { return KOVI_E_SYMLINK_FAILED; }
};

struct RemoteExist : Exception {
    RemoteExist();
    HRESULT resultCode() const override { return KOVI_E_SYMLINK_REMOTEEXIST; }
};

struct LocalExist : Exception {
    LocalExist();
    HRESULT resultCode() const override { return KOVI_E_SYMLINK_LOCALEXIST; }
};

// An empty folder, or a local folder that is not an absolute POSIX path (a '\' in its text, a
// drive letter, a relative path).
struct BadPath : Exception {
    BadPath();
    HRESULT resultCode() const override { return KOVI_E_SYMLINK_BADPATH; }
};

// Declared for the COM layer's catch ladders; nothing raises it (a lookup that finds no pair
// returns an empty pointer).
struct NotExist : Exception {
    NotExist();
    HRESULT resultCode() const override { return KOVI_E_SYMLINK_NOTEXIST; }
};

} // namespace ESymbolicLink

class SymbolicLink : public boost::enable_shared_from_this<SymbolicLink> {
public:
    using Ptr = boost::shared_ptr<SymbolicLink>;
    using Updater = SideUpdater<Local>;
    // Makes the watcher of a local folder; empty: DirectoryWatch::New.
    using WatcherFactory = boost::function<boost::shared_ptr<DirectoryWatch>(const KoviUtils::WindowsPath&)>;

    // Registers the pair with the file list's folder-link storage and starts watching the local
    // folder. The file list is the one the updater works on (the updater interface does not
    // give it out). CreateFailed, after logging the cause, for any KoviException on the way;
    // an ESymbolicLink error passes unchanged, and so do other types (std::bad_cast when the file
    // list's local storage is no SymLinkStorage). A pair that fails half-way is taken down again.
    static Ptr New(const KoviUtils::UnixPath& remote, const KoviUtils::WindowsPath& local,
                   const boost::shared_ptr<Updater>& updater, const boost::shared_ptr<FileList>& fileList,
                   const boost::weak_ptr<SymbolicLinks>& owner, bool persistent,
                   const WatcherFactory& makeWatcher = WatcherFactory());

    virtual ~SymbolicLink();
    SymbolicLink(const SymbolicLink&) = delete;
    SymbolicLink& operator=(const SymbolicLink&) = delete;

    // Read from the storage's record, so a move of the remote folder shows at once.
    KoviUtils::UnixPath remotePath() const;
    KoviUtils::WindowsPath localPath() const;
    const SymLinkStorage::SymbolicLinkPtr& storageLink() const { return link; }
    // Only persistent pairs are saved with the user's settings.
    bool persistent() const { return persistentPair; }
    // The handle COM clients see: unique among the pairs of the process (never 0), unlike an
    // address cut to 32 bits.
    std::uint32_t handle() const { return pairHandle; }

    // Takes the pair down: watcher stopped and joined, record unregistered from the storage, the
    // remote folder's local States reset and read again (now from the cache's own tree). The
    // local folder and its files are left alone. Failures are logged and dropped; only thread
    // interruption passes. Runs once: a later or concurrent call (two threads dropping the pair
    // together, then the destructor) waits for the first to finish and does nothing.
    void destroy();

    // True once the watcher has set up its watches (changes after that are reported); false when
    // the folder cannot be watched, there is no watcher, or the time runs out. Not while destroy
    // runs on another thread.
    bool waitUntilWatching(DWORD timeoutMs) const;

    // The watcher's handlers: paths relative to the local folder. Each ignores a path that
    // belongs to a pair nested inside this one or to the store, updates the path's storage path
    // through the local updater and reports a refresh record. Failures are logged and dropped.
    void onCreate(const KoviUtils::WindowsPath& relative);
    void onDeleted(const KoviUtils::WindowsPath& relative);
    void onModified(const KoviUtils::WindowsPath& relative);
    // The File at the old path keeps its history: its local State moves to the new path.
    void onMoved(const KoviUtils::WindowsPath& oldRelative, const KoviUtils::WindowsPath& newRelative);
    // A removal and an addition of the same name that the watcher paired: a move where the entry
    // at the new path is the one the old path's File last read, otherwise a deletion and a
    // creation.
    void onMovedByName(const KoviUtils::WindowsPath& oldRelative, const KoviUtils::WindowsPath& newRelative);
    void onRescanDirectory(const KoviUtils::WindowsPath& relative, bool recursive);

    // The deepest pair of the collection at or above the full local path is this one; false
    // once the collection is gone.
    bool ownsPath(const KoviUtils::WindowsPath& full) const;
    // Not owned, or inside the storage's store folder (a pair around the store must not report
    // the cache's own files).
    bool ignoresPath(const KoviUtils::WindowsPath& full) const;
    // Sends the collection's progress callback a refresh record for the File at the storage path;
    // every failure is dropped silently.
    void notifyChange(const KoviUtils::UnixPath& path, SyncActionType type) const;

    // The storage path of a path relative to the local folder.
    KoviUtils::UnixPath storagePathOf(const KoviUtils::WindowsPath& relative) const;

private:
    SymbolicLink(const KoviUtils::UnixPath& remote, const KoviUtils::WindowsPath& local,
                 const boost::shared_ptr<Updater>& updater, const boost::shared_ptr<FileList>& fileList,
                 const boost::weak_ptr<SymbolicLinks>& owner, bool persistent);

    void start(const WatcherFactory& makeWatcher);
    // Resets the local State recorded at the path, if any; every failure is dropped silently.
    void resetLocalState(const KoviUtils::UnixPath& path) const;

    SymLinkStorage::SymbolicLinkPtr link;
    boost::shared_ptr<FileList> fileList;
    boost::shared_ptr<SymLinkStorage> storage;
    boost::shared_ptr<Updater> updater;
    boost::shared_ptr<DirectoryWatch> watcher;
    // Recursive: the storage's removal signal may lead back here on the same thread.
    std::recursive_mutex destroyMutex;
    bool destroyed = false;
    boost::weak_ptr<SymbolicLinks> owner;
    // What the handlers read of the owner. Holding the owner itself on the watcher thread could
    // make that thread release the last reference to the collection, whose pairs would then join
    // their own watcher threads.
    boost::weak_ptr<SymbolicLinkIndex> index;
    const bool persistentPair;
    const std::uint32_t pairHandle;
};

} // namespace Sync
