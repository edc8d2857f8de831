/*
 * Keeps one process-wide table of the opens that carry read, write or delete rights, and refuses
 * an open, delete or rename that clashes with an entry for the same file. RegisterFileShare checks
 * and inserts under one lock, and the ShareRegistration it returns erases the entry by id.
 * DeleteAccessGuard inserts nothing: it checks, and keeps the lock for as long as it lives.
 */
#include "Platform/Win32/FileShare.h"

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"

#include <map>

namespace Platform {

namespace {

constexpr DWORD ReadRights = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD WriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;

struct Open {
    FileIdentity file;
    bool read = false;
    bool write = false;
    bool remove = false;
    DWORD share = 0;
};

struct Table {
    std::mutex mutex;
    std::map<std::uint64_t, Open> opens;
    // Ids start at 1 because 0 marks a ShareRegistration without an entry.
    std::uint64_t nextId = 1;
};

Table& table()
{
    // Never destroyed: handles may be closed by static destructors after this file's statics.
    static Table* const instance = new Table;
    return *instance;
}

// The mask is widened before the three flags are taken from it. GENERIC_WRITE adds 0x00120116,
// which holds the write and append bits but not DELETE, so write is set and remove is not;
// GENERIC_ALL sets all three.
Open describe(const FileIdentity& file, DWORD access, DWORD share)
{
    // Generic rights stand for the specific ones they map to on files.
    if (access & GENERIC_ALL)
        access |= FILE_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE)
        access |= FILE_GENERIC_WRITE;
    Open open;
    open.file = file;
    open.read = access & ReadRights;
    open.write = access & WriteRights;
    open.remove = access & DELETE;
    open.share = share;
    return open;
}

bool conflicts(const Open& existing, const Open& wanted)
{
    if (!(existing.read || existing.write || existing.remove))
        return false;
    // The check runs both ways. Two readers that both pass FILE_SHARE_READ get along; a second
    // reader that shares nothing is refused by the fourth term.
    return (wanted.read && !(existing.share & FILE_SHARE_READ)) ||
           (wanted.write && !(existing.share & FILE_SHARE_WRITE)) ||
           (wanted.remove && !(existing.share & FILE_SHARE_DELETE)) ||
           (existing.read && !(wanted.share & FILE_SHARE_READ)) ||
           (existing.write && !(wanted.share & FILE_SHARE_WRITE)) ||
           (existing.remove && !(wanted.share & FILE_SHARE_DELETE));
}

// The caller holds the table's mutex.
bool allowedLocked(const Open& wanted)
{
    if (!(wanted.read || wanted.write || wanted.remove))
        return true;
    for (const auto& [id, existing] : table().opens) {
        if (existing.file == wanted.file && conflicts(existing, wanted)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
    }
    return true;
}

} // namespace

ShareRegistration::ShareRegistration(ShareRegistration&& other) noexcept : id_(other.id_)
{
    other.id_ = 0;
}

ShareRegistration& ShareRegistration::operator=(ShareRegistration&& other) noexcept
{
    if (this != &other) {
        release();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

ShareRegistration::~ShareRegistration()
{
    release();
}

void ShareRegistration::release()
{
    if (id_ == 0)
        return;
    std::lock_guard<std::mutex> guard(table().mutex);
    table().opens.erase(id_);
    id_ = 0;
}

ShareRegistration RegisterFileShare(const FileIdentity& file, DWORD desiredAccess, DWORD shareMode, bool& ok)
{
    // Declared before the guard, so it is destroyed after the unlock: if the insert throws,
    // release() can take the mutex again.
    ShareRegistration registration;
    const Open wanted = describe(file, desiredAccess, shareMode);
    std::lock_guard<std::mutex> guard(table().mutex);
    ok = allowedLocked(wanted);
    // An open without read, write or delete rights constrains nobody: it takes no entry.
    if (ok && (wanted.read || wanted.write || wanted.remove)) {
        registration.id_ = table().nextId++;
        table().opens.emplace(registration.id_, wanted);
    }
    return registration;
}

// The mutex is not recursive: while a guard lives, its thread must not register an open or release
// a non-empty registration, or it waits for itself.
DeleteAccessGuard::DeleteAccessGuard() : lock_(table().mutex) {}

bool DeleteAccessGuard::allows(const FileIdentity& file) const
{
    // A delete or rename opens the entry for DELETE and shares everything, as Windows does.
    return allowedLocked(describe(file, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
}

} // namespace Platform
