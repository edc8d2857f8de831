/*
 * Exercises helpers that depend on who the calling thread acts as: its token, user name, registry
 * hive and child processes, besides joining Boost threads and describing the system. Impersonation
 * holds per thread, so tests that need another user make an Impersonation guard and check the
 * outcome through uids, the owner of a hive file or what a shell script wrote. Two tests skip
 * themselves without root; the token test falls back to the process's own user instead.
 */
#include "KoviUtility/UserHelpers.h"

#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"
#include "RegistryFixture.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using KoviTest::TestFolder;
using KoviUtils::ScopedHandle;

uid_t tokenUid(const ScopedHandle& token)
{
    // Without an identity this gives (uid_t)-1, which no real user has, so a comparison with an
    // expected uid fails instead of matching by accident.
    Platform::Identity identity = Platform::TokenIdentity(token.get());
    return identity ? identity->uid : static_cast<uid_t>(-1);
}

// Another user than the process's where the process may act as one (root acts as "nobody"), else
// the process's own user: what a thread working for a user impersonates.
Platform::Identity userToImpersonate()
{
    // An unprivileged process, or a system without "nobody", ends up with its own user; the token
    // test then still runs but cannot tell the two users apart.
    Platform::Identity nobody = Platform::IsPrivileged() ? Platform::LookupUserByName(L"nobody") : nullptr;
    return nobody ? nobody : Platform::ProcessIdentity();
}

// Impersonates the user on the calling thread for the guard's lifetime.
class Impersonation {
public:
    // token_ stays open as long as the impersonation lasts: the destructor's body reverts first,
    // and members are destroyed after it.
    explicit Impersonation(const Platform::UserIdentity& user) : token_(Platform::OpenUserToken(user.uid))
    {
        // Failure is kept in active_ and not thrown, so callers must ask active() before relying
        // on the other user. The call affects the current thread only, so the guard has to be
        // destroyed on the thread that made it.
        active_ = ImpersonateLoggedOnUser(token_.get());
    }
    ~Impersonation()
    {
        if (active_)
            RevertToSelf();
    }
    bool active() const { return active_; }

private:
    ScopedHandle token_;
    bool active_ = false;
};

TEST(UserHelpersToken, ScopedHandleKeepsExactlyOneOwner)
{
    // Run under AddressSanitizer: a handle closed twice or never shows there.
    HANDLE raw = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw));
    ScopedHandle first(raw);
    ScopedHandle second(std::move(first));
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(second.get(), raw);

    ScopedHandle third;
    KoviUtils::OpenCurrentToken(third);
    third = std::move(second); // closes the token third held
    EXPECT_EQ(third.get(), raw);
    // release gives up ownership without closing, so the test must close the handle itself.
    HANDLE released = third.release();
    EXPECT_EQ(third.get(), nullptr);
    EXPECT_TRUE(CloseHandle(released));
}

TEST(UserHelpersToken, CurrentTokenAndNameFollowTheThreadsImpersonation)
{
    ScopedHandle token;
    KoviUtils::OpenCurrentToken(token);
    EXPECT_EQ(tokenUid(token), ::geteuid());
    EXPECT_EQ(KoviUtils::GetUserNameW(), Platform::ProcessIdentity()->name);

    Platform::Identity user = userToImpersonate();
    {
        Impersonation acting(*user);
        ASSERT_TRUE(acting.active());
        KoviUtils::OpenCurrentToken(token);
        EXPECT_EQ(tokenUid(token), user->uid);
        EXPECT_EQ(KoviUtils::GetUserNameW(), user->name);

        // A thread handed the token acts as the same user; without it, as the process.
        uid_t handedOver = static_cast<uid_t>(-1);
        uid_t notHandedOver = static_cast<uid_t>(-1);
        // A new thread starts without its maker's impersonation, so own first belongs to the
        // process's user. The join comes before the results are read, so the captured variables
        // need no lock.
        std::thread([&] {
            ScopedHandle own;
            KoviUtils::OpenCurrentToken(own);
            notHandedOver = tokenUid(own);
            if (ImpersonateLoggedOnUser(token.get())) {
                KoviUtils::OpenCurrentToken(own);
                handedOver = tokenUid(own);
                RevertToSelf();
            }
        }).join();
        EXPECT_EQ(handedOver, user->uid);
        EXPECT_EQ(notHandedOver, ::geteuid());
    }
    KoviUtils::OpenCurrentToken(token);
    EXPECT_EQ(tokenUid(token), ::geteuid());
}

