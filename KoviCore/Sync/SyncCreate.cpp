// Creation of files and folders on the destination side, with the resumption of an interrupted
// transfer, and the carrying over of moves and renames.

#include <boost/make_shared.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/thread.hpp>

#include <exception>
#include <optional>

#include <vector>

#include "KoviCore/Local/LocalFile.h"
#include "KoviCore/Storage/CachedInputStream.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/SideUpdater.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Sync/ActionErrors.h"
#include "KoviCore/Sync/FailureManager.h"
#include "KoviCore/Sync/SyncActionSupport.h"
#include "KoviCore/Sync/SyncFunctions.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"

namespace Sync::Actions {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using StreamPtr = boost::shared_ptr<const InputStream>;
using FilePtr = boost::shared_ptr<Storage::File>;
using namespace Support;

namespace {

// Names the place where a create writes the File's server copy, and the time and size it stamps
// on the copy, for as long as it runs.
class CreatingAt {
public:
    CreatingAt(File::Ptr file, const UnixPath& place, const Timestamp& modified, std::uint64_t size)
        : file_(std::move(file)), place_(place)
    {
        if (file_)
            list_ = file_->fileList();
        if (list_)
            list_->beginCreate(file_, place_, modified, size);
    }
    ~CreatingAt()
    {
        if (list_)
            list_->endCreate(file_, place_);
    }
    CreatingAt(const CreatingAt&) = delete;
    CreatingAt& operator=(const CreatingAt&) = delete;

private:
    File::Ptr file_;
    UnixPath place_;
    boost::shared_ptr<FileList> list_;
};

// The State stands at that place in its side's tree.
bool standsAt(const File::StatePtr& state, const UnixPath& path)
{
    const std::optional<UnixPath> place = state->placedPath();
    return place && *place == path;
}

// A new destination file carries the placeholder time until its content is complete: an
// interrupted transfer then leaves a file that reads as "no content yet", which a later attempt
// resumes, and which is never taken for the user's own content.
constexpr Timestamp Unfinished = KoviUtils::Time19700102;

// Uploads larger than this look whether the destination exists before they send.
constexpr std::uint64_t LookFirstSize = 1 << 20;

boost::signals2::scoped_connection connectProgress(const StreamPtr& stream, auto& tracker)
{
    return stream->progress.connect(
        [&tracker](std::uint64_t read, std::uint64_t size) { tracker.onProgress(read, size); });
}

// The data transfer of a create: what it needs and does, from the opened source to the closed
// destination.
template <class Source, class Destination>
struct CreateTransfer {
    const File::Ptr& file;
    ProgressTracker<Source, Destination>& tracker;
    FileLock& lock;
    boost::shared_ptr<Storage> sourceStorage;
    boost::shared_ptr<Storage> destinationStorage;
    UnixPath sourcePath;
    UnixPath newPath;
    Timestamp modified;
    std::uint64_t size;
    bool sourceModified;
    // Held from the moment the destination holds the data (a file it would take for another's)
    // until the File has recorded it: a stop must not come in between.
    std::optional<boost::this_thread::disable_interruption>& holdStop;
    // What the destination holds once the transfer is done: the source as it was read, which may
    // be more than its State knew when the file grows within the same second.
    std::uint64_t transferred = 0;
    // A change another writer made to the destination right after a resume's patch.
    std::optional<Storage::FileProps> laterChange{};
    // The destination was opened for writing: a transfer cut from here on leaves its copy there.
    bool wrote = false;
    // This attempt made the destination's placeholder, or wrote into one an earlier attempt left.
    bool placed = false;
    // The server's id of the copy a resume writes into, from its look at the copy (a cut reply
    // names none).
    std::wstring copyId = std::wstring();
    // The resume's look found this attempt's own copy at the name, which another client had moved
    // within the name's letter case (see resume): the copy, named by copyId, is the File's.
    bool ownCopyMovedInCase = false;
    // The new file's body as the request reads it.
    StreamPtr body = StreamPtr();

    // The request read the whole body before it failed: the server may have made the finished
    // file. One cut before that left at most a copy without times, which a later attempt resumes.
    bool readWholeBody() const
    {
        return body && (body->Size() == InputStream::UnknownSize || body->Offset() >= body->Size());
    }

    // Writes through the File's transfer file, so that the cache can serve what has arrived.
    // The drive's readers use a local file only while it is the transfer file and under the
    // file's lock: it stops being one, and is closed, under that lock, so that no reader is left
    // between its check and its read of a closed file.
    void writeShared(const FilePtr& destination, const StreamPtr& stream, Storage::FileProps& props, bool completes)
    {
        const FilePtr view = destination->Concurrent();
        const auto shared = boost::dynamic_pointer_cast<ConcurrentLocalFile>(view);
        const auto release = [&] {
            if (shared) {
                const auto held = shared->lock();
                file->clearTransferFile();
                destination->Close();
            } else {
                file->clearTransferFile();
            }
        };
        file->setTransferFile(destination);
        try {
            view->Write(stream, props);
        } catch (...) {
            KoviUtils::swallowExceptions(release);
            throw;
        }
        // (The release waits for the File's lock, where a stop would otherwise be taken.)
        if (completes && !holdStop)
            holdStop.emplace();
        release();
    }

    void run(Storage::FileProps& props)
    {
        const FilePtr source = sourceStorage->OpenFileObject(sourcePath, FileObject::ReadAccess,
                                                             FileObject::ShareMode, FileObject::OpenExisting,
                                                             FileObject::SourceFlags, Timestamp(), modified);
        source->Open();
        const FilePtr destination = destinationStorage->OpenFileObject(
            newPath, FileObject::FullAccess, FileObject::ShareMode, FileObject::CreateNew, FileObject::DestinationFlags,
            Unfinished, Timestamp());
        try {
            // The online storage refuses an existing file only once the request's head is read,
            // and by then much of a large body is on its way: look first, so that a resumed
            // upload does not send the whole file once more.
            if (!isLocal<Destination> && size > LookFirstSize && destinationStorage->FileObjectExists(newPath))
                KOVI_THROW(EStorage::Exists(0, newPath, UnixPath(), L"The destination exists"));
            destination->Open();
            wrote = true;
            placed = true;
            lock.release();
            const StreamPtr stream = source->Read(InputStream::UnknownSize);
            body = stream;
            const auto connection = connectProgress(stream, tracker);
            destination->SetNewModified(modified);
            transferred = stream->Size() == InputStream::UnknownSize ? size : stream->Size();
            writeShared(destination, stream, props, true);
        } catch (const EStorage::InvalidState& error) {
            // The destination was there before the create wrote to it (a new file is refused over
            // an existing one before its body is taken), or what it wrote was removed or replaced
            // meanwhile: nothing of this File's is left there unless the resume writes it.
            const bool wroteHere = wrote;
            wrote = false;
            lock.release();
            // The resume opens the destination afresh. This attempt's own handle, still open
            // where the source failed after the placeholder was made (a server file gone or
            // changed meanwhile), shares no writing: the resume's open was refused as locked, a
            // failure that names no place to read again, and the download came back for good
            // while the failure the source had met went unseen.
            destination->Close();
            try {
                resume(source, error, props, wroteHere);
            } catch (const EStorage::NotExists&) {
                // Nothing is at the name now. On the server, what this attempt wrote may have
                // been moved away by another client while its body arrived: a copy without times
                // at the new name, whose id no reply named. The copy is recorded here as the
                // File's own, where the journal's entry of that move finds it (see the remote
                // state updater's journal).
                if constexpr (!isLocal<Destination>)
                    wrote = wroteHere;
                throw;
            } catch (const EStorage::InvalidState&) {
                // The resume found another's entry at the name: nothing of this File's is there,
                // unless the entry is this attempt's own copy, moved in letter case only.
                if constexpr (!isLocal<Destination>) {
                    if (ownCopyMovedInCase)
                        wrote = wroteHere;
                }
                throw;
            } catch (const boost::thread_interrupted&) {
                // A stop in the resume's look: as a failed look (below), the copy stays on record.
                if constexpr (!isLocal<Destination>)
                    wrote = wroteHere;
                throw;
            } catch (...) {
                // The resume's look failed (a server fault, a dropped connection): the name may
                // hold what this attempt wrote, or have lost it to another client's move, as
                // above. The copy stays on record; the look after the failure tells whose entry
                // stands there, and where it cannot, the place alone keeps the record, which the
                // journal's entry of such a move finds. Unrecorded, the moved copy read as
                // another client's upload still arriving, which nothing finishes or removes.
                if constexpr (!isLocal<Destination>)
                    wrote = wroteHere;
                throw;
            }
            source->Close();
            return;
        }
        source->Close();
        destination->Close();
    }

