/*
 * Pins down the paths, roots and defaults of the settings objects, and how UserSettings takes over
 * an older account key. Tests start with empty hives, seed them through RegValue or RegKey where
 * needed, then construct a settings object and read its members. Constructing UserSettings is
 * itself an action: it moves the key named by CurrentAccountId into CurrentUser, so seeds must be
 * written first. If that move fails or the id is unsuitable, the old data has to stay.
 */
#include "KoviUtility/Settings.h"
#include "KoviUtility/UserSettings.h"

#include "KoviUtility/Logger.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Strings.h"
#include "RegistryFixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

namespace {

using KoviUtils::WindowsPath;
namespace Registry = KoviUtils::Registry;

class SettingsTest : public KoviTest::RegistryTest {};

TEST_F(SettingsTest, MachineValuesHaveTheirDefaultsOnAnEmptyMachine)
{
    KoviUtils::Settings settings;
    // The rows hold references to members of settings, which must therefore outlive the table.
    struct Case {
        const char* name;
        const Registry::RegValue<unsigned int>& value;
        unsigned int expected;
    } numbers[] = {
        {"DebugLogLevel", settings.DebugLogLevel, 1},
        {"CacheRetainPeriod", settings.CacheRetainPeriod, 120000},
        {"SynchronizationPeriod", settings.SynchronizationPeriod, 5000},
        {"MinReadChunkSize", settings.MinReadChunkSize, 4096},
        {"MaxSyncThreads", settings.MaxSyncThreads, 3},
        {"ConnectionTimeout", settings.ConnectionTimeout, 30000},
        {"InitialAttempts", settings.InitialAttempts, 3},
        {"MinRetryTime", settings.MinRetryTime, 5000},
        {"MaxRetryTime", settings.MaxRetryTime, 1800000},
        {"MaxUpdateThreads", settings.MaxUpdateThreads, 5},
        {"LoginRefreshPeriod", settings.LoginRefreshPeriod, 900000},
        {"SpaceRefreshPeriod", settings.SpaceRefreshPeriod, 120000},
        {"JournalRefreshPeriod", settings.JournalRefreshPeriod, 60000},
        {"FullUpdateThreshold", settings.FullUpdateThreshold, 1000},
        {"PingWaitPeriod", settings.PingWaitPeriod, 5000},
        {"DownloadIdlePeriod", settings.DownloadIdlePeriod, 15000},
        {"ProxySetting", settings.ProxySetting, 0},
        {"ProxyPort", settings.ProxyPort, 0},
        {"CacheDefault", settings.CacheDefault, 2},
    };
    for (const auto& c : numbers) {
        EXPECT_EQ(c.value.get(), c.expected) << c.name;
        // The label must equal the stored value name, so a renamed member path, which would lose
        // values already saved on a machine, fails here even if its default is unchanged.
        EXPECT_EQ(c.value.path().leaf(), Platform::Utf8ToWide(c.name));
        EXPECT_EQ(c.value.path().parent().file_string(), L"SOFTWARE\\Varqo\\TIVQ");
    }
    EXPECT_TRUE(settings.ExcludeHidden.get());
    EXPECT_TRUE(settings.ExcludeSystem.get());
    EXPECT_TRUE(settings.FirstRun.get());
    EXPECT_EQ(settings.ExcludedExtensions.get(), L"");
    EXPECT_EQ(settings.ProxyHost.get(), L"");
    EXPECT_EQ(settings.CaFile.get(), L"");
    EXPECT_EQ(settings.CacheDefaultLimit.get(), 15728640u);
    EXPECT_EQ(settings.UploadTxfrRateLimit.get(), 0u);
    EXPECT_EQ(settings.DownloadTxfrRateLimit.get(), 0u);

    // Values without a default raise when missing.
    const std::function<void()> withoutDefault[] = {
        [&] { settings.InstallPath.get(); }, [&] { settings.WebServiceUrl.get(); }, [&] { settings.Drive.get(); },
        [&] { settings.ClientId.get(); },    [&] { settings.LastServerOffset.get(); },
        [&] { settings.SystemProxy.get(); },
    };
    // Each read is wrapped in a function because the members have different value types and the
    // exception must arise inside EXPECT_THROW, not while the list is built.
    for (const auto& read : withoutDefault)
        EXPECT_THROW(read(), Registry::Exception);
}

TEST_F(SettingsTest, RootsAreMachineAndImpersonatedUser)
{
    KoviUtils::Settings settings;
    // The root decides who shares a value: machine-wide entries are common to all users, while
    // those under HKEY_CURRENT_USER follow the user of the calling thread.
    EXPECT_EQ(settings.DebugLogLevel.root(), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(settings.ExcludeSystem.root(), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(settings.CaFile.root(), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(settings.SystemProxy.root(), HKEY_CURRENT_USER);
    EXPECT_EQ(settings.LastServerOffset.root(), HKEY_CURRENT_USER);
    EXPECT_EQ(settings.DownloadTxfrRateLimit.root(), HKEY_CURRENT_USER);

    // A value written by another program is seen at the next read: nothing is cached.
    settings.ProxyHost.set(L"proxy.example");
    // This write goes through a separate, temporary Settings object, so the read below can only
    // succeed by going back to the registry.
    KoviUtils::Settings().ProxyPort.set(8080);
    EXPECT_EQ(settings.ProxyHost.get(), L"proxy.example");
    EXPECT_EQ(settings.ProxyPort.get(), 8080u);
    settings.LastServerOffset.set(42);
    EXPECT_EQ(settings.LastServerOffset.get(), 42u);
}

TEST_F(SettingsTest, UserSettingsDefaults)
{
    // The fresh hive holds no CurrentAccountId, so nothing is moved and the plain defaults show.
    KoviUtils::UserSettings user;
    EXPECT_EQ(user.base.file_string(), L"SOFTWARE\\Varqo\\TIVQ\\CurrentUser");
    EXPECT_EQ(user.Login.get(), L"");
    EXPECT_EQ(user.Password.get(), L"");
    EXPECT_EQ(user.LastOnlineTime.get(), 0u);
    EXPECT_FALSE(user.WorkOffline.get());
    EXPECT_EQ(user.TotalSize.get(), 0u);
    EXPECT_EQ(user.FreeSize.get(), 0u);
    EXPECT_EQ(user.UploadTxfrRateProfile.get(), 44800u);
    EXPECT_EQ(user.DownloadTxfrRateProfile.get(), 524288u);
    EXPECT_THROW(user.DownloadDlgSelection.get(), Registry::Exception);
    EXPECT_EQ(user.SymbolicLinks.path().file_string(), L"SOFTWARE\\Varqo\\TIVQ\\CurrentUser\\SymbolicLinks");
}

// Used with RegValue without a root, this path lies under HKEY_CURRENT_USER; the machine settings
// use the same path under HKEY_LOCAL_MACHINE.
const WindowsPath Product(L"SOFTWARE\\Varqo\\TIVQ");

TEST_F(SettingsTest, OldAccountKeyMovesIntoCurrentUserOnce)
{
    // In the old layout this value names the account's subkey, here A, next to CurrentUser.
    // A\Login must become CurrentUser\Login, and the nested RemotePath1 must keep its place below
    // SymbolicLinks.
    Registry::RegValue<std::wstring>(Product / L"CurrentAccountId").set(L"A");
    Registry::RegValue<std::wstring>(Product / L"A\\Login").set(L"someone");
    Registry::RegValue<std::wstring>(Product / L"A\\SymbolicLinks\\RemotePath1").set(L"Docs");

    KoviUtils::UserSettings first;
    EXPECT_EQ(first.Login.get(), L"someone");
    EXPECT_EQ(Registry::RegValue<std::wstring>(first.base / L"SymbolicLinks\\RemotePath1").get(), L"Docs");
    // Both the old key and the value naming it go away after a successful move, which is what
    // makes the move happen once.
    EXPECT_FALSE(Registry::RegKey(HKEY_CURRENT_USER, Product / L"A").exists());
    EXPECT_THROW(Registry::RegValue<std::wstring>(Product / L"CurrentAccountId").get(), Registry::Exception);

    first.Login.set(L"changed");
    // A repeated move would bring back "someone"; "changed" shows that the second construction
    // left CurrentUser alone.
    KoviUtils::UserSettings second;
    EXPECT_EQ(second.Login.get(), L"changed");
}

// While the hive file may not grow (as on a full disk), the copy into CurrentUser fails; the
// old account key and the value naming it must stay for the next start to try again.
TEST_F(SettingsTest, AFailedCopyKeepsTheOldAccountKey)
{
    Registry::RegValue<std::wstring>(Product / L"CurrentAccountId").set(L"A");
    Registry::RegValue<std::wstring>(Product / L"A\\Login").set(L"someone");
    Registry::RegKey old(HKEY_CURRENT_USER, Product / L"A");
    // These notes add 64,000 characters to the old key, so copying it needs far more than the 16
    // KiB of growth allowed below.
    for (int i = 0; i < 64; ++i)
        old.setValue(L"Note" + std::to_wstring(i), std::wstring(1000, L'n'));
    // The file must already exist, since the limit is computed from its current size.
    const std::filesystem::path hive = Platform::WideToUtf8(Platform::UserHiveFile(*Platform::ProcessIdentity()));
    ASSERT_TRUE(std::filesystem::exists(hive));
    const auto log = folder_.path() / "CoreLog.log";
    // The %s in the pattern turns into nothing here, giving the CoreLog.log checked later. The
    // logger is a single shared instance, so its file name would outlast this test if it were not
    // set again below.
    KoviUtils::DebugLogger::instance().setFileName((folder_.path() / "CoreLog%s.log").wstring());
    {
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Writing past the file size limit raises SIGXFSZ, which ends the process by default.
        // Ignoring it first turns the overrun into an ordinary write error that the code can
        // handle.
        const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // The limit applies to each file separately, so the small log can still be written. Only
        // the soft limit is lowered, because a process may raise that back up to the hard limit
        // without privileges.
        small.rlim_cur = std::filesystem::file_size(hive) + 16 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The constructor performs the copy that fails, yet it must return normally with a usable
        // object. The limit and the signal handler are put back right after it.
        KoviUtils::UserSettings user;
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previousHandler);
        EXPECT_EQ(user.base.file_string(), L"SOFTWARE\\Varqo\\TIVQ\\CurrentUser");
    }
    ASSERT_TRUE(Registry::RegKey(HKEY_CURRENT_USER, Product / L"A").exists());
    EXPECT_EQ(Registry::RegValue<std::wstring>(Product / L"A\\Login").get(), L"someone");
    // A retry needs both parts: the id to find the key, and the key with its contents.
    EXPECT_EQ(Registry::RegValue<std::wstring>(Product / L"CurrentAccountId").get(), L"A");
    ASSERT_TRUE(std::filesystem::exists(log));
    EXPECT_GT(std::filesystem::file_size(log), 0u) << "the failed copy is logged";
    KoviUtils::DebugLogger::instance().setFileName(L"default%s.log");

    // The next start moves it.
    KoviUtils::UserSettings next;
    // Whatever the interrupted copy left in CurrentUser must not keep the retry from completing.
    EXPECT_EQ(next.Login.get(), L"someone");
    EXPECT_FALSE(Registry::RegKey(HKEY_CURRENT_USER, Product / L"A").exists());
}

TEST_F(SettingsTest, AccountIdsThatNameNoMovableKeyLeaveEverythingInPlace)
{
    // These two values act as witnesses. Login would change if CurrentUser were replaced or
    // removed, and Sibling would vanish if the product key were treated as an account key and
    // deleted.
    Registry::RegValue<std::wstring>(Product / L"CurrentUser\\Login").set(L"kept");
    Registry::RegValue<std::wstring>(Product / L"Sibling\\Value").set(L"kept too");
    // A missing key, the product key itself, the current key and a path beyond one name.
    for (const wchar_t* id : {L"Missing", L"", L"CurrentUser", L"currentuser", L"Sibling\\..", L".."}) {
        // The lower-case id matters because registry key names ignore case, so it names the
        // current key too. The ids with ".." would reach the product key or its parent if they
        // were resolved like file paths.
        Registry::RegValue<std::wstring>(Product / L"CurrentAccountId").set(id);
        KoviUtils::UserSettings user;
        EXPECT_EQ(user.base.file_string(), L"SOFTWARE\\Varqo\\TIVQ\\CurrentUser");
        EXPECT_EQ(user.Login.get(), L"kept") << Platform::WideToUtf8(id);
        EXPECT_EQ(Registry::RegValue<std::wstring>(Product / L"Sibling\\Value").get(), L"kept too");
    }
}

} // namespace
