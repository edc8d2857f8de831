#pragma once
// One side of a synchronised File: what is known of the entry in the local tree or in the remote
// tree. The States of one side form a tree by name under the root File's State of that side.
// A State records the entry's name, place, times, size and attributes as last seen, and for the
// values that travel between the sides (name, parent, content, deletion) a changed flag: this side
// changed the value and the other side has not caught up yet.
//
// Known as Sync::File::State. A State lives inside its File (the File owns both of its States and
// a shared pointer to a State shares the File's ownership), so a State exists exactly as long as
// its File, and a weak reference to a State expires with the File.
//
// Locking: every accessor takes the owning File's lock (getters a read lock, setters a write lock,
// re-entrant per thread); operations on the parent take the parent File's lock. Locks are taken
// child first, then parent, never the other way round while holding both. Every setter that can
// change what the File reports ends in File::reconcile, which keeps the changed flags paired and
// the dirty sets up to the root current.

#include <boost/function.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KoviCore/Storage/CompactString.h"
#include "KoviCore/Storage/FileLock.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

class File;
class Storage;
class ChildTable;

class FileState {
public:
    using Ptr = boost::shared_ptr<FileState>;
    using ConstPtr = boost::shared_ptr<const FileState>;
    using WeakPtr = boost::weak_ptr<FileState>;
    // A predicate on a State. Process-wide filters are identified by their address.
    using Filter = boost::function<bool(const Ptr&)>;
    using Set = std::set<Ptr>;

    // Flags of collect.
    enum CollectFlags : int { CollectAncestors = 1, CollectChildren = 2, CollectSelf = 4 };

    // The values of a State that the state files keep, exactly as stored (own hidden and system
    // flags, the raw want-cached setting). Name and parent are kept as the path.
    struct Record {
        bool nameChanged = false;
        bool parentChanged = false;
        KoviUtils::Timestamp modified;
        bool modifiedChanged = false;
        KoviUtils::Timestamp deleted;
        bool deletedChanged = false;
        KoviUtils::Timestamp created;
        KoviUtils::Timestamp moved;
        std::uint64_t size = 0;
        boost::logic::tribool wantsCached = boost::logic::indeterminate;
        bool serverReadOnly = false;
        bool immutable = false;
        bool readOnly = false;
        bool hidden = false;
        bool archive = false;
        bool system = false;
        bool excluded = false;
    };

    FileState(const FileState&) = delete;
    FileState& operator=(const FileState&) = delete;
    ~FileState();

    // --- References ---

    // The owning File; never empty while the State is reachable.
    boost::shared_ptr<File> file() const;
    // This side's storage (the file list's local or remote storage); empty when gone.
    boost::shared_ptr<Storage> storage() const;
    // A shared pointer to this State (sharing the File's ownership).
    Ptr self() const;
    // The other State of the same File.
    Ptr other() const;
    // The root File's State of this side; empty when the file list is gone.
    Ptr rootState() const;
    bool isLocal() const;

    FileLock readLock() const;
    FileLock writeLock() const;

    // --- Derived values (read lock) ---

    bool isRoot() const;
    bool isDirectory() const;
    // Root: true. Otherwise a modified time, no deleted time, a name and a live parent.
    bool exists() const;
    bool isModified() const;
    bool isDeleted() const;
    bool isPathChanged() const;
    bool needsSync() const;
    // Dirty children, or a sync step needed and not excluded. No lock of its own.
    bool isDirty() const;
    // This State's linkRoot flag or any ancestor's.
    bool isLinkRoot() const;
    bool isImmutable() const;
    // The File's modify or path direction is a conflict.
    bool inConflict() const;

    // --- Tree ---

    std::wstring name() const;
    // Root: the empty path; otherwise the parent's path and the name. NoParent for a non-root
    // State without a live parent.
    KoviUtils::UnixPath path() const;
    // The path while the State stands in its side's tree (a name, and live parents up to the
    // root); none for the root and for a State that has left the tree.
    std::optional<KoviUtils::UnixPath> placedPath() const;
    // NoParent when there is none.
    Ptr parent() const;
    // The live child of that name (letter case ignored); NotExists otherwise.
    Ptr child(const std::wstring& name) const;
    // Follows the path's names from the start State; NotExists when one is missing.
    static Ptr findState(const KoviUtils::UnixPath& path, const Ptr& start);
    // findState without the error: empty when a name is missing (for lookups that often miss).
    static Ptr lookup(const KoviUtils::UnixPath& path, const Ptr& start);
    // The live children.
    std::vector<Ptr> children() const;
    // Adds each live child's File to the set.
    void childFiles(std::set<boost::shared_ptr<File>>& out) const;
    bool hasNoLiveChild() const;
    // Adds the States that satisfy the predicate: with CollectSelf this State (unless root); with
    // CollectAncestors the parent, and further ancestors when recursive (root left out); with
    // CollectChildren the live children, and below directories their descendants when recursive.
    void collect(const Filter& predicate, Set& out, int flags, bool recursive) const;
    // This State and its whole subtree.
    void collect(Set& out) const;

