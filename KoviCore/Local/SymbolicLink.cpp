#include "KoviCore/Local/SymbolicLink.h"

#include <atomic>
#include <optional>
#include <typeinfo>

#include "KoviCore/Local/LocalPaths.h"
#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/FileState.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Timestamp.h"

using KoviUtils::ComparePaths;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

namespace Sync {

namespace ESymbolicLink {

Exception::Exception(std::wstring message) : KoviException(std::move(message), 0)
{
}

CreateFailed::CreateFailed() : Exception(L"Could not create the symbolic link")
{
}

RemoteExist::RemoteExist() : Exception(L"A symbolic link already exists for the remote path.")
{
}

LocalExist::LocalExist() : Exception(L"A symbolic link already exists for the local path.")
{
}

BadPath::BadPath() : Exception(L"The paths are not valid")
{
}

NotExist::NotExist() : Exception(std::wstring())
{
}

} // namespace ESymbolicLink

namespace {

struct BadCast : std::bad_cast {
    const char* what() const noexcept override { return "bad cast"; }
};

// Counted rather than taken from the address: a 64-bit address cut to 32 bits can repeat.
std::uint32_t NewHandle()
{
    static std::atomic<std::uint32_t> last{0};
    std::uint32_t handle;
    do {
        handle = ++last;
    } while (handle == 0);
    return handle;
}

boost::shared_ptr<SymLinkStorage> LinkStorageOf(const boost::shared_ptr<FileList>& fileList)
{
    auto storage = boost::dynamic_pointer_cast<SymLinkStorage>(fileList->localStorage());
    if (!storage)
        throw BadCast();
    return storage;
}

WindowsPath Joined(const WindowsPath& folder, const WindowsPath& relative)
{
    return relative.empty() ? folder : folder / relative;
}

// Whether the State found for a local path (the list finds names in any letter case) is another
// entry than the path's: spelt otherwise, and still on the disk under its own spelling.
bool OtherSpellingOnDisk(const FileState::Ptr& state, const UnixPath& path, Storage& storage)
{
    UnixPath own;
    try {
        own = state->path();
    } catch (const EFile::NoParent&) {
        return false;
    }
    return !(own == path) && storage.FileObjectExists(own);
}

// The local State that a move from the old path carries: none where the old path has no File,
// or where it was a letter-case twin of a known entry, left out of synchronisation (moving the
// State found would move that entry's record, though it has not moved).
FileState::Ptr MovedState(FileList& fileList, Storage& storage, const UnixPath& oldPath)
{
    const FileState::Ptr state = fileList.findState<Local>(oldPath);
    if (!state || OtherSpellingOnDisk(state, oldPath, storage))
        return FileState::Ptr();
    return state;
}

// Whether the list gives the new path of a move to another File than the moved one. Its entry
// is no longer there under that name: the user deleted it before the move (its deletion, not yet
// carried over, keeps its State in place), or the move replaced it; or the name is a twin in
// another letter case of an entry still on the disk.
bool NameHeldByAnother(FileList& fileList, const FileState::Ptr& moved, const UnixPath& newPath)
{
    const FileState::Ptr holder = fileList.findState<Local>(newPath);
    return holder && holder->file() != moved->file();
}

// Whether the entry at a path can be the one the State last read before it left its own path:
// of the same kind and, for a file, with that content's size and modified time, which a move
// keeps. A file that another writer made there is another entry, and a download's file still
// arriving bears no time at all.
bool SameEntry(const FileState::Ptr& state, Storage& storage, const UnixPath& path)
{
    Storage::FileProps props;
    try {
        props = storage.GetFileProps(path);
    } catch (const EStorage::Exception&) {
        return false;
    }
    if (props.directory != state->isDirectory())
        return false;
    return props.directory || (props.size == state->size() && props.getModified() == state->modified());
}

} // namespace

SymbolicLink::SymbolicLink(const UnixPath& remote, const WindowsPath& local, const boost::shared_ptr<Updater>& updater,
                           const boost::shared_ptr<FileList>& fileList, const boost::weak_ptr<SymbolicLinks>& owner,
                           bool persistent)
    : link(SymLinkStorage::SymbolicLink::New(remote, local))
    , fileList(fileList)
    , storage(LinkStorageOf(fileList))
    , updater(updater)
    , owner(owner)
    , persistentPair(persistent)
    , pairHandle(NewHandle())
{
    if (auto collection = owner.lock())
        index = collection->index;
}

SymbolicLink::Ptr SymbolicLink::New(const UnixPath& remote, const WindowsPath& local,
                                    const boost::shared_ptr<Updater>& updater,
                                    const boost::shared_ptr<FileList>& fileList,
                                    const boost::weak_ptr<SymbolicLinks>& owner, bool persistent,
                                    const WatcherFactory& makeWatcher)
{
    try {
        // A pair that fails in start is released here, and its destructor takes back what start did.
        Ptr pair(new SymbolicLink(remote, local, updater, fileList, owner, persistent));
        pair->start(makeWatcher);
        KoviUtils::DebugLogger::instance().write(L"Symbolic Link (/" + remote.string() + L") : " + local.native() +
                                                 L"\r\n");
        return pair;
    } catch (const ESymbolicLink::Exception&) {
        throw;
    } catch (const KoviException& e) {
        e.log(KOVI_LOG_SITE);
        KOVI_THROW(ESymbolicLink::CreateFailed());
    }
}

SymbolicLink::~SymbolicLink()
{
    try {
        destroy();
    } catch (...) {
    }
}

UnixPath SymbolicLink::remotePath() const
{
    return link->remotePath();
}

WindowsPath SymbolicLink::localPath() const
{
    return link->localPath();
}

void SymbolicLink::start(const WatcherFactory& makeWatcher)
{
    const UnixPath remote = link->remotePath();
    const WindowsPath local = link->localPath();

    // Not registered yet: this makes the remote folder in the cache's own tree.
    try {
        storage->CreateDirectoryW(remote, Timestamp());
    } catch (const EStorage::Exists&) {
    }
    updater->updatePath(remote, UpdateEntry);

    // A local folder that the storage already reached under another remote path (inside the
    // cache or inside another pair) gets a new owner: what was recorded there is stale.
    try {
        resetLocalState(UnixPath(storage->GetRelativePath(local)));
    } catch (...) {
    }

    storage->AddSymbolicLink(link);

    // What the cache's tree recorded for the remote folder no longer describes the local side.
    resetLocalState(remote);
    // The first full scan is left to the updater's next pass over its dirty paths.
    updater->pushDirty(remote, UpdateEntry | UpdateRecursive);

    // Changes between the watcher's start and the connections below reach no handler; the dirty
    // path covers them (see the end).
    watcher = makeWatcher ? makeWatcher(local) : DirectoryWatch::New(local);
    // A report waits while the list loads its saved state, and a load waits for the report under
    // way (see FileList::Loading); the watcher keeps the reports that come meanwhile.
    const auto onceLoaded = [this](auto handler) {
        return [this, handler](const auto&... arguments) {
            const FileList::Report entering = fileList->report();
            (this->*handler)(arguments...);
        };
    };
    watcher->created.connect(onceLoaded(&SymbolicLink::onCreate));
    watcher->deleted.connect(onceLoaded(&SymbolicLink::onDeleted));
    watcher->modified.connect(onceLoaded(&SymbolicLink::onModified));
    watcher->moved.connect(onceLoaded(&SymbolicLink::onMoved));
    watcher->movedByName.connect(onceLoaded(&SymbolicLink::onMovedByName));
    watcher->rescan.connect(onceLoaded(&SymbolicLink::onRescanDirectory));

    // The watcher's thread sets up its watches a moment after it starts, and the pass over the
    // dirty paths may come first: a change the user makes in between is neither read by that scan
    // nor reported. The user moved a file into a folder right after a start: the scan read the
    // file under its old name, then again in the folder it went to, and the File of the old name
    // stayed, as if in step, for as long as the engine ran (the server kept the file there beside
    // the upload of the moved one). Once the watches are set up, the tree is marked dirty once
    // more: a scan still to come reads it once, one that has run reads it again. Connected last,
    // so that whatever comes after the mark is reported; where the watches were set up before the
    // connection, the look below marks it.
    const UnixPath tree = remote;
    watcher->watching.connect([this, tree] {
        KoviUtils::runGuarded(KOVI_HERE, [&] { updater->pushDirty(tree, UpdateEntry | UpdateRecursive); });
    });
    if (watcher->waitUntilWatching(0))
        updater->pushDirty(remote, UpdateEntry | UpdateRecursive);
}

void SymbolicLink::destroy()
{
    std::lock_guard<std::recursive_mutex> once(destroyMutex);
    if (destroyed)
        return;
    destroyed = true;
    KoviUtils::runGuarded(KOVI_HERE, [this] {
        // The only owner: this stops and joins the watcher thread.
        watcher.reset();
        storage->RemoveSymbolicLink(link);
        const UnixPath remote = link->remotePath();
        resetLocalState(remote);
        updater->updatePath(remote, UpdateEntry | UpdateRecursive);
    });
}

bool SymbolicLink::waitUntilWatching(DWORD timeoutMs) const
{
    const auto current = watcher;
    return current && current->waitUntilWatching(timeoutMs);
}

void SymbolicLink::resetLocalState(const UnixPath& path) const
{
    try {
        fileList->root()->findFile<Local>(path)->local()->reset();
    } catch (...) {
    }
}

UnixPath SymbolicLink::storagePathOf(const WindowsPath& relative) const
{
    UnixPath path = link->remotePath();
    if (!relative.empty())
        path /= relative.string();
    path.normalize();
    return path;
}

void SymbolicLink::onCreate(const WindowsPath& relative)
{
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        if (ignoresPath(Joined(link->localPath(), relative)))
            return;
        const UnixPath path = storagePathOf(relative);
        updater->updatePathWithCallback(path, UpdateEntry | UpdateRecursive, &ignoreEntryGone);
        notifyChange(path, ACTION_TYPE_CREATE);
    });
}

