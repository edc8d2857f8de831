// A State's place in its side's tree: lookups, joining and leaving the tree, renames and moves,
// resetting, pairing two half-known Files, and keeping the dirty sets current up to the root.

#include "KoviCore/Storage/ChildTable.h"
#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileListHooks.h"
#include "KoviCore/Storage/FileState.h"
#include "KoviCore/Storage/UnfinishedUpload.h"

#include <algorithm>
#include <optional>

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

// --- Lookups ---

UnixPath FileState::path() const
{
    // One lock at a time, from this State upward: no parent is ever locked above a held child
    // for longer than it takes to read its name and parent.
    std::vector<std::wstring> names;
    for (Ptr state = self();;) {
        auto lock = state->readLock();
        if (state->isRootUnlocked())
            break;
        Ptr parent = state->liveParent();
        if (!parent)
            KOVI_THROW(EFile::NoParent(state->file()));
        names.push_back(state->name_.str());
        state = std::move(parent);
    }
    UnixPath result;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        result /= *name;
    return result;
}

std::optional<UnixPath> FileState::placedPath() const
{
    auto lock = readLock();
    if (name_.str().empty())
        return std::nullopt;
    try {
        return path();
    } catch (const EFile::NoParent&) {
        return std::nullopt;
    }
}

UnixPath FileState::pathUnlocked() const
{
    return path();
}

FileState::Ptr FileState::parent() const
{
    auto lock = readLock();
    Ptr parent = liveParent();
    if (!parent)
        KOVI_THROW(EFile::NoParent(file()));
    return parent;
}

FileState::Ptr FileState::child(const std::wstring& name) const
{
    auto lock = readLock();
    // A dead entry is left for the next writer of this table: erasing here, under a read lock,
    // would race with other readers.
    Ptr found = children_ ? children_->find(name) : Ptr();
    if (!found)
        KOVI_THROW(EFile::NotExists(file()));
    return found;
}

FileState::Ptr FileState::findState(const UnixPath& path, const Ptr& start)
{
    if (!start)
        KOVI_THROW(EFile::NotExists());
    Ptr state = start;
    for (const std::wstring& name : path.elements())
        state = state->child(name);
    return state;
}

FileState::Ptr FileState::lookup(const UnixPath& path, const Ptr& start)
{
    Ptr state = start;
    for (const std::wstring& name : path.elements()) {
        if (!state)
            break;
        auto lock = state->readLock();
        state = state->children_ ? state->children_->find(name) : Ptr();
    }
    return state;
}

std::vector<FileState::Ptr> FileState::children() const
{
    auto lock = readLock();
    std::vector<Ptr> result;
    if (children_) {
        for (auto& entry : children_->live())
            result.push_back(std::move(entry.first));
    }
    return result;
}

void FileState::childFiles(std::set<boost::shared_ptr<File>>& out) const
{
    for (const Ptr& child : children())
        out.insert(child->file());
}

bool FileState::hasNoLiveChild() const
{
    auto lock = readLock();
    return !children_ || !children_->hasLive();
}

void FileState::collect(const Filter& predicate, Set& out, int flags, bool recursive) const
{
    const Ptr me = self();
    if ((flags & CollectSelf) && !isRoot() && predicate(me))
        out.insert(me);
    if (flags & CollectAncestors) {
        Ptr up;
        {
            auto lock = readLock();
            up = liveParent();
        }
        while (up && !up->isRoot()) {
            if (predicate(up))
                out.insert(up);
            if (!recursive)
                break;
            auto lock = up->readLock();
            up = up->liveParent();
        }
    }
    if (flags & CollectChildren) {
        // Each folder's children are copied under its lock and looked at without it, so no child
        // is locked below a held parent.
        std::vector<Ptr> pending = children();
        while (!pending.empty()) {
            const Ptr state = std::move(pending.back());
            pending.pop_back();
            if (predicate(state))
                out.insert(state);
            if (recursive && state->isDirectory()) {
                std::vector<Ptr> below = state->children();
                pending.insert(pending.end(), below.begin(), below.end());
            }
        }
    }
}

