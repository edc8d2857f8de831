#pragma once
// The errors of the per-file sync actions. A conflict is both sides of one File changed in the
// same respect since they were last in step; it is reported by these errors but kept in the
// File's two States (their modified and path-changed marks) until a resolution clears one side.
// NotRunnable is no conflict of content: the File's failure record forbids a retry yet. It
// derives from Conflict all the same, so a handler of conflicts also receives it.

#include <boost/shared_ptr.hpp>

#include <string>

#include "KoviCore/Storage/FileErrors.h"

namespace Sync {

class File;

namespace EActions {

struct Exception : EFile::Exception {
    Exception(std::wstring message, const boost::shared_ptr<File>& file);
};

struct Conflict : Exception {
    Conflict(std::wstring message, const boost::shared_ptr<File>& file);
};

// Both sides moved or renamed.
struct PathConflict : Conflict {
    explicit PathConflict(const boost::shared_ptr<File>& file);
};

// Both sides' content changed (update).
struct ModifiedConflict : Conflict {
    explicit ModifiedConflict(const boost::shared_ptr<File>& file);
};

// Both sides' content changed (create).
struct BothConflict : Conflict {
    explicit BothConflict(const boost::shared_ptr<File>& file);
};

// The File failed before and its wait before the next attempt has not passed.
struct NotRunnable : Conflict {
    explicit NotRunnable(const boost::shared_ptr<File>& file);
};

} // namespace EActions
} // namespace Sync
