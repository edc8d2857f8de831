// The structure and deletion passes of the synchronisation loop.

#include "KoviCore/Sync/SynchronizationService.h"

namespace Sync {

template <class Source, class Destination>
void SynchronizationService::syncStructureAll()
{
}

template <class Source, class Destination>
void SynchronizationService::syncDeleteAll()
{
}

template void SynchronizationService::syncStructureAll<Local, Remote>();
template void SynchronizationService::syncStructureAll<Remote, Local>();
template void SynchronizationService::syncDeleteAll<Local, Remote>();
template void SynchronizationService::syncDeleteAll<Remote, Local>();

} // namespace Sync