    // --- Values ---

    std::uint64_t size() const;
    void setSize(std::uint64_t size);
    KoviUtils::Timestamp created() const;
    // Also sets the modified time when there is none.
    void setCreated(const KoviUtils::Timestamp& time);
    KoviUtils::Timestamp modified() const;
    // Marks the content changed when the time differs or the State was deleted; undeletes.
    void setModified(const KoviUtils::Timestamp& time);
    // The modified time and the size of one content (and its creation time) in one step, as
    // setModified, setCreated and setSize in turn would leave them. The time and the size pair
    // the two sides' contents together: set one after the other, the first would show the File
    // changed on both sides (in conflict) until the second, to other threads and up the folder
    // tree, whose dirty marks would go there and back.
    void setContent(const KoviUtils::Timestamp& modified, std::uint64_t size);
    void setContent(const KoviUtils::Timestamp& modified, const KoviUtils::Timestamp& created, std::uint64_t size);
    // The content a transfer has just written to this side, from what it read of the other side:
    // as setContent, but no change of this side to carry back. The other side may have changed
    // again while the data travelled (within the same second, only its size tells); that change
    // then stays the other side's alone instead of reading as a change on both sides. A remote
    // State's record is marked on the File (File::remoteRecordedSince).
    void setTransferredContent(const KoviUtils::Timestamp& modified, const KoviUtils::Timestamp& created,
                               std::uint64_t size);
    KoviUtils::Timestamp moved() const;
    KoviUtils::Timestamp deleted() const;
    // A deleted State lets the other side pair with another File (match).
    void setDeleted(const KoviUtils::Timestamp& time);

    bool readOnly() const;
    void setReadOnly(bool value);
    bool archive() const;
    void setArchive(bool value);
    bool serverReadOnly() const;
    void setServerReadOnly(bool value);
    bool immutable() const;
    void setImmutable(bool value);
    // Hidden or system: this State's flag or any ancestor's.
    bool hidden() const;
    void setHidden(bool value);
    bool system() const;
    void setSystem(bool value);
    // The State's own flags, as stored.
    bool ownHidden() const;
    bool ownSystem() const;
    // The storage marks the entry as excluded.
    bool excluded() const;
    void setExcluded(bool value);
    // The State's own linkRoot flag (isLinkRoot inherits).
    bool linkRoot() const;
    void setLinkRoot(bool value);

    // The raw wish: indeterminate means inherit the file list's default.
    boost::logic::tribool wantsCached() const;
    bool wantsCachedEffective() const;
    bool inheritsWantsCached() const;
    // Unless root. Indeterminate is accepted for restoring saved state.
    void setWantsCached(boost::logic::tribool value);
    // True: inherit again (unless root or inside a folder pair); false does nothing.
    void setInheritWantsCached(bool value);

    // The changed flags. The setters store the flag only, without reconciling: they restore saved
    // state and serve the engine's steps, which reconcile the File afterwards.
    bool nameChanged() const;
    void setNameChanged(bool value);
    bool parentChanged() const;
    void setParentChanged(bool value);
    bool modifiedChanged() const;
    void setModifiedChanged(bool value);
    bool deletedChanged() const;
    void setDeletedChanged(bool value);
    // Stores the moved time only.
    void setMoved(const KoviUtils::Timestamp& time);

    // All stored values in one read; restore writes them back (no path change, no reconcile).
    Record record() const;
    void restore(const Record& record);

    // --- Storage presence, exclusion, work ---

    // Whether the entry is in this side's storage with the recorded size (not a placeholder).
    // Remembered until invalidateCached. Takes the File's read lock (EFile::Locked when it cannot)
    // and asks the storage under it.
    bool isCached() const;
    void invalidateCached();
    bool cacheMismatch() const;
    // The file list's rule, remembered until invalidateExclusion, combined with the File's
    // effective exclusion setting.
    bool isExcluded() const;
    void invalidateExclusion();
    bool needsPropagation() const;
    bool needsWork() const;
    bool needsCopy() const;

    // Process-wide filters, built once.
    static const Filter& cacheCandidate();
    static const Filter& transferCandidate();
    // A change of the State still to be carried over (needsSync), unless excluded.
    static const Filter& changeCandidate();
    static const Filter& needsWorkFilter();
    static const Filter& needsPropagationFilter();
    // A file whose cached copy is not wanted: in step, present, cached and not wanted in the
    // cache (the cache upkeep's candidates).
    static const Filter& evictionCandidate();
    // Moved, renamed or new on this side and not excluded: what the structure of the other side
    // has to follow.
    static const Filter& pathChangedFilter();
    // Deleted on this side, the deletion not carried over yet.
    static const Filter& deletedFilter();
    // A local file State in the tree without content (a placeholder: a download's unfinished
    // copy) whose remote State is not at the same path: no download will finish it.
    static const Filter& leftPlaceholder();

