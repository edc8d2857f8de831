/*
 * Builds the path texts of a progress record once, at construction, and holds the replaceable
 * clock that progress times are read from. The constructor runs each path lookup in its own guard,
 * so one failure leaves the others intact. The clock is shared by all threads behind a mutex.
 */
#include "KoviCore/Sync/ProgressData.h"
#include "KoviCore/Sync/ProgressTracker.h"

#include <boost/thread/exceptions.hpp>

#include <functional>
#include <mutex>
#include <utility>

#include "KoviCore/Storage/FileState.h"
#include "KoviCore/Storage/Storage.h"

namespace Sync::Actions {

namespace {

// A path text that cannot be had (the File left its tree, a storage is gone) stays empty: the
// record is still worth sending.
std::wstring guarded(const std::function<std::wstring()>& compute)
{
    try {
        return compute();
    } catch (const boost::thread_interrupted&) {
        // Boost clears the interruption request when it throws this, so swallowing it here would
        // lose the stop.
        throw;
    } catch (...) {
        return std::wstring();
    }
}

std::wstring storagePath(const File::StatePtr& state, const std::wstring& path)
{
    const auto storage = state->storage();
    return storage ? storage->ToStoragePath(KoviUtils::UnixPath(path)) : std::wstring();
}

} // namespace

ProgressData::ProgressData(const boost::shared_ptr<File>& file, SyncActionType type, SyncActionStatus status,
                           std::uint8_t progress, std::uint64_t total, DirtyDirection direction)
    : file(file), type(type), status(status), progress(progress), total(total), direction(direction),
      startTime(KoviUtils::Timestamp::now())
{
    // Without a File the four texts stay empty.
    if (!file)
        return;
    // The two plain paths come first because the storage notations below are converted from them.
    localFilePath = guarded([&] { return file->localPath().string(); });
    remoteFilePath = guarded([&] { return file->remotePath().string(); });
    localFullFilePath = guarded([&] { return storagePath(file->local(), localFilePath); });
    remoteFullFilePath = guarded([&] { return storagePath(file->remote(), remoteFilePath); });
}

ProgressData::~ProgressData() = default;

namespace {

std::mutex clockMutex;
std::function<KoviUtils::Timestamp()> clockSource;

} // namespace

KoviUtils::Timestamp progressNow()
{
    std::function<KoviUtils::Timestamp()> source;
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        // Copied so that the clock runs outside the lock; the mutex is not recursive, and a clock
        // that called setProgressClock would deadlock.
        source = clockSource;
    }
    return source ? source() : KoviUtils::Timestamp::now();
}

void setProgressClock(std::function<KoviUtils::Timestamp()> clock)
{
    std::lock_guard<std::mutex> lock(clockMutex);
    clockSource = std::move(clock);
}

void resetProgressClock()
{
    // An empty function makes progressNow fall back to Timestamp::now().
    setProgressClock({});
}

} // namespace Sync::Actions
