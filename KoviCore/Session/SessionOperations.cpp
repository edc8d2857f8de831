// What the layer above asks of a session on behalf of its clients: files by id or path, the
// pending and dirty sets, cache wishes, journal and re-reads, rates and the folder pairs.

#include "KoviCore/Session/Session.h"

#include <boost/algorithm/string/predicate.hpp>

#include <locale>

#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Remote/RateBucket.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/Logger.h"

namespace {

using Files = std::set<boost::shared_ptr<Sync::File>>;

// The flags of a re-read: the entry and everything below it, or the entry and its listing.
int rereadBits(bool recursive)
{
    return recursive ? (Sync::UpdateEntry | Sync::UpdateRecursive) : (Sync::UpdateEntry | Sync::UpdateListing);
}

} // namespace

std::wstring Session::userId() const
{
    return remoteStorageService_->UserId();
}

std::wstring Session::authToken() const
{
    return remoteStorageService_->AuthToken();
}

boost::shared_ptr<Sync::File> Session::rootFile() const
{
    return fileList_->root();
}

boost::shared_ptr<Sync::File> Session::fileById(const std::wstring& id) const
{
    return fileList_->findId(id);
}

boost::shared_ptr<Sync::File> Session::fileByPath(const KoviUtils::WindowsPath& path) const
{
    KoviUtils::UnixPath storagePath;
    const std::wstring rootName = path.root_name();
    const wchar_t letter = driveMapping.drive;
    const KoviUtils::WindowsPath driveRoot(std::wstring(1, letter) + L":\\");
    if (!rootName.empty() && letter != 0 && boost::algorithm::iequals(driveRoot.root_name(), rootName, std::locale())) {
        // On the mapped drive: the rest of the path is the storage path.
        storagePath = KoviUtils::UnixPath(path.relative_path());
    } else if (path.has_root_path()) {
        // Another drive, or (here) an absolute folder: the local root or a folder pair.
        storagePath = KoviUtils::UnixPath(localStorage_->GetRelativePath(path));
    } else {
        storagePath = KoviUtils::UnixPath(path.relative_path());
    }
    return fileList_->root()->findFile<Sync::Local>(storagePath);
}

void Session::dirty(Files& files) const
{
    files.clear();
    // Before the local side is loaded the local States are not known yet.
    if (!syncService_->localLoaded())
        return;
    fileList_->collect<Sync::Local>(Sync::FileState::changeCandidate(), files);
    fileList_->collect<Sync::Remote>(Sync::FileState::changeCandidate(), files, true);
    fileList_->collect<Sync::Local>(Sync::FileState::cacheCandidate(), files, true);
}

bool Session::fileDirty(const boost::shared_ptr<Sync::File>& file) const
{
    if (!file)
        return false;
    return Sync::FileState::changeCandidate()(file->local()) || Sync::FileState::cacheCandidate()(file->local());
}

void Session::storageUpdatePending(Files& files) const
{
    fileList_->collect<Sync::Local>(Sync::FileState::storageUpdatePending(), files);
    fileList_->collect<Sync::Remote>(Sync::FileState::storageUpdatePending(), files, true);
}

void Session::updatePending(Files& files) const
{
    fileList_->collect<Sync::Local>(Sync::FileState::updatePending(), files);
    fileList_->collect<Sync::Remote>(Sync::FileState::updatePending(), files, true);
}

bool Session::wantCached(const boost::shared_ptr<Sync::File>& file) const
{
    return file && file->local()->wantsCachedEffective();
}

bool Session::inheritWantCached(const boost::shared_ptr<Sync::File>& file) const
{
    return file && file->local()->inheritsWantsCached();
}

bool Session::cached(const boost::shared_ptr<Sync::File>& file) const
{
    return file && file->local()->isCached();
}

namespace {

// The file and every file below it on the local side (the root itself left out).
Files treeOf(const boost::shared_ptr<Sync::File>& file)
{
    Files files;
    file->collect<Sync::Local>([](const Sync::FileState::Ptr&) { return true; },
                               Sync::FileState::CollectSelf | Sync::FileState::CollectChildren, true, files);
    return files;
}

} // namespace

void Session::wantCached(const boost::shared_ptr<Sync::File>& file, bool value)
{
    if (!file)
        return;
    const Files files = treeOf(file);
    for (const auto& each : files)
        each->local()->setWantsCached(value);
    cancelUnwanted(files, value);
}

void Session::inheritWantCached(const boost::shared_ptr<Sync::File>& file, bool value)
{
    if (!file)
        return;
    const Files files = treeOf(file);
    for (const auto& each : files)
        each->local()->setInheritWantsCached(value);
    cancelUnwanted(files, value);
}

void Session::cancelUnwanted(const Files& files, bool value)
{
    for (const auto& file : files) {
        // A download of an unchanged file only filled the cache; a changed file still has to
        // travel.
        if (!value && !file->local()->needsSync() && !file->remote()->needsSync())
            cancelSync(file);
        // Called here directly: this runs on the service thread, like every call of the handlers.
        onFileChanged(file);
    }
}

void Session::cancelSync(const boost::shared_ptr<Sync::File>& file)
{
    syncService_->cancelSync(file);
    try {
        file->local()->setWantsCached(false);
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
}

void Session::loadJournal()
{
    syncService_->loadJournal(true);
    syncService_->processJournal();
}

void Session::updateLocal(const boost::shared_ptr<Sync::File>& file, bool recursive)
{
    if (!file)
        return;
    localUpdater_->pushDirty(file->localPath(), rereadBits(recursive));
    localUpdater_->updateDirty();
}

void Session::updateRemote(const boost::shared_ptr<Sync::File>& file, bool recursive)
{
    if (!file)
        return;
    // The remote entry is where the file is on the remote side: during a local rename or move
    // not yet carried over, the local path names another (or no) remote entry.
    remoteUpdater_->pushDirty(file->remotePath(), rereadBits(recursive));
    remoteUpdater_->updateDirty();
}

std::uint64_t Session::uploadTxfrRate() const
{
    return static_cast<std::uint64_t>(RateBucket::instance(RateBucket::Upload)->rate());
}

std::uint64_t Session::downloadTxfrRate() const
{
    return static_cast<std::uint64_t>(RateBucket::instance(RateBucket::Download)->rate());
}

void Session::withSyncPaused(const boost::function<void()>& change)
{
    const bool wasRunning = syncService_->running();
    try {
        setSyncing(false);
        change();
    } catch (...) {
        // The change's failure is what the caller learns; restoring is attempted regardless.
        try {
            setSyncing(wasRunning);
        } catch (const KoviException& e) {
            e.log(KOVI_LOG_SITE);
        } catch (...) {
        }
        throw;
    }
    setSyncing(wasRunning);
}

boost::shared_ptr<Sync::SymbolicLink> Session::createSymbolicLink(const KoviUtils::UnixPath& remote,
                                                                  const KoviUtils::WindowsPath& local, bool persistent)
{
    boost::shared_ptr<Sync::SymbolicLink> link;
    withSyncPaused([&] { link = symbolicLinks_->add(remote, local, persistent); });
    return link;
}

void Session::symbolicLinkUnlink(const boost::shared_ptr<Sync::SymbolicLink>& link)
{
    withSyncPaused([&] { symbolicLinks_->remove(link); });
}

void Session::mapDrive(wchar_t drive, const std::wstring& label, const std::wstring& icon)
{
    driveMapping.create(drive, label, icon);
    remoteStorage_->location = label;
}
