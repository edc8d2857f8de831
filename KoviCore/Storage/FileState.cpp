// A State's values, derived answers, storage presence, exclusion and work predicates. The tree
// operations are in FileStateTree.cpp.

#include "KoviCore/Storage/FileState.h"

#include "KoviCore/Storage/ChildTable.h"
#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileListHooks.h"
#include "KoviCore/Storage/StorageErrors.h"

#include <boost/thread/exceptions.hpp>

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

namespace {

// The remembered cache answer: its value, and one step of its invalidation count.
constexpr std::uint8_t CachedValueMask = 3;
// The count sits above the two value bits, so adding 4 raises it by one and leaves the value
// alone. The byte has room for 64 counts, after which it wraps to zero.
constexpr std::uint8_t CachedGeneration = 4;

std::uint8_t toByte(boost::logic::tribool value)
{
    // Indeterminate has to be tested first: a tribool in a plain condition is true only when it is
    // definitely true, so an inherited wish would otherwise be stored as 0, an explicit "no".
    return boost::logic::indeterminate(value) ? 2 : (value ? 1 : 0);
}

boost::logic::tribool fromByte(std::uint8_t value)
{
    return value == 2 ? boost::logic::tribool(boost::logic::indeterminate) : boost::logic::tribool(value == 1);
}

} // namespace

// Keeps the plain address only. The File may still be under construction here, and
// shared_from_this does not work before a shared pointer owns the File, so nothing in this
// constructor may ask for one.
FileState::FileState(File& owner) : file_(&owner) {}

// Defined here, not in the header, because destroying the unique_ptr to ChildTable needs the
// complete type and the header only declares its name.
FileState::~FileState() = default;

// --- References ---

boost::shared_ptr<File> FileState::file() const
{
    return file_->shared_from_this();
}

FileState::Ptr FileState::self() const
{
    // Shares the File's ownership: a State lives inside its File.
    return Ptr(file_->shared_from_this(), const_cast<FileState*>(this));
}

bool FileState::isLocal() const
{
    // The side is not stored anywhere: a State is local exactly when it sits at the address of its
    // File's local_ member.
    return this == &file_->local_;
}

FileState::Ptr FileState::other() const
{
    // The pointer shares the File's reference count while pointing at the other member, so holding
    // either State keeps the whole File, and with it both States, alive.
    return Ptr(file_->shared_from_this(), isLocal() ? &file_->remote_ : &file_->local_);
}

boost::shared_ptr<Storage> FileState::storage() const
{
    const auto list = file_->fileListHooks();
    if (!list)
        return {};
    return isLocal() ? list->localStorage() : list->remoteStorage();
}

FileState::Ptr FileState::rootState() const
{
    const auto list = file_->fileListHooks();
    if (!list)
        return {};
    const auto root = list->root();
    if (!root)
        return {};
    return isLocal() ? root->local() : root->remote();
}

FileLock FileState::readLock() const
{
    return file_->readLock();
}

FileLock FileState::writeLock() const
{
    return file_->writeLock();
}

// --- Derived values ---

bool FileState::isRootUnlocked() const
{
    return file_->root_;
}

FileState::Ptr FileState::liveParent() const
{
    return parent_.lock();
}

bool FileState::existsUnlocked() const
{
    if (isRootUnlocked())
        return true;
    // All four must hold. A State that has a name and a live parent but no modified time, such as
    // an unfinished placeholder, therefore stands in the tree without existing.
    return !modified_.isNull() && deleted_.isNull() && !name_.empty() && !parent_.expired();
}

bool FileState::needsSyncUnlocked() const
{
    if (isRootUnlocked())
        return false;
    const bool notDeleted = deleted_.isNull();
    // A deleted time silences the name, parent and content flags. With nameChanged_ set, deleted_
    // set and deletedChanged_ clear the answer is false: the deletion has already been carried
    // over and the old rename no longer matters.
    return ((nameChanged_ || parentChanged_) && notDeleted) || (modifiedChanged_ && notDeleted) || deletedChanged_;
}

bool FileState::isRoot() const
{
    return file_->root_;
}

