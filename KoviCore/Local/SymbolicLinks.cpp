#include "KoviCore/Local/SymbolicLinks.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <cwctype>
#include <typeinfo>

#include "KoviCore/Local/LocalPaths.h"
#include "KoviCore/Local/LocalStorage.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "KoviUtility/UserSettings.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Win32/Errors.h"

using KoviUtils::ComparePaths;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

namespace Sync {

namespace {

constexpr bool RemotePathsCaseSensitive = true;

const std::wstring RemotePathName = L"RemotePath";
const std::wstring LocalPathName = L"LocalPath";

struct BadCast : std::bad_cast {
    const char* what() const noexcept override { return "bad cast"; }
};

// The pair with the deepest folder at or above the path; of two equal folders the earlier stays.
template <class Item, class Range, class Path, class FolderOf>
Item Deepest(const Range& items, const Path& path, FolderOf folderOf, bool caseSensitive)
{
    Item best{};
    Path bestFolder;
    bool found = false;
    for (const auto& item : items) {
        const Path folder = folderOf(item);
        if (found && ComparePaths(bestFolder, folder, caseSensitive) != 2)
            continue;
        const auto relation = ComparePaths(folder, path, caseSensitive);
        if (relation == 1 || relation == 2) {
            best = item;
            bestFolder = folder;
            found = true;
        }
    }
    return best;
}

// Only an absolute POSIX folder names one place on this system: a drive letter or network name
// would be read as a folder below the working directory.
bool IsAbsoluteLocalFolder(const WindowsPath& local)
{
    return local.root_name().empty() && !local.root_directory().empty();
}

// The number n of a value named <prefix>n (decimal, no leading zero, no sign); 0 when the name is
// no such value. Value names are compared without regard to case, as the registry does.
unsigned EntryNumber(const std::wstring& name, const std::wstring& prefix)
{
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9)
        return 0;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::towlower(name[i]) != std::towlower(prefix[i]))
            return 0;
    }
    const std::wstring digits = name.substr(prefix.size());
    if (digits[0] == L'0' || !std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
        return 0;
    return static_cast<unsigned>(std::stoul(digits));
}

// The entry numbers that the key's values use, in ascending order. A gap in the numbering (an
// entry removed by hand, a save cut short) does not hide the entries after it.
std::set<unsigned> EntryNumbers(const KoviUtils::Registry::RegKey& key)
{
    std::set<unsigned> numbers;
    HKEY hive = nullptr;
    if (RegOpenCurrentUser(KEY_READ, &hive) != ERROR_SUCCESS)
        return numbers;
    HKEY opened = nullptr;
    auto closeAll = KoviUtils::MakeGuard([&] {
        if (opened)
            RegCloseKey(opened);
        RegCloseKey(hive);
    });
    const std::wstring path = key.path().file_string();
    const LSTATUS status = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &opened);
    if (status != ERROR_SUCCESS)
        KOVI_THROW(KoviUtils::Registry::Exception(L"RegOpenKeyEx failed", status, path));
    std::vector<wchar_t> name(16384);
    for (DWORD i = 0;; ++i) {
        DWORD size = static_cast<DWORD>(name.size());
        const LSTATUS result = RegEnumValueW(opened, i, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS)
            KOVI_THROW(KoviUtils::Registry::Exception(L"RegEnumValue failed", result, path));
        const std::wstring text(name.data(), size);
        if (const unsigned n = EntryNumber(text, RemotePathName))
            numbers.insert(n);
        else if (const unsigned n = EntryNumber(text, LocalPathName))
            numbers.insert(n);
    }
    return numbers;
}

// RegKey creates a key only together with a value; an empty key must exist after a save too.
void CreateKey(const KoviUtils::Registry::RegKey& key)
{
    HKEY hive = nullptr;
    LSTATUS status = RegOpenCurrentUser(KEY_ALL_ACCESS, &hive);
    const std::wstring path = key.path().file_string();
    if (status != ERROR_SUCCESS)
        KOVI_THROW(KoviUtils::Registry::Exception(L"Could not open user registry for impersonated user", status, path));
    HKEY created = nullptr;
    status = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                             &created, nullptr);
    if (created)
        RegCloseKey(created);
    RegCloseKey(hive);
    if (status != ERROR_SUCCESS)
        KOVI_THROW(KoviUtils::Registry::Exception(L"RegCreateKeyEx failed", status, path));
}

} // namespace

