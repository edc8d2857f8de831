#pragma once
// What the storage model asks of the synchronisation service: downloads of single files into the
// local cache on demand, and cancelling a File's transfer. The engine implements it.

#include <boost/shared_ptr.hpp>

#include "KoviCore/Storage/File.h"

namespace Sync {

class SynchronizationService {
public:
    // Minimum retry wait given to a File whose transfer was cancelled.
    static constexpr std::uint32_t CancelledRetryWait = 300000;

    SynchronizationService() = default;
    SynchronizationService(const SynchronizationService&) = delete;
    SynchronizationService& operator=(const SynchronizationService&) = delete;
    virtual ~SynchronizationService() = default;

    // Asks for the File's content to be brought into the local cache and returns at once.
    // True when a new download task was started; false when one is already queued (its last
    // request time is refreshed) or the local State is already cached. EStorage::NotExists when
    // the remote State is excluded or the local State does not exist. A failure record older
    // than the minimum retry time is cleared before a new task starts.
    virtual bool downloadFile(const boost::shared_ptr<File>& file) = 0;
    // Cancels the File's running or pending transfer and makes it wait CancelledRetryWait before
    // any automatic retry; takes no File lock.
    virtual void cancelSync(const boost::shared_ptr<File>& file) = 0;
};

} // namespace Sync
