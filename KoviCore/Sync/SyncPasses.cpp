// The structure and deletion passes of the synchronisation loop. Both run on the synchronisation
// thread only and keep nothing between calls: each pass selects its Files afresh, orders them by
// path and hands each to a sync action inside the per-file failure ladder, so that one File's
// failure costs only that File, which the next pass selects again.

#include "KoviCore/Sync/SynchronizationService.h"

#include <boost/thread/thread.hpp>

#include <type_traits>

#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Sync/SyncFunctions.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

template <class Source, class Destination>
void SynchronizationService::syncStructureAll()
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    // The whole source tree in every pass: a move is found wherever it happened.
    File::Set selection;
    fileList_->root()->collect<Source>(FileState::pathChangedFilter(),
                                       FileState::CollectSelf | FileState::CollectChildren, true, selection);
    // A folder before what is inside it: a new folder exists on the destination by the time its
    // entries are created or moved into it.
    const FilesByPath ordered = sortByPath<Source>(selection);
    selection.clear();

    for (const auto& entry : ordered) {
        const File::Ptr& file = entry.second;
        boost::this_thread::interruption_point();
        perFile(file, site, [&] {
            if (file->neitherExists())
                return;
            const File::StatePtr source = file->state<Source>();
            if (source->isExcluded())
                return;
            if (file->bothExist()) {
                Actions::syncMoveFile<Source, Destination>(file, actionCallback());
                return;
            }
            if (!source->exists())
                return;
            if (file->isDirectory()) {
                Actions::syncCreateDirectory<Source, Destination>(file, actionCallback());
                return;
            }
            // The content arrives with a transfer task. Until then a deletion recorded on the
            // destination is stale: the entry was moved or made again on the source side, and
            // that deletion must not be carried back over it.
            //
            // Not a server deletion still to be carried to the local side, though: its own pass
            // ran before this one and met the local entry, moved or not, and only a failure held
            // it back (a pause after the File's last failure, which the local move that met the
            // server file gone may itself have counted). Reset here, the deletion came to nothing
            // and the file went up again, a file another client deleted brought back; carried,
            // it is in the trash.
            if constexpr (std::is_same_v<Destination, Remote>) {
                if (file->state<Destination>()->isDeleted())
                    return;
            }
            file->state<Destination>()->setModified(KoviUtils::Timestamp());
        });
    }
}

template <class Source, class Destination>
void SynchronizationService::syncDeleteAll()
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    File::Set selection;
    fileList_->collect<Source>(FileState::deletedFilter(), selection);
    const FilesByPath ordered = sortByPath<Destination>(selection);
    selection.clear();

    // Last path first: the entries of a folder go before the folder, which the deletion action
    // keeps while it still holds a file.
    for (auto entry = ordered.rbegin(); entry != ordered.rend(); ++entry) {
        const File::Ptr& file = entry->second;
        boost::this_thread::interruption_point();
        if (file->state<Source>()->isExcluded())
            continue;
        perFile(file, site, [&] { Actions::syncDeleteFile<Source, Destination>(file, actionCallback()); });
    }
    if constexpr (std::is_same_v<Destination, Remote>) {
        for (const File::Ptr& file : fileList_->deletionsInDoubt()) {
            boost::this_thread::interruption_point();
            perFile(file, site, [&] { Actions::settleDeletionInDoubt(file); });
        }
    }
}

void SynchronizationService::removeLeftPlaceholders()
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    FileList::Members files;
    fileList_->collect<Local>(FileState::leftPlaceholder(), files);
    for (const File::Ptr& file : files) {
        boost::this_thread::interruption_point();
        // A running download writes into its placeholder, wherever the File is now.
        if (tasks_.get(file))
            continue;
        perFile(file, site, [&] { Actions::removeLeftPlaceholder(file); });
    }
}

void SynchronizationService::removeLeftUploads()
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    static const FileState::Filter left = [](const FileState::Ptr& state) { return leftUnfinishedUpload(state); };
    File::Set files;
    fileList_->root()->collect<Remote>(left, FileState::CollectChildren, true, files);
    for (const File::Ptr& file : files) {
        boost::this_thread::interruption_point();
        // A running upload writes wherever the File is now: it is not this copy's.
        if (tasks_.get(file))
            continue;
        perFile(file, site, [&] {
            Actions::removeLeftUnfinishedUpload(file);
            // Nothing is left of a File whose local entry has gone too (a placeholder the File
            // still records there is removed on its own).
            if (file->neitherExists() && !holdsOwnUnfinishedUpload(file->remote())
                && !FileState::leftPlaceholder()(file->local()))
                file->drop();
        });
    }
}

template void SynchronizationService::syncStructureAll<Local, Remote>();
template void SynchronizationService::syncStructureAll<Remote, Local>();
template void SynchronizationService::syncDeleteAll<Local, Remote>();
template void SynchronizationService::syncDeleteAll<Remote, Local>();

} // namespace Sync
