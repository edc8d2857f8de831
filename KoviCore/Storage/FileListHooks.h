#pragma once
// What a synchronised File and its States need of the file list that owns them. Sync::FileList
// implements it; a File holds its list only weakly through it, so the File works (and is tested)
// without the whole list.
//
// The File calls these while it holds its own lock and sometimes its parent's; the list takes its
// own lock inside them, with its bounded wait, so a crossing with a list operation that holds the
// list's lock and waits for a File ends in a "locked" error rather than a deadlock.

#include <boost/logic/tribool.hpp>
#include <boost/shared_ptr.hpp>

#include "KoviCore/Storage/File.h"

namespace Sync {

class Storage;

class FileListHooks {
public:
    virtual ~FileListHooks() = default;

    // The storages of the two sides; empty once gone.
    virtual boost::shared_ptr<Storage> localStorage() const = 0;
    virtual boost::shared_ptr<Storage> remoteStorage() const = 0;
    // The root File, whose States are the tops of the two trees.
    virtual boost::shared_ptr<File> root() const = 0;

    // The list's own exclusion setting: indeterminate normally; true while only Files whose own
    // setting is false are to be synchronised.
    virtual boost::logic::tribool excludeOverride() const = 0;
    // The list's exclusion rule for a State: hidden or system where those are excluded, the
    // State's excluded flag, or an excluded name.
    virtual bool isExcluded(const boost::shared_ptr<FileState>& state) = 0;
    // The caching default for a State whose own wish is indeterminate.
    virtual bool cachedByDefault(const boost::shared_ptr<FileState>& state) = 0;

    // Enter the File in (take it out of) the list's membership and indexes.
    virtual void add(const boost::shared_ptr<File>& file) = 0;
    virtual void remove(const boost::shared_ptr<File>& file) = 0;

    // Emits the list's dirty-change signal with the File.
    virtual void notifyDirtyChanged(const boost::shared_ptr<File>& file) = 0;
    // Emits the list's signal that the File's local State changed. A list without one ignores it.
    virtual void notifyLocalStateChanged(const boost::shared_ptr<File>&) {}

    // The filter cache of the State's side (State::isLocal): re-evaluate the State, or drop it.
    virtual void updateFilterCache(const boost::shared_ptr<FileState>& state) = 0;
    virtual void removeFromFilterCache(const boost::shared_ptr<FileState>& state) = 0;
};

} // namespace Sync