bool FileState::isDirectory() const
{
    return file_->directory_;
}

bool FileState::exists() const
{
    auto lock = readLock();
    return existsUnlocked();
}

bool FileState::isModified() const
{
    auto lock = readLock();
    return modifiedChanged_ && deleted_.isNull();
}

bool FileState::isDeleted() const
{
    auto lock = readLock();
    return deletedChanged_;
}

bool FileState::isPathChanged() const
{
    auto lock = readLock();
    return (nameChanged_ || parentChanged_) && deleted_.isNull();
}

bool FileState::needsSync() const
{
    auto lock = readLock();
    return needsSyncUnlocked();
}

bool FileState::isDirty() const
{
    // Dirty children count first and regardless of this State's own exclusion, so an excluded
    // folder still reports dirty while something below it is. Exclusion only silences the State's
    // own pending change.
    if (children_ && children_->dirtyCount() != 0)
        return true;
    return needsSyncUnlocked() && !isExcluded();
}

bool FileState::isLinkRoot() const
{
    for (Ptr state = self(); state;) {
        // The lock lives for one round of the loop. The parent pointer is read under it, then it
        // is released before the next round locks the parent, so the climb itself holds one File
        // lock at a time.
        auto lock = state->readLock();
        if (state->linkRoot_)
            return true;
        state = state->liveParent();
    }
    return false;
}

bool FileState::isImmutable() const
{
    auto lock = readLock();
    return isRootUnlocked() || immutable_ || serverReadOnly_;
}

bool FileState::inConflict() const
{
    auto lock = readLock();
    return file_->modifySyncStateUnlocked() == CONFLICT || file_->pathSyncStateUnlocked() == CONFLICT;
}

// --- Values ---

std::wstring FileState::name() const
{
    auto lock = readLock();
    return name_.str();
}

std::uint64_t FileState::size() const
{
    auto lock = readLock();
    return size_;
}

void FileState::setSize(std::uint64_t size)
{
    auto lock = writeLock();
    touched();
    // Compared before the assignment, as afterwards the old size is gone. The remembered cache
    // answer depends on size_, because isCached compares it with the size found in the storage.
    const bool changed = size != size_;
    size_ = size;
    invalidateCached();
    // The size is part of what pairs the two States' contents.
    if (changed && file_)
        file_->reconcile();
}

Timestamp FileState::created() const
{
    auto lock = readLock();
    return created_;
}

void FileState::setCreated(const Timestamp& time)
{
    auto lock = writeLock();
    touched();
    created_ = time;
    // Without a modified time the creation time stands in for it. That goes through setModified,
    // which re-enters the write lock, marks the content changed and reconciles; when a modified
    // time is present, only created_ changes and nothing is reconciled.
    if (modified_.isNull())
        setModified(time);
}

Timestamp FileState::modified() const
{
    auto lock = readLock();
    return modified_;
}

void FileState::setModifiedUnlocked(const Timestamp& time)
{
    // Example: modified 100, deleted 200, and the call brings 100 again. The time is equal, so
    // this test marks nothing, but the deletion test below does, and the deletion is then cleared.
    // The same call on a State that was not deleted leaves modifiedChanged_ as it was. The
    // deletion test must stay ahead of the lines that clear deleted_.
    if (time != modified_) {
        modified_ = time;
        modifiedChanged_ = true;
    }
    // Content that reappears after a deletion has to travel again, whatever its time.
    if (!deleted_.isNull())
        modifiedChanged_ = true;
    if (created_.isNull())
        created_ = time;
    deleted_ = Timestamp();
    deletedChanged_ = false;
}

void FileState::setModified(const Timestamp& time)
{
    auto lock = writeLock();
    touched();
    setModifiedUnlocked(time);
    invalidateCached();
    file_->reconcile();
}

void FileState::setContent(const Timestamp& modified, std::uint64_t size)
{
    auto lock = writeLock();
    touched();
    size_ = size;
    setModifiedUnlocked(modified);
    invalidateCached();
    file_->reconcile();
}

void FileState::setContent(const Timestamp& modified, const Timestamp& created, std::uint64_t size)
{
    setContentAndReconcile(modified, created, size, false);
}

