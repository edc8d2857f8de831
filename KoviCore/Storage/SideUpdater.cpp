// The handlers of entries gone from a side's storage.

#include "KoviCore/Storage/SideUpdater.h"

#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

void onLocalEntryGone(const boost::shared_ptr<FileState>& state)
{
    if (!state || !state->deleted().isNull())
        return;
    // Below a folder pair's root the local folder is the user's own: an entry missing there was
    // deleted (also while the engine was stopped), and the deletion travels to the server. In the
    // cache an entry goes when its copy is dropped, which deletes nothing.
    if (!state->linkRoot() && state->isLinkRoot())
        markTreeDeleted(state);
    else
        state->reset();
}

void onRemoteEntryGone(const boost::shared_ptr<FileState>& state)
{
    if (!state)
        return;
    // The record of the engine's own unfinished copy whose id the File never learned stays where
    // it is: another client may have moved the copy, and the journal's move of a file without
    // times away from this place is how the engine learns where it went. Forgotten on a listing
    // before the journal was read (a full load after a start, a read of the folder), the moved copy
    // was left to nobody, a file without times that nothing finishes or removes. A copy that is
    // nowhere holds the File's upload for one reading of the journal at most.
    if (!state->file()->id().empty()) {
        markTreeDeleted(state);
        return;
    }
    if (holdsOwnUnfinishedUpload(state))
        return;
    // A record a reading above marked deleted first: a folder known by its id was missing, which
    // may be another client's move of it, the copy taken along (an upload the server refused once
    // the body had arrived, the folder moved meanwhile). The place stays noted with the list, where
    // the journal's move of the folder finds the copy where it went, for the engine to remove.
    // Forgotten with the record, it read there as another client's upload still arriving, which
    // nothing finishes or removes.
    std::optional<KoviUtils::UnixPath> place;
    {
        const auto lock = state->readLock();
        if (isOwnUnfinishedUploadReadGone(state))
            place = state->placedPath();
    }
    if (place)
        if (const auto list = state->file()->fileList())
            list->noteUnknownCopyGivenUp(*place);
    state->reset();
}

void markTreeDeleted(const boost::shared_ptr<FileState>& state)
{
    if (!state)
        return;
    const auto store = state->storage();
    const KoviUtils::Timestamp now = store ? store->GetCurrentTime() : KoviUtils::Timestamp::now();
    // Collected first: setting a deleted time re-evaluates the parents, which must not happen
    // while the walk holds a folder.
    FileState::Set subtree;
    state->collect(subtree);
    for (const auto& s : subtree)
        s->setDeleted(now);
}

void ignoreEntryGone(const boost::shared_ptr<FileState>&)
{
}

} // namespace Sync
