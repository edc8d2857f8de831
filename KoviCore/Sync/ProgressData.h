#pragma once
// The progress record of one synchronisation action, sent to the client through the core
// session's progress handler, and the record of a change on the local side that the session
// derives from it. The storage model builds progress records for the changes it makes itself
// (status ACTION_STATUS_REFRESH, no direction).

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "KoviCore/Storage/File.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

// Values as in the COM type library.
enum SyncActionType : std::int32_t {
    ACTION_TYPE_UNKNOWN = 0,
    ACTION_TYPE_CREATE = 1,
    ACTION_TYPE_UPDATE = 2,
    ACTION_TYPE_DELETE = 3,
    ACTION_TYPE_MOVE = 4,
};

enum SyncActionStatus : std::int32_t {
    ACTION_STATUS_PENDING = 0,
    ACTION_STATUS_STARTED = 1,
    ACTION_STATUS_COMPLETED = 2,
    ACTION_STATUS_FAILED = 3,
    ACTION_STATUS_CONFLICT = 4,
    ACTION_STATUS_IGNORED = 5,
    ACTION_STATUS_CANCELLED = 6,
    ACTION_STATUS_LOCKED = 7,
    // A change the user made through the virtual drive or a watched folder.
    ACTION_STATUS_REFRESH = 8,
};

namespace Actions {

struct ProgressData {
    // done and rate 0, the start time now, no end time. The four path texts are computed now,
    // each on its own: one that cannot be had (no State on that side, a storage refuses) stays
    // empty. They are not updated later, so a move reports the paths from before it.
    ProgressData(const boost::shared_ptr<File>& file, SyncActionType type, SyncActionStatus status,
                 std::uint8_t progress, std::uint64_t total, DirtyDirection direction);
    ~ProgressData();

    boost::shared_ptr<File> file;
    SyncActionType type;
    SyncActionStatus status;
    // Percent, 0 to 100.
    std::uint8_t progress;
    // Bytes of the transfer, counting what the destination held before a resumed transfer.
    std::uint64_t total;
    std::uint64_t done = 0;
    // Bytes per second.
    std::uint64_t rate = 0;
    DirtyDirection direction;
    KoviUtils::Timestamp startTime;
    // Set when the action completed.
    KoviUtils::Timestamp endTime;
    std::wstring localFilePath;
    std::wstring remoteFilePath;
    // The two paths in the notation of their storages.
    std::wstring localFullFilePath;
    std::wstring remoteFullFilePath;
    // The action began its storage work.
    bool workStarted = false;
};

using ProgressCallback = boost::function<void(const ProgressData&)>;

// A change on the local side, as the session reports it to clients.
struct StateUpdateData {
    SyncActionType type = ACTION_TYPE_UNKNOWN;
    std::wstring oldLocalPath;
    // The old path in the local storage's notation, held with "/" separators.
    KoviUtils::UnixPath oldLocalFullPath;
    std::wstring newLocalPath;
};

} // namespace Actions
} // namespace Sync