void FileState::setTransferredContent(const Timestamp& modified, const Timestamp& created, std::uint64_t size)
{
    setContentAndReconcile(modified, created, size, true);
}

void FileState::setContentAndReconcile(const Timestamp& modified, const Timestamp& created, std::uint64_t size,
                                       bool transferred)
{
    auto lock = writeLock();
    touched();
    size_ = size;
    setModifiedUnlocked(modified);
    // Set after setModifiedUnlocked, which fills an empty creation time with the modified time;
    // the value passed in has to win over that.
    created_ = created;
    // Content without a modified time takes its creation time instead: a null modified time with
    // creation time 50 leaves both at 50.
    if (modified_.isNull())
        setModifiedUnlocked(created);
    // Must follow both setModifiedUnlocked calls, since either may raise modifiedChanged_, and
    // come before the reconcile. Left raised, the flag would make freshly transferred content look
    // like a change of this side that has to travel back.
    if (transferred) {
        modifiedChanged_ = false;
        if (!isLocal())
            file_->noteRemoteRecordUnlocked();
    }
    invalidateCached();
    file_->reconcile();
}

Timestamp FileState::moved() const
{
    auto lock = readLock();
    return moved_;
}

Timestamp FileState::deleted() const
{
    auto lock = readLock();
    return deleted_;
}

void FileState::setDeleted(const Timestamp& time)
{
    auto lock = writeLock();
    touched();
    if (time != deleted_) {
        deleted_ = time;
        deletedChanged_ = true;
    }
    // Runs for any non-null time, even one equal to the stored time, with this File's write lock
    // still held and ahead of the reconcile.
    if (!deleted_.isNull())
        other()->match(true);
    invalidateCached();
    file_->reconcile();
}

// Serves the flags whose setter only stores. These setters neither reconcile nor drop a remembered
// answer, so a flag that feeds isExcluded or isCached does not belong here; hidden, system,
// excluded and linkRoot have setters of their own for that reason.
#define KOVI_STATE_FLAG(getter, setter, member)                                                                        \
    bool FileState::getter() const                                                                                     \
    {                                                                                                                  \
        auto lock = readLock();                                                                                        \
        return member;                                                                                                 \
    }                                                                                                                  \
    void FileState::setter(bool value)                                                                                 \
    {                                                                                                                  \
        auto lock = writeLock();                                                                                       \
        touched();                                                                                                     \
        member = value;                                                                                                \
    }

KOVI_STATE_FLAG(readOnly, setReadOnly, readOnly_)
KOVI_STATE_FLAG(archive, setArchive, archive_)
KOVI_STATE_FLAG(serverReadOnly, setServerReadOnly, serverReadOnly_)
KOVI_STATE_FLAG(immutable, setImmutable, immutable_)
KOVI_STATE_FLAG(nameChanged, setNameChanged, nameChanged_)
KOVI_STATE_FLAG(parentChanged, setParentChanged, parentChanged_)
KOVI_STATE_FLAG(modifiedChanged, setModifiedChanged, modifiedChanged_)
KOVI_STATE_FLAG(deletedChanged, setDeletedChanged, deletedChanged_)

#undef KOVI_STATE_FLAG

void FileState::setMoved(const Timestamp& time)
{
    auto lock = writeLock();
    touched();
    moved_ = time;
}

bool FileState::hidden() const
{
    for (Ptr state = self(); state;) {
        auto lock = state->readLock();
        if (state->hidden_)
            return true;
        state = state->liveParent();
    }
    return false;
}

bool FileState::system() const
{
    for (Ptr state = self(); state;) {
        auto lock = state->readLock();
        if (state->system_)
            return true;
        state = state->liveParent();
    }
    return false;
}

bool FileState::ownHidden() const
{
    auto lock = readLock();
    return hidden_;
}

bool FileState::ownSystem() const
{
    auto lock = readLock();
    return system_;
}

