// The user's cache choice and transfer limits: what the readers give for stored, absent and
// unusable values, how the limits read back from the process-wide limiter, and the cache choice
// reaching the file list as the session's user's, whoever asks.

#include "KoviCore/Session/tests/SessionWorld.h"

#include "KoviCore/Remote/BandMan.h"
#include "KoviCore/Storage/FileList.h"
#include "Platform/Security/Token.h"

namespace CoreSessionTests {
namespace {

using Settings = KoviUtils::Settings;

TEST(SessionCacheSettings, TheCacheModeReadsBackOnlyWhenItIsAMode)
{
    SessionWorld world;
    EXPECT_EQ(Session::getCacheDefault(), Sync::CACHEDEFAULT_CACHELIMIT);
    EXPECT_EQ(Session::getCacheDefaultLimit(), 15728640u);

    struct Case {
        unsigned int stored;
        Sync::CacheDefaultSetting read;
    };
    for (const Case c : {Case{0, Sync::CACHEDEFAULT_NOCACHE}, Case{1, Sync::CACHEDEFAULT_CACHEALL},
                         Case{2, Sync::CACHEDEFAULT_CACHELIMIT}, Case{3, Sync::CACHEDEFAULT_NOCACHE},
                         Case{7, Sync::CACHEDEFAULT_NOCACHE}, Case{0xFFFFFFFFu, Sync::CACHEDEFAULT_NOCACHE}}) {
        Settings().CacheDefault.set(c.stored);
        EXPECT_EQ(Session::getCacheDefault(), c.read) << "stored " << c.stored;
    }
    Settings().CacheDefaultLimit.set(1234567890123ull);
    EXPECT_EQ(Session::getCacheDefaultLimit(), 1234567890123ull);
}

// The limits live in the process's limiter, which keeps bytes per 10 ms tick; the registry keeps
// what was asked and is never read back.
TEST(SessionCacheSettings, RateLimitsReachTheLimiterAndReadBackRoundedDown)
{
    SessionWorld world;
    const auto limiter = Sync::BandMan::instance();
    struct Direction {
        void (*set)(std::uint64_t);
        std::uint64_t (*get)();
        int direction;
        KoviUtils::Registry::RegValue<std::uint64_t> Settings::*stored;
    };
    const Direction directions[] = {
        {&Session::setUploadTxfrRateLimit, &Session::getUploadTxfrRateLimit, Sync::BandMan::Upload,
         &Settings::UploadTxfrRateLimit},
        {&Session::setDownloadTxfrRateLimit, &Session::getDownloadTxfrRateLimit, Sync::BandMan::Download,
         &Settings::DownloadTxfrRateLimit},
    };
    struct Case {
        std::uint64_t set, readBack;
    };
    for (const Direction& d : directions) {
        EXPECT_EQ(d.get(), 0u) << "unlimited until a limit is set, whatever the registry holds";
        for (const Case c : {Case{44800, 44800}, Case{44850, 44800}, Case{1050, 1000}, Case{99, 0}, Case{0, 0}}) {
            d.set(c.set);
            EXPECT_EQ(d.get(), c.readBack) << "direction " << d.direction << " set " << c.set;
            EXPECT_EQ(limiter->limit(d.direction), c.readBack);
            EXPECT_EQ((Settings().*d.stored).get(), c.set);
        }
    }
    EXPECT_EQ(limiter->rate(Sync::BandMan::Upload), 0u);
    EXPECT_EQ(limiter->rate(Sync::BandMan::Download), 0u);
}

TEST(SessionCacheSettings, ChangesReachTheFileListWhenApplied)
{
    SessionWorld world;
    auto session = world.makeSession();
    const auto list = session->fileList();
    EXPECT_EQ(list->cacheDefault(), Sync::CACHEDEFAULT_CACHELIMIT);
    EXPECT_EQ(list->cacheDefaultLimit(), 15728640u);

    session->setCacheDefault(Sync::CACHEDEFAULT_CACHEALL);
    session->setCacheDefaultLimit(4096);
    session->applyCacheSettings();
    EXPECT_EQ(list->cacheDefault(), Sync::CACHEDEFAULT_CACHEALL);
    EXPECT_EQ(list->cacheDefaultLimit(), 4096u);
    EXPECT_EQ(Settings().CacheDefault.get(), 1u);

    // A mode out of range is stored as it is and applied as no caching.
    session->setCacheDefault(static_cast<Sync::CacheDefaultSetting>(9));
    session->applyCacheSettings();
    EXPECT_EQ(list->cacheDefault(), Sync::CACHEDEFAULT_NOCACHE);
    EXPECT_EQ(Settings().CacheDefault.get(), 9u);
}

// A call made on behalf of another user applies the session's user's choices, and the calling
// thread acts as that other user again afterwards.
TEST(SessionCacheSettings, AppliedAsTheSessionsUserWhoeverCalls)
{
    const Platform::Identity other = Platform::LookupUser(1);
    if (!Platform::IsPrivileged() || !other || other->uid == ::geteuid())
        GTEST_SKIP() << "needs privileges and a second user (uid 1)";
    SessionWorld world;
    auto session = world.makeSession();
    Settings().CacheDefault.set(Sync::CACHEDEFAULT_CACHEALL);
    Settings().CacheDefaultLimit.set(777);

    const KoviUtils::ScopedHandle token(Platform::OpenUserToken(other->uid));
    ASSERT_TRUE(::ImpersonateLoggedOnUser(token.get()));
    session->applyCacheSettings();
    const uid_t after = Platform::CurrentThreadIdentity()->uid;
    ::RevertToSelf();

    EXPECT_EQ(after, other->uid);
    EXPECT_EQ(session->fileList()->cacheDefault(), Sync::CACHEDEFAULT_CACHEALL);
    EXPECT_EQ(session->fileList()->cacheDefaultLimit(), 777u);
}

} // namespace
} // namespace CoreSessionTests