    // Content still to travel to the other side: a file of the transfer candidates.
    static const Filter& transferPending();
    // Any work of the engine pending for the State (a step to carry over or a cache to fill).
    static const Filter& updatePending();
    // An update the other side's storage has to receive: a change to carry over, or content.
    static const Filter& storageUpdatePending();

    // Hands the State to its side's filter cache.
    void notifyChanged();
    // Both empty, or both alive and of the same File.
    static bool sameFile(const WeakPtr& a, const WeakPtr& b);

    // --- Tree changes ---

    // Enters this State under its parent's name table (parent's write lock). NotDirectory under a
    // file, Exists when another live State has the name; a dead entry of the name is replaced.
    // With inherit the parent's want-cached wish is copied.
    void addToParent(bool inherit);
    // Takes this State out of the parent's name table and dirty set (parent's write lock).
    void removeFromParent(const Ptr& parent);
    // A new name under the same parent. A failure restores the old name and is raised.
    void rename(const std::wstring& name, const KoviUtils::Timestamp& time);
    // Moves the State to the path; the empty path takes it out of the tree. NotExists for a
    // missing parent, InvalidPath for a move into the State's own subtree; a failure restores the
    // old place and is raised.
    void path(const KoviUtils::UnixPath& newPath, const KoviUtils::Timestamp& time);
    // Detaches the subtree and makes this a non-existing State without parent.
    void reset();
    // Pairs a half-known File with the one that has the other side at the same path (join).
    bool match(bool flag);
    // Merges source B into target A (see File's pairing rules); false when they do not fit.
    static bool join(const Ptr& target, const Ptr& source);
    void init(const KoviUtils::Timestamp& modified, const KoviUtils::UnixPath& path,
              const KoviUtils::Timestamp& created, std::uint64_t size);

    // --- Dirty propagation ---

    // Run on the parent: brings the child's membership in the dirty set up to date and passes a
    // change of this State's dirtiness upward.
    void updateDirtyChild(const Ptr& child);
    // The parent re-evaluates this State.
    void propagateDirty();
    // Whether the child is in this State's dirty set (read lock).
    bool hasDirtyChild(const Ptr& child) const;

private:
    friend class File;
    friend class ChildTable;
    // The state files read and restore States in bulk.
    friend class StateFileAccess;
    explicit FileState(File& owner);

    // Unlocked parts; the caller holds the File's lock.
    Record recordUnlocked() const;
    bool existsUnlocked() const;
    bool needsSyncUnlocked() const;
    bool isRootUnlocked() const;
    Ptr liveParent() const;
    KoviUtils::UnixPath pathUnlocked() const;
    void setModifiedUnlocked(const KoviUtils::Timestamp& time);
    // setContent and setTransferredContent: the latter leaves no change of this side to carry.
    void setContentAndReconcile(const KoviUtils::Timestamp& modified, const KoviUtils::Timestamp& created,
                                std::uint64_t size, bool transferred);
    void setNameUnlocked(const std::wstring& name);
    void setParentUnlocked(const Ptr& parent);
    void resetValues();
    bool isSelfOrAncestorOf(const Ptr& state) const;
    void reconcileFile();
    // Records that a value of the local State was set, for the list's file-changed signal.
    void touched();
    std::uint64_t nameHash() const;

    File* file_;
    CompactString name_;
    WeakPtr parent_;
    KoviUtils::Timestamp modified_;
    KoviUtils::Timestamp deleted_;
    KoviUtils::Timestamp created_;
    KoviUtils::Timestamp moved_;
    std::uint64_t size_ = 0;
    // The name table and dirty set of a folder; made on the first child.
    std::unique_ptr<ChildTable> children_;

    // Written under the File's write lock only.
    bool nameChanged_ : 1 = false;
    bool parentChanged_ : 1 = false;
    bool modifiedChanged_ : 1 = false;
    bool deletedChanged_ : 1 = false;
    bool linkRoot_ : 1 = false;
    bool readOnly_ : 1 = false;
    bool hidden_ : 1 = false;
    bool archive_ : 1 = false;
    bool system_ : 1 = false;
    bool serverReadOnly_ : 1 = false;
    bool immutable_ : 1 = false;
    bool excluded_ : 1 = false;
    // tribool values: 0 false, 1 true, 2 indeterminate.
    std::uint8_t wantsCached_ = 2;
    // Remembered answers, filled in by readers under a read lock, hence atomic. The cache answer
    // keeps its value (0, 1, 2 unknown) in the low two bits and a count of invalidations above
    // them: a reader stores what it found only if no invalidation came while it looked, so that
    // an answer worked out just before a download finished is not remembered after it.
    mutable std::atomic<std::uint8_t> cached_{2};
    mutable std::atomic<std::uint8_t> exclusion_{2};
};

} // namespace Sync