void SymbolicLink::onDeleted(const WindowsPath& relative)
{
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        if (ignoresPath(Joined(link->localPath(), relative)))
            return;
        const UnixPath path = storagePathOf(relative);
        // The entry is gone for good: its subtree is marked deleted at the storage's time, so the
        // deletion travels to the server.
        updater->updatePathWithCallback(path, UpdateEntry, &markTreeDeleted);
        notifyChange(path, ACTION_TYPE_DELETE);
    });
}

void SymbolicLink::onModified(const WindowsPath& relative)
{
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        if (ignoresPath(Joined(link->localPath(), relative)))
            return;
        const UnixPath path = storagePathOf(relative);
        updater->updatePathWithCallback(path, UpdateEntry, &ignoreEntryGone);
        notifyChange(path, ACTION_TYPE_UPDATE);
    });
}

void SymbolicLink::onMoved(const WindowsPath& oldRelative, const WindowsPath& newRelative)
{
    bool oldOwned = false;
    bool newOwned = false;
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        const WindowsPath local = link->localPath();
        oldOwned = !ignoresPath(Joined(local, oldRelative));
        newOwned = !ignoresPath(Joined(local, newRelative));
    });
    // A move between this pair's own tree and a pair nested in it (or the store) is, for this
    // pair, a removal or an addition; the nested pair's watcher reports the other half.
    if (!oldOwned) {
        if (newOwned)
            onCreate(newRelative);
        return;
    }
    if (!newOwned) {
        onDeleted(oldRelative);
        return;
    }
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        const UnixPath oldPath = storagePathOf(oldRelative);
        const UnixPath newPath = storagePathOf(newRelative);
        // The File keeps its synchronisation history: a move, not a deletion and a creation. An
        // old path without a File (an entry renamed before its creation was read, or whose File
        // went meanwhile) moves nothing, but the new path must still be read: no other event
        // will report the entry there.
        if (const auto moved = MovedState(*fileList, *storage, oldPath)) {
            // The move is, for the list, the deletion of the old name and a new content at the new
            // one. Nothing travels twice and nothing is left unread.
            const auto deletionAndNewContent = [&] {
                updater->updatePathWithCallback(oldPath, UpdateEntry, &markTreeDeleted);
                updater->updatePathWithCallback(newPath, UpdateEntry | UpdateRecursive, &ignoreEntryGone);
                notifyChange(oldPath, ACTION_TYPE_DELETE);
                notifyChange(newPath, ACTION_TYPE_UPDATE);
            };
            // Two Files cannot share the name: the File there takes the new content (or, for a
            // twin, leaves it out).
            if (NameHeldByAnother(*fileList, moved, newPath)) {
                deletionAndNewContent();
                return;
            }
            // Moved only if it still stands at the old name, looked at again under its File's lock:
            // the look-up above holds nothing, and meanwhile the engine may have let the entry go.
            // The user renamed a download's placeholder while the engine's clean-up of left
            // placeholders removed it: the clean-up found the old name empty, took the State out
            // of the tree and dropped the File, which had nothing else left. Put back at the new
            // name, the State gave the renamed file to a File no longer in the list, which no pass
            // sees, and the empty file stayed on the disk for good. The new name, read below, is
            // a new entry then.
            bool followed = true;
            {
                const auto lock = moved->file()->writeLock();
                const std::optional<UnixPath> place = moved->placedPath();
                if (place && ComparePaths(*place, oldPath, false) == 1) {
                    try {
                        moved->path(newPath, Timestamp::now());
                    } catch (const EFile::NotExists&) {
                        followed = false;
                    }
                }
            }
            // The folder the entry went to has no State: the user moved the file into a folder
            // the engine was sending to the trash for another client's deletion, and the trash
            // took the file along (or into a folder left out of synchronisation). The State cannot
            // follow, and left at the old name it stood in step with nothing there: the server
            // kept the file for good. The file left the synchronised tree, as a move out of it
            // does.
            if (!followed) {
                deletionAndNewContent();
                return;
            }
        }
        updater->updatePathWithCallback(newPath, UpdateEntry | UpdateRecursive, &ignoreEntryGone);
        // The old name is read as well: a name left out of synchronisation as a letter-case twin
        // of it is free now, and the updater takes it up.
        updater->updatePathWithCallback(oldPath, UpdateEntry, &ignoreEntryGone);
        notifyChange(newPath, ACTION_TYPE_MOVE);
    });
}