namespace {

// Exclusion below a folder inherits its hidden and system flags, so the remembered answers of the
// whole subtree go stale with the folder's flag. Run without the folder's lock held, so the
// subtree is locked child after child, never below a held parent.
void invalidateSubtreeExclusion(const FileState::Ptr& folder)
{
    if (folder->hasNoLiveChild())
        return;
    // Collected first and invalidated afterwards. The set holds shared pointers, so a File that
    // leaves the tree in between stays alive until its turn.
    FileState::Set below;
    folder->collect([](const FileState::Ptr&) { return true; }, below, FileState::CollectChildren, true);
    for (const auto& state : below)
        state->invalidateExclusion();
}

} // namespace

void FileState::setHidden(bool value)
{
    bool changed;
    {
        // The inner block ends this lock before the subtree is visited. Keeping it would mean
        // locking children below a held parent, against the child-first order, and could end in a
        // "locked" error against a thread climbing up.
        auto lock = writeLock();
        touched();
        changed = hidden_ != value;
        hidden_ = value;
        invalidateExclusion();
    }
    if (changed)
        invalidateSubtreeExclusion(self());
}

void FileState::setSystem(bool value)
{
    bool changed;
    {
        auto lock = writeLock();
        touched();
        changed = system_ != value;
        system_ = value;
        invalidateExclusion();
    }
    if (changed)
        invalidateSubtreeExclusion(self());
}

bool FileState::excluded() const
{
    auto lock = readLock();
    return excluded_;
}

void FileState::setExcluded(bool value)
{
    auto lock = writeLock();
    touched();
    excluded_ = value;
    invalidateExclusion();
}

bool FileState::linkRoot() const
{
    auto lock = readLock();
    return linkRoot_;
}

void FileState::setLinkRoot(bool value)
{
    auto lock = writeLock();
    touched();
    linkRoot_ = value;
    invalidateCached();
}

boost::logic::tribool FileState::wantsCached() const
{
    auto lock = readLock();
    return fromByte(wantsCached_);
}

bool FileState::wantsCachedEffective() const
{
    auto lock = readLock();
    if (isRootUnlocked())
        return false;
    // Everything in a folder pair stays in the local cache.
    if (isLinkRoot())
        return true;
    // Reached only outside a folder pair, so a stored "no" inside a pair has no effect. Here 0 and
    // 1 are the State's own wish and 2 falls through to the list's default; with the list gone the
    // answer is false.
    if (wantsCached_ != 2)
        return wantsCached_ == 1;
    const auto list = file_->fileListHooks();
    return list && list->cachedByDefault(self());
}

bool FileState::inheritsWantsCached() const
{
    auto lock = readLock();
    // Inside a folder pair the State's own wish is ignored by wantsCachedEffective, so it counts
    // as inheriting even when wantsCached_ holds 0 or 1.
    return isRootUnlocked() || wantsCached_ == 2 || isLinkRoot();
}

void FileState::setWantsCached(boost::logic::tribool value)
{
    auto lock = writeLock();
    touched();
    if (isRootUnlocked())
        return;
    wantsCached_ = toByte(value);
    invalidateCached();
}

void FileState::setInheritWantsCached(bool value)
{
    auto lock = writeLock();
    touched();
    if (!value || isRootUnlocked() || isLinkRoot())
        return;
    wantsCached_ = 2;
    invalidateCached();
}

FileState::Record FileState::record() const
{
    auto lock = readLock();
    return recordUnlocked();
}

FileState::Record FileState::recordUnlocked() const
{
    // The linkRoot flag and the two remembered answers are not part of a Record. A value added
    // here also needs its line in restore, or it is lost on the way back.
    Record r;
    r.nameChanged = nameChanged_;
    r.parentChanged = parentChanged_;
    r.modified = modified_;
    r.modifiedChanged = modifiedChanged_;
    r.deleted = deleted_;
    r.deletedChanged = deletedChanged_;
    r.created = created_;
    r.moved = moved_;
    r.size = size_;
    r.wantsCached = fromByte(wantsCached_);
    r.serverReadOnly = serverReadOnly_;
    r.immutable = immutable_;
    r.readOnly = readOnly_;
    r.hidden = hidden_;
    r.archive = archive_;
    r.system = system_;
    r.excluded = excluded_;
    return r;
}

