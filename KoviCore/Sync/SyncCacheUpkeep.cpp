// Cache upkeep: unwanted cached copies that nobody used for a while are dropped.

#include "KoviCore/Sync/SynchronizationService.h"

namespace Sync {

void SynchronizationService::cleanCache()
{
}

} // namespace Sync
