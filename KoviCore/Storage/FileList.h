#pragma once
// The index of every synchronised entry of one user's session: the root File (top of both the
// local and the remote tree), every other File by 64-bit reference (the number clients hold for
// a file) and by id (the server's name of the entry across sessions), the exclusion rules, the
// default caching policy and one filter cache per side.
//
// Locking. One reader/writer lock guards the list; it is recursive in both modes, and a writer
// may also read. Every wait for it ends after the lock wait (10 s) with EFileList::Locked: the
// list's lock and the Files' locks are taken in both orders by different threads, and a bounded
// wait turns such a crossing into an error on one side instead of a deadlock. A thread that
// holds only a read lock and asks for the write lock is refused at once (the same error).
//
// References are handed out by a counter that only grows, so a client holding the reference of
// a File that has gone never reaches a different File with it during this run.

#include <functional>
#include <boost/enable_shared_from_this.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KoviCore/Storage/ExclusionPatterns.h"
#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileListErrors.h"
#include "KoviCore/Storage/FileListHooks.h"
#include "KoviCore/Storage/FileState.h"
#include "KoviCore/Storage/FilterCache.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/SharedRecursiveMutex.h"

namespace Sync {

// The user's "CacheDefault" setting: what a State without a wish of its own does.
enum CacheDefaultSetting : std::uint32_t {
    CACHEDEFAULT_NOCACHE = 0,
    CACHEDEFAULT_CACHEALL = 1,
    // Cached when its size is at most the cache default limit.
    CACHEDEFAULT_CACHELIMIT = 2,
};

class FileList : public FileListHooks, public boost::enable_shared_from_this<FileList> {
public:
    using FilePtr = boost::shared_ptr<File>;
    using StatePtr = FileState::Ptr;
    using Filter = FileState::Filter;
    using FilterCache = BasicFilterCache<FileState, Filter>;
    using ReadLock = boost::shared_lock<KoviUtils::shared_recursive_mutex>;
    using WriteLock = boost::unique_lock<KoviUtils::shared_recursive_mutex>;
    using Members = std::set<FilePtr>;

    static constexpr std::chrono::milliseconds DefaultLockWait{10000};
    static constexpr std::uint64_t DefaultCacheLimit = 0xF00000;

    // Used by the state files while one save or load runs (defined with them).
    struct SaveIdMap;
    struct LoadIdMap;

    // A new list with its root File attached to both storages.
    static boost::shared_ptr<FileList> New(const boost::shared_ptr<Storage>& localStorage,
                                           const boost::shared_ptr<Storage>& remoteStorage);

    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;
    ~FileList() override;

    // --- Lookup ---

