/*
 * Adds the atomically read skew to the system time, so another thread may set it meanwhile.
 */
#include "Tools/StorageServer/ServerClock.h"

#include <ctime>

#include "Tools/StorageServer/StoreText.h"

namespace StorageServer {

KoviUtils::Timestamp ServerClock::now() const
{
    return StoreText::fromUnixSeconds(std::int64_t(std::time(nullptr)) + skew_.load());
}

} // namespace StorageServer
