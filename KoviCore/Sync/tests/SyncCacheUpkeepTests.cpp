// Cache upkeep in the running engine: unwanted copies of online files go once unused for the
// retain period; wanted, changed and excluded ones stay, whatever their age.

#include <gtest/gtest.h>

#include "KoviCore/Sync/ProgressTracker.h"
#include "KoviCore/Sync/tests/ServiceWorld.h"
#include "Platform/Win32/Files.h"

namespace {

using namespace SyncTesting;

constexpr std::uint64_t Second = 10'000'000;

struct SyncCacheUpkeepTest : ::testing::Test, ServiceWorld {
    SyncCacheUpkeepTest()
    {
        // The engine's "now": a fixed point, so that the copies' ages are exact.
        Sync::Actions::setProgressClock([this] { return now; });
    }
    ~SyncCacheUpkeepTest() override
    {
        service.reset();
        Sync::Actions::resetProgressClock();
    }

    // A file of the account with a copy in the local cache, in step, last used `age` seconds
    // before the engine's now (negative: after it).
    File::Ptr copy(const std::string& path, std::int64_t ageSeconds)
    {
        writeRemote(path, "content of " + path, at(10));
        writeLocal(path, "content of " + path, at(10));
        remoteUpdater->updatePath(SyncWorld::storagePath(path), Sync::UpdateEntry);
        localUpdater->updatePath(SyncWorld::storagePath(path), Sync::UpdateEntry);
        const auto state = list->findState<Sync::Local>(SyncWorld::storagePath(path));
        EXPECT_TRUE(state && state->isCached()) << path;
        EXPECT_EQ(state->file()->modifySyncState(), Sync::UP_TO_DATE) << path;
        const FILETIME accessed = Timestamp::fromUInt64(now.toUInt64() - ageSeconds * std::int64_t(Second)).fileTime();
        EXPECT_TRUE(Platform::SetFileTimesByPath(localFile(path).wstring(), nullptr, &accessed, nullptr));
        return state->file();
    }

    // Runs passes until the engine has looked at the cache a few times.
    void runPasses()
    {
        const int before = synceds;
        service->start();
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return synceds >= before + 3; }));
        service->stop();
    }

    Timestamp now = Timestamp(Timestamp::now().fileTime());
};

TEST_F(SyncCacheUpkeepTest, OnlyUnwantedCopiesUnusedForTheRetainPeriodGo)
{
    settings.CacheRetainPeriod = 120000;
    makeService();
    startAndSettle();
    service->stop();

    const File::Ptr old = copy("old.txt", 121);
    const File::Ptr recent = copy("recent.txt", 119);
    const File::Ptr future = copy("future.txt", -3600);
    const File::Ptr wanted = copy("wanted.txt", 100000);
    wanted->local()->setWantsCached(true);
    const File::Ptr changed = copy("changed.txt", 100000);
    // Recorded as the local scan reads it, size included: the upload records the size it sends,
    // and a State left with the older size would read as a local change until read again, which
    // nothing here does (the passes would never settle).
    const std::string change = "a local change";
    writeLocal("changed.txt", change, at(20));
    changed->local()->setContent(at(20), change.size());
    list->setExcluded(L"excluded\\.txt");
    const File::Ptr excluded = copy("excluded.txt", 100000);
    ASSERT_TRUE(excluded->isExcluded());

    runPasses();
    EXPECT_FALSE(fs::exists(localFile("old.txt")));
    EXPECT_FALSE(old->local()->isCached());
    EXPECT_TRUE(fs::exists(remoteFile("old.txt"))) << "only the local copy goes";
    EXPECT_TRUE(old->local()->exists()) << "the file stays known, without its copy";
    for (const char* kept : {"recent.txt", "future.txt", "wanted.txt", "changed.txt", "excluded.txt"})
        EXPECT_TRUE(fs::exists(localFile(kept))) << kept;
}

// A retain period above 2^32 file-time units (about seven minutes) is not cut short.
TEST_F(SyncCacheUpkeepTest, LongRetainPeriodsAreKeptWhole)
{
    settings.CacheRetainPeriod = 600000;
    makeService();
    startAndSettle();
    service->stop();
    copy("young.txt", 450);
    copy("older.txt", 601);
    runPasses();
    EXPECT_TRUE(fs::exists(localFile("young.txt")));
    EXPECT_FALSE(fs::exists(localFile("older.txt")));
}

} // namespace
