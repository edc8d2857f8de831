#pragma once
// Windows share modes for the file calls of this process. Each open registers its access and
// share mode under the file's (device, inode); an open, delete or rename that conflicts with a
// registered open fails with ERROR_SHARING_VIOLATION, with the rules Windows applies:
// - the new access must be allowed by the share mode of every registered open;
// - the new share mode must allow the access of every registered open;
// - only read (FILE_READ_DATA, FILE_EXECUTE), write (FILE_WRITE_DATA, FILE_APPEND_DATA) and
//   DELETE access count; an open with none of them neither conflicts nor constrains.
// Linux has no mandatory share modes: the table binds the opens of this process only, and other
// processes may read, write, delete or rename the file regardless.

#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "Platform/Win32/Types.h"

namespace Platform {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One open's entry in the share table; destroying it (or release) removes the entry. Move-only.
class ShareRegistration {
public:
    ShareRegistration() = default;
    ShareRegistration(ShareRegistration&& other) noexcept;
    ShareRegistration& operator=(ShareRegistration&& other) noexcept;
    ShareRegistration(const ShareRegistration&) = delete;
    ShareRegistration& operator=(const ShareRegistration&) = delete;
    ~ShareRegistration();

    void release();

private:
    friend ShareRegistration RegisterFileShare(const FileIdentity&, DWORD, DWORD, bool&);
    std::uint64_t id_ = 0;
};

// Registers an open of the file with its desired access and share mode. On a conflict ok is
// false, the registration is empty and the last error is ERROR_SHARING_VIOLATION.
ShareRegistration RegisterFileShare(const FileIdentity& file, DWORD desiredAccess, DWORD shareMode, bool& ok);

// Holds the share table while a path operation that needs DELETE access (a delete, a rename)
// runs, so that no open of the same file slips in between the check and the operation. Check
// every entry the operation touches, then run it, then let the guard go. Opens of this process
// wait for the guard: keep it short.
class DeleteAccessGuard {
public:
    DeleteAccessGuard();
    // False, with ERROR_SHARING_VIOLATION as the last error, when the file is open without
    // FILE_SHARE_DELETE.
    bool allows(const FileIdentity& file) const;

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace Platform