void SymbolicLink::onMovedByName(const WindowsPath& oldRelative, const WindowsPath& newRelative)
{
    // The system reported no move: the pairing only guesses one from the name. Taken wrongly, it
    // gives a deleted file's File another entry, a download's new file for instance, which
    // another File is about to own: the user's deletion then never travels.
    bool same = true;
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        const WindowsPath local = link->localPath();
        if (ignoresPath(Joined(local, oldRelative)) || ignoresPath(Joined(local, newRelative)))
            return;
        if (const auto moved = MovedState(*fileList, *storage, storagePathOf(oldRelative)))
            same = SameEntry(moved, *storage, storagePathOf(newRelative));
    });
    if (same) {
        onMoved(oldRelative, newRelative);
        return;
    }
    onDeleted(oldRelative);
    onCreate(newRelative);
}

void SymbolicLink::onRescanDirectory(const WindowsPath& relative, bool recursive)
{
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        if (ignoresPath(Joined(link->localPath(), relative)))
            return;
        const UnixPath path = storagePathOf(relative);
        updater->updatePath(path, recursive ? (UpdateListing | UpdateRecursive) : UpdateListing);
        notifyChange(path, ACTION_TYPE_UPDATE);
    });
}

bool SymbolicLink::ownsPath(const WindowsPath& full) const
{
    const auto current = index.lock();
    return current && current->localRootOf(full) == this;
}

bool SymbolicLink::ignoresPath(const WindowsPath& full) const
{
    if (!ownsPath(full))
        return true;
    const auto relation = ComparePaths(full, storage->GetRootPath(), LocalPathsCaseSensitive);
    return relation == 1 || relation == 3;
}

void SymbolicLink::notifyChange(const UnixPath& path, SyncActionType type) const
{
    KoviUtils::swallowExceptions([&] {
        const auto current = index.lock();
        if (!current)
            return;
        const File::Ptr file = fileList->root()->findFile<Local>(path);
        current->report(Actions::ProgressData(file, type, ACTION_STATUS_REFRESH, 0, 0, UP_TO_DATE));
    });
}

} // namespace Sync
