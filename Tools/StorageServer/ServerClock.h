#pragma once
// The one clock of the service: it stamps the Date header of every reply, journal entries and
// the times of new entries, so that a client measuring its offset from Date sees the same time
// the journal uses. Tests move it with a skew.

#include <atomic>
#include <chrono>

#include "KoviUtility/Timestamp.h"

namespace StorageServer {

class ServerClock {
public:
    // The current time plus the skew, cut to whole seconds (the resolution of every time the
    // service writes).
    KoviUtils::Timestamp now() const;
    void setSkew(std::chrono::seconds skew) { skew_ = skew.count(); }
    std::chrono::seconds skew() const { return std::chrono::seconds(skew_.load()); }

private:
    std::atomic<long long> skew_{0};
};

} // namespace StorageServer