    // Set at creation, never changes; not a member and in neither index.
    FilePtr root() const override { return root_; }
    // 0 is the root. EFile::NotExists (no File attached) for an unknown reference.
    FilePtr findRef(std::int64_t reference) const;
    // EFile::NotExists for an unknown id; the empty id is never found.
    FilePtr findId(const std::wstring& id) const;
    // The same without the error: empty for an unknown id.
    FilePtr lookupId(const std::wstring& id) const;
    // The places where a create is writing a File's server copy, while it runs: until the
    // create's reply names the copy, a listing that meets it knows it by its place alone.
    // Names compare in any letter case, as the server's do. Each is ended by the create that
    // began it; a place ended by another File's create stays. The create names the time and size
    // it stamps on its copy, where it knows them.
    void beginCreate(const FilePtr& file, const KoviUtils::UnixPath& place,
                     const KoviUtils::Timestamp& modified = KoviUtils::Timestamp(), std::uint64_t size = 0);
    void endCreate(const FilePtr& file, const KoviUtils::UnixPath& place);
    // The File whose create writes at the place; empty when none does.
    FilePtr creatingAt(const KoviUtils::UnixPath& place) const;
    // Whether an entry with these times (null: none, an unfinished file) and, where known, this
    // size can be the copy of the create at the place: an entry with times other than those the
    // create stamps is another client's file, never the create's copy.
    bool mayBeCreatesCopy(const KoviUtils::UnixPath& place, const KoviUtils::Timestamp& modified,
                          std::optional<std::uint64_t> size) const;
    // The ids of the engine's own unfinished copies that a File gave up for another entry at the
    // copy's place (another client's file there, or the File's own new upload) before the journal
    // told where the copy went: the journal's move of the copy then finds it by the id, for the
    // engine to remove (see UnfinishedUpload.h). Kept while the list lives; each is taken once.
    void noteCopyGivenUp(const std::wstring& id);
    bool takeCopyGivenUp(const std::wstring& id);
    std::vector<std::wstring> copiesGivenUp() const;
    // The places where a File gave up its record of an unfinished copy of its own, whose id it
    // never learned, for an entry the journal named while nothing stood at the place: the copy may
    // have been a later attempt's, which another client moved away before the journal told it.
    // The journal's move of a file without times away from such a place then names the copy, for
    // the engine to remove. Names compare in any letter case. Kept while the list lives; each is
    // taken once.
    void noteUnknownCopyGivenUp(const KoviUtils::UnixPath& place);
    bool takeUnknownCopyGivenUp(const KoviUtils::UnixPath& place);
    std::vector<KoviUtils::UnixPath> unknownCopiesGivenUp() const;
    // The Files whose deletion of their server entry failed other than by a refusal the deletion
    // handles (a time-out, a dropped connection): the server may have deleted the entry all the
    // same, while the File still records it. The deletion pass settles each (see
    // Actions::settleDeletionInDoubt). Kept in memory only; each is taken once.
    void noteDeletionInDoubt(const FilePtr& file);
    bool takeDeletionInDoubt(const FilePtr& file);
    std::vector<FilePtr> deletionsInDoubt() const;

    // Empty once the storage is gone.
    boost::shared_ptr<Storage> localStorage() const override { return localStorage_.lock(); }
    boost::shared_ptr<Storage> remoteStorage() const override { return remoteStorage_.lock(); }
    template <class Side>
    boost::shared_ptr<Storage> storage() const;

    // A copy of the membership set (every File but the root).
    Members members() const;
    std::size_t size() const;
    // The members with their path on one side, parents before their children (paths compared
    // name by name). Files whose State of that side is not in the tree are left out; a File
    // whose lock cannot be had raises EFile::Locked.
    template <class Side>
    std::vector<std::pair<KoviUtils::UnixPath, FilePtr>> membersInPathOrder() const;

    // --- Changes ---

    // Enters the File: a member, under its id (a different member with the same id is dropped:
    // it leaves the list and its trees), and under its reference, which it is given when it has
    // none. A File that already carries a reference keeps it, and the counter moves past it; a
    // reference held by another member is not taken over, the File gets a new one. The root is
    // never entered. On failure the File is taken out again and the error passes on.
    void add(const FilePtr& file) override;
    // The same, the File first given the reference (0: the one it carries, or a new one). For
    // restoring saved Files.
    void add(const FilePtr& file, std::int64_t reference);
    // Takes the File out of the membership set and both indexes. The File keeps its reference.
    // Missing entries are no error; an empty pointer does nothing.
    void remove(const FilePtr& file) override;
    // Detaches the root (and so the whole tree below it), then empties the membership set, both
    // indexes and both filter caches. The reference counter keeps its value.
    void clear();
    // Drops every member of which neither State exists, taking no list lock of its own while it
    // drops. A File that cannot be dropped now (its lock is busy) is logged and stays for the
    // next pass. A File whose local State is a placeholder still in the tree
    // (FileState::leftPlaceholder) stays too: the file is on the disk, and the synchronisation
    // pass that removes it drops the File then.
    void purge();

    // The reference the next File without one gets, at least. Never decreases.
    std::int64_t nextReference() const;
    // Makes every later reference greater than the given one.
    void raiseReferencesPast(std::int64_t reference);

    // --- Side-selected creation and lookup ---

