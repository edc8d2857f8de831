// Carrying a deletion over to the destination side.

#include <boost/thread/exceptions.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Sync/ActionErrors.h"
#include "KoviCore/Sync/FailureManager.h"
#include "KoviCore/Sync/SyncActionSupport.h"
#include "KoviCore/Sync/SyncFunctions.h"

namespace Sync::Actions {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using namespace Support;

namespace {

// Calls visit with the path and properties of each file the storage's folder holds anywhere below
// it, known to the File list or not, until a call returns false; returns whether every call
// returned true.
bool everyFileBelow(Storage& storage, const UnixPath& folder,
                    const std::function<bool(const UnixPath&, const Storage::FileProps&)>& visit)
{
    Storage::Listing listing;
    try {
        storage.GetFileProps(folder, listing);
    } catch (const EStorage::NotExists&) {
        return true;
    }
    for (const auto& [name, props] : listing) {
        const UnixPath path = folder / name;
        if (props.directory ? !everyFileBelow(storage, path, visit) : !visit(path, props))
            return false;
    }
    return true;
}

// Whether the storage's folder holds a file anywhere below it.
bool holdsAnyFile(Storage& storage, const UnixPath& folder)
{
    return !everyFileBelow(storage, folder, [](const UnixPath&, const Storage::FileProps&) { return false; });
}

// Whether all that the storage's folder holds below it (one file at least) is files still
// arriving: copies without times, whose uploads are on their way.
bool holdsOnlyArrivingFiles(Storage& storage, const UnixPath& folder)
{
    bool any = false;
    return everyFileBelow(storage, folder,
                          [&](const UnixPath&, const Storage::FileProps& props) {
                              any = true;
                              return props.getModified().isNull();
                          })
        && any;
}

// The copies still arriving (files without times) below a server folder that holds nothing else,
// where no upload of the engine's writes or records any of them; none where one does, or where
// the folder holds a finished file.
std::vector<UnixPath> copiesOfNoOwnUpload(Storage& storage, const FileList& list, const UnixPath& folder)
{
    std::vector<UnixPath> copies;
    const auto ofNoOwnUpload = [&](const UnixPath& path, const Storage::FileProps& props) {
        if (!props.getModified().isNull() || list.creatingAt(path))
            return false;
        if (const FileState::Ptr state = list.findState<Remote>(path)) {
            const File::Ptr file = state->file();
            if (file->uploadRunning() || file->transferFile() || holdsOwnUnfinishedUpload(state))
                return false;
        }
        copies.push_back(path);
        return true;
    };
    if (!everyFileBelow(storage, folder, ofNoOwnUpload))
        return {};
    return copies;
}

// A download may read its server file after another client wrote it again within the second of
// the time the listing recorded: only the size tells the two apart. The local side records what
// the download read, and the server's record waits for the next read of the server to confirm it
// (a change of the source's alone, see the update). A user who deletes the downloaded file before
// that read deletes what the server holds, yet the server's record, still the older size, reads
// as a change made after the version the user deleted: the deletion was refused, and the file
// came back down. Where the records differ in their size alone, the server is looked at; holding
// what the user deleted (the local record's time and size), its record takes that, and the
// deletion goes on as one of a file in step. Whatever else it holds stays a change to keep. The
// look runs without the File's lock, which is taken again before the caller goes on.
void catchUpLaggingServerRecord(FileLock& lock, const File::Ptr& file, const File::StatePtr& local,
                                const File::StatePtr& server)
{
    const Timestamp modified = local->modified();
    const std::uint64_t size = local->size();
    if (modified.isNull() || server->modified() != modified || server->size() == size)
        return;
    const auto storage = server->storage();
    if (!storage)
        return;
    UnixPath path;
    try {
        path = server->path();
    } catch (const EFile::Exception&) {
        return;
    }
    lock.release();
    std::optional<Storage::FileProps> current;
    try {
        current = storage->GetFileProps(path);
    } catch (const boost::thread_interrupted&) {
        lock = file->writeLock();
        throw;
    } catch (...) {
        // No look, no catching up: the record stays a change to keep, as before.
    }
    if (current && !current->directory && current->getModified() == modified && current->size == size)
        noteUnknownChange(file, server, *current);
    lock = file->writeLock();
}

// A refused deletion of a file: the destination stays, and the source side takes its content
// again (no time yet: the next pass carries the destination's over).
//
// Refused locally, the server's file is gone for good and the local copy goes up as a new file:
// the File's id named the deleted entry and is given up. Kept, it would hold the File apart from
// another client's new file at that name (a File of its own, see the remote updater), whose
// download is then refused by the local copy's name while the copy's upload is refused by the
// other file's, both for good. Without it the two contents of the name pair into one File (at
// once where the other file is known already, else when it is read), which shows a change on
// both sides: a conflict for the user, and neither content is lost.
//
// The File's own unfinished copy, still recorded at its place, is no content of the server's: its
// disappearance may be another client's move, of the copy or of a folder above it, that the
// journal has not told yet. The id is kept, so that the copy is found by it where it went and
// removed there (see UnfinishedUpload.h); the upload waits for the journal meanwhile. Given up,
// the id left the moved copy to nobody, a file without times that nothing downloads or removes.
// A record another entry has taken the place of (the remote updater puts it out of the tree) gives
// the id up as above, for the File to pair with that entry; the list keeps the id, so that the
// journal's move of the copy, if the copy moved, still finds it the engine's own to remove.
//
// A local copy read as gone that held no change of its own, refused for a server change, keeps
// its time and size: it may only have moved (its folder renamed, each entry below read as gone
// before the folder's new name), and read again at its new place with that content it is no
// change of the local side's, so the server's change comes down over it. Without its time, its
// content read there passed for a local change, which with the server's made a conflict that
// nothing settled: the newer server content never came down. A copy really gone is made anew by
// the download of that change (see the update).
template <class Destination>
void keepFile(const File::StatePtr& source, const File::StatePtr& destination)
{
    destination->setDeleted(Timestamp());
    if constexpr (!isLocal<Destination>) {
        if (!source->modifiedChanged() && destination->isModified()) {
            source->setDeleted(Timestamp());
            return;
        }
    }
    source->setModified(Timestamp());
    if constexpr (isLocal<Destination>) {
        if (!holdsOwnUnfinishedUpload(source)) {
            const File::Ptr file = destination->file();
            if (isOwnUnfinishedUpload(source)) {
                if (const auto list = file->fileList())
                    list->noteCopyGivenUp(file->id());
            }
            file->setId(std::wstring());
        }
    }
}

// The user's deletion of a file whose record is the engine's own unfinished copy went to remove the
// copy, and may have found it missing: another client moved it away, which the journal has not
// told yet (the look before the deletion may have found it still there, and the server answers a
// deletion of nothing as done). The File goes with the deletion, and the list keeps what names
// the copy (its id, or without one the place it left), so that the journal's move still finds it
// the engine's own, to remove where it went. Otherwise the move matched no File, and the copy read
// there as another client's upload still arriving, which nothing finishes or removes. (A copy the
// deletion did remove moves nowhere after it: its id is never named again, and its place only by a
// move away from it of a file without times, a later copy of the engine's own there.)
void noteOwnCopyGone(const File::Ptr& file, const UnixPath& place, const std::wstring& id)
{
    const auto list = file->fileList();
    if (!list)
        return;
    if (!id.empty())
        list->noteCopyGivenUp(id);
    else
        list->noteUnknownCopyGivenUp(place);
}

// Whether the list knows the server entry of that id as another File's than this one.
bool isAnotherFiles(const File::Ptr& file, const std::wstring& id)
{
    const auto list = file->fileList();
    const File::Ptr known = list ? list->lookupId(id) : File::Ptr();
    return known && known != file;
}

// Whether the local copy the State records is on the disk; true where that cannot be told.
bool localCopyThere(const File::StatePtr& state)
{
    const auto storage = state->storage();
    if (!storage)
        return true;
    try {
        return storage->FileObjectExists(state->path());
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return true;
    }
}

// (Without the File's lock: pairing takes the other File's too.)
template <class Destination>
void pairWithNewServerFile(const File::StatePtr& destination)
{
    if constexpr (isLocal<Destination>) {
        try {
            destination->match(false);
        } catch (const EFile::Exception&) {
            // Busy or placed nowhere: the other file pairs when it is read again.
        }
    }
}

// A refused deletion of a folder: the destination stays, and the source side of the folder, with
// everything below it, is forgotten, so that it is made again from the destination.
//
// A File's own unfinished copy below, whose id the File knows, keeps its record, placed nowhere:
// the folder may have been moved by another client, the copy with it, and the journal's move
// brings the copy to the File by that id, where it is removed. The upload waits for the journal
// meanwhile (see the create). Forgotten, the record let the upload make the file anew under a new
// id, and the moved copy stayed on the server for good.
void keepFolder(const File::StatePtr& source, const File::StatePtr& destination)
{
    destination->setDeleted(Timestamp());
    FileState::Set copies;
    if (!source->isLocal()) {
        source->collect(
            [](const FileState::Ptr& state) {
                return holdsOwnUnfinishedUpload(state) && !state->file()->id().empty();
            },
            copies, FileState::CollectChildren, true);
    }
    source->reset();
    for (const FileState::Ptr& copy : copies)
        markOwnUnfinishedUpload(copy, true);
}

// Forgets a File the deletion is done with. A file's File is dropped under the lock that saw it
// done: a reading of either updater that found the File meanwhile waits for the lock and then
// finds it gone, and reads its entry into a File of its own. Dropped after the lock, the File
// took such a reading first (a new file the user saved under the name the moment the trash took
// the copy, or another client's upload at the name) and was then forgotten with it, the new file
// never read again. A folder is dropped after its lock, as its children lock themselves first.
// (The release reports the folder the File left; the forgotten File itself reports nothing.)
void forget(FileLock& lock, const File::Ptr& file)
{
    if (file->isDirectory()) {
        lock.release();
        file->drop();
        return;
    }
    file->drop();
    lock.release();
}

} // namespace

template <class Source, class Destination>
void syncDeleteFile(const File::Ptr& file, const ProgressCallback& progress)
{
    FileLock lock = file->writeLock();
    const File::StatePtr source = file->state<Source>();
    const File::StatePtr destination = file->state<Destination>();
    ProgressTracker<Source, Destination> tracker(progress, ACTION_TYPE_DELETE, file);
    runAction(tracker, [&] {
        if (!source->isDeleted())
            return;
        // A file whose upload still runs waits for it to end: the server's copy may hold the
        // upload's content already while the File still records the older one, and the deletion
        // would take that for a change it must keep, which then came back down. Once the upload
        // has recorded the copy, the deletion removes it as the version the user deleted.
        if (!file->isDirectory() && file->uploadRunning())
            return;
        // So does a local deletion of a file whose update from the server still runs: the user may
        // have deleted the copy its patch had just put in place, the server's content, while the
        // File records the older one on both sides. Refused as one of a version the server changed
        // since, the deletion lost its mark, and the update then recorded its content as in place:
        // the File stood in step with a copy no longer there, for good. Once the update has
        // recorded its content (keeping the deletion read meanwhile), the deletion goes as one of
        // a file in step.
        if (!isLocal<Destination> && !file->isDirectory() && file->downloadRunning())
            return;
        tracker.setStatus(ACTION_STATUS_STARTED);
        if (destination->isDeleted()) {
            // Gone on both sides: nothing is left to do but to forget the File.
            forget(lock, file);
            tracker.setStatus(ACTION_STATUS_COMPLETED);
            return;
        }
        const bool directory = file->isDirectory();
        if constexpr (!isLocal<Destination>) {
            if (!directory && destination->isModified()) {
                catchUpLaggingServerRecord(lock, file, source, destination);
                // The File may have changed while it was let go.
                if (!source->isDeleted() || destination->isDeleted() || file->uploadRunning()
                    || file->downloadRunning())
                    return;
            }
        }
        if (directory) {
            // An entry below whose own deletion is still on its way (put off after a failure,
            // or failed) is no content of the destination's to keep: it goes with its own
            // deletion, and the folder waits for it. Refusing now would make the user's deletion
            // undone: the source side, reset below, brings that entry back (or, for an unfinished
            // copy the user deleted, leaves it on the destination for good).
            //
            // So does an entry below whose transfer still runs (deleted with the folder, or on its
            // own): what it writes lands in the destination folder, which the storage then refuses
            // to delete as not empty, and the reset that follows brought the folder back for good.
            // Once the transfer has ended, the entry's own deletion goes first. An upload runs
            // from its start until it has recorded its outcome or removed what it made for a
            // local file gone meanwhile, past the writing itself.
            File::Set pending;
            file->collect<Source>(
                [](const File::StatePtr& state) {
                    if (state->isExcluded())
                        return false;
                    if (state->file()->transferFile() || state->file()->uploadRunning())
                        return true;
                    if (!state->isDeleted())
                        return false;
                    // (What the deletion pass cannot order by its destination path, it never
                    // carries over: nothing to wait for.)
                    try {
                        state->other()->path();
                    } catch (const EFile::Exception&) {
                        return false;
                    }
                    return true;
                },
                File::State::CollectChildren, true, pending);
            if (!pending.empty())
                return;
            File::Set below;
            file->collect<Destination>(
                [](const File::StatePtr& state) { return state->exists() && !state->isDirectory(); },
                File::State::CollectChildren, true, below);
            if (!below.empty()) {
                keepFolder(source, destination);
                tracker.setStatus(ACTION_STATUS_IGNORED);
                return;
            }
        } else if (destination->isModified()
                   && (!isLocal<Destination> || source->modified() < destination->modified())) {
            // A local change the user has removed since, which the watcher has not told yet (it
            // holds a removal a moment, to pair it with an entry of that name made elsewhere, a
            // move), leaves nothing to keep: the deletion is done on both sides. Kept, the File
            // sent its content up as new, which made the folder above again on the server (the
            // upload then found nothing to send), and the folder another client had deleted
            // stood on both sides once the removal was told. A copy the user moved is read where
            // it went as a new file. (Only a copy the cache keeps, as everything in a folder pair,
            // is missing for a reason.)
            if constexpr (isLocal<Destination>) {
                if (!directory && destination->wantsCachedEffective() && !localCopyThere(destination)) {
                    forget(lock, file);
                    tracker.setStatus(ACTION_STATUS_COMPLETED);
                    return;
                }
            }
            // The destination changed after the version the source deleted. A server copy the
            // source never had is kept whatever the times: a deletion there cannot be undone,
            // while a local copy deleted goes to the trash.
            keepFile<Destination>(source, destination);
            tracker.setStatus(ACTION_STATUS_IGNORED);
            lock.release();
            pairWithNewServerFile<Destination>(destination);
            return;
        }
        FailureManager failures(file);
        if (const auto storage = destination->storage()) {
            tracker.data.workStarted = true;
            tracker.notify();
            const UnixPath path = destination->path();
            Timestamp modified = destination->modified();
            const std::uint64_t size = destination->size();
            const Timestamp deletedModified = source->modified();
            const std::uint64_t deletedSize = source->size();
            const bool ownCopy = !isLocal<Destination> && !directory && holdsOwnUnfinishedUpload(destination);
            const std::wstring id = file->id();
            lock.release();
            bool copyLeft = false;
            try {
                // What the File does not know of must not go with the deletion: a file changed
                // in a way the storage's time check misses, or files that arrived in a folder.
                if (directory) {
                    if (isLocal<Destination> && holdsAnyFile(*storage, path)) {
                        failures.disarm();
                        keepFolder(source, destination);
                        tracker.setStatus(ACTION_STATUS_IGNORED);
                        return;
                    }
                } else {
                    // (A copy without times is an unfinished transfer: no content to keep.)
                    const Storage::FileProps current = storage->GetFileProps(path);
                    // The File's own unfinished copy may have left the place, and another client
                    // moved a finished file the list knows by its id as another File's onto the
                    // free name. That file is no change of this File's to keep: the copy counts as
                    // gone. Kept, the File took that file's content for its own server side, and
                    // the other File, finding its file by the id at a place this File held, could
                    // not follow it there: its read failed on every pass, and both files stood
                    // apart for good.
                    copyLeft = ownCopy && !current.getModified().isNull() && !current.id.empty() && current.id != id
                        && isAnotherFiles(file, current.id);
                    // The server may hold the very content the user deleted (its time and size):
                    // the engine's own upload of it, whose reply was lost to a stop or a fault
                    // before the File recorded it. That is no change to keep: refused, the
                    // deletion brought the user's deleted file back down.
                    const bool holdsDeleted = !isLocal<Destination> && !copyLeft && !deletedModified.isNull()
                        && current.getModified() == deletedModified && current.size == deletedSize;
                    if (holdsDeleted) {
                        modified = current.getModified();
                    } else if (!copyLeft && !current.getModified().isNull()
                             && (current.getModified() != modified || current.size != size)) {
                        failures.disarm();
                        noteUnknownChange(file, destination, current);
                        keepFile<Destination>(source, destination);
                        tracker.setStatus(ACTION_STATUS_IGNORED);
                        pairWithNewServerFile<Destination>(destination);
                        return;
                    }
                }
                if (!copyLeft)
                    storage->SafeDeleteFileObject(path, directory ? Timestamp() : modified);
            } catch (const EStorage::NotExists&) {
                // Gone already: as good as deleted, unless the entry was moved meanwhile (below).
            } catch (const EStorage::InvalidState&) {
                // A server folder that holds nothing but files still arriving (an upload of the
                // engine's own into the folder the user deleted, its body on its way) keeps its
                // deletion for a later attempt: reset, the folder came back for good once the
                // upload's file went with its own deletion. A folder holding a finished file is
                // refused as before.
                if (!directory || isLocal<Destination> || !holdsOnlyArrivingFiles(*storage, path)) {
                    source->reset();
                    throw;
                }
                // Copies that no upload of the engine's writes or records are no content to wait
                // for: another client's upload on its way, whose client still holds the file, or
                // the engine's own, cut short before a stop it did not save (the server's journal
                // names no write that was cut, and the copy reads as another client's). Waited
                // for, such a copy, which nothing finishes, held the user's deletion back for
                // good. They go with the folder; one that has arrived whole since is refused by
                // its time, and the folder then comes back with it.
                const boost::shared_ptr<FileList> list = file->fileList();
                const std::vector<UnixPath> copies =
                    list ? copiesOfNoOwnUpload(*storage, *list, path) : std::vector<UnixPath>();
                if (copies.empty())
                    throw;
                for (const UnixPath& copy : copies) {
                    try {
                        storage->SafeDeleteFileObject(copy, KoviUtils::Time19700102);
                    } catch (const EStorage::NotExists&) {
                    }
                }
                try {
                    storage->SafeDeleteFileObject(path, Timestamp());
                } catch (const EStorage::NotExists&) {
                }
            } catch (...) {
                // No answer (a time-out, a dropped connection, a fault of the server's): the server
                // may have deleted the entry all the same. Settled at the next passes, whatever
                // failed (a refusal is settled by a look that finds the entry still there).
                if constexpr (!isLocal<Destination>) {
                    if (const auto list = file->fileList())
                        list->noteDeletionInDoubt(file);
                }
                throw;
            }
            if (ownCopy)
                noteOwnCopyGone(file, path, id);
            // The entry may have been moved while the deletion ran (the user renamed the local
            // file between the check above and the deletion, which then found nothing there):
            // the updater took the File's State along, and the entry lives on under its new
            // name. Forgetting the File would leave it unknown, so it is kept as a refused
            // deletion is, and the source side takes it again.
            lock = file->writeLock();
            bool moved = false;
            try {
                moved = !(destination->path() == path);
            } catch (const EFile::NoParent&) {
                // A State whose folder has left the tree has moved with it.
                moved = true;
            }
            if (moved && destination->exists()) {
                failures.disarm();
                if (directory)
                    keepFolder(source, destination);
                else
                    keepFile<Destination>(source, destination);
                tracker.setStatus(ACTION_STATUS_IGNORED);
                lock.release();
                if (!directory)
                    pairWithNewServerFile<Destination>(destination);
                return;
            }
            // A download's placeholder the user moved holds nothing to keep, yet the File is the
            // only record of it: the pass's clean-up of left placeholders removes the file at its
            // new name, and the File with it. Forgotten here, the empty file would stay there for
            // good, neither sent up (it has no times) nor removed (no File names it).
            if (moved && FileState::leftPlaceholder()(destination)) {
                failures.success();
                tracker.setStatus(ACTION_STATUS_COMPLETED);
                return;
            }
            // The source's entry may have come back meanwhile (the user made the deleted name
            // again, or moved another entry onto it, and the updater gave this File that
            // content): the File stays, and the content travels to the destination as new.
            if (source->exists()) {
                lock.release();
                destination->reset();
                failures.success();
                tracker.setStatus(ACTION_STATUS_COMPLETED);
                return;
            }
            // The user may have saved a new file under the name the moment the deletion took the
            // copy away (the local trash runs a helper program, which leaves a wide window), and
            // the watcher's report gave this File that content. The deletion has done its work,
            // yet the name holds a file the server never had: forgotten with the File, the new
            // file was never read again and stayed on this side alone for good. Kept, it travels
            // to the server as a new file. What the State records is looked for at the name, as
            // the new content may also have gone with the deletion (written into the copy before
            // the helper moved it) or been removed again since.
            if constexpr (isLocal<Destination>) {
                if (!directory && destination->exists()
                    && (destination->modified() != modified || destination->size() != size)
                    && holdsFile(*storage, path, destination->modified(), destination->size())) {
                    keepFile<Destination>(source, destination);
                    failures.success();
                    tracker.setStatus(ACTION_STATUS_COMPLETED);
                    lock.release();
                    pairWithNewServerFile<Destination>(destination);
                    return;
                }
            }
        }
        forget(lock, file);
        failures.success();
        tracker.setStatus(ACTION_STATUS_COMPLETED);
    });
}

void settleDeletionInDoubt(const File::Ptr& file)
{
    const auto list = file->fileList();
    if (!list)
        return;
    if (file->detached()) {
        list->takeDeletionInDoubt(file);
        return;
    }
    // A transfer of the File's records what it finds when it ends: looked at after it.
    if (file->uploadRunning() || file->downloadRunning() || file->transferFile())
        return;
    boost::shared_ptr<Storage> storage;
    UnixPath path;
    std::wstring id;
    {
        FileLock lock = file->readLock();
        const File::StatePtr local = file->local();
        const File::StatePtr remote = file->remote();
        // Still gone: the deletion's next attempt settles it, either way.
        if (local->isDeleted())
            return;
        if (!local->exists() || !remote->exists()) {
            list->takeDeletionInDoubt(file);
            return;
        }
        storage = remote->storage();
        path = remote->path();
        id = file->id();
    }
    if (!storage)
        return;
    // A failed look leaves the doubt for the next pass.
    std::optional<Storage::FileProps> found;
    try {
        found = storage->GetFileProps(path);
    } catch (const EStorage::NotExists&) {
    }
    if (found && found->directory == file->isDirectory() && (id.empty() || found->id == id)) {
        list->takeDeletionInDoubt(file);
        return;
    }
    {
        FileLock lock = file->writeLock();
        // Changed since the look: the next pass looks again.
        const std::optional<UnixPath> place = file->remote()->placedPath();
        if (file->local()->isDeleted() || !file->remote()->exists() || !place || !(*place == path)
            || file->id() != id)
            return;
    }
    KOVI_LOG(KoviUtils::LogInfo, L"'%s' was deleted from the server, and the user has made it again since", path);
    file->remote()->reset();
    list->takeDeletionInDoubt(file);
}

template void syncDeleteFile<Local, Remote>(const File::Ptr&, const ProgressCallback&);
template void syncDeleteFile<Remote, Local>(const File::Ptr&, const ProgressCallback&);

} // namespace Sync::Actions
