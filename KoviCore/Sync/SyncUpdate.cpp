// Updates of existing destination copies: file content by rsync, folder times.

#include <boost/signals2/connection.hpp>
#include <boost/thread/exceptions.hpp>

#include <optional>
#include <string>

#include "KoviCore/Remote/RsyncStreams.h"
#include "KoviCore/Storage/CachedInputStream.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/ActionErrors.h"
#include "KoviCore/Sync/FailureManager.h"
#include "KoviCore/Sync/SyncActionSupport.h"
#include "KoviCore/Sync/SyncFunctions.h"

namespace Sync::Actions {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using StreamPtr = boost::shared_ptr<const InputStream>;
using FilePtr = boost::shared_ptr<Storage::File>;
using namespace Support;

namespace Support {

bool holdsFile(Storage& storage, const UnixPath& path, const Timestamp& modified, std::uint64_t size)
{
    try {
        const Storage::FileProps props = storage.GetFileProps(path);
        return !props.directory && props.getModified() == modified && props.size == size;
    } catch (const EStorage::Exception&) {
        return false;
    }
}

void noteUnknownChange(const File::Ptr& file, const File::StatePtr& state, const Storage::FileProps& props)
{
    FileLock lock = file->writeLock();
    state->setSize(props.size);
    const Timestamp modified = props.getModified();
    if (modified != state->modified()) {
        state->setModified(modified);
    } else {
        // Same time, other size: changed all the same.
        state->setModifiedChanged(true);
        file->reconcile();
    }
}

namespace {

// The server took an update's patch, which ended without a record: its reply was lost (a stop, a
// time-out, a dropped connection), and the server's journal told meanwhile that the server took
// the content, under the time the patch carried (see the remote updater); or a stop came after
// the patch had landed, before the record. The File records that content, keeping a deletion read
// meanwhile: the deletion then goes as one of the version the server held. Left with the older
// record, the File took another client's deletion of the user's content for one of an older
// version, refused it, and the user's file went up again, a deleted file come back.
void recordTakenUpdate(const File::Ptr& file, const File::StatePtr& destination, const Timestamp& modified,
                       std::uint64_t size) noexcept
{
    if (modified.isNull())
        return;
    try {
        FileLock lock = file->writeLock();
        if (destination->modified() == modified && destination->size() == size)
            return;
        KOVI_LOG(KoviUtils::LogInfo, L"The server took the update of '%s', whose reply did not come",
                 destination->path());
        const Timestamp deleted = destination->deleted();
        destination->setTransferredContent(modified, destination->created(), size);
        if (!deleted.isNull())
            destination->setDeleted(deleted);
    } catch (...) {
        // Busy: the journal's entry, fetched again after a restart, tells it then.
    }
}

// The entry at `path`, or nothing where the look fails.
std::optional<Storage::FileProps> lookAt(Storage& storage, const UnixPath& path)
{
    try {
        return storage.GetFileProps(path);
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

// The stream read to its end.
std::string readAll(const InputStream& stream)
{
    std::string all;
    char buffer[65536];
    while (const std::uint64_t count = InputStream::readInterruptible(stream, buffer, sizeof buffer))
        all.append(buffer, count);
    return all;
}

bool sameEntry(const std::optional<Storage::FileProps>& entry, const Storage::FileProps& read)
{
    return entry && !entry->directory && entry->getModified() == read.getModified() && entry->size == read.size;
}

// Whether the entry is another than the one `id` names: both ids known, and not the same.
bool anotherEntry(const Storage::FileProps& entry, const std::wstring& id)
{
    return !id.empty() && !entry.id.empty() && entry.id != id;
}

} // namespace

void confirmPatched(Storage::File& destinationFile, Storage& destinationStorage, const UnixPath& destinationPath,
                    const std::wstring& destinationId, Storage::File& sourceFile, Storage& sourceStorage,
                    const UnixPath& sourcePath, const Storage::FileProps& read)
{
    // Another writer's change in the moment between the look at the server's file and the
    // patch's arrival, within the second of the version the delta was made against, passes the
    // service's precondition (whole seconds): the server applies the delta to bytes it was not
    // made for, and holds a file that is neither version, with the local file's time and size,
    // which neither side would ever see as a change. The server's signature of what it now holds
    // tells: it must be that of the source. Where it is not, the source is patched over it
    // again (the other writer's content is lost either way, as to any upload in that second).
    // Nothing here fails the transfer: the patch has landed, and a check that cannot be made
    // (the file changed or moved since, a failed request, a source written meanwhile) leaves
    // what follows to the next reading of either side.
    constexpr int MaxRepatches = 3;
    try {
        for (int repatched = 0; repatched < MaxRepatches; ++repatched) {
            // The file expects the time the patch stamped: another client's later write fails this.
            const std::string theirs = readAll(*destinationFile.RSyncSignature());
            const std::optional<SignatureForm> form = SignatureForm::of(theirs);
            if (!form)
                return;
            sourceFile.Reset(0);
            const std::string ours = readAll(
                *RsyncSignatureInputStream::New(sourceFile.Read(InputStream::UnknownSize), *form));
            if (!sameEntry(lookAt(sourceStorage, sourcePath), read))
                return;
            if (ours == theirs)
                return;
            // Another client may have moved the patched file away while the patch's reply was on
            // its way and made a new file at the name, stamped within the patch's second, which
            // the signature's precondition (whole seconds) let through: that file differs from
            // the source as any other client's does, and patched, it became the user's content,
            // its own gone for good, while the moved file held the user's content too. Only the
            // patched file itself is patched again.
            const std::optional<Storage::FileProps> there = lookAt(destinationStorage, destinationPath);
            if (!there || there->directory || anotherEntry(*there, destinationId))
                return;
            std::optional<Storage::FileProps> again;
            const StreamPtr delta = readDelta(sourceFile, BufferStream::New(theirs.data(), theirs.size()),
                                              sourceStorage, sourcePath, true, again);
            if (!again || !sameEntry(again, read))
                return;
            destinationFile.RSyncPatch(delta);
        }
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
}

void notePatched(Storage::File& destinationFile, std::optional<Storage::FileProps>& read)
{
    if (read)
        return;
    if (const std::optional<std::uint64_t> patched = destinationFile.PatchedSize()) {
        read.emplace();
        read->size = *patched;
    }
}

StreamPtr readDelta(Storage::File& sourceFile, const StreamPtr& signature, Storage& sourceStorage,
                    const UnixPath& sourcePath, bool lookAtSource, std::optional<Storage::FileProps>& read)
{
    read.reset();
    if (lookAtSource)
        read = lookAt(sourceStorage, sourcePath);
    // The delta's stream has no size of its own: the cache reads it whole here, and the source
    // with it.
    StreamPtr delta = CachedInputStream::New(sourceFile.RSyncDelta(signature));
    if (read) {
        const std::optional<Storage::FileProps> after = lookAt(sourceStorage, sourcePath);
        // Written while the delta read it (an editor rewrites a file in place), the source gave
        // the delta older bytes up to some point and newer ones after: a content it never held,
        // which the patch would put on the other side with the newer time and size, to pass for
        // the newer content in step for good. Nothing goes; the next update reads it again.
        if (after && !after->directory && (after->getModified() != read->getModified() || after->size != read->size))
            KOVI_THROW(EStorage::ModifiedTime(sourcePath, UnixPath(), L"written while its delta was read"));
        if (!after)
            read.reset();
    }
    return delta;
}

std::uint64_t patchedSize(Storage& destinationStorage, const UnixPath& destinationPath,
                          const File::StatePtr& destination, Storage& sourceStorage, const UnixPath& sourcePath,
                          const File::StatePtr& source, const Timestamp& modified, std::uint64_t size,
                          const std::optional<Storage::FileProps>& read,
                          std::optional<Storage::FileProps>& laterChange, const std::wstring& destinationId,
                          bool* looked)
{
    // A failed look keeps the source's size: the patch took effect, and failing the transfer for
    // it would leave the next attempt to take the engine's own copy for another's.
    //
    // Another client may have moved the destination while the patch's reply was on its way, and
    // the engine read it at its new name meanwhile: the State stands there now, with what that
    // reading found. It is looked at there. Taken for the patch, a size the failed look at the old
    // name could not confirm went over the reading: another client's write within the same second
    // (read already, never read again) was recorded as the engine's own content, and the download
    // of the other client's bytes never matched that record, for good.
    //
    // So where the engine moved it itself meanwhile, carrying the user's rename of the source (the
    // move's first attempt meets the patched file and notes it, the next one moves it). Once the
    // State has left the old name, whatever stands there is another entry: another client may
    // have made a new file there before the reply arrived. Looked at first, that file was taken
    // for the patched one: its size, and its time where it bore another, went into the record at
    // the State's new name, where the engine's own copy stood in step with the source. Nothing
    // read that copy again, and the record never matched it.
    //
    // Another client's move may be unread yet: the State still stands at the old name, and so does
    // the new file. Its id tells it is not the File's, and the look counts as failed.
    std::optional<Storage::FileProps> found;
    const std::optional<UnixPath> place = destination->placedPath();
    if (place && !(*place == destinationPath))
        found = lookAt(destinationStorage, *place);
    else
        found = lookAt(destinationStorage, destinationPath);
    if (found && anotherEntry(*found, destinationId))
        found.reset();
    if (looked)
        *looked = found.has_value();
    if (!found)
        return size;
    const Storage::FileProps after = *found;
    if (after.getModified() == modified) {
        // What the patch put in place is known where the source stood still while the delta read
        // it, or where the destination's file counted what it wrote: a destination that holds as
        // much is the engine's own copy of the source as it was read, and one that holds another
        // size was written after the patch, within the same second, which only the size tells
        // (the user wrote the local copy the moment a download had put it in place). The user
        // may also have written an upload's source since its State was read and before the delta
        // read it, in a later second: that content went up under the older time, and the later
        // time is a change of the source's alone, which the next pass carries over. Looked at
        // where it stands now, that source tells nothing of what the delta read, and the copy
        // would read as another writer's change, the File as changed on both sides.
        if (read) {
            if (after.size == read->size)
                return after.size;
            laterChange = after;
            return size;
        }
        if (after.size == size)
            return size;
        // Either the source grew within its second before the delta read it, and the destination
        // holds the source as it is now, or another writer changed the destination after the
        // patch within the same second (a reply held up on its way leaves it time), which only
        // the size tells. Taken for the engine's own copy, that writer's content would be carried
        // neither way, for good. The source tells the two apart, where it stands now: the user
        // may have moved it, or a folder above it, while the patch was on its way.
        std::optional<Storage::FileProps> now = lookAt(sourceStorage, sourcePath);
        if (!now) {
            const std::optional<UnixPath> place = source->placedPath();
            if (place && !(*place == sourcePath))
                now = lookAt(sourceStorage, *place);
        }
        // A source that cannot tell: the copy is taken for the engine's, as it most likely is.
        // So is one of the copy's size in a later second: the user wrote it after its State was
        // read and before the delta read it, as above, where the look before the delta found
        // nothing (the user renamed it meanwhile). The later time is the source's change alone.
        if (!now || (now->getModified() >= modified && now->size == after.size))
            return after.size;
    }
    laterChange = after;
    return size;
}

} // namespace Support

template <class Source, class Destination>
void syncUpdateFile(const File::Ptr& file, bool force, const ProgressCallback& progress)
{
    FileLock lock = file->writeLock();
    const File::StatePtr source = file->state<Source>();
    const File::StatePtr destination = file->state<Destination>();
    if (file->isDirectory()) {
        lock.release();
        syncUpdateDirectory<Source, Destination>(file, progress);
        return;
    }
    ProgressTracker<Source, Destination> tracker(progress, ACTION_TYPE_UPDATE, file);
    bool fallBack = false;
    runAction(tracker, [&] {
        const bool sourceModified = source->isModified();
        if (!sourceModified && !force)
            return;
        if (destination->isModified()) {
            if (!sourceModified)
                return;
            tracker.setStatus(ACTION_STATUS_CONFLICT);
            KOVI_THROW(EActions::ModifiedConflict(file));
        }
        // Until the upload has recorded what the server holds, the server's copy may be ahead of
        // the File's record (the patch applied, its reply still on its way): a deletion meanwhile
        // waits rather than take the engine's own copy for a change it does not know.
        const UploadRunning running(isLocal<Destination> ? File::Ptr() : file);
        if constexpr (!isLocal<Destination>)
            file->setUpdateTaken(Timestamp());
        // So a local deletion waits for the download: its patch may put the server's content in
        // place before the user deletes it, and until the record the File knows the older one.
        const DownloadRunning downloading(isLocal<Destination> ? file : File::Ptr());
        tracker.setStatus(ACTION_STATUS_STARTED);
        const auto sourceStorage = source->storage();
        const auto destinationStorage = destination->storage();
        const UnixPath destinationPath = destination->path();
        bool destinationExists = true;
        if constexpr (isLocal<Destination>)
            destinationExists = destinationStorage && destinationStorage->FileObjectExists(destinationPath);
        FailureManager failures(file);
        const Timestamp modified = source->modified();
        const std::uint64_t size = source->size();
        const Timestamp deletedBefore = destination->deleted();
        // What the destination's record held as the update began (see the record below).
        const Timestamp recordedBefore = destination->modified();
        // The server's file the update patches, by the id it keeps through moves and writes.
        const std::wstring destinationId = isLocal<Destination> ? std::wstring() : file->id();

        // A download for a file not in the local cache only refreshes the list. A copy the cache
        // keeps (everything in a folder pair) that is missing has gone since the local side was
        // read, deleted or moved by the user: recording the new content as the local side's would
        // turn that deletion of the older content into one of the newer. It is created anew, as a
        // copy that vanishes while the update runs is.
        //
        // Not so where the server's record only lags behind the local one: a download read the
        // server file after another client wrote it again within the second the listing recorded,
        // and the local side records what it read while the server's record, differing in its size
        // alone, waits for the next read of the server. The server is looked at: holding what the
        // local side records, its record takes that, and there is nothing to download. The missing
        // copy held the server's content, and the user's deletion of it, read next, goes as one of
        // a file in step. Created anew, the file came back before the watcher told of the
        // deletion, which it then never did.
        if (isLocal<Destination> && !destinationExists && !force && destination->wantsCachedEffective()) {
            failures.disarm();
            const Timestamp recorded = destination->modified();
            const std::uint64_t recordedSize = destination->size();
            if (!recorded.isNull() && recorded == modified && recordedSize != size && sourceStorage) {
                const UnixPath sourcePath = source->path();
                lock.release();
                const std::optional<Storage::FileProps> now = lookAt(*sourceStorage, sourcePath);
                if (now && !now->directory && now->getModified() == recorded && now->size == recordedSize) {
                    noteUnknownChange(file, source, *now);
                    tracker.setStatus(ACTION_STATUS_COMPLETED);
                    return;
                }
            }
            fallBack = true;
            return;
        }
        const bool transfer = !(isLocal<Destination> && !destinationExists && !force);
        // What the destination holds once the patch is applied: the source as the delta read it,
        // which is more than its State knew when the file grew since (within the same second
        // only the size tells).
        std::uint64_t transferred = size;
        std::optional<Storage::FileProps> laterChange;
        bool looked = true;
        if (transfer && sourceStorage && destinationStorage) {
            tracker.data.workStarted = true;
            tracker.notify();
            const UnixPath sourcePath = source->path();
            const FilePtr sourceFile = sourceStorage->OpenFileObject(
                sourcePath, FileObject::ReadAccess, FileObject::ShareMode, FileObject::OpenExisting,
                FileObject::SourceFlags, modified, modified);
            sourceFile->Open();
            const Timestamp destinationModified = destination->modified();
            const std::uint64_t destinationSize = destination->size();
            const FilePtr destinationFile = destinationStorage->OpenFileObject(
                destinationPath, FileObject::FullAccess, FileObject::ShareMode, FileObject::OpenExisting,
                FileObject::DestinationFlags, modified, destinationModified);
            try {
                destinationFile->Open();
            } catch (const EStorage::NotExists&) {
                // A local copy that has gone (the online storage's file objects open nothing).
                failures.disarm();
                fallBack = true;
                return;
            }
            const bool readOnly = destination->readOnly();
            const bool hidden = destination->ownHidden();
            const bool archive = destination->archive();
            lock.release();

            // The copy to be replaced must be the one the File knows: a change made to it since
            // (a time the storage's own check does not catch, a size alone) would be lost.
            Storage::FileProps current;
            try {
                current = destinationStorage->GetFileProps(destinationPath);
            } catch (const EStorage::NotExists&) {
                failures.disarm();
                fallBack = true;
                return;
            }
            // A copy without times is an unfinished transfer, no content: a create resumes it.
            if (!current.directory && current.getModified().isNull()) {
                failures.disarm();
                fallBack = true;
                return;
            }
            // Another server entry at the name: another client deleted or moved the File's server
            // file and made or moved another onto the name, which the reading has not told the
            // File yet (or told while the update ran). That entry is not the File's: noted as a
            // change of its server file, its content stood on the File's State, wherever the
            // reading had taken it, and the File, in conflict with an entry no longer its own,
            // never met the new file as the same name made on both sides. The update fails; the
            // reading tells where the File's server file went.
            if (anotherEntry(current, destinationId))
                KOVI_THROW(EStorage::InvalidState(0, sourcePath, destinationPath,
                                                  L"the server's entry at the name is another file"));
            if (current.getModified() != destinationModified || current.size != destinationSize) {
                failures.disarm();
                noteUnknownChange(file, destination, current);
                tracker.setStatus(ACTION_STATUS_CONFLICT);
                KOVI_THROW(EActions::ModifiedConflict(file));
            }

            StreamPtr signature;
            try {
                signature = CachedInputStream::New(destinationFile->RSyncSignature());
            } catch (const EStorage::NotExists&) {
                failures.disarm();
                fallBack = true;
                return;
            }
            std::optional<Storage::FileProps> sourceRead;
            const StreamPtr delta =
                readDelta(*sourceFile, signature, *sourceStorage, sourcePath, isLocal<Source>, sourceRead);
            if constexpr (!isLocal<Destination>) {
                // The server's file is looked at once more right before the patch goes: another
                // client may have written it again since its signature was read, and within the
                // second of the version there, which the service's precondition (whole seconds)
                // lets through. The server then applied a delta made against the older bytes to
                // the newer ones: a file that is neither version, with the local file's time and
                // size, which neither side ever saw as a change. Changed since, it is the server's
                // change, as one seen before the signature is. (A write in the moment between this
                // look and the patch's arrival is found after the patch, by confirmPatched.)
                const std::optional<Storage::FileProps> now = lookAt(*destinationStorage, destinationPath);
                if (now && anotherEntry(*now, destinationId))
                    KOVI_THROW(EStorage::InvalidState(0, sourcePath, destinationPath,
                                                      L"the server's entry at the name is another file"));
                if (now && !now->directory && (now->getModified() != current.getModified() || now->size != current.size)) {
                    failures.disarm();
                    noteUnknownChange(file, destination, *now);
                    tracker.setStatus(ACTION_STATUS_CONFLICT);
                    KOVI_THROW(EActions::ModifiedConflict(file));
                }
            }
            const boost::signals2::scoped_connection connection = delta->progress.connect(
                [&tracker](std::uint64_t read, std::uint64_t total) { tracker.onProgress(read, total); });
            bool landed = false;
            try {
                destinationFile->RSyncPatch(delta);
                landed = true;
                if constexpr (!isLocal<Destination>) {
                    if (sourceRead)
                        confirmPatched(*destinationFile, *destinationStorage, destinationPath, destinationId,
                                       *sourceFile, *sourceStorage, sourcePath, *sourceRead);
                }
                notePatched(*destinationFile, sourceRead);
                transferred = patchedSize(*destinationStorage, destinationPath, destination, *sourceStorage,
                                          sourcePath, source, modified, size, sourceRead, laterChange, destinationId,
                                          &looked);
                try {
                    destinationStorage->SetFileAttributesW(destinationPath, readOnly, hidden, archive);
                } catch (const EStorage::NotExists&) {
                    // The patch put the content in place and the copy went right after: the user deleted
                    // or moved the local file (another client the server's), which that side's reading
                    // tells as a change of the new content. The File records what the patch put there,
                    // as after any update. Failed, the update left the older content recorded, and the
                    // user's deletion of the newer one read as one of a version since changed on the
                    // other side: it was refused, and the file came back.
                }
            } catch (const boost::thread_interrupted&) {
                // A stop as the patch's reply was on its way, or after the patch had landed (in
                // the looks that follow it): the server holds the content (see recordTakenUpdate).
                if constexpr (!isLocal<Destination>) {
                    if (landed || file->updateTaken() == modified)
                        recordTakenUpdate(file, destination, modified, sourceRead ? sourceRead->size : size);
                }
                throw;
            } catch (...) {
                // The patch's reply lost. (A failure after the patch had landed leaves the update to
                // be tried again, whose look meets the server's file with the source's time and
                // size, which it records.)
                if constexpr (!isLocal<Destination>) {
                    if (!landed && file->updateTaken() == modified)
                        recordTakenUpdate(file, destination, modified, sourceRead ? sourceRead->size : size);
                }
                throw;
            }
        }
        lock.release();
        {
            // A deletion of the destination read while the data travelled came after the patch
            // had landed (a patch of a file already gone fails): the content went there and then
            // the file went away. Recording the content undeletes the State, and the deletion,
            // read once, would be lost: the File would stand in step with a copy no longer there.
            // (One lock over the look and the record: a deletion read between them is kept too.)
            FileLock recording = file->writeLock();
            const Timestamp deletedMeanwhile = deletedBefore.isNull() ? destination->deleted() : Timestamp();
            // Where the look after the patch failed (a stalled reply), a reading of the destination
            // made while the data travelled, of a time that is neither the one the record held as
            // the update began nor the patch's own, is another writer's change made after the
            // patch landed (the engine's own copy reads with the patch's time), and it stays one.
            // Recorded over, the File stood in step with the patch's content while the other side
            // held the other writer's, and no later reading of the unchanged entry told otherwise.
            if (!looked && !laterChange && destination->exists() && destination->modified() != recordedBefore
                && destination->modified() != modified) {
                Storage::FileProps read;
                read.modified = destination->modified();
                read.size = destination->size();
                laterChange = read;
            }
            // The engine's own copy is no change of the destination's: a source that grew is a
            // change of the source's alone, which its next read confirms (or carries over again).
            destination->setTransferredContent(modified, destination->created(), transferred);
            if (!deletedMeanwhile.isNull())
                destination->setDeleted(deletedMeanwhile);
        }
        // A local copy the user wrote right after the patch landed: the look after the patch may
        // have met the write half done (a program empties the file, then writes it), and the
        // watcher's reading of the finished write, made before the record, went under it. What
        // the copy holds now is the change to note; the half-done size, noted, stood on record
        // for good, and the upload of the user's content then took it for what it sent.
        //
        // The copy is looked at where its State stands: the user may have moved it right after
        // the write, and the watcher taken the State along. At the old name the look found
        // nothing, and the half-done size stood on record all the same.
        if constexpr (isLocal<Destination>) {
            if (laterChange && destinationStorage) {
                std::optional<UnixPath> place;
                {
                    FileLock reading = file->readLock();
                    place = destination->placedPath();
                }
                if (const std::optional<Storage::FileProps> now
                    = lookAt(*destinationStorage, place ? *place : destinationPath);
                    now && !now->directory) {
                    if (now->getModified() == modified && now->size == transferred)
                        laterChange.reset();
                    else
                        laterChange = now;
                }
            }
        }
        if (laterChange)
            noteUnknownChange(file, destination, *laterChange);
        // Another client wrote the server's file again within the second of the version the File
        // records (the service keeps times in whole seconds), and no reading has told the File
        // yet (the journal not read): the patch brought that content, of another size. Where the
        // server's file holds it still, at the recorded time, the File records that size. Left
        // with the older one, the File took the server's file for a change never brought down:
        // the update came again on every pass, and a deletion of the copy by the user meanwhile
        // read as one of an older content, which the server's then brought back.
        if constexpr (isLocal<Destination>) {
            if (transfer && transferred != size && sourceStorage) {
                std::optional<UnixPath> place;
                {
                    FileLock reading = file->readLock();
                    place = source->placedPath();
                }
                if (const std::optional<Storage::FileProps> now = place ? lookAt(*sourceStorage, *place) : std::nullopt;
                    now && !now->directory && now->getModified() == modified && now->size == transferred) {
                    FileLock recording = file->writeLock();
                    if (source->modified() == modified && source->size() == size)
                        source->setSize(transferred);
                }
            }
        }
        failures.success();
        tracker.setStatus(ACTION_STATUS_COMPLETED);
    });
    if (fallBack) {
        // The destination copy has gone: it is created anew, and that action reports.
        tracker.detach();
        lock.release();
        syncCreateFile<Source, Destination>(file, false, progress);
    }
}

template <class Source, class Destination>
void syncUpdateDirectory(const File::Ptr& file, const ProgressCallback& progress)
{
    FileLock lock = file->writeLock();
    const File::StatePtr remote = file->remote();
    const File::StatePtr local = file->local();
    ProgressTracker<Source, Destination> tracker(progress, ACTION_TYPE_UPDATE, file);
    bool fallBack = false;
    runAction(tracker, [&] {
        tracker.setStatus(ACTION_STATUS_STARTED);
        const auto storage = local->storage();
        const UnixPath localPath = local->path();
        const bool exists = storage && storage->FileObjectExists(localPath);
        FailureManager failures(file);
        const Timestamp created = remote->created();
        const Timestamp modified = remote->modified();
        if (exists) {
            tracker.data.workStarted = true;
            tracker.notify();
            try {
                storage->SetFileTimes(localPath, created, modified);
                storage->SetFileAttributesW(localPath, local->readOnly(), local->ownHidden(), local->archive());
            } catch (const EStorage::NotExists&) {
                failures.disarm();
                fallBack = true;
                return;
            }
        }
        local->setModified(modified);
        local->setCreated(created);
        failures.success();
        tracker.setStatus(ACTION_STATUS_COMPLETED);
    });
    if (fallBack) {
        tracker.detach();
        lock.release();
        syncCreateDirectory<Source, Destination>(file, progress);
    }
}

template void syncUpdateFile<Local, Remote>(const File::Ptr&, bool, const ProgressCallback&);
template void syncUpdateFile<Remote, Local>(const File::Ptr&, bool, const ProgressCallback&);
template void syncUpdateDirectory<Local, Remote>(const File::Ptr&, const ProgressCallback&);
template void syncUpdateDirectory<Remote, Local>(const File::Ptr&, const ProgressCallback&);

} // namespace Sync::Actions
