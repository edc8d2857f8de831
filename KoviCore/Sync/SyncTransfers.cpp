// Transfers: the scheduler thread, the pending test, the virtual drive's downloads, cancelling,
// and the task bodies.

#include "KoviCore/Sync/SynchronizationService.h"

#include "KoviCore/Storage/StorageErrors.h"

namespace Sync {

using KoviUtils::UnixPath;

bool SynchronizationService::findPending()
{
    return false;
}

void SynchronizationService::syncFileTransfers()
{
}

void SynchronizationService::transferLoop()
{
}

void SynchronizationService::stopTransfers()
{
}

bool SynchronizationService::downloadFile(const boost::shared_ptr<File>& file)
{
    KOVI_THROW(EStorage::NotExists(0, file ? file->localPath() : UnixPath(), UnixPath(),
                                   L"SynchronizationService::downloadFile - Transfers are not running"));
}

void SynchronizationService::cancelSync(const boost::shared_ptr<File>& file)
{
    if (file && !file->isDirectory())
        file->setMinRetryWait(settings_.CancelRetryTime);
}

} // namespace Sync