    // The two times of a new entry, each of its own type, so that one cannot be passed in the
    // other's place.
    struct Modified {
        explicit Modified(const KoviUtils::Timestamp& time) : time(time) {}
        KoviUtils::Timestamp time;
    };
    struct Created {
        explicit Created(const KoviUtils::Timestamp& time) : time(time) {}
        KoviUtils::Timestamp time;
    };

    // A new File for an entry newly found on one side: the id and directory flag, its State of
    // that side placed at the path with the times and size; entered in the list.
    template <class Side>
    FilePtr add(const std::wstring& id, bool directory, const KoviUtils::UnixPath& path, const Modified& modified,
                const Created& created, std::uint64_t size);
    // A new File for an entry known from the record another File's State of that side kept of
    // it, once that File took another entry in its place: the State placed at the path with the
    // record's times, size and flags; entered in the list.
    template <class Side>
    FilePtr addFromRecord(const std::wstring& id, const KoviUtils::UnixPath& path, const FileState::Record& values);
    // The side's State at the path, from the root; empty when an element is missing.
    template <class Side>
    StatePtr findState(const KoviUtils::UnixPath& path) const;

    // --- Locks ---

    ReadLock readLock() const;
    WriteLock writeLock();
    std::chrono::milliseconds lockWait() const { return std::chrono::milliseconds(lockWaitMs_.load()); }
    // Tests shorten the wait.
    void setLockWait(std::chrono::milliseconds wait) { lockWaitMs_.store(wait.count()); }

    // --- Exclusion ---

    // Adds the white-space separated words as whole-name, case-insensitive patterns. A word that
    // is not a valid expression is logged and skipped, the others still apply.
    void setExcluded(const std::wstring& patterns);
    bool matchesExcluded(const std::wstring& name) const;
    // The list's rule for a State: hidden or system (itself or an ancestor) while such entries
    // are excluded, marked excluded by its storage, or a name that matches a pattern.
    bool isExcluded(const StatePtr& state) override;
    bool excludeHidden() const { return excludeHidden_.load(); }
    void setExcludeHidden(bool value) { excludeHidden_.store(value); }
    bool excludeSystem() const { return excludeSystem_.load(); }
    void setExcludeSystem(bool value) { excludeSystem_.store(value); }
    // The list's own three-valued exclusion setting; indeterminate normally. While it is true,
    // every File is excluded except those whose own setting is false.
    boost::logic::tribool excludeOverride() const override;
    void setExcludeOverride(boost::logic::tribool value);

    // --- Default caching ---

    std::uint32_t cacheDefault() const { return cacheDefault_.load(); }
    std::uint64_t cacheDefaultLimit() const { return cacheDefaultLimit_.load(); }
    // A change of either resets both filter caches, whose selections depend on the default.
    void setCacheDefault(std::uint32_t value);
    void setCacheDefaultLimit(std::uint64_t value);
    // For a State without a wish of its own: everything, nothing, or what fits the limit. Under
    // the limit setting, the size that counts is the other State's when that one exists and
    // needs sync while this one does not (the content about to arrive), else this State's; a
    // State that does not exist is not cached.
    bool cachedByDefault(const StatePtr& state) override;

    // --- Filter caches ---

    // The side's current cache. Callers work on the copy they get; a reset swaps in a new one.
    template <class Side>
    boost::shared_ptr<FilterCache> filterCache() const;
    boost::shared_ptr<FilterCache> filterCache(const FileState& state) const;
    void resetFilterCaches();
    // Whether either side's current cache keeps a selection.
    bool filterCachesHoldAny() const;
    // Puts the File of every State of the side that satisfies the filter into the set (emptied
    // first unless appending). Files that have left the list meanwhile are left out.
    template <class Side>
    void collect(const Filter& filter, Members& out, bool append = false) const;
    // The summed size of the side's States that satisfy the filter.
    template <class Side>
    std::uint64_t total(const Filter& filter) const;

    // --- Signals ---

