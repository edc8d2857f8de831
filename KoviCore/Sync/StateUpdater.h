#pragma once
// The state updaters: one per side, each keeps its side's States in the file list true to that
// side's storage. StateUpdater<Local> reads the local (folder-pair) storage, StateUpdater<Remote>
// the online storage; the remote one also applies the server's change journal. An updater only
// writes what the storage holds now (entries new, changed, moved or renamed, gone) into its
// side's States; it never compares the sides and never moves data.
//
// Work arrives in two ways: a path marked dirty (pushDirty) is read by the next updateDirty (the
// synchronisation service's loop, every pass), or a path is read at once (updatePath: the service
// loading a side, the folder pairs' watchers, the cached storage after it wrote or moved a file).
// What a path's bits ask for (UpdateFlags, SideUpdater.h): 1 the entry, 2 its children, 4 the
// whole subtree (breadth first on up to maxThreads workers), 8 its ancestors from the top down.
// An entry the storage no longer shows goes to the entry-gone handler given to New; a listing
// refused for any other reason than the folder being gone leaves that folder's children as they
// were for this pass, so that a withdrawn right or an expired log-in never reads as deletions.
//
// Threads. Any thread may call in: the service's threads, the session's, the folder pairs'
// watchers, the drive's pool. Every public operation holds `mutex` for its whole run, so callers
// take turns; it is recursive, because work inside a pass calls the public operations again on
// the same thread (the journal marks and updates its paths, a missing parent is read through
// updatePathWithCallback). A pass (updateDirty, updatePath, updateJournal) keeps a record of what
// it has done per path, so that a folder reached twice is listed once; an inner pass starts that
// record afresh. The workers of a recursive update live only inside that update; they act as the
// user whose thread constructed the updater, and never take `mutex`. Lock order: `mutex` before
// the record's lock, the queue's lock and the file list's and Files' locks.
//
// Failures never reach the caller: each is logged, the path's (or folder's) work ends there, and
// the next path or folder follows. Only thread interruption leaves an operation.

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/SideUpdater.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/UserHelpers.h"

namespace Sync {

class Journal;

template <class Side>
class StateUpdater : public SideUpdater<Side> {
public:
    using Ptr = boost::shared_ptr<StateUpdater>;
    using EntryGoneHandler = Sync::EntryGoneHandler;

    // Name by name, so that a folder comes before everything below it.
    struct PathOrder {
        bool operator()(const KoviUtils::UnixPath& a, const KoviUtils::UnixPath& b) const;
    };
    using PathBits = std::map<KoviUtils::UnixPath, int, PathOrder>;

    static constexpr std::uint32_t DefaultMaxThreads = 5;

    // Run on a thread that acts as the session's user: the updater's workers act as that user.
    static Ptr New(boost::shared_ptr<FileList> fileList, const EntryGoneHandler& onGone);
    ~StateUpdater() override;

    // The public operations are virtual only so that a test can stand in a misbehaving updater.
    void pushDirty(const KoviUtils::UnixPath& path, int bits) override;
    virtual bool hasDirty() const;
    // One pass over every dirty path, in path order; a path leaves the record once worked (also
    // when its work failed: the pass notes it as unread). An interruption leaves the path at hand
    // and all later ones dirty.
    virtual void updateDirty();
    void updatePath(const KoviUtils::UnixPath& path, int bits) override;
    void updatePathWithCallback(const KoviUtils::UnixPath& path, int bits, const EntryGoneHandler& onGone) override;
    // Applies the server's change journal: the paths its entries name are marked and read in one
    // pass with the paths dirty before, then the deletions it reports get their times. The
    // engine's own changes in it are not applied: the entries before an own move are read where
    // it took the places they name, and an own change of an entry whose create lost its reply
    // hands the entry's id to the File that made it. The journal is empty afterwards, unless the
    // pass was interrupted or failed: the entries not yet applied are then back in it for the
    // next call. So is an entry of another client whose read a failure ended.
    void updateJournal(const boost::shared_ptr<Journal>& journal)
        requires std::same_as<Side, Remote>;

