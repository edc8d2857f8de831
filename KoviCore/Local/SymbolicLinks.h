#pragma once
// The folder pairs of one logged-in user. The collection recreates the saved pairs when it is
// made, adds a pair after checking that neither folder is paired already, removes pairs, saves
// the persistent ones under the SymbolicLinks key of the user's account record after every
// change, answers the lookups of the COM layer and of the pairs, and follows the folder-link
// storage: a pair whose record the storage drops is removed, a pair the storage re-bases is saved
// again.
//
// Threads: the COM thread adds, removes and looks up; the synchronisation thread reaches remove
// and save through the storage's signals; the pairs' watcher threads ask which pair owns a local
// path. The set is replaced, never changed in place, under a small lock; readers scan a snapshot.
// The watcher threads read a separate index (SymbolicLinkIndex) that holds the pairs' storage
// records, not the pairs, so a pair or the collection is never released on a watcher thread.
//
// Local folders are absolute POSIX paths and are compared exactly (see LocalPathsCaseSensitive);
// remote folders are compared exactly too.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Local/SymbolicLink.h"
#include "KoviCore/Storage/SideUpdater.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviUtility/Path.h"

namespace Sync {

// What a pair's watcher thread reads of its collection: the pairs' local folders (through their
// storage records) and the progress callback. Closed when the collection goes, after which no
// path has an owner and no record is sent.
class SymbolicLinkIndex {
public:
    using Progress = boost::function<void(const Actions::ProgressData&)>;

    // The pair (identity only, never to be used) with the deepest local folder at or above the
    // path; null when there is none or the index is closed.
    const SymbolicLink* localRootOf(const KoviUtils::WindowsPath& path) const;
    // Runs the progress callback outside the index lock; false when there is none or the index is
    // closed.
    bool report(const Actions::ProgressData& record) const;

private:
    friend class SymbolicLinks;

    struct Entry {
        const SymbolicLink* pair;
        SymLinkStorage::SymbolicLinkPtr link;
    };
    using Entries = std::vector<Entry>;

    mutable std::mutex mutex;
    bool open = true;
    boost::shared_ptr<const Entries> entries = boost::shared_ptr<const Entries>(new Entries());
    Progress progress;
};

class SymbolicLinks : public boost::enable_shared_from_this<SymbolicLinks> {
public:
    using Ptr = boost::shared_ptr<SymbolicLinks>;
    using PairPtr = SymbolicLink::Ptr;
    using Set = std::set<PairPtr>;
    using Updater = SideUpdater<Local>;

    // A collection over the file list that the updater works on, whose local storage must be
    // the SymLinkStorage (std::bad_cast otherwise), with the user's saved pairs already
    // recreated. Run on a thread acting as the user: the saved pairs are that user's. The factory
    // makes every pair's watcher (empty: DirectoryWatch::New).
    static Ptr New(const boost::shared_ptr<Updater>& updater, const boost::shared_ptr<FileList>& fileList,
                   const SymbolicLink::WatcherFactory& makeWatcher = SymbolicLink::WatcherFactory());

    // Disconnects from the storage first, so nothing reaches the collection while it goes; then
    // the pairs nobody else holds are destroyed. Nothing is saved.
    ~SymbolicLinks();
    SymbolicLinks(const SymbolicLinks&) = delete;
    SymbolicLinks& operator=(const SymbolicLinks&) = delete;

    // Fired after remove and after the storage re-based or dropped a pair; not after add.
    boost::signals2::signal<void()> changed;

    // The callback that the pairs' refresh records reach (on their watcher threads). The
    // collection's pairs start watching as soon as it is made, so the callback is swapped under
    // a lock rather than assigned as a plain member.
    void setProgress(const SymbolicLinkIndex::Progress& progress);

    // A copy of the set, in set order.
    Set list() const;