    // A File's dirtiness changed (its File::isDirty answer); sent on the thread that changed it,
    // with the File's lock held. Handlers must not wait for other Files' locks.
    boost::signals2::signal<void(const FilePtr&)> dirtyChanged;
    void notifyDirtyChanged(const FilePtr& file) override;
    // A value of a File's local State was set (its place, times, size, flags, cache wish), sent
    // once after the thread's last write release of the File, with no File lock held. Restoring
    // saved state sends nothing.
    boost::signals2::signal<void(const FilePtr&)> fileChanged;
    void notifyLocalStateChanged(const FilePtr& file) override;

    // The State changed or left its tree: its side's current filter cache follows.
    void updateFilterCache(const StatePtr& state) override;
    void removeFromFilterCache(const StatePtr& state) override;

    // --- State files (defined with the state file format) ---

    // Writes "state.local" and "state.remote" (given as full paths) under the write lock.
    // beforePlacing runs once both are written, before they replace the current pair: every
    // State they hold was taken before it, so what it makes durable is durable before any of
    // them is the state a restart loads. A failure there leaves the current pair in place.
    void save(const KoviUtils::WindowsPath& localFile, const KoviUtils::WindowsPath& remoteFile,
              const std::function<void()>& beforePlacing = {});
    // Reads both files into the list; missing files read as empty, damaged records are skipped.
    // Runs as a load (see loading).
    void load(const KoviUtils::WindowsPath& localFile, const KoviUtils::WindowsPath& remoteFile);

    // A load of saved state into the list, from the clearing before it to its end, and the
    // reports of changes that threads enter on their own (a folder pair's watcher) exclude each
    // other: a report waits while a load runs, and a load begins once the reports under way have
    // ended. A report's States, placed among the records, took the places the load then met: a
    // record was skipped ("found where it wasnt expected") and its File's history lost, and the
    // two threads, each holding what the other waited for, stood still for the lock wait. What
    // changed meanwhile is entered once the load has ended (the local scan after a load reads
    // the whole side again anyway). Loads nest; neither is for a thread inside the other.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : list_(std::exchange(other.list_, nullptr)), load_(other.load_) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class FileList;
        Turn(FileList& list, bool load);

        FileList* list_ = nullptr;
        bool load_ = false;
    };
    using Loading = Turn;
    using Report = Turn;
    Loading loading() { return Turn(*this, true); }
    Report report() { return Turn(*this, false); }

private:
    FileList(const boost::shared_ptr<Storage>& localStorage, const boost::shared_ptr<Storage>& remoteStorage);

    // The members as they are now; walks over every member run on a copy, so that a File busy
    // with another thread holds up the walk but not the list.
    std::vector<FilePtr> snapshot() const;
    // With the lock held: whether the File is a member; add or remove the membership (the last
    // member takes the place of a removed one).
    bool isMember(const File& file) const;
    void addMember(const FilePtr& file);
    bool removeMember(const FilePtr& file);
    // purge for a caller that holds the write lock: asks the members in place, on several
    // threads, and drops until no member is left that neither side holds.
    void purgeHeld();
    // Makes room in the indexes for this many more Files (write lock held), so that a load does
    // not rebuild them again and again as they grow.
    void reserveMore(std::size_t files);