void FileState::collect(Set& out) const
{
    collect([](const Ptr&) { return true; }, out, CollectSelf | CollectChildren, true);
}

// --- Joining and leaving the tree ---

void FileState::setNameUnlocked(const std::wstring& name)
{
    if (!(name_ == name)) {
        name_ = name;
        nameChanged_ = true;
    }
}

void FileState::setParentUnlocked(const Ptr& parent)
{
    if (liveParent() != parent) {
        parent_ = parent;
        parentChanged_ = true;
    }
}

bool FileState::isSelfOrAncestorOf(const Ptr& state) const
{
    for (Ptr at = state; at;) {
        if (at.get() == this)
            return true;
        auto lock = at->readLock();
        at = at->liveParent();
    }
    return false;
}

void FileState::addToParent(bool inherit)
{
    auto lock = writeLock();
    const Ptr parent = liveParent();
    if (!parent)
        return;
    auto parentLock = parent->writeLock();
    if (!parent->isDirectory())
        KOVI_THROW(EFile::NotDirectory(parent->file()));
    if (!parent->children_)
        parent->children_ = std::make_unique<ChildTable>();
    Ptr holder;
    if (parent->children_->insert(self(), nameHash(), &holder) == ChildTable::InsertResult::NameTaken)
        KOVI_THROW(EFile::Exists(file()));
    if (inherit)
        wantsCached_ = parent->wantsCached_;
}

void FileState::removeFromParent(const Ptr& parent)
{
    if (!parent)
        return;
    auto lock = writeLock();
    bool dirtinessChanged = false;
    {
        auto parentLock = parent->writeLock();
        if (!parent->children_)
            return;
        const bool wasDirty = parent->isDirty();
        if (!parent->children_->erase(this, nameHash()))
            return;
        dirtinessChanged = parent->isDirty() != wasDirty;
        parent->file_->refreshDirty();
    }
    if (dirtinessChanged)
        parent->propagateDirty();
}

// --- Renames and moves ---

void FileState::rename(const std::wstring& name, const Timestamp& time)
{
    auto lock = writeLock();
    touched();
    if (!(name_ == name)) {
        const std::wstring oldName = name_.str();
        const bool oldNameChanged = nameChanged_;
        const Ptr parent = liveParent();
        try {
            if (parent)
                removeFromParent(parent);
            setNameUnlocked(name);
            addToParent(!parent);
            moved_ = time;
        } catch (...) {
            // Only a changed name is written back: an unchanged one may still be in the parent's
            // table, where readers of the parent look at it.
            if (!(name_ == oldName))
                name_ = oldName;
            nameChanged_ = oldNameChanged;
            try {
                addToParent(false);
            } catch (...) {
                // The first failure is the one to report.
            }
            throw;
        }
    }
    match(false);
    invalidateCached();
    invalidateExclusion();
    file_->reconcile();
}

