#pragma once
// What the sync actions share: the destination path of a new or moved entry, the comparison of a
// destination entry with what its State records, and the frame's handling of interruption.

#include <boost/thread/exceptions.hpp>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviCore/Sync/ProgressTracker.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"

namespace Sync::Actions::Support {

template <class Side>
constexpr bool isLocal = std::is_same_v<Side, Local>;

// The destination path of the source State's entry: the path of its parent File's destination
// State joined with the source's name. NoParent for a parent File not present on both sides (the
// parent has to arrive first).
template <class Destination>
KoviUtils::UnixPath newDestinationPath(const File::StatePtr& source, File::StatePtr* parentDestination = nullptr)
{
    const File::Ptr parent = source->parent()->file();
    if (!parent->bothExist())
        KOVI_THROW(EFile::NoParent(parent));
    const File::StatePtr destinationParent = parent->template state<Destination>();
    if (parentDestination)
        *parentDestination = destinationParent;
    return destinationParent->path() / source->name();
}

// Whether a file entry of the storage is the one its State records: same modified time and size.
// A folder always matches (folders carry no content).
inline bool matchesState(const Storage::FileProps& props, const File::StatePtr& state)
{
    if (props.directory)
        return true;
    return props.getModified() == state->modified() && props.size == state->size();
}

// Whether the storage holds, at the path, a file of that modified time and size: the one a State
// records, or the one a transfer made. False where the look fails.
bool holdsFile(Storage& storage, const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& modified,
               std::uint64_t size);

// The destination entry changed without the File knowing: its State takes the entry's values
// and is marked modified, so that the change is carried over (or, with a modified source, shown
// as a conflict) instead of being lost.
void noteUnknownChange(const File::Ptr& file, const File::StatePtr& state, const Storage::FileProps& props);

// The delta of `sourceFile` against `signature`, read whole. `read` is the source's entry as the
// delta read it: as it stood at `sourcePath` just before the delta was built, where it still stood
// so once the delta was read; nothing where it changed meanwhile, a look failed, or the source is
// not looked at (`lookAtSource`). A local file may be written while the engine holds it open; the
// server refuses a delta once its file has a later time than the engine's, so there a look would
// only cost a request.
boost::shared_ptr<const InputStream> readDelta(Storage::File& sourceFile,
                                               const boost::shared_ptr<const InputStream>& signature,
                                               Storage& sourceStorage, const KoviUtils::UnixPath& sourcePath,
                                               bool lookAtSource, std::optional<Storage::FileProps>& read);

// After a patch of `destinationFile` (the server's file) with the delta of `sourceFile` as it
// stood when `read`: makes sure the server holds what the delta read, patching it again where
// another writer's change slipped in under the patch. The file at `destinationPath` is patched
// again only while it is the entry `destinationId` names (where that is known). Never raises but
// for interruption.
void confirmPatched(Storage::File& destinationFile, Storage& destinationStorage,
                    const KoviUtils::UnixPath& destinationPath, const std::wstring& destinationId,
                    Storage::File& sourceFile, Storage& sourceStorage, const KoviUtils::UnixPath& sourcePath,
                    const Storage::FileProps& read);

// Where the source was not looked at (`read` empty), what the destination's file counted the patch
// put in place, as the size the delta read.
void notePatched(Storage::File& destinationFile, std::optional<Storage::FileProps>& read);

// The size to record for a file a patch has just written to the destination (`size`: what the
// source's State knew, the delta may have read more; `read`: the source as the delta read it,
// where readDelta could tell). A change another writer made to the destination after the patch
// goes to `laterChange`, to be noted once the transfer is recorded. The source is looked at to
// tell the two apart: at `sourcePath`, or where its State stands now; so is the destination, at
// `destinationPath` or where its State (`destination`) stands now. An entry at `destinationPath`
// that another id than `destinationId` names (where that is known) is not the patched file.
// `looked`, where given, tells whether the look at the destination found the patched file.
std::uint64_t patchedSize(Storage& destinationStorage, const KoviUtils::UnixPath& destinationPath,
                          const File::StatePtr& destination, Storage& sourceStorage,
                          const KoviUtils::UnixPath& sourcePath, const File::StatePtr& source,
                          const KoviUtils::Timestamp& modified, std::uint64_t size,
                          const std::optional<Storage::FileProps>& read,
                          std::optional<Storage::FileProps>& laterChange,
                          const std::wstring& destinationId = std::wstring(), bool* looked = nullptr);

// Marks a transfer of the File as running (File::uploadRunning, File::downloadRunning) for the
// holder's life; an empty pointer marks nothing.
template <void (File::*Mark)(bool) noexcept>
class TransferRunning {
public:
    explicit TransferRunning(File::Ptr file) : file_(std::move(file))
    {
        if (file_)
            (*file_.*Mark)(true);
    }
    ~TransferRunning()
    {
        if (file_)
            (*file_.*Mark)(false);
    }
    TransferRunning(const TransferRunning&) = delete;
    TransferRunning& operator=(const TransferRunning&) = delete;

private:
    File::Ptr file_;
};
using UploadRunning = TransferRunning<&File::setUploadRunning>;
using DownloadRunning = TransferRunning<&File::setDownloadRunning>;

// Runs the action's body; an interruption ends the record CANCELLED and passes on.
template <class Source, class Destination, class Body>
void runAction(ProgressTracker<Source, Destination>& tracker, Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (const boost::thread_interrupted&) {
        tracker.setStatus(ACTION_STATUS_CANCELLED);
        throw;
    }
}

} // namespace Sync::Actions::Support