    // The id index keeps each id in the narrow form the File keeps it in, with its hash, so that
    // neither a rehash nor a look-up passing other entries reads those entries' ids, which lie
    // elsewhere in memory. It is asked with wide text.
    struct IdKey {
        explicit IdKey(CompactString text);
        CompactString id;
        std::size_t hash;
    };
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::wstring_view id) const noexcept;
        std::size_t operator()(const std::wstring& id) const noexcept { return (*this)(std::wstring_view(id)); }
        std::size_t operator()(const IdKey& key) const noexcept { return key.hash; }
        std::size_t operator()(const CompactString& id) const noexcept;
    };
    struct IdEqual {
        using is_transparent = void;
        bool operator()(const IdKey& a, const IdKey& b) const noexcept { return a.hash == b.hash && a.id == b.id; }
        bool operator()(const IdKey& a, std::wstring_view b) const noexcept { return a.id == b; }
        bool operator()(std::wstring_view a, const IdKey& b) const noexcept { return b.id == a; }
        bool operator()(const IdKey& a, const std::wstring& b) const noexcept { return a.id == b; }
        bool operator()(const std::wstring& a, const IdKey& b) const noexcept { return b.id == a; }
    };

    // With the write lock held.
    std::int64_t nextRef();
    void moveCounterPast(std::int64_t reference);
    void enter(const FilePtr& file);
    void eraseFromIdIndex(const FilePtr& file);

    boost::weak_ptr<Storage> localStorage_;
    boost::weak_ptr<Storage> remoteStorage_;
    FilePtr root_;
    // The indexes hold every File of a user: an array and hash tables, so that entering a File
    // costs a few memory accesses rather than a walk down a tree of a million nodes.
    // Every File but the root, each knowing its index (File::listIndex_).
    std::vector<FilePtr> members_;
    std::unordered_map<std::int64_t, FilePtr> byReference_;
    std::int64_t nextReference_ = 1;
    std::unordered_map<IdKey, FilePtr, IdHash, IdEqual> byId_;
    mutable KoviUtils::shared_recursive_mutex mutex_;
    // A lock of its own: the listings ask while they hold other Files' locks.
    struct Creating {
        boost::weak_ptr<File> file;
        KoviUtils::Timestamp modified;
        std::uint64_t size = 0;
    };
    std::map<std::wstring, Creating, iless> creating_;
    mutable std::mutex creatingMutex_;
    std::set<std::wstring> copiesGivenUp_;
    std::set<std::wstring, iless> unknownCopiesGivenUp_;
    mutable std::mutex copiesGivenUpMutex_;
    std::set<FilePtr> deletionsInDoubt_;
    mutable std::mutex deletionsInDoubtMutex_;
    // The loads and the reports under way (see Loading).
    int loads_ = 0;
    int reports_ = 0;
    std::mutex loadsMutex_;
    std::condition_variable loadsChanged_;
    std::atomic<std::int64_t> lockWaitMs_{DefaultLockWait.count()};
    // The patterns have a lock of their own: every exclusion check reads them.
    ExclusionPatterns patterns_;
    mutable std::shared_mutex patternsMutex_;
    std::atomic<bool> hasPatterns_{false};
    std::atomic<bool> excludeHidden_{true};
    std::atomic<bool> excludeSystem_{true};
    // tribool values: 0 false, 1 true, 2 indeterminate.
    std::atomic<std::uint8_t> excludeOverride_{2};
    std::atomic<std::uint32_t> cacheDefault_{CACHEDEFAULT_NOCACHE};
    std::atomic<std::uint64_t> cacheDefaultLimit_{DefaultCacheLimit};
    // Each guards only the copying and swapping of its side's cache pointer.
    mutable boost::recursive_mutex localCacheMutex_;
    boost::shared_ptr<FilterCache> localCache_;
    mutable boost::recursive_mutex remoteCacheMutex_;
    boost::shared_ptr<FilterCache> remoteCache_;
};

// Storage paths compared name by name: a folder comes directly before everything below it, and
// its whole subtree before a sibling whose name extends the folder's name ("a", "a/b", "a b").
struct PathOrder {
    bool operator()(const KoviUtils::UnixPath& a, const KoviUtils::UnixPath& b) const;
};

// Files keyed by their path on one side.
using FilesByPath = std::map<KoviUtils::UnixPath, boost::shared_ptr<File>, PathOrder>;

// The Files by the path of their State on the side, in PathOrder. A File whose State has no place
// in the side's tree, or cannot be read now (an EFile error), is left out; of two Files with one
// path, the one met later stays.
template <class Side>
FilesByPath sortByPath(const std::set<boost::shared_ptr<File>>& files);

template <>
boost::shared_ptr<Storage> FileList::storage<Local>() const;
template <>
boost::shared_ptr<Storage> FileList::storage<Remote>() const;
template <>
boost::shared_ptr<FileList::FilterCache> FileList::filterCache<Local>() const;
template <>
boost::shared_ptr<FileList::FilterCache> FileList::filterCache<Remote>() const;

} // namespace Sync
