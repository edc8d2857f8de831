// The user's cache choice and transfer limits: kept in the user's settings, the cache choice given
// to the session's file list, the limits to the process-wide bandwidth limiter.

#include "KoviCore/Session/Session.h"

#include <boost/thread/exceptions.hpp>

#include "KoviCore/Remote/BandMan.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviUtility/RegKey.h"
#include "KoviUtility/Settings.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"

namespace {

using KoviUtils::Settings;

// Acts as the token's user until the scope ends, then as the thread did before. Acting as
// anyone else would read another user's choices, so a refusal is a failure.
class ActingAsUser {
public:
    explicit ActingAsUser(HANDLE token)
    {
        KoviUtils::OpenCurrentToken(own_);
        if (!::ImpersonateLoggedOnUser(token))
            KOVI_THROW(
                KoviException(L"Cannot act as the session's user", static_cast<std::int32_t>(GetLastError())));
    }
    ~ActingAsUser() { ::ImpersonateLoggedOnUser(own_.get()); }
    ActingAsUser(const ActingAsUser&) = delete;
    ActingAsUser& operator=(const ActingAsUser&) = delete;

private:
    KoviUtils::ScopedHandle own_;
};

// The limiter keeps bytes per 10 ms tick.
std::uint64_t limitOf(int direction)
{
    return Sync::BandMan::instance()->rate(direction) * 1000 / 10;
}

} // namespace

void Session::applyCacheSettings()
{
    ActingAsUser asUser(userToken_.get());
    fileList_->setCacheDefault(getCacheDefault());
    fileList_->setCacheDefaultLimit(getCacheDefaultLimit());
}

Sync::CacheDefaultSetting Session::getCacheDefault()
{
    try {
        const std::uint32_t stored = Settings().CacheDefault.get();
        if (stored < 3)
            return static_cast<Sync::CacheDefaultSetting>(stored);
    } catch (const KoviUtils::Registry::Exception&) {
    }
    return Sync::CACHEDEFAULT_NOCACHE;
}

void Session::setCacheDefault(Sync::CacheDefaultSetting value)
{
    Settings().CacheDefault.set(static_cast<unsigned int>(value));
    fileList_->resetFilterCaches();
}

std::uint64_t Session::getCacheDefaultLimit()
{
    try {
        return Settings().CacheDefaultLimit.get();
    } catch (const KoviUtils::Registry::Exception&) {
        return 15728640;
    }
}

void Session::setCacheDefaultLimit(std::uint64_t bytes)
{
    Settings().CacheDefaultLimit.set(bytes);
    fileList_->resetFilterCaches();
}

std::uint64_t Session::getUploadTxfrRateLimit()
{
    return limitOf(Sync::BandMan::Upload);
}

void Session::setUploadTxfrRateLimit(std::uint64_t bytesPerSecond)
{
    Settings().UploadTxfrRateLimit.set(bytesPerSecond);
    Sync::BandMan::instance()->setLimit(Sync::BandMan::Upload, bytesPerSecond);
}

std::uint64_t Session::getDownloadTxfrRateLimit()
{
    return limitOf(Sync::BandMan::Download);
}

void Session::setDownloadTxfrRateLimit(std::uint64_t bytesPerSecond)
{
    Settings().DownloadTxfrRateLimit.set(bytesPerSecond);
    Sync::BandMan::instance()->setLimit(Sync::BandMan::Download, bytesPerSecond);
}
