#pragma once
// The progress record of one synchronisation action, sent to the client through the core
// session's progress handler. The storage model builds them for the changes it makes itself.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "KoviCore/Storage/File.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

// Values as in the COM type library.
enum SyncActionType : std::int32_t {
    ACTION_TYPE_CREATE = 1,
    ACTION_TYPE_UPDATE = 2,
    ACTION_TYPE_DELETE = 3,
    ACTION_TYPE_MOVE = 4,
};

enum SyncActionStatus : std::int32_t {
    ACTION_STATUS_REFRESH = 8,
};

namespace Actions {

struct ProgressData {
    // Computes the four path texts now, each on its own: one that cannot be computed stays empty.
    ProgressData(SyncActionType type, SyncActionStatus status, std::int8_t progress, std::uint64_t total,
                 DirtyDirection direction, const boost::shared_ptr<File>& file);
    ~ProgressData();

    boost::shared_ptr<File> file;
    SyncActionType type;
    SyncActionStatus status;
    std::int8_t progress;
    std::uint64_t total;
    std::uint64_t done = 0;
    std::uint64_t rate = 0;
    DirtyDirection direction;
    KoviUtils::Timestamp started;
    KoviUtils::Timestamp finished;
    std::wstring localPath;
    std::wstring remotePath;
    // The two paths in the notation of their storages.
    std::wstring localStoragePath;
    std::wstring remoteStoragePath;
    bool flag = false;
};

} // namespace Actions
} // namespace Sync