    // A copy of the dirty record.
    PathBits dirtyPaths() const;

    // Workers of a recursive update; the session sets it from its settings.
    std::atomic<std::uint32_t> maxThreads{DefaultMaxThreads};

    // How many reads of the side's root (its entry or its listing) a failure has ended since the
    // updater was made. The failure is logged and the root left as it stood; a caller that must
    // know the side as a whole (the engine's load) compares the count before and after.
    std::uint64_t rootReadFailures() const noexcept { return rootReadFailures_.load(); }

protected:
    StateUpdater(boost::shared_ptr<FileList> fileList, const EntryGoneHandler& onGone);

private:
    class Fifo;

    // Runs the work as one pass: `mutex` held, the per-pass record cleared before and after, a
    // failure logged. Thread interruption passes.
    template <class Work>
    void runPass(const KoviUtils::CodeLocation& at, Work&& work);
    // updatePathWithCallback, also for the updater's own use.
    void updateWithHandler(const KoviUtils::UnixPath& path, int bits, const EntryGoneHandler& onGone);
    void updatePathImpl(const KoviUtils::UnixPath& path, int bits);
    void readEntry(const boost::shared_ptr<Storage>& storage, const KoviUtils::UnixPath& path);
    // Lists queued folders until the queue is empty, or until `limit` paths were taken (0: no
    // limit), acting as the updater's user.
    void updateThreadImpl(Fifo& queue, unsigned limit);
    // A worker's body.
    void updateThread(Fifo& queue);
    // Lists the queued folders on up to maxThreads workers and waits for them.
    void runWorkers(Fifo& queue);
    void listFolder(const boost::shared_ptr<Storage>& storage, const KoviUtils::UnixPath& folder, Fifo& queue);
    // The States of a listed folder on both sides (either may be empty), so that its entries are
    // looked up by name rather than from the root.
    struct Folder {
        boost::shared_ptr<FileState> here;
        boost::shared_ptr<FileState> there;
    };
    // Writes one entry the storage shows into its File (found or made) and returns the File.
    // lookedAgain: the File found first had left the place meanwhile. readFrom: on the remote
    // side, the record mark taken before the reading began (File::remoteRecordMark); a File the
    // engine has recorded since is read again instead.
    boost::shared_ptr<File> updateEntry(const Storage::FileProps& props, const KoviUtils::UnixPath& path,
                                        const Folder* folder = nullptr, bool lookedAgain = false,
                                        std::optional<std::uint64_t> readFrom = std::nullopt);
    // Remote side: reads the entry at the path again, for a File whose remote State the engine
    // recorded after the reading that showed the entry (or left it out) began. Returns the File.
    boost::shared_ptr<File> readAgain(const boost::shared_ptr<File>& file, const KoviUtils::UnixPath& path,
                                      const Folder* folder);
    boost::shared_ptr<File> findFile(const Storage::FileProps& props, const KoviUtils::UnixPath& path,
                                     const Folder* folder) const;
    // Local side: the File was found for the path by a name that differs in letter case only,
    // and the disk still holds the File's own spelling, so the path is another local entry.
    bool localTwinOf(const boost::shared_ptr<File>& file, const KoviUtils::UnixPath& path) const;
    // Remote side: the File was found for a file entry by its place, and its remote State stands
    // there with another id than the entry's: the entry is another server entry. The File's own
    // counts as gone (reported to the handler), and its State leaves the place to the entry.
    // False where the File stays the entry's.
    bool leftForAnotherEntry(const boost::shared_ptr<File>& file, const Storage::FileProps& props,
                             const KoviUtils::UnixPath& path);
    // Remote side: the File takes a file entry's place, where another File's remote State stands
    // without content (the record of an upload of the engine's own whose copy is not there), or
    // with content under another id than the entry's (a file that left the name in a change the
    // list does not hold): that State counts as gone (reported to the handler) and leaves the
    // place to the entry.
    void freePlaceForEntry(const boost::shared_ptr<File>& file, const Storage::FileProps& props,
                           const KoviUtils::UnixPath& path);
    // Remote side: a folder entry found by its id comes to a name where another File's remote
    // State stands, whose File knows another id: that State leaves the tree without a deletion
    // mark, to be placed again where its entry is read (see settleDisplaced).
    void displaceForFolder(const boost::shared_ptr<File>& file, const Storage::FileProps& props,
                           const KoviUtils::UnixPath& path);
    bool isDisplaced(const boost::shared_ptr<FileState>& state) const;
    // A displaced State placed again (or reported gone): the other side's State gets back the
    // flags it had, unless it has moved since. Under the File's write lock.
    void endDisplacement(const boost::shared_ptr<FileState>& state);
    // Reports gone the displaced States that no read of the pass placed again.
    void settleDisplaced();
    // Local side: notes a path left out as such a twin (a file, or the folder whose entries are).
    void noteLeftOut(const KoviUtils::UnixPath& path);
    // Local side: reads the noted twins of a path that has gone, which are free to be taken up
    // now; they would otherwise wait for the next full scan.
    void readLeftOutTwins(const KoviUtils::UnixPath& gone);
    void entryGone(const KoviUtils::UnixPath& path);
    void reportGone(const boost::shared_ptr<FileState>& state);
    void clearUpdated();
    bool isUpdated(const KoviUtils::UnixPath& path, int bits) const;
    void markUpdated(const KoviUtils::UnixPath& path, int bits);
    void applyJournal(boost::shared_ptr<Journal> journal)
        requires std::same_as<Side, Remote>;

