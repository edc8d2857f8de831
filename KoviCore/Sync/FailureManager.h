#pragma once
// The scope through which a sync action reads and writes its File's failure record. Made after
// the action's checks, just before its storage work: the construction refuses while the File
// may not be retried yet; the destruction counts a failure unless the action declared success
// (or handed the attempt over to another action, `disarm`). Conflicts, refusals and "nothing to
// do" happen before the manager exists and so count nothing.

#include <boost/shared_ptr.hpp>

namespace Sync {

class File;

namespace Actions {

struct FailureManager {
    // EActions::NotRunnable when the File has failed and its retry time has not come, or while
    // it waits to learn what a create whose reply was lost did (File::awaitCreateOutcome). An
    // empty pointer is accepted; the manager then does nothing.
    explicit FailureManager(const boost::shared_ptr<File>& file);
    // Counts a failure when still armed; thread interruption is held off meanwhile, so that a
    // cancelled transfer still records its failure. Never throws.
    ~FailureManager();
    FailureManager(const FailureManager&) = delete;
    FailureManager& operator=(const FailureManager&) = delete;

    // The attempt succeeded: the File's failure record and a wait for a create's outcome are
    // cleared.
    void success();
    // The attempt is handed over to another action: it counts neither way.
    void disarm() { armed = false; }

    bool armed = false;
    boost::shared_ptr<File> file;
};

} // namespace Actions
} // namespace Sync