// ---------------------------------------------------------------------------------------------

const SymbolicLink* SymbolicLinkIndex::localRootOf(const WindowsPath& path) const
{
    boost::shared_ptr<const Entries> current;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!open)
            return nullptr;
        current = entries;
    }
    const Entry best = Deepest<Entry>(*current, path, [](const Entry& e) { return e.link->localPath(); },
                                      LocalPathsCaseSensitive);
    return best.pair;
}

bool SymbolicLinkIndex::report(const Actions::ProgressData& record) const
{
    Progress callback;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!open)
            return false;
        callback = progress;
    }
    if (!callback)
        return false;
    callback(record);
    return true;
}

// ---------------------------------------------------------------------------------------------

SymbolicLinks::SymbolicLinks(const boost::shared_ptr<Updater>& updater, const boost::shared_ptr<FileList>& fileList,
                             const SymbolicLink::WatcherFactory& makeWatcher)
    : index(new SymbolicLinkIndex())
    , updater(updater)
    , fileList(fileList)
    , storage(boost::dynamic_pointer_cast<SymLinkStorage>(fileList->localStorage()))
    , makeWatcher(makeWatcher)
    , pairs(new Set())
{
    if (!storage)
        throw BadCast();
}

void SymbolicLinks::connectStorage()
{
    // The storage fires on the synchronisation thread while the collection may be released on
    // another one: each handler holds the collection for its whole run, and does nothing once it
    // is going.
    const boost::weak_ptr<SymbolicLinks> self = weak_from_this();
    removedConnection = storage->symbolicLinkRemoved.connect([self](const SymLinkStorage::SymbolicLinkPtr& link) {
        if (const Ptr collection = self.lock())
            collection->onSymbolicLinkRemoved(link);
    });
    movedConnection = storage->symbolicLinkMoved.connect([self](const SymLinkStorage::SymbolicLinkPtr& link) {
        if (const Ptr collection = self.lock())
            collection->onSymbolicLinkMoved(link);
    });
}

SymbolicLinks::Ptr SymbolicLinks::New(const boost::shared_ptr<Updater>& updater,
                                      const boost::shared_ptr<FileList>& fileList,
                                      const SymbolicLink::WatcherFactory& makeWatcher)
{
    Ptr collection(new SymbolicLinks(updater, fileList, makeWatcher));
    collection->connectStorage();
    collection->load();
    return collection;
}

SymbolicLinks::~SymbolicLinks()
{
    removedConnection.disconnect();
    movedConnection.disconnect();
    {
        std::lock_guard<std::mutex> guard(index->mutex);
        index->open = false;
        index->entries.reset(new SymbolicLinkIndex::Entries());
        index->progress.clear();
    }
    SetPtr released;
    {
        std::lock_guard<std::mutex> guard(setMutex);
        released.swap(pairs);
    }
    // Pairs nobody else holds are destroyed here, on this thread, outside the set lock.
    released.reset();
}

void SymbolicLinks::setProgress(const SymbolicLinkIndex::Progress& progress)
{
    std::lock_guard<std::mutex> guard(index->mutex);
    index->progress = progress;
}

SymbolicLinks::SetPtr SymbolicLinks::snapshot() const
{
    std::lock_guard<std::mutex> guard(setMutex);
    return pairs;
}

void SymbolicLinks::publish(SetPtr set)
{
    boost::shared_ptr<SymbolicLinkIndex::Entries> entries(new SymbolicLinkIndex::Entries());
    for (const auto& pair : *set)
        entries->push_back({pair.get(), pair->storageLink()});
    pairs = std::move(set);
    std::lock_guard<std::mutex> guard(index->mutex);
    if (index->open)
        index->entries = entries;
}

void SymbolicLinks::insert(const PairPtr& pair)
{
    std::lock_guard<std::mutex> guard(setMutex);
    boost::shared_ptr<Set> next(new Set(*pairs));
    next->insert(pair);
    publish(next);
}

