#pragma once
// The errors raised about one synchronised File. Each carries the File (possibly none) and its
// full text names both of the File's paths, so a log line says which file failed.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "KoviUtility/KoviException.h"

namespace Sync {

class LockableFile;

namespace EFile {

struct Exception : KoviException {
    Exception(std::wstring message, boost::shared_ptr<LockableFile> file, std::int32_t code = 0);

    // The message, a line break, then " Local path: '…' Remote path: '…'"; a path that cannot be
    // produced reads "<Not Set>".
    std::wstring message() const override;

    // Named apart from KoviException::file, the source file of the throw site.
    boost::shared_ptr<LockableFile> fileObject;
};

// A File's lock was not obtained in time, or a write lock was asked for under the thread's own
// read lock.
struct Locked : Exception {
    explicit Locked(boost::shared_ptr<LockableFile> file);
};

// A State was found where none was expected (another live State already has the name).
struct Exists : Exception {
    explicit Exists(boost::shared_ptr<LockableFile> file = {});
};

// No State at a name or path, or no File by a reference or id.
struct NotExists : Exception {
    explicit NotExists(boost::shared_ptr<LockableFile> file = {});
};

// A move that cannot be made, such as a folder into its own subtree.
struct InvalidPath : Exception {
    explicit InvalidPath(boost::shared_ptr<LockableFile> file = {});
};

// A State outside its tree asked for its parent or path.
struct NoParent : Exception {
    explicit NoParent(boost::shared_ptr<LockableFile> file = {});
};

// A child entered under a File that is not a folder.
struct NotDirectory : Exception {
    explicit NotDirectory(boost::shared_ptr<LockableFile> file = {});
};

} // namespace EFile

} // namespace Sync