void FileState::path(const UnixPath& newPath, const Timestamp& time)
{
    auto lock = writeLock();
    touched();
    if (!newPath.empty()) {
        const Ptr oldParent = liveParent();
        bool samePlace = false;
        if (oldParent) {
            try {
                samePlace = path() == newPath;
            } catch (const EFile::NoParent&) {
                // An ancestor has left the tree: this is a move into a live place.
            }
        }
        if (!samePlace) {
            const Ptr newParent = findState(newPath.parent(), rootState());
            // A folder moved into its own subtree would make the tree a cycle.
            if (isSelfOrAncestorOf(newParent))
                KOVI_THROW(EFile::InvalidPath(file()));
            const std::wstring leaf = newPath.leaf();
            if (newParent == oldParent) {
                rename(leaf, Timestamp::now());
                return;
            }
            const std::wstring oldName = name_.str();
            const bool oldNameChanged = nameChanged_;
            const bool oldParentChanged = parentChanged_;
            const Timestamp oldMoved = moved_;
            try {
                if (oldParent)
                    removeFromParent(oldParent);
                setParentUnlocked(newParent);
                setNameUnlocked(leaf);
                moved_ = time;
                addToParent(!oldParent);
            } catch (...) {
                parent_ = oldParent;
                if (!(name_ == oldName))
                    name_ = oldName;
                nameChanged_ = oldNameChanged;
                parentChanged_ = oldParentChanged;
                moved_ = oldMoved;
                try {
                    addToParent(false);
                } catch (...) {
                    // The first failure is the one to report.
                }
                throw;
            }
        }
    } else {
        if (const Ptr oldParent = liveParent())
            removeFromParent(oldParent);
        // A parent that has gone is a parent all the same: leaving it is a change.
        const WeakPtr none;
        if (parent_.owner_before(none) || none.owner_before(parent_))
            parentChanged_ = true;
        parent_.reset();
        if (!name_.empty()) {
            name_ = CompactString();
            nameChanged_ = true;
        }
        moved_ = Timestamp();
    }
    match(false);
    invalidateCached();
    exclusion_.store(2);
    file_->reconcile();
}

void FileState::reset()
{
    {
        auto lock = writeLock();
        while (children_) {
            children_->purgeDead();
            if (children_->empty())
                break;
            const auto kids = children_->live();
            // Children are reset without this folder's lock: each locks itself, then this folder.
            lock.release();
            for (const auto& kid : kids)
                kid.first->reset();
            lock = writeLock();
            // Children added meanwhile are reset in the next round; those reset are gone from the
            // table already unless their own removal found it changed.
            if (children_) {
                for (const auto& kid : kids)
                    children_->erase(kid.first.get(), kid.second);
            }
        }
        children_.reset();
    }
    auto lock = writeLock();
    path(UnixPath(), Timestamp::now());
    setModified(Timestamp());
    setCreated(Timestamp());
    setDeleted(Timestamp());
    setSize(0);
    file_->reconcile();
}

void FileState::init(const Timestamp& modified, const UnixPath& path, const Timestamp& created, std::uint64_t size)
{
    auto lock = writeLock();
    touched();
    // The values come before the place: placing an existing State pairs it with a File that has
    // only the other side at the same path.
    setContent(modified, created, size);
    this->path(path, Timestamp::now());
}

// --- Pairing ---

bool FileState::match(bool flag)
{
    auto lock = writeLock();
    if (isDirectory() || isRootUnlocked() || !existsUnlocked() || other()->exists())
        return false;
    const Ptr mine = self();
    const Ptr root = mine->other()->rootState();
    Ptr found;
    try {
        // Most States have no counterpart on the other side: looked for without an error.
        found = lookup(path(), root);
    } catch (const EFile::NoParent&) {
        return false;
    }
    if (!found || found == other())
        return false;
    auto foundLock = found->writeLock();
    return flag ? join(found->other(), mine) : join(other(), found);
}

