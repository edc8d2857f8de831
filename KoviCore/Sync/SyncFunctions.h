#pragma once
// The per-file steps of synchronisation. Each makes the destination side of one File agree with
// its source side for one kind of change, reports through a progress record and raises conflicts
// and failures as exceptions. Every action is a template over two side tags, the source first:
// <Local, Remote> uploads a local change, <Remote, Local> downloads a remote one; those are the
// only two instances.
//
// Every action follows one frame: the File's write lock covers the checks (nothing to do: return
// without an event; a conflict: CONFLICT, then the EActions error); then STARTED, the failure
// manager (NotRunnable while the File may not be retried yet), the lock released before the
// storage work, so that a long transfer never holds the File; then the destination State is
// updated and the record ends COMPLETED. Interruption ends it CANCELLED and counts a failure,
// any other error ends it FAILED and counts one.
//
// The actions never overwrite or delete what the destination holds and the File does not know:
// new entries are created with "create new", updates and deletions compare the destination entry
// with its State first and treat an unknown change as a change on the destination side.
//
// Callers impersonate the session's user.

#include <boost/shared_ptr.hpp>

#include "KoviCore/Storage/File.h"
#include "KoviCore/Sync/ProgressData.h"
#include "Platform/Win32/Files.h"

namespace Sync::Actions {

// The values the actions open file objects with.
namespace FileObject {
// Access of the source and the destination.
constexpr DWORD ReadAccess = FILE_GENERIC_READ;
constexpr DWORD FullAccess = FILE_ALL_ACCESS;
constexpr DWORD ShareMode = FILE_SHARE_READ;
constexpr DWORD CreateNew = CREATE_NEW;
constexpr DWORD OpenExisting = OPEN_EXISTING;
// The flags value of a source and of a destination (passed through to the storage unchanged).
constexpr PosixReadOnly SourceFlags = static_cast<PosixReadOnly>(1);
constexpr PosixReadOnly DestinationFlags = PosixReadOnlyNone;
} // namespace FileObject

// Creates the destination copy of a file new or modified on the source. With force the data is
// transferred even when the source is not marked modified and the destination does not want it.
// A folder goes to syncCreateDirectory. A destination left by an interrupted transfer (a file
// without times) is resumed: the rest is appended, then the whole file is verified and repaired
// by rsync.
template <class Source, class Destination>
void syncCreateFile(const boost::shared_ptr<File>& file, bool force, const ProgressCallback& progress);

// A download's placeholder the File left at its local place (see FileState::leftPlaceholder: no
// download will resume it there) is removed while it is still without times, and the local
// State leaves the place; the File goes where nothing is left of it. An entry written there
// since, even between the look and the deletion, stays: it is the user's. Storage errors
// propagate. The caller does not hold the File's lock.
void removeLeftPlaceholder(const boost::shared_ptr<File>& file);

// The engine's own unfinished copy of the File's upload that no attempt will resume (see
// KoviCore/Storage/UnfinishedUpload.h: the File's local entry has left the copy's place) leaves
// the server, unless it has been finished or replaced since (it has times: the record is
// dropped and the copy stays), and the remote State leaves the copy's place (the File gives up
// the copy's id, and meets a server file another File holds at its local name). Storage errors
// propagate and leave the record for the next try. A copy missing at its place whose id the File
// knows keeps its record while the File waits for the journal to tell where it went, and is given
// up once that wait is spent; returns whether the File waits. The caller does not hold the File's
// lock.
bool removeLeftUnfinishedUpload(const boost::shared_ptr<File>& file);

// Creates the destination folder of a folder new on the source; a file goes to syncCreateFile.
template <class Source, class Destination>
void syncCreateDirectory(const boost::shared_ptr<File>& file, const ProgressCallback& progress);

// Carries a rename or move of the source entry over to the destination.
template <class Source, class Destination>
void syncMoveFile(const boost::shared_ptr<File>& file, const ProgressCallback& progress);

// Brings a modified source file's content over to the existing destination copy by rsync
// (signature from the destination, delta from the source, patch on the destination). A folder
// goes to syncUpdateDirectory; a destination copy that has vanished is created anew.
template <class Source, class Destination>
void syncUpdateFile(const boost::shared_ptr<File>& file, bool force, const ProgressCallback& progress);

// Gives the local folder the times its remote State records (both instances; the online storage
// is never changed).
template <class Source, class Destination>
void syncUpdateDirectory(const boost::shared_ptr<File>& file, const ProgressCallback& progress);

// Carries a deletion over: the destination entry goes through the storage's safe deletion,
// unless it holds something the deletion would lose, in which case the deletion is refused
// (IGNORED) and the source side takes the destination's content again.
template <class Source, class Destination>
void syncDeleteFile(const boost::shared_ptr<File>& file, const ProgressCallback& progress);

// A deletion of the File's server entry failed without an answer (see FileList::
// noteDeletionInDoubt), and the user has made the name again since, read into the same File (a
// new folder, a file restored from the trash with its old time): the local entry exists, and the
// deletion is not tried again. Where the server did delete the entry, which the File still
// records, what the user made reads as in step: a folder, or a file with the recorded time and
// size, never travelled, standing on the local side alone for good. The server is looked at: the
// entry gone (or another in its place), the File's server side is forgotten, as the deletion does
// when its answer comes and finds the name made again, and the local entry goes up as new; the
// entry still there, the deletion never happened, and the File stands as it is. A File whose local
// entry is still gone is left to the deletion's next attempt, which settles it either way. Storage
// errors of the look propagate, and the doubt waits for the next pass. The caller does not hold
// the File's lock.
void settleDeletionInDoubt(const boost::shared_ptr<File>& file);

#define KOVI_SYNC_ACTIONS_EXTERN(Source, Destination)                                                              \
    extern template void syncCreateFile<Source, Destination>(const boost::shared_ptr<File>&, bool,                 \
                                                             const ProgressCallback&);                             \
    extern template void syncCreateDirectory<Source, Destination>(const boost::shared_ptr<File>&,                  \
                                                                  const ProgressCallback&);                        \
    extern template void syncMoveFile<Source, Destination>(const boost::shared_ptr<File>&, const ProgressCallback&); \
    extern template void syncUpdateFile<Source, Destination>(const boost::shared_ptr<File>&, bool,                 \
                                                             const ProgressCallback&);                             \
    extern template void syncUpdateDirectory<Source, Destination>(const boost::shared_ptr<File>&,                  \
                                                                  const ProgressCallback&);                        \
    extern template void syncDeleteFile<Source, Destination>(const boost::shared_ptr<File>&, const ProgressCallback&);

KOVI_SYNC_ACTIONS_EXTERN(Local, Remote)
KOVI_SYNC_ACTIONS_EXTERN(Remote, Local)

#undef KOVI_SYNC_ACTIONS_EXTERN

} // namespace Sync::Actions
