#pragma once
// What the layers below the synchronisation engine ask of a side's state updater, and the
// handlers it calls for an entry that its storage no longer shows. The engine's
// Sync::StateUpdater<Side> (KoviCore/Sync/StateUpdater.h) implements the interface; the folder
// pairs hold the local one through it, so that the local side does not include the engine.
//
// An updater never reports a failure to its caller: what fails is logged and the file list keeps
// what it knew. Only thread interruption leaves its operations.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "KoviCore/Storage/FileState.h"
#include "KoviUtility/Path.h"

namespace Sync {

// The update bits of pushDirty and updatePath; they combine by OR. The callers' usual sets: 1 (an
// entry), 3 (an entry and its children), 4 (a whole side below its root), 5 (an entry and its
// whole subtree), 8 (ancestors only) and 9 (an entry and its ancestors).
enum UpdateFlags : int {
    // Read the entry itself and write it into its State of the side.
    UpdateEntry = 1,
    // List the folder and update every child, one level.
    UpdateListing = 2,
    // List the folder and every folder below it, level after level, on the updater's workers.
    // Works on its own: 4 does not need 2.
    UpdateRecursive = 4,
    // Read each ancestor below the root, from the top down, as with UpdateEntry.
    UpdateAncestors = 8,
};

// Called with this side's State of an entry that the storage no longer shows, on the thread that
// found it gone, with no File lock held.
using EntryGoneHandler = boost::function<void(const boost::shared_ptr<FileState>&)>;

// The local side's handler: a State without a deleted time is forgotten (reset, with everything
// below it), unless it lies below a folder pair's root, where it is marked deleted
// (markTreeDeleted); one already marked deleted stays as it is, so that the deletion still travels.
void onLocalEntryGone(const boost::shared_ptr<FileState>& state);
// The remote side's handler: an entry the server gave an id was deleted there (markTreeDeleted);
// one without an id was never on the server and is forgotten (reset), unless it records the
// engine's own unfinished copy there (see UnfinishedUpload.h), which stays.
void onRemoteEntryGone(const boost::shared_ptr<FileState>& state);
// The State and every State below it get the storage's current time as their deleted time (for
// the online storage the server's clock), so that the deletion travels to the other side.
void markTreeDeleted(const boost::shared_ptr<FileState>& state);
// Does nothing: for updates whose caller reports deletions by other means.
void ignoreEntryGone(const boost::shared_ptr<FileState>& state);

template <class Side>
class SideUpdater {
public:
    SideUpdater() = default;
    SideUpdater(const SideUpdater&) = delete;
    SideUpdater& operator=(const SideUpdater&) = delete;
    virtual ~SideUpdater() = default;

    // ORs the bits into the path's dirty record; the updater's next pass over its dirty paths
    // reads it. Nothing is read now.
    virtual void pushDirty(const KoviUtils::UnixPath& path, int bits) = 0;
    // Reads the path now with the bits; the file list shows the storage at return, except for
    // what failed (logged). An entry gone from the storage goes to the updater's handler.
    virtual void updatePath(const KoviUtils::UnixPath& path, int bits) = 0;
    // updatePath with the given handler in place of the updater's own one, which is back
    // afterwards, also when the update is interrupted.
    virtual void updatePathWithCallback(const KoviUtils::UnixPath& path, int bits,
                                        const EntryGoneHandler& onGone) = 0;
};

} // namespace Sync
