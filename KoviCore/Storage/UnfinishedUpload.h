#pragma once
// The engine's record of its own unfinished copy on the server.
//
// An upload cut short leaves its copy on the server, a file without times, for a later attempt to
// resume. Another client's upload still arriving looks the same there, so the server's copy alone
// never says whose it is. The engine keeps the record on its File: the remote State stands at the
// copy's place without a modified time (the copy does not count as existing) and with the
// placeholder time as its creation time. The storages never report that creation time for a file
// without times (both its times read as not set), so a State the listing joined to another
// client's upload never carries it, while the state files keep it as any creation time.
//
// Once the File's local entry has gone from that place (renamed, moved, or forgotten with a folder
// whose deletion was refused) no attempt will resume the copy: the engine removes it (see
// leftUnfinishedUpload).
//
// A cut reply names no id, so the File learns the copy's id where it can: from a look at the copy
// right after the cut, from a resume's look, or from the journal's entry of another client's move
// of a file without times away from the copy's place. Another client's move of the copy then
// takes the record along, and the copy, away from the File's place, is removed. A File that gives
// the id up for another entry at the copy's place before the journal told the move leaves the id
// with the list, where the journal's move of the copy finds it. With the id, the copy's
// disappearance reads as a deletion on the server, which is refused: the local file counts
// as changed after the copy, which has no times, and goes up again rather than to the trash. The
// refusal keeps the id and the record (placed nowhere when a folder above went with the copy), and
// the upload waits for the journal: the disappearance may be another client's move, of the copy
// or of a folder above it, after which the copy is found by its id where it went. Without the id,
// a reading that finds the place empty keeps the record there for the journal's move, which names
// the place (see onRemoteEntryGone), and the upload waits as well.

#include "KoviCore/Storage/FileState.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

// The remote State records an unfinished copy of the engine's own upload (the State's lock is
// taken; any place in the tree).
inline bool isOwnUnfinishedUpload(const FileState::Ptr& remote)
{
    if (!remote || remote->isLocal() || remote->isRoot() || remote->isDirectory())
        return false;
    const FileState::Record record = remote->record();
    return record.modified.isNull() && record.deleted.isNull() && record.created == KoviUtils::Time19700102;
}

// The same record, also where a reading has marked it deleted since: the copy was missing at its
// place. The mark leaves the record's times as they were, and the copy may only have moved (the
// State's lock is taken).
inline bool isOwnUnfinishedUploadReadGone(const FileState::Ptr& remote)
{
    if (!remote || remote->isLocal() || remote->isRoot() || remote->isDirectory())
        return false;
    const FileState::Record record = remote->record();
    return record.modified.isNull() && record.created == KoviUtils::Time19700102;
}

// Marks, or unmarks, the remote State as standing for the engine's own unfinished copy. Only the
// creation time changes: nothing the File reports depends on it.
inline void markOwnUnfinishedUpload(const FileState::Ptr& remote, bool own)
{
    const auto lock = remote->writeLock();
    FileState::Record record = remote->record();
    if (own == (record.created == KoviUtils::Time19700102))
        return;
    record.created = own ? KoviUtils::Time19700102 : KoviUtils::Timestamp();
    remote->restore(record);
}

// The remote State records an own unfinished copy at its place in the tree. The File is the only
// record of that copy: the list keeps it while it does, though neither of its sides exists.
inline bool holdsOwnUnfinishedUpload(const FileState::Ptr& remote)
{
    const auto lock = remote->readLock();
    return isOwnUnfinishedUpload(remote) && remote->placedPath().has_value();
}

// An own unfinished copy that no attempt will resume: the remote State records it in the tree,
// and the File's local entry is no longer at that place, while no deletion of the local entry is
// on its way (the deletion carries itself over, the copy with it).
inline bool leftUnfinishedUpload(const FileState::Ptr& remote)
{
    const auto lock = remote->readLock();
    if (!isOwnUnfinishedUpload(remote))
        return false;
    const std::optional<KoviUtils::UnixPath> path = remote->placedPath();
    if (!path)
        return false;
    const FileState::Ptr local = remote->other();
    if (local->isDeleted())
        return false;
    return !local->exists() || local->placedPath() != path;
}

} // namespace Sync
