#pragma once
// What the storage model asks of the synchronisation engine's state updaters: the two updaters
// keep one side of the file list in step with that side's storage. The engine implements them;
// the cached storage and the folder pairs only call through this interface.
//
// Every operation takes the updater's own lock for its whole run.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "KoviCore/Storage/File.h"
#include "KoviUtility/Path.h"

namespace Sync {

// Flag bits of updatePath and pushDirty.
enum UpdateFlags : int {
    // Re-read the entry itself (GetFileProps) and apply it to its State of the side.
    UpdateEntry = 1,
    // Re-read the folder's listing.
    UpdateListing = 2,
    // With UpdateListing: continue through every sub-folder.
    UpdateRecursive = 4,
    // First re-read, with UpdateEntry, the children already recorded below the path.
    UpdateKnownChildren = 8,
};

class StateUpdaterBase {
public:
    // Called with the State of an entry that has gone from the storage.
    using ChangeCallback = boost::function<void(const boost::shared_ptr<File::State>&)>;

    StateUpdaterBase() = default;
    StateUpdaterBase(const StateUpdaterBase&) = delete;
    StateUpdaterBase& operator=(const StateUpdaterBase&) = delete;
    virtual ~StateUpdaterBase() = default;

    // Re-reads the path on this side now; the file list reflects the storage at return (a new
    // entry has its File). An entry gone from the storage (EStorage::NotExists) is reported to
    // the change callback with the State of the File recorded there, if any; other storage
    // failures propagate.
    virtual void updatePath(const KoviUtils::UnixPath& path, int flags) = 0;
    // Records the path as dirty, the flags OR-ed into those already recorded; the next pass over
    // the dirty paths re-reads it.
    virtual void pushDirty(const KoviUtils::UnixPath& path, int flags) = 0;
};

template <class Side>
class StateUpdater : public StateUpdaterBase {};

template <>
class StateUpdater<Local> : public StateUpdaterBase {
public:
    // updatePath with the given callback in place of the updater's own one, which is put back
    // afterwards, also when updatePath fails.
    virtual void updatePathWithCallback(const KoviUtils::UnixPath& path, int flags,
                                        const ChangeCallback& callback) = 0;
};

} // namespace Sync
