#pragma once
// Where hive files live and how they are read and replaced. A read takes a shared advisory lock
// on "<hive>.lock" beside the file; a change is a read-modify-write under the exclusive lock,
// written to a new file in the same folder, synced and renamed over the hive, so that readers
// see the old or the new hive and never a part of one, and two writers never lose each other's
// values. A file that cannot be parsed is never replaced. Every read reads the whole file; the
// parsed form of the text last seen is kept per hive and reused only when the text is the same
// to the byte, so no change, whoever made it, can be missed.
//
// File access happens with the calling thread's credentials (which follow its impersonation).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "Platform/Registry/HiveTree.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Types.h"

namespace Platform::Hive {

struct Location {
    std::string file;
    // A user's hive belongs to its user: folders made for it are private (0700), the file 0600;
    // the machine hive is readable by all (folder 0755, file 0644).
    bool userHive = false;
    uid_t ownerUid = 0;
    gid_t ownerGid = 0;
    // Folders created at or below this one belong to the owner.
    std::string ownerFolder;
};

Location MachineLocation();
Location UserLocation(const UserIdentity& user);

using Tree = std::shared_ptr<const Key>;

// The hive as it is now; a missing file is an empty hive. Returns a Win32 error code.
LONG Read(const Location& location, Tree& root);

// Runs change on the current hive under the exclusive lock and writes the result when change
// succeeds and reports a change. change may run more than once (a first time on an unlocked
// read, while the hive's folder or lock file is still to be made, so that a call that changes
// nothing creates nothing); it must depend on nothing but the hive it is given.
using Change = std::function<LONG(Key& root, bool& changed)>;
LONG Update(const Location& location, const Change& change);

} // namespace Platform::Hive
