#include "KoviCore/Remote/RateBucket.h"

#include "KoviUtility/UserHelpers.h"
#include "Platform/Win32/TickCount.h"

namespace {

using Registry = std::map<std::wstring, boost::shared_ptr<RateBucket>>;

// Transfer threads of every session and the service thread look meters up at once; the lookup
// and the first-time creation share this lock.
boost::mutex registryLock;
Registry uploadMeters;
Registry downloadMeters;
std::function<std::wstring()> userNameSource;

std::wstring callingUserName()
{
    std::function<std::wstring()> source;
    {
        boost::mutex::scoped_lock lock(registryLock);
        source = userNameSource;
    }
    // Outside the lock: the lookup may be slow or raise.
    return source ? source() : KoviUtils::GetUserNameW();
}

} // namespace

boost::shared_ptr<RateBucket> RateBucket::instance(int direction)
{
    const std::wstring user = callingUserName();
    boost::mutex::scoped_lock lock(registryLock);
    boost::shared_ptr<RateBucket>& meter = (direction == Upload ? uploadMeters : downloadMeters)[user];
    if (!meter)
        meter = boost::shared_ptr<RateBucket>(new RateBucket);
    return meter;
}

void RateBucket::setUserNameSource(std::function<std::wstring()> source)
{
    boost::mutex::scoped_lock lock(registryLock);
    userNameSource = std::move(source);
}

void RateBucket::add(std::uint64_t bytes)
{
    if (bytes == 0)
        return;
    boost::mutex::scoped_lock lock(mutex_);
    prune();
    samples_[currentSecond_] += bytes;
    total_ += bytes;
}

double RateBucket::rate() const
{
    boost::mutex::scoped_lock lock(mutex_);
    prune();
    if (samples_.empty())
        return 0.0;
    return static_cast<double>(total_) / static_cast<double>(samples_.size());
}

float RateBucket::coverage() const
{
    boost::mutex::scoped_lock lock(mutex_);
    prune();
    if (samples_.empty())
        return 0.0f;
    const DWORD span = samples_.rbegin()->first - samples_.begin()->first;
    return static_cast<float>(span / static_cast<double>(Window));
}

void RateBucket::reset()
{
    boost::mutex::scoped_lock lock(mutex_);
    samples_.clear();
    total_ = 0;
}

void RateBucket::prune() const
{
    currentSecond_ = GetTickCount() / 1000;
    // Unsigned ages: when the tick count wraps, every older sample reads as ancient and goes,
    // which also keeps the map's order (oldest first) true for the samples that stay.
    while (!samples_.empty() && currentSecond_ - samples_.begin()->first >= Window) {
        total_ -= samples_.begin()->second;
        samples_.erase(samples_.begin());
    }
}
