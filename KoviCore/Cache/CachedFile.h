#pragma once
// The open file of the cached storage: what the virtual drive reads and writes when a program
// opens a file on the drive. It never talks to the server. Bytes come from the file's copy in the
// local cache; when a read needs bytes the cache does not have yet, it asks the synchronisation
// service for a download and polls, serving meanwhile whatever part is already on disk (the
// download's concurrent view, or a placeholder that already holds the range). Writes go to the
// cache copy only; closing after a change has the local state updater re-read the path, and the
// engine uploads it.
//
// Every operation (Filesize included) is serialised by the object's recursive mutex, which is
// also held through the whole wait for a download.

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <chrono>
#include <cstdint>

#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/Storage.h"

namespace Sync {

class CachedStorage::CachedFile : public Storage::File {
public:
    // waitCached's end for "the whole file, fully cached".
    static constexpr std::uint64_t WholeFile = ~std::uint64_t(0);

    CachedFile(const KoviUtils::UnixPath& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
               PosixReadOnly posixReadOnly, const KoviUtils::Timestamp& newModified,
               const KoviUtils::Timestamp& expectedModified, boost::shared_ptr<CachedStorage> owner);
    // Closes the file; never throws.
    ~CachedFile() override;

    // How often a wait for a download re-checks the File. Process-wide; tests shorten it.
    static std::chrono::milliseconds pollInterval();
    static void setPollInterval(std::chrono::milliseconds interval);

    void Reset(std::uint64_t offset) override;
    // Waits for the whole file first.
    void SetEof() override;
    std::uint64_t Offset() override;
    // Cached: the cache copy's size; otherwise the remote size, the size the file will have.
    std::uint64_t Filesize() override;
    // An open-always of a path that has a File opens it like open-existing: its content is waited
    // for, never replaced by whatever the cache holds. Only a path without a File, or an explicit
    // create-always, creates (and truncates) the cache copy.
    void Open() override;
    void Close() override;
    using Storage::File::Write;
    // Waits for the whole file first.
    std::uint64_t Write(boost::shared_ptr<const InputStream> stream) override;
    // Waits until the bytes up to the end of the range (at least the first byte) can be served.
    boost::shared_ptr<const InputStream> Read(std::uint64_t length) override;
    std::uint64_t Write(std::uint64_t offset, std::uint64_t length, const char* data) override;
    std::uint64_t Read(std::uint64_t offset, std::uint64_t length, char* buffer) override;
    boost::shared_ptr<Storage> GetStorage() override;
    // Not supported: the engine never synchronises through the drive.
    boost::shared_ptr<const InputStream> RSyncSignature() override;
    boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream> signature) override;
    void RSyncPatch(boost::shared_ptr<const InputStream> delta) override;
    // Syncs the cache copy this object has open (every write goes through one). Without one, the
    // bytes another handle wrote to the copy are brought to disk with the cache's whole volume.
    void Flush() override;

    // Returns when the bytes before end can be served through the inner file (0: nothing needed,
    // WholeFile: the whole file cached). Runs with the mutex held; asks for the download and polls
    // every pollInterval. EStorage::Critical when offline or when the download failed or ended
    // without the file; a thread interruption ends the wait.
    void waitCached(std::uint64_t end);
    // Opens the cache copy of a cached File as the inner file, at the kept position; holds the
    // File's write lock meanwhile when takeLock or when opening for writing.
    void openInner(bool takeLock, const boost::shared_ptr<Sync::File>& file);
    // Keeps the position and lets go of the inner file.
    void closeInner();
    // Copies the inner file's size into the File's local State; never throws.
    void updateLocalSize();

private:
    boost::shared_ptr<Storage> cacheStorage() const;
    std::uint64_t offsetUnlocked();
    // Stamps the cache copy's last access, at most once a minute: the file system's own access
    // times are not kept up to date on most mounts, and the cache upkeep judges a copy by it.
    void noteAccess();
    // Runs the operation on the download's view only while the download still offers it as the
    // File's transfer file, holding the view's lock so that the download cannot close its file
    // meanwhile (a closed local file would reopen itself on the view's next use). False when the
    // download has moved on; the operation did not run then.
    template <class Operation>
    bool onLiveView(Operation&& operation);

    boost::shared_ptr<CachedStorage> owner_;
    // The cache copy, a placeholder being read early, or the download's concurrent view; empty
    // when nothing serves yet.
    boost::shared_ptr<Storage::File> inner_;
    // The cache copy was changed through this object since it was opened.
    bool modified_ = false;
    boost::recursive_mutex mutex_;
    bool opened_ = false;
    // The whole content is in the cache and the inner file is the cache copy.
    bool cached_ = false;
    // The position while the inner file is replaced.
    std::uint64_t offset_ = 0;
    // While the inner file is a download's view: the transfer file it came from and its File.
    boost::shared_ptr<Storage::File> viewSource_;
    boost::shared_ptr<Sync::File> viewFile_;
    // GetTickCount of the last access stamp; 0 for none yet.
    std::uint32_t accessStamped_ = 0;
};

} // namespace Sync