void FileState::restore(const Record& r)
{
    auto lock = writeLock();
    nameChanged_ = r.nameChanged;
    parentChanged_ = r.parentChanged;
    modified_ = r.modified;
    modifiedChanged_ = r.modifiedChanged;
    deleted_ = r.deleted;
    deletedChanged_ = r.deletedChanged;
    created_ = r.created;
    moved_ = r.moved;
    size_ = r.size;
    wantsCached_ = toByte(r.wantsCached);
    serverReadOnly_ = r.serverReadOnly;
    immutable_ = r.immutable;
    readOnly_ = r.readOnly;
    hidden_ = r.hidden;
    archive_ = r.archive;
    system_ = r.system;
    excluded_ = r.excluded;
    // Size and exclusion flags may have changed, so both remembered answers go back to unknown.
    // The exclusion is reset directly because invalidateExclusion would also refresh the dirty
    // marks and pass them to the parent, and restore leaves such follow-up to its caller.
    invalidateCached();
    exclusion_ = 2;
}

// --- Storage presence, exclusion, work ---

bool FileState::isCached() const
{
    // Its own read lock: the drive's threads ask while other threads rename or resize the State.
    auto lock = readLock();
    if (isRootUnlocked() || name_.empty())
        return false;
    // Read before the storage is asked, so that the exchange below can tell whether an
    // invalidation came meanwhile. Example: 14 is count 3 with value unknown; a found copy would
    // store 13. If an invalidation made it 18 in the meantime, the exchange fails and the answer
    // serves this call only.
    std::uint8_t seen = cached_.load();
    std::uint8_t cached = seen & CachedValueMask;
    if (cached == 2) {
        try {
            const auto store = storage();
            if (!store)
                return false;
            const UnixPath at = path();
            if (!store->FileObjectExists(at)) {
                cached = 0;
            } else {
                try {
                    const Storage::FileProps props = store->GetFileProps(at);
                    // A placeholder or a differing size counts as not cached: with size_ 10, a
                    // full file of 10 bytes gives 1 and one of 9 bytes gives 0.
                    cached = !props.isPlaceholder() && props.size == size_ ? 1 : 0;
                } catch (const EStorage::NotExists&) {
                    // The entry can vanish between the existence question and this one. That is a
                    // definite "not there" and may be remembered, unlike the other errors below.
                    cached = 0;
                }
            }
            // Kept only when nothing invalidated the answer meanwhile.
            cached_.compare_exchange_strong(seen, static_cast<std::uint8_t>((seen & ~CachedValueMask) | cached));
        } catch (const boost::thread_interrupted&) {
            // Boost clears the interruption request when it throws this, so swallowing it with the
            // other errors would lose the request for good.
            throw;
        } catch (...) {
            // Not known this time; asked again next time.
            return false;
        }
    }
    return cached == 1;
}

void FileState::invalidateCached()
{
    std::uint8_t seen = cached_.load();
    // A failed exchange reloads seen, so the new count always builds on the latest byte and
    // concurrent invalidations each add their step. Example: 13 (count 3, cached) becomes 18
    // (count 4, unknown). At the top, 253 wraps to 2. No lock is needed.
    while (!cached_.compare_exchange_weak(
        seen, static_cast<std::uint8_t>(((seen & ~CachedValueMask) + CachedGeneration) | 2))) {
    }
}

bool FileState::cacheMismatch() const
{
    auto lock = readLock();
    // True in both directions: wanted but absent, or present but unwanted. A storage that cannot
    // be asked reads as absent. The root never mismatches, as both answers are false for it.
    return isCached() != wantsCachedEffective();
}