    // Creates, registers and saves a pair. BadPath for an empty folder or a local folder that is
    // not an absolute POSIX path; RemoteExist when a pair has that remote folder, LocalExist when
    // one has that local folder (RemoteExist when both); CreateFailed or another failure of
    // SymbolicLink::New. The set and the saved pairs are unchanged on failure.
    PairPtr add(const KoviUtils::UnixPath& remote, const KoviUtils::WindowsPath& local, bool persistent);
    // The same for a local folder given as text: a '\' in it is refused (BadPath), where the path
    // model would silently read it as a separator.
    PairPtr add(const KoviUtils::UnixPath& remote, const std::wstring& localText, bool persistent);
    PairPtr add(const KoviUtils::UnixPath& remote, const wchar_t* localText, bool persistent)
    {
        return add(remote, std::wstring(localText ? localText : L""), persistent);
    }

    // Takes the pair out of the set, destroys it, saves, re-reads every pair whose local folder
    // holds the removed one and fires changed. Nothing happens for a pair no longer in the set
    // (another thread removed it first).
    void remove(PairPtr pair);

    // Lookups: an empty pointer when nothing matches; none throws. The first match in set order
    // wins.
    PairPtr findByHandle(std::uint32_t handle) const;
    PairPtr findByLocalPath(const KoviUtils::WindowsPath& local) const;
    PairPtr findByRemotePath(const KoviUtils::UnixPath& remote) const;
    // The pair with the deepest remote folder at or above the path.
    PairPtr findRoot(const KoviUtils::UnixPath& path) const;
    // The pair with the deepest local folder at or above the path.
    PairPtr findLocalRoot(const KoviUtils::WindowsPath& path) const;
    PairPtr findByStorageLink(const SymLinkStorage::SymbolicLinkPtr& link) const;

    // Rewrites the SymbolicLinks key: RemotePath<n> and LocalPath<n> (the POSIX text of the local
    // folder, which load must read back unchanged) for the persistent pairs numbered from 1 in
    // set order, then for the saved entries that could not be recreated at load (unless a pair
    // now has their remote or local folder). Failures are logged and dropped.
    void save();

    // Saved entries that load could not recreate (their local folder was missing, for example on
    // a drive not attached at log-in), kept so that save does not erase them.
    struct SavedEntry {
        std::wstring remote;
        std::wstring local;
    };
    std::vector<SavedEntry> unloadedEntries() const;

    // The storage's signals.
    void onSymbolicLinkRemoved(const SymLinkStorage::SymbolicLinkPtr& link);
    void onSymbolicLinkMoved(const SymLinkStorage::SymbolicLinkPtr& link);

private:
    using SetPtr = boost::shared_ptr<const Set>;

    friend class SymbolicLink;

    SymbolicLinks(const boost::shared_ptr<Updater>& updater, const boost::shared_ptr<FileList>& fileList,
                  const SymbolicLink::WatcherFactory& makeWatcher);

    // The checks of add, then SymbolicLink::New; the pair is not put into the set.
    PairPtr addImpl(const KoviUtils::UnixPath& remote, const KoviUtils::WindowsPath& local, bool persistent);
    PairPtr addImpl(const KoviUtils::UnixPath& remote, const std::wstring& localText, bool persistent);
    // Connects the storage's signals; needs the collection's shared pointer.
    void connectStorage();
    // Reads every numbered entry of the SymbolicLinks key, gaps in the numbering included.
    void load();

    SetPtr snapshot() const;
    void insert(const PairPtr& pair);
    // False when the pair was not in the set.
    bool erase(const PairPtr& pair);
    // With setMutex held: the new set, and the watcher threads' index built from it.
    void publish(SetPtr set);

    boost::shared_ptr<SymbolicLinkIndex> index;
    boost::shared_ptr<Updater> updater;
    boost::shared_ptr<FileList> fileList;
    boost::shared_ptr<SymLinkStorage> storage;
    SymbolicLink::WatcherFactory makeWatcher;
    boost::signals2::connection removedConnection;
    boost::signals2::connection movedConnection;

    mutable std::mutex setMutex;
    SetPtr pairs;

    // Serialises saves (the COM thread and the synchronisation thread both reach save) and
    // guards the unloaded entries.
    mutable std::mutex saveMutex;
    std::vector<SavedEntry> unloaded;
};

} // namespace Sync
