// The progress record: files and bytes transferred since the engine last reported everything
// synchronised, and what the file list still holds pending.

#include "KoviCore/Session/Session.h"

#include <algorithm>

#include "KoviCore/Remote/RateBucket.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/ActingAs.h"

namespace {

bool isContentAction(Sync::SyncActionType type)
{
    return type == Sync::ACTION_TYPE_CREATE || type == Sync::ACTION_TYPE_UPDATE;
}

} // namespace

void Session::countProgress(const Sync::Actions::ProgressData& record)
{
    const boost::shared_ptr<Sync::File>& file = record.file;
    if (!file || !record.workStarted || !isContentAction(record.type))
        return;
    const Sync::FileState::Filter& pending = Sync::FileState::transferPending();

    // A file counts as done once nothing of it is left to transfer in that direction (a newer
    // change may already wait).
    if (record.status == Sync::ACTION_STATUS_COMPLETED) {
        if (record.direction == Sync::REMOTE_TO_LOCAL && !pending(file->remote()))
            ++filesDownloaded;
        else if (record.direction == Sync::LOCAL_TO_REMOTE && !pending(file->local()))
            ++filesUploaded;
    }

    if (file->isDirectory() || record.status == Sync::ACTION_STATUS_PENDING ||
        record.status == Sync::ACTION_STATUS_REFRESH)
        return;
    // The counters hold what each running transfer has done so far; its last record replaces
    // that by the whole size (completed) or takes it back (failed, cancelled, ...).
    const auto found = fileProgress.find(file);
    const std::uint64_t before = found == fileProgress.end() ? 0 : found->second.bytes;
    std::uint64_t now = 0;
    if (record.status == Sync::ACTION_STATUS_STARTED)
        now = record.done;
    else if (record.status == Sync::ACTION_STATUS_COMPLETED)
        now = record.total;
    if (record.direction == Sync::REMOTE_TO_LOCAL)
        bytesDownloaded += now - before;
    else if (record.direction == Sync::LOCAL_TO_REMOTE)
        bytesUploaded += now - before;

    if (record.status == Sync::ACTION_STATUS_STARTED) {
        if (found != fileProgress.end())
            found->second.bytes = record.done;
        else
            fileProgress.emplace(file, FileProgress{record.done, record.direction});
    } else if (found != fileProgress.end()) {
        fileProgress.erase(found);
    }
}

Session::ProgressSummary Session::progress()
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    using Sync::FileState;
    ProgressSummary summary;
    summary.status = status.load();

    std::set<boost::shared_ptr<Sync::File>> files;
    fileList_->collect<Sync::Local>(FileState::transferPending(), files);
    summary.filesToUpload = static_cast<std::uint32_t>(files.size());
    fileList_->collect<Sync::Remote>(FileState::transferPending(), files);
    summary.filesToDownload = static_cast<std::uint32_t>(files.size());
    fileList_->collect<Sync::Local>(FileState::updatePending(), files);
    const auto localUpdates = static_cast<std::uint32_t>(files.size());
    fileList_->collect<Sync::Remote>(FileState::updatePending(), files);
    const auto remoteUpdates = static_cast<std::uint32_t>(files.size());
    summary.otherUpdates = localUpdates + remoteUpdates - summary.filesToUpload - summary.filesToDownload;

    // The file list counts a running transfer's whole size as pending: take out what is counted
    // as done already.
    std::uint64_t upLeft = fileList_->total<Sync::Local>(FileState::transferPending());
    std::uint64_t downLeft = fileList_->total<Sync::Remote>(FileState::transferPending());
    for (const auto& entry : fileProgress) {
        if (entry.second.direction == Sync::REMOTE_TO_LOCAL && FileState::transferPending()(entry.first->remote()))
            downLeft -= entry.second.bytes;
        else if (entry.second.direction == Sync::LOCAL_TO_REMOTE &&
                 FileState::transferPending()(entry.first->local()))
            upLeft -= entry.second.bytes;
    }
    summary.bytesToUpload = upLeft;
    summary.bytesToDownload = downLeft;
    summary.bytesUploaded = bytesUploaded;
    summary.bytesDownloaded = bytesDownloaded;
    summary.filesUploaded = filesUploaded;
    summary.filesDownloaded = filesDownloaded;

    const std::uint64_t up = uploadTxfrRate();
    const std::uint64_t down = downloadTxfrRate();
    summary.uploadRate = static_cast<std::uint32_t>(up);
    summary.downloadRate = static_cast<std::uint32_t>(down);
    const float upCoverage = RateBucket::instance(RateBucket::Upload)->coverage();
    const float downCoverage = RateBucket::instance(RateBucket::Download)->coverage();

    // Only a meter whose samples span enough of its window gives an estimate.
    const std::uint32_t upSeconds =
        up != 0 && upCoverage > ESTIMATE_COVERAGE ? static_cast<std::uint32_t>(summary.bytesToUpload / up) : 0;
    const std::uint32_t downSeconds =
        down != 0 && downCoverage > ESTIMATE_COVERAGE ? static_cast<std::uint32_t>(summary.bytesToDownload / down) : 0;
    summary.secondsLeft = std::max(upSeconds, downSeconds);

    // The direction that is further behind decides.
    const std::uint64_t upAll = summary.bytesUploaded + summary.bytesToUpload;
    const std::uint64_t downAll = summary.bytesDownloaded + summary.bytesToDownload;
    const auto percent = [](std::uint64_t done, std::uint64_t all) {
        return static_cast<std::int32_t>(static_cast<double>(done) / static_cast<double>(all) * 100.0);
    };
    if (upAll != 0 && downAll != 0)
        summary.percentDone = std::min(percent(summary.bytesUploaded, upAll), percent(summary.bytesDownloaded, downAll));
    else if (upAll != 0)
        summary.percentDone = percent(summary.bytesUploaded, upAll);
    else if (downAll != 0)
        summary.percentDone = percent(summary.bytesDownloaded, downAll);
    return summary;
}

boost::optional<Session::FileProgress> Session::findProgress(const boost::shared_ptr<Sync::File>& file)
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    const auto found = fileProgress.find(file);
    if (found == fileProgress.end())
        return boost::none;
    return found->second;
}

void Session::resetProgress()
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    fileProgress.clear();
    filesUploaded = 0;
    filesDownloaded = 0;
    bytesUploaded = 0;
    bytesDownloaded = 0;
    // The meters are per user: the service thread runs this acting as nobody in particular, the
    // rates are read by calls acting as the session's user.
    const Sync::ActingAs user(userToken_.get());
    RateBucket::instance(RateBucket::Upload)->reset();
    RateBucket::instance(RateBucket::Download)->reset();
}