bool FileState::isExcluded() const
{
    try {
        // Taken inside the try block on purpose: a lock that runs out of time also ends in "not
        // excluded" rather than in an error for the caller.
        auto lock = readLock();
        if (isRootUnlocked())
            return false;
        std::uint8_t exclusion = exclusion_.load();
        if (exclusion == 2) {
            const auto list = file_->fileListHooks();
            const bool excluded = list ? list->isExcluded(self()) : bool(excluded_);
            exclusion = excluded ? 1 : 0;
            exclusion_.store(exclusion);
            // The File's combined mark is true when either side is known to be excluded; a side
            // whose answer is still unknown (2) counts as not excluded until it is asked.
            file_->excluded_.store(file_->local_.exclusion_.load() == 1 || file_->remote_.exclusion_.load() == 1);
        }
        // Asked on each call and not remembered with the rule's answer, so a changed setting needs
        // no invalidation here. A true setting excludes the State whatever the rule said;
        // otherwise the rule's answer stands.
        const boost::logic::tribool setting = file_->excludeOverride();
        if (boost::logic::indeterminate(setting))
            return exclusion == 1;
        return bool(setting) || exclusion == 1;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return false;
    }
}

void FileState::invalidateExclusion()
{
    auto lock = writeLock();
    // Forgotten before the dirty marks are refreshed, because isDirty asks isExcluded and would
    // otherwise work with the old answer. The parent is updated last, while this File's lock is
    // held, which is the child-first order.
    exclusion_.store(2);
    file_->refreshDirty();
    propagateDirty();
}

namespace {

// Whether the other side has the entry: a remote entry is had by the local side when its content
// is in the local cache; a local entry by the remote side when the remote State exists (asking
// the remote storage would be a server request under the File's lock).
bool otherHasIt(const FileState& state, const FileState& other)
{
    return state.isLocal() ? other.exists() : other.isCached();
}

} // namespace

bool FileState::needsPropagation() const
{
    auto lock = readLock();
    if (isRootUnlocked())
        return false;
    const Ptr o = other();
    const bool excluded = isExcluded();
    const bool otherWants = o->wantsCachedEffective();
    // Changed content that the other side wants is decided by exclusion alone, without finding out
    // whether the other side has the entry, which may need a storage query.
    if (modifiedChanged_ && deleted_.isNull() && otherWants)
        return !excluded;
    if (excluded)
        return false;
    const bool has = otherHasIt(*this, *o);
    const bool notDeleted = deleted_.isNull();
    // A rename or deletion only matters to a side that has the entry. Example: a remote file
    // deleted before it was ever cached locally has deletedChanged_ set but has is false, so there
    // is nothing to propagate, though needsWork still reports the pending flag.
    return ((nameChanged_ || parentChanged_) && notDeleted && has) || (deletedChanged_ && has)
        || (existsUnlocked() && otherWants && !has && !o->isDeleted());
}

bool FileState::needsWork() const
{
    auto lock = readLock();
    if (isRootUnlocked())
        return false;
    const Ptr o = other();
    // The storage may be asked only in the second half, and a pending change flag skips it. Unlike
    // needsPropagation, a flag counts here even when the other side lacks the entry.
    const bool work = needsSyncUnlocked() || (existsUnlocked() && o->wantsCachedEffective() && !otherHasIt(*this, *o));
    return work && !isExcluded();
}

bool FileState::needsCopy() const
{
    auto lock = readLock();
    if (isRootUnlocked() || isExcluded())
        return false;
    const Ptr o = other();
    // A deletion on the other side that is still to be carried over blocks the copy, which would
    // otherwise bring the deleted entry back.
    if (!o->wantsCachedEffective() || o->isDeleted())
        return false;
    return (modifiedChanged_ && deleted_.isNull()) || (existsUnlocked() && !otherHasIt(*this, *o));
}

const FileState::Filter& FileState::cacheCandidate()
{
    static const Filter filter = [](const Ptr& s) {
        auto lock = s->readLock();
        // Ordered by cost: isCached comes last because it may query the storage, and States that
        // fail the earlier tests never get that far. The lock is held throughout, so all tests see
        // the same values.
        return !s->isDirectory() && !s->needsSyncUnlocked() && s->existsUnlocked() && s->wantsCachedEffective()
            && !s->isCached();
    };
    return filter;
}

const FileState::Filter& FileState::transferCandidate()
{
    static const Filter filter = [](const Ptr& s) {
        auto lock = s->readLock();
        const bool notDeleted = s->deleted_.isNull();
        const bool pathChanged = (s->nameChanged_ || s->parentChanged_) && notDeleted;
        // A folder with a pending path change is left out until that change has been carried over;
        // a file qualifies either way. A new folder with both nameChanged_ and modifiedChanged_
        // set fails, and passes once the name and parent flags are clear.
        return s->modifiedChanged_ && notDeleted && !s->isExcluded() && s->existsUnlocked()
            && (!s->isDirectory() || !pathChanged);
    };
    return filter;
}