bool FileState::join(const Ptr& target, const Ptr& source)
{
    const auto targetFile = target->file();
    const auto sourceFile = source->file();
    auto targetLock = targetFile->writeLock();
    auto sourceLock = sourceFile->writeLock();

    if (target->existsUnlocked() || !target->other()->exists() || !source->existsUnlocked()
        || source->other()->exists())
        return false;
    if (targetFile->isDirectory() || sourceFile->isDirectory())
        return false;
    if (!targetFile->id().empty() && !sourceFile->id().empty())
        return false;

    const Ptr targetParent = target->liveParent();
    const Ptr sourceParent = source->liveParent();
    // A local State that stands in the tree without existing is a download's placeholder: an
    // empty file on the disk, whose File is its only record. It stays where it is, on the File
    // the merge empties, for the pass's clean-up of left placeholders to remove; taken out with
    // the merge, nothing named the file any more, and it stayed on the disk for good, neither
    // sent up (it has no times) nor removed. (Not where the emptied File keeps another record on
    // the server's side, which the clean-up would drop with it.)
    //
    // A record of the engine's own unfinished copy is kept with it: the user moved the file whose
    // upload was cut to the name the server's file came to, and the copy at the old name awaits
    // its removal. Both clean-ups keep a File that still holds the other's record. Left out, the
    // placeholder stayed on the disk for good.
    std::optional<UnixPath> placeholder;
    if (target->isLocal() && targetParent && !target->name_.empty() && target->modified_.isNull()
        && target->deleted_.isNull()
        && (!source->other()->placedPath() || holdsOwnUnfinishedUpload(source->other())))
        placeholder = target->placedPath();
    FileLock targetParentLock, sourceParentLock;
    if (targetParent)
        targetParentLock = targetParent->writeLock();
    if (sourceParent)
        sourceParentLock = sourceParent->writeLock();
    target->removeFromParent(targetParent);
    source->removeFromParent(sourceParent);

    target->parent_ = source->parent_;
    target->parentChanged_ = source->parentChanged_;
    target->name_ = source->name_;
    target->nameChanged_ = source->nameChanged_;
    target->modified_ = source->modified_;
    target->modifiedChanged_ = source->modifiedChanged_;
    target->deleted_ = source->deleted_;
    target->deletedChanged_ = source->deletedChanged_;
    target->created_ = source->created_;
    target->moved_ = source->moved_;
    target->setSize(source->size_);
    // The wish is copied as it stands: an inherited wish stays inherited.
    target->setWantsCached(source->wantsCached_ == 2 ? boost::logic::tribool(boost::logic::indeterminate)
                                                     : boost::logic::tribool(source->wantsCached_ == 1));
    target->setLinkRoot(source->linkRoot_);
    target->invalidateCached();
    target->readOnly_ = source->readOnly_;
    target->hidden_ = source->hidden_;
    target->archive_ = source->archive_;
    target->system_ = source->system_;
    target->serverReadOnly_ = source->serverReadOnly_;
    target->immutable_ = source->immutable_;
    target->excluded_ = source->excluded_;
    target->exclusion_.store(source->exclusion_.load());

    if (sourceParent)
        target->addToParent(false);
    targetParentLock.release();
    sourceParentLock.release();
    source->reset();
    if (placeholder) {
        try {
            source->path(*placeholder, Timestamp::now());
        } catch (const EFile::Exception&) {
            // The merge stands; only the record of the empty file is lost, as before.
        }
    }

    const std::wstring sourceId = sourceFile->id();
    if (!sourceId.empty() && targetFile->id().empty()) {
        sourceFile->setId(std::wstring());
        targetFile->setId(sourceId);
    }
    targetFile->reconcile();
    sourceFile->reconcile();
    return true;
}

// --- Dirty propagation ---

void FileState::updateDirtyChild(const Ptr& child)
{
    if (!child)
        return;
    auto childLock = child->readLock();
    const std::uint64_t key = child->nameHash();
    {
        // Most changes leave the child's membership as it was; finding that out under a read lock
        // spares the folder a write lock, for which writers poll.
        auto lock = readLock();
        if (!children_)
            return;
        const bool childDirty = child->isDirty();
        if (children_->isDirty(child.get(), key) == childDirty)
            return;
    }
    bool dirtinessChanged = false;
    {
        auto lock = writeLock();
        if (!children_)
            return;
        const bool wasDirty = isDirty();
        if (!children_->setDirty(child.get(), key, child->isDirty()))
            return;
        dirtinessChanged = isDirty() != wasDirty;
        file_->refreshDirty();
    }
    if (dirtinessChanged)
        propagateDirty();
}

void FileState::propagateDirty()
{
    Ptr parent;
    {
        auto lock = readLock();
        parent = liveParent();
    }
    if (parent)
        parent->updateDirtyChild(self());
}

bool FileState::hasDirtyChild(const Ptr& child) const
{
    auto childLock = child->readLock();
    auto lock = readLock();
    return children_ && children_->isDirty(child.get(), child->nameHash());
}

} // namespace Sync