// Writes a DWORD through the root key and reads it back through readRoot; the value read, or
// the registry's error as a negative number.
long long roundTrip(HKEY writeRoot, HKEY readRoot, DWORD value)
{
    HKEY key = nullptr;
    // The path is the same below both roots, so the value is found again only if both lead to the
    // same hive. This call creates a missing key; the read below only opens it.
    LSTATUS status = RegCreateKeyExW(writeRoot, L"SOFTWARE\\Varqo\\TIVQ", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return -status;
    status = RegSetValueExW(key, L"ProfileProbe", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return -status;
    if ((status = RegOpenKeyExW(readRoot, L"SOFTWARE\\Varqo\\TIVQ", 0, KEY_READ, &key)) != ERROR_SUCCESS)
        return -status;
    DWORD read = 0;
    DWORD size = sizeof read;
    status = RegQueryValueExW(key, L"ProfileProbe", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size);
    RegCloseKey(key);
    // long long holds the whole DWORD range, so a value read is never negative and cannot be taken
    // for an error.
    return status == ERROR_SUCCESS ? static_cast<long long>(read) : -static_cast<long long>(status);
}

class UserHelpersProfile : public KoviTest::RegistryTest {};

TEST_F(UserHelpersProfile, UserHiveIsTheOneTheCurrentUserKeyNames)
{
    HKEY profile = KoviUtils::LoadProfile(KoviUtils::GetUserNameW());
    ASSERT_NE(profile, nullptr);
    // Were this the predefined key itself, the round trip would write and read through one root
    // and prove nothing.
    ASSERT_NE(profile, HKEY_CURRENT_USER);
    EXPECT_EQ(roundTrip(profile, HKEY_CURRENT_USER, 7), 7);
    EXPECT_EQ(RegCloseKey(profile), static_cast<LSTATUS>(ERROR_SUCCESS));

    HKEY root = KoviUtils::GetUserRegistryRoot();
    ASSERT_NE(root, HKEY_CURRENT_USER);
    // The other direction, with 8 instead of 7: the value name is the same, so the 7 left by the
    // first trip cannot pass for success.
    EXPECT_EQ(roundTrip(HKEY_CURRENT_USER, root, 8), 8);
    RegCloseKey(root);
    EXPECT_TRUE(fs::exists(Platform::WideToUtf8(Platform::UserHiveFile(*Platform::ProcessIdentity()))));
}

TEST_F(UserHelpersProfile, UnknownUserRaisesUnexpectedError)
{
    try {
        KoviUtils::LoadProfile(L"kovi-no-such-user");
        FAIL() << "no exception";
    } catch (const KoviException& e) {
        EXPECT_EQ(e.message(), L"Unexpected error");
        EXPECT_EQ(e.code, static_cast<std::int32_t>(ERROR_NONE_MAPPED));
    }
}

TEST_F(UserHelpersProfile, RegistryRootIsTheImpersonatedUsersHive)
{
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "needs root";
    Platform::Identity nobody = Platform::LookupUserByName(L"nobody");
    ASSERT_TRUE(nobody);
    // The impersonated user writes its own hive below the test's settings root.
    ::chmod(folder_.path().c_str(), 0777);

    long long written = 0;
    std::thread([&] {
        Impersonation acting(*nobody);
        if (!acting.active())
            return;
        HKEY root = KoviUtils::GetUserRegistryRoot();
        written = roundTrip(root, HKEY_CURRENT_USER, 9);
        // Only a key the helper opened is closed; the predefined one is not an opened handle.
        if (root != HKEY_CURRENT_USER)
            RegCloseKey(root);
    }).join();
    EXPECT_EQ(written, 9);
    struct stat info {};
    ASSERT_EQ(::stat(Platform::WideToUtf8(Platform::UserHiveFile(*nobody)).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody->uid);
    // The process's own hive file must not appear, or some step would have worked on the wrong
    // user's settings.
    EXPECT_FALSE(fs::exists(Platform::WideToUtf8(Platform::UserHiveFile(*Platform::ProcessIdentity()))));
}

class UserHelpersProcess : public ::testing::Test {
protected:
    void SetUp() override { output = folder.path() / "out"; }

    // /bin/sh -c script sh <output> extra...: the arguments reach the shell as a vector.
    unsigned long runScript(const std::wstring& script, std::vector<std::wstring> extra = {},
                            const KoviUtils::WindowsPath& workingFolder = {})
    {
        // The word after the script becomes $0, so the output path is $1 and extra arguments start
        // at $2.
        std::vector<std::wstring> arguments = {L"-c", script, L"sh", output.wstring()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return KoviUtils::CreateProcessAsUserW(KoviUtils::WindowsPath(L"/bin/sh"), arguments, workingFolder);
    }

    TestFolder folder;
    fs::path output;
};

TEST_F(UserHelpersProcess, ReturnsTheExitCodeAfterTheProgramEnded)
{
    // The delay makes an early return visible: without waiting for the end there would be neither
    // the file nor the code 3.
    EXPECT_EQ(runScript(L"sleep 0.1; echo done > \"$1\"; exit 3"), 3ul);
    EXPECT_EQ(KoviTest::readBytes(output), "done\n");
    // The shell kills itself with a signal and so leaves no exit code; the helper reports
    // ERROR_PROCESS_ABORTED in its place.
    EXPECT_EQ(runScript(L"kill -KILL $$"), static_cast<unsigned long>(ERROR_PROCESS_ABORTED));
}

TEST_F(UserHelpersProcess, AFileNameFromOutsideStaysOneArgument)
{
    const std::wstring name = L"report \"final\"; rm -rf $HOME & caf\u00E9.txt";
    // The output path is saved before shift drops it, which makes the name $1. The script prints
    // the argument count first, so a name split at its spaces would give more than "1|".
    EXPECT_EQ(runScript(L"out=$1; shift; printf '%s|%s' \"$#\" \"$1\" > \"$out\"", {name}), 0ul);
    EXPECT_EQ(KoviTest::readBytes(output), "1|" + Platform::WideToUtf8(name));
}

TEST_F(UserHelpersProcess, EmptyWorkingFolderInheritsTheCurrentOne)
{
    runScript(L"pwd -P > \"$1\"");
    // pwd -P resolves symbolic links, so the expected path has to be canonical too.
    EXPECT_EQ(KoviTest::readBytes(output), fs::canonical(fs::current_path()).string() + "\n");
    runScript(L"pwd -P > \"$1\"", {}, KoviUtils::WindowsPath(folder.wide()));
    EXPECT_EQ(KoviTest::readBytes(output), fs::canonical(folder.path()).string() + "\n");
}

TEST_F(UserHelpersProcess, MissingProgramRaisesCannotCreateProcess)
{
    try {
        KoviUtils::CreateProcessAsUserW(KoviUtils::WindowsPath((folder.path() / "Rubbo").wstring()), {L"x"}, {});
        FAIL() << "no exception";
    } catch (const KoviException& e) {
        EXPECT_EQ(e.message(), L"Cannot create process");
        EXPECT_EQ(e.code, static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
        EXPECT_NE(e.line, 0);
    }
}

TEST_F(UserHelpersProcess, RunsAsTheThreadsImpersonatedUser)
{
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "needs root";
    Platform::Identity nobody = Platform::LookupUserByName(L"nobody");
    ASSERT_TRUE(nobody);
    ::chmod(folder.path().c_str(), 0777);

    // Starts as a failure, so a thread that could not impersonate does not pass for exit code 0.
    unsigned long exitCode = 1;
    std::thread([&] {
        Impersonation acting(*nobody);
        if (acting.active())
            exitCode = runScript(L"id -u > \"$1\"");
    }).join();
    EXPECT_EQ(exitCode, 0ul);
    EXPECT_EQ(KoviTest::readBytes(output), std::to_string(nobody->uid) + "\n");

    // The thread that did not impersonate still starts programs as the process's user.
    fs::remove(output);
    // With the old output removed, the uid read next can only come from this second run.
    runScript(L"id -u > \"$1\"");
    EXPECT_EQ(KoviTest::readBytes(output), std::to_string(::geteuid()) + "\n");
}

// The process-wide logger pointed at a fresh folder, and put back afterwards.
class UserHelpersInterruptAndJoin : public ::testing::Test {
protected:
    void SetUp() override { logger().setFileName((folder.path() / "CoreLog%s.log").wstring()); }
    void TearDown() override { logger().setFileName(L"default%s.log"); }
    static KoviUtils::DebugLogger& logger() { return KoviUtils::DebugLogger::instance(); }
    std::string logText() const { return KoviTest::readBytes(folder.path() / "CoreLog.log"); }

    TestFolder folder;
};

TEST_F(UserHelpersInterruptAndJoin, AWorkerThatEatsTheInterruptionIsInterruptedAgain)
{
    // The first interruption ends the first sleep and is swallowed; the worker then sleeps again,
    // where only a second interruption can end it early. Without one the join would take about 30
    // seconds.
    boost::thread worker([] {
        try {
            boost::this_thread::sleep(boost::posix_time::seconds(30));
        } catch (const boost::thread_interrupted&) {
        }
        boost::this_thread::sleep(boost::posix_time::seconds(30));
    });
    EXPECT_TRUE(KoviUtils::InterruptAndJoin(worker, "Caller.cpp", 42));
    EXPECT_FALSE(worker.joinable());
    // The file name and line run together as "Caller.cpp42". Comparing the whole log also shows
    // that the notice was written only once.
    EXPECT_EQ(logText(), Platform::WideToUtf16LE(L"Caller.cpp42: Interruption eaten!!!"));
}

TEST_F(UserHelpersInterruptAndJoin, ABusyWorkerIsWaitedForWithoutANotice)
{
    boost::thread worker([] {
        // No interruption point: std's sleep is not one of Boost's.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    });
    // The clock starts after the worker does, so part of its 700 ms may be gone already; the limit
    // of 650 leaves 50 ms for that.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(KoviUtils::InterruptAndJoin(worker, "Caller.cpp", 42));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(650));
    EXPECT_FALSE(worker.joinable());
    // An interruption still pending is not an eaten one: the worker never reached a point where it
    // could take it.
    EXPECT_FALSE(fs::exists(folder.path() / "CoreLog.log"));
}

TEST(UserHelpersOS, DescribesTheRunningSystem)
{
    struct utsname system {};
    ASSERT_EQ(::uname(&system), 0);
    const std::wstring description = KoviUtils::GetOSDescription();
    EXPECT_NE(description.find(L" (v" + Platform::Utf8ToWide(system.release) + L")"), std::wstring::npos)
        << Platform::WideToUtf8(description);
    // ASSERT, because size() - 8 on a shorter text would wrap around and substr would throw. The
    // suffix is exactly 8 characters, and expecting it ties this test to 64-bit machines.
    ASSERT_GE(description.size(), 8u);
    EXPECT_EQ(description.substr(description.size() - 8), L" (64bit)") << Platform::WideToUtf8(description);
}

TEST(UserHelpersOS, ReadsTheNameFromTheOsReleaseText)
{
    // Covers double-quoted, single-quoted and bare values, and backslash escapes of a quote, a
    // backslash and a dollar sign. Without PRETTY_NAME the name is "Linux", even if NAME is set.
    // The suffix depends on the machine name: x86_64 and aarch64 get it, i686 and armv7l do not.
    struct Case {
        std::string osRelease;
        std::string machine;
        std::wstring expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "x86_64",
         L"Debian GNU/Linux 12 (bookworm) (v6.1.0) (64bit)"},
        {"PRETTY_NAME='Fedora Linux 40'\n", "aarch64", L"Fedora Linux 40 (v6.1.0) (64bit)"},
        {"PRETTY_NAME=Alpine\n", "i686", L"Alpine (v6.1.0)"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$x\"\n", "armv7l", L"Say \"hi\" \\ $x (v6.1.0)"},
        {"NAME=Something\n", "x86_64", L"Linux (v6.1.0) (64bit)"},
        {"", "x86_64", L"Linux (v6.1.0) (64bit)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KoviUtils::DescribeOS(c.osRelease, "6.1.0", c.machine), c.expected) << c.osRelease;
}

} // namespace