    // The destination exists already. Only a file without times, left by an interrupted
    // transfer, is continued; anything else is the destination's own and stays untouched.
    void resume(const FilePtr& source, const EStorage::InvalidState& error, Storage::FileProps& props, bool wroteHere)
    {
        const Storage::FileProps existing = destinationStorage->GetFileProps(newPath);
        if (existing.directory || !existing.getModified().isNull())
            throw EStorage::InvalidState(error);
        // On the server, a copy without times that the File has not met at this place appeared
        // after the engine looked: another client's upload, still arriving. Writing the rest into
        // it would mix the two contents, and the rest's unfinished mark would hide the other
        // client's finish from the checks that follow, so its content would be lost without a
        // conflict. The create fails instead; the listing then reads the copy, and once it is
        // finished the two contents meet as a conflict. (An interrupted upload of ours is
        // recorded at its place, and a copy the listing found there joins the File.)
        //
        // Not so a copy that holds all this attempt sent, where this attempt wrote: the server
        // made the upload's file, and another client renamed it, or a folder above it, in letter
        // case only while the body arrived. The server kept the body in the moved file, without
        // times, and refused the upload; as it finds names in any letter case, the look finds that
        // copy at the upload's name. It is recorded as the File's own, as a cut copy is (see
        // UnfinishedUpload.h): a later attempt takes it up, and the user's deletion of the file
        // removes it. Taken for another client's upload, it was no record of the File's, which
        // went once the user had deleted the file (neither side existed), and the copy stayed on
        // the server for good, neither downloaded nor removed. (Another client's upload still
        // arriving at the name holds all this attempt sent only by chance.)
        if constexpr (!isLocal<Destination>) {
            if (!standsAt(file->template state<Destination>(), newPath)) {
                if (wroteHere && readWholeBody() && existing.size == transferred) {
                    copyId = existing.id;
                    ownCopyMovedInCase = true;
                }
                throw EStorage::InvalidState(error);
            }
            // The copy is the File's: it takes the copy's id, as a listing that joined the copy
            // would. Another client may move the copy before this attempt ends, and the engine
            // reads such a move by the moved entry's id: known by its place alone, the copy would
            // read at its new name as another client's upload, which nothing finishes or removes.
            copyId = existing.id;
            if (!copyId.empty() && file->id() != copyId)
                file->setId(copyId);
        }
        // The copy continues only while the destination is still without times. On the server,
        // another client's upload still arriving looks the same as an interrupted one of ours:
        // once its owner finishes it (and gives it a time), the resume is refused instead of
        // writing over it. Locally, a file the user writes into meanwhile is theirs, and the local
        // file refuses to take more of this copy.
        //
        // The server checks a write's conditions when the write arrives, and one that goes into
        // the file as its body arrives is not checked again at its end: another client's finish
        // that lands while the rest arrives is overwritten by the rest's unfinished mark, and the
        // patch below, which expects that mark, then goes over the finished file unseen. Only a
        // copy the File records as its own (an attempt of its own was cut there) takes the rest
        // in place. Into a copy the listing joined, which may be another client's upload still
        // arriving, nothing is written in place: the patch alone makes it the source (its delta
        // carries what the copy lacks), and the server checks the patch once more when it lands
        // and puts its result in place in one step.
        const bool restInPlace = isLocal<Destination> || holdsOwnUnfinishedUpload(file->template state<Destination>());
        const FilePtr destination = destinationStorage->OpenFileObject(
            newPath, FileObject::FullAccess, FileObject::ShareMode, FileObject::OpenExisting,
            FileObject::DestinationFlags, Unfinished, Unfinished);
        destination->Open();
        wrote = true;
        placed = true;
        tracker.offset = existing.size;
        if (restInPlace) {
            destination->Reset(existing.size);
            source->Reset(existing.size);
            {
                const StreamPtr rest = source->Read(InputStream::UnknownSize);
                const auto connection = connectProgress(rest, tracker);
                if (sourceModified)
                    destination->Write(rest);
                else
                    writeShared(destination, rest, props, false);
            }
            destination->Reset(0);
            source->Reset(0);
        }
        // The part written before may not be the source's: rsync makes the whole file right and
        // sends only what differs. Until then the file keeps the mark of unfinished content.
        const StreamPtr signature = CachedInputStream::New(destination->RSyncSignature());
        std::optional<Storage::FileProps> sourceRead;
        const StreamPtr delta = readDelta(*source, signature, *sourceStorage, sourcePath, isLocal<Source>, sourceRead);
        const auto connection = connectProgress(delta, tracker);
        destination->SetNewModified(modified);
        destination->RSyncPatch(delta);
        notePatched(*destination, sourceRead);
        if (!holdStop)
            holdStop.emplace();
        // The patch made the destination the source as the delta read it, which may be more than
        // its State knew.
        transferred = patchedSize(*destinationStorage, newPath, file->state<Destination>(), *sourceStorage, sourcePath,
                                  file->state<Source>(), modified, size, sourceRead, laterChange);
        // The patch's reply names no id: the copy's is the finished file's.
        if (props.id.empty())
            props.id = copyId;
    }
};

// An empty remote State that names no copy on the server: neither a record of the engine's own
// unfinished copy (its mark) nor a copy the File knows by its id (a listing joins another attempt's
// copy without times unmarked). The deletion pass leaves such a State where the server's file was
// when it keeps the user's change against another client's deletion of that file, and the File
// gives the id up: the State stands for nothing there. (Under the File's lock.)
bool namesNoCopy(const File::StatePtr& remote)
{
    return !remote->exists() && remote->modified().isNull() && remote->deleted().isNull()
        && remote->file()->id().empty() && !isOwnUnfinishedUpload(remote);
}

// An upload cut short leaves its copy on the server, which only a later attempt of this File
// resumes: the File records the copy as its own (see UnfinishedUpload.h), so that it is removed
// once no attempt will. A remote State that already stands elsewhere without a server file's
// content keeps its place (it is another entry of the File's on the server), and nothing is
// recorded then.
//
// A remote State that still records a server file (an update that found its server file gone and
// fell back to a create) describes a file that has left its place: the create wrote at a free
// name, or into a copy without times. Another client moved or deleted it, which the engine has not
// read yet. The State takes the copy instead, and the File gives up that file's id: once the
// engine reads the other client's move, the moved file is a new one to it (as it is after such a
// create that succeeds). Kept, the id would draw the State along to the moved file and leave the
// copy to nobody, a file without content that no download takes and nothing removes. So where
// the State stands at another name than the copy: the user renamed the local file as the update
// began, and the create wrote under the new name. Left at the old name, the State followed the
// moved file, the copy read as another client's upload still arriving, and the user's rename
// met it as a name taken on the server on every pass.
//
// The File takes the copy's own id where the attempt learned it (copyId): another client's move
// of the copy then takes the record along, and the copy that left the File's place is removed
// (see leftUnfinishedUpload). Known by its place alone, the copy would read at its new name as
// another client's upload still arriving, which nothing finishes or removes.
//
// The State gives up a server file only when it is the one the State recorded when the create
// began (recordedId and recordedModified). Content the State took since was read at that place
// while the upload ran: this upload's own finished copy, read before its reply came (which then
// timed out or was cut), or another client's file there. It is what the server holds, and stands;
// a record of an unfinished copy would hide it, and a stop then would save the State without it.
//
// A remote State whose server file was deleted before the create began (deletedBefore: another
// client deleted it, and the user's local change went up as a new file) stands for nothing on the
// server: the copy is the File's entry there, as the entry a create that succeeds makes is, and
// the File gives up the deleted file's id. Left out as standing elsewhere, the copy was known to
// no File: read as another client's upload still arriving, it stayed on the server for good once
// the deletion had come down. A State deleted while the create ran keeps its deletion, as it does
// after a create that succeeds.
//
// A copy the look did not find at the place may have gone with another client's move of the
// folder the upload wrote into, the server having refused the upload once the body had arrived
// (`folder`, that folder's State). Where the folder's move was read first, a listing of the folder
// where it went has joined the copy to the State by its name already: the State stands at the
// copy's name in that folder, with the copy's id and without times. It records the copy as the
// engine's own. Taken for another entry of the File's, it was forgotten, and the copy read as
// another client's upload still arriving, which nothing finishes or removes.
void recordUnfinishedUpload(const File::StatePtr& destination, const UnixPath& path, const std::wstring& copyId,
                            const std::wstring& recordedId, const Timestamp& recordedModified,
                            const Timestamp& deletedBefore, const std::optional<UnixPath>& placedBefore,
                            bool copyAbsent, const File::StatePtr& folder = File::StatePtr())
{
    boost::this_thread::disable_interruption quiet;
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    // (Read before the File's lock: the folder is another File's.)
    std::optional<UnixPath> folderNow;
    if (copyAbsent && folder)
        KoviUtils::swallowExceptions([&] {
            const auto folderLock = folder->readLock();
            folderNow = folder->placedPath();
        });
    // (Under the File's lock.)
    const auto takeCopy = [&] {
        markOwnUnfinishedUpload(destination, true);
        const File::Ptr file = destination->file();
        if (!copyId.empty() && file->id() != copyId)
            file->setId(copyId);
    };
    KoviUtils::swallowExceptions([&] {
        KoviUtils::logExceptions(site, [&] {
            {
                FileLock lock = destination->writeLock();
                if (!destination->deleted().isNull()) {
                    if (deletedBefore.isNull() || destination->deleted() != deletedBefore)
                        return;
                    destination->file()->setId(copyId);
                    destination->reset();
                }
                const std::optional<UnixPath> place = destination->placedPath();
                // The server finds a name in any letter case: a State spelt otherwise than the copy
                // (the user renamed the file in letter case only, and the create wrote under the new
                // spelling) stands at the copy's place all the same. Read as standing elsewhere, it
                // kept the old file's id, which drew it along to where another client had moved that
                // file, and the copy stayed on the server to nobody.
                const bool atCopy = place && KoviUtils::ComparePaths(*place, path, false) == 1;
                if (!destination->modified().isNull()) {
                    if (!place)
                        return;
                    if (destination->modified() != recordedModified || destination->file()->id() != recordedId)
                        return;
                    // A State that left its place while the upload ran was taken along by a
                    // reading that found the server file elsewhere (the journal told of another
                    // client's move): it stands where that file is, read already, and no later
                    // reading will tell of it again. Where the look after the failure found
                    // nothing at the copy's place, it stays there. Taken to the copy's place, it
                    // gave that file up for a copy that was not there (the server had refused the
                    // upload), and the file stayed on the server to no File for good. (A stop
                    // makes no look: what arrived may stand there, and is recorded as before.)
                    if (!atCopy && copyAbsent && placedBefore && !(*place == *placedBefore))
                        return;
                    if (!atCopy) {
                        try {
                            destination->path(path, Timestamp::now());
                        } catch (const EFile::Exception&) {
                            // The name is another File's, or the folder has gone.
                            return;
                        }
                    }
                    destination->file()->setId(copyId);
                    destination->setContent(Timestamp(), Timestamp(), 0);
                    takeCopy();
                    return;
                }
                if (place) {
                    if (atCopy)
                        takeCopy();
                    const bool movedWithFolder = !atCopy && folderNow && !(*folderNow == path.parent())
                        && KoviUtils::ComparePaths(*place, *folderNow / path.leaf(), false) == 1
                        && !destination->file()->id().empty() && destination->deleted().isNull();
                    if (movedWithFolder) {
                        takeCopy();
                        return;
                    }
                    // A State that names no copy where it stands is no other entry of the File's:
                    // it takes the copy's place (below). Left there, it recorded nothing, and the
                    // copy, moved by another client, read as that client's upload still arriving,
                    // which nothing finishes or removes.
                    if (atCopy || !namesNoCopy(destination))
                        return;
                }
            }
            try {
                destination->path(path, Timestamp::now());
            } catch (const EFile::Exception&) {
                // The name is another File's, or the folder has gone: nothing of this File's there.
                return;
            }
            FileLock lock = destination->writeLock();
            if (destination->modified().isNull() && destination->deleted().isNull() && destination->path() == path)
                takeCopy();
        });
    });
}

// The id of the copy an upload cut short left, looked up right after the cut: the cut reply named
// none, and another client may move the copy before a later attempt looks at it. Only a copy still
// without times is the cut one; where the look fails no id is known. A stop that comes meanwhile
// passes on. `othersEntry` tells that the place holds a folder or a file with times: nothing of the
// attempt's is there (a finished copy of its own is found before, by madeDespiteLostReply), and the
// entry is another client's, come there since the File was read (the server refused the upload, or
// took it over another's name). `absent` tells that the look found nothing at the place.
std::wstring idOfCutCopy(const boost::shared_ptr<Storage>& storage, const UnixPath& path, bool& othersEntry,
                         bool& absent)
{
    try {
        const Storage::FileProps props = storage->GetFileProps(path);
        if (!props.directory && props.getModified().isNull())
            return props.id;
        othersEntry = true;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const EStorage::NotExists&) {
        absent = true;
    } catch (...) {
    }
    return std::wstring();
}

bool isStop(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::thread_interrupted&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Whether a create that failed may have been carried out all the same: no answer came (a
// time-out, a connection dropped or cut, a stop in the middle). An answer of the service, a
// refusal or an error it replied, tells that it was not; so does a failure of the local side.
bool outcomeUnknown(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::thread_interrupted&) {
        return true;
    } catch (const EStorage::TimedOut&) {
        return true;
    } catch (const EStorage::Critical& critical) {
        // What the HTTP client could not place.
        return critical.code == 0;
    } catch (const EStorage::Exception&) {
        return false;
    } catch (...) {
        // A broken connection, as the HTTP client reports it.
        return true;
    }
}

// A create on the server whose outcome is unknown waits for the journal (File::awaitCreateOutcome).
void awaitOutcomeIfUnknown(const File::Ptr& file, const std::exception_ptr& error, const std::wstring& idBefore)
{
    if (!outcomeUnknown(error))
        return;
    boost::this_thread::disable_interruption quiet;
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    KoviUtils::swallowExceptions(
        [&] { KoviUtils::logExceptions(site, [&] { file->awaitCreateOutcome(idBefore); }); });
}

// An upload whose reply never came (a time-out, a dropped connection) after the server read its
// whole body: the file at its place with the upload's time and size is the one it made, which
// the reply would have named. The create took effect, and the File takes the entry as after any
// create that succeeds. Left to the journal, the entry is found only while the local file is still
// at the name the upload had: once the user renamed it, the engine's own change of the entry
// matched no File, the copy (with times, so no unfinished copy of the engine's to remove) stayed
// on the server unknown, and the rename never reached it. Another client's file there has its
// own time, or, with the same whole second and size, is beyond what any precondition of the
// service tells apart.
//
// So for a folder create (no size): the folder at its place with the create's time is the one it
// made. Left to the journal, the folder found no File once the user had deleted the local one
// meanwhile (with neither side known, the File went when the create failed): the engine's own
// create of it then matched nothing, and the folder stayed on the server unknown, until a read of
// its parent brought it down as another client's. One made or moved there within the same whole
// second is one a retried create would have taken over all the same, as a folder already there.
//
// Where the File learnt the id of what it made while the reply was on its way (a listing met the
// entry at the create's place), that id tells: another client's entry of the same second and
// size, made there after deleting the engine's (which the engine may have read already), is not
// the create's. Taken for it, the File stood for that entry as well as the File made for it, and
// neither the deletion nor the new entry ever came across.
std::optional<Storage::FileProps> madeDespiteLostReply(Storage& storage, const UnixPath& path,
                                                       const Timestamp& modified,
                                                       std::optional<std::uint64_t> fileSize,
                                                       const std::wstring& learntId)
{
    try {
        const Storage::FileProps props = storage.GetFileProps(path);
        if (props.directory != !fileSize || props.getModified().isNull() || props.getModified() != modified
            || (fileSize && props.size != *fileSize) || (!learntId.empty() && props.id != learntId))
            return std::nullopt;
        return props;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

// The File's id where it is not the one it had when the create began: learnt for what the create
// made, from a listing or the journal while the reply was on its way. Empty otherwise.
std::wstring learntSince(const File::Ptr& file, const std::wstring& recordedId)
{
    const std::wstring id = file->id();
    return id != recordedId ? id : std::wstring();
}

// A download whose server file has gone meanwhile (another client moved or deleted it, which the
// engine has not read yet) leaves the placeholder it opened at the local name. No later attempt
// resumes it there (the File follows the server file elsewhere, or goes), the File does not
// record it, and the user would be left an empty file that never travels: it is removed while it
// is still without times. One the user has written into since has times and is theirs. A failure
// with the server file still there (a reply cut short) keeps the placeholder for the resume.
void removeSourcelessPlaceholder(const boost::shared_ptr<Storage>& sourceStorage, const UnixPath& sourcePath,
                                 const boost::shared_ptr<Storage>& storage, const UnixPath& path)
{
    boost::this_thread::disable_interruption quiet;
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    KoviUtils::swallowExceptions([&] {
        KoviUtils::logExceptions(site, [&] {
            if (sourceStorage->FileObjectExists(sourcePath))
                return;
            try {
                if (storage->GetFileProps(path).isPlaceholder())
                    storage->DeleteFileObject(path, KoviUtils::Time19700102);
            } catch (const EStorage::NotExists&) {
            } catch (const EStorage::ModifiedTime&) {
                // Written since the look: the user's.
            }
        });
    });
}

// The folder found at the new path of a folder create may be the entry of another File of this
// side: a folder moved or renamed there on this side, onto the name the source side has just
// given a new folder. On this side the two are one folder now, so one File takes it: the new
// folder takes the place, the moved folder's entries follow it (each then moves on the source
// side as well) and the moved folder counts as deleted on this side, which removes its old place
// on the source side once it is empty. Its entries stay where they are on the disk and the
// server; only what the list records changes. Returns the entries that now follow the new folder.
// On the server the folder answers the create with its id: the moved folder is taken over only
// when the id is its File's, which gives it up, since one server entry stands for one File (the
// list would otherwise drop the moved folder's File and forget its local side).
//
// So is a server folder that no local folder stands for, moved or not (another client's new
// folder not made here yet, or one whose local side is to be made again after a refused
// deletion): the new local folder at its name is that folder, and takes what the server holds
// below it. Left to the list, the id alone passed to the new folder's File, the other File was
// dropped with every entry below it, and those server files, no longer known, were never read
// again. The same holds for a server folder that another client moved onto the name unseen, whose
// File the list still has at its old place: the id tells.
template <class Source, class Destination>
std::vector<File::StatePtr> takeOverMovedFolder(const File::Ptr& file, const File::StatePtr& destination,
                                                const UnixPath& path, const std::wstring& id = {})
{
    File::StatePtr holder = File::State::lookup(path, destination->rootState());
    // The server's answer may name a folder of another File that the list still has elsewhere:
    // another client moved it here, and the engine has not learnt it yet (the journal not read,
    // or a listing that read it gone from its old place). It is that folder all the same.
    bool movedUnseen = false;
    if constexpr (!isLocal<Destination>) {
        if (!holder && !id.empty()) {
            if (const auto list = file->fileList()) {
                if (const File::Ptr other = list->lookupId(id); other && other != file) {
                    holder = other->state<Destination>();
                    movedUnseen = true;
                }
            }
        }
    }
    if (!holder || holder->file() == file || !holder->isDirectory())
        return {};
    const File::Ptr moved = holder->file();
    FileLock lock = moved->writeLock();
    if (!(holder == moved->state<Destination>()))
        return {};
    const File::StatePtr movedSource = moved->state<Source>();
    // (A local folder the user deleted is no such folder: its deletion is still to be carried.
    // Unless the server's answer names that File's folder: the id passes to the new folder's File
    // all the same, and the list drops the other File, its deletion with it. Not taken over, the
    // entries below went with the dropped File, and their server files were never read again.)
    const bool unpaired = !isLocal<Destination> && !movedSource->exists()
        && (!movedSource->isDeleted() || (!id.empty() && moved->id() == id));
    if (!unpaired && !movedUnseen) {
        if (!holder->isPathChanged())
            return {};
        // A folder that is at this very name on the source side too is the same entry, not one
        // moved here: its own source State is what the listing should have found.
        try {
            if (!movedSource->exists()
                || KoviUtils::ComparePaths(movedSource->path(), file->state<Source>()->path(), !isLocal<Source>) == 1)
                return {};
        } catch (const EFile::NoParent&) {
            return {};
        }
    }
    if constexpr (!isLocal<Destination>) {
        if (id.empty() || moved->id() != id)
            return {};
        moved->setId(std::wstring());
    }
    std::vector<File::StatePtr> entries = holder->children();
    const Timestamp now = Timestamp::now();
    holder->path(UnixPath(), now);
    holder->setDeleted(now);
    return entries;
}

// Whether the name a folder create would take is still held, on the destination side, by the
// folder of another File that the user moved or renamed away on the source side, its move not
// carried over yet: a folder renamed and a new one made at its old name, both read before the
// pass, which takes its Files in the order of their source paths (the new name may come first).
// The two are no one folder: the moved one lives on at its new place. Made at once, the create
// was answered by the server with the moved folder's id, which passed to the new folder's File;
// the list dropped the moved folder's File, and its local folder, no longer known, never went
// up. The create waits for the move, which frees the name (a folder moved to an excluded name
// has no move to wait for). A File too busy to look at makes it wait as well: the next pass
// looks again.
template <class Source, class Destination>
bool awaitsMoveAwayFromItsName(const File::Ptr& file, const File::StatePtr& source, const File::StatePtr& destination)
{
    try {
        const File::StatePtr holder = File::State::lookup(newDestinationPath<Destination>(source),
                                                          destination->rootState());
        if (!holder || holder->file() == file)
            return false;
        const File::Ptr other = holder->file();
        if (!other || !(holder == other->state<Destination>()))
            return false;
        const File::StatePtr otherSource = other->state<Source>();
        return holder->exists() && !holder->isPathChanged() && otherSource->exists() && otherSource->isPathChanged()
            && !otherSource->isExcluded();
    } catch (const EFile::Locked&) {
        return true;
    } catch (const EFile::Exception&) {
        // No place to look at (the parent is to arrive first): the create finds that out itself.
        return false;
    }
}

// Where the create writes on the server. The server's entry of a File may be an unfinished copy
// of an earlier attempt (a file without times), which another client moved or renamed since:
// the File followed it by its id. The copy is this File's, and its new place is the other
// client's rename: the create finishes it there, and the rename then travels to the local side
// as any rename of the server's does. Writing anew at the source's name would leave the
// unfinished copy behind, a file without content that no download takes and nothing removes.
template <class Destination>
UnixPath unfinishedCopyPlace(const File::StatePtr& destination, const UnixPath& newPath,
                             File::StatePtr* parentDestination)
{
    if constexpr (isLocal<Destination>) {
        // A download's unfinished local copy the user moved is removed instead (see the pass's
        // left placeholders): the user's moves of a copy without content are not followed.
        return newPath;
    } else {
        if (destination->exists() || !destination->deleted().isNull() || !destination->modified().isNull())
            return newPath;
        // Taken for a copy, a State that names none sent the kept file up to the deleted file's
        // place rather than the user's name, bringing back the folder it was in.
        if (namesNoCopy(destination))
            return newPath;
        const std::optional<UnixPath> placed = destination->placedPath();
        if (!placed || *placed == newPath)
            return newPath;
        const File::StatePtr parent = destination->parent();
        if (!parent || !parent->exists())
            return newPath;
        if (parentDestination)
            *parentDestination = parent;
        return *placed;
    }
}

// Whether another File's State holds the path in the destination's tree (letter case ignored),
// whether or not its entry still exists: the list cannot place the File there.
bool heldByAnotherFile(const File::Ptr& file, const File::StatePtr& destination, const UnixPath& path)
{
    const File::StatePtr holder = File::State::lookup(path, destination->rootState());
    return holder && holder->file() != file;
}

// Whether an entry holds the name a move of the File's destination entry would take. The server's
// names ignore letter case, and so does its storage's look. Local names are exact, but the list
// keeps one File per name of the server's: a local entry another File holds under the name in
// another letter case takes it too, and so does one the user deleted there whose deletion is not
// carried over yet. Moved there, the entry would stand beside the first as its twin, which no
// listing shows with it, and in either case the list could not place the File at the name.
template <class Destination>
bool nameTaken(Storage& storage, const File::Ptr& file, const File::StatePtr& destination, const UnixPath& newPath)
{
    if (storage.FileObjectExists(newPath))
        return true;
    if constexpr (isLocal<Destination>)
        return heldByAnotherFile(file, destination, newPath);
    return false;
}

// A start from a save older than the engine's own last changes knows nothing of them, and the
// local side has no ids to tell them by. One of them is the engine's move of a local copy that
// followed another client's rename: the save places the local State at the old name still, and
// the scan found the moved copy at the new name, a new local file, never synchronised, of a File
// of its own. The old name may hold another entry by now, such as the copy of a file the other
// client made there after the rename, which the engine brought down too. Read as a change of the
// File, that entry went up over the renamed file or stood in conflict with it, and the move,
// refused for the taken name, never ended: the other client's deletion of its new file then left
// the local copy alone, which came back on the server in the renamed file's place.
//
// Only the contents tell the move: the copy at the new name has the very time and size of the
// server's file the move follows, as the engine's download stamped it (unless the user wrote it
// since), or the entry at the old name has those of the other server file there, a new one to
// the list, which the engine brought down. Where so, and the File's entry at the old name is no
// longer the one it recorded, the move is taken as made: the File takes the copy at the new name
// over (its File of its own, never on the server, goes), and the old name's entry becomes a new
// local file of a File of its own, which joins a server file of that name as any new entry does.
// The File's unchanged entry at the old name is its own, and a copy at the new name the user's.
template <class Destination>
bool tookOverForgottenMove(const File::Ptr& file, FileLock& lock, const File::StatePtr& source,
                           const File::StatePtr& destination, const UnixPath& oldPath, const UnixPath& newPath)
{
    if constexpr (!isLocal<Destination>) {
        return false;
    } else {
        const auto list = file->fileList();
        if (!list || file->isDirectory())
            return false;
        const File::StatePtr holder = File::State::lookup(newPath, destination->rootState());
        const File::Ptr other = holder ? holder->file() : File::Ptr();
        if (!other || other == file || other->isRoot() || other->isDirectory())
            return false;
        // The server file at the old name, when it is another File's, new to the list.
        const File::StatePtr there = File::State::lookup(oldPath, source->rootState());
        const File::Ptr thereFile = there ? there->file() : File::Ptr();
        const auto sameContent = [](const File::StatePtr& a, const File::StatePtr& b) {
            return !a->modified().isNull() && a->modified() == b->modified() && a->size() == b->size();
        };
        // The copy may stand at the name in another letter case: the other client renamed the
        // file in case only after the engine's move, which the local copy has not followed yet.
        // The server's names ignore case, and where the disk holds no entry of the exact name the
        // copy is the name's all the same (the move then ends as a rename in case). Refused, the
        // File stood in conflict of paths for good, and the entry at the old name with it.
        const auto storage = destination->storage();
        const bool exactNameFree = storage && !storage->FileObjectExists(newPath);
        const auto holderAtName = [&] {
            const std::optional<UnixPath> place = holder->placedPath();
            return place
                && (*place == newPath || (exactNameFree && KoviUtils::ComparePaths(*place, newPath, false) == 1));
        };
        File::State::Record oldEntry;
        UnixPath heldAt;
        {
            FileLock otherLock = other->writeLock();
            const bool neverSynchronised = other->id().empty() && !other->remote()->exists()
                && other->remote()->name().empty() && !other->uploadRunning();
            if (!neverSynchronised || !holderAtName() || !holder->exists() || !standsAt(destination, oldPath)
                || !destination->isModified())
                return false;
            bool newFilesCopy = false;
            if (thereFile && thereFile != file && thereFile != other && !thereFile->isDirectory()) {
                FileLock thereLock = thereFile->readLock();
                newFilesCopy = standsAt(there, oldPath) && there->exists() && !thereFile->local()->exists()
                    && thereFile->local()->name().empty() && sameContent(there, destination);
            }
            if (!newFilesCopy && !sameContent(holder, source))
                return false;
            heldAt = *holder->placedPath();
            oldEntry = destination->record();
            destination->path(UnixPath(), Timestamp::now());
            if (!File::State::join(destination, holder)) {
                destination->path(oldPath, Timestamp::now());
                destination->restore(oldEntry);
                file->reconcile();
                return false;
            }
        }
        lock.release();
        KOVI_LOG(KoviUtils::LogInfo, L"'%s' is where the engine moved '%s' already, and what stands at '%s' is new",
                 newPath, oldPath, oldPath);
        static const KoviUtils::CodeLocation site = KOVI_HERE;
        KoviUtils::runGuarded(site, [&] {
            if (!File::State::lookup(oldPath, destination->rootState()))
                list->template addFromRecord<Local>(std::wstring(), oldPath, oldEntry);
        });
        // What the move still owes of a copy in another letter case.
        if (!(heldAt == newPath)) {
            KoviUtils::runGuarded(site, [&] {
                storage->MoveFileObject(heldAt, newPath, false, Timestamp(), Timestamp());
                FileLock relock = file->writeLock();
                if (standsAt(destination, heldAt))
                    destination->path(newPath, Timestamp::now());
            });
        }
        return true;
    }
}

// tookOverForgottenMove for a File whose local entry the user renamed as well: the move's new name
// and the entry's place are read here, where the path of either may not be there to read (no
// takeover then).
template <class Destination>
bool tookOverForgottenMoveOfRenamed(const File::Ptr& file, FileLock& lock, const File::StatePtr& source,
                                    const File::StatePtr& destination)
{
    UnixPath oldPath;
    UnixPath newPath;
    try {
        oldPath = destination->path();
        newPath = newDestinationPath<Destination>(source);
    } catch (const EFile::Exception&) {
        return false;
    }
    if (KoviUtils::ComparePaths(oldPath, newPath, false) == 1)
        return false;
    return tookOverForgottenMove<Destination>(file, lock, source, destination, oldPath, newPath);
}

// Two Files renamed onto one name, one on each side: each move is refused because the other's
// entry holds the name on its destination, and the two refusals would wait on each other for good.
// The later of the two renames gives way (on equal times the local rename stands, as the conflict
// resolutions break ties): its entry goes back, on its own side, to the name the File has on the
// other side, where the File is in step again, and the earlier rename then travels. A rename onto
// the name of a new file of the other side gives way to it the same way. Nothing is deleted and no
// content changes. Where that old name is taken too, both refusals stay.
enum class GaveWay { Nobody, ThisFile, Holder };

// Of two moves that wait on each other, whether the File's own (its source's) is the later; on
// equal times the local move stands, as the conflict resolutions break ties.
template <class Source>
bool sourceMoveIsLater(const File::StatePtr& source, const File::StatePtr& otherDestination)
{
    return isLocal<Source> ? source->moved() > otherDestination->moved()
                           : source->moved() >= otherDestination->moved();
}

// The entry of the move that gives way (`undone`, this File's source or the other File's
// destination) goes back from `from` to `back` on its own side, where nothing may stand. The entry
// keeps its times: only its place goes back. The other File's undone move gets a CONFLICT record;
// this File's own is the caller's to end. Both locks are let go before the storage works (this
// File's only where it gives way).
//
// A local entry put back is the user's again the moment it is there: the watcher may have recorded
// the move back already, and the user's rename right after it. The State then stands where the
// watcher saw the entry last, which is not undone here (as after a move of the engine's own, see
// syncMoveFile), whether that is a third name or the one the move back left. Put back at the old
// name, the State stood where no entry is, in step with the server's, and the renamed entry,
// which the watcher had reported already, was no File's: it never went up, and a change of the
// server's content came down as a new copy at the old name.
template <class Source, class Destination>
GaveWay moveBack(FileLock& lock, FileLock& otherLock, const File::Ptr& other, bool thisGivesWay,
                 const File::StatePtr& undone, const UnixPath& from, const UnixPath& back,
                 const ProgressCallback& progress)
{
    const auto storage = undone->storage();
    if (!storage || File::State::lookup(back, undone->rootState()) || storage->FileObjectExists(back))
        return GaveWay::Nobody;
    otherLock.release();
    if (thisGivesWay)
        lock.release();
    const Timestamp began = Timestamp::now();
    storage->MoveFileObject(from, back, false, Timestamp(), Timestamp());
    const bool seenSince = undone->isLocal() && !(undone->moved() < began);
    if (standsAt(undone, from) && !seenSince)
        undone->path(back, Timestamp::now());
    if (!thisGivesWay) {
        ProgressTracker<Destination, Source> record(progress, ACTION_TYPE_MOVE, other);
        record.setStatus(ACTION_STATUS_CONFLICT);
    }
    return thisGivesWay ? GaveWay::ThisFile : GaveWay::Holder;
}

template <class Source, class Destination>
GaveWay undoLaterOfMeetingRenames(const File::Ptr& file, FileLock& lock, const UnixPath& newPath,
                                  const ProgressCallback& progress)
{
    const File::StatePtr source = file->state<Source>();
    const File::StatePtr destination = file->state<Destination>();
    const File::StatePtr holder = File::State::lookup(newPath, destination->rootState());
    if (!holder)
        return GaveWay::Nobody;
    const File::Ptr other = holder->file();
    if (!other || other == file)
        return GaveWay::Nobody;
    FileLock otherLock;
    try {
        otherLock = other->writeLock();
    } catch (const EFile::Locked&) {
        // Busy: the refusal stands for this attempt.
        return GaveWay::Nobody;
    }
    const File::StatePtr otherSource = other->state<Source>();
    if (!(holder == other->state<Destination>()))
        return GaveWay::Nobody;
    // A new file there, not yet on the source side (the user's new file, another client's upload),
    // has no earlier name to go back to: the rename gives way to it.
    const bool newThere = !file->isDirectory() && !other->isDirectory() && holder->exists() && !otherSource->exists()
        && otherSource->deleted().isNull();
    // Otherwise the holder waits to move onto this File's name on the source side: its own rename,
    // not yet carried over and not in conflict with one of its source side.
    if (!newThere && (!other->bothExist() || !holder->isPathChanged() || otherSource->isPathChanged()))
        return GaveWay::Nobody;
    const bool thisGivesWay = newThere || sourceMoveIsLater<Source>(source, holder);
    const File::StatePtr undone = thisGivesWay ? source : holder;
    UnixPath from;
    UnixPath back;
    try {
        if (File::State::lookup(newDestinationPath<Source>(holder), source->rootState()) != source)
            return GaveWay::Nobody;
        from = undone->path();
        back = thisGivesWay ? newDestinationPath<Source>(destination) : newDestinationPath<Destination>(otherSource);
    } catch (const EFile::Exception&) {
        return GaveWay::Nobody;
    }
    return moveBack<Source, Destination>(lock, otherLock, other, thisGivesWay, undone, from, back, progress);
}

// Whether the State is the ancestor or stands below it in its side's tree. NoParent where a State
// on the way up has left the tree.
bool liesWithin(File::StatePtr state, const File::StatePtr& ancestor)
{
    for (; state; state = state->isRoot() ? File::StatePtr() : state->parent()) {
        if (state == ancestor)
            return true;
    }
    return false;
}

// Two folders moved each into the other, one on each side: another client moved d into a on the
// server, the user moved a into d. On its destination each move would take its folder into its
// own subtree, which the server refuses and a local rename cannot do, and the two refusals would
// wait on each other for good. The move that put the new parent inside the folder is another
// File's, not carried over yet: walking up from the new parent's destination State to the
// folder's, the topmost State moved on this side and not on the other (a move further down stays
// within what that one brought in). As for two renames onto one name, the later of the two moves
// gives way: its entry goes back, on its own side, to where the File stands on the other side, out
// of the folder it had gone into, and the earlier move then travels. Nothing is deleted and no
// content changes. Where the other move is not held up in turn (it travels first, and this one
// then fits), or the way back is taken or leads into the folder again, the refusals stay.
template <class Source, class Destination>
GaveWay undoLaterOfCrossingMoves(const File::Ptr& file, FileLock& lock, const File::StatePtr& newParent,
                                 const ProgressCallback& progress)
{
    if (!file->isDirectory())
        return GaveWay::Nobody;
    const File::StatePtr source = file->state<Source>();
    const File::StatePtr destination = file->state<Destination>();
    File::Ptr other;
    FileLock otherLock;
    bool thisGivesWay = false;
    File::StatePtr undone;
    UnixPath from;
    UnixPath back;
    try {
        File::StatePtr crossing;
        File::StatePtr state = newParent;
        for (; state && state != destination; state = state->isRoot() ? File::StatePtr() : state->parent()) {
            const File::Ptr owner = state->file();
            if (owner && owner != file && owner->bothExist() && state->isPathChanged()
                && !owner->state<Source>()->isPathChanged())
                crossing = state;
        }
        if (!state || !crossing)
            return GaveWay::Nobody;
        other = crossing->file();
        try {
            otherLock = other->writeLock();
        } catch (const EFile::Locked&) {
            // Busy: the refusal stands for this attempt.
            return GaveWay::Nobody;
        }
        const File::StatePtr holder = other->state<Destination>();
        const File::StatePtr otherSource = other->state<Source>();
        if (!(holder == crossing) || !other->bothExist() || !holder->isPathChanged() || otherSource->isPathChanged())
            return GaveWay::Nobody;
        File::StatePtr otherNewParent;
        newDestinationPath<Source>(holder, &otherNewParent);
        if (!liesWithin(otherNewParent, otherSource))
            return GaveWay::Nobody;
        thisGivesWay = sourceMoveIsLater<Source>(source, holder);
        undone = thisGivesWay ? source : holder;
        File::StatePtr backParent;
        back = thisGivesWay ? newDestinationPath<Source>(destination, &backParent)
                            : newDestinationPath<Destination>(otherSource, &backParent);
        if (liesWithin(backParent, thisGivesWay ? source : destination))
            return GaveWay::Nobody;
        from = undone->path();
    } catch (const EFile::Exception&) {
        return GaveWay::Nobody;
    }
    return moveBack<Source, Destination>(lock, otherLock, other, thisGivesWay, undone, from, back, progress);
}

// A forced create of unchanged content fills the local cache with a copy of what both sides hold
// (and, the other way, the server with the local copy). In a folder pair both copies are there
// from the synchronisation itself: one missing there has been deleted, the local one by the user
// (whether or not the watcher has reported it yet), the server's by another client (whether or
// not the engine has read it yet); the fill is chosen because the copy is missing. Filling it
// again would undo the deletion, which would never reach the other side. (The caller holds the
// File's lock.)
bool isFolderPairFileGone(const File::Ptr& file, const File::StatePtr& destination)
{
    if (!file->local()->isLinkRoot())
        return false;
    if (!destination->exists())
        return true;
    const auto storage = destination->storage();
    return storage && !storage->FileObjectExists(destination->path());
}

// Whether the server entry at the move's new path is the File's (by its id): the move got there.
// The server finds a name in any letter case: after a change of case only, the entry is found
// whether it moved or not, and nothing is told.
template <class Destination>
bool movedAlready(Storage& storage, const UnixPath& oldPath, const UnixPath& newPath, const std::wstring& id)
{
    if (isLocal<Destination> || id.empty() || KoviUtils::ComparePaths(oldPath, newPath, false) == 1)
        return false;
    try {
        return storage.GetFileProps(newPath).id == id;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return false;
    }
}

} // namespace

namespace {

// The File's own unfinished copy is missing at its place: another client moved or deleted it. The
// journal names that move by the copy's id, which takes the record along to the copy's new place,
// where it is removed as a copy no attempt finishes; the deletion marks the record deleted. A File
// that never learned the copy's id (the reply to the cut upload named none, and the look after it
// found nothing: the copy had moved while its body arrived) learns it from the journal's move of a
// file without times away from the record's place. Dropped before the journal has been read, the
// record would leave the moved copy to nobody: the File takes the id of its next upload, the move
// then matches no File, and the copy reads as another client's upload still arriving, which
// nothing finishes or removes. The File waits for the journal (as a create whose outcome is
// unknown does); a copy still missing once that wait has been spent has gone unseen, and its
// record goes. Returns whether the File waits.
bool awaitMissingCopy(const File::Ptr& file)
{
    if (file->awaitsCreateOutcome())
        return true;
    if (file->leftCopyAwaited()) {
        file->endLeftCopyWait();
        return false;
    }
    file->awaitLeftCopy();
    return true;
}

// The upload writes where the File's own unfinished copy is recorded (the local entry stayed at
// that place), but another client moved the copy away: a new file made there would give the File
// a new id, and the journal's move of the copy would then match no File. Returns whether the File
// waits (see awaitMissingCopy).
//
// A record placed nowhere is a copy that went with a folder whose deletion was refused (see the
// deletion's keepFolder): the folder may have been moved, and the copy is found by its id once the
// journal tells where. A copy the wait does not find has gone unseen: its record and id go.
bool awaitsCopyMovedFromItsPlace(const File::Ptr& file)
{
    const File::StatePtr remote = file->remote();
    UnixPath path;
    {
        FileLock lock = file->writeLock();
        if (!isOwnUnfinishedUpload(remote) || leftUnfinishedUpload(remote))
            return false;
        const std::optional<UnixPath> place = remote->placedPath();
        // (Placed nowhere and without an id, nothing tells where the copy went.)
        if (!place && file->id().empty())
            return false;
        if (place) {
            path = *place;
        } else {
            lock.release();
            if (awaitMissingCopy(file))
                return true;
            lock = file->writeLock();
            if (isOwnUnfinishedUpload(remote) && !remote->placedPath()) {
                markOwnUnfinishedUpload(remote, false);
                file->setId(std::wstring());
            }
            return false;
        }
    }
    const auto storage = remote->storage();
    if (!storage)
        return false;
    try {
        storage->GetFileProps(path);
    } catch (const EStorage::NotExists&) {
        return awaitMissingCopy(file);
    }
    file->endLeftCopyWait();
    return false;
}

// The server entry a create made becomes the File's (madeId). A create that began over a server
// file the File records (an update that found that file gone from its place falls back to a
// create) may end after the engine has read where the file went: another client moved it, and
// the journal's move took the remote State along. That file is no longer the File's: it becomes
// a File of its own, as a listing enters a file it finds, and comes down as the other client's.
// Taken along to the new entry instead, it was known to nobody, and with its move read already,
// nothing read it again: it stayed on the server alone. A State at the create's own name (letter
// case aside) stands for what the create wrote over or beside, which the File takes as before.
//
// A new entry made where the File records its own unfinished copy by another id means that the
// copy left the place before the create wrote there (another client moved or deleted it, and the
// look before the create came just before that). The list keeps the copy's id: once the journal
// tells the move, the copy is found the engine's own where it went, and removed.
//
// The entry may be another File's server file all the same: a create whose reply was lost takes
// the file found at its place with its own time and size (see madeDespiteLostReply), such as the
// engine's earlier download of it that a start from an older save knows as a new local file. The
// list holds one File for each id, and drops the other; that File's local entry, if it has one,
// stands for a file of the user's that this File does not (the user renamed it, say, as another
// client renamed the server file): it stays, as a new file to send up, and only the server file is
// given up. Dropped with it, the user's file was known to no File, and never went up.
void takeMadeEntry(const File::Ptr& file, const File::StatePtr& destination, const UnixPath& newPath,
                   const std::wstring& madeId)
{
    if (const auto list = file->fileList(); list && !madeId.empty()) {
        if (const File::Ptr holder = list->lookupId(madeId); holder && holder != file && !holder->isDirectory()) {
            FileLock holderLock = holder->writeLock();
            if (holder->id() == madeId && holder->local()->exists() && holder->local()->placedPath()) {
                KOVI_LOG(KoviUtils::LogInfo, L"'%s' keeps its local file, whose server file the create of '%s' took",
                         holder->local()->path(), newPath);
                holder->remote()->reset();
                holder->setId(std::wstring());
            }
        }
    }
    // (The record keeps the State's own hidden and system flags.)
    struct MovedEntry {
        std::wstring id;
        UnixPath place;
        File::State::Record values;
    };
    std::optional<MovedEntry> moved;
    {
        FileLock lock = file->writeLock();
        const std::wstring id = file->id();
        const std::optional<UnixPath> place = destination->placedPath();
        if (!id.empty() && id != madeId && place && KoviUtils::ComparePaths(*place, newPath, false) != 1
            && destination->exists() && !destination->modified().isNull())
            moved = MovedEntry{id, *place, destination->record()};
        if (!id.empty() && id != madeId && isOwnUnfinishedUpload(destination)) {
            if (const auto list = file->fileList())
                list->noteCopyGivenUp(id);
        }
        // (The id first: the list holds one File for each id.)
        file->setId(madeId);
        if (moved)
            destination->reset();
    }
    if (!moved)
        return;
    // (A listing may have met the file meanwhile, and entered it.)
    const auto list = file->fileList();
    if (!list || list->lookupId(moved->id))
        return;
    KOVI_LOG(KoviUtils::LogInfo, L"'%s', moved there by another client while the create ran, is a file of its own",
             moved->place);
    list->addFromRecord<Remote>(moved->id, moved->place, moved->values);
}

// The server's reply to a create can come late, long after the server made the entry: meanwhile
// a listing may have met the entry at the create's place and joined it to the File (it took the
// entry's id, madeId, and its content), and the entry may have moved on since, the State taken
// along: the user's rename carried over by a move of the engine's own, or another client's move
// read from the journal. The State then stands where the entry is now. Put back at the name the
// create began with, it named a server entry that is no longer there, and a stop right after saved
// it so; the user's rename, already carried, read as one still to carry. (Letter case counts: the
// server finds a name in any case, but lists the entry under its new spelling.)
bool madeEntryFollowedElsewhere(const File::Ptr& file, const File::StatePtr& destination, const UnixPath& newPath,
                                const std::wstring& madeId)
{
    FileLock lock = file->readLock();
    if (madeId.empty() || file->id() != madeId || !destination->deleted().isNull())
        return false;
    const std::optional<UnixPath> place = destination->placedPath();
    return place && !(*place == newPath);
}

// Whether the File's local State has left the place it had when the download began (or taken one
// meanwhile) for another entry than the download's new file, which is still at its name: the
// watcher read the user's rename of the old local copy while the download ran, the copy that the
// update had found gone from its name before handing over to this create. Recorded, the new file
// took the State back to the download's name, and the user's renamed copy was left to no File: the
// rename went up all the same, and a copy renamed in letter case only stood beside the new file as
// its twin, which the list leaves out for good, while one renamed otherwise came back as a file of
// its own. (A State that followed the new file itself elsewhere finds nothing at the download's
// name: see markGoneIfMissing.)
bool stateLeftForAnotherEntry(const File::Ptr& file, const File::StatePtr& state,
                              const std::optional<UnixPath>& placedBefore, const UnixPath& newPath)
{
    FileLock lock = file->readLock();
    if (!state->deleted().isNull())
        return false;
    const std::optional<UnixPath> place = state->placedPath();
    return place && !(*place == newPath) && !(placedBefore && *placedBefore == *place);
}

// A download's new file that the user deleted or moved the moment it was in place, before it took
// its times: the File records it as made, and the user's change is one of the content it holds.
// Failed, the download left the local side unrecorded: the deletion read as one of nothing, and
// the file came down again. The watcher tells the change: a move takes the State along, a deletion
// deletes it. Where it told of neither before the record (it read the name while nothing was
// there), the State would stand at a name with nothing there, in step: it is taken as deleted.
void markGoneIfMissing(const File::Ptr& file, const File::StatePtr& state, Storage& storage)
{
    std::optional<UnixPath> place;
    {
        FileLock lock = file->readLock();
        if (!state->deleted().isNull())
            return;
        place = state->placedPath();
    }
    if (!place || storage.FileObjectExists(*place))
        return;
    FileLock lock = file->writeLock();
    const std::optional<UnixPath> now = state->placedPath();
    if (state->deleted().isNull() && now && *now == *place)
        state->setDeleted(Timestamp::now());
}

// The server made the upload's new entry at a name where another File's remote State still
// stands, in another letter case or the same: another client renamed that File's server file there
// and then deleted or moved it, and the list has read the rename and not yet what followed. The
// server holds one entry at a name (letter case ignored), the one just made, so the State records
// an entry no longer there. Left at the name, it refused the new entry its place: the create
// failed after the server had made the file, the File knew the new entry by its id and nothing
// else, and another client's deletion of that entry met a local file never sent, which went up
// again. The State counts as gone, as a reading of the name would find it (its File's file, if
// it went elsewhere, is taken up again where its entry is read, by its id). A State whose File
// knows no id may be the new entry's own under another create whose reply is still to come, and
// stays; so does a folder's.
void freeNameForMadeEntry(const File::Ptr& file, const UnixPath& newPath)
{
    const auto list = file->fileList();
    if (!list)
        return;
    std::wstring madeId;
    {
        FileLock lock = file->readLock();
        madeId = file->id();
    }
    if (madeId.empty())
        return;
    const File::StatePtr holder = list->findState<Remote>(newPath);
    const File::Ptr other = holder ? holder->file() : File::Ptr();
    if (!other || other == file || other->isRoot() || other->isDirectory())
        return;
    const auto standsThere = [&] {
        const std::optional<UnixPath> place = holder->placedPath();
        return holder == other->remote() && place && KoviUtils::ComparePaths(*place, newPath, false) == 1;
    };
    {
        FileLock lock = other->readLock();
        const std::wstring known = other->id();
        if (!standsThere() || known.empty() || known == madeId)
            return;
    }
    KOVI_LOG(KoviUtils::LogInfo, L"'%s' is the upload's new server entry, not the file the engine knew there",
             newPath);
    // (Without the File's lock, as for any entry a reading finds gone.)
    if (holder->deleted().isNull())
        onRemoteEntryGone(holder);
    FileLock lock = other->writeLock();
    if (standsThere() && !holder->deleted().isNull())
        holder->path(UnixPath(), Timestamp::now());
}

} // namespace

void removeLeftPlaceholder(const File::Ptr& file)
{
    const File::StatePtr local = file->local();
    UnixPath path;
    {
        FileLock lock = file->writeLock();
        if (!FileState::leftPlaceholder()(local))
            return;
        path = local->path();
    }
    const auto storage = local->storage();
    if (!storage)
        return;
    // Only what still has no times is an unfinished copy: anything written there since is
    // content the local scan has not read yet. The deletion carries the placeholder time as its
    // precondition: the user may move the placeholder away and save a file of that name between
    // the look and the deletion, and that file is theirs. Deleted without it, the user's new file,
    // never synchronised, went in the placeholder's place, and not to the desktop's trash.
    try {
        if (!storage->GetFileProps(path).isPlaceholder())
            return;
        storage->DeleteFileObject(path, KoviUtils::Time19700102);
    } catch (const EStorage::NotExists&) {
        // Gone already.
    } catch (const EStorage::ModifiedTime&) {
        return;
    }
    FileLock lock = file->writeLock();
    if (!FileState::leftPlaceholder()(local) || !(local->path() == path))
        return;
    local->path(UnixPath(), Timestamp::now());
    // Nothing is left of a File whose server file has gone too, unless the File still records
    // the engine's own unfinished copy there, which is removed on its own.
    const bool empty = !file->remote()->exists() && !holdsOwnUnfinishedUpload(file->remote());
    lock.release();
    if (empty && file->neitherExists())
        file->drop();
}

bool removeLeftUnfinishedUpload(const File::Ptr& file)
{
    const File::StatePtr remote = file->remote();
    UnixPath path;
    {
        FileLock lock = file->writeLock();
        if (!leftUnfinishedUpload(remote))
            return false;
        path = remote->path();
    }
    const auto storage = remote->storage();
    if (!storage)
        return false;
    // Only a copy still without times is the unfinished one: a copy with times has been finished
    // or replaced since, by another client, and the listing reads it as theirs. The deletion
    // carries the copy's placeholder time as its precondition, so that another client's write
    // landing between the look and the deletion is not deleted with it.
    //
    // The removed copy's id goes with it: the File names nothing on the server now. Kept, the id
    // passed for the one of the next upload's copy, which the File records without an id where no
    // reply named one (another client moved that copy while its body arrived, and the look after
    // the refusal found nothing there). The journal's move of that copy then met a File that had
    // an id already, which the move does not replace, and the moved copy read as another client's
    // upload still arriving, which nothing finishes or removes.
    std::wstring removedId;
    try {
        const Storage::FileProps current = storage->GetFileProps(path);
        file->endLeftCopyWait();
        if (current.directory || !current.getModified().isNull()) {
            markOwnUnfinishedUpload(remote, false);
            return false;
        }
        storage->SafeDeleteFileObject(path, KoviUtils::Time19700102);
        removedId = current.id;
    } catch (const EStorage::NotExists&) {
        if (awaitMissingCopy(file))
            return true;
    } catch (const EStorage::InvalidState&) {
        // Written over since the look: the server's file is another client's now.
        markOwnUnfinishedUpload(remote, false);
        return false;
    }
    FileLock lock = file->writeLock();
    if (!leftUnfinishedUpload(remote) || !(remote->path() == path))
        return false;
    markOwnUnfinishedUpload(remote, false);
    remote->path(UnixPath(), Timestamp::now());
    // A copy still missing once the wait for word of its move is spent has gone unseen: its id
    // goes with the record, as a removed copy's does.
    const std::wstring givenUp = removedId.empty() ? file->id() : removedId;
    if (!givenUp.empty() && file->id() == givenUp)
        file->setId(std::wstring());
    // The server answers a deletion of nothing as done: another client may have moved the copy
    // away between the look and the deletion. The list keeps the id, so that the journal's move
    // of the copy still finds it the engine's own, to remove where it went (a copy the deletion
    // did remove is never named again). Otherwise the move matched no File, and the copy read
    // where it went as another client's upload still arriving, which nothing finishes or removes.
    if (!givenUp.empty())
        if (const auto list = file->fileList())
            list->noteCopyGivenUp(givenUp);
    lock.release();
    // The File has the user's file alone now. While it recorded the copy, a server file read at
    // the user's name could not join it (each File held an id of its own), and became a File of
    // its own; the two meet now, as a new file and a server file of one name do, in conflict if
    // their contents differ. Left apart, the upload found the name taken and the download found it
    // the other File's, on every pass, for good.
    try {
        file->local()->match(false);
    } catch (const EFile::Exception&) {
        // Busy, or placed nowhere: the Files stay as they are, as for any pairing refused.
    }
    return false;
}

template <class Source, class Destination>
void syncCreateFile(const File::Ptr& file, bool force, const ProgressCallback& progress)
{
    // An upload under a new name would take the remote State along and leave the copy that an
    // earlier attempt left under the old name to nobody: it goes first, or, moved away by another
    // client, once the journal has told where.
    if constexpr (!isLocal<Destination>) {
        if (removeLeftUnfinishedUpload(file) || awaitsCopyMovedFromItsPlace(file))
            KOVI_THROW(EActions::NotRunnable(file));
    }
    // The same the other way: the user's move of a download's placeholder is not followed (see the
    // pass's left placeholders), and the download writes at the server's name. A download that
    // comes before the pass's clean-up took the State from the moved placeholder to that name, and
    // left the placeholder to no File for good: an empty file on this side alone. It goes first.
    // One the user has written into since is theirs: the download waits until its reading.
    if constexpr (isLocal<Destination>) {
        removeLeftPlaceholder(file);
        if (FileState::leftPlaceholder()(file->local()))
            KOVI_THROW(EStorage::InvalidState(0, UnixPath(), UnixPath(),
                                              L"the placeholder the user moved holds a change not read yet"));
    }
    FileLock lock = file->writeLock();
    const File::StatePtr source = file->state<Source>();
    const File::StatePtr destination = file->state<Destination>();
    if (file->isDirectory()) {
        lock.release();
        syncCreateDirectory<Source, Destination>(file, progress);
        return;
    }
    ProgressTracker<Source, Destination> tracker(progress, ACTION_TYPE_CREATE, file);
    runAction(tracker, [&] {
        const bool sourceModified = source->isModified();
        if (!sourceModified && !force)
            return;
        if (!sourceModified && isFolderPairFileGone(file, destination))
            return;
        if (destination->isModified()) {
            if (!sourceModified)
                return;
            tracker.setStatus(ACTION_STATUS_CONFLICT);
            KOVI_THROW(EActions::BothConflict(file));
        }
        const UploadRunning running(isLocal<Destination> ? File::Ptr() : file);
        tracker.setStatus(ACTION_STATUS_STARTED);
        File::StatePtr parentDestination;
        const UnixPath sourcePath = source->path();
        const UnixPath ownPath = newDestinationPath<Destination>(source, &parentDestination);
        const UnixPath newPath = unfinishedCopyPlace<Destination>(destination, ownPath, &parentDestination);
        // Until the reply names the server's copy, a listing knows the copy by its place alone,
        // and the source may move away from that name meanwhile: the copy is still this File's,
        // not another client's new file to bring down beside the moved source.
        const CreatingAt creating(isLocal<Destination> ? File::Ptr() : file, newPath, source->modified(),
                                  source->size());
        const auto destinationStorage = destination->storage();
        const auto sourceStorage = source->storage();
        FailureManager failures(file);
        // The local name may still be another File's: an entry the user deleted there whose
        // deletion is not carried over yet, the File's move away not done yet. A copy written there
        // could not be recorded, and the next read of the name would give it to that File, the
        // user's deletion undone.
        if constexpr (isLocal<Destination>) {
            if (heldByAnotherFile(file, destination, newPath))
                KOVI_THROW(EStorage::Exists(0, sourcePath, newPath, L"the local name is another file's"));
        }
        const Timestamp created = source->created();
        const Timestamp modified = source->modified();
        const std::uint64_t size = source->size();

        const std::wstring recordedId = file->id();
        const Timestamp recordedModified = destination->modified();
        const Timestamp deletedBefore = destination->deleted();
        const std::optional<UnixPath> placedBefore = destination->placedPath();
        // The same rename read between the update's look, which found the copy gone from its
        // name, and this create: the File's local State stands at the renamed copy now, which is
        // on the disk with the content the File knows. A new file at the server's name is not
        // that entry (see stateLeftForAnotherEntry); made and recorded, it took the State back
        // there, and the renamed copy was left to no File. The create fails before it makes
        // anything: the next pass finds the rename to carry over and the content to bring into
        // the renamed copy.
        if constexpr (isLocal<Destination>) {
            if (!force && destination->exists() && placedBefore && !(*placedBefore == newPath)
                && destination->wantsCachedEffective() && destinationStorage
                && destinationStorage->FileObjectExists(*placedBefore))
                KOVI_THROW(EStorage::InvalidState(0, sourcePath, newPath,
                                                  L"the local copy moved away before its download began"));
        }
        const bool wanted = destination->wantsCachedEffective() || force || parentDestination->isLinkRoot();
        std::optional<boost::this_thread::disable_interruption> holdStop;
        std::uint64_t transferred = size;
        std::optional<Storage::FileProps> laterChange;
        bool followedElsewhere = false;
        bool goneOnceMade = false;
        if (wanted && destinationStorage && sourceStorage) {
            tracker.data.workStarted = true;
            tracker.notify();
            CreateTransfer<Source, Destination> transfer{file, tracker, lock, sourceStorage, destinationStorage,
                                                        source->path(), newPath, modified, size, sourceModified,
                                                        holdStop};
            Storage::FileProps props;
            try {
                transfer.run(props);
            } catch (...) {
                std::optional<Storage::FileProps> made;
                if constexpr (!isLocal<Destination>) {
                    // The size is the body's as it was read: a file that grew within the second
                    // of its recorded time since the State was read went up whole.
                    //
                    // A stop while the look waits for its answer leaves the copy on record, as a
                    // stop in the look for a cut copy's id does (below): the server holds what
                    // arrived, a copy without times or the finished file, and only the File tells
                    // it is the engine's. Unrecorded, a user's deletion of the file meanwhile left
                    // the File with neither side, the save dropped it, and the copy stayed on the
                    // server for good, another client's upload to every later reading. (A finished
                    // file, read with its times, takes the record's place as any reading does.)
                    if (transfer.wrote && transfer.readWholeBody() && !isStop(std::current_exception())
                        && outcomeUnknown(std::current_exception())) {
                        try {
                            made = madeDespiteLostReply(*destinationStorage, newPath, modified,
                                                        transfer.transferred, learntSince(file, recordedId));
                        } catch (const boost::thread_interrupted&) {
                            recordUnfinishedUpload(destination, newPath, transfer.copyId, recordedId,
                                                   recordedModified, deletedBefore, placedBefore, false);
                            throw;
                        }
                    }
                    if (!made && transfer.wrote) {
                        std::wstring copyId = transfer.copyId;
                        bool othersEntry = false;
                        bool copyAbsent = false;
                        if (copyId.empty() && !isStop(std::current_exception())) {
                            try {
                                copyId = idOfCutCopy(destinationStorage, newPath, othersEntry, copyAbsent);
                            } catch (const boost::thread_interrupted&) {
                                recordUnfinishedUpload(destination, newPath, copyId, recordedId, recordedModified,
                                                       deletedBefore, placedBefore, false);
                                throw;
                            }
                        }
                        // Recorded at another client's entry, the copy that is not there stood for
                        // the File on the server: the File took that entry's content for its own,
                        // and the File that knows the entry by its id met it as a second one there.
                        if (!othersEntry)
                            recordUnfinishedUpload(destination, newPath, copyId, recordedId, recordedModified,
                                                   deletedBefore, placedBefore, copyAbsent, parentDestination);
                        // Without the id of what it made, the server's file is known by its place
                        // alone, and another client's change of it would not find this File.
                        if (copyId.empty() && transfer.readWholeBody())
                            awaitOutcomeIfUnknown(file, std::current_exception(), recordedId);
                    }
                } else {
                    if (transfer.placed)
                        removeSourcelessPlaceholder(sourceStorage, transfer.sourcePath, destinationStorage, newPath);
                }
                if (!made)
                    throw;
                props = *made;
            }
            transferred = transfer.transferred;
            laterChange = transfer.laterChange;
            std::wstring madeId = props.id;
            try {
                if (madeId.empty())
                    madeId = destinationStorage->GetFileProps(newPath).id;
            } catch (const EStorage::NotExists&) {
                if constexpr (!isLocal<Destination>)
                    throw;
                goneOnceMade = true;
            }
            if constexpr (isLocal<Destination>) {
                // The new file goes (unless the user has written into it since: a later time
                // than the one the download gave it makes it theirs), and the create fails: the
                // next attempt finds the State where the watcher took it, the user's rename to
                // carry over and the content to bring into the renamed copy.
                if (!goneOnceMade && stateLeftForAnotherEntry(file, destination, placedBefore, newPath)) {
                    try {
                        destinationStorage->DeleteFileObject(newPath, modified);
                    } catch (const EStorage::InvalidState&) {
                    }
                    KOVI_THROW(EStorage::InvalidState(0, sourcePath, newPath,
                                                      L"the local copy moved away while its download ran"));
                }
            }
            if (!madeId.empty()) {
                if constexpr (isLocal<Destination>) {
                    file->setId(madeId);
                } else {
                    followedElsewhere = madeEntryFollowedElsewhere(file, destination, newPath, madeId);
                    takeMadeEntry(file, destination, newPath, madeId);
                }
            }
            try {
                if (!goneOnceMade) {
                    // A local file is created with the placeholder time: it takes the source's times now.
                    if constexpr (isLocal<Destination>)
                        destinationStorage->SetFileTimes(newPath, created, modified);
                    destinationStorage->SetFileAttributesW(newPath, destination->readOnly(),
                                                           destination->ownHidden(), destination->archive());
                }
            } catch (const EStorage::NotExists&) {
                // Another client deleted the server entry right after the upload made it (a lost
                // reply leaves time for that). The File records what it made all the same: the
                // deletion, named by the entry's id, then comes down as any of theirs does.
                // Unrecorded, the File would meet that deletion without a server content, refuse
                // it and send the file up again. So locally: the user deleted or moved the new file
                // the moment the download had put it in place, and that is the user's change of the
                // content it holds (see markGoneIfMissing).
                goneOnceMade = true;
            }
        }
        lock.release();
        if constexpr (!isLocal<Destination>) {
            // The user deleted the file while its upload ran: the deletion had no server entry of
            // the File's to carry over, and the File went (neither side existed). The entry the
            // upload made goes as well (unless changed since); recorded, it would come back down,
            // and unrecorded it would stay on the server unknown.
            if (!source->exists() && sourceStorage && !sourceStorage->FileObjectExists(sourcePath)) {
                try {
                    if (destinationStorage)
                        destinationStorage->SafeDeleteFileObject(newPath, modified);
                } catch (const EStorage::NotExists&) {
                } catch (...) {
                    // The removal failed (a server fault, a dropped connection): the File records
                    // the entry it made, and the user's deletion of a file in step goes over later
                    // (unless the entry changed since). Unrecorded, the File, with neither side,
                    // went from the list, and the entry stayed on the server unknown for good, or
                    // came back down with its folder once the journal's record of the create had
                    // it read.
                    //
                    // Another client's deletion of the entry, read while the removal ran, stands
                    // (as after a create that succeeds, below): recorded over, the File knew a
                    // server file no longer there, and a stop saved it so.
                    KoviUtils::swallowExceptions([&] {
                        FileLock recording = file->writeLock();
                        const Timestamp deletedMeanwhile =
                            deletedBefore.isNull() ? destination->deleted() : Timestamp();
                        destination->path(newPath, Timestamp::now());
                        destination->setTransferredContent(modified, created, transferred);
                        if (!deletedMeanwhile.isNull())
                            destination->setDeleted(deletedMeanwhile);
                        if (source->deleted().isNull())
                            source->setDeleted(Timestamp::now());
                    });
                    throw;
                }
                failures.success();
                tracker.setStatus(ACTION_STATUS_COMPLETED);
                return;
            }
        }
        // Another File's record left at the made entry's name gives way (see freeNameForMadeEntry).
        if constexpr (!isLocal<Destination>) {
            if (!followedElsewhere)
                freeNameForMadeEntry(file, newPath);
        }
        // (A State that followed the made entry elsewhere stays there: see madeEntryFollowedElsewhere.
        // Its move and the source's, if any, stand as moves of their own sides.)
        //
        // So does a local State the watcher took to the name the user renamed the new file to, the
        // moment the download had put it in place: the watcher read the file there as this File's,
        // and no later change will make it read that name again. Put back at the download's name,
        // where nothing is, the State was taken as deleted (see markGoneIfMissing), or, where the
        // rename came once the file had its times, stood there in step with nothing, and the
        // renamed file was left to no File: it never went up. (A State that stood elsewhere before
        // the download began and stands there still is not the watcher's doing.)
        //
        // One lock over the look and the record of the place: the watcher may take the State to the
        // new name between the two, and the record then put it back.
        //
        // The new file still at the download's name is no file the user renamed: the State the
        // watcher took elsewhere followed the old local copy, whose rename (made before the update
        // found the copy gone and handed over to this create) the watcher told only now, after the
        // look that follows the transfer. Recorded there, the State gave the renamed old copy the
        // new content's time and size, and the new file was left to no File. The new file goes and
        // the create fails, as where the look after the transfer finds the State moved.
        bool leftForAnotherEntry = false;
        {
            FileLock placing = file->writeLock();
            if constexpr (isLocal<Destination>) {
                if (!followedElsewhere) {
                    const std::optional<UnixPath> place = destination->placedPath();
                    followedElsewhere = place && !(*place == newPath)
                        && (goneOnceMade || !(placedBefore && *placedBefore == *place));
                    leftForAnotherEntry = followedElsewhere && !goneOnceMade && destinationStorage
                        && holdsFile(*destinationStorage, newPath, modified, transferred);
                }
            }
            if (!followedElsewhere)
                destination->path(newPath, Timestamp::now());
        }
        if constexpr (isLocal<Destination>) {
            if (leftForAnotherEntry) {
                try {
                    destinationStorage->DeleteFileObject(newPath, modified);
                } catch (const EStorage::InvalidState&) {
                }
                KOVI_THROW(EStorage::InvalidState(0, sourcePath, newPath,
                                                  L"the local copy moved away while its download ran"));
            }
        }
        // The user may have renamed or moved the source while the create ran: the destination
        // stands where the source was when it began, which is no rename of the destination's
        // meeting the source's. The source's move is the change to carry over. (A destination
        // placed where another client moved the unfinished copy is that client's rename.)
        if (!followedElsewhere && newPath == ownPath && !standsAt(source, sourcePath))
            static_cast<void>(file->resolvePathConflict(isLocal<Source> ? RESOLVE_LOCAL : RESOLVE_REMOTE));
        {
            // Another client's deletion of the made entry, read while the reply was on its way (a
            // listing or the journal told the entry's id meanwhile), came after the create: the
            // record of the copy would undo it, and the File stand in step with a server file no
            // longer there, its local copy sent up again. (One lock over the look and the record.)
            FileLock recording = file->writeLock();
            const Timestamp deletedMeanwhile = deletedBefore.isNull() ? destination->deleted() : Timestamp();
            destination->setTransferredContent(modified, created, transferred);
            if (!deletedMeanwhile.isNull())
                destination->setDeleted(deletedMeanwhile);
        }
        if constexpr (isLocal<Destination>) {
            if (goneOnceMade)
                markGoneIfMissing(file, destination, *destinationStorage);
        }
        if (laterChange)
            noteUnknownChange(file, destination, *laterChange);
        failures.success();
        tracker.setStatus(ACTION_STATUS_COMPLETED);
    });
}

template <class Source, class Destination>
void syncCreateDirectory(const File::Ptr& file, const ProgressCallback& progress)
{
    FileLock lock = file->writeLock();
    const File::StatePtr source = file->state<Source>();
    const File::StatePtr destination = file->state<Destination>();
    if (!file->isDirectory()) {
        lock.release();
        syncCreateFile<Source, Destination>(file, false, progress);
        return;
    }
    ProgressTracker<Source, Destination> tracker(progress, ACTION_TYPE_CREATE, file);
    runAction(tracker, [&] {
        if (!source->isModified())
            return;
        if (awaitsMoveAwayFromItsName<Source, Destination>(file, source, destination))
            return;
        tracker.setStatus(ACTION_STATUS_STARTED);
        const UnixPath sourcePath = source->path();
        File::StatePtr parentDestination;
        const UnixPath newPath = newDestinationPath<Destination>(source, &parentDestination);
        // A folder of a folder pair is the user's: one gone from the disk is a deletion of the
        // user's (a folder of the cache is the engine's own).
        const bool inFolderPair = isLocal<Destination> && parentDestination && parentDestination->isLinkRoot();
        const auto storage = destination->storage();
        FailureManager failures(file);
        const Timestamp created = source->created();
        const Timestamp modified = source->modified();
        const std::wstring recordedId = file->id();
        // The local name may be another File's in another letter case (the user renamed a folder
        // in case only while another client made a new one at the old spelling, say). The disk
        // keeps the two names apart: made there, the new folder stands beside the other entry as
        // its letter-case twin, which the list cannot place and no listing shows with it. Nor is
        // the other File's folder one moved onto the name, to take over: it is still on the disk
        // under its own spelling, with the user's entries in it, and taken for deleted there, it
        // was deleted on the server and its entries were left to no File. The create waits until
        // the name is free, as a file's download does. (A folder at this very spelling is the one
        // folder both stand for, which the create takes over below.)
        if constexpr (isLocal<Destination>) {
            const File::StatePtr holder = File::State::lookup(newPath, destination->rootState());
            if (holder && holder->file() != file && !standsAt(holder, newPath))
                KOVI_THROW(EStorage::Exists(0, sourcePath, newPath,
                                            L"the local name is another file's in another letter case"));
        }
        const std::optional<UnixPath> placedBefore = destination->placedPath();
        lock.release();
        std::vector<File::StatePtr> following;

        if (storage) {
            tracker.data.workStarted = true;
            tracker.notify();
            try {
                Storage::FileProps props;
                try {
                    storage->CreateDirectoryW(newPath, modified, props);
                } catch (...) {
                    // The folder may have been made all the same, with an id the reply never told:
                    // found at its place, it is taken as made; else the journal is waited for.
                    if constexpr (isLocal<Destination>) {
                        throw;
                    } else {
                        std::optional<Storage::FileProps> made;
                        if (!isStop(std::current_exception()) && outcomeUnknown(std::current_exception()))
                            made = madeDespiteLostReply(*storage, newPath, modified, std::nullopt,
                                                        learntSince(file, recordedId));
                        if (!made) {
                            awaitOutcomeIfUnknown(file, std::current_exception(), recordedId);
                            throw;
                        }
                        props = *made;
                    }
                }
                // The server answers a folder already there with that folder's id: it may be one
                // another client has just moved onto this name.
                if constexpr (!isLocal<Destination>) {
                    if (!props.id.empty())
                        following = takeOverMovedFolder<Source, Destination>(file, destination, newPath, props.id);
                }
                if (!props.id.empty())
                    file->setId(props.id);
                try {
                    storage->SetFileAttributesW(newPath, destination->readOnly(), destination->ownHidden(),
                                                destination->archive());
                } catch (const EStorage::NotExists&) {
                    // The user deleted the new folder the moment it was made: recorded below, and
                    // read as the user's deletion (see markGoneIfMissing).
                    if (!inFolderPair)
                        throw;
                }
            } catch (const EStorage::Exists& error) {
                // The folder is there already: it takes the source's times. A file of that name
                // is no folder to adopt.
                if (!storage->GetFileProps(newPath).directory)
                    throw;
                storage->SetFileTimes(newPath, created, modified);
                if constexpr (isLocal<Destination>)
                    following = takeOverMovedFolder<Source, Destination>(file, destination, newPath);
            }
        }
        lock = file->writeLock();
        // The user may have renamed the new folder the moment it was made (in letter case, say),
        // and the watcher's reading of the new name placed the State there already, the File
        // joined by its server folder's name. The State stays with the folder. Taken back to the
        // name the create made, it stood where nothing was: read as the user's deletion (see
        // markGoneIfMissing), the deletion went to the server, and the renamed folder was left
        // to no File.
        UnixPath recordedPath = newPath;
        if constexpr (isLocal<Destination>) {
            const std::optional<UnixPath> place = destination->placedPath();
            if (inFolderPair && storage && place && !(*place == newPath) && place != placedBefore
                && storage->FileObjectExists(*place))
                recordedPath = *place;
        }
        if (!(recordedPath == newPath)) {
            KOVI_LOG(KoviUtils::LogInfo, L"'%s' was renamed to '%s' as it was made", newPath, recordedPath);
        } else {
            destination->path(newPath, Timestamp::now());
        }
        destination->setModified(modified);
        destination->setCreated(created);
        // The user may have renamed or moved the folder while the create ran: the destination stands
        // where the source was when it began, which is no rename of the destination's meeting the
        // source's. The source's move is the change to carry over, as after a file's create. Left
        // a conflict of paths, the made folder passed for one moved onto its name on the other
        // side: a folder the user then made at the old name took it over, and the renamed one was
        // deleted.
        if (!standsAt(source, sourcePath))
            static_cast<void>(file->resolvePathConflict(isLocal<Source> ? RESOLVE_LOCAL : RESOLVE_REMOTE));
        lock.release();
        // A local folder the user deleted the moment it was made, before the record placed its
        // State: the watcher's report found no State to mark. Failed, the create came back at the
        // next pass and made the folder again; recorded as there, it stood in step with nothing
        // on the disk, and the server kept it. Either way the user's deletion never went up.
        if (inFolderPair && storage)
            markGoneIfMissing(file, destination, *storage);
        // An entry that cannot follow (a name taken meanwhile) is logged and stays with the moved
        // folder, whose old place on the source side is then kept and made again here.
        static const KoviUtils::CodeLocation site = KOVI_HERE;
        for (const File::StatePtr& entry : following) {
            const File::Ptr entryFile = entry->file();
            if (!entryFile)
                continue;
            KoviUtils::runGuarded(site, [&] {
                FileLock entryLock = entryFile->writeLock();
                entry->path(recordedPath / entry->name(), Timestamp::now());
            });
        }
        failures.success();
        tracker.setStatus(ACTION_STATUS_COMPLETED);
    });
}

// The place beside its old one that a move's entry takes first, where the move's new place lies
// in a folder still to be made on the destination at the name the entry itself holds there: the
// user renamed a folder (or a file), made a new folder at its old name and moved the renamed one
// into it. The new folder's create waits for the move away from its name (see
// awaitsMoveAwayFromItsName), and the move for the new folder, its new parent: neither ever went,
// and the entries below came to stand as Files of their own on each side, each refused the
// other's name. Moved aside under its new name, the entry frees the old name for the new folder,
// and the move into it follows once the folder is made. Nothing where that name is taken too, or
// is the old one in any letter case (the old name would not be freed).
template <class Source, class Destination>
std::optional<UnixPath> placeAsideForNewParent(Storage& storage, const File::Ptr& file, const File::StatePtr& source,
                                               const File::StatePtr& destination)
{
    try {
        // The topmost folder of the new place not yet on the destination.
        File::StatePtr missing;
        for (File::StatePtr at = source->parent(); !at->isRoot(); at = at->parent()) {
            const File::Ptr owner = at->file();
            if (!owner || owner->bothExist())
                break;
            missing = at;
        }
        if (!missing
            || File::State::lookup(newDestinationPath<Destination>(missing), destination->rootState()) != destination)
            return std::nullopt;
        const UnixPath oldPath = destination->path();
        const UnixPath aside = oldPath.parent() / source->name();
        if (KoviUtils::ComparePaths(aside, oldPath, false) == 1
            || nameTaken<Destination>(storage, file, destination, aside))
            return std::nullopt;
        return aside;
    } catch (const EFile::Exception&) {
        // A File too busy to look at, or no place to look at: the move waits as before.
        return std::nullopt;
    }
}

template <class Source, class Destination>
void syncMoveFile(const File::Ptr& file, const ProgressCallback& progress)
{
    FileLock lock = file->writeLock();
    const File::StatePtr source = file->state<Source>();
    const File::StatePtr destination = file->state<Destination>();
    ProgressTracker<Source, Destination> tracker(progress, ACTION_TYPE_MOVE, file);
    runAction(tracker, [&] {
        if (!source->isPathChanged())
            return;
        if (destination->isPathChanged()) {
            // So for a start from a save older than a rename of the user's that the engine
            // carried over before the server's move came down: to that save the two renames meet.
            // Where the engine's download of the moved file stands at the new name, the move was
            // made (see tookOverForgottenMove), and the renamed entry, the user's new content
            // there, is a new local file: it meets what the engine sent up from it. Left a conflict
            // of paths, the download and the upload stood as Files of their own, each refused the
            // name the other held, and the user's deletion of the download never reached the
            // server.
            if constexpr (isLocal<Destination>) {
                if (tookOverForgottenMoveOfRenamed<Destination>(file, lock, source, destination)) {
                    tracker.setStatus(ACTION_STATUS_COMPLETED);
                    return;
                }
            }
            tracker.setStatus(ACTION_STATUS_CONFLICT);
            KOVI_THROW(EActions::PathConflict(file));
        }
        tracker.setStatus(ACTION_STATUS_STARTED);
        const UnixPath oldPath = destination->path();
        const auto storage = destination->storage();
        bool oldExists = true;
        if constexpr (isLocal<Destination>)
            oldExists = storage && storage->FileObjectExists(oldPath);
        File::StatePtr newParent;
        UnixPath newPath;
        try {
            newPath = newDestinationPath<Destination>(source, &newParent);
        } catch (const EFile::NoParent&) {
            const std::optional<UnixPath> aside =
                storage && oldExists ? placeAsideForNewParent<Source, Destination>(*storage, file, source, destination)
                                     : std::nullopt;
            if (!aside)
                throw;
            KOVI_LOG(KoviUtils::LogInfo, L"'%s' moves aside to '%s' first, freeing its name for the folder it goes into",
                     oldPath, *aside);
            newPath = *aside;
            newParent = destination->parent();
        }
        // A folder whose new parent lies inside it on the destination: another File's move there,
        // crossing this one, put it so. The later of the two gives way; a folder that stays inside
        // its own subtree is left to the storage, which refuses the move.
        if (storage && oldExists) {
            switch (undoLaterOfCrossingMoves<Source, Destination>(file, lock, newParent, progress)) {
            case GaveWay::ThisFile:
                tracker.setStatus(ACTION_STATUS_CONFLICT);
                KOVI_THROW(EActions::PathConflict(file));
            case GaveWay::Holder:
                newPath = newDestinationPath<Destination>(source);
                break;
            case GaveWay::Nobody:
                break;
            }
        }
        // Another entry at the new path is the destination's own: moving onto it is a conflict of
        // paths, shown until that entry goes or the user moves one of them. (A change of letter
        // case only is left to the storage, which knows whether the two names are one entry.)
        // Where that entry is another File's, itself waiting to move onto this File's name on the
        // source side, the later of the two renames gives way.
        if (storage && oldExists && KoviUtils::ComparePaths(oldPath, newPath, false) != 1
            && nameTaken<Destination>(*storage, file, destination, newPath)) {
            // On the server the entry at the new name may be the File's own: an earlier attempt
            // of this move was made, its reply lost, and the look after it failed as well (the
            // server busy, the name locked). Taken for another entry, it made the move a conflict
            // of paths on every pass, until a listing read the File's entry as gone from its old
            // name and the deletion carried over to the user's file.
            if constexpr (!isLocal<Destination>) {
                if (movedAlready<Destination>(*storage, oldPath, newPath, file->id())) {
                    if (standsAt(destination, oldPath))
                        destination->path(newPath, Timestamp::now());
                    file->resetFailures();
                    tracker.setStatus(ACTION_STATUS_COMPLETED);
                    return;
                }
            }
            if (tookOverForgottenMove<Destination>(file, lock, source, destination, oldPath, newPath)) {
                tracker.setStatus(ACTION_STATUS_COMPLETED);
                return;
            }
            const GaveWay gaveWay = undoLaterOfMeetingRenames<Source, Destination>(file, lock, newPath, progress);
            if (gaveWay != GaveWay::Holder || nameTaken<Destination>(*storage, file, destination, newPath)) {
                tracker.setStatus(ACTION_STATUS_CONFLICT);
                KOVI_THROW(EActions::PathConflict(file));
            }
        }
        FailureManager failures(file);
        const Timestamp began = Timestamp::now();
        if (oldExists && storage) {
            tracker.data.workStarted = true;
            tracker.notify();
            // The moved entry keeps the time of the content it holds, the destination's: when
            // the source's content changed too, its time on the old content would make the two
            // sides look in step and the change would never travel. A local entry keeps its own
            // time through the rename: the user may have written it since the File was read, and
            // the recorded time stamped on that content would hide the write.
            const Timestamp modified = isLocal<Destination> ? Timestamp() : destination->modified();
            // For the same reason a server file is moved only while it holds the content the File
            // knows: another client's write since, stamped with the recorded time, would pass for
            // the shared content and the user's content would replace it unseen. The refused move
            // reads the change, and the File then holds both sides' changes.
            const bool checked = !isLocal<Destination> && !file->isDirectory() && !modified.isNull();
            const std::uint64_t size = destination->size();
            lock.release();
            try {
                storage->MoveFileObject(oldPath, newPath, false, modified, checked ? modified : Timestamp());
            } catch (const EStorage::InvalidState& error) {
                // A change of letter case only that the local disk refuses: it holds the new
                // spelling as an entry of its own, the letter-case twin the list leaves out (the
                // user saved a file under the old spelling right after the engine's own rename
                // away from it, say). Failed, the move came back at each pass for good, and the
                // user was never shown why; it is a conflict of paths as any taken name is, shown
                // until the twin goes or the user moves one of them.
                if (isLocal<Destination> && dynamic_cast<const EStorage::Exists*>(&error)
                    && KoviUtils::ComparePaths(oldPath, newPath, false) == 1) {
                    failures.disarm();
                    tracker.setStatus(ACTION_STATUS_CONFLICT);
                    KOVI_THROW(EActions::PathConflict(file));
                }
                if (!checked)
                    throw;
                const Storage::FileProps current = storage->GetFileProps(oldPath);
                if (current.directory || (current.getModified() == modified && current.size == size))
                    throw;
                // Another server entry at the old place: another client deleted or moved the
                // File's own and made a new one there. Its content is no change of this File's:
                // taken for one, it came down over the user's renamed file, whose content was then
                // nowhere. What became of the File's own entry is for the journal or a listing to
                // tell; the move waits.
                const std::wstring id = file->id();
                if (!id.empty() && !current.id.empty() && current.id != id)
                    throw;
                failures.disarm();
                noteUnknownChange(file, destination, current);
                tracker.setStatus(ACTION_STATUS_CONFLICT);
                KOVI_THROW(EActions::ModifiedConflict(file));
            } catch (const KoviException&) {
                // A move whose reply was lost (it timed out, the connection broke) may have been
                // done all the same. Left unrecorded, the entry read as gone from its old place
                // would be a deletion to carry over, and its new place, a change of the engine's
                // own that the journal leaves out, would never be read.
                if (!movedAlready<Destination>(*storage, oldPath, newPath, file->id()))
                    throw;
            }
        }
        lock.release();
        // The watcher may have recorded this move already, and a rename by the user right after
        // it: the State then stands where the entry was seen last, which is not undone here. That
        // may be the old place again (the user renamed the entry back, in any letter case): a
        // local State moved since the move began is not one the watcher has yet to move. (Should
        // the watcher have moved it within the same millisecond just before, its report of this
        // move, still to come, takes it along.) On the server's side a create's late reply places
        // the State at the name it began with, which the move has left.
        const bool seenSince = isLocal<Destination> && !(destination->moved() < began);
        if (standsAt(destination, oldPath) && !seenSince)
            destination->path(newPath, Timestamp::now());
        // In a folder pair, an entry the user deleted while the move was on its way is in
        // neither place. The watcher's report of the deletion names the old place, where the
        // State no longer is once it follows the move: the deletion is recorded here, or the
        // other side would keep the entry for good.
        //
        // So for an entry the rename has put into a folder that the user then deleted, before
        // the State followed: the watcher's report of the folder marked its subtree deleted
        // while the State still stood at the old name, outside it. Left present below the
        // deleted folder, the entry kept the server's folder from going: its deletion was
        // refused, the folder made again and the entry brought back down.
        if constexpr (isLocal<Destination>) {
            bool intoDeletedFolder = false;
            try {
                const File::StatePtr parent = destination->parent();
                intoDeletedFolder = !parent->isRoot() && parent->isDeleted();
            } catch (const EFile::NoParent&) {
            }
            if (storage && (!oldExists || intoDeletedFolder) && destination->isLinkRoot()
                && !storage->FileObjectExists(newPath))
                onLocalEntryGone(destination);
            // So too for the entries below a folder the rename has moved: one the user deleted
            // before the rename is reported by the watcher at its old place, which its State left
            // with the folder. Unrecorded, the deletion never went up, and the File stood in step
            // with a local file no longer there, while the server kept its own for good.
            if (storage && oldExists && file->isDirectory() && destination->isLinkRoot()) {
                File::State::Set below;
                destination->collect(
                    [&](const File::StatePtr& state) { return state != destination && state->exists(); }, below,
                    File::State::CollectChildren, true);
                for (const File::StatePtr& state : below) {
                    const std::optional<UnixPath> place = state->placedPath();
                    if (place && state->exists() && !storage->FileObjectExists(*place))
                        onLocalEntryGone(state);
                }
            }
        }
        failures.success();
        tracker.setStatus(ACTION_STATUS_COMPLETED);
    });
}

template void syncCreateFile<Local, Remote>(const File::Ptr&, bool, const ProgressCallback&);
template void syncCreateFile<Remote, Local>(const File::Ptr&, bool, const ProgressCallback&);
template void syncCreateDirectory<Local, Remote>(const File::Ptr&, const ProgressCallback&);
template void syncCreateDirectory<Remote, Local>(const File::Ptr&, const ProgressCallback&);
template void syncMoveFile<Local, Remote>(const File::Ptr&, const ProgressCallback&);
template void syncMoveFile<Remote, Local>(const File::Ptr&, const ProgressCallback&);

} // namespace Sync::Actions