    // The user the workers act as: the constructing thread's.
    KoviUtils::ScopedHandle token_;
    // Guarded by mutex_.
    PathBits dirty_;
    // What the current pass has done per path; guarded by updatedMutex_.
    PathBits updated_;
    mutable boost::recursive_mutex updatedMutex_;
    const boost::shared_ptr<FileList> fileList_;
    mutable boost::recursive_mutex mutex_;
    // Swapped only by the holder of mutex_, and read by workers only while it is held for them.
    EntryGoneHandler onGone_;
    // Paths whose missing parent was read in the current outermost pass: one retry each, since a
    // parent that cannot be made would otherwise send the update round for ever. Guarded by
    // mutex_, like the nesting depth of passes that clears it.
    std::set<KoviUtils::UnixPath, PathOrder> retried_;
    unsigned passDepth_ = 0;
    // The paths of the last updateDirty whose work a failure ended (the entry, its listing or a
    // folder listed below it); guarded by mutex_.
    std::set<KoviUtils::UnixPath, PathOrder> unread_;
    // How many reads of any path (an entry or a listing) a failure has ended.
    std::atomic<std::uint64_t> readFailures_{0};
    // The local paths left out as letter-case twins since they were last read; guarded by
    // leftOutMutex_ (taken last: workers note twins while the pass holds `mutex`).
    std::set<KoviUtils::UnixPath, PathOrder> leftOut_;
    mutable boost::mutex leftOutMutex_;
    // The remote States displaced by a folder read in their place, until a read places
    // them again or the outermost pass ends; guarded by displacedMutex_ (taken last, like
    // leftOutMutex_).
    struct Displaced {
        boost::shared_ptr<FileState> state;
        // The other side's State as it was: unplacing this one made it read as moved.
        std::optional<KoviUtils::UnixPath> otherPlace;
        bool otherNameChanged = false;
        bool otherParentChanged = false;
    };
    std::vector<Displaced> displaced_;
    mutable boost::mutex displacedMutex_;
    std::atomic<std::uint64_t> rootReadFailures_{0};
};

extern template class StateUpdater<Local>;
extern template class StateUpdater<Remote>;

} // namespace Sync
