/*
 * Carries out the changes to an account's files and keeps four things in step: the tree on disk,
 * the count of used space, the metadata records and the journal. Each public operation holds the
 * account's mutex from its first check to its last update. Those that change the tree check first,
 * then change the disk, then update the records, and append to the journal last, so a refused or
 * failed change is not journalled. Refusals and failures are thrown as HttpError with the status
 * to answer. Paths are storage paths, with the empty text for the root.
 */
#include "Tools/StorageServer/StoreOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/ServerClock.h"
#include "Tools/StorageServer/ServerHttp.h"
#include "Tools/StorageServer/StoreText.h"
#include "Tools/StorageServer/Tokens.h"

namespace StorageServer::StoreOps {

namespace {

void requireFolder(Account& account, const std::string& path)
{
    // The parent of a top-level entry is the empty path, which kind resolves to the tree's own
    // folder, so the root needs no special case.
    if (account.tree().kind(path) != EntryKind::Directory) {
        throw HttpError(409, "Parent folder missing");
    }
}

void setFileTimes(const std::filesystem::path& native, KoviUtils::Timestamp modified)
{
    struct timespec times[2];
    // Leaves the access time alone; the seconds field is ignored with this value and need not be
    // set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(StoreText::toUnixSeconds(modified));
    times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, native.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Records for every entry of the subtree, so that each removed or copied resource has an id.
void ensureSubtree(Account& account, const std::string& path)
{
    // The entry itself comes first, since the walk below lists only what is inside it.
    metadataOf(account, path);
    if (account.tree().kind(path) != EntryKind::Directory) {
        return;
    }
    std::error_code error;
    auto root = account.tree().root();
    std::filesystem::recursive_directory_iterator it(account.tree().nativePath(path), error);
    std::size_t seen = 0;
    for (; !error && it != std::filesystem::recursive_directory_iterator() && seen < 1000000; it.increment(error), ++seen) {
        // Records are keyed by storage path, so the name is taken relative to the tree's root and
        // not to the folder being walked: <root>/a/b becomes "a/b".
        auto relative = std::filesystem::relative(it->path(), root, error).generic_string();
        if (!error) {
            metadataOf(account, relative);
        }
    }
}

} // namespace

std::optional<Metadata> metadataOf(Account& account, const std::string& path)
{
    // The other operations call this while holding the same lock, so the mutex must be one its
    // owner can take again.
    std::lock_guard lock(account.mutex());
    struct stat info;
    if (::lstat(account.tree().nativePath(path).c_str(), &info) != 0
        || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        return std::nullopt;
    }
    auto found = account.metadata().find(path);
    // A record is trusted only while its kind matches the disk; a file replaced by a folder of the
    // same name must not keep the file's id.
    if (found && found->isDir == S_ISDIR(info.st_mode)) {
        return found;
    }
    if (found) {
        // The entry changed its kind behind the service's back: a new resource.
        account.metadata().eraseTree(path);
    }
    // An entry without a record gets one now, dated by its modification time on disk. Even a plain
    // lookup can therefore add a record.
    auto time = StoreText::fromUnixSeconds(info.st_mtim.tv_sec);
    return account.metadata().ensure(path, S_ISDIR(info.st_mode), time, time);
}

Metadata writeFile(Account& account, const std::string& path, const std::string& content,
    KoviUtils::Timestamp modified, const std::string& clientId)
{
    std::lock_guard lock(account.mutex());
    if (path.empty()) {
        throw HttpError(409, "Root is a folder");
    }
    requireFolder(account, Tree::parentOf(path));
    auto kind = account.tree().kind(path);
    if (kind == EntryKind::Directory || kind == EntryKind::Other) {
        throw HttpError(409, "Not a file");
    }
    // The old size has to be read before the rename, which replaces the file it belongs to.
    const std::uint64_t oldSize = kind == EntryKind::File ? account.tree().fileSize(path) : 0;
    // The content is written under a random name and then renamed into place, so a reader finds
    // either the old file or the complete new one. The temporary folder must be on the same file
    // system as the tree, or the rename fails.
    auto temporary = account.temporaryFolder() / ("w-" + randomHex(8));
    StoreText::replaceFile(temporary, content);
    auto native = account.tree().nativePath(path);
    if (::rename(temporary.c_str(), native.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw HttpError(500, "Cannot store file");
    }
    // Only a successful rename reaches this, so a failed write leaves the space count unchanged.
    account.resized(oldSize, content.size());
    auto now = account.clock().now();
    Metadata record = account.metadata().ensure(path, false, now, now);
    // A null time means the caller gave none, and the server's clock is used.
    record.modified = modified.isNull() ? now : modified;
    account.metadata().put(path, record);
    // The disk gets the record's time too, which is what metadataOf would start from if the record
    // had to be made again.
    setFileTimes(native, record.modified);
    account.journal().append({0, JournalType::Modified, path, "", {}, record.modified, record.id, "", clientId, false});
    return record;
}

Metadata makeCollection(Account& account, const std::string& path, KoviUtils::Timestamp time,
    const std::string& clientId, bool parents)
{
    std::lock_guard lock(account.mutex());
    if (path.empty()) {
        // The result is used without a check, so the root folder must exist.
        return *metadataOf(account, path);
    }
    if (parents && !Tree::parentOf(path).empty()) {
        // Parents are made from the top down: for "a/b/c" the calls create and journal "a", then
        // "a/b", then the folder itself.
        makeCollection(account, Tree::parentOf(path), time, clientId, true);
    }
    auto kind = account.tree().kind(path);
    if (kind == EntryKind::Directory) {
        // Asking for an existing folder succeeds without a journal entry or a change of its times.
        return *metadataOf(account, path);
    }
    if (kind != EntryKind::Missing) {
        throw HttpError(409, "Not a folder");
    }
    requireFolder(account, Tree::parentOf(path));
    auto native = account.tree().nativePath(path);
    if (::mkdir(native.c_str(), 0700) != 0) {
        throw HttpError(409, "Cannot create folder");
    }
    auto now = account.clock().now();
    Metadata record = account.metadata().ensure(path, true, time.isNull() ? now : time, time.isNull() ? now : time);
    setFileTimes(native, record.modified);
    account.journal().append({0, JournalType::Modified, path, "", {}, record.modified, record.id, "", clientId, true});
    return record;
}

void moveEntry(Account& account, const std::string& from, const std::string& to,
    const std::string& clientId)
{
    std::lock_guard lock(account.mutex());
    auto record = metadataOf(account, from);
    // The root has a record but cannot be moved, so it is refused along with missing entries.
    if (!record || from.empty()) {
        throw HttpError(404);
    }
    // Equal paths count as within, so moving "a" to "a" is refused like moving it to "a/b"; "ab"
    // is allowed.
    if (to.empty() || Tree::isWithin(to, from)) {
        throw HttpError(403, "Cannot move into itself");
    }
    requireFolder(account, Tree::parentOf(to));
    if (account.tree().kind(to) != EntryKind::Missing) {
        throw HttpError(412, "Destination exists");
    }
    // The kernel repeats the destination check as part of the rename, so an entry created since
    // the check above is not overwritten but answered with 412.
    if (::renameat2(AT_FDCWD, account.tree().nativePath(from).c_str(), AT_FDCWD,
            account.tree().nativePath(to).c_str(), RENAME_NOREPLACE) != 0) {
        throw HttpError(errno == EEXIST ? 412 : 409, "Cannot move");
    }
    account.metadata().moveTree(from, to);
    // A moved resource keeps its id, so the same one is given for source and destination. The
    // space count is not touched, as the bytes stay in the tree.
    account.journal().append({0, JournalType::Move, from, to, {}, record->modified, record->id, record->id, clientId, record->isDir});
}

void removeEntry(Account& account, const std::string& path, const std::string& clientId)
{
    std::lock_guard lock(account.mutex());
    if (!metadataOf(account, path)) {
        throw HttpError(404);
    }
    // Records can be made only while the entries exist, and each deletion journalled below needs
    // an id.
    ensureSubtree(account, path);
    const std::uint64_t bytes = account.tree().bytesUnder(path);
    auto native = account.tree().nativePath(path);
    std::error_code error;
    // Only the children of the root are removed, because later operations need the folder itself.
    if (path.empty()) {
        for (auto& child : std::filesystem::directory_iterator(native, error)) {
            std::filesystem::remove_all(child.path(), error);
        }
    } else {
        std::filesystem::remove_all(native, error);
    }
    // What a removal failing halfway left behind still counts.
    account.resized(bytes, account.tree().bytesUnder(path));
    // On a failure the space count is already corrected, but the records and the journal stay as
    // they were.
    if (error) {
        throw HttpError(500, "Cannot remove");
    }
    // Every erased record gives its own journal entry: removing "a" that holds "a/b" logs two
    // deletions.
    for (auto& [removed, record] : account.metadata().eraseTree(path)) {
        if (removed.empty()) {
            // The root stays; only what was below it is gone.
            account.metadata().put(removed, record);
            continue;
        }
        account.journal().append({0, JournalType::Delete, removed, "", {}, {}, record.id, "", clientId, record.isDir});
    }
}

std::string copyEntry(Account& account, const std::string& from, const std::string& to,
    const std::string& clientId)
{
    std::lock_guard lock(account.mutex());
    auto record = metadataOf(account, from);
    if (!record) {
        throw HttpError(404);
    }
    // Every path is within the root, so this also refuses to copy the root.
    if (to.empty() || Tree::isWithin(to, from)) {
        throw HttpError(403, "Cannot copy into itself");
    }
    requireFolder(account, Tree::parentOf(to));
    if (account.tree().kind(to) != EntryKind::Missing) {
        throw HttpError(412, "Destination exists");
    }
    // The source's records must be complete before copyTree below works from them.
    ensureSubtree(account, from);
    std::error_code error;
    std::filesystem::copy(account.tree().nativePath(from), account.tree().nativePath(to),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_symlinks, error);
    // Counted as found, so that a copy failing halfway counts what it made.
    account.resized(0, account.tree().bytesUnder(to));
    // What a failed copy made stays on disk and counted, but no records are copied and nothing is
    // journalled.
    if (error) {
        throw HttpError(500, "Cannot copy");
    }
    std::string newId = account.metadata().copyTree(from, to);
    // Unlike a move, a copy is a new resource, so the entry carries the source's id and the new
    // one.
    account.journal().append({0, JournalType::Copy, from, to, {}, record->modified, record->id, newId, clientId, record->isDir});
    return newId;
}

void flush(Account& account, const std::string& path, const std::string& clientId)
{
    std::lock_guard lock(account.mutex());
    auto record = metadataOf(account, path);
    // A path without an entry is journalled as well, with an empty id and marked as a folder.
    account.journal().append({0, JournalType::Flush, path, "", {}, {}, record ? record->id : std::string(), "",
        clientId, record ? record->isDir : true});
}

} // namespace StorageServer::StoreOps
