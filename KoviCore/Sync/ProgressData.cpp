#include "KoviCore/Sync/ProgressData.h"

#include <boost/thread/exceptions.hpp>

#include <functional>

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

ProgressData::ProgressData(SyncActionType type, SyncActionStatus status, std::int8_t progress, std::uint64_t total,
                           DirtyDirection direction, const boost::shared_ptr<File>& file)
    : file(file), type(type), status(status), progress(progress), total(total), direction(direction),
      started(KoviUtils::Timestamp::now())
{
    if (!file)
        return;
    localPath = guarded([&] { return file->localPath().string(); });
    remotePath = guarded([&] { return file->remotePath().string(); });
    localStoragePath = guarded([&] { return storagePath(file->local(), localPath); });
    remoteStoragePath = guarded([&] { return storagePath(file->remote(), remotePath); });
}

ProgressData::~ProgressData() = default;

} // namespace Sync::Actions
