// Cache upkeep: copies of online files that are not wanted in the local cache (fetched because a
// reader of the virtual drive opened them) are dropped once nobody used them for
// CacheRetainPeriod. Wanted copies, copies with a change not yet carried over and copies of
// excluded files are never touched.

#include "KoviCore/Sync/SynchronizationService.h"

#include <boost/thread/thread.hpp>

#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/ProgressTracker.h"

namespace Sync {

using KoviUtils::Timestamp;

namespace {

// 100 ns units of a file time per millisecond.
constexpr std::uint64_t TicksPerMillisecond = 10000;

// How long ago the copy was used; a use "in the future" (a clock set back) counts as just now.
std::uint64_t ageOf(const Timestamp& accessed, const Timestamp& now)
{
    return now.toUInt64() > accessed.toUInt64() ? now.toUInt64() - accessed.toUInt64() : 0;
}

} // namespace

void SynchronizationService::cleanCache()
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    FileList::Members candidates;
    fileList_->collect<Local>(FileState::evictionCandidate(), candidates);
    // In 64 bits: a period of more than seven minutes is more than 2^32 file-time units.
    const std::uint64_t retain = std::uint64_t(settings_.CacheRetainPeriod) * TicksPerMillisecond;
    for (const File::Ptr& file : candidates) {
        boost::this_thread::interruption_point();
        perFile(file, site, [&] {
            if (file->neitherExists())
                return;
            const File::StatePtr local = file->local();
            if (local->needsSync() || file->remote()->isExcluded())
                return;
            if (local->wantsCachedEffective()) {
                local->invalidateCached();
                return;
            }
            try {
                const Storage::FileProps props = localStorage_->GetFileProps(local->path());
                if (ageOf(props.getAccessed(), Actions::progressNow()) < retain)
                    return;
                localStorage_->DeleteFileObject(local->path(), Timestamp());
            } catch (const EStorage::NotExists&) {
                // Gone already (the user deleted it): nothing to drop.
            }
            local->invalidateCached();
        });
    }
}

} // namespace Sync