bool SymbolicLinks::erase(const PairPtr& pair)
{
    SetPtr previous;
    std::lock_guard<std::mutex> guard(setMutex);
    if (!pairs->count(pair))
        return false;
    boost::shared_ptr<Set> next(new Set(*pairs));
    next->erase(pair);
    // The old set still holds the pair; it is released by the caller's copy, not under the lock.
    previous = pairs;
    publish(next);
    return true;
}

SymbolicLinks::Set SymbolicLinks::list() const
{
    return *snapshot();
}

SymbolicLinks::PairPtr SymbolicLinks::add(const UnixPath& remote, const WindowsPath& local, bool persistent)
{
    PairPtr pair = addImpl(remote, local, persistent);
    insert(pair);
    save();
    return pair;
}

SymbolicLinks::PairPtr SymbolicLinks::add(const UnixPath& remote, const std::wstring& localText, bool persistent)
{
    PairPtr pair = addImpl(remote, localText, persistent);
    insert(pair);
    save();
    return pair;
}

SymbolicLinks::PairPtr SymbolicLinks::addImpl(const UnixPath& remote, const std::wstring& localText, bool persistent)
{
    if (localText.find(L'\\') != std::wstring::npos)
        KOVI_THROW(ESymbolicLink::BadPath());
    return addImpl(remote, WindowsPath(localText), persistent);
}

SymbolicLinks::PairPtr SymbolicLinks::addImpl(const UnixPath& remote, const WindowsPath& local, bool persistent)
{
    if (remote.empty() || local.empty() || !IsAbsoluteLocalFolder(local))
        KOVI_THROW(ESymbolicLink::BadPath());
    if (findByRemotePath(remote))
        KOVI_THROW(ESymbolicLink::RemoteExist());
    // Compared in the form the pairs keep, so "/a/./b" cannot pair a folder twice.
    if (findByLocalPath(LocalStorage::canonicalPath(local)))
        KOVI_THROW(ESymbolicLink::LocalExist());
    return SymbolicLink::New(remote, local, updater, fileList, weak_from_this(), persistent, makeWatcher);
}

void SymbolicLinks::remove(PairPtr pair)
{
    if (!pair)
        return;
    const UnixPath remote = pair->remotePath();
    const WindowsPath local = pair->localPath();
    // The COM thread and the storage (dropping the pair's record) may both get here for one
    // pair: only the one that took it out of the set takes it down.
    if (!erase(pair))
        return;
    pair->destroy();
    pair.reset();
    save();
    // The removed pair's folder belongs to the enclosing pair's tree again.
    for (const auto& other : *snapshot()) {
        if (ComparePaths(other->localPath(), local, LocalPathsCaseSensitive) == 2)
            updater->updatePath(other->remotePath(), UpdateEntry | UpdateRecursive);
    }
    changed();
}

void SymbolicLinks::onSymbolicLinkRemoved(const SymLinkStorage::SymbolicLinkPtr& link)
{
    if (PairPtr pair = findByStorageLink(link))
        remove(pair);
}

void SymbolicLinks::onSymbolicLinkMoved(const SymLinkStorage::SymbolicLinkPtr&)
{
    // The record already holds the new remote folder.
    save();
    changed();
}

SymbolicLinks::PairPtr SymbolicLinks::findByHandle(std::uint32_t handle) const
{
    for (const auto& pair : *snapshot()) {
        if (pair->handle() == handle)
            return pair;
    }
    return PairPtr();
}

SymbolicLinks::PairPtr SymbolicLinks::findByLocalPath(const WindowsPath& local) const
{
    for (const auto& pair : *snapshot()) {
        if (ComparePaths(pair->localPath(), local, LocalPathsCaseSensitive) == 1)
            return pair;
    }
    return PairPtr();
}

SymbolicLinks::PairPtr SymbolicLinks::findByRemotePath(const UnixPath& remote) const
{
    for (const auto& pair : *snapshot()) {
        if (ComparePaths(pair->remotePath(), remote, RemotePathsCaseSensitive) == 1)
            return pair;
    }
    return PairPtr();
}