const FileState::Filter& FileState::evictionCandidate()
{
    static const Filter filter = [](const Ptr& s) {
        auto lock = s->readLock();
        return !s->isDirectory() && !s->needsSyncUnlocked() && s->existsUnlocked() && !s->wantsCachedEffective()
            && s->isCached();
    };
    return filter;
}

const FileState::Filter& FileState::changeCandidate()
{
    // Each of the two questions takes its own lock, so the State may change between them; the
    // answer is a hint to be checked again under a lock before acting on it.
    static const Filter filter = [](const Ptr& s) { return s->needsSync() && !s->isExcluded(); };
    return filter;
}

const FileState::Filter& FileState::needsWorkFilter()
{
    static const Filter filter = [](const Ptr& s) { return s->needsWork(); };
    return filter;
}

const FileState::Filter& FileState::needsPropagationFilter()
{
    static const Filter filter = [](const Ptr& s) { return s->needsPropagation(); };
    return filter;
}

const FileState::Filter& FileState::pathChangedFilter()
{
    static const Filter filter = [](const Ptr& s) { return s->isPathChanged() && !s->isExcluded(); };
    return filter;
}

const FileState::Filter& FileState::deletedFilter()
{
    static const Filter filter = [](const Ptr& s) { return s->isDeleted(); };
    return filter;
}

const FileState::Filter& FileState::leftPlaceholder()
{
    static const Filter filter = [](const Ptr& s) {
        auto lock = s->readLock();
        if (!s->isLocal() || s->isRootUnlocked() || s->isDirectory() || !s->modified_.isNull()
            || !s->deleted_.isNull() || !s->liveParent())
            return false;
        const Ptr remote = s->other();
        if (!remote->exists())
            return true;
        try {
            // A remote State that exists but was moved or renamed has a different path, and then
            // the placeholder counts as left behind.
            return !(remote->path() == s->pathUnlocked());
        } catch (const EFile::NoParent&) {
            // One of the two paths could not be built because a parent is gone, so they cannot be
            // the same place.
            return true;
        }
    };
    return filter;
}

void FileState::touched()
{
    // The setters here call this even when the value stays the same; restore does not. Relaxed
    // order suffices for a mere mark, as the values themselves are guarded by the File's lock.
    if (isLocal())
        file_->localTouched_.store(true, std::memory_order_relaxed);
}

const FileState::Filter& FileState::transferPending()
{
    static const Filter filter = [](const Ptr& s) { return !s->isDirectory() && transferCandidate()(s); };
    return filter;
}

const FileState::Filter& FileState::updatePending()
{
    // The same test as needsWorkFilter but a separate object: filters are told apart by address,
    // so the two must not be merged.
    static const Filter filter = [](const Ptr& s) { return s->needsWork(); };
    return filter;
}

const FileState::Filter& FileState::storageUpdatePending()
{
    // The second test adds content the other side does not want cached, which needsPropagation
    // passes over when no other change is pending.
    static const Filter filter = [](const Ptr& s) { return s->needsPropagation() || transferPending()(s); };
    return filter;
}

void FileState::notifyChanged()
{
    if (const auto list = file_->fileListHooks())
        list->updateFilterCache(self());
}

bool FileState::sameFile(const WeakPtr& a, const WeakPtr& b)
{
    // Both are made strong before comparing, so neither File can go away in between. The owning
    // Files are compared, so the local and the remote State of one File count as the same.
    const Ptr x = a.lock();
    const Ptr y = b.lock();
    if (!x || !y)
        return !x && !y;
    return x->file_ == y->file_;
}

std::uint64_t FileState::nameHash() const
{
    // Uses the name table's own key function, so the hash agrees with the keys of that table.
    // Reads name_ without locking; the caller holds the File's lock.
    return ChildTable::keyOf(name_);
}

} // namespace Sync
