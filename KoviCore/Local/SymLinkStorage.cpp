#include "KoviCore/Local/SymLinkStorage.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include <utility>

#include "KoviCore/Local/LocalPaths.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/Guards.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"

namespace Sync {

using KoviUtils::ComparePaths;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

namespace {

constexpr std::int32_t Equal = 1;
constexpr std::int32_t FirstIsAncestor = 2;
constexpr DWORD ErrorDirectory = 267;

const wchar_t* const NotSymbolicPath = L"Not a symbolic path";

using TableLock = boost::unique_lock<boost::recursive_mutex>;

UnixPath childPath(const UnixPath& folder, const std::wstring& name)
{
    UnixPath child = folder / name;
    child.normalize();
    return child;
}

// Mirror calls on the plain storage never decide an operation's outcome: the mapped location does.
template <class Work>
void mirror(Work&& work)
{
    KoviUtils::swallowExceptions(std::forward<Work>(work));
}

// The deepest record among those the test accepts: a later record replaces the best one only
// when the best one's folder is a proper ancestor of its own, so of two equal folders the one
// met first stays.
template <class Table, class Accept, class Folder>
SymLinkStorage::SymbolicLinkPtr deepest(const Table& table, Accept&& accept, Folder&& folderOf, bool caseSensitive)
{
    SymLinkStorage::SymbolicLinkPtr best;
    for (const auto& link : table) {
        if (!accept(*link))
            continue;
        if (!best || ComparePaths(folderOf(*best), folderOf(*link), caseSensitive) == FirstIsAncestor)
            best = link;
    }
    return best;
}

} // namespace

// ---- Records --------------------------------------------------------------------------------

SymLinkStorage::SymbolicLink::SymbolicLink(const UnixPath& remotePath, const WindowsPath& localPath)
    : remote(remotePath), local(LocalStorage::canonicalPath(localPath))
{
}

SymLinkStorage::SymbolicLinkPtr SymLinkStorage::SymbolicLink::New(const UnixPath& remote, const WindowsPath& local)
{
    return SymbolicLinkPtr(new SymbolicLink(remote, local));
}

UnixPath SymLinkStorage::SymbolicLink::remotePath() const
{
    Lock held(mutex);
    return remote;
}

WindowsPath SymLinkStorage::SymbolicLink::localPath() const
{
    Lock held(mutex);
    return local;
}

void SymLinkStorage::SymbolicLink::setRemotePath(const UnixPath& path)
{
    Lock held(mutex);
    remote = path;
}

bool SymLinkStorage::SymbolicLink::isRemoteRoot(const UnixPath& path) const
{
    Lock held(mutex);
    return remote == path;
}

bool SymLinkStorage::SymbolicLink::isRemoteChildOf(const UnixPath& path) const
{
    Lock held(mutex);
    // The storage root has no parent: a pair on the root is nobody's child.
    return !remote.empty() && remote.parent() == path;
}

bool SymLinkStorage::SymbolicLink::liesWithin(const UnixPath& path) const
{
    Lock held(mutex);
    const std::int32_t relation = ComparePaths(path, remote, true);
    return relation == Equal || relation == FirstIsAncestor;
}

bool SymLinkStorage::SymbolicLink::containsRemote(const UnixPath& path) const
{
    Lock held(mutex);
    const std::int32_t relation = ComparePaths(remote, path, true);
    return relation == Equal || relation == FirstIsAncestor;
}

bool SymLinkStorage::SymbolicLink::containsLocal(const WindowsPath& path) const
{
    Lock held(mutex);
    const std::int32_t relation = ComparePaths(local, path, LocalPathsCaseSensitive);
    return relation == Equal || relation == FirstIsAncestor;
}

// Both mappings swap the folder's leading elements for the other side's folder. Matching elements
// rather than searching the text keeps "/a" from matching inside "/ab" and keeps a folder name
// that happens to recur deeper in the path from being replaced there.
WindowsPath SymLinkStorage::SymbolicLink::resolve(const UnixPath& path) const
{
    Lock held(mutex);
    if (!containsRemote(path))
        KOVI_THROW(EStorage::NotExists(0, path, UnixPath(), NotSymbolicPath));
    const std::vector<std::wstring> elements = path.elements();
    WindowsPath result = local;
    for (std::size_t i = remote.elements().size(); i < elements.size(); ++i) {
        // A remote name such as ".." would walk out of the pair's folder into any folder on disk.
        if (!IsSafePathElement(elements[i]))
            KOVI_THROW(EStorage::AccessDenied(ERROR_INVALID_NAME, path, UnixPath(),
                                              L"The path holds a name that is not allowed in the storage"));
        result /= elements[i];
    }
    return result;
}

UnixPath SymLinkStorage::SymbolicLink::resolve(const WindowsPath& path) const
{
    Lock held(mutex);
    if (!containsLocal(path))
        KOVI_THROW(EStorage::NotExists(0, UnixPath(path), UnixPath(), NotSymbolicPath));
    const std::vector<std::wstring> elements = path.elements();
    UnixPath result = remote;
    for (std::size_t i = local.elements().size(); i < elements.size(); ++i) {
        // The path model would read such a name as another remote path ("x:" dropped, '\' a
        // separator, ".." a climb).
        if (!IsStorableName(elements[i]))
            KOVI_THROW(EStorage::NotExists(ERROR_INVALID_NAME, UnixPath(path), UnixPath(), L"Name cannot be stored"));
        result = childPath(result, elements[i]);
    }
    return result;
}

// ---- Construction and the table ---------------------------------------------------------------

SymLinkStorage::SymLinkStorage(const WindowsPath& root)
    : LocalStorage(root), defaultStorage(boost::make_shared<LocalStorage>(root))
{
}

SymLinkStorage::~SymLinkStorage() = default;

void SymLinkStorage::AddSymbolicLink(const SymbolicLinkPtr& link)
{
    if (!link)
        return;
    TableLock held(tableMutex);
    const UnixPath remote = link->remotePath();
    if (const SymbolicLinkPtr existing = findByRemoteRoot(remote))
        KOVI_THROW(EStorage::Exists(0, remote, UnixPath(existing->localPath()),
                                    L"Path already has already been assigned as a symbolic path"));
    const DWORD attributes = GetFileAttributesHelper(link->localPath());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        checkWin32Error(remote, UnixPath(), KOVI_HERE, error);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        checkWin32Error(remote, UnixPath(), KOVI_HERE, ErrorDirectory);
    // Cleared while the pair is not yet registered: the cache's files below the folder are
    // judged by the owner they had so far.
    clearDefaultStorageFiles(remote);
    table.insert(link);
}

void SymLinkStorage::RemoveSymbolicLink(const SymbolicLinkPtr& link)
{
    if (!link)
        return;
    {
        TableLock held(tableMutex);
        if (table.erase(link) == 0)
            return;
        // With the pair gone, the cache's copy of its tree becomes the place of those paths and
        // must not keep the files it mirrored.
        clearDefaultStorageFiles(link->remotePath());
    }
    // Outside the lock: the handler drops the folder pair, which stops and joins its watcher
    // thread, and that thread may be waiting for the table lock.
    symbolicLinkRemoved(link);
}

void SymLinkStorage::removeSymbolicLinksWithin(const UnixPath& path, const Timestamp& time)
{
    std::vector<SymbolicLinkPtr> within;
    {
        TableLock held(tableMutex);
        for (const SymbolicLinkPtr& link : table)
            if (link->liesWithin(path))
                within.push_back(link);
    }
    if (within.empty())
        return;
    // Checked before any pair goes: a refused deletion must leave the pairs as they were.
    if (!time.isNull() && modifiedForCheck(path) > time)
        KOVI_THROW(EStorage::ModifiedTime(path, UnixPath(), L"SymLinkStorage::DeleteFileObject"));
    for (const SymbolicLinkPtr& link : within)
        RemoveSymbolicLink(link);
}

SymLinkStorage::SymbolicLinkPtr SymLinkStorage::findByRemotePath(const UnixPath& path) const
{
    TableLock held(tableMutex);
    return deepest(
        table, [&](const SymbolicLink& link) { return link.containsRemote(path); },
        [](const SymbolicLink& link) { return link.remotePath(); }, true);
}

SymLinkStorage::SymbolicLinkPtr SymLinkStorage::findByLocalPath(const WindowsPath& path) const
{
    TableLock held(tableMutex);
    return deepest(
        table, [&](const SymbolicLink& link) { return link.containsLocal(path); },
        [](const SymbolicLink& link) { return link.localPath(); }, LocalPathsCaseSensitive);
}

SymLinkStorage::SymbolicLinkPtr SymLinkStorage::findByRemoteRoot(const UnixPath& path) const
{
    TableLock held(tableMutex);
    for (const SymbolicLinkPtr& link : table)
        if (link->isRemoteRoot(path))
            return link;
    return SymbolicLinkPtr();
}

SymLinkStorage::SymbolicLinkPtr SymLinkStorage::findSymbolicLink(const UnixPath& path) const
{
    TableLock held(tableMutex);
    const SymbolicLinkPtr link = findByRemotePath(path);
    if (!link)
        return link;
    // A path whose local image lies in another pair's folder nested in this pair's folder would
    // be one file for two remote paths: it belongs to neither pair.
    return findByLocalPath(link->resolve(path)) == link ? link : SymbolicLinkPtr();
}

std::vector<SymLinkStorage::SymbolicLinkPtr> SymLinkStorage::symbolicLinks() const
{
    TableLock held(tableMutex);
    return std::vector<SymbolicLinkPtr>(table.begin(), table.end());
}

// ---- Path mapping ---------------------------------------------------------------------------

WindowsPath SymLinkStorage::ToCachePath(const UnixPath& path)
{
    const SymbolicLinkPtr link = findSymbolicLink(path);
    if (!link)
        return LocalStorage::ToCachePath(path);
    const WindowsPath local = canonicalPath(link->resolve(path));
    // The store holds the cache, the recycle folder and the state files: a pair must never
    // write there.
    if (IsUnderRoot(local))
        KOVI_THROW(EStorage::AccessDenied(0, path, UnixPath(), L"In localRoot"));
    // No image climbs out of the pair's folder: resolve refuses the names that could.
    return local;
}

std::wstring SymLinkStorage::GetRelativePath(const WindowsPath& path)
{
    try {
        return defaultStorage->GetRelativePath(path);
    } catch (const EStorage::NotExists&) {
    }
    const WindowsPath local = canonicalPath(path);
    // Looked up by the parent: the pair's own folder has no remote path of its own here.
    if (const SymbolicLinkPtr link = findByLocalPath(local.parent()))
        return link->resolve(local).string();
    KOVI_THROW(EStorage::NotExists(0, UnixPath(path), UnixPath(), NotSymbolicPath));
}

// ---- Entries --------------------------------------------------------------------------------

Storage::FileProps SymLinkStorage::GetFileProps(const UnixPath& path)
{
    try {
        FileProps props = LocalStorage::GetFileProps(path);
        if (findSymbolicLink(path)) {
            if (findByRemoteRoot(path))
                props.linkRoot = true;
            if (props.directory) {
                mirror([&] { defaultStorage->CreateDirectoryW(path, props.getModified()); });
                mirror([&] { defaultStorage->SetFileTimes(path, props.getCreated(), props.getModified()); });
            } else {
                mirror([&] { defaultStorage->DeleteFileObject(path, Timestamp()); });
            }
        }
        return props;
    } catch (const EStorage::NotExists&) {
        mirror([&] { defaultStorage->DeleteFileObject(path, Timestamp()); });
        throw;
    }
}

void SymLinkStorage::GetFileProps(const UnixPath& path, Listing& children)
{
    LocalStorage::GetFileProps(path, children);

    TableLock held(tableMutex);
    if (table.empty())
        return;

    const WindowsPath mapped = ToCachePath(path);
    Listing mirrored;
    try {
        defaultStorage->GetFileProps(path, mirrored);
    } catch (const EStorage::NotExists&) {
        mirrored.clear();
    }

    // A pair's local folder that happens to lie in the listed folder is not content of this
    // remote folder; a remote folder of the same name known from the cache's tree stands in.
    for (const SymbolicLinkPtr& link : table) {
        const WindowsPath local = link->localPath();
        if (ComparePaths(local.parent(), mapped, LocalPathsCaseSensitive) != Equal)
            continue;
        const std::wstring name = local.leaf();
        children.erase(name);
        const auto known = mirrored.find(name);
        if (known != mirrored.end() && known->second.directory)
            children.insert(*known);
    }
    // Pair roots go in last so that the rule above never hides one: a nested pair whose local
    // folder sits at its natural place inside the outer pair's folder is still listed as a pair.
    for (const SymbolicLinkPtr& link : table)
        if (link->isRemoteChildOf(path)) {
            const UnixPath remote = link->remotePath();
            children[remote.leaf()] = GetFileProps(remote);
        }

    if (!findSymbolicLink(path))
        return;
    if (mapped.string() == rootPath.parent().string()) {
        for (auto entry = children.begin(); entry != children.end(); ++entry)
            if (ComparePaths(canonicalPath(mapped / entry->first), rootPath, LocalPathsCaseSensitive) == Equal) {
                children.erase(entry);
                break;
            }
    }
    for (const auto& entry : children)
        if (entry.second.directory && mirrored.find(entry.first) == mirrored.end()) {
            const FileProps& props = entry.second;
            const UnixPath child = childPath(path, entry.first);
            mirror([&] { defaultStorage->CreateDirectoryW(child, props.getModified()); });
            mirror([&] { defaultStorage->SetFileTimes(child, props.getCreated(), props.getModified()); });
        }
    for (const auto& entry : mirrored) {
        if (!entry.second.directory || children.find(entry.first) == children.end()) {
            const UnixPath child = childPath(path, entry.first);
            mirror([&] { defaultStorage->DeleteFileObject(child, Timestamp()); });
        }
    }
}

void SymLinkStorage::SetFileTimes(const UnixPath& path, const Timestamp& created, const Timestamp& modified)
{
    SetFileTimesHelper(path, created, Timestamp(), modified);
    mirror([&] { defaultStorage->SetFileTimes(path, created, modified); });
}

void SymLinkStorage::SetFileAttributesW(const UnixPath& path, bool readOnly, bool hidden, bool archive)
{
    LocalStorage::SetFileAttributesW(path, readOnly, hidden, archive);
}

bool SymLinkStorage::FileObjectExists(const UnixPath& path)
{
    return LocalStorage::FileObjectExists(path);
}

// A parent folder missing in a pair's folder was moved or deleted by the user, such as a rename
// in letter case the moment the engine made a folder in it. Made anew, it stood beside the renamed
// folder as its letter-case twin, which the list leaves out of synchronisation, or brought back a
// folder the user deleted, and the new folder was made in it, where the user never sees it
// synchronised. The make fails instead, as the platform's own does, and the engine makes the
// folder where its parent is once it has read the change. The cache's folders are the engine's
// own and are made as needed.
bool SymLinkStorage::makesMissingParents(const UnixPath& path)
{
    return !findSymbolicLink(path.parent());
}

void SymLinkStorage::CreateDirectoryW(const UnixPath& path, const Timestamp& time)
{
    LocalStorage::CreateDirectoryW(path, time);
    updateDefaultStorage(path);
}

void SymLinkStorage::DeleteFileObject(const UnixPath& path, const Timestamp& time)
{
    if (path.empty())
        return;
    if (!time.isNull() && modifiedForCheck(path) > time)
        KOVI_THROW(EStorage::ModifiedTime(path, UnixPath(), L"SymLinkStorage::DeleteFileObject"));
    // The walk below would enter the local folder of every pair rooted at or under the path and
    // delete (or recycle) the user's files. Such a pair loses its remote root with this deletion,
    // so it goes as DeleteFileHelper makes it go: unregistered, its folder left as it is. What
    // remains of the path then lies in the enclosing pair or in the cache.
    removeSymbolicLinksWithin(path, time);
    if (findByRemotePath(path))
        LocalStorage::SafeDeleteFileObject(path, time);
    else
        LocalStorage::DeleteFileObject(path, time);
    updateDefaultStorage(path);
}

void SymLinkStorage::SafeDeleteFileObject(const UnixPath& path, const Timestamp& time)
{
    if (path.empty())
        return;
    // As in DeleteFileObject: recycling a pair's root, or a folder holding one, would take the
    // user's files and leave the pair registered over an empty or missing folder.
    removeSymbolicLinksWithin(path, time);
    LocalStorage::SafeDeleteFileObject(path, time);
    // The copy holds only folders this storage made; sending it to the desktop's trash would fill
    // the user's trash with empty folders.
    mirror([&] { defaultStorage->DeleteFileObject(path, Timestamp()); });
}

void SymLinkStorage::MoveFileObject(const UnixPath& source, const UnixPath& destination, bool replace,
                                    const Timestamp& newModified, const Timestamp& expectedModified)
{
    LocalStorage::MoveFileObject(source, destination, replace, newModified, expectedModified);
    mirror([&] { defaultStorage->MoveFileObject(source, destination, replace, newModified, expectedModified); });
    updateDefaultStorage(source);
    updateDefaultStorage(destination);
}

bool SymLinkStorage::MoveFileHelper(const UnixPath& source, const UnixPath& destination, bool replace,
                                    bool allowOtherVolume)
{
    bool result = false;
    // The pair's folder stays where the user put it; only its remote folder moves.
    if (!findByRemoteRoot(source))
        result = LocalStorage::MoveFileHelper(source, destination, replace, allowOtherVolume);
    moveSymbolicLinks(source, destination);
    return result;
}

bool SymLinkStorage::DeleteFileHelper(const UnixPath& path, const UnixPath& secondPath, bool deleteFiles,
                                      bool deleteFolders)
{
    bool result = false;
    if (const SymbolicLinkPtr link = findByRemoteRoot(path))
        RemoveSymbolicLink(link);
    else
        result = LocalStorage::DeleteFileHelper(path, secondPath, deleteFiles, deleteFolders);
    mirror([&] { defaultStorage->DeleteFileHelper(path, secondPath, deleteFiles, deleteFolders); });
    return result;
}

// ---- Pairs and the cache's copy ---------------------------------------------------------------

void SymLinkStorage::moveSymbolicLinks(const UnixPath& source, const UnixPath& destination)
{
    std::vector<SymbolicLinkPtr> moved;
    {
        TableLock held(tableMutex);
        const std::size_t sourceElements = source.elements().size();
        for (const SymbolicLinkPtr& link : table) {
            SymbolicLink::Lock record = link->lock();
            if (!link->liesWithin(source))
                continue;
            const std::vector<std::wstring> elements = link->remotePath().elements();
            UnixPath rebased = destination;
            for (std::size_t i = sourceElements; i < elements.size(); ++i)
                rebased = childPath(rebased, elements[i]);
            link->setRemotePath(rebased);
            moved.push_back(link);
        }
    }
    for (const SymbolicLinkPtr& link : moved)
        symbolicLinkMoved(link);
}

void SymLinkStorage::clearDefaultStorageFiles(const UnixPath& path)
{
    const SymbolicLinkPtr owner = findSymbolicLink(path);
    Listing mirrored;
    try {
        defaultStorage->GetFileProps(path, mirrored);
    } catch (const EStorage::NotExists&) {
        return;
    } catch (const EStorage::NotDirectory&) {
        return;
    }
    for (const auto& entry : mirrored) {
        KOVI_GUARDED({
            const UnixPath child = childPath(path, entry.first);
            if (!entry.second.directory)
                defaultStorage->DeleteFileObject(child, Timestamp());
            else if (findSymbolicLink(child) == owner)
                clearDefaultStorageFiles(child);
        });
    }
}

void SymLinkStorage::updateDefaultStorage(const UnixPath& path)
{
    KOVI_GUARDED({
        Listing scratch;
        GetFileProps(path.parent(), scratch);
    });
}

} // namespace Sync