SymbolicLinks::PairPtr SymbolicLinks::findRoot(const UnixPath& path) const
{
    return Deepest<PairPtr>(*snapshot(), path, [](const PairPtr& pair) { return pair->remotePath(); },
                            RemotePathsCaseSensitive);
}

SymbolicLinks::PairPtr SymbolicLinks::findLocalRoot(const WindowsPath& path) const
{
    return Deepest<PairPtr>(*snapshot(), path, [](const PairPtr& pair) { return pair->localPath(); },
                            LocalPathsCaseSensitive);
}

SymbolicLinks::PairPtr SymbolicLinks::findByStorageLink(const SymLinkStorage::SymbolicLinkPtr& link) const
{
    for (const auto& pair : *snapshot()) {
        if (pair->storageLink() == link)
            return pair;
    }
    return PairPtr();
}

std::vector<SymbolicLinks::SavedEntry> SymbolicLinks::unloadedEntries() const
{
    std::lock_guard<std::mutex> guard(saveMutex);
    return unloaded;
}

void SymbolicLinks::load()
{
    KoviUtils::runGuarded(KOVI_HERE, [this] {
        KoviUtils::UserSettings settings;
        const auto& key = settings.SymbolicLinks;
        if (!key.exists())
            return;
        for (const unsigned n : EntryNumbers(key)) {
            const std::wstring number = std::to_wstring(n);
            std::wstring remoteText;
            std::wstring localText;
            try {
                remoteText = key.getValue<std::wstring>(RemotePathName + number);
                localText = key.getValue<std::wstring>(LocalPathName + number);
            } catch (const KoviUtils::Registry::Exception& e) {
                // Half an entry (or a value too long to read) can never make a pair; the next
                // save drops it.
                e.log(KOVI_LOG_SITE);
                continue;
            }
            try {
                insert(addImpl(UnixPath(remoteText), localText, true));
            } catch (const ESymbolicLink::CreateFailed& e) {
                // Most likely a folder that is not there right now (a drive not attached at
                // log-in): keep the entry, so the pair comes back once the folder does.
                e.log(KOVI_LOG_SITE);
                std::lock_guard<std::mutex> guard(saveMutex);
                unloaded.push_back({remoteText, localText});
            } catch (const KoviException& e) {
                // A bad path or a duplicate of a pair already loaded: it would fail the same way
                // every time.
                e.log(KOVI_LOG_SITE);
            }
        }
    });
}

void SymbolicLinks::save()
{
    KoviUtils::runGuarded(KOVI_HERE, [this] {
        // The set is read under the save lock, so a save that read an older set never writes
        // after one that read a newer set. It is released after the lock: a pair it may hold last
        // is destroyed outside it.
        SetPtr current;
        std::lock_guard<std::mutex> guard(saveMutex);
        current = snapshot();
        // An unloaded entry whose remote or local folder a pair has taken since is stale.
        unloaded.erase(std::remove_if(unloaded.begin(), unloaded.end(),
                                      [&](const SavedEntry& entry) {
                                          const UnixPath remote(entry.remote);
                                          const WindowsPath local(entry.local);
                                          return std::any_of(current->begin(), current->end(), [&](const PairPtr& pair) {
                                              return ComparePaths(pair->remotePath(), remote, RemotePathsCaseSensitive) == 1 ||
                                                     ComparePaths(pair->localPath(), local, LocalPathsCaseSensitive) == 1;
                                          });
                                      }),
                       unloaded.end());

        KoviUtils::UserSettings settings;
        auto& key = settings.SymbolicLinks;
        key.remove();
        CreateKey(key);
        unsigned n = 1;
        for (const auto& pair : *current) {
            if (!pair->persistent())
                continue;
            const std::wstring number = std::to_wstring(n++);
            key.setValue<std::wstring>(RemotePathName + number, pair->remotePath().string());
            key.setValue<std::wstring>(LocalPathName + number, pair->localPath().native());
        }
        for (const auto& entry : unloaded) {
            const std::wstring number = std::to_wstring(n++);
            key.setValue<std::wstring>(RemotePathName + number, entry.remote);
            key.setValue<std::wstring>(LocalPathName + number, entry.local);
        }
    });
}

} // namespace Sync
